// The benchmark's Windows programs do what the numbers assume: the reference unpacker writes
// exactly the block's files and removes them, the runner reports every run and refuses wrong
// exit codes and leftovers, the application host reaches the bench DLL's entry by ordinal.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "attached_data/format.h"
#include "tests/host/blocks/block_builder.h"
#include "tests/windows/support/process.h"

using namespace testsupport;
namespace af = attached_format;
namespace fs = std::filesystem;

namespace {

// The macro has to expand to a wide string literal, since std::wstring takes no narrow one.
std::wstring benchProgram(const wchar_t* name) { return std::wstring(TARVEX_BENCH_BIN_DIR) + L"\\" + name; }

// The name is relative to the unpack root and serves twice: as the entry name in the block's index
// and as the key compared with what readTree finds, so both sides must spell it the same way.
struct FixtureFile {
  std::wstring name;  // '\' separated
  std::string bytes;
};

// A block of `files` in order; the content split over `frames` zstd frames with a skippable
// frame between each two.
std::string makeBlock(const std::vector<FixtureFile>& files, int frames = 1) {
  std::string index, content;
  for (size_t i = 0; i < files.size(); ++i) {
    // On Windows wchar_t is one UTF-16 unit, so copying unit by unit changes nothing.
    const std::u16string name(files[i].name.begin(), files[i].name.end());
    // The unpacker stops at the entry that carries the last flag and then fails if index bytes
    // follow it, so exactly the final entry may have it. With no files the index stays empty, and
    // the unpacker enters its loop not once.
    index += testblocks::entry(i + 1 == files.size() ? af::kFlagLast : 0, files[i].bytes.size(), name);
    content += files[i].bytes;
  }
  std::string data;
  // Adding one makes `frames` pieces enough for any size. The sample files hold 436150 bytes: in
  // three frames a part is 145383 + 1 = 145384 bytes and the last frame takes the remaining
  // 145382. Both cuts fall inside a\b\sibling.bin, so a reader has to cross a frame boundary, and
  // the skippable frame there, in the middle of a file.
  const size_t part = content.size() / static_cast<size_t>(frames) + 1;
  for (int f = 0; f < frames; ++f) {
    if (f) data += testblocks::skippableFrame("xyz");
    // substr throws when its start lies past the end, which the min prevents for tiny contents.
    // One byte over three frames gives parts of 1 and starts 0, 1 and 2; the last is pulled back
    // to 1, and the second and third frames are empty.
    data += testblocks::frame(content.substr(std::min(content.size(), f * part), part));
  }
  return testblocks::block(index, data);
}

// The bytes depend on size and seed alone, so a failing run can be repeated exactly. The unsigned
// arithmetic wraps by definition.
std::string patterned(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Where bits 16 and up divide by 7 the byte is bits 8 to 15 of x, so any value can occur;
    // otherwise it is one of a, b, c and d. The content is thus compressible but not plain text.
    c = static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (x >> 24) % 4);
  }
  return s;
}

// Built once and shared, so the block and the expected tree come from the same bytes. The call
// counts in LauncherCalls depend on this list: six files, and five directories that deep.txt alone
// brings into being. A change of the names, or of their order, can change those counts.
const std::vector<FixtureFile>& sampleFiles() {
  static const std::vector<FixtureFile> files = {
      {L"bench_app.dll", patterned(5000, 1)},
      {L"a\\b\\c\\d\\e\\deep.txt", patterned(77, 2)},
      {L"a\\b\\sibling.bin", patterned(300000, 3)},  // spans several output buffers
      {L"a\\empty.txt", ""},
      {L"top.dat", patterned(131072, 4)},            // exactly one output buffer's worth
      {L"a\\b\\c\\other.py", patterned(1, 5)},
  };
  return files;
}

std::map<std::wstring, std::string> readTree(const fs::path& root) {
  std::map<std::wstring, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are passed over, so comparing two such maps finds missing, extra and altered
    // files but says nothing of an empty directory.
    if (e.is_regular_file()) out[fs::relative(e.path(), root).wstring()] = readFileBytes(e.path());
  }
  return out;
}

}  // namespace

struct UnpackCase {
  int frames;
  bool read;  // the data part read in chunks rather than mapped
};

class ReferenceUnpackerFrames : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(ReferenceUnpackerFrames, WritesExactlyTheFilesOfTheBlock) {
  ScratchDir dir(L"ref");
  writeFileBytes(dir.path() / L"block", makeBlock(sampleFiles(), GetParam().frames));
  // Only named here, not made: the unpacker creates its root itself and fails if it is already
  // there.
  const fs::path out = dir.path() / L"out";
  std::vector<std::wstring> args = {L"x", (dir.path() / L"block").wstring(), L"--keep", out.wstring()};
  if (GetParam().read) args.push_back(L"--read");
  ProcessResult r = runProcess(benchProgram(L"tarvex_reference_unpacker.exe"), args);
  ASSERT_TRUE(r.started);
  // This has to stop the test, because readTree throws when the output directory does not exist.
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::map<std::wstring, std::string> want;
  for (const FixtureFile& f : sampleFiles()) want[f.name] = f.bytes;
  EXPECT_EQ(readTree(out), want);
}

INSTANTIATE_TEST_SUITE_P(FramesAndInput, ReferenceUnpackerFrames,
                         ::testing::Values(UnpackCase{1, false}, UnpackCase{3, false},
                                           UnpackCase{1, true}, UnpackCase{3, true}));

TEST(ReferenceUnpacker, RemovesEverythingItMadeUnderTemp) {
  ScratchDir dir(L"ref");
  writeFileBytes(dir.path() / L"block", makeBlock(sampleFiles()));
  const fs::path temp = dir.path() / L"temp";
  // The unpacker makes only its own reference_<pid> folder, so the folder above it must exist
  // before the run.
  fs::create_directories(temp);
  ProcessOptions options;
  options.tempDir = temp.wstring();
  ProcessResult r = runProcess(benchProgram(L"tarvex_reference_unpacker.exe"),
                               {L"x", (dir.path() / L"block").wstring()}, options);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_TRUE(listDirectory(temp).empty());
}

// The launcher's call table counts the calls of the launcher's own code: every file made and
// deleted, and, at the end of a run, no listing but the emptied target directory's; the removal
// that a console handler uses lists every directory instead. Nothing stays either way.
long long callsOf(const std::string& table, const std::string& kind) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // A match at position 0 means the line begins with the kind. The space after it keeps "list"
    // from matching a longer word that starts the same way.
    if (line.rfind("phase " + kind + " ", 0) != 0) continue;
    // The count is the last number before " calls". In "phase list 0.4 ms 12 calls", `end` is the
    // space after 12, `start` the space before it, and the substring between them is "12". Padding
    // in front of the number does not matter.
    const size_t end = line.rfind(" calls");
    const size_t start = line.rfind(' ', end - 1);
    return std::stoll(line.substr(start + 1, end - start - 1));
  }
  // No real count is negative, so a missing row fails the comparison instead of passing for zero
  // calls.
  return -1;
}

TEST(LauncherCalls, CountsTheLauncherOwnCallsAndLeavesNothing) {
  ScratchDir dir(L"calls");
  writeFileBytes(dir.path() / L"block", makeBlock(sampleFiles(), 3));
  const fs::path temp = dir.path() / L"temp";
  fs::create_directories(temp);
  ProcessOptions options;
  options.tempDir = temp.wstring();
  const long long files = static_cast<long long>(sampleFiles().size());
  for (const bool byName : {true, false}) {
    std::vector<std::wstring> args = {L"x", (dir.path() / L"block").wstring()};
    if (!byName) args.push_back(L"--tree-removal");
    ProcessResult r = runProcess(benchProgram(L"tarvex_bench_launcher_calls.exe"), args, options);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(listDirectory(temp).empty());
    EXPECT_EQ(callsOf(r.err, "create file"), files) << r.err;
    // Deleted through a handle, or by an open that deletes at its close.
    EXPECT_EQ(callsOf(r.err, "delete file") + callsOf(r.err, "open to delete"), files) << r.err;
    // The target, then a\b\c\d\e asked and missing down to a, then a, b, c, d, e made.
    EXPECT_EQ(callsOf(r.err, "make directory"), 1 + 4 + 5) << r.err;
    // One batch and the end of its listing for each directory listed: by name the emptied
    // target directory alone, by the tree the target directory and a, b, c, d, e.
    EXPECT_EQ(callsOf(r.err, "list"), byName ? 2 : 2 * 6) << r.err;
  }
}

// `what` only labels a failed check; `message` is a part of the text expected on standard error.
struct BadBlock {
  const char* what;
  std::string block;
  const char* message;
};

TEST(ReferenceUnpacker, RefusesWhatNoValidBlockHolds) {
  const std::string good = makeBlock(sampleFiles());
  std::string badFlags = good;
  // The edits here rely on fixed positions in the block: the index size at byte 0, the data size
  // at byte 8 and the first entry's flags at byte 16. A change of the header's layout must be
  // followed here.
  af::writeLe32(reinterpret_cast<unsigned char*>(&badFlags[16]), 8);
  std::string shortData = good;  // the data part ends before the files are complete
  // The header still passes its check. The decompressor then gets 40 bytes for a first file of
  // 5000, and refill finds no more input, both mapped and read.
  af::writeLe64(reinterpret_cast<unsigned char*>(&shortData[8]), 40);
  std::string indexPastEnd = good;
  // An index as long as the whole block cannot fit behind the header.
  af::writeLe64(reinterpret_cast<unsigned char*>(&indexPastEnd[0]), good.size());
  const std::vector<BadBlock> cases = {
      {"shorter than a header", std::string(8, '\0'), "not an attached data block"},
      {"index past the end", indexPastEnd, "not an attached data block"},
      {"flags above 7", badFlags, "malformed index entry"},
      {"data part cut short", shortData, "the data part ends before the last file"},
  };
  for (const BadBlock& c : cases) {
    for (const bool read : {false, true}) {
      // A fresh folder for each run: the bad flags and the short data are noticed only after the
      // output directory was made, and a second run into the same one would fail at creating it,
      // with another message.
      ScratchDir dir(L"ref");
      writeFileBytes(dir.path() / L"block", c.block);
      std::vector<std::wstring> args = {L"x", (dir.path() / L"block").wstring(), L"--keep",
                                        (dir.path() / L"out").wstring()};
      if (read) args.push_back(L"--read");
      ProcessResult r = runProcess(benchProgram(L"tarvex_reference_unpacker.exe"), args);
      EXPECT_EQ(r.exitCode, 2u) << c.what << (read ? " (read)" : " (mapped)");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
  }
  ProcessResult missing = runProcess(benchProgram(L"tarvex_reference_unpacker.exe"),
                                     {L"x", L"Z:\\no\\such\\block"});
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
  // The block is missing here too, so getting the usage text shows that options are checked before
  // the block is opened.
  ProcessResult badOption = runProcess(benchProgram(L"tarvex_reference_unpacker.exe"),
                                       {L"x", L"Z:\\no\\such\\block", L"--fast"});
  EXPECT_EQ(badOption.exitCode, 2u);
  EXPECT_NE(badOption.err.find("usage"), std::string::npos) << badOption.err;
}

namespace {

// `entryUs` means something only when `hasEntry` is set; otherwise parseRunner leaves it 0.
struct RunLine {
  double wallUs;
  bool hasEntry;
  double entryUs;
  unsigned long exitCode;
};

// Lines that do not have the form of a run's report are skipped silently, so callers check the
// number of lines returned.
std::vector<RunLine> parseRunner(const std::string& out) {
  std::vector<RunLine> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string rep, k1, k2, k3, k4, entry;
    int i;
    RunLine r{};
    unsigned long long peak;
    // The entry time is read as text because it may be "-", which would stop a numeric read and
    // lose the rest of the line. The peak is read only to get past it.
    if (!(fields >> rep >> i >> k1 >> r.wallUs >> k2 >> entry >> k3 >> peak >> k4 >> r.exitCode) || rep != "rep") continue;
    r.hasEntry = entry != "-";
    if (r.hasEntry) r.entryUs = std::stod(entry);
    lines.push_back(r);
  }
  return lines;
}

ProcessResult runRunner(std::vector<std::wstring> args) {
  // The runner parses from argv[1] on, so the first place needs a filler.
  args.insert(args.begin(), L"runner");
  return runProcess(benchProgram(L"tarvex_bench_runner.exe"), args);
}

}  // namespace

struct ExitCase {
  const wchar_t* programExit;
  const wchar_t* expect;
  DWORD runnerExit;
};

TEST(BenchRunner, ReportsEveryRunAndChecksTheExitCode) {
  // 300 does not fit in one byte and would come back as 44 if the code were cut to eight bits.
  const std::vector<ExitCase> cases = {
      {L"0", L"0", 0}, {L"7", L"7", 0}, {L"7", L"0", 1}, {L"300", L"300", 0}};
  for (const ExitCase& c : cases) {
    ProcessResult r = runRunner({L"--reps", L"3", L"--warmup", L"0", L"--expect", c.expect, L"--",
                                 benchProgram(L"tarvex_bare_process.exe"), c.programExit});
    EXPECT_EQ(r.exitCode, c.runnerExit) << r.err;
    const std::vector<RunLine> lines = parseRunner(r.out);
    // Three lines are due even where the code is wrong: the runner notes the mismatch, goes on
    // with its runs and returns 1 only at the end.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (const RunLine& l : lines) {
      EXPECT_GT(l.wallUs, 0.0);
      EXPECT_FALSE(l.hasEntry);
      EXPECT_EQ(l.exitCode, std::wcstoul(c.programExit, nullptr, 10));
    }
  }
}

TEST(BenchRunner, TimesTheWayToTheApplicationsEntry) {
  ScratchDir dir(L"run");
  ProcessResult r = runRunner({L"--reps", L"2", L"--stamp", (dir.path() / L"stamp").wstring(),
                               L"--", benchProgram(L"tarvex_bench_app_host.exe"),
                               benchProgram(L"bench_app.dll")});
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  const std::vector<RunLine> lines = parseRunner(r.out);
  // The default warm-up run comes first and prints no line, so three starts give two lines.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const RunLine& l : lines) {
    ASSERT_TRUE(l.hasEntry);
    EXPECT_GT(l.entryUs, 0.0);
    // Both times count from the same reading before CreateProcessW, on one clock, and the entry is
    // reached before the wait for the process ends.
    EXPECT_LE(l.entryUs, l.wallUs);
  }
  // A program that never reaches the bench DLL leaves no stamp: the runner says so.
  ProcessResult none = runRunner({L"--reps", L"1", L"--stamp", (dir.path() / L"stamp").wstring(),
                                  L"--", benchProgram(L"tarvex_bare_process.exe")});
  // The stamp path is the one used above, where a file from the last run remains. The runner
  // deletes it before each start, so an earlier value cannot stand in for the missing one.
  EXPECT_EQ(none.exitCode, 1u);
  EXPECT_NE(none.err.find("no entry stamp"), std::string::npos) << none.err;
}

TEST(BenchRunner, RefusesARunThatLeavesFilesInItsTemporaryFolder) {
  ScratchDir dir(L"run");
  writeFileBytes(dir.path() / L"block", makeBlock(sampleFiles()));
  // The runner makes this folder itself when given --temp.
  const fs::path temp = dir.path() / L"temp";
  ProcessResult r = runRunner({L"--reps", L"1", L"--warmup", L"0", L"--temp", temp.wstring(), L"--",
                               benchProgram(L"tarvex_reference_unpacker.exe"),
                               (dir.path() / L"block").wstring(), L"--keep", (temp / L"kept").wstring()});
  EXPECT_EQ(r.exitCode, 1u);
  // Only the folder's direct entries are counted, so the kept directory is one, whatever it holds.
  EXPECT_NE(r.err.find("left 1 entries"), std::string::npos) << r.err;
  EXPECT_TRUE(listDirectory(temp).empty()) << "the runner clears what was left";
}

// --clear empties a folder of the program's own (a cache launcher's) before the runs and after
// each, as a first start finds it, and a run that leaves something there is no failure.
TEST(BenchRunner, ClearsTheGivenFolderAroundEveryRun) {
  ScratchDir dir(L"run");
  writeFileBytes(dir.path() / L"block", makeBlock(sampleFiles()));
  const fs::path cache = dir.path() / L"cache";
  fs::create_directories(cache / L"old");
  writeFileBytes(cache / L"old" / L"left", "from an earlier run");
  // Each run keeps its files in the same directory, and the unpacker fails when that exists. The
  // second run can therefore succeed only if the folder was emptied after the first.
  ProcessResult r = runRunner({L"--reps", L"2", L"--warmup", L"0", L"--clear", cache.wstring(), L"--",
                               benchProgram(L"tarvex_reference_unpacker.exe"),
                               (dir.path() / L"block").wstring(), L"--keep", (cache / L"kept").wstring()});
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(parseRunner(r.out).size(), 2u) << r.out;
  // Clearing removes the entries and leaves the folder itself.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(listDirectory(cache).empty()) << "what each run kept, and what was there before, is gone";
}

TEST(BenchRunner, BadCommandLinesAreUsageErrors) {
  // In order: no program, a count below the range, an option without its value, an unknown option,
  // and no program again. The unknown option needs a value, because a missing one is reported
  // before the name is looked at.
  const std::vector<std::vector<std::wstring>> cases = {
      {}, {L"--reps", L"0", L"--", L"x.exe"}, {L"--reps"}, {L"--bogus", L"1", L"--", L"x.exe"},
      {L"--reps", L"2"}};
  for (const auto& args : cases) {
    ProcessResult r = runRunner(args);
    EXPECT_EQ(r.exitCode, 2u) << r.err;
    EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
  }
}

TEST(BenchApplicationHost, CallsOrdinalOneAndWritesTheStampOnlyWhenAsked) {
  ScratchDir dir(L"app");
  const fs::path stamp = dir.path() / L"stamp";
  ProcessOptions withStamp;
  withStamp.env = {{L"TARVEX_BENCH_STAMP", stamp.wstring()}};
  ProcessResult r = runProcess(benchProgram(L"tarvex_bench_app_host.exe"),
                               {L"host", benchProgram(L"bench_app.dll")}, withStamp);
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  const std::string text = readFileBytes(stamp);
  EXPECT_FALSE(text.empty());
  // The stamp is a decimal counter value, the form that the runner's readStamp parses.
  EXPECT_GT(std::stoll(text), 0);
  // Without this the file of the first run would still be there when the second is checked for
  // leaving none.
  fs::remove(stamp);
  ProcessOptions without;
  without.env = {{L"TARVEX_BENCH_STAMP", L""}};
  r = runProcess(benchProgram(L"tarvex_bench_app_host.exe"), {L"host", benchProgram(L"bench_app.dll")}, without);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(fs::exists(stamp));
  // An image without export ordinal 1 is refused.
  r = runProcess(benchProgram(L"tarvex_bench_app_host.exe"), {L"host", benchProgram(L"tarvex_bare_process.exe")});
  EXPECT_EQ(r.exitCode, 2u);
}
