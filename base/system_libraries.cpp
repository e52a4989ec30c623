#include "base/system_libraries.h"

#include <cstdio>
#include <cstdlib>

namespace {

FolderPathCall folderPath = nullptr;
TokenCalls tokens = {};
bool tokensFound = false;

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

// The function's address, cast to the table entry's type; false when the module lacks it.
template <typename Function>
bool lookUp(HMODULE module, const char* name, Function* out) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  *out = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return true;
}

// The same for a function that the module must have: its lack ends the run.
template <typename Function>
void find(HMODULE module, const char* library, const char* name, Function* out, SystemLibraryFailure fail) {
  if (!lookUp(module, name, out)) {
    const DWORD code = GetLastError();
    char message[128];
    snprintf(message, sizeof message, "Error, couldn't find %s in %s.", name, library);
    failWith(fail, message, code);
  }
}

// Every token call from `module`. With a `fail`, a missing one ends the run; without, the
// result is false and `calls` may be filled in part.
bool findEach(HMODULE module, TokenCalls* calls, SystemLibraryFailure fail) {
  const char* const library = "advapi32.dll";
  bool all = true;
  auto each = [&](const char* name, auto* out) {
    if (fail != nullptr) find(module, library, name, out, fail);
    else all = lookUp(module, name, out) && all;
  };
  each("OpenProcessToken", &calls->openProcessToken);
  each("GetTokenInformation", &calls->getTokenInformation);
  each("GetSidSubAuthorityCount", &calls->getSidSubAuthorityCount);
  each("GetSidSubAuthority", &calls->getSidSubAuthority);
  each("CreateWellKnownSid", &calls->createWellKnownSid);
  each("InitializeAcl", &calls->initializeAcl);
  each("AddAccessAllowedAceEx", &calls->addAccessAllowedAceEx);
  each("AddMandatoryAce", &calls->addMandatoryAce);
  each("InitializeSecurityDescriptor", &calls->initializeSecurityDescriptor);
  each("SetSecurityDescriptorDacl", &calls->setSecurityDescriptorDacl);
  each("SetSecurityDescriptorControl", &calls->setSecurityDescriptorControl);
  each("SetSecurityDescriptorSacl", &calls->setSecurityDescriptorSacl);
  each("SetSecurityDescriptorOwner", &calls->setSecurityDescriptorOwner);
  each("GetKernelObjectSecurity", &calls->getKernelObjectSecurity);
  return all;
}

}  // namespace

FolderPathCall folderPathCall(SystemLibraryFailure fail) {
  if (folderPath == nullptr)
    find(loadSystemLibrary(L"shell32.dll", "shell32.dll", fail), "shell32.dll", "SHGetFolderPathW", &folderPath, fail);
  return folderPath;
}

bool findTokenCalls(const wchar_t* residentLibrary, TokenCalls* calls, SystemLibraryFailure fail) {
  // GetModuleHandleW loads nothing: it finds the library only if the process already has it.
  HMODULE resident = GetModuleHandleW(residentLibrary);
  if (resident != nullptr && findEach(resident, calls, nullptr)) return true;
  // The library stays loaded for the rest of the process: the table points into it.
  findEach(loadSystemLibrary(L"advapi32.dll", "advapi32.dll", fail), calls, fail);
  return false;
}

const TokenCalls& tokenCalls(SystemLibraryFailure fail) {
  if (!tokensFound) {
    findTokenCalls(L"kernelbase.dll", &tokens, fail);
    tokensFound = true;
  }
  return tokens;
}
