#pragma once
// The file-system calls of unpacking and removal, in one table. Every entry starts as the
// real call; tests replace entries to produce the faults that a real disk produces (a full
// disk, access denied, a file held open by a scanner, a listing that fails, no memory) and
// put every default back with restoreFileCalls. Production code never changes the table.
//
// The table is read by the main thread and by the console handler's thread; it is written
// only while no launcher code runs on another thread.
#include <windows.h>
#include <winternl.h>

#include <cstddef>

struct FileCalls {
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* closeHandle)(HANDLE);
  BOOL(WINAPI* createDirectory)(LPCWSTR, LPSECURITY_ATTRIBUTES);
  DWORD(WINAPI* getFileAttributes)(LPCWSTR);
  HANDLE(WINAPI* findFirstFile)(LPCWSTR, LPWIN32_FIND_DATAW);
  BOOL(WINAPI* findNextFile)(HANDLE, LPWIN32_FIND_DATAW);
  BOOL(WINAPI* findClose)(HANDLE);
  BOOL(WINAPI* deleteFile)(LPCWSTR);
  BOOL(WINAPI* removeDirectory)(LPCWSTR);
  // The heap memory of unpacking and removal: the stream's window, the decompression
  // context and its buffers, the removal's walk. `release` frees what `allocate` gave.
  void* (*allocate)(size_t);
  void (*release)(void*);
  // The parent's reads of the data part from its own executable.
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  // Only the removal of what a dead run left behind changes an attribute (read-only).
  BOOL(WINAPI* setFileAttributes)(LPCWSTR, DWORD);
  // Removal through handles (base/entry_handles.h): an entry opened relative to its parent's
  // handle, never through a path (ntdll's NtOpenFile, found in ntdll at start: every process
  // has it loaded, and Win32 has no relative open); what the handle is (its attributes and
  // link count, each by its own class) and the listing of a directory, both through
  // GetFileInformationByHandleEx; the deletion through the entry's own handle; whether a
  // volume is remote (NtQueryVolumeInformationFile).
  NTSTATUS(NTAPI* ntOpenFile)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
  BOOL(WINAPI* getFileInformationByHandleEx)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  BOOL(WINAPI* setFileInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  NTSTATUS(NTAPI* ntQueryVolumeInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);
};

extern FileCalls fileCalls;

// Whether a call failed for want of room on the volume: ERROR_DISK_FULL, or
// ERROR_HANDLE_DISK_FULL, which some file systems and redirectors give for the same.
inline bool isDiskFullError(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// Every entry of fileCalls back to the real call.
void restoreFileCalls();
