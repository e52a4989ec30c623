#include "launcher/paths.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>

#include "base/fatal.h"

namespace {

using GetFinalPathNameByHandleFunction = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

}  // namespace

void resolveFinalPath(wchar_t* path, size_t capacity) {
  if (wcsnlen(path, capacity) >= capacity) fatalLimitError("an image path does not fit its buffer");
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Looked up each time: systems before Vista have no such function.
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  auto getFinalPath = kernel == nullptr
                          ? nullptr
                          : reinterpret_cast<GetFinalPathNameByHandleFunction>(
                                reinterpret_cast<void*>(GetProcAddress(kernel, "GetFinalPathNameByHandleW")));
  DWORD length = 0;
  if (getFinalPath != nullptr) length = getFinalPath(file, path, static_cast<DWORD>(capacity), 0);
  CloseHandle(file);
  // A result at or above the capacity is the size the final path would need.
  if (length >= capacity) fatalLimitError("the final path of an image does not fit its buffer");

  removeLongPathPrefix(path);
}

void shortenDirectoryPart(wchar_t* path, size_t capacity) {
  const size_t length = wcsnlen(path, capacity);
  if (length >= capacity) fatalLimitError("an image path does not fit its buffer");
  wchar_t* separator = wcsrchr(path, L'\\');
  wchar_t* lastComponent = nullptr;
  if (separator != nullptr) {
    lastComponent = _wcsdup(separator + 1);
    if (lastComponent == nullptr) fatalError("Error, couldn't allocate memory.");
    *separator = L'\0';
  }

  const DWORD needed = GetShortPathNameW(path, nullptr, 0);
  if (needed != 0) {
    wchar_t* shortForm = static_cast<wchar_t*>(malloc((static_cast<size_t>(needed) + 1) * sizeof(wchar_t)));
    if (shortForm == nullptr) fatalError("Error, couldn't allocate memory.");
    const DWORD got = GetShortPathNameW(path, shortForm, needed);
    // More than the first answer: the name changed in between.
    if (got > needed || got + 1 > capacity)
      fatalLimitError("the short form of an image path does not fit its buffer");
    // A second call that fails leaves the directory part as it was.
    if (got != 0) wmemcpy(path, shortForm, static_cast<size_t>(got) + 1);
    free(shortForm);
  }

  if (lastComponent != nullptr) {
    const size_t directoryLength = wcslen(path);
    const size_t componentLength = wcslen(lastComponent);
    if (directoryLength + 1 + componentLength + 1 > capacity)
      fatalLimitError("an image path with its short directory part does not fit its buffer");
    path[directoryLength] = L'\\';
    wmemcpy(path + directoryLength + 1, lastComponent, componentLength + 1);
    free(lastComponent);
  }
}

void normaliseImagePath(wchar_t* path, size_t capacity) {
  resolveFinalPath(path, capacity);
  shortenDirectoryPart(path, capacity);
}
