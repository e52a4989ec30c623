#pragma once
// The process and token calls of the role test and of the target directory's security, in one
// table. Every entry starts as the real call; tests replace entries to show what Wine cannot
// produce (an elevated token, a process at another integrity level, a parent that cannot be
// opened) and put every default back with restoreSecurityCalls. Production code never changes
// the table. It is read and written by the main thread only.
#include <windows.h>

// NtQueryInformationProcess with ProcessBasicInformation (class 0): which process created this
// one. `ProcessBasics` is the system's record of that class.
struct ProcessBasics {
  LONG exitStatus;
  void* environmentBlock;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR processId;
  ULONG_PTR creatorProcessId;  // InheritedFromUniqueProcessId
};
using QueryProcessBasicsCall = LONG(WINAPI*)(HANDLE process, ULONG infoClass, ProcessBasics* info, ULONG size,
                                             ULONG* returned);

struct SecurityCalls {
  HANDLE(WINAPI* openProcess)(DWORD, BOOL, DWORD);
  // The role test's question which process created this one; null when NTDLL lacks it.
  QueryProcessBasicsCall queryProcessBasics;
  BOOL(WINAPI* openProcessToken)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* getTokenInformation)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  // An elevated child's look at its target directory (launcher/elevated_child.h).
  BOOL(WINAPI* getFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
  BOOL(WINAPI* getKernelObjectSecurity)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
};

// The table. Its token entries are found on first use (base/system_libraries.h: tokenCalls),
// which ends the run if they cannot be had; a test replaces an entry after that first use.
SecurityCalls& securityCalls();

// Every entry of the table back to the real call.
void restoreSecurityCalls();
