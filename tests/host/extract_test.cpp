// `tarvex extract`: the files of a block or a launcher written into a new or empty folder,
// exactly as `list` shows them, and nothing written for a block that does not check, a name
// that `list` refuses, or a folder that holds something already.
#include <gtest/gtest.h>

#include "tests/host/support.h"

namespace {

using namespace testsupport;

const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// A payload with nested folders, an empty file, non-ASCII names and a file of several MiB.
fs::path payload(const ScratchDir& dir) {
  const fs::path in = dir / "in";
  writeFile(in / "app.dll", randomBytes(5000, 1));
  writeFile(in / "data" / "données" / "é.bin", randomBytes(3 << 20, 2));
  writeFile(in / "data" / "text.txt", textBytes(200000));
  writeFile(in / "data" / "deep" / "er" / "empty", std::string());
  writeFile(in / "日本.dat", std::string("x"));
  return in;
}

TEST(Extract, WritesExactlyTheFilesThatListShows) {
  ScratchDir dir;
  const fs::path in = payload(dir);
  const fs::path blk = dir / "a.blk", exe = dir / "a.exe";
  ASSERT_EQ(runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--no-check"}).exitCode, 0);
  ASSERT_EQ(runTool({"link", blk.string(), "-o", exe.string(), "--launcher", kImage}).exitCode, 0);
  // From the block, into a folder that does not exist yet (with a missing parent), and from the
  // launcher into an empty one.
  fs::create_directories(dir / "empty");
  for (const auto& [from, to] : {std::pair{blk, dir / "new" / "out"}, std::pair{exe, dir / "empty"}}) {
    SCOPED_TRACE(from.string());
    const ToolResult r = runTool({"extract", from.string(), "-o", to.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(to.string() + ": 5 files, " + std::to_string(5000 + (3 << 20) + 200000 + 1) + " bytes from '", 0),
              0u)
        << r.out;
    EXPECT_EQ(filesBelow(to), filesBelow(in));
    for (const std::string& name : filesBelow(in)) EXPECT_EQ(readFile(to / name), readFile(in / name)) << name;
  }
  const ToolResult quiet = runTool({"extract", blk.string(), "-o", (dir / "q").string(), "--quiet"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST(Extract, RefusesAFolderThatIsNotEmptyOrNotAFolder) {
  ScratchDir dir;
  const fs::path in = payload(dir);
  const fs::path blk = dir / "a.blk";
  ASSERT_EQ(runTool({"pack", in.string(), "--entry", "app.dll", "-o", blk.string(), "--no-check"}).exitCode, 0);
  writeFile(dir / "full" / "mine.txt", std::string("keep me"));
  ToolResult r = runTool({"extract", blk.string(), "-o", (dir / "full").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not empty: give a new folder or an empty one"), std::string::npos) << r.err;
  EXPECT_EQ(filesBelow(dir / "full"), std::vector<std::string>{"mine.txt"});
  r = runTool({"extract", blk.string(), "-o", (dir / "full" / "mine.txt").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("exists and is not a folder"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "full" / "mine.txt"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// Each name that `list` refuses, and a damaged data part: nothing written anywhere, the folder
// not even made.
TEST(Extract, WritesNothingFromABlockThatListRefuses) {
  const Bytes content = textBytes(40);
  const struct {
    const char* label;
    std::vector<std::u16string> names;
    bool damaged;
  } cases[] = {
      {"parent", {u"app.dll", u"..\\evil.txt"}, false},
      {"parent_inside", {u"app.dll", u"a\\..\\..\\evil.txt"}, false},
      {"absolute", {u"app.dll", u"\\evil.txt"}, false},
      {"drive", {u"app.dll", u"C:evil.txt"}, false},
      {"unc", {u"app.dll", u"\\\\server\\share\\evil.txt"}, false},
      {"stream", {u"app.dll", u"a.txt:evil"}, false},
      {"device", {u"app.dll", u"data\\con.txt"}, false},
      {"slash", {u"app.dll", u"a/../../evil.txt"}, false},
      {"case_twins", {u"app.dll", u"Evil.txt", u"evil.txt"}, false},
      {"damaged_data", {u"app.dll", u"evil.txt"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    std::vector<TestEntry> entries;
    for (size_t i = 0; i < c.names.size(); ++i)
      entries.push_back({i + 1 == c.names.size() ? 4u : 0u, i == 0 ? 40u - 10u * (c.names.size() - 1) : 10u,
                         c.names[i], u""});
    Bytes frame = zstdFrame(content);
    if (c.damaged) frame[frame.size() / 2] ^= 0x55;
    writeFile(dir / "bad.blk", buildTestBlock(encodeTestIndex(entries), frame));
    fs::create_directories(dir / "inner");
    const ToolResult r = runTool({"extract", (dir / "bad.blk").string(), "-o", (dir / "inner" / "out").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the block does not check, nothing written: at offset"), std::string::npos) << r.err;
    EXPECT_EQ(filesBelow(dir.path()), std::vector<std::string>{"bad.blk"});
    EXPECT_FALSE(fs::exists(dir / "inner" / "out"));
  }
}

}  // namespace
