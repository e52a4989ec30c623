/*
 * Builds the table of file-system, heap and ntdll calls from the real functions. Start-up and
 * restoreFileCalls both go through realFileCalls, so a restore brings back exactly the starting
 * entries.
 */
#include "base/file_calls.h"

#include <cstdlib>

namespace {

using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
using NtQueryVolumeCall = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);

// ntdll is mapped into every process before its first instruction; nothing is loaded here.
// Every Windows since NT exports both, and so does Wine.
template <typename Call>
Call fromNtdll(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Null when ntdll lacks the name, so that table entry is then null too.
  return ntdll == nullptr ? nullptr : reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

FileCalls realFileCalls() {
  // Entries follow the order of the struct's fields. malloc and free must stay a pair, since
  // release frees what allocate gave.
  return FileCalls{CreateFileW,
                   WriteFile,
                   CloseHandle,
                   CreateDirectoryW,
                   GetFileAttributesW,
                   FindFirstFileW,
                   FindNextFileW,
                   FindClose,
                   DeleteFileW,
                   RemoveDirectoryW,
                   malloc,
                   free,
                   ReadFile,
                   SetFileAttributesW,
                   fromNtdll<NtOpenFileCall>("NtOpenFile"),
                   GetFileInformationByHandleEx,
                   SetFileInformationByHandle,
                   fromNtdll<NtQueryVolumeCall>("NtQueryVolumeInformationFile")};
}
}  // namespace

// Filled by a run-time initialiser, so static initialisers in other sources can't count on it.
FileCalls fileCalls = realFileCalls();

void restoreFileCalls() { fileCalls = realFileCalls(); }
