/*
 * Reads a process token's facts into fixed buffers inside TokenFacts, from which the accessors
 * take their SIDs. Those SIDs point into the same TokenFacts, so they need a successful
 * readTokenFacts first and last only as long as that object.
 */
#include "base/token_facts.h"

#include "base/security_calls.h"
#include "base/system_libraries.h"

bool readTokenFacts(HANDLE process, TokenFacts* facts, DWORD* error) {
  HANDLE token = nullptr;
  if (!securityCalls().openProcessToken(process, TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return false;
  }
  DWORD length = 0;
  TOKEN_ELEVATION elevation{};
  // The first failing query stops the chain, so its error code is the one kept, read before
  // CloseHandle can change it.
  const bool read =
      securityCalls().getTokenInformation(token, TokenUser, facts->user, sizeof(facts->user), &length) &&
      securityCalls().getTokenInformation(token, TokenIntegrityLevel, facts->integrity, sizeof(facts->integrity),
                                        &length) &&
      securityCalls().getTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &length);
  *error = read ? ERROR_SUCCESS : GetLastError();
  CloseHandle(token);
  facts->elevated = read && elevation.TokenIsElevated != 0;
  return read;
}

PSID tokenUserSid(const TokenFacts& facts) {
  return reinterpret_cast<const TOKEN_USER*>(facts.user)->User.Sid;
}

PSID tokenIntegritySid(const TokenFacts& facts) {
  return reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(facts.integrity)->Label.Sid;
}

DWORD tokenIntegrityLevel(const TokenFacts& facts) {
  PSID sid = tokenIntegritySid(facts);
  const TokenCalls& calls = tokenCalls();
  const UCHAR count = *calls.getSidSubAuthorityCount(sid);
  // Medium integrity has one sub-authority: count 1 reads index 0, giving 0x2000. A zero count
  // would wrap the index.
  return count == 0 ? 0 : *calls.getSidSubAuthority(sid, count - 1);
}
