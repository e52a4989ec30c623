#pragma once
// A launcher's own target directory spec (`--target-dir`), and the cache's NAME (`--cache`):
// the rules that the tool applies before it stores them and that the launcher applies again
// before it expands them, so that a spec expands to what its author meant or not at all.
// Portable C++ over UTF-16 units, shared by the tool, the launcher and the tests.
//
// A spec is parts joined by "\":
//   - the first part is the root: exactly one of the folder tokens {TEMP}, {CACHE_DIR}, {HOME},
//     {PROGRAM_DIR} (standing alone), a drive "X:", or a UNC root "\\server\share" (which
//     takes the first three parts). Anything else would expand to a relative path;
//   - every later part is literal text and the per-run tokens {PID}, {TIME}, {TIME_US} and
//     {RANDOM}; with each token given a value of its form, the part must pass the launcher's
//     name rule (attached_data/entry_name.h). There is at least one such part: the run's
//     removal must never take the root folder itself;
//   - every "{" is closed by a "}", every "}" closes a "{", and token names are known
//     (compared without regard to case, as the expansion compares them);
//   - without the cache, the last part holds a per-run token: two runs must never share one
//     directory. In cache mode the spec names BASE, which every run shares.
//
// The last part of a per-run spec is also the pattern by which a later run recognises the
// directories of dead runs (matchRunName): literal units as they stand, {PID} a decimal id
// without leading zeros, {TIME} 1 to 20 digits, {TIME_US} six digits, {RANDOM} eleven
// base64url characters.
#include <cstddef>
#include <cstdint>

#include "attached_data/entry_name.h"

namespace attached_format {

constexpr size_t kMaxTargetSpecUnits = 1024;
constexpr size_t kMaxCacheNameUnits = 512;

enum class SpecStatus {
  Ok,
  Empty,
  TooLong,            // over kMaxTargetSpecUnits
  UnclosedBrace,      // a "{" without its "}", or a "{" inside a token
  StrayBrace,         // a "}" outside a token
  UnknownToken,
  Relative,           // the first part is no folder token, drive or UNC root
  FolderTokenInside,  // {TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM_DIR}, {PROGRAM} or {PROGRAM_BASE} past the root
  NoNamePart,         // nothing after the root
  BadNamePart,        // a part that the launcher's name rule refuses
  NoPerRunToken,      // no {PID}, {TIME}, {TIME_US} or {RANDOM} in the last part (without the cache)
};

enum class SpecToken { None, Temp, Program, ProgramBase, ProgramDir, Pid, Home, CacheDir, Random, TimeUs, Time };

struct SpecVerdict {
  SpecStatus status;
  NameStatus nameStatus;  // for BadNamePart
  size_t position;        // the unit where the fault was found
};

namespace spec_detail {

inline uint16_t upper(uint16_t u) { return u >= u'a' && u <= u'z' ? static_cast<uint16_t>(u - 32) : u; }

template <typename Unit>
bool nameIs(const Unit* s, size_t begin, size_t end, const char* word) {
  size_t k = begin;
  for (; *word; ++word, ++k)
    if (k == end || upper(static_cast<uint16_t>(s[k])) != static_cast<uint16_t>(*word)) return false;
  return k == end;
}

// The token whose name is units [begin, end), or None.
template <typename Unit>
SpecToken tokenNamed(const Unit* s, size_t begin, size_t end) {
  static const struct {
    const char* name;
    SpecToken token;
  } kNames[] = {{"TEMP", SpecToken::Temp},         {"PROGRAM", SpecToken::Program},
                {"PROGRAM_BASE", SpecToken::ProgramBase}, {"PROGRAM_DIR", SpecToken::ProgramDir},
                {"PID", SpecToken::Pid},           {"HOME", SpecToken::Home},
                {"CACHE_DIR", SpecToken::CacheDir}, {"RANDOM", SpecToken::Random},
                {"TIME_US", SpecToken::TimeUs},    {"TIME", SpecToken::Time}};
  for (const auto& n : kNames)
    if (nameIs(s, begin, end, n.name)) return n.token;
  return SpecToken::None;
}

inline bool isPerRun(SpecToken t) {
  return t == SpecToken::Pid || t == SpecToken::Time || t == SpecToken::TimeUs || t == SpecToken::Random;
}

inline bool isAsciiLetter(uint16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

// A value of the token's form, for the name rule.
inline const char* sampleValue(SpecToken t) {
  switch (t) {
    case SpecToken::TimeUs: return "000000";
    case SpecToken::Random: return "AAAAAAAAAAA";
    default: return "1";
  }
}

}  // namespace spec_detail

// Checks the `count` units of `spec` (no NUL needed). `cacheMode`: the spec names the cache's
// BASE, so its last part needs no per-run token.
template <typename Unit>
SpecVerdict checkTargetSpec(const Unit* spec, size_t count, bool cacheMode) {
  using namespace spec_detail;
  if (count == 0) return {SpecStatus::Empty, NameStatus::Ok, 0};
  if (count > kMaxTargetSpecUnits) return {SpecStatus::TooLong, NameStatus::Ok, kMaxTargetSpecUnits};
  // Braces and token names first, over the whole spec.
  for (size_t k = 0; k < count; ++k) {
    const uint16_t u = static_cast<uint16_t>(spec[k]);
    if (u == u'}') return {SpecStatus::StrayBrace, NameStatus::Ok, k};
    if (u != u'{') continue;
    size_t close = k + 1;
    while (close < count && spec[close] != u'}' && spec[close] != u'{') ++close;
    if (close == count || spec[close] == u'{') return {SpecStatus::UnclosedBrace, NameStatus::Ok, k};
    if (tokenNamed(spec, k + 1, close) == SpecToken::None) return {SpecStatus::UnknownToken, NameStatus::Ok, k};
    k = close;
  }
  // The root.
  size_t at = 0;
  auto partEnd = [&](size_t from) {
    size_t e = from;
    while (e < count && spec[e] != u'\\') ++e;
    return e;
  };
  if (count >= 2 && spec[0] == u'\\' && spec[1] == u'\\') {
    // \\server\share: two literal parts.
    size_t e = 2;
    for (int part = 0; part < 2; ++part) {
      const size_t end = partEnd(e);
      if (end == e) return {SpecStatus::Relative, NameStatus::Ok, e};
      for (size_t k = e; k < end; ++k)
        if (spec[k] == u'{') return {SpecStatus::Relative, NameStatus::Ok, k};
      e = end + 1;
    }
    at = e - 1;
  } else {
    const size_t end = partEnd(0);
    const bool drive = end == 2 && isAsciiLetter(static_cast<uint16_t>(spec[0])) && spec[1] == u':';
    bool folderToken = false;
    if (end >= 2 && spec[0] == u'{' && spec[end - 1] == u'}') {
      size_t close = 1;
      while (spec[close] != u'}') ++close;
      const SpecToken t = tokenNamed(spec, 1, close);
      folderToken = close == end - 1 && (t == SpecToken::Temp || t == SpecToken::CacheDir ||
                                         t == SpecToken::Home || t == SpecToken::ProgramDir);
    }
    if (!drive && !folderToken) return {SpecStatus::Relative, NameStatus::Ok, 0};
    at = end;
  }
  if (at >= count || at + 1 >= count) return {SpecStatus::NoNamePart, NameStatus::Ok, count};
  // The name parts after the root's "\", with each token replaced by a value of its form.
  // A token's value of its form is at most 11 units where its name takes at least 5 ("{PID}"),
  // and "{RANDOM}" (8) the longest value: twice the spec's units hold any expansion.
  unsigned char name[2 * 2 * kMaxTargetSpecUnits];
  size_t units = 0;
  size_t lastPartStart = at + 1;
  bool perRunInLastPart = false;
  for (size_t k = at + 1; k < count; ++k) {
    const uint16_t u = static_cast<uint16_t>(spec[k]);
    if (u == u'\\') {
      lastPartStart = k + 1;
      perRunInLastPart = false;
    }
    if (u != u'{') {
      writeLe16(name + 2 * units++, u);
      continue;
    }
    size_t close = k + 1;
    while (spec[close] != u'}') ++close;
    const SpecToken t = tokenNamed(spec, k + 1, close);
    if (!isPerRun(t)) return {SpecStatus::FolderTokenInside, NameStatus::Ok, k};
    perRunInLastPart = true;
    for (const char* v = sampleValue(t); *v; ++v) writeLe16(name + 2 * units++, static_cast<uint16_t>(*v));
    k = close;
  }
  const NameVerdict verdict = checkEntryName(name, units);
  // A separator right behind the root's is an empty part, not a rooted name.
  if (verdict.status == NameStatus::Rooted) return {SpecStatus::BadNamePart, NameStatus::EmptyPart, at + 1};
  if (verdict.status != NameStatus::Ok) return {SpecStatus::BadNamePart, verdict.status, at + 1};
  if (!cacheMode && !perRunInLastPart) return {SpecStatus::NoPerRunToken, NameStatus::Ok, lastPartStart};
  return {SpecStatus::Ok, NameStatus::Ok, 0};
}

// A cache NAME: one or more parts joined by "\", each passing the launcher's name rule.
template <typename Unit>
NameVerdict checkCacheName(const Unit* name, size_t count) {
  if (count == 0) return {NameStatus::EmptyPart, 0};
  if (count > kMaxCacheNameUnits) return {NameStatus::PartTooLong, kMaxCacheNameUnits};
  unsigned char bytes[2 * kMaxCacheNameUnits];
  for (size_t k = 0; k < count; ++k) writeLe16(bytes + 2 * k, static_cast<uint16_t>(name[k]));
  return checkEntryName(bytes, count);
}

inline const char* describe(SpecStatus s) {
  switch (s) {
    case SpecStatus::Ok: return "ok";
    case SpecStatus::Empty: return "the spec is empty";
    case SpecStatus::TooLong: return "the spec is longer than 1024 characters";
    case SpecStatus::UnclosedBrace: return "a '{' is not closed by '}'";
    case SpecStatus::StrayBrace: return "a '}' closes no '{'";
    case SpecStatus::UnknownToken: return "unknown token (the tokens are {TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM_DIR}, "
                                          "{PID}, {TIME}, {TIME_US} and {RANDOM})";
    case SpecStatus::Relative: return "the spec must begin with {TEMP}, {CACHE_DIR}, {HOME}, {PROGRAM_DIR}, a drive "
                                      "(C:) or \\\\server\\share: anything else expands to a relative path";
    case SpecStatus::FolderTokenInside: return "a folder or program token may only stand alone as the first part";
    case SpecStatus::NoNamePart: return "the spec names no folder below its root";
    case SpecStatus::BadNamePart: return "a part of the spec is no valid name";
    case SpecStatus::NoPerRunToken: return "its last part has no per-run token ({PID}, {TIME}, {TIME_US} or {RANDOM}): "
                                           "two runs would share one folder";
  }
  return "unknown";
}

// ---------------------------------------------------------------- dead runs' names

// Whether `name` (NUL-terminated) is a name that the last part of `spec` (units
// [partBegin, count) of a spec that checkTargetSpec accepted) makes. `*processId` receives
// the {PID} value when the part has that token (`*hasProcessId` says whether it has).
template <typename Unit, typename NameUnit>
bool matchRunName(const Unit* spec, size_t partBegin, size_t count, const NameUnit* name, uint32_t* processId,
                  bool* hasProcessId) {
  using namespace spec_detail;
  // Backtracking over the variable-length tokens; a part holds few of them.
  struct Matcher {
    const Unit* spec;
    size_t count;
    uint32_t* processId;
    bool* hasProcessId;
    static bool digit(uint16_t u) { return u >= u'0' && u <= u'9'; }
    static bool base64Url(uint16_t u) {
      return digit(u) || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || u == u'-' || u == u'_';
    }
    bool match(size_t s, const NameUnit* n, int depth) {
      if (depth > 16) return false;
      if (s == count) return *n == 0;
      if (spec[s] != u'{') return static_cast<uint16_t>(*n) == static_cast<uint16_t>(spec[s]) && *n != 0 &&
                                  match(s + 1, n + 1, depth);
      size_t close = s + 1;
      while (spec[close] != u'}') ++close;
      const SpecToken t = tokenNamed(spec, s + 1, close);
      const size_t next = close + 1;
      if (t == SpecToken::TimeUs || t == SpecToken::Random) {
        const size_t length = t == SpecToken::TimeUs ? 6 : 11;
        for (size_t i = 0; i < length; ++i) {
          const uint16_t u = static_cast<uint16_t>(n[i]);
          if (t == SpecToken::TimeUs ? !digit(u) : !base64Url(u)) return false;
        }
        return match(next, n + length, depth + 1);
      }
      // {PID} (1 to 10 digits, no leading zero, at most 4294967295) or {TIME} (1 to 20 digits).
      const size_t most = t == SpecToken::Pid ? 10 : 20;
      if (!digit(static_cast<uint16_t>(n[0]))) return false;
      if (t == SpecToken::Pid && n[0] == u'0' && digit(static_cast<uint16_t>(n[1]))) return false;
      uint64_t value = 0;
      for (size_t length = 1; length <= most && digit(static_cast<uint16_t>(n[length - 1])); ++length) {
        value = value * 10 + static_cast<uint64_t>(n[length - 1] - u'0');
        if (t == SpecToken::Pid && value > 0xFFFFFFFFull) return false;
        if (match(next, n + length, depth + 1)) {
          if (t == SpecToken::Pid) {
            *processId = static_cast<uint32_t>(value);
            *hasProcessId = true;
          }
          return true;
        }
      }
      return false;
    }
  };
  *hasProcessId = false;
  Matcher m{spec, count, processId, hasProcessId};
  return m.match(partBegin, name, 0);
}

// Where the last part of a spec begins (after its last "\").
template <typename Unit>
size_t lastPartBegin(const Unit* spec, size_t count) {
  size_t begin = 0;
  for (size_t k = 0; k < count; ++k)
    if (spec[k] == u'\\') begin = k + 1;
  return begin;
}

}  // namespace attached_format
