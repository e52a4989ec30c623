/*
 * Converts names between UTF-8 and UTF-16, makes them printable, and decides whether names may
 * stand in an index. checkIndexName judges one name by itself and returns the first problem with
 * its position, which describeNameProblem turns into a message. findCaseConflict and
 * findShortNameAlias then compare the whole set of names, for clashes that no single name shows.
 * Both compare through foldCase, which looks each UTF-16 unit up in a generated table. The
 * conversions report malformed text by returning false, while the display functions accept any
 * input and escape what they cannot show.
 */
#include "tools/block/names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "attached_data/entry_name.h"
#include "attached_data/format.h"

// kCaseFoldTable, generated at build time by tools/block/case_folding.py from the Unicode data.
#include "case_folding_table.inc"

namespace tarvex {

namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendEscape(char16_t unit, std::string* out) {
  char text[12];
  std::snprintf(text, sizeof text, "<U+%04X>", static_cast<unsigned>(unit));
  out->append(text);
}

bool isSeparator(char16_t u) { return u == u'\\'; }

// Covers ASCII letters only, which is enough for the device names it serves; comparing file names
// is the work of foldCase.
char16_t asciiUpper(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u; }

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (digits also as superscript 1, 2,
// 3): Windows opens the device instead of a file, whatever follows the first dot, and
// ignores spaces before that dot.
bool isReservedDeviceName(const std::u16string& component) {
  // Cuts at the first dot and then drops the spaces before it: "nul .txt" becomes "NUL" and is
  // reserved. "COM10" has five characters and is not.
  size_t end = component.find(u'.');
  if (end == std::u16string::npos) end = component.size();
  while (end > 0 && component[end - 1] == u' ') --end;
  std::u16string base;
  for (size_t i = 0; i < end; ++i) base.push_back(asciiUpper(component[i]));
  static const char16_t* const kFixed[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const char16_t* name : kFixed) {
    if (base == name) return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t d = base[3];
    return (d >= u'0' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
  }
  return false;
}

// The length of the strict UTF-8 sequence at in[i] with its code point, or 0 where none starts
// there (malformed, overlong, truncated, a surrogate or above U+10FFFF).
size_t utf8SequenceAt(const std::string& in, size_t i, uint32_t* cp) {
  // The caller must pass i below in.size(). `cp` may be written even when the result is 0, so it
  // counts only with a nonzero length. For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC,
  // and the length is 3.
  const size_t n = in.size();
  const unsigned char b0 = static_cast<unsigned char>(in[i]);
  size_t len;
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    *cp = b0 & 0x1F;
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    *cp = b0 & 0x0F;
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    *cp = b0 & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(in[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not settle the range: E0 80 80 would decode to 0 and F4 90 80 80 to
  // 0x110000. Two-byte forms need no such test, since leads below 0xC2 were refused above.
  if ((len == 3 && *cp < 0x800) || (len == 4 && (*cp < 0x10000 || *cp > 0x10FFFF))) return 0;
  if (*cp >= 0xD800 && *cp <= 0xDFFF) return 0;
  return len;
}

}  // namespace

// Does no validation: a surrogate passed here would be encoded as three bytes that strict UTF-8
// forbids, so callers join or filter surrogates first.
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

bool utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    const size_t len = utf8SequenceAt(in, i, &cp);
    // On failure `out` keeps the part converted so far, so callers must not use it after false.
    if (len == 0) return false;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
      // 0xF600, which gives 0xD83D and 0xDE00.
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

// The inverse of utf8ToUtf16, and as strict: a surrogate without its partner makes it return
// false, with `out` holding the text before it.
bool utf16ToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t u = in[i];
    if (isHighSurrogate(u)) {
      if (i + 1 >= in.size() || !isLowSurrogate(in[i + 1])) return false;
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

// For messages and listings only. Text that literally contains "<U+0007>" looks the same as an
// escaped unit, so the result cannot be converted back.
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

std::string displayUtf8(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    const size_t len = utf8SequenceAt(in, i, &cp);
    // Skips a single byte, so decoding picks up again at the next possible start: E2 82 41 is
    // shown as <0xE2><0x82>A.
    if (len == 0) {
      char text[8];
      std::snprintf(text, sizeof text, "<0x%02X>", static_cast<unsigned char>(in[i]));
      out.append(text);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) appendEscape(static_cast<char16_t>(cp), &out);
    else out.append(in, i, len);
    i += len;
  }
  return out;
}

// The caller must guarantee 2 * units readable bytes at `le`; nothing is checked here, not even
// the pairing of surrogates.
std::u16string readUtf16Le(const unsigned char* le, size_t units) {
  std::u16string out(units, u'\0');
  for (size_t i = 0; i < units; ++i) out[i] = static_cast<char16_t>(attached_format::readLe16(le + 2 * i));
  return out;
}

// The position in the result counts UTF-16 units from the start of the name. The order of the
// tests decides which problem is named when several apply: two leading separators would also pass
// for an absolute path, and the colon after a drive letter for a forbidden character.
NameCheck checkIndexName(const std::u16string& name) {
  const size_t n = name.size();
  if (n == 0) return {NameProblem::Empty, 0};
  // The position is that of the first unit over the limit.
  if (n > attached_format::kMaxNameUnits) return {NameProblem::TooLong, attached_format::kMaxNameUnits};
  const auto sep = [](char16_t u) { return u == u'\\' || u == u'/'; };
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
        // Steps over the low half, which would otherwise be reported as unpaired on the next
        // round.
        ++i;
        continue;
      }
      return {NameProblem::UnpairedSurrogate, i};
    }
    if (isLowSurrogate(u)) return {NameProblem::UnpairedSurrogate, i};
    if (u < 0x20) return {NameProblem::ControlCharacter, i};
    switch (u) {
      // The slash is refused here, so the loop below needs to split at backslashes only.
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': case u'/':
        return {NameProblem::ForbiddenCharacter, i};
      default:
        break;
    }
  }
  size_t start = 0;
  // The bound is <= so that a trailing backslash is noticed: for "a\" the second round starts at
  // 2, equal to n, and finds an empty component. After a normal last component start is n + 1 and
  // the loop ends.
  while (start <= n) {
    size_t end = start;
    while (end < n && !isSeparator(name[end])) ++end;
    const std::u16string component = name.substr(start, end - start);
    if (component.empty()) return {NameProblem::EmptyComponent, start};
    // Must come before the test for a trailing dot, which "." and ".." would also meet.
    if (component == u"." || component == u"..") return {NameProblem::DotComponent, start};
    if (component.back() == u'.' || component.back() == u' ') {
      return {NameProblem::TrailingDotOrSpace, end - 1};
    }
    if (isReservedDeviceName(component)) return {NameProblem::ReservedDeviceName, start};
    if (component.size() > attached_format::kMaxNamePartUnits) return {NameProblem::ComponentTooLong, start};
    start = end + 1;
  }
  // The launcher's own rule, which the checks above cover: whatever it would refuse is never
  // accepted here.
  std::string units;
  // Writes each unit low byte first, the UTF-16LE form that names have in the index.
  for (char16_t u : name) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>(u >> 8));
  }
  const attached_format::NameVerdict verdict =
      attached_format::checkEntryName(reinterpret_cast<const unsigned char*>(units.data()), n);
  if (verdict.status != attached_format::NameStatus::Ok) return {NameProblem::LauncherRefuses, verdict.position};
  return {};
}

std::string describeNameProblem(const NameCheck& check, const std::u16string& name) {
  const std::string shown = "'" + displayUtf16(name) + "'";
  std::string unit;
  // The position can equal the length of the name, as for an empty component after a trailing
  // backslash; then there is no unit to show.
  if (check.position < name.size()) {
    appendEscape(name[check.position], &unit);
  }
  switch (check.problem) {
    case NameProblem::None: return "name " + shown + " is acceptable";
    case NameProblem::Empty: return "empty name";
    case NameProblem::TooLong:
      // The 4095 here and the 255 below are plain text, while the checks use kMaxNameUnits and
      // kMaxNamePartUnits, so they have to be kept in step.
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
    case NameProblem::ComponentTooLong:
      return "name " + shown + " has a component over 255 UTF-16 units, which no Windows file system creates";
    case NameProblem::LauncherRefuses:
      return "name " + shown + " is refused by the launcher";
    case NameProblem::UnpairedSurrogate:
      return "name " + shown + " is not valid UTF-16 (unpaired surrogate " + unit + ")";
  }
  return "name " + shown + " is not acceptable";
}

// Binary search for the first row whose key is not below c, so the table must be sorted by its
// first column. A unit that is not listed folds to itself.
char16_t foldCase(char16_t c) {
  size_t low = 0, high = sizeof kCaseFoldTable / sizeof kCaseFoldTable[0];
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (kCaseFoldTable[middle][0] < c) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const bool listed = low < sizeof kCaseFoldTable / sizeof kCaseFoldTable[0] && kCaseFoldTable[low][0] == c;
  return listed ? static_cast<char16_t>(kCaseFoldTable[low][1]) : c;
}

// Folds unit by unit, so the length stays the same and a backslash found in the folded name marks
// the same place in the original.
std::u16string foldCase(const std::u16string& name) {
  std::u16string out(name);
  for (char16_t& u : out) u = foldCase(u);
  return out;
}

bool findCaseConflict(const std::vector<std::u16string>& names, size_t* first, size_t* second) {
  // Maps each folded name to its index. Identical names collide here just as names differing in
  // case do, and then first is below second.
  std::map<std::u16string, size_t> files;
  for (size_t i = 0; i < names.size(); ++i) {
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
    // Each backslash ends one directory: "a\b\c" needs "a" and "a\b". Names that share a directory
    // are no conflict, so emplace just keeps the first of them.
    for (size_t at = folded.find(u'\\'); at != std::u16string::npos; at = folded.find(u'\\', at + 1)) {
      directories.emplace(folded.substr(0, at), i);
    }
  }
  // Looks for a file whose name is also a directory. For "lib\x.dll" followed by "LIB", first is 1
  // and second is 0, so callers cannot rely on first being the smaller.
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

namespace {

// The characters of a name that needs no generated short name, letters in either case.
bool isShortNameCharacter(char16_t u) {
  if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) return true;
  return std::u16string(u"!#$%&'()-@^_`{}~").find(u) != std::u16string::npos;
}

// Base of 1 to 8 and extension of 0 to 3 such characters, with at most one dot between them.
bool isEightDotThree(const std::u16string& part) {
  // Splits at the first dot, so any further dot falls into the extension. There
  // isShortNameCharacter refuses it: "a.b.c" has the extension "b.c", short enough but holding a
  // dot.
  const size_t dot = part.find(u'.');
  const std::u16string base = part.substr(0, dot);
  const std::u16string extension = dot == std::u16string::npos ? u"" : part.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  // A trailing dot, as in "a.", is not an 8.3 form.
  if (dot != std::u16string::npos && extension.empty()) return false;
  for (char16_t u : base + extension)
    if (!isShortNameCharacter(u)) return false;
  return true;
}

}  // namespace

bool looksLikeShortName(const std::u16string& part) {
  // Matches the shape of generated names: one to six characters, a tilde, then digits, within
  // eight characters before the dot. "PROGRA~1" fits with its tilde at 6 and length 8; "PROGRA~12"
  // is too long. The characters before the tilde are not examined.
  size_t dot = part.find(u'.');
  if (dot != std::u16string::npos) {
    const size_t extension = part.size() - dot - 1;
    if (extension < 1 || extension > 3 || part.find(u'.', dot + 1) != std::u16string::npos) return false;
  } else {
    dot = part.size();
  }
  const size_t tilde = part.rfind(u'~', dot);
  if (tilde == std::u16string::npos || tilde == 0 || tilde > 6 || tilde + 1 >= dot || dot > 8) return false;
  for (size_t i = tilde + 1; i < dot; ++i)
    if (part[i] < u'0' || part[i] > u'9') return false;
  return true;
}

bool findShortNameAlias(const std::vector<std::u16string>& names, size_t* shortName, size_t* longName) {
  // Per folder (folded), its first short-name-shaped part and its first part without an 8.3
  // form, each with the first name that holds it.
  struct Folder {
    // SIZE_MAX means that no such part has been seen in this folder yet.
    size_t shortName = SIZE_MAX;
    size_t longName = SIZE_MAX;
  };
  std::map<std::u16string, Folder> folders;
  // Does not compute which short name Windows would generate: a part shaped like one and a part
  // that needs one, together in a folder, are enough. "Program Files\a.dll" and "PROGRA~1" meet in
  // the top folder and give longName 0 and shortName 1. Directory parts count as much as the
  // file's own part.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::u16string& name = names[i];
    size_t start = 0;
    for (;;) {
      // find returns npos for the last part, and min turns that into the end of the name.
      const size_t end = std::min(name.find(u'\\', start), name.size());
      const std::u16string part = name.substr(start, end - start);
      // The key keeps its trailing backslash and is empty for the top folder. Folding it brings
      // together folders spelled in different case.
      Folder& folder = folders[foldCase(name.substr(0, start))];
      // Tested first, because a part such as "SETUP~1.EXE" is itself a valid 8.3 name and would
      // otherwise go unnoticed.
      if (looksLikeShortName(part)) {
        if (folder.shortName == SIZE_MAX) folder.shortName = i;
      } else if (!isEightDotThree(part)) {
        if (folder.longName == SIZE_MAX) folder.longName = i;
      }
      if (folder.shortName != SIZE_MAX && folder.longName != SIZE_MAX) {
        *shortName = folder.shortName;
        *longName = folder.longName;
        return true;
      }
      if (end == name.size()) break;
      start = end + 1;
    }
  }
  return false;
}

}  // namespace tarvex
