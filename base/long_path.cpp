#include "base/long_path.h"

#include <cwchar>

namespace {

const wchar_t kLongPrefix[] = L"\\\\?\\";
const wchar_t kUncPrefix[] = L"\\\\?\\UNC\\";

bool startsWith(const wchar_t* text, const wchar_t* prefix) { return wcsncmp(text, prefix, wcslen(prefix)) == 0; }

}  // namespace

bool addLongPathPrefix(const wchar_t* path, wchar_t* out, size_t capacity) {
  const bool asItIs = startsWith(path, kLongPrefix) || startsWith(path, L"\\\\.\\");
  const bool unc = !asItIs && path[0] == L'\\' && path[1] == L'\\';
  // "\\server\share" keeps one of its two leading backslashes after "\\?\UNC".
  const wchar_t* prefix = asItIs ? L"" : unc ? L"\\\\?\\UNC" : kLongPrefix;
  const wchar_t* rest = unc ? path + 1 : path;
  const size_t prefixLength = wcslen(prefix);
  const size_t restLength = wcslen(rest);
  if (capacity == 0) return false;
  out[0] = L'\0';
  if (prefixLength + restLength >= capacity) return false;
  wmemcpy(out, prefix, prefixLength);
  wmemcpy(out + prefixLength, rest, restLength + 1);
  return true;
}

void removeLongPathPrefix(wchar_t* path) {
  if (startsWith(path, kLongPrefix) && path[4] != L'\0' && path[5] == L':') {
    // \\?\C:\Tools\app.exe -> C:\Tools\app.exe
    wmemmove(path, path + 4, wcslen(path + 4) + 1);
  } else if (startsWith(path, kUncPrefix)) {
    // \\?\UNC\server\share\app.exe -> \\server\share\app.exe
    wmemmove(path, path + 6, wcslen(path + 6) + 1);
    path[0] = L'\\';
  }
  // Any other long form (a volume name, for instance) stays as it is.
}

const wchar_t* longFormFor(const wchar_t* path, wchar_t* buffer, size_t capacity) {
  // Only a full path has a long form: a drive and its root, or a server and share.
  const bool drive = path[0] != L'\0' && path[1] == L':' && path[2] == L'\\';
  const bool unc = path[0] == L'\\' && path[1] == L'\\';
  if (!drive && !unc) return path;
  return addLongPathPrefix(path, buffer, capacity) ? buffer : path;
}
