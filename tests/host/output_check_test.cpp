// pack, link and build never write over one of their inputs or into the folder they pack:
// each such output is refused in one line, nothing is written, and the inputs are intact.
#include <gtest/gtest.h>

#include <map>

#include "tests/host/support.h"

namespace {

using namespace testsupport;

// Read once per case to make a copy in the scratch directory, so a case that wrongly overwrites
// "the image" damages the copy and not the launcher other tests use.
const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// The first argument must be the subcommand, because the test builds the expected start of the
// error line from it, such as "tarvex link: ".
struct OutputCase {
  const char* label;
  std::vector<std::string> args;  // "DIR/" is the scratch directory
  std::string message;            // part of the one line; empty: accepted
};

class OutputCheckTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputCheckTest, RefusesAnOutputThatIsAnInputOrInThePayload) {
  const OutputCase& c = GetParam();
  ScratchDir dir;
  writeFile(dir / "in/app.dll", std::string("the application"));
  writeFile(dir / "in/data/a.txt", std::string("data"));
  writeFile(dir / "b.blk", std::string("a block"));
  writeFile(dir / "image.exe", readFile(kImage));
  fs::copy_file(TARVEX_TEST_SOURCE_DIR "/tests/windows/tool/probe.ico", dir / "icon.ico");
  // The same file under a second name outside in/. Comparing paths cannot connect the two; the
  // tool has to compare file identity.
  fs::create_hard_link(dir / "in/app.dll", dir / "alias.dll");
  // Path and bytes of every regular file, taken before the tool runs. Comparing the whole map
  // later finds a changed, a new and a missing file alike.
  std::map<fs::path, Bytes> before;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) before[entry.path()] = readFile(entry.path());

  std::vector<std::string> args;
  // rfind with position 0 tests for a prefix. substr(4) drops the slash as well: a remainder
  // starting with "/" would be an absolute path, and joining it would discard the scratch
  // directory.
  for (std::string arg : c.args) args.push_back(arg.rfind("DIR/", 0) == 0 ? (dir / arg.substr(4)).string() : arg);
  const ToolResult r = runTool(args);
  // The accepted case has to leave before the comparison of files, since its output is a new one.
  if (c.message.empty()) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return;
  }
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err.rfind("tarvex " + c.args[0] + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The first line break must also be the last character, so the message ends its line and has no
  // second one.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  std::map<fs::path, Bytes> after;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file()) after[entry.path()] = readFile(entry.path());
  EXPECT_EQ(after, before) << "a file was written, changed or removed";
}

// Must stay above kCases, which reads it while it is being initialized; objects in one source file
// are initialized in the order they are defined.
const std::vector<std::string> kLink = {"--launcher", "DIR/image.exe"};
// args is taken by value, so the extra arguments go onto a copy.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Where two reasons apply, the rows fix which is given: DIR/in/app.dll is a payload file too, but
// is reported as lying inside the folder. The last row begins with the text "DIR/in/" yet resolves
// to DIR/x.blk, so comparing unresolved strings would wrongly refuse it.
const OutputCase kCases[] = {
    {"build_over_the_entry", with({"build", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/in/app.dll"}, kLink),
     "lies inside the payload folder"},
    {"build_into_a_new_subfolder",
     with({"build", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/in/new/app.exe"}, kLink),
     "lies inside the payload folder"},
    {"build_over_a_hard_link_to_a_payload_file",
     with({"build", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/alias.dll"}, kLink), "is a payload file"},
    {"build_over_the_icon",
     with({"build", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/icon.ico", "--icon", "DIR/icon.ico"}, kLink),
     "is the icon"},
    {"build_over_the_image", with({"build", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/image.exe"}, kLink),
     "is the launcher image"},
    {"pack_into_the_folder", {"pack", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/in/data/x.blk"},
     "lies inside the payload folder"},
    {"pack_onto_the_folder", {"pack", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/in"},
     "lies inside the payload folder"},
    {"pack_over_a_hard_link", {"pack", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/alias.dll"},
     "is a payload file"},
    {"link_over_the_block", with({"link", "DIR/b.blk", "-o", "DIR/b.blk"}, kLink), "is the block"},
    {"link_over_the_image", with({"link", "DIR/b.blk", "-o", "DIR/image.exe"}, kLink), "is the launcher image"},
    {"link_over_the_icon", with({"link", "DIR/b.blk", "-o", "DIR/icon.ico", "--icon", "DIR/icon.ico"}, kLink),
     "is the icon"},
    // Beside the folder, reached through it: not inside.
    {"pack_beside_through_dot_dot", {"pack", "DIR/in", "--entry", "app.dll", "--no-check", "-o", "DIR/in/../x.blk"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Outputs, OutputCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.label; });

}  // namespace
