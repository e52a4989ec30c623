#pragma once
// A file held open by someone else, without delete sharing (a scanner or an indexer that looks
// at every new file), through the first N attempts of the removals to delete it: every open of
// it that asks for deletion fails with a sharing violation, as such a holder makes it fail,
// however the removal goes about it. An attempt begins with the first such open after a removal
// opened its top by its path (fileCalls.createFile with OPEN_EXISTING): the end of a run's
// deletion by name and each of removeTree's attempts alike. Through fileCalls (base/file_calls.h);
// restoreFileCalls takes it away.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cwchar>

#include "base/file_calls.h"

namespace testheld {

inline std::atomic<const wchar_t*> heldName{nullptr};  // the file's own name, no folder
inline std::atomic<int> attemptsHeld{0};               // attempts still to meet the holder
inline std::atomic<bool> attemptBegun{false};
inline std::atomic<bool> heldNow{false};

inline HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model) {
  if (disposition == OPEN_EXISTING) attemptBegun = true;
  return CreateFileW(path, access, share, security, disposition, flags, model);
}

inline NTSTATUS NTAPI ntOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                 PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
  static const auto real = reinterpret_cast<NtOpenFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
  const wchar_t* name = heldName.load();
  const UNICODE_STRING* given = object->ObjectName;
  const size_t length = given->Length / sizeof(wchar_t);
  if ((access & DELETE) != 0 && name != nullptr && length == wcslen(name) &&
      _wcsnicmp(given->Buffer, name, length) == 0) {
    if (attemptBegun.exchange(false)) heldNow = attemptsHeld.fetch_sub(1) > 0;
    if (heldNow) return static_cast<NTSTATUS>(0xC0000043l);  // a sharing violation
  }
  return real(handle, access, object, status, share, options);
}

// From now on `name` (a static string) is held through its first `attempts` attempts.
inline void holdThroughAttempts(const wchar_t* name, int attempts) {
  heldName = name;
  attemptsHeld = attempts;
  attemptBegun = false;
  heldNow = false;
  fileCalls.createFile = createFile;
  fileCalls.ntOpenFile = ntOpenFile;
}

}  // namespace testheld
