#pragma once
// Names of packed files as the launcher receives them: UTF-16, relative to the target
// directory, "\" between components. What Windows would refuse or read differently, and the
// text conversions the host tool needs around them. Plain data in, plain data out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

// Strict UTF-8 to UTF-16: false on malformed, overlong or truncated sequences, encoded
// surrogates and code points above U+10FFFF (`out` is then unspecified).
bool utf8ToUtf16(const std::string& in, std::u16string* out);

// The code point `cp` (at most U+10FFFF, no surrogate) appended to `out` as UTF-8.
void appendUtf8(uint32_t cp, std::string* out);

// UTF-16 to UTF-8: false on an unpaired surrogate.
bool utf16ToUtf8(const std::u16string& in, std::string* out);

// UTF-16 to UTF-8 for messages and listings: control characters and unpaired surrogates
// appear as "<U+XXXX>" ("<" and ">" never occur in an acceptable name, so this is
// unambiguous for them).
std::string displayUtf16(const std::u16string& in);

// The same for a name stored as `units` UTF-16LE units at `le` (any alignment).
std::u16string readUtf16Le(const unsigned char* le, size_t units);

// displayUtf16 for UTF-8 text read from a file that anyone may have written (a launcher's
// manifest): control characters as "<U+XXXX>", and each byte that starts no valid UTF-8
// sequence as "<0xXX>", so that no such text reaches a terminal or a log as it stands.
std::string displayUtf8(const std::string& in);

enum class NameProblem {
  None,
  Empty,               // no units at all
  TooLong,             // more than 4095 UTF-16 units
  Absolute,            // begins with "\" (or "/")
  Unc,                 // begins with two separators: \\server\share
  DriveQualified,      // begins with a drive letter and ":"
  EmptyComponent,      // "\\" inside, or a trailing "\"
  DotComponent,        // a component "." or ".."
  ForbiddenCharacter,  // one of < > : " | ? * /
  ControlCharacter,    // U+0000 to U+001F
  TrailingDotOrSpace,  // a component ending in "." or " "
  ReservedDeviceName,  // CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript 1-3),
                       // CONIN$, CONOUT$; with or without an extension
  UnpairedSurrogate,   // not valid UTF-16
  ComponentTooLong,    // a component over 255 units
  LauncherRefuses,     // anything else that attached_format::checkEntryName refuses
};

struct NameCheck {
  NameProblem problem = NameProblem::None;
  size_t position = 0;  // unit index where the problem starts (component start or the unit)
};

// Checks a name that the launcher will join to its target directory: it must stay below
// that directory and be a name that Windows creates as written. Components are separated by
// "\" only; "/" counts as a forbidden character here, since Windows would take it as a
// separator too.
NameCheck checkIndexName(const std::u16string& name);

// One sentence, without a trailing period, for a problem of `name`.
std::string describeNameProblem(const NameCheck& check, const std::u16string& name);

// Windows compares file names without regard to letter case, unit by unit. This maps a unit
// to the representative of its case class, from a table generated at build time from the
// Unicode data (tools/block/case_folding.py): units that Windows' upper-case mapping or Unicode's
// simple case folding takes for one (a and A, the Kelvin sign and k, dotless i and I) map to
// the same unit. Units without a class of their own are returned unchanged.
char16_t foldCase(char16_t unit);
std::u16string foldCase(const std::u16string& name);

// Two names that one case-insensitive file system would take for the same file, or a file
// name that another name needs as a directory: on Windows one of them would overwrite or
// block the other. Returns false when there is no such pair; otherwise sets `first` and
// `second` to the indices (first < second in the order of `names` for equal names; for a
// file/directory clash, `first` is the file and `second` the name that needs the directory).
bool findCaseConflict(const std::vector<std::u16string>& names, size_t* first, size_t* second);

// A component in the form of a generated short name: 1 to 6 characters, "~", digits (8 at
// most before the extension), and optionally a dot and an extension of 1 to 3 characters,
// such as APPLON~1.DLL.
bool looksLikeShortName(const std::u16string& part);

// A folder that holds a short-name-shaped component beside a component that has no 8.3 form
// of its own: on a volume that makes short names, the system gives the latter a generated
// short name, which the former may be, and creating one then opens or replaces the other.
// Returns false when no folder does; otherwise sets the indices of the first name with the
// short-name-shaped component and of the first with the long one, in that folder.
bool findShortNameAlias(const std::vector<std::u16string>& names, size_t* shortName, size_t* longName);

}  // namespace tarvex
