#pragma once
// What a process's token says about the rights it runs with: its user, its mandatory integrity
// level and whether it is elevated. Read through securityCalls().
#include <windows.h>

struct TokenFacts {
  alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) unsigned char integrity[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
  bool elevated;
};

// Opens the token of `process` (GetCurrentProcess() for this one) for querying and reads the
// three facts. False, with the system's error code in `*error`, when any step fails.
bool readTokenFacts(HANDLE process, TokenFacts* facts, DWORD* error);

PSID tokenUserSid(const TokenFacts& facts);
PSID tokenIntegritySid(const TokenFacts& facts);

// The integrity level: the last sub-authority of the integrity SID, for example
// SECURITY_MANDATORY_MEDIUM_RID (0x2000) or SECURITY_MANDATORY_HIGH_RID (0x3000).
DWORD tokenIntegrityLevel(const TokenFacts& facts);
