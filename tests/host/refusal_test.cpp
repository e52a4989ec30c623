// What `tarvex pack` refuses: each case a clear message on stderr, exit code 1, and nothing
// left in the output directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/host/support.h"

namespace {

using namespace testsupport;

// Runs the pack command through runTool on small payloads built in a scratch directory, then
// checks the exit code, the error text and which files exist afterwards. Two tables drive the
// parameterised tests: a row's setup function prepares the folder, the test body runs the tool
// once, and the remaining fields say what must come out. The refusal rows concern paths, names and
// links and switch the dependency check off with --no-check. The dependency rows leave it on and
// supply crafted DLLs instead. Between the two stands a single test with a link chain too large
// for a table row.
struct RefusalCase {
  // Also becomes the gtest parameter name, so it must be unique within the table and hold nothing
  // but ASCII letters, digits and underscores.
  const char* label;
  // A plain function pointer accepts lambdas without captures and no others, so a setup has to
  // derive each path it touches from root.
  void (*setup)(const fs::path& root);  // root/in already holds app.dll
  std::string dir;                      // the DIR argument, relative to root
  std::string entry;
  std::string message;                  // part of the expected message
};

// For rows whose fault lies in the arguments alone. The test calls setup without checking it, so
// such a row needs this function and not a null pointer.
void nothing(const fs::path&) {}
// The content is irrelevant to these rows; the name is what gets refused. Rows such as
// "in/sub/a|b" have no step that makes sub, so they count on writeFile creating missing parent
// folders.
void makeFile(const fs::path& path) { writeFile(path, std::string("x")); }

class PackRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each row gets its own scratch directory, so rows may reuse the same names without disturbing one
// another. The checks are EXPECT and not ASSERT, so one run shows a wrong exit code, a wrong
// message and a leftover file together.
TEST_P(PackRefusalTest, RefusesWithMessageAndNoOutput) {
  const RefusalCase& c = GetParam();
  ScratchDir root;
  writeFile(root / "in/app.dll", std::string("MZ"));
  // Must exist before the run: fs::is_empty throws on a path that does not exist, and the tool
  // should find a usable place for its output so that the refusal comes from the row's own fault.
  fs::create_directory(root / "out");
  // Runs after app.dll is in place, so a row can add a clashing neighbour such as App.dll. A setup
  // must stay out of root/out, or the final emptiness check fails for the wrong reason.
  c.setup(root.path());
  // --no-check is needed because the two-byte app.dll has no tables that a dependency check could
  // read.
  const ToolResult r =
      runTool({"pack", (root / c.dir).string(), "--entry", c.entry, "--no-check", "-o", (root / "out/x.blk").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // rfind with start position 0 can match at the beginning and nowhere else, so this is a
  // starts-with test: any text before the prefix makes it fail.
  EXPECT_EQ(r.err.rfind("tarvex pack: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "message: " << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // Looks at the whole folder and not just x.blk, so a partly written file under another name is
  // caught too.
  EXPECT_TRUE(fs::is_empty(root / "out")) << "output left behind";
}

// Each row should break one rule, so that the expected text shows which check answered. Near
// neighbours mark the borders: "ab:c" is a forbidden character, while "c:x" counts as
// drive-qualified because one letter stands before the colon. A \x escape takes in every hex digit
// after it, so the character that follows must not be 0-9 or a-f: "a\x01z" works, whereas "a\x01b"
// would be read as one different, larger value.
const RefusalCase kRefusals[] = {
    // The input directory and the entry.
    {"missing_dir", nothing, "nope", "app.dll", "does not exist"},
    {"dir_is_a_file", [](const fs::path& r) { makeFile(r / "file"); }, "file", "app.dll", "is not a directory"},
    {"missing_entry", nothing, "in", "other.dll", "not found"},
    {"entry_in_other_case", nothing, "in", "APP.DLL", "not found"},
    {"entry_is_directory", [](const fs::path& r) { fs::create_directories(r / "in/sub.dll"); }, "in", "sub.dll",
     "is not a regular file"},
    {"entry_is_fifo", [](const fs::path& r) { mkfifo((r / "in/pipe.dll").c_str(), 0600); }, "in", "pipe.dll",
     "is not a regular file"},
    {"entry_link_outside", [](const fs::path& r) { makeFile(r / "outside.dll"); fs::create_symlink("../outside.dll", r / "in/l.dll"); },
     "in", "l.dll", "points outside"},
    {"entry_link_broken", [](const fs::path& r) { fs::create_symlink("none.dll", r / "in/l.dll"); }, "in", "l.dll",
     "is broken"},
    {"entry_link_to_directory", [](const fs::path& r) { fs::create_directories(r / "in/d"); fs::create_directory_symlink("d", r / "in/l.dll"); },
     "in", "l.dll", "is not a regular file"},
    // The entry's name.
    {"entry_empty", nothing, "in", "", "empty name"},
    {"entry_absolute", nothing, "in", "/in/app.dll", "absolute path"},
    {"entry_absolute_backslash", nothing, "in", "\\app.dll", "absolute path"},
    {"entry_drive_absolute", nothing, "in", "C:\\app.dll", "drive-qualified"},
    {"entry_drive_relative", nothing, "in", "c:app.dll", "drive-qualified"},
    {"entry_unc", nothing, "in", "\\\\server\\share\\app.dll", "UNC path"},
    {"entry_unc_slashes", nothing, "in", "//server/share/app.dll", "UNC path"},
    {"entry_dotdot", nothing, "in", "../in/app.dll", "'.' or '..'"},
    {"entry_dotdot_backslash", nothing, "in", "sub\\..\\app.dll", "'.' or '..'"},
    {"entry_dot", nothing, "in", "sub/./app.dll", "'.' or '..'"},
    {"entry_dot_dot", nothing, "in", "./../app.dll", "'.' or '..'"},
    {"entry_empty_component", nothing, "in", "sub//app.dll", "empty component"},
    {"entry_trailing_separator", nothing, "in", "app.dll/", "empty component"},
    {"entry_too_long", nothing, "in", std::string(4096, 'a'), "longer than 4095"},
    {"entry_forbidden_character", [](const fs::path& r) { makeFile(r / "in/a?.dll"); }, "in", "a?.dll",
     "does not allow"},
    {"entry_reserved", [](const fs::path& r) { makeFile(r / "in/nul.dll"); }, "in", "nul.dll", "reserves for a device"},
    {"entry_not_utf8", nothing, "in", "\xFF.dll", "not valid UTF-8"},
    // Names found under the directory.
    {"less_than", [](const fs::path& r) { makeFile(r / "in/a<b"); }, "in", "app.dll", "does not allow"},
    {"greater_than", [](const fs::path& r) { makeFile(r / "in/a>b"); }, "in", "app.dll", "does not allow"},
    {"colon", [](const fs::path& r) { makeFile(r / "in/ab:c"); }, "in", "app.dll", "does not allow"},
    {"drive_like_name", [](const fs::path& r) { makeFile(r / "in/c:x"); }, "in", "app.dll", "drive-qualified"},
    {"double_quote", [](const fs::path& r) { makeFile(r / "in/a\"b"); }, "in", "app.dll", "does not allow"},
    {"pipe", [](const fs::path& r) { makeFile(r / "in/sub/a|b"); }, "in", "app.dll", "does not allow"},
    {"question_mark", [](const fs::path& r) { makeFile(r / "in/a?b"); }, "in", "app.dll", "does not allow"},
    {"asterisk", [](const fs::path& r) { makeFile(r / "in/a*b"); }, "in", "app.dll", "does not allow"},
    {"control_character", [](const fs::path& r) { makeFile(r / "in/a\x01z"); }, "in", "app.dll",
     "control character <U+0001>"},
    {"tab", [](const fs::path& r) { makeFile(r / "in/d\tir/x"); }, "in", "app.dll", "control character <U+0009>"},
    {"backslash_in_name", [](const fs::path& r) { makeFile(r / "in/..\\evil.dll"); }, "in", "app.dll",
     "Windows takes as a separator"},
    {"not_utf8", [](const fs::path& r) { makeFile(r / "in/caf\xE9.txt"); }, "in", "app.dll", "not valid UTF-8"},
    {"con", [](const fs::path& r) { makeFile(r / "in/CON"); }, "in", "app.dll", "reserves for a device"},
    {"nul_with_extension", [](const fs::path& r) { makeFile(r / "in/nul.txt"); }, "in", "app.dll", "reserves for a device"},
    {"aux_two_extensions", [](const fs::path& r) { makeFile(r / "in/Aux.tar.gz"); }, "in", "app.dll",
     "reserves for a device"},
    {"com1_in_directory", [](const fs::path& r) { makeFile(r / "in/sub/com1.dll"); }, "in", "app.dll",
     "reserves for a device"},
    {"com_superscript", [](const fs::path& r) { makeFile(r / "in/COM\xC2\xB9"); }, "in", "app.dll",
     "reserves for a device"},
    {"lpt9_directory", [](const fs::path& r) { makeFile(r / "in/LPT9/x"); }, "in", "app.dll", "reserves for a device"},
    {"prn", [](const fs::path& r) { makeFile(r / "in/prn.log"); }, "in", "app.dll", "reserves for a device"},
    {"conout", [](const fs::path& r) { makeFile(r / "in/CONOUT$"); }, "in", "app.dll", "reserves for a device"},
    {"trailing_dot", [](const fs::path& r) { makeFile(r / "in/name."); }, "in", "app.dll", "ending in a dot or a space"},
    {"trailing_space", [](const fs::path& r) { makeFile(r / "in/name "); }, "in", "app.dll",
     "ending in a dot or a space"},
    {"directory_trailing_dot", [](const fs::path& r) { makeFile(r / "in/dir./x"); }, "in", "app.dll",
     "ending in a dot or a space"},
    // Names that Windows would merge.
    {"case_duplicates", [](const fs::path& r) { makeFile(r / "in/Readme.txt"); makeFile(r / "in/README.txt"); },
     "in", "app.dll", "differ only in letter case"},
    {"case_duplicates_non_ascii", [](const fs::path& r) { makeFile(r / "in/\xC3\x84rger"); makeFile(r / "in/\xC3\xA4rger"); },
     "in", "app.dll", "differ only in letter case"},
    {"case_duplicates_in_directories", [](const fs::path& r) { makeFile(r / "in/lib/x.py"); makeFile(r / "in/LIB/X.py"); },
     "in", "app.dll", "differ only in letter case"},
    {"case_duplicate_of_entry", [](const fs::path& r) { makeFile(r / "in/App.dll"); }, "in", "app.dll",
     "differ only in letter case"},
    {"file_and_directory_by_case", [](const fs::path& r) { makeFile(r / "in/data"); makeFile(r / "in/DATA/x"); },
     "in", "app.dll", "Windows cannot create both"},
    // Pairs that a hand-written list of ranges missed: Latin Extended-B, Greek Extended, and
    // the Kelvin sign, which Unicode's case folding takes for k.
    {"case_duplicates_latin_extended_b",
     [](const fs::path& r) { makeFile(r / "in/\xC7\x8D.txt"); makeFile(r / "in/\xC7\x8E.txt"); }, "in", "app.dll",
     "differ only in letter case"},
    {"case_duplicates_greek_extended",
     [](const fs::path& r) { makeFile(r / "in/\xE1\xBC\x88"); makeFile(r / "in/\xE1\xBC\x80"); }, "in", "app.dll",
     "differ only in letter case"},
    {"kelvin_sign_and_k", [](const fs::path& r) { makeFile(r / "in/\xE2\x84\xAA"); makeFile(r / "in/k"); }, "in",
     "app.dll", "differ only in letter case"},
    // A component that may alias a long name's generated short name. (One over 255 units cannot
    // be made on this side at all: list refuses it, tests/host/list_test.cpp.)
    {"short_name_beside_long_name",
     [](const fs::path& r) { makeFile(r / "in/lib/applongname.dll"); makeFile(r / "in/lib/APPLON~1.DLL"); }, "in",
     "app.dll", "form of a short (8.3) name"},
    // Links and other file types.
    {"link_outside_relative", [](const fs::path& r) { makeFile(r / "secret"); fs::create_symlink("../secret", r / "in/s"); },
     "in", "app.dll", "points outside"},
    {"link_outside_absolute", [](const fs::path& r) { makeFile(r / "secret"); fs::create_directories(r / "in/sub"); fs::create_symlink(r / "secret", r / "in/sub/s"); },
     "in", "app.dll", "points outside"},
    {"link_to_directory_outside", [](const fs::path& r) { fs::create_directories(r / "other/d"); makeFile(r / "other/d/f"); fs::create_directory_symlink("../other", r / "in/o"); },
     "in", "app.dll", "points outside"},
    {"link_to_root", [](const fs::path& r) { fs::create_directory_symlink("/", r / "in/root"); }, "in", "app.dll",
     "points outside"},
    {"link_through_outside_and_back", [](const fs::path& r) { fs::create_directory_symlink("..", r / "in/up"); },
     "in", "app.dll", "points outside"},
    {"dangling_link", [](const fs::path& r) { fs::create_symlink("missing", r / "in/dangling"); }, "in", "app.dll",
     "is broken"},
    {"link_cycle", [](const fs::path& r) { fs::create_symlink("b", r / "in/a"); fs::create_symlink("a", r / "in/b"); },
     "in", "app.dll", "is broken"},
    {"link_to_own_parent", [](const fs::path& r) { fs::create_directories(r / "in/sub"); fs::create_directory_symlink("..", r / "in/sub/loop"); },
     "in", "app.dll", "leads back"},
    {"link_to_itself_as_directory", [](const fs::path& r) { fs::create_directory_symlink(".", r / "in/self"); },
     "in", "app.dll", "leads back"},
    // A folder is packed once: 16 levels of two links to the next once made 2^16 copies.
    {"link_to_folder_packed_already",
     [](const fs::path& r) { makeFile(r / "in/data/f"); fs::create_directory_symlink("data", r / "in/alias"); }, "in",
     "app.dll", "symbolic link 'alias' leads to a folder that is packed already, as 'data'"},
    {"diamond_of_links",
     [](const fs::path& r) {
       // Levels 0 to 15 each hold a file and two links to the next level. Following both links
       // everywhere would reach level 16 by 2 x 2 x ... = 65,536 routes, though there are just 17
       // folders on disk.
       for (int level = 0; level < 16; ++level) {
         const fs::path here = r / "in/d" / std::to_string(level);
         fs::create_directories(here);
         makeFile(here / "f");
         // A relative target is resolved from the folder that holds the link, so "../1" inside
         // in/d/0 means in/d/1. That folder does not exist yet at this point, which is fine
         // because creating a symlink does not check its target.
         for (const char* side : {"a", "b"}) fs::create_directory_symlink("../" + std::to_string(level + 1), here / side);
       }
       // Gives the links of level 15 a real target. Without it they would dangle, and the row
       // could end in the refusal for a broken link instead.
       makeFile(r / "in/d/16/f");
     },
     "in", "app.dll", "is packed already"},
    {"fifo", [](const fs::path& r) { fs::create_directories(r / "in/sub"); mkfifo((r / "in/sub/pipe").c_str(), 0600); },
     "in", "app.dll", "is not a regular file, a directory or a link to one"},
};

// The label replaces gtest's running number, so a failure names its case and one row can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Pack, PackRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// A chain of 20,000 folders, each with a link to the next, reached only through the links
// (their own places are left out): the walk stops where the names would pass the launcher's
// limit, long before the end, and never runs out of stack.
TEST(PackWalk, StopsAtTheNameLimitOnALongChainOfLinks) {
  ScratchDir root;
  writeFile(root / "in/app.dll", std::string("MZ"));
  constexpr int kLength = 20000;
  // Folder i holds a single link n to folder i + 1. Each link is made one round before its target,
  // and the last one waits for the folder created after the loop.
  for (int i = 0; i < kLength; ++i) {
    fs::create_directories(root / "in/c" / std::to_string(i));
    fs::create_directory_symlink("../" + std::to_string(i + 1), root / "in/c" / std::to_string(i) / "n");
  }
  fs::create_directories(root / "in/c" / std::to_string(kLength));
  // The sole way into the chain once /c/ is excluded. Names then grow as start, start/n,
  // start/n/n, two characters a link: 5 + 2 x 2045 = 4095, so the limit comes after about a tenth
  // of the 20,000 folders.
  fs::create_directory_symlink("c/0", root / "in/start");
  // The exclusion matters to the result: were the folders under c packed in their own places, the
  // links would lead to folders packed already, which is a different refusal. The output path lies
  // outside in, so it cannot become part of the payload.
  const ToolResult r = runTool({"pack", (root / "in").string(), "--entry", "app.dll", "--no-check", "--exclude",
                                "/c/", "-o", (root / "x.blk").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The exact text tells the intended stop from another failure that also ends with exit code 1.
  EXPECT_NE(r.err.find("the names of the files in it would be longer than 4095 characters"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "x.blk"));
}

// The dependency check on crafted DLLs: what a hostile import or export table is held to,
// and the modules that export forwarders name, followed like imports.
struct DependencyCase {
  const char* label;
  void (*setup)(const fs::path& in);  // writes app.dll and what else the payload holds
  int exitCode;
  std::vector<std::string> messages;  // each part of the output
  std::string absent;                 // what must not be in it, or ""
};

// Numbering starts at 0, so a count of 3000 gives missing0.dll to missing2999.dll. With 20 names
// shown, missing19.dll is the last one printed, missing20.dll must not appear, and 2980 are left
// to be counted.
std::vector<std::string> numberedModules(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("missing" + std::to_string(i) + ".dll");
  return names;
}

class DependencyBoundTest : public ::testing::TestWithParam<DependencyCase> {};

// Runs without --no-check, so the crafted import and export tables are really read. Unlike in the
// refusal test, no app.dll is prepared here; a setup that forgets it would test a missing entry
// instead.
TEST_P(DependencyBoundTest, ChecksAsTheLoaderWould) {
  const DependencyCase& c = GetParam();
  ScratchDir root;
  c.setup(root / "in");
  const ToolResult r = runTool({"pack", (root / "in").string(), "--entry", "app.dll", "-o", (root / "x.blk").string(),
                                "--quiet"});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // An empty list passes, which suits the row that expects success.
  for (const std::string& message : c.messages) EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  // The guard is needed because find("") returns 0 and not npos, so a row with nothing to exclude
  // would otherwise fail.
  if (!c.absent.empty()) EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
  // Checks both directions: a block must exist after success and must not exist after a refusal.
  EXPECT_EQ(fs::exists(root / "x.blk"), c.exitCode == 0);
}

// The length rows sit on both sides of the limit with ".dll" counted: 256 + 4 = 260 is accepted as
// a name and reported missing, 257 + 4 = 261 makes the table damaged. A forwarder names its module
// without the extension, so its 257 letters also come to 261. The overlong import must not be
// echoed in the message, hence the absent text.
const DependencyCase kDependencyCases[] = {
    // 65,535 missing imports once made a 135 MB message: 20 are named, the rest counted.
    {"many_missing_imports", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll(numberedModules(3000))); },
     1, {"app.dll -> missing0.dll\n", "app.dll -> missing19.dll\n", "and 2980 more missing DLLs"}, "missing20.dll"},
    {"twenty_missing_imports", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll(numberedModules(20))); },
     1, {"app.dll -> missing19.dll\n"}, "more missing"},
    {"import_name_of_261", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll({std::string(257, 'n') + ".dll"})); },
     1, {"unusable: app.dll: 'app.dll' is damaged: a module name of the import table is longer than 260 characters"},
     std::string(257, 'n')},
    {"import_name_of_260", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll({std::string(256, 'n') + ".dll"})); },
     1, {"app.dll -> " + std::string(256, 'n') + ".dll\n"}, "unusable"},
    {"forwarder_name_of_261", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll({}, {std::string(257, 'n') + ".f"})); },
     1, {"an export forwarder names a module longer than 260 characters"}, ""},
    // A forwarder's module is needed and walked in turn: helper.dll's own import is missing.
    {"forwarder_followed",
     [](const fs::path& in) {
       // helper is forwarded to twice, once by name and once by ordinal. The chain must show it as
       // a plain link, because the forwarder remark is expected where the missing module itself
       // was named by a forwarder.
       writeFile(in / "app.dll", craftedDll({"kernel32.dll"}, {"helper.Work", "KERNEL32.Sleep", "helper.#3"}));
       // helper.dll exists, so the fault lies one step further on: deep.dll is never written.
       writeFile(in / "helper.dll", craftedDll({"deep.dll"}));
     },
     1, {"app.dll -> helper.dll -> deep.dll\n"}, "helper.dll (an export forwarder's)"},
    {"forwarder_missing", [](const fs::path& in) { writeFile(in / "app.dll", craftedDll({}, {"gone.Work"})); },
     1, {"app.dll -> gone.dll (an export forwarder's)"}, ""},
    {"forwarder_present",
     [](const fs::path& in) {
       // No file is written for the api-ms-win name, yet the row expects exit code 0, so that name
       // must not count as missing.
       writeFile(in / "app.dll", craftedDll({}, {"helper.Work", "api-ms-win-core-synch-l1-2-0.Sleep"}));
       writeFile(in / "helper.dll", craftedDll({}));
     },
     0, {}, ""},
    // A deep chain shows its ends and counts the links between.
    {"deep_chain",
     [](const fs::path& in) {
       writeFile(in / "app.dll", craftedDll({"d0.dll"}));
       // Writes d0.dll to d29.dll, each importing the next, so d30.dll is the missing one. The
       // chain has 32 modules: app.dll and d0 to d6 are shown (8), d7 to d21 are counted (15), and
       // d22 to d30 are shown (9). d10.dll falls in the counted part and must not be printed.
       for (int i = 0; i < 30; ++i)
         writeFile(in / ("d" + std::to_string(i) + ".dll"), craftedDll({"d" + std::to_string(i + 1) + ".dll"}));
     },
     1, {"app.dll -> d0.dll -> d1.dll -> d2.dll -> d3.dll -> d4.dll -> d5.dll -> d6.dll -> (15 more) -> d22.dll",
         "-> d29.dll -> d30.dll\n"},
     "d10.dll"},
};

INSTANTIATE_TEST_SUITE_P(Pack, DependencyBoundTest, ::testing::ValuesIn(kDependencyCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
