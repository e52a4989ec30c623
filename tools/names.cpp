/*
 * Converts names between UTF-8 and UTF-16, checks them against the rules Windows sets for relative
 * paths, and finds names that would collide on a file system that ignores case. The two converters
 * are strict and fail on malformed text, while displayUtf16 accepts anything and escapes what it
 * cannot show, so messages can quote bad names. checkIndexName stops at the first problem and
 * gives its position in UTF-16 units, which describeNameProblem needs together with the same name.
 * findCaseConflict compares names after foldCase and does not check them itself.
 */
#include "tools/names.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "attached_data/format.h"

namespace tarvex {

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes one code point in one to four bytes: U+20AC becomes E2 82 AC. It does not reject
// surrogates or values above 0x10FFFF; the callers pair or filter surrogates first.
void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void appendEscape(char16_t unit, std::string* out) {
  char text[12];
  std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(unit));
  out->append(text);
}

// Only the backslash splits components: by the time checkIndexName splits a name, its character
// loop has already refused '/'.
bool isSeparator(char16_t u) { return u == u'\\'; }

char16_t asciiUpper(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u; }

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (digits also as superscript 1, 2,
// 3): Windows opens the device instead of a file, whatever follows the first dot, and
// ignores spaces before that dot.
bool isReservedDeviceName(const std::u16string& component) {
  // For "nul .tar.gz" the first dot is at 4, the space before it is dropped, and the base compared
  // is "NUL".
  size_t end = component.find(u'.');
  if (end == std::u16string::npos) end = component.size();
  while (end > 0 && component[end - 1] == u' ') --end;
  std::u16string base;
  for (size_t i = 0; i < end; ++i) base.push_back(asciiUpper(component[i]));
  static const char16_t* const kFixed[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const char16_t* name : kFixed) {
    if (base == name) return true;
  }
  // The length must be exactly 4, so "COM" and "COM10" are ordinary names while "com1.txt" is
  // reserved.
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    return (d >= u'0' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
  }
  return false;
}

}  // namespace

// Strict decoder. On false, `out` holds whatever was decoded before the bad sequence.
bool utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b0 = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF: continuation bytes, leads that could only start
      // an overlong form, and leads beyond U+10FFFF.
      return false;
    }
    // The sequence must fit in what is left, or the loop below would read past the end.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, so each character has one spelling: E0 80 AF would otherwise decode
    // to 0x2F, a '/'. Two-byte forms need no test because their leads start at 0xC2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

// Fails on a surrogate without its partner, which UTF-8 cannot carry. `out` then holds the part
// before it.
bool utf16ToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t u = in[i];
    if (isHighSurrogate(u)) {
      if (i + 1 >= in.size() || !isLowSurrogate(in[i + 1])) return false;
      // The reverse of the split in utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      appendUtf8(0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00), out);
      ++i;
    } else if (isLowSurrogate(u)) {
      return false;
    } else {
      appendUtf8(u, out);
    }
  }
  return true;
}

// Never fails: control characters and lone surrogates appear as text such as <U+0009>, so a quoted
// name cannot break a message's line.
std::string displayUtf16(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t u = in[i];
    if (isHighSurrogate(u) && i + 1 < in.size() && isLowSurrogate(in[i + 1])) {
      appendUtf8(0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00), &out);
      ++i;
    } else if (u < 0x20 || u == 0x7F || isHighSurrogate(u) || isLowSurrogate(u)) {
      appendEscape(u, &out);
    } else {
      appendUtf8(u, &out);
    }
  }
  return out;
}

// `le` must hold at least 2 * units bytes; nothing here checks it.
std::u16string readUtf16Le(const unsigned char* le, size_t units) {
  std::u16string out(units, u'\0');
  for (size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(attached_format::readLe16(le + 2 * i));
  return out;
}

NameCheck checkIndexName(const std::u16string& name) {
  const size_t n = name.size();
  if (n == 0) return {NameProblem::Empty, 0};
  // The position is that of the first unit beyond the limit.
  if (n > attached_format::kMaxNameUnits) return {NameProblem::TooLong, attached_format::kMaxNameUnits};
  const auto sep = [](char16_t u) { return u == u'\\' || u == u'/'; };
  // The tests on the start of the name run from special to general: a UNC path also starts with a
  // separator, and the ':' of "C:" would otherwise be reported only as a forbidden character. Both
  // slashes count here, so "/etc" is called absolute.
  if (n >= 2 && sep(name[0]) && sep(name[1])) return {NameProblem::Unc, 0};
  if (sep(name[0])) return {NameProblem::Absolute, 0};
  if (n >= 2 && name[1] == u':' &&
      ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'))) {
    return {NameProblem::DriveQualified, 0};
  }
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = name[i];
    if (isHighSurrogate(u)) {
      if (i + 1 < n && isLowSurrogate(name[i + 1])) {
        // Steps over the low half, which would look unpaired on the next turn.
        ++i;
        continue;
      }
      return {NameProblem::UnpairedSurrogate, i};
    }
    if (isLowSurrogate(u)) return {NameProblem::UnpairedSurrogate, i};
    if (u < 0x20) return {NameProblem::ControlCharacter, i};
    switch (u) {
      // The backslash is not listed because it separates components. A '/' further inside the name
      // is refused here rather than treated as a separator.
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': case u'/':
        return {NameProblem::ForbiddenCharacter, i};
      default:
        break;
    }
  }
  size_t start = 0;
  // `<=` lets a trailing separator show: for "a\" the second turn starts at 2, equal to n, and
  // finds an empty component. Without one, start becomes n + 1 and the loop ends.
  while (start <= n) {
    size_t end = start;
    while (end < n && !isSeparator(name[end])) ++end;
    const std::u16string component = name.substr(start, end - start);
    if (component.empty()) return {NameProblem::EmptyComponent, start};
    // Comes before the trailing-dot test, which would also match these two but report them less
    // precisely.
    if (component == u"." || component == u"..") return {NameProblem::DotComponent, start};
    if (component.back() == u'.' || component.back() == u' ') {
      return {NameProblem::TrailingDotOrSpace, end - 1};
    }
    if (isReservedDeviceName(component)) return {NameProblem::ReservedDeviceName, start};
    start = end + 1;
  }
  return {};
}

std::string describeNameProblem(const NameCheck& check, const std::u16string& name) {
  const std::string shown = "'" + displayUtf16(name) + "'";
  std::string unit;
  // The position can lie at the end of the name, as for an empty name or a trailing separator,
  // where there is no unit to show.
  if (check.position < name.size()) {
    appendEscape(name[check.position], &unit);
  }
  switch (check.problem) {
    case NameProblem::None: return "name " + shown + " is acceptable";
    case NameProblem::Empty: return "empty name";
    case NameProblem::TooLong:
      // The limit is written out here, so this text has to follow kMaxNameUnits, which
      // checkIndexName tests.
      return "name of " + std::to_string(name.size()) + " UTF-16 units is longer than 4095";
    case NameProblem::Absolute: return "name " + shown + " is an absolute path";
    case NameProblem::Unc: return "name " + shown + " is a UNC path";
    case NameProblem::DriveQualified: return "name " + shown + " is drive-qualified";
    case NameProblem::EmptyComponent: return "name " + shown + " has an empty component";
    case NameProblem::DotComponent: return "name " + shown + " has a '.' or '..' component";
    case NameProblem::ForbiddenCharacter:
      return "name " + shown + " holds " + unit + ", a character Windows does not allow in names";
    case NameProblem::ControlCharacter:
      return "name " + shown + " holds the control character " + unit;
    case NameProblem::TrailingDotOrSpace:
      return "name " + shown + " has a component ending in a dot or a space, which Windows drops";
    case NameProblem::ReservedDeviceName:
      return "name " + shown + " has a component that Windows reserves for a device";
    case NameProblem::UnpairedSurrogate:
      return "name " + shown + " is not valid UTF-16 (unpaired surrogate " + unit + ")";
  }
  // The switch has no default, so a compiler warning can point out a new NameProblem that lacks a
  // message.
  return "name " + shown + " is not acceptable";
}

// Simple upper-casing by ranges, independent of the locale. One unit always gives one unit, so a
// folded name keeps its length and positions. Units outside the ranges, surrogates included, come
// back unchanged.
char16_t foldCase(char16_t c) {
  // For blocks where capital and small letters alternate with the capital on the even code: 0x100
  // and 0x101 both give 0x100.
  const auto pairEvenUpper = [](char16_t u) { return static_cast<char16_t>(u & ~1u); };
  // The same with the capital on the odd code: 0x139 and 0x13A both give 0x139.
  const auto pairOddUpper = [](char16_t u) { return (u & 1u) ? u : static_cast<char16_t>(u - 1); };
  if (c < 0x80) return asciiUpper(c);
  if (c < 0x100) {
    // 0xF7 is the division sign; subtracting 32 would turn it into 0xD7, the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;  // micro sign, upper case: Greek capital mu
    return c;
  }
  if (c < 0x180) {  // Latin Extended-A
    // The gaps between these ranges matter: 0x130, 0x131, 0x138, 0x149 and 0x178 do not belong to
    // a neighbouring pair, and the pairing changes from even to odd at 0x139 and 0x179.
    if (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return pairEvenUpper(c);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return pairOddUpper(c);
    if (c == 0x131) return u'I';  // dotless i
    if (c == 0x17F) return u'S';  // long s
    return c;
  }
  if (c >= 0x370 && c < 0x400) {  // Greek
    // Final sigma 0x3C2 joins the ordinary sigma at 0x3A3; subtracting 32 would give 0x3A2, which
    // is no letter.
    if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? 0x3A3 : static_cast<char16_t>(c - 32);
    if (c == 0x3AC) return 0x386;
    // Accented vowels lie at other distances from their capitals: 0x3AD - 37 is 0x388, and below
    // 0x3CD - 63 is 0x38E.
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
    if (c >= 0x3D8 && c <= 0x3EF) return pairEvenUpper(c);
    return c;
  }
  if (c >= 0x400 && c < 0x530) {  // Cyrillic and its supplement
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
      return pairEvenUpper(c);
    }
    // The pairs shift by one here because 0x4C0 has its small letter at 0x4CF, far from it,
    // handled on its own below.
    if (c >= 0x4C1 && c <= 0x4CE) return pairOddUpper(c);
    if (c == 0x4CF) return 0x4C0;
    return c;
  }
  if (c >= 0x561 && c <= 0x586) return static_cast<char16_t>(c - 48);  // Armenian
  // 0x1E96 to 0x1E9F are left out, as they do not alternate in pairs.
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return pairEvenUpper(c);
  if (c >= 0x2170 && c <= 0x217F) return static_cast<char16_t>(c - 16);  // Roman numerals
  if (c >= 0x24D0 && c <= 0x24E9) return static_cast<char16_t>(c - 26);  // circled letters
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);  // fullwidth letters
  return c;
}

std::u16string foldCase(const std::u16string& name) {
  std::u16string out(name);
  for (char16_t& u : out) u = foldCase(u);
  return out;
}

// Finds two names that fold to the same text, or a name that another one needs as a directory. In
// the second case `first` is the file and `second` a name below it, whichever came earlier in the
// list. Both outputs stay untouched on false.
bool findCaseConflict(const std::vector<std::u16string>& names, size_t* first, size_t* second) {
  std::map<std::u16string, size_t> files;
  for (size_t i = 0; i < names.size(); ++i) {
    // emplace does not replace an existing entry, so the earlier index is still there to report.
    auto inserted = files.emplace(foldCase(names[i]), i);
    if (!inserted.second) {
      *first = inserted.first->second;
      *second = i;
      return true;
    }
  }
  // Every directory that some name needs, folded, with the first name that needs it.
  std::map<std::u16string, size_t> directories;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string folded = foldCase(names[i]);
    // Each backslash ends one parent: "a\b\c" adds "A" and "A\B", but not the full name, which is
    // a file.
    for (size_t at = folded.find(u'\\'); at != std::u16string::npos; at = folded.find(u'\\', at + 1)) {
      directories.emplace(folded.substr(0, at), i);
    }
  }
  // With "Data" and "data\x.txt", "DATA" is in both maps and the result is 0 and 1. The walk
  // follows the folded order, so with several conflicts the one reported need not be the earliest
  // in `names`.
  for (const auto& [folded, index] : files) {
    auto found = directories.find(folded);
    if (found != directories.end()) {
      *first = index;
      *second = found->second;
      return true;
    }
  }
  return false;
}

}  // namespace tarvex
