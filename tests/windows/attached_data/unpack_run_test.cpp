// Whole launcher runs over crafted blocks: every way in which unpacking ends a run, with its
// exact text, its stream and its exit code, and what stays on disk afterwards. Each run gets a
// temporary folder of its own, so the target directory it made (if any) is the one
// onefile_* entry there.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "tests/host/blocks/test_blocks.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using testblocks::Bytes;

const std::string kHeaderError = "Error, couldn't find attached data header.\r\n";
const std::string kDecodeError = "Error, couldn't decode attached data.\r\n";

fs::path launcherFor(const std::string& caseName) {
  return fs::path(widen(TARVEX_TEST_LAUNCHER_DIR)) / widen("unpack_" + caseName + ".exe");
}

// Every file below `root`, by its path relative to it, with its bytes.
std::map<std::wstring, std::string> readTree(const fs::path& root) {
  std::map<std::wstring, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) files[fs::relative(item.path(), root).wstring()] = readFileBytes(item.path());
  return files;
}

// The target directories that a run left in its temporary folder.
std::vector<fs::path> targetDirectories(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const std::wstring& name : listDirectory(temp))
    if (name.rfind(L"onefile_", 0) == 0) found.push_back(temp / name);
  return found;
}

struct LauncherRun {
  ProcessResult result;
  std::vector<fs::path> targets;
};

LauncherRun runLauncher(const std::string& caseName, const fs::path& temp) {
  const fs::path exe = launcherFor(caseName);
  ProcessOptions options;
  options.tempDir = temp.wstring();
  // A child that took itself for a parent would start children without end: a run that
  // takes long is a failure of its own.
  options.timeoutMs = 60000;
  LauncherRun run;
  run.result = runProcess(exe.wstring(), {exe.wstring()}, options);
  run.targets = targetDirectories(temp);
  return run;
}

// What a file below the target directory must hold: exactly `content`, or (partial) a prefix
// of it made of whole 32 KiB chunks, shorter than the whole.
struct FileCheck {
  std::wstring name;
  std::string content;
  bool partial = false;
};

struct FailureRow {
  std::string caseName;
  std::string out;                                           // exact standard output
  std::function<std::string(const fs::path& target)> err;    // exact standard error
  bool targetMade;                                           // the target directory exists after the run
  std::vector<FileCheck> files;                              // every file below it
};

std::function<std::string(const fs::path&)> noText() {
  return [](const fs::path&) { return std::string(); };
}

std::vector<FailureRow> failureRows() {
  const std::string first = testblocks::firstContent();
  const std::string second = testblocks::secondContent();
  const std::string big = testblocks::bigContent();
  std::vector<FailureRow> rows = {
      // The header checks, in their order.
      {"header_short", kHeaderError, noText(), false, {}},
      {"header_index_past_end", kHeaderError, noText(), false, {}},
      {"header_data_past_end", kHeaderError, noText(), false, {}},
      // Entries that break the entry rules: refused before anything is created.
      {"entry_flags_8", kHeaderError, noText(), false, {}},
      {"entry_name_empty", kHeaderError, noText(), false, {}},
      {"entry_name_past_end", kHeaderError, noText(), false, {}},
      {"entry_name_unterminated", kHeaderError, noText(), false, {}},
      {"entry_second_name_empty", kHeaderError, noText(), false, {}},
      {"entry_target_path_too_long", kHeaderError, noText(), false, {}},
      // The parent reads its whole index before it creates anything: a fault in a later entry,
      // a second name or an index that its last entry does not use up exactly leaves nothing.
      {"flag2_first_entry", kHeaderError, noText(), false, {}},
      {"flag2_second_entry", kHeaderError, noText(), false, {}},
      {"index_without_last_entry", kHeaderError, noText(), false, {}},
      {"index_bytes_after_last_entry", kHeaderError, noText(), false, {}},
      // Names that the launcher refuses, in the second entry: nothing written anywhere, the
      // first entry's file included.
      {"name_outside", kHeaderError, noText(), false, {}},
      {"name_device", kHeaderError, noText(), false, {}},
      // A target file that cannot be created (its parent is a file): standard error, with its path.
      {"open_fails", "",
       [](const fs::path& target) {
         return "Error, failed to open '" + narrow(target.wstring()) + "\\a\\b' for writing.\r\n";
       },
       true, {{L"a", first}}},
      // The data part does not give the files: what was written stays, the file in progress
      // holds whole chunks of what was decoded, and never a wrong byte.
      {"decode_data_ends_at_frame", kDecodeError, noText(), true,
       {{L"a.bin", first}, {L"b.txt", second.substr(0, testblocks::kSecondContentInFrame)}}},
      {"decode_data_cut_in_frame", kDecodeError, noText(), true, {{L"a.bin", first}, {L"big.bin", big, true}}},
      {"decode_window_too_large", kDecodeError, noText(), true, {{L"a.bin", ""}}},
      {"decode_checksum_mismatch", kDecodeError, noText(), true, {{L"a.bin", ""}}},
      {"decode_checksum_after_window_boundary", kDecodeError, noText(), true,
       {{L"a.bin", first}, {L"w.txt", testblocks::boundaryContent().substr(1000, testblocks::kBoundaryFileSize)}}},
      {"decode_not_zstd", kDecodeError, noText(), true, {{L"a.bin", ""}}},
      {"decode_no_data", kDecodeError, noText(), true, {{L"a.bin", ""}}},
  };
  return rows;
}

class UnpackFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(UnpackFailure, EndsTheRunWithItsMessageAndLeavesWhatWasWritten) {
  const FailureRow& row = GetParam();
  ScratchDir temp(L"tmp");
  const LauncherRun run = runLauncher(row.caseName, temp.path());
  ASSERT_TRUE(run.result.started) << run.result.startError;
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 2u);
  ASSERT_EQ(run.targets.size(), row.targetMade ? 1u : 0u);
  const fs::path target = row.targetMade ? run.targets[0] : fs::path();
  EXPECT_EQ(run.result.out, row.out);
  EXPECT_EQ(run.result.err, row.err(target));
  if (!row.targetMade) {
    // Nothing anywhere in the run's temporary folder, where a name leading outside would land.
    EXPECT_EQ(listDirectory(temp.path()), std::vector<std::wstring>{});
    return;
  }

  const auto files = readTree(target);
  ASSERT_EQ(files.size(), row.files.size());
  for (const FileCheck& check : row.files) {
    const auto found = files.find(check.name);
    ASSERT_NE(found, files.end()) << narrow(check.name);
    const std::string& actual = found->second;
    if (!check.partial) {
      EXPECT_EQ(actual.size(), check.content.size()) << narrow(check.name);
      EXPECT_TRUE(actual == check.content) << narrow(check.name) << ": content differs";
      continue;
    }
    EXPECT_LT(actual.size(), check.content.size()) << narrow(check.name);
    EXPECT_EQ(actual.size() % 32768, 0u) << narrow(check.name);
    EXPECT_TRUE(actual == check.content.substr(0, actual.size())) << narrow(check.name) << ": not a prefix";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackFailure, ::testing::ValuesIn(failureRows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.caseName; });

TEST(UnpackRun, ValidBlockGoesOnToTheChildAndTheDirectoryIsRemoved) {
  // The first file is no DLL: the child, having recognised its parent and found the same
  // target directory, fails to load it; the parent passes the exit code on and cleans up.
  ScratchDir temp(L"tmp");
  const LauncherRun run = runLauncher("valid_not_a_dll", temp.path());
  ASSERT_TRUE(run.result.started) << run.result.startError;
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 2u);
  EXPECT_EQ(run.result.out, "");
  EXPECT_TRUE(std::regex_match(run.result.err, std::regex(R"(Error, load DLL\. \(\[Error \d+\] [^\r\n]*\)\r\n)")))
      << run.result.err;
  EXPECT_TRUE(run.targets.empty());
}

TEST(UnpackRun, EmptyIndexLeavesTheChildWithoutApplicationDll) {
  ScratchDir temp(L"tmp");
  const LauncherRun run = runLauncher("valid_empty_index", temp.path());
  ASSERT_TRUE(run.result.started) << run.result.startError;
  ASSERT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.exitCode, 2u);
  EXPECT_EQ(run.result.out, "Error, attached data holds no application DLL.\r\n");
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.targets.empty());
}

}  // namespace
