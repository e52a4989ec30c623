#include "base/security_calls.h"

#include "base/system_libraries.h"

namespace {

SecurityCalls table = {};
bool filled = false;

void fill() {
  const TokenCalls& tokens = tokenCalls();
  table = SecurityCalls{OpenProcess, tokens.openProcessToken, tokens.getTokenInformation, GetFileInformationByHandle,
                        tokens.getKernelObjectSecurity};
  filled = true;
}

}  // namespace

SecurityCalls& securityCalls() {
  if (!filled) fill();
  return table;
}

void restoreSecurityCalls() { fill(); }
