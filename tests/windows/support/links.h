#pragma once
// Links for tests of what removes files: a junction where the system makes one, and under Wine,
// which makes no Windows links, a Unix symbolic link to a directory, which Wine shows as a
// directory with a reparse point.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/support/process.h"

namespace testlinks {

inline bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline bool pathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A junction: an empty directory given a mount-point reparse point to `target`.
inline bool makeJunction(const std::wstring& link, const std::wstring& target, std::string& why) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    why = "CreateDirectoryW failed with " + std::to_string(GetLastError());
    return false;
  }
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = "opening the junction directory failed with " + std::to_string(GetLastError());
    RemoveDirectoryW(link.c_str());
    return false;
  }
  // The mount-point reparse data: tag, data length, reserved, then the offsets and lengths (in
  // bytes) of the substitute and print names inside the path buffer that follows.
  const std::wstring substitute = L"\\??\\" + target;
  const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
  const size_t pathBufferBytes = substituteBytes + 2 * sizeof(wchar_t);  // two NULs, empty print name
  std::vector<BYTE> buffer(16 + pathBufferBytes, 0);
  auto put16 = [&buffer](size_t at, size_t value) {
    buffer[at] = static_cast<BYTE>(value);
    buffer[at + 1] = static_cast<BYTE>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<BYTE>(tag >> (8 * i));
  put16(4, buffer.size() - 8);          // data length: everything after the 8-byte header
  put16(8, 0);                          // substitute name offset
  put16(10, substituteBytes);           // substitute name length
  put16(12, substituteBytes + 2);       // print name offset
  put16(14, 0);                         // print name length
  memcpy(buffer.data() + 16, substitute.c_str(), substituteBytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    why = "FSCTL_SET_REPARSE_POINT failed with " + std::to_string(error) +
          (error == ERROR_NOT_SUPPORTED ? " (not supported: Wine 8 has no reparse points)" : "");
    RemoveDirectoryW(link.c_str());
    return false;
  }
  return true;
}



// The Unix form of a path under Wine, or an empty string.
inline std::wstring wineUnixPath(const std::wstring& path) {
  using UnixNameFunction = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixNameFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return {};
  char* name = unixName(path.c_str());
  if (name == nullptr) return {};
  std::wstring result = testsupport::widen(name);
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Runs a Unix tool, which Wine starts like any program, and waits until `path` exists or not
// as wanted: the handle Wine gives for a Unix program can signal before the program is done.
inline bool runUnixTool(const std::wstring& tool, std::vector<std::wstring> args,
                 const std::wstring& path, bool wantExisting) {
  args.insert(args.begin(), tool);
  const testsupport::ProcessResult r = testsupport::runProcess(tool, args);
  for (int i = 0; r.started && i < 50 && pathExists(path) != wantExisting; ++i) Sleep(100);
  return r.started && pathExists(path) == wantExisting;
}

// Wine has no Windows call that makes a link, but it shows a Unix symbolic link to a directory
// as a directory with a reparse point. Such a link is made here with the Unix ln.
inline bool makeUnixDirectoryLink(const std::wstring& link, const std::wstring& target, std::string& why) {
  const std::wstring unixTarget = wineUnixPath(target), unixLink = wineUnixPath(link);
  if (unixTarget.empty() || unixLink.empty()) {
    why = "no Unix paths: kernel32 has no wine_get_unix_file_name";
    return false;
  }
  const bool made = runUnixTool(L"Z:\\bin\\ln", {L"-s", unixTarget, unixLink}, link, true);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = "ln -s made no directory link that Wine reports as a reparse point";
    if (made) runUnixTool(L"Z:\\bin\\rm", {unixLink}, link, false);
    return false;
  }
  return true;
}


// A link at `link` to the directory `target`: a junction, or under Wine a Unix link.
inline bool makeDirectoryLink(const std::wstring& link, const std::wstring& target, std::string& why) {
  if (runningUnderWine()) return makeUnixDirectoryLink(link, target, why);
  return makeJunction(link, target, why);
}

// Removes a link that makeDirectoryLink made, never what it points to (test clean-up).
inline void removeDirectoryLink(const std::wstring& link) {
  if (RemoveDirectoryW(link.c_str()) || !pathExists(link)) return;
  const std::wstring unixLink = wineUnixPath(link);
  if (!unixLink.empty()) runUnixTool(L"Z:\\bin\\rm", {unixLink}, link, false);
}

}  // namespace testlinks
