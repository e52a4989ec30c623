// --exclude: the glob itself, and a pack that leaves files and folders out.
#include <gtest/gtest.h>

#include "tests/host/support.h"
#include "tools/block/exclude.h"

namespace {

using namespace testsupport;

TEST(ExcludeGlob, MatchesThePathBelowTheFolder) {
  const struct {
    const char* pattern;
    const char* path;
    bool directory;
    bool matches;
  } cases[] = {
      {".git", ".git", true, true},
      {".git/", ".git", true, true},
      {".git/", ".git", false, false},      // a trailing "/" is for folders only
      {".git", "sub/.git", true, true},     // no "/": a name at any depth
      {".git/", "a/b/.git", true, true},
      {"/.git", "sub/.git", true, false},   // a leading "/": at the top only
      {"sub/.git", "x/sub/.git", true, false},  // a "/" inside: the whole path
      {"**/.git", "sub/.git", true, true},
      {"**/.git", ".git", true, true},      // "**/" also matches no folder
      {"**/.#*", "a/b/.#units.txt", false, true},
      {"*.pdb", "app.pdb", false, true},
      {"*.pdb", "sub/app.pdb", false, true},   // a name at any depth
      {"*.tmp", "keep/b.tmp", false, true},
      {"sub*.pdb", "sub/app.pdb", false, false},  // "*" stays within one name
      {"s*/app.pdb", "sub/app.pdb", false, true},
      {"s*/app.pdb", "sub/x/app.pdb", false, false},
      {"a**b", "x/aXb", false, true},          // "**" within a name, matched on the name
      {"**a**b", "a/a/b/x", false, false},      {"sub/*.pdb", "sub/app.pdb", false, true},
      {"sub/**", "sub/x/y.txt", false, true},
      {"data/?.txt", "data/a.txt", false, true},
      {"data/?.txt", "data/ab.txt", false, false},
      {"?", "/", false, false},
      {"data/?", "data/", false, false},
      {"data[/]x", "data/x", false, false},  // a class never takes "/"
      {"log[0-9].txt", "log7.txt", false, true},
      {"log[!0-9].txt", "log7.txt", false, false},
      {"log[^0-9].txt", "logx.txt", false, true},
      {"\\*.txt", "*.txt", false, true},
      {"\\*.txt", "a.txt", false, false},
      {"/top.txt", "top.txt", false, true},
      {"App.dll", "app.dll", false, false},  // letter case counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvex::excludeMatches(u16(c.pattern), u16(c.path), c.directory), c.matches)
        << c.pattern << " on " << c.path << (c.directory ? " (folder)" : "");
  }
}

// Patterns whose stars could each take any part of the path: a matcher that tried every
// split would not finish these in a lifetime; this one follows every way at once.
TEST(ExcludeGlob, ManyStarsOnALongPathStillDecide) {
  std::u16string path;
  for (int i = 0; i < 40; ++i) path += u"aaaaaaaaaaaaaaaaaaaaaaaa/";
  path += u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // 1,030 units in all
  const std::u16string stars = u"/**a**a**a**a**a**a**a**a**a**a**a**a";  // anchored: the whole path
  EXPECT_FALSE(tarvex::excludeMatches(stars + u"**b", path, false));
  EXPECT_TRUE(tarvex::excludeMatches(stars + u"**b", path + u"b", false));
  EXPECT_TRUE(tarvex::excludeMatches(stars, path, false));
  EXPECT_FALSE(tarvex::excludeMatches(u"*a*a*a*a*a*a*a*a*a*a*a*a*b", path, false));  // on the last name
  EXPECT_TRUE(tarvex::excludeMatches(u"*a*a*a*a*a*a*a*a*a*a*a*a", path, false));
}

// An editor's broken lock link stops a pack unless it is left out; .git/ is packed unless it
// is left out; a pattern without "/" reaches every depth; what is left out gives the bytes
// of a folder without it.
TEST(ExcludePack, LeavesOutMatchingFilesAndFolders) {
  ScratchDir dir;
  for (const char* root : {"in", "plain"}) {
    writeFile(dir / root / "app.dll", std::string("the application"));
    writeFile(dir / root / "data/units.txt", std::string("m kg s"));
  }
  writeFile(dir / "in/.git/HEAD", std::string("ref: refs/heads/main"));
  writeFile(dir / "in/data/app.pdb", std::string("symbols"));
  writeFile(dir / "in/scratch.tmp", std::string("top"));
  writeFile(dir / "in/data/keep/b.tmp", std::string("nested"));  // "*.tmp" reaches it too
  fs::create_symlink("user@host.1234", dir / "in/data/.#units.txt");  // broken, as editors leave it

  ToolResult r = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                          (dir / "refused.blk").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(".#units.txt"), std::string::npos) << r.err;

  r = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "in.blk").string(),
               "--exclude", ".git/", "--exclude", "**/.#*", "--exclude", "**/*.pdb", "--exclude", "*.tmp", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runTool({"pack", (dir / "plain").string(), "--entry", "app.dll", "--no-check", "-o",
               (dir / "plain.blk").string(), "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir / "in.blk"), readFile(dir / "plain.blk"));
}

TEST(ExcludePack, RefusesToLeaveOutTheEntryOrABadPattern) {
  ScratchDir dir;
  writeFile(dir / "in/bin/app.dll", std::string("the application"));
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"*.dll", "entry 'bin\\app.dll' is left out by --exclude"},  // a name at any depth
      {"/*.dll", ""},         // only names at the top: the entry lies in bin/
      {"bin/", "entry 'bin\\app.dll' is left out by --exclude"},
      {"**/*.dll", "is left out by --exclude"},
      {"[ab", "is not closed"},
      {"", "needs a pattern"},
  };
  for (const auto& c : cases) {
    const ToolResult r = runTool({"pack", (dir / "in").string(), "--entry", "bin/app.dll", "--no-check", "-o",
                                  (dir / "x.blk").string(), "--exclude", c.pattern, "--quiet"});
    EXPECT_EQ(r.exitCode, std::string(c.message).empty() ? 0 : 1) << c.pattern << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    fs::remove(dir / "x.blk");
  }
}

}  // namespace
