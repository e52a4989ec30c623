// The launcher's rule for index entry names (attached_data/entry_name.h), over the UTF-16LE
// units as they lie in an index: what it refuses, where, and what it lets through.
#include <gtest/gtest.h>

#include <string>

#include "attached_data/entry_name.h"

namespace {

using attached_format::NameStatus;

// The label also becomes the test's name, so it may hold only letters, digits and underscores, and
// no two rows may share one. The position counts UTF-16 units from the start of the name, not
// bytes: the star in "dir\*.txt" is at 4.
struct NameRow {
  const char* label;
  std::u16string name;
  NameStatus status;
  uint64_t position;  // checked when status != Ok
};

// googletest finds this overload by argument-dependent lookup and prints the label when a row
// fails; without it the struct would be dumped as raw bytes.
void PrintTo(const NameRow& row, std::ostream* os) { *os << row.label; }

// The name's units as the index stores them, behind one odd byte so that no read is aligned.
std::string littleEndian(const std::u16string& name) {
  std::string bytes(1, '\x55');
  for (char16_t u : name) {
    // Low byte first: U+65E5 becomes E5 65.
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

class EntryName : public ::testing::TestWithParam<NameRow> {};

TEST_P(EntryName, IsJudgedByTheLaunchersRule) {
  const NameRow& row = GetParam();
  // Kept in a named local because the check reads through a pointer into it. The call skips the
  // odd first byte and passes the length in units: 7 for "app.dll", while this string holds 15
  // bytes.
  const std::string bytes = littleEndian(row.name);
  const attached_format::NameVerdict verdict =
      attached_format::checkEntryName(reinterpret_cast<const unsigned char*>(bytes.data()) + 1, row.name.size());
  EXPECT_EQ(verdict.status, row.status) << attached_format::describe(verdict.status);
  if (row.status != NameStatus::Ok) {
    EXPECT_EQ(verdict.position, row.position);
  }
}

// Must stay above the table, which copies it during static initialization. 255 units is the
// longest part accepted; the last row has 256.
const std::u16string k255(255, u'p');

// Character rules report the offending unit, part rules the unit where the part begins:
// "sub\nul.txt" gives 4, the "n". An empty part is reported where its first unit would be, so "a\"
// gives 2, which is the name's length. A trailing dot or space is reported at itself, 3 in
// "sub.\x". A slash at the start counts as rooted, but further on it is a forbidden character,
// which is why "a/../../x.txt" stops at 1 and never gets as far as its dots.
const NameRow kRows[] = {
    // Accepted.
    {"plain", u"app.dll", NameStatus::Ok, 0},
    {"nested", u"lib\\python\\site.py", NameStatus::Ok, 0},
    {"dots_and_spaces_inside", u"a..b\\.hidden\\ lead x.y", NameStatus::Ok, 0},
    {"device_word_inside_longer_names", u"CONSOLE\\COM10\\LPT\\nul_x\\AUXILIARY\\COM0", NameStatus::Ok, 0},
    {"non_ascii", u"donn\u00E9es\\\u65E5\u672C.txt", NameStatus::Ok, 0},
    {"part_of_255_units", k255 + u"\\" + k255, NameStatus::Ok, 0},
    // Outside the target directory.
    {"rooted_backslash", u"\\Windows\\x.dll", NameStatus::Rooted, 0},
    {"rooted_slash", u"/x.dll", NameStatus::Rooted, 0},
    {"unc", u"\\\\server\\share\\x", NameStatus::Rooted, 0},
    {"drive_absolute", u"C:\\x.txt", NameStatus::Colon, 1},
    {"drive_relative", u"C:x.txt", NameStatus::Colon, 1},
    {"dotdot_first", u"..\\x.txt", NameStatus::DotPart, 0},
    {"slash_is_no_separator", u"a/../../x.txt", NameStatus::ForbiddenCharacter, 1},
    {"dot_inside", u"a\\.\\x.txt", NameStatus::DotPart, 2},
    // Something other than the listed file.
    {"stream", u"a.txt:s", NameStatus::Colon, 5},
    {"less", u"a<b", NameStatus::ForbiddenCharacter, 1},
    {"greater", u"a>b", NameStatus::ForbiddenCharacter, 1},
    {"quote", u"a\"b", NameStatus::ForbiddenCharacter, 1},
    {"bar", u"a|b", NameStatus::ForbiddenCharacter, 1},
    {"question", u"a?b", NameStatus::ForbiddenCharacter, 1},
    {"star", u"dir\\*.txt", NameStatus::ForbiddenCharacter, 4},
    {"control_1", u"a\u0001", NameStatus::ForbiddenCharacter, 1},
    {"control_31", u"\u001Fa", NameStatus::ForbiddenCharacter, 0},
    {"empty_part", u"a\\\\b", NameStatus::EmptyPart, 2},
    {"final_separator", u"a\\", NameStatus::EmptyPart, 2},
    {"trailing_dot", u"sub.\\x", NameStatus::TrailingDotOrSpace, 3},
    {"trailing_space", u"x\\name ", NameStatus::TrailingDotOrSpace, 6},
    {"device_nul_with_extension", u"sub\\nul.txt", NameStatus::DeviceName, 4},
    {"device_con", u"CON", NameStatus::DeviceName, 0},
    {"device_any_case", u"aUx.tar.gz", NameStatus::DeviceName, 0},
    {"device_spaces_before_dot", u"prn  .log", NameStatus::DeviceName, 0},
    {"device_com9", u"d\\com9", NameStatus::DeviceName, 2},
    {"device_lpt1", u"LPT1.x", NameStatus::DeviceName, 0},
    {"device_superscript_digit", u"COM\u00B9", NameStatus::DeviceName, 0},
    {"device_console_input", u"conin$", NameStatus::DeviceName, 0},
    {"part_of_256_units", u"d\\" + std::u16string(256, u'p') + u"\\x", NameStatus::PartTooLong, 2},
};

INSTANTIATE_TEST_SUITE_P(Names, EntryName, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<NameRow>& info) { return std::string(info.param.label); });

}  // namespace
