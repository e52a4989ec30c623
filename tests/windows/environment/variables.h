#pragma once
// Test helpers for environment variables: a scope that sets or removes variables in the
// Win32 environment and in the C run-times' copies and puts the old values back at its end,
// and direct readers of each layer (written here, independently of the code under test).
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace envtest {

// The variable's value in the Win32 environment; nullopt when it is missing.
std::optional<std::wstring> win32Value(const std::wstring& name);

// The variable's value as `_wgetenv` of the given loaded run-time DLL sees it; nullopt when
// missing. The module must be loaded.
std::optional<std::wstring> runtimeValue(const wchar_t* module, const std::wstring& name);

// Sets (or, with nullopt, removes) a variable in the Win32 environment and in msvcrt.dll's
// and, when loaded, ucrtbase.dll's copies.
void setEverywhere(const std::wstring& name, const std::optional<std::wstring>& value);

// Every variable that is changed through the scope gets its old Win32 value back, in all
// layers, when the scope ends.
class VariableScope {
 public:
  VariableScope() = default;
  ~VariableScope();
  VariableScope(const VariableScope&) = delete;
  VariableScope& operator=(const VariableScope&) = delete;

  void set(const std::wstring& name, const std::wstring& value);
  void remove(const std::wstring& name);

 private:
  void remember(const std::wstring& name);
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// The four run-value variables, all of which the tests of expansion control.
extern const wchar_t* const kRunValueVariables[4];

}  // namespace envtest
