#include "launcher/role.h"

#include <windows.h>
#include <psapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "base/fatal.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "environment/env.h"
#include "environment/spec.h"
#include "launcher/parent_process.h"
#include "launcher/paths.h"

namespace {

// This executable's image path, normalised on first use.
wchar_t ownImagePath[kImagePathCompareCapacity] = {};

// The process id of the parent that the role test recognised, or 0.
DWORD recognisedParent = 0;

// The process id that the parent marker names, or false when it names none: absent or empty,
// out of range for a long, not a number, or followed by anything.
bool readParentMarker(DWORD* processId) {
  wchar_t name[kEnvNameCapacity] = L"";
  appendAscii(name, "TOLMAR_ONEFILE_PARENT", kEnvNameCapacity);
  wchar_t* value = readEnvironment(name);
  if (value == nullptr) return false;
  wchar_t* end = nullptr;
  errno = 0;
  const long number = wcstol(value, &end, 10);
  const bool valid = errno != ERANGE && end != value && *end == L'\0';
  free(value);
  if (!valid) return false;
  *processId = static_cast<DWORD>(number);
  return true;
}

}  // namespace

bool checkParentMarker() {
  DWORD processId = 0;
  if (!readParentMarker(&processId)) return false;
  // Only the process that created this one can have started it as its child. Any other process
  // that the marker names makes this instance a parent of a run of its own: above all the
  // launcher of a run whose application started this executable again (an interpreter's
  // `exec` of its own path, a crash reporter's restart), which hands down the marker and the
  // run values with the rest of its environment. Such an instance must never join that run's
  // directory.
  const char* const unreadable = "Error, couldn't check the launcher that started this one (TOLMAR_ONEFILE_PARENT)";
  DWORD creator = 0;
  if (!readCreatingProcessId(&creator)) fatalError("Error, couldn't find the process that started this one.");
  // No process created this one (under Wine, a start from a Unix shell): no launcher did.
  if (creator == 0 || processId != creator) return false;

  // The marker names this process's creator. A test that cannot answer for it must not make a
  // parent of this child: that parent would start yet another child, and so on without end.
  HANDLE process = securityCalls().openProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  if (process == nullptr) fatalSystemError(unreadable, GetLastError());
  // A creator whose id the system has given to a newer process since it ended (one that may
  // not even have its image loaded yet): no parent.
  bool before = false;
  if (!readStartedBefore(process, GetCurrentProcess(), &before)) {
    const DWORD error = GetLastError();
    CloseHandle(process);
    fatalSystemError(unreadable, error);
  }
  if (!before) {
    CloseHandle(process);
    return false;
  }

  // Both paths in buffers that hold any path the system allows: a path cut to fit a smaller
  // one would never compare equal, and a child that failed to recognise its parent would
  // become a parent itself and start yet another child.
  wchar_t otherImagePath[kImagePathCompareCapacity];  // 64 KiB of the 8 MiB stack
  const DWORD otherLength = K32GetModuleFileNameExW(process, nullptr, otherImagePath,
                                                    static_cast<DWORD>(kImagePathCompareCapacity));
  // A result that fills the whole buffer may be a cut path: it counts as not read.
  if (otherLength == 0 || otherLength >= kImagePathCompareCapacity - 1) {
    const DWORD error = otherLength == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    CloseHandle(process);
    fatalSystemError(unreadable, error);
  }
  // The parent's module path as it stands is what its program tokens expanded; a child takes it
  // as its own, kept only once this process is found to be that parent's child.
  setProgramPath(otherImagePath);
  normaliseImagePath(otherImagePath, kImagePathCompareCapacity);

  if (ownImagePath[0] == L'\0') {
    const DWORD ownLength = GetModuleFileNameW(nullptr, ownImagePath, static_cast<DWORD>(kImagePathCompareCapacity));
    if (ownLength == 0 || ownLength >= kImagePathCompareCapacity - 1) ownImagePath[0] = L'\0';
    else normaliseImagePath(ownImagePath, kImagePathCompareCapacity);
  }
  // Another program that started this one with its own id as the marker: no parent.
  bool same = ownImagePath[0] != L'\0' && wcscmp(otherImagePath, ownImagePath) == 0;
  if (same) {
    // The same executable at another integrity level or elevation is no parent of this one.
    DWORD error = ERROR_SUCCESS;
    const TokenLevelMatch level = compareTokenLevel(process, &error);
    if (level == TokenLevelMatch::Unreadable) {
      CloseHandle(process);
      fatalSystemError(unreadable, error);
    }
    same = level == TokenLevelMatch::Same;
  }
  CloseHandle(process);
  if (same) recognisedParent = processId;
  else setProgramPath(nullptr);
  return same;
}

DWORD parentProcessId() { return recognisedParent; }

void resetRunValuesAndPublishMarker() {
  // A parent never reuses the run values it inherited: its spec expansion makes fresh ones.
  setEnvironmentEverywhere("TOLMAR_ONEFILE_START", nullptr);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_TIME_US", nullptr);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_RANDOM", nullptr);
  char number[kNumberTextCapacity];
  snprintf(number, sizeof(number), "%ld", static_cast<long>(GetCurrentProcessId()));
  wchar_t text[kNumberTextCapacity] = L"";
  appendAscii(text, number, kNumberTextCapacity);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_PARENT", text);
}

void withdrawRunValuesAndMarker() {
  setEnvironmentEverywhere("TOLMAR_ONEFILE_START", nullptr);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_TIME_US", nullptr);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_RANDOM", nullptr);
  setEnvironmentEverywhere("TOLMAR_ONEFILE_PARENT", nullptr);
}
