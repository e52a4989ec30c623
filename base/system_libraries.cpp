#include "base/system_libraries.h"

#include <cstdio>
#include <cstdlib>

namespace {

Shell32Calls shell32 = {};
HMODULE shell32Module = nullptr;

// Hands the failure to `fail`, which ends the run.
[[noreturn]] void failWith(SystemLibraryFailure fail, const char* message, DWORD code) {
  fail(message, code);
  abort();
}

HMODULE loadSystemLibrary(const wchar_t* name, const char* narrowName, SystemLibraryFailure fail) {
  HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    char message[96];
    snprintf(message, sizeof message, "Error, couldn't load system library %s.", narrowName);
    failWith(fail, message, code);
  }
  return module;
}

// The function's address, cast to the table entry's type by the caller.
template <typename Function>
void find(HMODULE module, const char* library, const char* name, Function* out, SystemLibraryFailure fail) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) {
    const DWORD code = GetLastError();
    char message[128];
    snprintf(message, sizeof message, "Error, couldn't find %s in %s.", name, library);
    failWith(fail, message, code);
  }
  *out = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

}  // namespace

const Shell32Calls& shell32Calls(SystemLibraryFailure fail) {
  if (shell32Module == nullptr) {
    HMODULE module = loadSystemLibrary(L"shell32.dll", "shell32.dll", fail);
    find(module, "shell32.dll", "CommandLineToArgvW", &shell32.commandLineToArgvW, fail);
    find(module, "shell32.dll", "SHGetFolderPathW", &shell32.getFolderPathW, fail);
    shell32Module = module;
  }
  return shell32;
}
