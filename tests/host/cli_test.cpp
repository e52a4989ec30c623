// The command line: what is a usage error (exit code 2, with the usage text) and what the
// commands accept.
#include <gtest/gtest.h>

#include "tests/host/support.h"

namespace {

using namespace testsupport;

struct UsageCase {
  const char* label;
  std::vector<std::string> args;
  std::string message;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, IsAUsageError) {
  const ToolResult r = runTool(GetParam().args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

const UsageCase kUsageCases[] = {
    {"nothing", {}, "no command given"},
    {"unknown_command", {"unpack", "x"}, "unknown command 'unpack'"},
    {"pack_without_dir", {"pack", "--entry", "a", "-o", "b"}, "missing argument"},
    {"pack_two_dirs", {"pack", "d", "e", "--entry", "a", "-o", "b"}, "unexpected argument 'e'"},
    {"pack_without_entry", {"pack", "d", "-o", "b"}, "missing --entry"},
    {"pack_without_output", {"pack", "d", "--entry", "a"}, "missing -o"},
    {"pack_option_without_value", {"pack", "d", "--entry", "a", "-o"}, "option '-o' needs a value"},
    {"pack_repeated_option", {"pack", "d", "--entry", "a", "--entry", "b", "-o", "x"}, "given twice"},
    {"pack_repeated_output_spellings", {"pack", "d", "--entry", "a", "-o", "x", "--output", "y"}, "given twice"},
    {"pack_unknown_option", {"pack", "d", "--entry", "a", "-o", "x", "--fast"}, "unknown option '--fast'"},
    {"level_zero", {"pack", "d", "--entry", "a", "-o", "x", "--level", "0"}, "from 1 to 22, not '0'"},
    {"level_23", {"pack", "d", "--entry", "a", "-o", "x", "--level", "23"}, "not '23'"},
    {"level_negative", {"pack", "d", "--entry", "a", "-o", "x", "--level", "-1"}, "not '-1'"},
    {"level_text", {"pack", "d", "--entry", "a", "-o", "x", "--level", "fast"}, "not 'fast'"},
    {"level_fraction", {"pack", "d", "--entry", "a", "-o", "x", "--level", "9.5"}, "not '9.5'"},
    {"level_empty", {"pack", "d", "--entry", "a", "-o", "x", "--level", ""}, "not ''"},
    {"level_huge", {"pack", "d", "--entry", "a", "-o", "x", "--level", "4294967305"}, "not '4294967305'"},
    {"list_without_block", {"list"}, "missing argument"},
    {"list_with_output", {"list", "b", "-o", "x"}, "unknown option '-o'"},
    {"link_without_output", {"link", "b"}, "missing -o"},
    {"link_with_entry", {"link", "b", "-o", "x", "--entry", "a"}, "unknown option '--entry'"},
    {"link_with_level", {"link", "b", "-o", "x", "--level", "3"}, "unknown option '--level'"},
    {"build_without_entry", {"build", "d", "-o", "x.exe"}, "missing --entry"},
    {"build_bad_level", {"build", "d", "--entry", "a", "-o", "x.exe", "--level", "99"}, "not '99'"},
};

INSTANTIATE_TEST_SUITE_P(Cli, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Cli, HelpGoesToStandardOutput) {
  for (const char* spelling : {"help", "--help", "-h"}) {
    const ToolResult r = runTool({spelling});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("tarvex pack DIR --entry NAME -o BLOCK [--level N]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, OptionsMayComeInAnyOrderAndLevelsAtTheBoundsWork) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(1000));
  for (const char* level : {"1", "22", "09"}) {
    const fs::path out = dir / (std::string("b") + level);
    const ToolResult r =
        runTool({"pack", "--level", level, "-o", out.string(), (dir / "in").string(), "--entry", "app.dll"});
    EXPECT_EQ(r.exitCode, 0) << level << ": " << r.err;
    EXPECT_EQ(runTool({"list", out.string()}).exitCode, 0) << level;
  }
}

}  // namespace
