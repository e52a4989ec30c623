#include "launcher/parent_process.h"

#include <tlhelp32.h>

#include "base/token_facts.h"

DWORD creatingProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  DWORD creator = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      creator = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return creator;
}

TokenLevelMatch compareTokenLevel(HANDLE process, DWORD* error) {
  TokenFacts own;
  TokenFacts other;
  if (!readTokenFacts(GetCurrentProcess(), &own, error) || !readTokenFacts(process, &other, error))
    return TokenLevelMatch::Unreadable;
  const bool same = own.elevated == other.elevated && tokenIntegrityLevel(own) == tokenIntegrityLevel(other);
  return same ? TokenLevelMatch::Same : TokenLevelMatch::Different;
}
