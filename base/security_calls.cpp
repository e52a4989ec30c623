#include "base/security_calls.h"

namespace {
SecurityCalls realSecurityCalls() { return SecurityCalls{OpenProcess, OpenProcessToken, GetTokenInformation}; }
}  // namespace

SecurityCalls securityCalls = realSecurityCalls();

void restoreSecurityCalls() { securityCalls = realSecurityCalls(); }
