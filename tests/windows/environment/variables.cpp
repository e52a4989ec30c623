/*
 * Reads and changes environment variables in two layers, the Win32 block and the copies kept by
 * loaded C run-times. A scope's changes first record the old Win32 value, then write through
 * setEverywhere. Its destructor sends the recorded values through the same function.
 */
#include "tests/windows/environment/variables.h"

#include <algorithm>

namespace envtest {

const wchar_t* const kRunValueVariables[4] = {L"TOLMAR_ONEFILE_PARENT", L"TOLMAR_ONEFILE_START",
                                              L"TOLMAR_ONEFILE_TIME_US", L"TOLMAR_ONEFILE_RANDOM"};

namespace {
using WgetenvFunction = wchar_t*(__cdecl*)(const wchar_t*);
using WputenvFunction = int(__cdecl*)(const wchar_t*);

template <typename F>
F runtimeFunction(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  // GetModuleHandleW only finds modules already loaded, so an absent run-time yields null and
  // callers skip it.
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}
}  // namespace

std::optional<std::wstring> win32Value(const std::wstring& name) {
  const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  // The size counts the terminator: "ab" gives 3, then a length of 2. An empty variable gives 1,
  // so 0 means missing.
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name.c_str(), value.data(), size);
  value.resize(std::min<DWORD>(length, size));
  return value;
}

std::optional<std::wstring> runtimeValue(const wchar_t* module, const std::wstring& name) {
  auto wgetenv = runtimeFunction<WgetenvFunction>(module, "_wgetenv");
  // An unloaded module gives nullopt too, just like a missing variable.
  if (wgetenv == nullptr) return std::nullopt;
  const wchar_t* value = wgetenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::wstring(value);
}

void setEverywhere(const std::wstring& name, const std::optional<std::wstring>& value) {
  // A null value deletes the variable here; for _wputenv, "NAME=" does so.
  SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  // The run-times keep the string they are given; these few test strings are never freed.
  const std::wstring assignment = name + L"=" + value.value_or(L"");
  for (const wchar_t* module : {L"msvcrt.dll", L"ucrtbase.dll"}) {
    if (auto wputenv = runtimeFunction<WputenvFunction>(module, "_wputenv")) {
      auto* kept = new std::wstring(assignment);
      wputenv(kept->c_str());
    }
  }
}

void VariableScope::remember(const std::wstring& name) {
  // The first saved value wins, so a second change cannot overwrite the original. Case is ignored,
  // as Windows does for variable names.
  for (const auto& entry : saved_)
    if (_wcsicmp(entry.first.c_str(), name.c_str()) == 0) return;
  saved_.emplace_back(name, win32Value(name));
}

void VariableScope::set(const std::wstring& name, const std::wstring& value) {
  // Must precede the write, or the new value would be saved as the old.
  remember(name);
  setEverywhere(name, value);
}

void VariableScope::remove(const std::wstring& name) {
  remember(name);
  setEverywhere(name, std::nullopt);
}

VariableScope::~VariableScope() {
  // A saved nullopt removes a variable that did not exist before.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setEverywhere(it->first, it->second);
}

}  // namespace envtest
