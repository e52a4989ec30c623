#pragma once
// The launcher's rule for an index entry's name: the names that it joins to its target
// directory and creates. A name that could reach outside that directory, open something
// other than a plain file, or be created under another name than the one listed is refused
// as a malformed entry. Portable C++ over the UTF-16LE units as they lie in the index, so that
// the host tool, tests and fuzzers apply the very same rule.
//
// A name is split into parts at "\". Refused:
//   - a name that begins with "\" or "/" (absolute or rooted, UNC included);
//   - ":" anywhere (drive letters, alternate data streams), the characters < > " / | ? *
//     and the control characters U+0001 to U+001F. "/" is no separator here: the launcher
//     creates its files through the "\\?\" form of their paths, where the system changes
//     nothing, and Windows forbids "/" in a name;
//   - an empty part (two separators in a row, a final separator), a part "." or "..";
//   - a part ending in "." or " " (Windows drops them and creates another name);
//   - a part naming a device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (the
//     digit also as superscript 1, 2 or 3), in any letter case, with or without an extension
//     and with spaces before it;
//   - a part over 255 units, which no Windows file system creates.
#include <cstdint>
#include <initializer_list>

#include "attached_data/format.h"

namespace attached_format {

constexpr uint64_t kMaxNamePartUnits = 255;

enum class NameStatus {
  Ok,
  Rooted,              // begins with "\" or "/"
  Colon,               // ":" anywhere
  ForbiddenCharacter,  // < > " / | ? * or U+0001..U+001F
  EmptyPart,           // "\\" inside, or a separator at the end
  DotPart,             // a part "." or ".."
  TrailingDotOrSpace,  // a part ending in "." or " "
  DeviceName,          // a part that Windows opens as a device
  PartTooLong,         // a part over 255 units
};

struct NameVerdict {
  NameStatus status;
  uint64_t position;  // the unit where the fault lies, or where its part begins
};

namespace detail {

inline bool isNameSeparator(uint16_t u) { return u == u'\\'; }

inline uint16_t asciiUpper(uint16_t u) { return u >= u'a' && u <= u'z' ? static_cast<uint16_t>(u - 32) : u; }

// Whether units [begin, end) of the name equal the upper-case ASCII `word`, ignoring case.
inline bool equalsIgnoringAsciiCase(const unsigned char* name, uint64_t begin, uint64_t end, const char* word) {
  uint64_t k = begin;
  for (; *word != '\0'; ++word, ++k)
    if (k == end || asciiUpper(readLe16(name + 2 * k)) != static_cast<uint16_t>(*word)) return false;
  return k == end;
}

// The part [begin, end) names a device: its text before the first dot, without the spaces
// that stand before that dot, is a device name.
inline bool isDevicePart(const unsigned char* name, uint64_t begin, uint64_t end) {
  uint64_t base = begin;
  while (base < end && readLe16(name + 2 * base) != u'.') ++base;
  while (base > begin && readLe16(name + 2 * (base - 1)) == u' ') --base;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalsIgnoringAsciiCase(name, begin, base, device)) return true;
  if (base - begin != 4) return false;
  if (!equalsIgnoringAsciiCase(name, begin, begin + 3, "COM") && !equalsIgnoringAsciiCase(name, begin, begin + 3, "LPT"))
    return false;
  const uint16_t digit = readLe16(name + 2 * (begin + 3));
  return (digit >= u'1' && digit <= u'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
}

inline NameVerdict checkNamePart(const unsigned char* name, uint64_t begin, uint64_t end) {
  if (begin == end) return {NameStatus::EmptyPart, begin};
  const uint64_t length = end - begin;
  const uint16_t first = readLe16(name + 2 * begin);
  if (first == u'.' && (length == 1 || (length == 2 && readLe16(name + 2 * (begin + 1)) == u'.')))
    return {NameStatus::DotPart, begin};
  const uint16_t last = readLe16(name + 2 * (end - 1));
  if (last == u'.' || last == u' ') return {NameStatus::TrailingDotOrSpace, end - 1};
  if (length > kMaxNamePartUnits) return {NameStatus::PartTooLong, begin};
  if (isDevicePart(name, begin, end)) return {NameStatus::DeviceName, begin};
  return {NameStatus::Ok, 0};
}

}  // namespace detail

// Checks the `units` UTF-16LE units at `name` (any alignment). Characters are checked first,
// over the whole name, then the parts from the first to the last.
inline NameVerdict checkEntryName(const unsigned char* name, uint64_t units) {
  if (units > 0 && (readLe16(name) == u'\\' || readLe16(name) == u'/')) return {NameStatus::Rooted, 0};
  for (uint64_t k = 0; k < units; ++k) {
    const uint16_t u = readLe16(name + 2 * k);
    if (u == u':') return {NameStatus::Colon, k};
    if (u < 0x20 || u == u'<' || u == u'>' || u == u'"' || u == u'/' || u == u'|' || u == u'?' || u == u'*')
      return {NameStatus::ForbiddenCharacter, k};
  }
  uint64_t begin = 0;
  for (uint64_t k = 0; k <= units; ++k) {
    if (k < units && !detail::isNameSeparator(readLe16(name + 2 * k))) continue;
    const NameVerdict part = detail::checkNamePart(name, begin, k);
    if (part.status != NameStatus::Ok) return part;
    begin = k + 1;
  }
  return {NameStatus::Ok, 0};
}

inline const char* describe(NameStatus s) {
  switch (s) {
    case NameStatus::Ok: return "ok";
    case NameStatus::Rooted: return "name begins with a separator (absolute or rooted)";
    case NameStatus::Colon: return "name holds ':' (a drive or a stream)";
    case NameStatus::ForbiddenCharacter: return "name holds a character Windows forbids in names";
    case NameStatus::EmptyPart: return "name has an empty part";
    case NameStatus::DotPart: return "name has a part '.' or '..'";
    case NameStatus::TrailingDotOrSpace: return "name has a part ending in a dot or a space";
    case NameStatus::DeviceName: return "name has a part that Windows opens as a device";
    case NameStatus::PartTooLong: return "name has a part over 255 units";
  }
  return "unknown";
}

}  // namespace attached_format
