// The end of a run's removal: what was unpacked goes by name first, then removeTree over the
// target directory takes what is left, with its retries.
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <map>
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
#include "tests/windows/support/held_file.h"
#include "tests/windows/support/links.h"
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

// What the seams saw: the paths deleted and removed (through their handles, or by an open that
// deletes at its close), in the order they went, the listings begun, and the opens of each path.
std::vector<std::wstring> deleted;
std::vector<std::wstring> removedDirectories;
std::vector<std::wstring> gone;  // files and directories, in order
std::map<std::wstring, int> opens;
int listings = 0;
int directoriesMade = 0;
// Directories that the file system, through the seam, reports as junctions.
std::set<std::wstring> linked;

// The path of an open handle, as the system gives it.
std::wstring pathOf(HANDLE handle) {
  wchar_t path[4096];
  const DWORD length = GetFinalPathNameByHandleW(handle, path, 4096, 0);
  return length > 0 && length < 4096 ? plain(path) : std::wstring();
}

bool isDirectory(HANDLE handle) {
  FILE_STANDARD_INFO standard;
  return GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)) && standard.Directory;
}

void recordGone(const std::wstring& path, bool directory) {
  (directory ? removedDirectories : deleted).push_back(path);
  gone.push_back(path);
}

// Every deletion goes through an entry's own handle, recorded as a file's or a directory's.
BOOL WINAPI recordingDisposition(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind != FileDispositionInfo && kind != static_cast<FILE_INFO_BY_HANDLE_CLASS>(21))
    return SetFileInformationByHandle(handle, kind, data, size);
  const std::wstring path = pathOf(handle);
  const bool directory = isDirectory(handle);
  const BOOL done = SetFileInformationByHandle(handle, kind, data, size);
  if (done) recordGone(path, directory);
  return done;
}
// Every open relative to a parent, counted by the path it reached; one that deletes at its close
// is recorded as that deletion.
using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
NtOpenFileCall realNtOpenFile() {
  static const auto real = reinterpret_cast<NtOpenFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
  return real;
}
NTSTATUS NTAPI recordingOpen(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                             ULONG share, ULONG options) {
  const NTSTATUS opened = realNtOpenFile()(handle, access, object, status, share, options);
  if (opened >= 0) {
    const std::wstring path = pathOf(*handle);
    ++opens[path];
    if (options & FILE_DELETE_ON_CLOSE) recordGone(path, isDirectory(*handle));
  }
  return opened;
}
void recordDeletions() {
  fileCalls.setFileInformationByHandle = recordingDisposition;
  fileCalls.ntOpenFile = recordingOpen;
}
// Listings begun, and how often a file's handle is asked what it is (attributes, links).
int fileAttributeQueries = 0, linkQueries = 0;
BOOL WINAPI countingQueries(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == FileFullDirectoryRestartInfo) ++listings;
  if (kind == FileStandardInfo) ++linkQueries;
  if (kind == FileBasicInfo && !isDirectory(handle)) ++fileAttributeQueries;
  return GetFileInformationByHandleEx(handle, kind, data, size);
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
    gone.clear();
    opens.clear();
    listings = 0;
    fileAttributeQueries = linkQueries = 0;
    directoriesMade = 0;
    directoriesAskedAgain = 0;
    linked.clear();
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

// The removal deletes what it unpacked by name, each directory after everything in it, and lists
// nothing but the target directory itself, which is then empty. Each file and each directory is
// opened once; a file's handle is never asked what it is (the index says it is a file), and no
// link count is read for the run's own files.
TEST_F(UnpackedRemoval, GoesByNameAndListsOnlyTheEmptyTargetDirectory) {
  unpack(kTree);
  recordDeletions();
  fileCalls.getFileInformationByHandleEx = countingQueries;
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(fileAttributeQueries, 0);
  EXPECT_EQ(linkQueries, 0);
  EXPECT_EQ(deleted.size(), kTree.size());
  for (const std::string& name : kTree) {
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), at(name)), deleted.end()) << name;
    EXPECT_EQ(opens[at(name)], 1) << name;
  }
  // a, a\b, a\b\c, x, x\y, p, p\q, p\q\r, p\q\r\s, p\q\r\s\t: each opened once, relative to its
  // parent, and deleted through that handle after everything below it; then the target
  // directory itself, by removeTree.
  ASSERT_EQ(removedDirectories.size(), 11u);
  EXPECT_EQ(removedDirectories.back(), target_.wstring());
  for (size_t i = 0; i + 1 < removedDirectories.size(); ++i)
    EXPECT_EQ(opens[removedDirectories[i]], 1) << narrow(removedDirectories[i]);
  for (size_t i = 0; i < gone.size(); ++i)
    for (size_t j = i + 1; j < gone.size(); ++j)
      EXPECT_FALSE(atOrBelow(gone[j], gone[i])) << narrow(gone[j]) << " after " << narrow(gone[i]);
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

// A directory of the payload that has become a junction (reported by its path through the seam,
// as Wine shows a Unix link) is never entered by the deletion by name: nothing at or below it is
// deleted, all else goes. Where the target directory itself looks so, nothing is deleted at all.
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
  recordDeletions();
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
        LinkRow{"many_directories",
                {"a", "a\\b", "a\\b\\c", "x", "x\\y", "p", "p\\q", "p\\q\\r", "p\\q\\r\\s"},
                {"a\\one.txt", "a\\b\\two.txt", "a\\b\\c\\three.txt", "a\\b\\mid.bin", "x\\four.txt",
                 "x\\y\\five.txt", "p\\q\\r\\s\\t\\six.txt"}}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// A directory that another handle holds without delete sharing (a process whose current
// directory it is) refuses to be opened for deletion: it is opened for its files alone, which go
// by name all the same, and it stays, with its parents, for removeTree once it is let go.
TEST_F(UnpackedRemoval, ADirectoryHeldWithoutDeleteSharingStillLosesItsFilesByName) {
  unpack(kTree);
  const HANDLE held = CreateFileW(at("a\\b").c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  recordDeletions();
  removeUnpackedFiles();
  restoreFileCalls();
  EXPECT_EQ(deleted.size(), kTree.size());
  for (const std::string& name : kTree) EXPECT_FALSE(fs::exists(at(name))) << name;
  EXPECT_FALSE(fs::exists(at("a\\b\\c"))) << "below the held directory, deleted through its own handle";
  EXPECT_TRUE(fs::is_directory(at("a\\b")));
  EXPECT_TRUE(fs::is_directory(at("a")));
  EXPECT_FALSE(fs::exists(at("x")));
  CloseHandle(held);
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
}

// A list of directories that misses one (memory could not be had) cannot say what lies where:
// nothing is named.
TEST_F(UnpackedRemoval, IncompleteDirectoryListNamesNothing) {
  unpack(kTree);
  createdDirectories.incomplete = true;
  recordDeletions();
  removeUnpackedFiles();
  EXPECT_TRUE(deleted.empty());
  targetDirectoryOwned = true;
  EXPECT_TRUE(removeTargetDirectoryAfterRun());
  EXPECT_FALSE(fs::exists(target_));
}

// A file held open fails the deletion by name and then still gets removeTree's twenty attempts.
struct HeldRow {
  const char* name;
  int attemptsHeld;
  bool removed;
};

class UnpackedRemovalHeld : public UnpackedRemoval, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(UnpackedRemovalHeld, FileGetsTwentyAttemptsAfterTheFirst) {
  unpack(kTree);
  testheld::holdThroughAttempts(L"mid.bin", GetParam().attemptsHeld);
  targetDirectoryOwned = true;
  EXPECT_EQ(removeTargetDirectoryAfterRun(), GetParam().removed);
  restoreFileCalls();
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

// The moment between the look at a directory and the deletion of its files: just before the
// payload's directory "a\\b" is opened, it is moved away and a link to a folder outside is put
// in its place. Nothing of that folder goes; nothing of the moved directory is named either.
std::wstring swapFrom, swapAside, swapTarget;
bool swapped = false, swapTried = false;
std::string swapWhy;
NTSTATUS NTAPI swappingOpen(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                            ULONG share, ULONG options) {
  const std::wstring name(object->ObjectName->Buffer, object->ObjectName->Length / sizeof(wchar_t));
  if (!swapTried && name == L"b") {
    swapTried = true;
    swapped = MoveFileW(swapFrom.c_str(), swapAside.c_str()) && testlinks::makeDirectoryLink(swapFrom, swapTarget, swapWhy);
    if (!swapped && swapWhy.empty()) swapWhy = "the move failed with " + std::to_string(GetLastError());
  }
  return realNtOpenFile()(handle, access, object, status, share, options);
}

TEST_F(UnpackedRemoval, AJunctionPutInADirectorysPlaceIsNeverFollowed) {
  unpack(kTree);
  const fs::path victim = scratch_.path() / L"victim";
  // The same names as the payload's directory, so that a deletion by name would find them.
  fs::create_directories(victim / L"c");
  for (const wchar_t* name : {L"two.txt", L"mid.bin", L"c\\three.txt"}) writeFileBytes(victim / name, "keep");
  swapFrom = at("a\\b");
  swapAside = (scratch_.path() / L"aside").wstring();
  swapTarget = victim.wstring();
  swapped = swapTried = false;
  swapWhy.clear();
  fileCalls.ntOpenFile = swappingOpen;
  removeUnpackedFiles();
  restoreFileCalls();
  ASSERT_TRUE(swapTried);
  if (!swapped) GTEST_SKIP() << "no link could be put in the directory's place: " << swapWhy;
  for (const wchar_t* name : {L"two.txt", L"mid.bin", L"c\\three.txt"})
    EXPECT_EQ(readFileBytes(victim / name), "keep") << narrow(name);
  for (const wchar_t* name : {L"two.txt", L"mid.bin", L"c\\three.txt"})
    EXPECT_TRUE(fs::exists(fs::path(swapAside) / name)) << narrow(name) << " was never named again";
  EXPECT_FALSE(fs::exists(at("x\\y\\five.txt"))) << "all else goes";
  EXPECT_FALSE(fs::exists(at("app.dll")));
  testlinks::removeDirectoryLink(swapFrom);
}

}  // namespace
