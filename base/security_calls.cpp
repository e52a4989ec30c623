#include "base/security_calls.h"

#include "base/system_libraries.h"

namespace {

// The record of ProcessBasicInformation on x64, as the system writes it.
static_assert(sizeof(ProcessBasics) == 48, "ProcessBasics is not the system's layout");

SecurityCalls table = {};
bool filled = false;

void fill() {
  const TokenCalls& tokens = tokenCalls();
  // NTDLL is in every process from its first instruction: nothing is loaded.
  const QueryProcessBasicsCall queryProcessBasics = reinterpret_cast<QueryProcessBasicsCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  table = SecurityCalls{OpenProcess, queryProcessBasics, tokens.openProcessToken, tokens.getTokenInformation, GetFileInformationByHandle,
                        tokens.getKernelObjectSecurity};
  filled = true;
}

}  // namespace

SecurityCalls& securityCalls() {
  if (!filled) fill();
  return table;
}

void restoreSecurityCalls() { fill(); }
