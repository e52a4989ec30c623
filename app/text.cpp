/*
 * Wraps Windows calls for text conversion, file reading and environment lookup. Calls that fill a
 * text buffer are made twice, first for the length and then for the content. The reading and
 * lookup functions return an empty optional when there is no usable value.
 */
#include "app/text.h"

#include <cwchar>
#include <vector>

namespace app {

std::string toUtf8(const std::wstring& text) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::optional<std::string> readWholeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content;
  std::vector<char> chunk(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      CloseHandle(file);
      return std::nullopt;
    }
    // An empty file yields an empty string, which differs from the nullopt of a failure.
    if (got == 0) break;
    content.append(chunk.data(), got);
  }
  CloseHandle(file);
  return content;
}

std::optional<std::wstring> environmentValue(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed <= 1) return std::nullopt;  // absent (0) or empty (1: the NUL alone)
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
  // The variable may change between the two calls: 0 means it is gone or empty, `needed` or more
  // that it grew. On success the NUL is not counted, so "abc" gives needed 4 and got 3.
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  return value;
}

std::optional<unsigned long> environmentNumber(const wchar_t* name) {
  const std::optional<std::wstring> text = environmentValue(name);
  // wcstoul would skip leading blanks and accept a sign, turning "-1" into a huge number. Index 0
  // exists because environmentValue returns no empty text.
  if (!text || (*text)[0] < L'0' || (*text)[0] > L'9') return std::nullopt;
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text->c_str(), &end, 10);
  // Rejects trailing characters, as in "12x".
  if (end == nullptr || *end != L'\0') return std::nullopt;
  return value;
}

std::wstring directoryOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  // "C:\app\x.dll" gives "C:\app"; a bare file name gives an empty string.
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace app
