// The end of a run's removal: what was unpacked goes by name first, then removeTree over the
// target directory takes what is left, with its retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "attached_data/directories.h"
#include "attached_data/header.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "attached_data/unpacked_removal.h"
#include "base/file_calls.h"
#include "launcher/cleanup.h"
#include "tests/host/blocks/test_blocks.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using testblocks::Bytes;

// The path as given, without the "\\?\" in which the launcher hands paths to the system.
std::wstring plain(const wchar_t* path) {
  std::wstring p = path;
  return p.rfind(L"\\\\?\\", 0) == 0 ? p.substr(4) : p;
}

bool atOrBelow(const std::wstring& path, const std::wstring& directory) {
  return path == directory || path.rfind(directory + L"\\", 0) == 0;
}

// What the seams saw: the paths deleted and removed, the listings opened.
std::vector<std::wstring> deleted;
std::vector<std::wstring> removedDirectories;
int listings = 0;
int directoriesMade = 0;
// Directories that the file system, through the seam, reports as junctions.
std::set<std::wstring> linked;
// Sharing violations still to come for mid.bin.
std::atomic<int> violations{0};

BOOL WINAPI recordingDelete(LPCWSTR path) {
  deleted.push_back(plain(path));
  if (plain(path).size() >= 8 && plain(path).substr(plain(path).size() - 8) == L"\\mid.bin" && violations.fetch_sub(1) > 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return DeleteFileW(path);
}
BOOL WINAPI recordingRemoveDirectory(LPCWSTR path) {
  removedDirectories.push_back(plain(path));
  return RemoveDirectoryW(path);
}
HANDLE WINAPI countingFindFirst(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
  ++listings;
  return FindFirstFileW(pattern, found);
}
int directoriesAskedAgain = 0;
BOOL WINAPI countingCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  const BOOL made = CreateDirectoryW(path, security);
  if (made) ++directoriesMade;
  if (!made && GetLastError() == ERROR_ALREADY_EXISTS) ++directoriesAskedAgain;
  return made;
}
DWORD WINAPI attributesWithLinks(LPCWSTR path) {
  if (linked.count(plain(path))) return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileAttributesW(path);
}

class UnpackedRemoval : public ::testing::Test {
 protected:
  ScratchDir scratch_{L"unpacked"};
  fs::path target_ = scratch_.path() / L"target";
  Bytes block_;  // alive as long as the walk's index is read

  void SetUp() override {
    resetLauncherState(target_);
    deleted.clear();
    removedDirectories.clear();
    listings = 0;
    directoriesMade = 0;
    directoriesAskedAgain = 0;
    linked.clear();
    violations = 0;
  }
  void TearDown() override { resetLauncherState(target_); }

  // Unpacks `names` (each file holds its own name) as the parent does.
  void unpack(const std::vector<std::string>& names) {
    Bytes index, content;
    for (size_t i = 0; i < names.size(); ++i) {
      index += testblocks::entry(i + 1 == names.size() ? attached_format::kFlagLast : 0, names[i].size(),
                                 testblocks::u16(names[i]));
      content += names[i];
    }
    block_ = testblocks::block(index, testblocks::frame(content));
    const AttachedDataHeader header =
        validateAttachedDataHeader(reinterpret_cast<const unsigned char*>(block_.data()), block_.size());
    openAttachedDataStream(header.data, header.dataSize);
    unpackAttachedData(header, Role::Parent);
    closeAttachedDataStream();
  }

  std::wstring at(const std::string& name) const { return (target_ / widen(name)).wstring(); }
};

const std::vector<std::string> kTree = {"app.dll", "a\\one.txt", "a\\b\\two.txt", "a\\b\\c\\three.txt",
                                        "a\\b\\mid.bin", "x\\four.txt", "x\\y\\five.txt",
                                        "p\\q\\r\\s\\t\\six.txt"};

// The removal deletes what it unpacked by name, children before parents, and lists nothing but
// the target directory itself, which is then empty.
TEST_F(UnpackedRemoval, GoesByNameAndListsOnlyTheEmptyTargetDirectory) {
  unpack(kTree);
  fileCalls.deleteFile = recordingDelete;
  fileCalls.removeDirectory = recordingRemoveDirectory;
  fileCalls.findFirstFile = countingFindFirst;
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(deleted.size(), kTree.size());
  for (const std::string& name : kTree) EXPECT_NE(std::find(deleted.begin(), deleted.end(), at(name)), deleted.end()) << name;
  // Every directory after everything below it.
  for (size_t i = 0; i < removedDirectories.size(); ++i)
    for (size_t j = i + 1; j < removedDirectories.size(); ++j)
      EXPECT_FALSE(atOrBelow(removedDirectories[j], removedDirectories[i]))
          << narrow(removedDirectories[j]) << " after " << narrow(removedDirectories[i]);
}

// What the application made, beside and inside the unpacked directories, goes in the same call.
TEST_F(UnpackedRemoval, WhatTheApplicationAddedGoesToo) {
  unpack(kTree);
  std::error_code ec;
  fs::create_directories(target_ / L"cache" / L"deep", ec);
  for (const fs::path& added : {target_ / L"a" / L"b" / L"added.log", target_ / L"cache" / L"deep" / L"c.bin",
                                target_ / L"settings.ini"})
    writeFileBytes(added, "made by the application");
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
}

// A directory of the payload that has become a junction (reported through the seam: Wine makes
// none) is never entered by the deletion by name: nothing at or below it is named, all else goes.
// Where the target directory itself, or too many directories, look so, nothing is named at all.
struct LinkRow {
  const char* name;
  std::vector<std::string> linked;       // relative to the target directory; "" is the target directory
  std::vector<std::string> stillThere;  // after the deletion by name
};

class UnpackedRemovalLinks : public UnpackedRemoval, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(UnpackedRemovalLinks, NothingBelowIsNamed) {
  const LinkRow& row = GetParam();
  unpack(kTree);
  for (const std::string& name : row.linked) linked.insert(name.empty() ? target_.wstring() : at(name));
  fileCalls.getFileAttributes = attributesWithLinks;
  fileCalls.deleteFile = recordingDelete;
  fileCalls.removeDirectory = recordingRemoveDirectory;
  removeUnpackedFiles();
  for (const std::wstring& link : linked) {
    for (const std::wstring& path : deleted) EXPECT_FALSE(atOrBelow(path, link)) << narrow(path);
    for (const std::wstring& path : removedDirectories) EXPECT_FALSE(atOrBelow(path, link)) << narrow(path);
  }
  std::vector<std::wstring> left;
  for (const auto& item : fs::recursive_directory_iterator(target_))
    if (item.is_regular_file()) left.push_back(item.path().wstring());
  std::vector<std::wstring> expected;
  for (const std::string& name : row.stillThere) expected.push_back(at(name));
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnpackedRemovalLinks,
    ::testing::Values(
        LinkRow{"deep_directory", {"a\\b"}, {"a\\b\\two.txt", "a\\b\\c\\three.txt", "a\\b\\mid.bin"}},
        LinkRow{"leaf_directory", {"x\\y"}, {"x\\y\\five.txt"}},
        LinkRow{"target_directory", {""}, kTree},
        LinkRow{"more_than_a_handful",
                {"a", "a\\b", "a\\b\\c", "x", "x\\y", "p", "p\\q", "p\\q\\r", "p\\q\\r\\s"},
                kTree}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// A list of directories that misses one (memory could not be had) cannot say what lies where:
// nothing is named.
TEST_F(UnpackedRemoval, IncompleteDirectoryListNamesNothing) {
  unpack(kTree);
  createdDirectories.incomplete = true;
  fileCalls.deleteFile = recordingDelete;
  removeUnpackedFiles();
  EXPECT_TRUE(deleted.empty());
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
}

// A file held open fails the deletion by name and then still gets removeTree's twenty attempts.
struct HeldRow {
  const char* name;
  int violations;
  bool removed;
};

class UnpackedRemovalHeld : public UnpackedRemoval, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(UnpackedRemovalHeld, FileGetsTwentyAttemptsAfterTheFirst) {
  unpack(kTree);
  violations = GetParam().violations;
  fileCalls.deleteFile = recordingDelete;
  targetDirectoryOwned = true;
  EXPECT_EQ(removeTargetDirectoryAfterRun(), GetParam().removed);
  EXPECT_EQ(fs::exists(at("a\\b\\mid.bin")), !GetParam().removed);
  // Either way, everything that could go has gone.
  if (!GetParam().removed) {
    std::vector<std::wstring> left;
    for (const auto& item : fs::recursive_directory_iterator(target_))
      if (item.is_regular_file()) left.push_back(item.path().wstring());
    EXPECT_EQ(left, std::vector<std::wstring>{at("a\\b\\mid.bin")});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackedRemovalHeld,
                         ::testing::Values(HeldRow{"released_on_the_last_attempt", 20, true},
                                           HeldRow{"held_through_every_attempt", 21, false}),
                         [](const ::testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.name); });

// More directories than the list once held: each is asked of the system once, and all go.
TEST_F(UnpackedRemoval, ThousandsOfDirectoriesUnpackAndGo) {
  std::vector<std::string> names = {"app.dll"};
  constexpr int kDirectories = 1100;
  for (int i = 0; i < kDirectories; ++i)
    for (const char* file : {"\\f.txt", "\\g.txt"})
      names.push_back("d" + std::to_string(i % 50) + "\\e" + std::to_string(i) + file);
  fileCalls.createDirectory = countingCreateDirectory;
  unpack(names);
  // The target directory, 50 parents and 1100 directories below them: each made, and none
  // asked of the system again once made.
  EXPECT_EQ(directoriesMade, 1 + 50 + kDirectories);
  EXPECT_EQ(directoriesAskedAgain, 0);
  EXPECT_TRUE(fs::is_regular_file(at("d7\\e1057\\f.txt")));
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
}

}  // namespace
