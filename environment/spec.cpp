#include "environment/spec.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "base/capacities.h"
#include "base/fatal.h"
#include "base/long_path.h"
#include "base/system_libraries.h"
#include "environment/env.h"

const wchar_t kTargetDirectorySpec[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

namespace {

// A token name is gathered here; no known name comes near this length.
constexpr size_t kTokenNameCapacity = 1024;

// The C run-time's digit class for iswctype (_DIGIT).
constexpr wctype_t kDigitClass = 4;

const char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

enum class Token { Temp, Program, ProgramBase, ProgramDir, Pid, Home, CacheDir, Random, TimeUs, Time };

struct TokenName {
  const wchar_t* name;
  Token token;
};

// Matched in this order; the whole name must match, in any ASCII letter case.
const TokenName kTokens[] = {
    {L"TEMP", Token::Temp},       {L"PROGRAM", Token::Program},
    {L"PROGRAM_BASE", Token::ProgramBase}, {L"PROGRAM_DIR", Token::ProgramDir},
    {L"PID", Token::Pid},         {L"HOME", Token::Home},
    {L"CACHE_DIR", Token::CacheDir}, {L"RANDOM", Token::Random},
    {L"TIME_US", Token::TimeUs},  {L"TIME", Token::Time},
};

// The text of the program tokens (setProgramPath); empty until it is set or read.
wchar_t programPath[kImagePathCompareCapacity] = {};

// The output buffer while a spec is being expanded: always NUL-terminated at `length`.
struct Output {
  wchar_t* text;
  size_t length;
  size_t capacity;

  size_t room() const { return capacity - length; }
  wchar_t* end() { return text + length; }
};

// Appends a whole token value or stops the run: a value is never cut short.
void appendValue(Output& out, const wchar_t* value) {
  const size_t valueLength = wcslen(value);
  if (valueLength >= out.room()) fatalLimitError("the value of a spec token does not fit its buffer");
  wmemcpy(out.end(), value, valueLength + 1);
  out.length += valueLength;
}

// After a folder token: no backslash may end the output, whatever put it there.
void trimTrailingBackslashes(Output& out) {
  while (out.length > 0 && out.text[out.length - 1] == L'\\') out.text[--out.length] = L'\0';
}

void widenName(wchar_t (&wide)[kEnvNameCapacity], const char* name) {
  wide[0] = L'\0';
  appendAscii(wide, name, kEnvNameCapacity);
}

void appendTemporaryFolder(Output& out) {
  // The call gets only the room that is left. It may fail or find the room too small; the
  // value is then whatever string it left behind, normally an empty one. Should it leave the
  // room without a terminator, the value counts as empty.
  const size_t room = out.room();
  const DWORD offered = room > MAXDWORD ? MAXDWORD : static_cast<DWORD>(room);
  GetTempPathW(offered, out.end());
  const size_t valueLength = wcsnlen(out.end(), offered);
  if (valueLength >= offered) {
    *out.end() = L'\0';
  } else {
    out.length += valueLength;
  }
  trimTrailingBackslashes(out);
}

void appendProgram(Output& out) {
  if (programPath[0] == L'\0') {
    const DWORD length = GetModuleFileNameW(nullptr, programPath, static_cast<DWORD>(kImagePathCompareCapacity));
    if (length == 0) fatalSystemError("Error, couldn't read the launcher's own path", GetLastError());
    // A full buffer may hold a cut path.
    if (length >= kImagePathCompareCapacity - 1) fatalLimitError("the launcher's own path does not fit its buffer");
    removeLongPathPrefix(programPath);
  }
  appendValue(out, programPath);
}

// {PROGRAM} expanded in place at the end of the output; the appended length, or false.
bool appendNestedProgram(Output& out, size_t& appended) {
  if (!expandSpec(out.end(), L"{PROGRAM}", out.room())) return false;
  appended = wcslen(out.end());
  return true;
}

bool appendProgramBase(Output& out) {
  size_t appended = 0;
  if (!appendNestedProgram(out, appended)) return false;
  wchar_t* value = out.end();
  if (appended > 3 && _wcsicmp(value + appended - 4, L".exe") == 0) appended -= 4;
  value[appended] = L'\0';
  out.length += appended;
  return true;
}

bool appendProgramDir(Output& out) {
  size_t appended = 0;
  if (!appendNestedProgram(out, appended)) return false;
  wchar_t* value = out.end();
  // A module path holds backslashes only: the system has replaced any forward slash.
  for (size_t i = appended; i > 0; --i) {
    if (value[i - 1] == L'\\') {
      appended = i - 1;
      break;
    }
  }
  value[appended] = L'\0';
  out.length += appended;
  return true;
}

void appendPid(Output& out) {
  wchar_t name[kEnvNameCapacity];
  widenName(name, "TOLMAR_ONEFILE_PARENT");
  if (wchar_t* marker = readEnvironment(name)) {
    for (const wchar_t* c = marker; *c != L'\0'; ++c) {
      if (!iswctype(*c, kDigitClass))
        fatalLimitError("the parent marker TOLMAR_ONEFILE_PARENT holds a character that is not a digit");
    }
    appendValue(out, marker);
    free(marker);
    return;
  }
  // Without a marker the own id stands in; it is not stored, so it is no run value.
  char text[kNumberTextCapacity];
  snprintf(text, sizeof text, "%ld", static_cast<long>(GetCurrentProcessId()));
  appendAscii(out.end(), text, out.room());
  out.length += wcslen(out.end());
}

bool appendFolder(Output& out, int folder) {
  wchar_t path[MAX_PATH];
  path[0] = L'\0';
  if (folderPathCall()(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != 0) return false;
  // The call promises a terminated path within MAX_PATH; never read past the scratch if not.
  if (wcsnlen(path, MAX_PATH) >= MAX_PATH) return false;
  appendValue(out, path);
  trimTrailingBackslashes(out);
  return true;
}

uint64_t systemTimeCount() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Formats a new run value as narrow text and widens it into `value`.
void makeRunValue(Token token, wchar_t (&value)[kNumberTextCapacity]) {
  value[0] = L'\0';
  if (token == Token::Random) {
    wchar_t word[12];
    makeRandomWord(word);
    wmemcpy(value, word, 12);
    return;
  }
  char text[kNumberTextCapacity];
  if (token == Token::Time) {
    snprintf(text, sizeof text, "%lld", static_cast<long long>(systemTimeCount()));
  } else {
    // The microseconds within the current second.
    snprintf(text, sizeof text, "%06ld", static_cast<long>((systemTimeCount() / 10) % 1000000));
  }
  appendAscii(value, text, kNumberTextCapacity);
}

// A run value is read back when its variable holds one; otherwise it is made and stored in
// both layers at once, so that later expansions and inheriting children see the same value.
void appendRunValue(Output& out, Token token, const char* variable) {
  wchar_t name[kEnvNameCapacity];
  widenName(name, variable);
  if (wchar_t* stored = readEnvironment(name)) {
    appendValue(out, stored);
    free(stored);
    return;
  }
  wchar_t value[kNumberTextCapacity];
  makeRunValue(token, value);
  setEnvironmentEverywhere(variable, value);
  appendValue(out, value);
}

bool findToken(const wchar_t* name, Token& token) {
  for (const TokenName& candidate : kTokens) {
    if (_wcsicmp(name, candidate.name) == 0) {
      token = candidate.token;
      return true;
    }
  }
  return false;
}

bool resolveToken(Output& out, const wchar_t* name) {
  Token token;
  if (!findToken(name, token)) return false;
  switch (token) {
    case Token::Temp:
      appendTemporaryFolder(out);
      return true;
    case Token::Program:
      appendProgram(out);
      return true;
    case Token::ProgramBase:
      return appendProgramBase(out);
    case Token::ProgramDir:
      return appendProgramDir(out);
    case Token::Pid:
      appendPid(out);
      return true;
    case Token::Home:
      return appendFolder(out, CSIDL_PROFILE);
    case Token::CacheDir:
      return appendFolder(out, CSIDL_LOCAL_APPDATA);
    case Token::Random:
      appendRunValue(out, token, "TOLMAR_ONEFILE_RANDOM");
      return true;
    case Token::TimeUs:
      appendRunValue(out, token, "TOLMAR_ONEFILE_TIME_US");
      return true;
    case Token::Time:
      appendRunValue(out, token, "TOLMAR_ONEFILE_START");
      return true;
  }
  return false;
}

uint32_t fold(uint64_t x) { return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x); }

}  // namespace

bool expandSpec(wchar_t* output, const wchar_t* spec, size_t capacity) {
  if (capacity == 0) return false;  // not even room for the terminator
  Output out{output, 0, capacity};
  output[0] = L'\0';

  wchar_t name[kTokenNameCapacity];
  size_t nameLength = 0;
  bool inToken = false;
  // A name too long for the scratch is still read to its end; it can match no token.
  bool nameTooLong = false;

  for (const wchar_t* c = spec; *c != L'\0'; ++c) {
    if (*c == L'{') {
      // Also inside a token: an unclosed "{" is dropped, so "{a{PID}" reads as "{PID}".
      inToken = true;
      nameLength = 0;
      nameTooLong = false;
    } else if (inToken && *c == L'}') {
      inToken = false;
      if (nameTooLong) return false;
      name[nameLength] = L'\0';
      if (!resolveToken(out, name)) return false;
    } else if (inToken) {
      if (nameLength + 1 < kTokenNameCapacity) {
        name[nameLength++] = *c;
      } else {
        nameTooLong = true;
      }
    } else {
      if (out.room() < 2) return false;
      output[out.length++] = *c;
      output[out.length] = L'\0';
    }
  }
  // A token still open at the end is dropped without a trace.
  return true;
}

void setProgramPath(const wchar_t* modulePath) {
  programPath[0] = L'\0';
  if (modulePath == nullptr) return;
  const size_t length = wcsnlen(modulePath, kImagePathCompareCapacity);
  if (length >= kImagePathCompareCapacity) fatalLimitError("the launcher's own path does not fit its buffer");
  wmemcpy(programPath, modulePath, length + 1);
  removeLongPathPrefix(programPath);
}

void makeRandomWordFromSeed(uint32_t seed, wchar_t word[12]) {
  uint32_t s = seed == 0 ? 1 : seed;
  unsigned char bytes[8];
  for (unsigned char& byte : bytes) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    byte = static_cast<unsigned char>(s);
  }
  // base64url without padding, most significant bits first: 64 bits make ten full
  // characters and an eleventh whose two low bits are zero.
  uint32_t bits = 0;
  int bitCount = 0;
  size_t out = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    bitCount += 8;
    while (bitCount >= 6) {
      bitCount -= 6;
      word[out++] = static_cast<wchar_t>(kBase64UrlAlphabet[(bits >> bitCount) & 0x3F]);
    }
  }
  word[out++] = static_cast<wchar_t>(kBase64UrlAlphabet[(bits << (6 - bitCount)) & 0x3F]);
  word[out] = L'\0';
}

void makeRandomWord(wchar_t word[12]) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
  const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter));
  const uint32_t p = GetCurrentProcessId();
  makeRandomWordFromSeed(fold(c) ^ fold(a) ^ p, word);
}
