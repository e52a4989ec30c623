#include "launcher/parent_process.h"

#include "base/security_calls.h"
#include "base/token_facts.h"

bool readCreatingProcessId(DWORD* id) {
  // The id that the system recorded when it created this process: one query about this process
  // alone, where a snapshot of every process would cost each start milliseconds.
  const QueryProcessBasicsCall query = securityCalls().queryProcessBasics;
  if (query == nullptr) return false;
  ProcessBasics basics{};
  ULONG returned = 0;
  if (query(GetCurrentProcess(), 0, &basics, sizeof(basics), &returned) < 0) return false;
  *id = static_cast<DWORD>(basics.creatorProcessId);
  return true;
}

DWORD creatingProcessId() {
  DWORD id = 0;
  return readCreatingProcessId(&id) ? id : 0;
}

bool readStartedBefore(HANDLE process, HANDLE other, bool* before) {
  FILETIME created, otherCreated, unused1, unused2, unused3;
  if (!GetProcessTimes(process, &created, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(other, &otherCreated, &unused1, &unused2, &unused3))
    return false;
  *before = CompareFileTime(&created, &otherCreated) <= 0;
  return true;
}

TokenLevelMatch compareTokenLevel(HANDLE process, DWORD* error) {
  TokenFacts own;
  TokenFacts other;
  if (!readTokenFacts(GetCurrentProcess(), &own, error) || !readTokenFacts(process, &other, error))
    return TokenLevelMatch::Unreadable;
  const bool same = own.elevated == other.elevated && tokenIntegrityLevel(own) == tokenIntegrityLevel(other);
  return same ? TokenLevelMatch::Same : TokenLevelMatch::Different;
}
