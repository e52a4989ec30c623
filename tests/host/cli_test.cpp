// The command line: what is a usage error (exit code 2, with the usage text) and what the
// commands accept; help, per command, and the versions.
#include <gtest/gtest.h>

#include <zstd.h>

#include <set>
#include <sstream>

#include "tests/host/support.h"
#include "tools/cli/tool.h"

#ifndef TARVEX_TEST_LAUNCHER_IMAGE
#error "TARVEX_TEST_LAUNCHER_IMAGE must name the build's launcher image"
#endif

namespace {

using namespace testsupport;

// One command line and a part of the error it must give; `label` becomes the test's name, and
// `message` need only occur somewhere in the error output.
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
    {"pack_without_dir", {"pack", "--entry", "a", "-o", "b"}, "missing DIR"},
    {"build_without_dir", {"build", "--entry", "a", "-o", "b"}, "missing DIR"},
    {"link_without_block", {"link", "-o", "b"}, "missing BLOCK"},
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
    {"list_without_block", {"list"}, "missing FILE"},
    {"list_with_output", {"list", "b", "-o", "x"}, "unknown option '-o'"},
    {"link_without_output", {"link", "b"}, "missing -o"},
    {"link_with_entry", {"link", "b", "-o", "x", "--entry", "a"}, "unknown option '--entry'"},
    {"link_with_level", {"link", "b", "-o", "x", "--level", "3"}, "unknown option '--level'"},
    {"build_without_entry", {"build", "d", "-o", "x.exe"}, "missing --entry"},
    {"build_bad_level", {"build", "d", "--entry", "a", "-o", "x.exe", "--level", "99"}, "not '99'"},
    {"list_json_twice", {"list", "b", "--json", "--json"}, "given twice"},
    {"version_with_argument", {"version", "x"}, "unexpected argument 'x'"},
    {"help_for_unknown_command", {"help", "unpack"},
     "unknown command 'unpack'; the commands are pack, list, extract, link, build, version, help"},
    {"extract_without_output", {"extract", "f"}, "missing -o"},
    {"extract_without_file", {"extract", "-o", "d"}, "missing FILE"},
    {"jobs_zero", {"pack", "d", "--entry", "a", "-o", "x", "--jobs", "0"}, "from 1 to 200, not '0'"},
    {"jobs_too_many", {"pack", "d", "--entry", "a", "-o", "x", "--jobs", "201"}, "not '201'"},
    {"jobs_text", {"build", "d", "--entry", "a", "-o", "x", "--jobs", "all"}, "not 'all'"},
};

INSTANTIATE_TEST_SUITE_P(Cli, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Cli, HelpGoesToStandardOutput) {
  for (const char* spelling : {"help", "--help", "-h"}) {
    const ToolResult r = runTool({spelling});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("tarvex pack DIR --entry NAME -o BLOCK [--level N]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tarvex help COMMAND"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Each command's help: its own usage, options and one example, the same through `help
// COMMAND`, `COMMAND --help` and `COMMAND -h` (among other arguments too), and nothing of
// the other commands.
TEST(Cli, EachCommandHasItsOwnHelp) {
  // `absent` picks options and usage starts that belong to other commands, which catches a help
  // text that falls back to the general one.
  const struct {
    const char* command;
    std::vector<std::string> options;  // that its help names
    std::vector<std::string> absent;   // that it must not name
  } cases[] = {
      {"pack", {"--entry", "--output", "--level", "--quiet"}, {"--icon", "--json", "tarvex build"}},
      {"list", {"--json"}, {"--quiet", "--entry", "tarvex pack"}},
      {"link", {"--output", "--quiet", "--launcher", "--icon", "--version", "--console"}, {"--level", "--entry"}},
      {"build", {"--entry", "--output", "--level", "--quiet", "--launcher", "--icon"}, {"--json", "tarvex link"}},
      {"version", {"--launcher"}, {"--icon", "tarvex list"}},
      {"help", {}, {"--launcher", "tarvex build"}},
  };
  for (const auto& c : cases) {
    const std::string command = c.command;
    const ToolResult help = runTool({"help", command});
    EXPECT_EQ(help.exitCode, 0) << command;
    EXPECT_EQ(help.err, "") << command;
    // rfind with position 0 can only match at the very start, so this is a starts-with test; the
    // same idiom returns below.
    EXPECT_EQ(help.out.rfind("usage: tarvex " + command, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("example:\n  tarvex "), std::string::npos) << help.out;
    for (const std::string& option : c.options) EXPECT_NE(help.out.find(option), std::string::npos) << command << option;
    for (const std::string& other : c.absent) EXPECT_EQ(help.out.find(other), std::string::npos) << command << other;
    // The last form carries --level, which list, link and version do not know: a help word must
    // win over an argument that would otherwise be a usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, {command, "-h"}, {command, "some-dir", "--level", "3", "--help"}}) {
      // For `help` a following word is read as a command name, as in the `help unpack` row of the
      // usage cases, so these forms do not apply to it.
      if (command == "help") continue;
      const ToolResult r = runTool(args);
      EXPECT_EQ(r.exitCode, 0) << command;
      EXPECT_EQ(r.out, help.out) << command;
    }
  }
}

// "-h" and "--help" are help only where an option may stand: as an option's value they are
// the value, and the command does its work.
TEST(Cli, HelpWordsAsValuesAreValues) {
  ScratchDir dir;
  // Three bytes that are no valid block: the link rows below must succeed all the same, so they
  // rely on link not checking the block's contents.
  writeFile(dir / "b.blk", std::string("any"));
  writeFile(dir / "in/app.dll", std::string("x"));
  const std::string image = TARVEX_TEST_LAUNCHER_IMAGE;
  // "DIR/" stands for the scratch directory, whose path is known only at run time. In the first
  // four rows the help word follows an option that takes a value; in the last two the option
  // before it already has its value.
  const struct {
    std::vector<std::string> args;
    const char* output;  // written when the words are values; "" when help is asked
  } cases[] = {
      {{"link", "DIR/b.blk", "-o", "DIR/a.exe", "--launcher", image, "--description", "-h"}, "a.exe"},
      {{"link", "DIR/b.blk", "-o", "DIR/b.exe", "--launcher", image, "--company", "--help", "--quiet"}, "b.exe"},
      {{"pack", "DIR/in", "--entry", "app.dll", "--no-check", "--exclude", "--help", "-o", "DIR/c.blk"}, "c.blk"},
      {{"build", "DIR/in", "--entry", "app.dll", "--no-check", "--launcher", image, "--product-name", "-h", "-o",
        "DIR/d.exe"},
       "d.exe"},
      {{"link", "DIR/b.blk", "-o", "DIR/e.exe", "--launcher", image, "--description", "x", "-h"}, ""},
      {{"pack", "DIR/in", "--entry", "app.dll", "--help", "-o", "DIR/f.blk"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Drops the four characters of the prefix: "DIR/b.blk" becomes b.blk in the scratch directory.
    // Arguments without the prefix stay as they are.
    for (std::string& arg : args)
      if (arg.rfind("DIR/", 0) == 0) arg = (dir / arg.substr(4)).string();
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args.back() << ": " << r.err;
    const bool help = std::string(c.output).empty();
    // Help and success both exit with 0, so the output tells them apart. The comparison works both
    // ways: the usage must open the output in the last two rows and must not in the others.
    EXPECT_EQ(r.out.rfind("usage: tarvex " + args[0], 0) == 0, help) << r.out;
    if (!help) EXPECT_TRUE(fs::is_regular_file(dir / c.output)) << c.output;
  }
  // Two input files and the four outputs of the first four rows make 6; a file from either help
  // row would raise the count.
  EXPECT_EQ(filesBelow(dir.path()).size(), 6u) << "help wrote nothing";
}

// An unknown option names the command's own options, and the usage that follows is that
// command's alone.
TEST(Cli, UnknownOptionNamesTheCommandsOptions) {
  const struct {
    std::vector<std::string> args;
    std::string named;
    std::string notNamed;
  } cases[] = {
      {{"pack", "d", "--fast"}, "the options here are --entry, --output/-o, --level, --jobs, --long, --quiet", "--icon"},
      {{"list", "b", "--quiet"}, "the options here are --json", "--entry"},
      {{"link", "b", "--level", "3"}, "--output/-o, --quiet, --sign-command, --launcher, --icon, --version", "--level,"},
      {{"build", "d", "--json"}, "--entry, --output/-o, --level, --jobs, --long, --quiet, --sign-command, --resign, --require-signed, --no-check, --allow-missing, --dll-path, --exclude, --launcher", "--json,"},
      {{"extract", "f", "--json"}, "the options here are --output/-o, --quiet", "--entry"},
      {{"version", "--icon", "x"}, "the options here are --launcher", "--quiet"},
  };
  for (const auto& c : cases) {
    const ToolResult r = runTool(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    const std::string firstLine = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(firstLine.find(c.named), std::string::npos) << firstLine;
    EXPECT_EQ(firstLine.find(c.notNamed), std::string::npos) << firstLine;
    EXPECT_EQ(r.err.find("\nusage: tarvex " + c.args[0]), firstLine.size()) << r.err;
    EXPECT_EQ(r.err.find("launcher options:") != std::string::npos, c.args[0] == "link" || c.args[0] == "build");
  }
}

// The help, the unknown-option message and the parser agree: a command's help shows exactly
// the options that its message names, and the command accepts each of them.
TEST(Cli, HelpMessageAndParserNameTheSameOptions) {
  for (const char* command : {"pack", "list", "link", "build", "version"}) {
    const std::string prefix = "the options here are ";
    const std::string message = runTool({command, "--bogus"}).err;
    const size_t start = message.find(prefix);
    ASSERT_NE(start, std::string::npos) << message;
    // "--entry, --output/-o, --level": each option by its spellings.
    std::set<std::string> named;
    // The list runs from behind the prefix to the first line break, so the message must keep it on
    // its first line and at that line's end.
    std::stringstream list(message.substr(start + prefix.size(), message.find('\n') - start - prefix.size()));
    // Items after the first begin with the space that follows the comma; starting at the first
    // dash removes it, so " --output/-o" gives "--output/-o".
    for (std::string item; std::getline(list, item, ',');) named.insert(item.substr(item.find('-')));
    // The option rows of the help: "  -o, --output BLOCK  ..." or "  --level N  ...".
    std::set<std::string> shown;
    std::stringstream help(runTool({"help", command}).out);
    for (std::string row; std::getline(help, row);) {
      if (row.rfind("  -", 0) != 0) continue;
      std::stringstream words(row);
      std::string first, second;
      words >> first >> second;
      // Brings the row into the message's form: "-o, --output BLOCK" splits into "-o," and
      // "--output" and gives "--output/-o", while "--level N" gives "--level".
      shown.insert(first.back() == ',' ? second + "/" + first.substr(0, first.size() - 1) : first);
    }
    EXPECT_EQ(shown, named) << command;
    for (const std::string& spellings : named) {
      const std::string option = spellings.substr(0, spellings.find('/'));
      // The run may still fail, for instance for want of DIR, so only the unknown-option error is
      // looked for. After an option that takes no value, "value" is just a plain argument.
      const ToolResult r = runTool({command, option, "value"});
      EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << command << " " << option << ": " << r.err;
    }
  }
}

// The tool's version, the launcher image's and zstd's, from either spelling.
TEST(Cli, VersionNamesToolImageAndZstd) {
  // The version string of the zstd headers this test is compiled with, so the tool must report the
  // same one.
  const std::string zstd = std::string("zstd ") + ZSTD_VERSION_STRING;
  for (const char* spelling : {"version", "--version"}) {
    const ToolResult r = runTool({spelling, "--launcher", TARVEX_TEST_LAUNCHER_IMAGE});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(std::string("tarvex ") + tarvex::kToolVersion + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string("launcher image: ") + TARVEX_TEST_LAUNCHER_IMAGE + ", block descriptor version 1, launcher settings version 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(zstd), std::string::npos) << r.out;
  }
  ScratchDir dir;
  writeFile(dir / "not-an-image.exe", std::string("text"));
  const ToolResult r = runTool({"--version", "--launcher", (dir / "not-an-image.exe").string()});
  // An image that cannot be used is a finding to print, not an error: the exit code stays 0 and
  // the zstd version is still printed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("launcher image: not usable: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(zstd), std::string::npos) << r.out;
}

TEST(Cli, OptionsMayComeInAnyOrderAndLevelsAtTheBoundsWork) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(1000));
  // 1 and 22 are the bounds, which the usage cases above overstep by one on either side with 0 and
  // 23. 09 must be read as decimal, since 9 is no octal digit.
  for (const char* level : {"1", "22", "09"}) {
    const fs::path out = dir / (std::string("b") + level);
    // Options stand on both sides of DIR here: --level and -o before it, --entry behind it.
    const ToolResult r =
        runTool({"pack", "--level", level, "-o", out.string(), (dir / "in").string(), "--entry", "app.dll", "--no-check"});
    EXPECT_EQ(r.exitCode, 0) << level << ": " << r.err;
    // Reading the result back shows that the level led to a block that list accepts, not just to
    // exit code 0.
    EXPECT_EQ(runTool({"list", out.string()}).exitCode, 0) << level;
  }
}

}  // namespace
