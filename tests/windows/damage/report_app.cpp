// The application DLL of the damaged-launcher property test. Its entry point (ordinal 1)
// lists every file below its own directory, the directory the launcher unpacked into, with
// size and FNV-1a hash, into the file that TARVEX_DAMAGE_REPORT names, one line a file:
// "name<TAB>size<TAB>hash" (name relative, "\" between components, UTF-8, hash in hex).
// Exit code 0 when the report is written, 3 when it cannot be.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

namespace {

constexpr size_t kCapacity = 4096;

bool hashFile(const wchar_t* path, uint64_t* size, uint64_t* hash) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char buffer[16384];
  uint64_t h = 14695981039346656037ull;
  uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      CloseHandle(file);
      return false;
    }
    if (got == 0) break;
    for (DWORD i = 0; i < got; ++i) h = (h ^ buffer[i]) * 1099511628211ull;
    total += got;
  }
  CloseHandle(file);
  *size = total;
  *hash = h;
  return true;
}

// Lists `directory` (absolute, no final backslash) recursively; `skip` units of each path
// are the unpack directory and its backslash.
bool listTree(const wchar_t* directory, size_t skip, FILE* report) {
  wchar_t pattern[kCapacity];
  if (_snwprintf(pattern, kCapacity, L"%ls\\*", directory) < 0) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
    wchar_t path[kCapacity];
    if (_snwprintf(path, kCapacity, L"%ls\\%ls", directory, found.cFileName) < 0) {
      ok = false;
      break;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = listTree(path, skip, report) && ok;
      continue;
    }
    uint64_t size = 0;
    uint64_t hash = 0;
    char name[3 * kCapacity];
    if (!hashFile(path, &size, &hash) ||
        WideCharToMultiByte(CP_UTF8, 0, path + skip, -1, name, sizeof name, nullptr, nullptr) == 0) {
      ok = false;
      continue;
    }
    std::fprintf(report, "%s\t%llu\t%016llx\n", name, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(hash));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return ok;
}

}  // namespace

extern "C" __declspec(dllexport) int reportMain(int, wchar_t**, const wchar_t* dllPath) {
  wchar_t reportPath[kCapacity];
  const DWORD length = GetEnvironmentVariableW(L"TARVEX_DAMAGE_REPORT", reportPath, kCapacity);
  if (length == 0 || length >= kCapacity) return 3;
  wchar_t directory[kCapacity];
  const wchar_t* slash = std::wcsrchr(dllPath, L'\\');
  if (slash == nullptr || static_cast<size_t>(slash - dllPath) >= kCapacity) return 3;
  const size_t directoryLength = static_cast<size_t>(slash - dllPath);
  std::wmemcpy(directory, dllPath, directoryLength);
  directory[directoryLength] = L'\0';
  FILE* report = _wfopen(reportPath, L"wb");
  if (report == nullptr) return 3;
  const bool listed = listTree(directory, directoryLength + 1, report);
  const bool closed = std::fclose(report) == 0;
  return listed && closed ? 0 : 3;
}
