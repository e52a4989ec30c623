// Names as the launcher receives them: what stays below the target directory and what
// Windows creates as written, letter-case clashes, and the UTF-8/UTF-16 conversions.
#include <gtest/gtest.h>

#include "tests/host/support.h"
#include "tools/block/names.h"

namespace {

using tarvex::NameProblem;
using testsupport::u16;

// One row of the kNameCases table. The label becomes the last part of the gtest name, so it must
// be unique within the table and hold just letters, digits and underscores.
struct NameCase {
  const char* label;
  // A counted string, not a pointer: nul_unit passes an explicit length of 3, since a string made
  // from the bare literal would end at U+0000 and test plain "a" instead.
  std::u16string name;
  NameProblem problem;
  // An index in UTF-16 units from the start of the whole name, not of the component. For a bad
  // character it is that unit; for a dot, reserved or overlong component it is the component's
  // first unit, so "dir\Nul.tar.gz" gives 4.
  size_t position;  // checked when problem != None
};

// Round brackets matter here: in braces the two arguments would be read as a list of characters
// rather than as a count and a unit.
std::u16string repeat(char16_t unit, size_t count) { return std::u16string(count, unit); }

class IndexNameTest : public ::testing::TestWithParam<NameCase> {};

// Runs once per row of kNameCases. A failed check does not stop the row, so a wrong problem and a
// wrong position are reported together.
TEST_P(IndexNameTest, ClassifiesName) {
  const NameCase& c = GetParam();
  const tarvex::NameCheck check = tarvex::checkIndexName(c.name);
  // gtest evaluates the streamed text when the comparison fails, so describeNameProblem does not
  // run for rows that pass.
  EXPECT_EQ(check.problem, c.problem) << tarvex::describeNameProblem(check, c.name);
  if (c.problem != NameProblem::None) {
    EXPECT_EQ(check.position, c.position);
  }
}

// Many of these names break several rules at once, so the rows also fix which problem is reported.
// "d:x.dll" is DriveQualified at 0 although a later colon, as in "a.txt:stream", is
// ForbiddenCharacter; "//server/share" is Unc and not Absolute; ".." is DotComponent and not
// TrailingDotOrSpace. Lengths count UTF-16 units: 4094 letters and one surrogate pair make 4096,
// which is too long, and the reported position is 4095, the first unit past the limit.
const NameCase kNameCases[] = {
    {"plain", u"app.dll", NameProblem::None, 0},
    {"nested", u"lib\\python\\site.py", NameProblem::None, 0},
    {"dots_inside", u"a..b\\.hidden\\x.y.z", NameProblem::None, 0},
    {"spaces_inside", u"Program Files\\a b.txt", NameProblem::None, 0},
    {"non_ascii", u"donn\u00E9es\\\u65E5\u672C.txt", NameProblem::None, 0},
    {"surrogate_pair", u"\U0001F600.bin", NameProblem::None, 0},
    {"device_as_part_of_word", u"CONSOLE\\COM10\\LPT\\nul_x\\AUXILIARY", NameProblem::None, 0},
    // 4095 units: 16 components of 255, the most a component may hold.
    {"longest", [] {
       // Built by a lambda called on the spot, because a table row has no room for a loop. Fifteen
       // times 255 letters and a separator is 3840 units, and the last 255 bring it to 4095; a
       // separator after the last component would make it an EmptyComponent case.
       std::u16string name;
       for (int i = 0; i < 15; ++i) name += repeat(u'a', 255) + u"\\";
       return name + repeat(u'b', 255);
     }(), NameProblem::None, 0},
    {"empty", u"", NameProblem::Empty, 0},
    {"one_too_long", repeat(u'a', 4096), NameProblem::TooLong, 4095},
    {"too_long_by_surrogates", repeat(u'a', 4094) + u"\U0001F600", NameProblem::TooLong, 4095},
    {"absolute_backslash", u"\\Windows\\x.dll", NameProblem::Absolute, 0},
    {"absolute_slash", u"/etc/x", NameProblem::Absolute, 0},
    {"unc", u"\\\\server\\share\\x.dll", NameProblem::Unc, 0},
    {"unc_slashes", u"//server/share", NameProblem::Unc, 0},
    {"device_path", u"\\\\?\\C:\\x", NameProblem::Unc, 0},
    {"drive_absolute", u"C:\\x.dll", NameProblem::DriveQualified, 0},
    {"drive_relative", u"d:x.dll", NameProblem::DriveQualified, 0},
    {"stream_colon", u"a.txt:stream", NameProblem::ForbiddenCharacter, 5},
    {"dotdot_first", u"..\\x.dll", NameProblem::DotComponent, 0},
    {"dotdot_inside", u"a\\..\\..\\x.dll", NameProblem::DotComponent, 2},
    {"dot_inside", u"a\\.\\x.dll", NameProblem::DotComponent, 2},
    {"dot_alone", u".", NameProblem::DotComponent, 0},
    {"double_separator", u"a\\\\b", NameProblem::EmptyComponent, 2},
    {"trailing_separator", u"a\\", NameProblem::EmptyComponent, 2},
    {"less", u"a<b", NameProblem::ForbiddenCharacter, 1},
    {"greater", u"a>b", NameProblem::ForbiddenCharacter, 1},
    {"quote", u"a\"b", NameProblem::ForbiddenCharacter, 1},
    {"pipe", u"a|b", NameProblem::ForbiddenCharacter, 1},
    {"question", u"dir\\a?b", NameProblem::ForbiddenCharacter, 5},
    {"star", u"*.dll", NameProblem::ForbiddenCharacter, 0},
    {"slash_inside", u"a/b", NameProblem::ForbiddenCharacter, 1},
    {"nul_unit", std::u16string(u"a\0b", 3), NameProblem::ControlCharacter, 1},
    {"control_1", u"a\u0001", NameProblem::ControlCharacter, 1},
    {"control_1f", u"x\\\u001F", NameProblem::ControlCharacter, 2},
    {"tab", u"a\tb", NameProblem::ControlCharacter, 1},
    {"trailing_dot", u"name.", NameProblem::TrailingDotOrSpace, 4},
    {"trailing_space", u"name ", NameProblem::TrailingDotOrSpace, 4},
    {"directory_trailing_dot", u"dir.\\x", NameProblem::TrailingDotOrSpace, 3},
    {"con", u"CON", NameProblem::ReservedDeviceName, 0},
    {"con_lower_ext", u"con.txt", NameProblem::ReservedDeviceName, 0},
    {"nul_two_ext", u"dir\\Nul.tar.gz", NameProblem::ReservedDeviceName, 4},
    {"prn", u"prn", NameProblem::ReservedDeviceName, 0},
    {"aux_dir", u"aux\\x", NameProblem::ReservedDeviceName, 0},
    {"com1", u"COM1", NameProblem::ReservedDeviceName, 0},
    {"com0", u"com0.log", NameProblem::ReservedDeviceName, 0},
    {"lpt9", u"LPT9.dat", NameProblem::ReservedDeviceName, 0},
    {"com_superscript", u"COM\u00B9", NameProblem::ReservedDeviceName, 0},
    {"lpt_superscript", u"lpt\u00B3.txt", NameProblem::ReservedDeviceName, 0},
    {"conin", u"CONIN$", NameProblem::ReservedDeviceName, 0},
    {"conout", u"conout$.txt", NameProblem::ReservedDeviceName, 0},
    {"device_space_before_ext", u"CON .txt", NameProblem::ReservedDeviceName, 0},
    {"lone_high_surrogate", u"a\xD800", NameProblem::UnpairedSurrogate, 1},
    {"lone_low_surrogate", u"\xDC00z", NameProblem::UnpairedSurrogate, 0},
    {"reversed_pair", u"\xDC00\xD800", NameProblem::UnpairedSurrogate, 0},
    {"component_of_255", repeat(u'c', 255) + u"\\x", NameProblem::None, 0},
    {"component_of_256", u"d\\" + repeat(u'c', 256), NameProblem::ComponentTooLong, 2},
};

// Without the name function gtest would number the rows, and a failure would not say which name
// was refused or let through.
INSTANTIATE_TEST_SUITE_P(Names, IndexNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(IndexName, DescriptionNamesTheProblemAndShowsControlCharacters) {
  const std::u16string name = u"bin\\a\u0007b";
  const std::string text = tarvex::describeNameProblem(tarvex::checkIndexName(name), name);
  EXPECT_NE(text.find("control character"), std::string::npos) << text;
  EXPECT_NE(text.find("<U+0007>"), std::string::npos) << text;
  // Printed raw, U+0007 would sound the terminal's bell and leave nothing to see in the message.
  EXPECT_EQ(text.find('\a'), std::string::npos) << "the raw control character must not be printed";
}

// A row with valid set to false leaves utf16 empty; that field is then not compared.
struct Utf8Case {
  const char* label;
  std::string utf8;
  bool valid;
  std::u16string utf16;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// A valid row is converted there and back, so it tests both directions: F0 9F 98 80 becomes the
// pair D83D DE00 and must return as the same four bytes.
TEST_P(Utf8Test, ConvertsStrictly) {
  const Utf8Case& c = GetParam();
  std::u16string out;
  ASSERT_EQ(tarvex::utf8ToUtf16(c.utf8, &out), c.valid);
  // After a refusal the test makes no claim about what is left in out, so callers should not read
  // it either.
  if (!c.valid) return;
  EXPECT_EQ(out, c.utf16);
  std::string back;
  ASSERT_TRUE(tarvex::utf16ToUtf8(out, &back));
  EXPECT_EQ(back, c.utf8);
}

// The invalid rows sit close to valid ones. F4 8F BF BF is U+10FFFF, the last code point, and F4
// 90 80 80 would be one higher. C0 AF and E0 80 AF are longer spellings of "/"; a lenient decoder
// would turn them into a separator that a check on the bytes had not seen. ED A0 80 would give
// U+D800, half a surrogate pair.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", true, u"abc"},
    {"two_byte", "\xC3\xA9", true, u"\u00E9"},
    {"three_byte", "\xE6\x97\xA5", true, u"\u65E5"},
    {"four_byte", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
    {"highest", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
    {"empty", "", true, u""},
    {"lone_continuation", "\x80", false, u""},
    {"overlong_slash", "\xC0\xAF", false, u""},
    {"overlong_three", "\xE0\x80\xAF", false, u""},
    {"encoded_surrogate", "\xED\xA0\x80", false, u""},
    {"above_max", "\xF4\x90\x80\x80", false, u""},
    {"truncated", "a\xE6\x97", false, u""},
    {"bad_continuation", "\xC3\x28", false, u""},
    {"latin1_byte", "caf\xE9", false, u""},
};

INSTANTIATE_TEST_SUITE_P(Conversions, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.label); });

// The two functions treat bad input differently: utf16ToUtf8 refuses it, since it has no UTF-8
// form, while displayUtf16 must return something readable for a message.
TEST(Utf16, UnpairedSurrogatesDoNotConvertButDisplayEscaped) {
  std::string out;
  EXPECT_FALSE(tarvex::utf16ToUtf8(u"a\xD800", &out));
  // The literal is in two pieces because \x takes every hex digit that follows: "\xDFFFb" would be
  // one oversized unit instead of U+DFFF and the letter b.
  EXPECT_FALSE(tarvex::utf16ToUtf8(u"\xDFFF" u"b", &out));
  // The complete pair U+1F600 comes out as UTF-8; the lone U+D800 and the control character U+001B
  // are escaped.
  EXPECT_EQ(tarvex::displayUtf16(u"a\xD800" u"b\U0001F600\u001B"), "a<U+D800>b\xF0\x9F\x98\x80<U+001B>");
}

// Shares its name with the test suite below without a clash, because TEST joins suite and test
// name into a longer class name.
struct FoldCase {
  char16_t lower;
  char16_t upper;
};

// Compares the two folded results with each other and not with a fixed value, so foldCase is free
// to settle on upper or lower case.
TEST(FoldCase, MapsBothCasesToOneForm) {
  // Several characters can share one form: final sigma U+03C2 and sigma U+03C3 both pair with
  // U+03A3, and the Kelvin sign U+212A pairs with "k". Adding a fixed distance is not enough
  // either, since U+00FF pairs with U+0178, outside Latin-1.
  const FoldCase cases[] = {
      {u'a', u'A'},       {u'z', u'Z'},       {0x00E9, 0x00C9}, {0x00FE, 0x00DE}, {0x00FF, 0x0178},
      {0x0101, 0x0100},   {0x0148, 0x0147},   {0x017E, 0x017D}, {0x0131, u'I'},   {0x03B1, 0x0391},
      {0x03C2, 0x03A3},   {0x03C3, 0x03A3},   {0x03AC, 0x0386}, {0x03CE, 0x038F}, {0x0430, 0x0410},
      {0x044F, 0x042F},   {0x0451, 0x0401},   {0x0461, 0x0460}, {0x04C2, 0x04C1}, {0x04CF, 0x04C0},
      {0x0561, 0x0531},   {0x1E01, 0x1E00},   {0x1EFF, 0x1EFE}, {0x2170, 0x2160}, {0x24D0, 0x24B6},
      {0xFF41, 0xFF21},   {0xFF5A, 0xFF3A},
      // Beyond the ranges that a hand-written list covered.
      {0x01CE, 0x01CD},   {0x1F00, 0x1F08},   {u'k', 0x212A},   {0x00E5, 0x212B}, {0x017F, u'S'},
      {0x2C61, 0x2C60},   {0xA641, 0xA640},   {0x0180, 0x0243},
  };
  for (const FoldCase& c : cases) {
    // The casts make the units print as hexadecimal numbers rather than depend on how a stream
    // treats char16_t.
    EXPECT_EQ(tarvex::foldCase(c.lower), tarvex::foldCase(c.upper))
        << std::hex << "U+" << static_cast<unsigned>(c.lower) << " / U+" << static_cast<unsigned>(c.upper);
  }
}

TEST(FoldCase, KeepsDistinctCharactersDistinct) {
  // Near misses for a fold that just flips 0x20, the distance between "a" and "A": U+00D7 and
  // U+00F7, "[" and "{", and "_" and U+007F are exactly that far apart but are not case pairs.
  // U+00DF must not shrink to a single "s".
  const char16_t pairs[][2] = {{u'a', u'b'},   {u'_', u'\x7F'}, {0x00D7, 0x00F7}, {0x00DF, u's'},
                               {0x0410, 0x0411}, {u'1', u'!'},  {0x4E00, 0x4E01}, {u'[', u'{'}};
  for (const auto& p : pairs) {
    EXPECT_NE(tarvex::foldCase(p[0]), tarvex::foldCase(p[1]))
        << std::hex << static_cast<unsigned>(p[0]) << " " << static_cast<unsigned>(p[1]);
  }
}

// first and second are indexes into names. In rows without a conflict they are placeholders and
// are not compared.
struct ConflictCase {
  const char* label;
  std::vector<std::u16string> names;
  bool conflict;
  size_t first;
  size_t second;
};

class CaseConflictTest : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(CaseConflictTest, FindsNamesWindowsWouldMerge) {
  const ConflictCase& c = GetParam();
  // 99 lies beyond the end of every list in the table, so an index that findCaseConflict forgot to
  // set cannot match by chance.
  size_t first = 99, second = 99;
  ASSERT_EQ(tarvex::findCaseConflict(c.names, &first, &second), c.conflict);
  if (c.conflict) {
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

// For two files the lower index comes first. When a file has the name of a folder, first is the
// file and second a name below that folder, whatever their order in the list: {"data\x.bin",
// "DATA"} gives 1 and 0. Folders that differ just in case are no conflict by themselves, since
// their contents can share one folder, and "ab" does not clash with "abc\d" because whole
// components are compared.
const ConflictCase kConflictCases[] = {
    {"distinct", {u"a.dll", u"b\\a.dll", u"b\\c.dll"}, false, 0, 0},
    {"same_directory_other_case", {u"Dir\\x", u"dir\\y"}, false, 0, 0},
    {"ascii_case", {u"app.dll", u"readme.txt", u"README.TXT"}, true, 1, 2},
    {"in_directory", {u"lib\\Foo.py", u"x", u"LIB\\foo.PY"}, true, 0, 2},
    {"non_ascii_case", {u"\u00C4rger.txt", u"\u00E4rger.txt"}, true, 0, 1},
    {"cyrillic_case", {u"\u0424\u0430\u0439\u043B", u"\u0444\u0410\u0419\u041B"}, true, 0, 1},
    {"file_and_directory", {u"Data", u"data\\x.bin"}, true, 0, 1},
    {"directory_then_file", {u"data\\x.bin", u"DATA"}, true, 1, 0},
    {"deep_directory", {u"a\\B\\c", u"A\\b"}, true, 1, 0},
    {"prefix_is_not_directory", {u"ab", u"a\\b", u"abc\\d"}, false, 0, 0},
};

// shortName and longName are indexes into names: the entry with the part shaped like an 8.3 name,
// and the entry with the long name beside it.
struct ShortNameCase {
  const char* label;
  std::vector<std::u16string> names;
  bool alias;
  size_t shortName;
  size_t longName;
};

class ShortNameAliasTest : public ::testing::TestWithParam<ShortNameCase> {};

// Windows may give a long name a generated 8.3 alias in the same folder, such as APPLON~1.DLL for
// applongname.dll. A packed file that really has that name could then meet the alias of the other
// one.
TEST_P(ShortNameAliasTest, FindsAShortNameShapedPartBesideALongName) {
  const ShortNameCase& c = GetParam();
  // As in the conflict test, 99 is no valid index in any row, so an output left unset shows up.
  size_t shortName = 99, longName = 99;
  ASSERT_EQ(tarvex::findShortNameAlias(c.names, &shortName, &longName), c.alias);
  if (c.alias) {
    EXPECT_EQ(shortName, c.shortName);
    EXPECT_EQ(longName, c.longName);
  }
}

const ShortNameCase kShortNameCases[] = {
    {"beside_long_name", {u"applongname.dll", u"APPLON~1.DLL"}, true, 1, 0},
    {"long_name_after", {u"APPLON~1.DLL", u"x.txt", u"applongname.dll"}, true, 0, 2},
    {"no_extension", {u"Program Files\\a", u"PROGRA~1\\b"}, true, 1, 0},
    {"folder_by_case", {u"lib\\applongname.dll", u"LIB\\APPLON~2.DLL"}, true, 1, 0},
    {"other_folder", {u"a\\applongname.dll", u"b\\APPLON~1.DLL"}, false, 0, 0},
    {"only_8_3_names", {u"README.TXT", u"app.dll", u"A~1.DLL", u"data\\x.bin"}, false, 0, 0},
    {"non_ascii_is_long", {u"\u00E9t\u00E9.txt", u"T~1.TXT"}, true, 1, 0},
    {"tilde_without_digits", {u"applongname.dll", u"APPLON~X.DLL", u"a~.b"}, false, 0, 0},
    {"base_over_8", {u"applongname.dll", u"APPLONGN~12.DLL"}, false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Aliases, ShortNameAliasTest, ::testing::ValuesIn(kShortNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The part before the dot may have eight characters in total: AB~12345 and AB12CD~1 just fit,
// while APPLONG~1 has seven before the tilde and nine in all. "A~1." fails for its empty
// extension, "A~1.DLLX" for its fourth letter and "A~1.B.C" for its second dot.
TEST(ShortNameShape, OneToSixCharactersTildeDigitsAndAnExtension) {
  for (const char16_t* yes : {u"APPLON~1.DLL", u"A~1", u"AB~12345", u"x~9.c", u"AB12CD~1.TXT"})
    EXPECT_TRUE(tarvex::looksLikeShortName(yes)) << tarvex::displayUtf16(yes);
  for (const char16_t* no : {u"~1.DLL", u"APPLONG~1.DLL", u"A~", u"A~1.", u"A~1.DLLX", u"A~1.B.C", u"A~B", u"app.dll"})
    EXPECT_FALSE(tarvex::looksLikeShortName(no)) << tarvex::displayUtf16(no);
}

INSTANTIATE_TEST_SUITE_P(Conflicts, CaseConflictTest, ::testing::ValuesIn(kConflictCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
