#include "environment/env.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/capacities.h"
#include "base/fatal.h"


namespace {

// Every C run-time DLL that may be loaded next to the launcher's own, each with its own copy
// of the environment that only its own _wputenv changes.
const wchar_t* const kRuntimeModules[] = {
    L"ucrtbase.dll", L"msvcrt.dll",   L"msvcr80.dll",  L"msvcr90.dll",
    L"msvcr100.dll", L"msvcr110.dll", L"msvcr120.dll",
};

// A published name has at most 63 characters.
constexpr size_t kPublishedNameCapacity = 64;

using WputenvFunction = int(__cdecl*)(const wchar_t*);

}  // namespace

wchar_t* readEnvironment(const wchar_t* name) {
  wchar_t value[kEnvValueCapacity];
  const DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(kEnvValueCapacity));
  // 0: missing, empty or failed. A value that does not fit makes the call answer the size it
  // needs, which is above the buffer's; such a value is never cut short, it counts as none.
  if (length == 0 || length >= kEnvValueCapacity) return nullptr;
  return _wcsdup(value);
}

void publishEnvironment(const char* name, const wchar_t* value) {
  wchar_t wideName[kPublishedNameCapacity];
  wideName[0] = L'\0';
  appendAscii(wideName, name, kPublishedNameCapacity);

  const size_t nameLength = wcslen(wideName);
  const size_t valueLength = wcslen(value);
  // Handed to the run-times for good: _wputenv may keep the pointer, so it is never freed.
  wchar_t* assignment =
      static_cast<wchar_t*>(malloc((nameLength + valueLength + 2) * sizeof(wchar_t)));
  if (assignment == nullptr) fatalError("Error, couldn't allocate memory.");
  memcpy(assignment, wideName, nameLength * sizeof(wchar_t));
  assignment[nameLength] = L'=';
  memcpy(assignment + nameLength + 1, value, valueLength * sizeof(wchar_t));
  assignment[nameLength + 1 + valueLength] = L'\0';

  _wputenv(assignment);
  // The launcher's own run-time is in the list too and then sees the string twice, which
  // changes nothing. A run-time is never loaded here just to be told.
  for (const wchar_t* module : kRuntimeModules) {
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr) continue;
    auto wputenv = reinterpret_cast<WputenvFunction>(
        reinterpret_cast<void*>(GetProcAddress(handle, "_wputenv")));
    if (wputenv == nullptr) continue;
    wputenv(assignment);
  }
}

void appendAscii(wchar_t* buffer, const char* text, size_t capacity) {
  const size_t length = wcsnlen(buffer, capacity);
  if (length >= capacity) fatalLimitError("a text does not fit its buffer");
  size_t room = capacity - length;
  wchar_t* end = buffer + length;
  for (const char* p = text; *p != '\0'; ++p) {
    // One byte at a time through the run-time's own conversion: a byte that is only part of
    // a multi-byte character, or none at all, in the current locale is refused.
    const char single[2] = {*p, '\0'};
    wchar_t converted[2];
    if (mbstowcs(converted, single, 2) != 1)
      fatalLimitError("a character does not convert to one wide character");
    if (room < 2) fatalLimitError("a text does not fit its buffer");
    *end++ = converted[0];
    *end = L'\0';
    --room;
  }
}

void setEnvironmentEverywhere(const char* name, const wchar_t* value) {
  wchar_t wideName[kEnvNameCapacity];
  wideName[0] = L'\0';
  appendAscii(wideName, name, kEnvNameCapacity);
  SetEnvironmentVariableW(wideName, value);
  publishEnvironment(name, value != nullptr ? value : L"");
}
