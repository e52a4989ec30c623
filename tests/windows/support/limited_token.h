#pragma once
// The limited token that this process's elevated token links to, as a primary token, for a
// start as a normal (unelevated) start gets it; null where there is none (the token is not a
// split administrator's). Header-only: the test programs that are not linked with the tests'
// support (console_runner) start processes this way too. The caller closes it.
#include <windows.h>

inline HANDLE linkedLimitedToken() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  const bool split = GetTokenInformation(own, TokenElevationType, &type, sizeof type, &length) &&
                     type == TokenElevationTypeFull &&
                     GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length);
  CloseHandle(own);
  if (!split) return nullptr;
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary))
    primary = nullptr;
  CloseHandle(linked.LinkedToken);
  return primary;
}
