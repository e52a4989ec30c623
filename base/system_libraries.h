#pragma once
// The system libraries that the launcher does not import. Each is wanted for a call or two,
// mostly by the parent alone: imported, both processes would load them at start, and under
// Wine each costs milliseconds to tens of milliseconds of every run. The child finds the token
// calls without a load and loads SHELL32 only for a spec that names the user's folders.
// Each is loaded when first used and from the system folder alone
// (LOAD_LIBRARY_SEARCH_SYSTEM32): a copy planted beside the launcher, in the current folder or
// along the PATH is never a candidate.
//
// A library or function that cannot be had ends the run: "Error, couldn't load system library
// <name>." or "Error, couldn't find <function> in <name>.", with the system's error code, handed
// to `fail` - fatalSystemError, or a caller's own way to end the run (one that removes the
// target directory first, say). `fail` never returns.
#include <windows.h>

#include "base/fatal.h"

using SystemLibraryFailure = void (*)(const char* message, DWORD code);

// SHELL32's SHGetFolderPathW: the user's folders, for the spec's tokens that name them.
using FolderPathCall = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
FolderPathCall folderPathCall(SystemLibraryFailure fail = fatalSystemError);

// The token and security-descriptor calls that ADVAPI32 exports: the role test's (both roles),
// the target directory's security (the parent), its check in an elevated child, and the
// reclaim's reading of owners and DACLs (the parent).
struct TokenCalls {
  BOOL(WINAPI* openProcessToken)(HANDLE, DWORD, PHANDLE);
  BOOL(WINAPI* getTokenInformation)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD);
  PUCHAR(WINAPI* getSidSubAuthorityCount)(PSID);
  PDWORD(WINAPI* getSidSubAuthority)(PSID, DWORD);
  BOOL(WINAPI* createWellKnownSid)(WELL_KNOWN_SID_TYPE, PSID, PSID, DWORD*);
  BOOL(WINAPI* initializeAcl)(PACL, DWORD, DWORD);
  BOOL(WINAPI* addAccessAllowedAceEx)(PACL, DWORD, DWORD, DWORD, PSID);
  BOOL(WINAPI* addMandatoryAce)(PACL, DWORD, DWORD, DWORD, PSID);
  BOOL(WINAPI* initializeSecurityDescriptor)(PSECURITY_DESCRIPTOR, DWORD);
  BOOL(WINAPI* setSecurityDescriptorDacl)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
  BOOL(WINAPI* setSecurityDescriptorControl)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                             SECURITY_DESCRIPTOR_CONTROL);
  BOOL(WINAPI* setSecurityDescriptorSacl)(PSECURITY_DESCRIPTOR, BOOL, PACL, BOOL);
  BOOL(WINAPI* setSecurityDescriptorOwner)(PSECURITY_DESCRIPTOR, PSID, BOOL);
  // Reading a directory's owner and DACL back (an elevated child's check, the reclaim of dead
  // runs' directories), self-relative: attached_data/target_descriptor.h reads its bytes.
  BOOL(WINAPI* getKernelObjectSecurity)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
};

// Since Windows 8 these calls live in KERNELBASE (ADVAPI32 only forwards them there), and so
// they do under Wine. KERNELBASE is in every process from its first instruction, so they are
// taken from it as it is, and nothing is loaded: the child's role test then costs no library
// at all. ADVAPI32 is loaded, from the system folder, only on a system whose KERNELBASE lacks
// one of them.
const TokenCalls& tokenCalls(SystemLibraryFailure fail = fatalSystemError);

// The same, with the resident library to try first named by the caller (KERNELBASE above):
// tests name one that lacks the calls, to show the load of ADVAPI32 that older systems take.
// True when every call came from the resident library; false when ADVAPI32 was loaded for them.
bool findTokenCalls(const wchar_t* residentLibrary, TokenCalls* calls, SystemLibraryFailure fail);
