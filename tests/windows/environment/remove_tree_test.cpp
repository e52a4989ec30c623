// Removing a file, a link or a directory tree: what goes, what stays, links never entered,
// the 4095-character limit, deep trees on small stacks, and two removals racing.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/entry_handles.h"
#include "environment/remove_tree.h"
#include "launcher/cleanup.h"
#include "tests/windows/support/links.h"
#include "tests/windows/support/process.h"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using namespace testlinks;

namespace {

constexpr size_t kLimit = 4095;  // the longest path removeTree builds or accepts

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeFile(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << testsupport::narrow(path) << " error " << GetLastError();
  DWORD written = 0;
  WriteFile(h, "data", 4, &written, nullptr);
  CloseHandle(h);
}

void makeDirectory(const std::wstring& path) {
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr))
      << testsupport::narrow(path) << " error " << GetLastError();
}

// Builds a tree from relative entries: "a/b/" is a directory, "a/b/f" a file.
void makeTree(const fs::path& root, const std::vector<std::wstring>& entries) {
  fs::create_directories(root);
  for (const std::wstring& entry : entries) {
    const fs::path path = root / entry;
    if (entry.back() == L'/') {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      makeFile(path.wstring());
    }
  }
}

// Everything below `root`, as relative paths with "/" separators, directories ending in "/".
std::set<std::wstring> treeEntries(const fs::path& root) {
  std::set<std::wstring> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::wstring relative = item.path().lexically_relative(root).generic_wstring();
    if (item.is_directory()) relative += L"/";
    entries.insert(relative);
  }
  return entries;
}

// ---------------------------------------------------------------- what goes

struct TreeCase {
  const char* label;
  std::vector<std::wstring> entries;  // created below the scratch directory
  std::wstring target;                // relative path handed to removeTree
  bool expected;
  std::set<std::wstring> remaining;   // below the scratch directory afterwards
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.label; }

class RemoveTreeCases : public ::testing::TestWithParam<TreeCase> {};

TEST_P(RemoveTreeCases, RemovesWhatIsThereAndReports) {
  const TreeCase& c = GetParam();
  ScratchDir scratch(L"rt");
  makeTree(scratch.path(), c.entries);
  const std::wstring target = (scratch.path() / c.target).wstring();
  EXPECT_EQ(removeTree(target.c_str()), c.expected);
  EXPECT_EQ(treeEntries(scratch.path()), c.remaining);
  // A second call finds nothing left to do.
  EXPECT_TRUE(removeTree(target.c_str()));
  EXPECT_EQ(treeEntries(scratch.path()), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RemoveTreeCases,
    ::testing::Values(
        TreeCase{"MissingPath", {L"keep"}, L"absent", true, {L"keep"}},
        TreeCase{"MissingBelowMissingParent", {L"keep"}, L"absent/deeper", true, {L"keep"}},
        TreeCase{"EmptyDirectory", {L"d/", L"keep"}, L"d", true, {L"keep"}},
        TreeCase{"PlainFile", {L"f.txt", L"keep"}, L"f.txt", true, {L"keep"}},
        TreeCase{"NestedTree",
                 {L"t/a/b/c/f1", L"t/a/b/f2", L"t/a/f3", L"t/f4", L"t/e/", L"t/a/e2/",
                  L"t/x/y/z/", L"keep"},
                 L"t", true, {L"keep"}},
        TreeCase{"NamesBeginningWithDots",
                 {L"t/.hidden", L"t/..x", L"t/.d/.e/f", L"t/.git/", L"keep"},
                 L"t", true, {L"keep"}},
        TreeCase{"SiblingWithSamePrefixStays",
                 {L"t/f", L"t2/f", L"tt/f"}, L"t", true, {L"t2/", L"t2/f", L"tt/", L"tt/f"}},
        TreeCase{"WideDirectory",
                 {L"t/0", L"t/1", L"t/2", L"t/3", L"t/4", L"t/5", L"t/6", L"t/7", L"t/8",
                  L"t/9", L"t/a/", L"t/b/", L"t/c/0", L"t/c/1"},
                 L"t", true, {}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- what stays

const std::vector<std::wstring> kBranchyTree = {
    L"t/x.txt", L"t/e/",      L"t/a/y.txt", L"t/a/f/g.txt", L"t/a/b/z.txt", L"t/a/b2/k.txt",
    L"t/a/b/c/w.txt", L"t/a/b/c/sub/deep.txt", L"t/a/b/c/empty/", L"t/z/q/r.txt"};

// A file that cannot be deleted keeps itself and its ancestors, and nothing else, for as long
// as it is kept: read-only (no attribute is changed on the way), or held open without delete
// sharing. Once it is released a further call removes the rest.
struct KeptFileCase {
  const char* label;
  std::wstring file;  // below the scratch folder, in the branchy tree
  bool readOnly;      // else: held open without delete sharing
  std::set<std::wstring> left;
};
void PrintTo(const KeptFileCase& c, std::ostream* os) { *os << c.label; }

class RemoveTreeFailure : public ::testing::TestWithParam<KeptFileCase> {};

TEST_P(RemoveTreeFailure, KeptFileStaysWithItsAncestorsUntilReleased) {
  const KeptFileCase& c = GetParam();
  ScratchDir scratch(L"kept");
  makeTree(scratch.path(), kBranchyTree);
  const std::wstring kept = (scratch.path() / c.file).wstring();
  makeFile(kept, c.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  HANDLE held = INVALID_HANDLE_VALUE;
  if (c.readOnly) {
    ASSERT_NE(GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  } else {
    held = CreateFileW(kept.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
  }

  const std::wstring root = (scratch.path() / L"t").wstring();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(removeTree(root.c_str())) << "attempt " << attempt;
    EXPECT_EQ(treeEntries(scratch.path()), c.left) << "attempt " << attempt;
  }
  if (c.readOnly) EXPECT_NE(GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(testsupport::readFileBytes(kept), "data");

  if (c.readOnly) SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
  else CloseHandle(held);
  EXPECT_TRUE(removeTree(root.c_str()));
  EXPECT_TRUE(treeEntries(scratch.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kept, RemoveTreeFailure,
    ::testing::Values(KeptFileCase{"ReadOnlyThreeLevelsDown", L"t/a/b/c/ro.txt", true,
                                   {L"t/", L"t/a/", L"t/a/b/", L"t/a/b/c/", L"t/a/b/c/ro.txt"}},
                      KeptFileCase{"HeldOpenWithoutDeleteSharing", L"t/a/b/held.txt", false,
                                   {L"t/", L"t/a/", L"t/a/b/", L"t/a/b/held.txt"}}),
    [](const ::testing::TestParamInfo<KeptFileCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- attributes that cannot be read

// Only a path that is not there counts as gone. Any other failure to read the given path's
// attributes, or to open an entry below it (access denied, a name the system cannot take, a
// sharing violation), leaves the result false, so that the caller tries again; Wine reads and
// opens every path here, hence the seams.
struct AttributeFailureRow {
  const char* label;
  DWORD error;     // for the given path's attributes
  NTSTATUS status; // for the open of an entry below
  bool expected;
};
void PrintTo(const AttributeFailureRow& row, std::ostream* os) { *os << row.label; }

// The file named "victim" fails with the row's error; for "not found" it has really gone
// (removed by another process just before), for the others it stays.
DWORD failingAttributeError = ERROR_SUCCESS;
NTSTATUS failingOpenStatus = 0;
bool isVictim(const std::wstring& p) { return p.size() >= 6 && p.compare(p.size() - 6, 6, L"victim") == 0; }
DWORD WINAPI failingForVictim(LPCWSTR path) {
  if (isVictim(path)) {
    if (failingAttributeError == ERROR_FILE_NOT_FOUND || failingAttributeError == ERROR_PATH_NOT_FOUND)
      DeleteFileW(path);
    SetLastError(failingAttributeError);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(path);
}
using NtOpenFileCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
NtOpenFileCall realNtOpenFile() {
  return reinterpret_cast<NtOpenFileCall>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenFile")));
}
std::wstring nameOf(POBJECT_ATTRIBUTES object) {
  return std::wstring(object->ObjectName->Buffer, object->ObjectName->Length / sizeof(wchar_t));
}
NTSTATUS NTAPI failingOpenForVictim(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                    PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  if (isVictim(nameOf(object))) {
    if (failingOpenStatus == static_cast<NTSTATUS>(0xC0000034) ||
        failingOpenStatus == static_cast<NTSTATUS>(0xC000003A)) {
      HANDLE gone = nullptr;
      if (realNtOpenFile()(&gone, access | DELETE, object, status, share, options) >= 0) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        SetFileInformationByHandle(gone, FileDispositionInfo, &disposition, sizeof(disposition));
        CloseHandle(gone);
      }
    }
    return failingOpenStatus;
  }
  return realNtOpenFile()(handle, access, object, status, share, options);
}

class RemoveTreeAttributeFailure : public ::testing::TestWithParam<AttributeFailureRow> {
 protected:
  void TearDown() override { restoreFileCalls(); }
};

TEST_P(RemoveTreeAttributeFailure, OnlyAMissingPathCountsAsGone) {
  const AttributeFailureRow& row = GetParam();
  ScratchDir scratch(L"attr");
  makeTree(scratch.path(), {L"d/victim", L"d/other", L"victim"});
  failingAttributeError = row.error;
  failingOpenStatus = row.status;
  fileCalls.getFileAttributes = failingForVictim;
  fileCalls.ntOpenFile = failingOpenForVictim;
  // An entry below the tree, then the given path itself.
  EXPECT_EQ(removeTree((scratch.path() / L"d").wstring().c_str()), row.expected);
  EXPECT_FALSE(exists((scratch.path() / L"d" / L"other").wstring()));
  EXPECT_EQ(exists((scratch.path() / L"d" / L"victim").wstring()), !row.expected);
  EXPECT_EQ(removeTree((scratch.path() / L"victim").wstring().c_str()), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RemoveTreeAttributeFailure,
    ::testing::Values(
        AttributeFailureRow{"FileNotFound", ERROR_FILE_NOT_FOUND, static_cast<NTSTATUS>(0xC0000034), true},
        AttributeFailureRow{"PathNotFound", ERROR_PATH_NOT_FOUND, static_cast<NTSTATUS>(0xC000003A), true},
        AttributeFailureRow{"AccessDenied", ERROR_ACCESS_DENIED, static_cast<NTSTATUS>(0xC0000022), false},
        AttributeFailureRow{"NameTooLong", ERROR_FILENAME_EXCED_RANGE, static_cast<NTSTATUS>(0xC0000033), false},
        AttributeFailureRow{"SharingViolation", ERROR_SHARING_VIOLATION, static_cast<NTSTATUS>(0xC0000043), false}),
    [](const ::testing::TestParamInfo<AttributeFailureRow>& info) { return std::string(info.param.label); });

// The run's clean-up hands removeTree the target directory in the "\\?\" form, so that every
// path it builds below has that form: a tree the application made beyond 260 characters goes
// too, also on a system without long paths enabled. Wine takes long plain paths as well, so
// the form is what the seam shows; the removal itself is real.
std::vector<std::wstring> attributePaths;
DWORD WINAPI recordingAttributes(LPCWSTR path) {
  attributePaths.push_back(path);
  return GetFileAttributesW(path);
}

TEST(RemoveTargetDirectory, WorksOnTheLongFormAndRemovesADeepTree) {
  ScratchDir scratch(L"deep");
  const fs::path target = scratch.path() / L"onefile_1_2_3";
  const std::wstring name(120, L'n');
  const fs::path deep = target / name / name / name;
  fs::create_directories(deep);
  makeFile((deep / L"f").wstring());
  ASSERT_GT((deep / L"f").wstring().size(), static_cast<size_t>(MAX_PATH));
  wcscpy(targetDirectory, target.wstring().c_str());
  targetDirectoryOwned = true;
  attributePaths.clear();
  fileCalls.getFileAttributes = recordingAttributes;
  const bool removed = removeTargetDirectoryWithRetries();
  restoreFileCalls();
  targetDirectoryOwned = false;
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_FALSE(attributePaths.empty());
  EXPECT_EQ(attributePaths.front(), L"\\\\?\\" + target.wstring());
  for (const std::wstring& path : attributePaths) EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u) << testsupport::narrow(path);
}

// ---------------------------------------------------------------- links

enum class LinkKind { Junction, DirectorySymlink, FileSymlink };

struct LinkCase {
  const char* label;
  LinkKind kind;
  bool removeLinkItself;  // true: the link is the path given; false: it sits inside the tree
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

bool makeLink(LinkKind kind, const std::wstring& link, const std::wstring& target,
              std::string& why) {
  if (kind == LinkKind::Junction) {
    if (!makeJunction(link, target, why)) return false;
  } else {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (kind == LinkKind::DirectorySymlink) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
      why = "CreateSymbolicLinkW failed with " + std::to_string(GetLastError());
      return false;
    }
  }
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = "the call reported success but no reparse point exists at the link's path (Wine 8 "
          "creates no symbolic links)";
    return false;
  }
  return true;
}

class RemoveTreeLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(RemoveTreeLinks, LinkIsRemovedNeverEnteredAndItsTargetKeepsItsContents) {
  const LinkCase& c = GetParam();
  ScratchDir scratch(L"lnk");
  makeTree(scratch.path(), {L"target/keep.txt", L"target/sub/keep2.txt", L"file.txt", L"t/own.txt"});
  const bool toDirectory = c.kind != LinkKind::FileSymlink;
  const std::wstring target =
      (scratch.path() / (toDirectory ? L"target" : L"file.txt")).wstring();
  const std::wstring link = (scratch.path() / L"t" / L"link").wstring();
  std::string why;
  if (!makeLink(c.kind, link, target, why)) GTEST_SKIP() << "cannot create the link here: " << why;

  const std::wstring given = c.removeLinkItself ? link : (scratch.path() / L"t").wstring();
  EXPECT_TRUE(removeTree(given.c_str()));
  EXPECT_FALSE(exists(link));
  std::set<std::wstring> expected = {L"target/", L"target/keep.txt", L"target/sub/",
                                     L"target/sub/keep2.txt", L"file.txt"};
  if (c.removeLinkItself) expected.insert({L"t/", L"t/own.txt"});
  EXPECT_EQ(treeEntries(scratch.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RemoveTreeLinks,
    ::testing::Values(LinkCase{"JunctionInTree", LinkKind::Junction, false},
                      LinkCase{"JunctionGiven", LinkKind::Junction, true},
                      LinkCase{"DirectorySymlinkInTree", LinkKind::DirectorySymlink, false},
                      LinkCase{"DirectorySymlinkGiven", LinkKind::DirectorySymlink, true},
                      LinkCase{"FileSymlinkInTree", LinkKind::FileSymlink, false},
                      LinkCase{"FileSymlinkGiven", LinkKind::FileSymlink, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.label); });

TEST(RemoveTreeUnixLink, DirectoryLinkIsNeverEnteredAndItsTargetKeepsItsContents) {
  if (!runningUnderWine())
    GTEST_SKIP() << "Unix links exist only under Wine; the RemoveTreeLinks cases cover Windows";
  ScratchDir scratch(L"ulnk");
  makeTree(scratch.path(), {L"target/keep.txt", L"target/sub/keep2.txt", L"t/own.txt"});
  const std::wstring link = (scratch.path() / L"t" / L"link").wstring();
  std::string why;
  if (!makeUnixDirectoryLink(link, (scratch.path() / L"target").wstring(), why))
    GTEST_SKIP() << "cannot create the link here: " << why;

  const std::wstring root = (scratch.path() / L"t").wstring();
  const bool removed = removeTree(root.c_str());
  // Whatever happens to the link, what it points to is never touched.
  std::set<std::wstring> entries = treeEntries(scratch.path());
  for (const wchar_t* kept :
       {L"target/", L"target/keep.txt", L"target/sub/", L"target/sub/keep2.txt"})
    EXPECT_EQ(entries.count(kept), 1u) << testsupport::narrow(kept);
  EXPECT_EQ(entries.count(L"t/own.txt"), 0u);
  if (exists(link)) {
    EXPECT_FALSE(removed);
    // Neither can the scratch directory's clean-up: the link goes the way it came.
    EXPECT_TRUE(runUnixTool(L"Z:\\bin\\rm", {wineUnixPath(link)}, link, false));
    GTEST_SKIP() << "Wine 8 cannot remove a directory link with RemoveDirectoryW (rmdir of a "
                    "Unix symbolic link fails), so the removal reports false with the link "
                    "left; its target was left intact";
  }
  EXPECT_TRUE(removed);
  EXPECT_FALSE(exists(root));
}

// ---------------------------------------------------------------- two removals at once

struct RacingRemoval {
  const wchar_t* path;
  HANDLE start;
  bool removed = false;
  int attempts = 0;
};

// The callers' loop: up to 20 attempts, 100 ms apart.
DWORD WINAPI removeWithRetries(void* parameter) {
  auto* job = static_cast<RacingRemoval*>(parameter);
  WaitForSingleObject(job->start, INFINITE);
  for (job->attempts = 1; job->attempts <= 20; ++job->attempts) {
    if (removeTree(job->path)) {
      job->removed = true;
      break;
    }
    Sleep(100);
  }
  return 0;
}

TEST(RemoveTreeConcurrency, TwoThreadsOnOneTreeBothEndWithTrue) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ScratchDir scratch(L"race");
    std::vector<std::wstring> entries;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 6; ++k)
          entries.push_back(L"t/d" + std::to_wstring(i) + L"/e" + std::to_wstring(j) + L"/f" +
                            std::to_wstring(k));
    makeTree(scratch.path(), entries);
    const std::wstring root = (scratch.path() / L"t").wstring();
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RacingRemoval jobs[2] = {{root.c_str(), start}, {root.c_str(), start}};
    HANDLE threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = CreateThread(nullptr, 0, removeWithRetries, &jobs[t], 0, nullptr);
    SetEvent(start);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(start);
    EXPECT_TRUE(jobs[0].removed) << "after " << jobs[0].attempts << " attempts";
    EXPECT_TRUE(jobs[1].removed) << "after " << jobs[1].attempts << " attempts";
    EXPECT_FALSE(exists(root));
  }
}

// ---------------------------------------------------------------- the 4095-character limit

// Another spelling of the directory `real` with exactly `length` characters, which the system
// folds back to `real` without looking at the disk: long "\<name>\.." detours first, then "\."
// segments, and once "\..\<last>" for an odd difference. Path strings at the limit are made
// this way without needing that deep a tree on disk; few, long segments keep the folding cheap.
std::wstring respell(const std::wstring& real, size_t length) {
  const std::wstring last = real.substr(real.rfind(L'\\') + 1);
  size_t missing = length - real.size();
  std::wstring spelled = real;
  if (missing % 2 == 1) {
    EXPECT_EQ(last.size() % 2, 1u) << "an odd difference needs a last component of odd length";
    spelled += L"\\..\\" + last;
    missing -= 4 + last.size();
  }
  const std::wstring detour = L"\\" + std::wstring(200, L'p') + L"\\..";  // even length
  for (; missing >= detour.size(); missing -= detour.size()) spelled += detour;
  for (; missing > 0; missing -= 2) spelled += L"\\.";
  EXPECT_EQ(spelled.size(), length);
  return spelled;
}

// Paths beyond MAX_PATH need a process that may use them.
bool longPathsUsable(const std::wstring& directory, std::string& why) {
  const std::wstring spelled = respell(directory, directory.size() + 600);
  if (GetFileAttributesW(spelled.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  why = "this process cannot use paths beyond MAX_PATH (error " + std::to_string(GetLastError()) +
        "); long paths are not enabled for it";
  return false;
}

enum class LimitShape { GivenFile, GivenDirectory, EntryFile, EntryDirectory };

struct LimitCase {
  const char* label;
  LimitShape shape;
  size_t length;  // of the path string that meets the limit
  bool expected;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.label; }

class RemoveTreeLimit : public ::testing::TestWithParam<LimitCase> {};

// The container directory "d" (odd name length, so it can be spelled to any length) holds
// the item whose path string reaches `length`; a name of 200 characters keeps it short on disk.
TEST_P(RemoveTreeLimit, PathsUpToTheLimitWorkLongerOnesLeaveTheirBranch) {
  const LimitCase& c = GetParam();
  ScratchDir scratch(L"lim");
  const std::wstring container = (scratch.path() / L"d").wstring();
  makeDirectory(container);
  std::string why;
  if (!longPathsUsable(container, why)) GTEST_SKIP() << why;

  const std::wstring name(200, L'n');
  const std::wstring sibling = container + L"\\s";
  std::wstring given;
  std::wstring item;  // the real path of what meets the limit
  std::set<std::wstring> leftOnFailure;
  switch (c.shape) {
    case LimitShape::GivenFile:
      item = container + L"\\" + name;
      makeFile(item);
      given = respell(container, c.length - 1 - name.size()) + L"\\" + name;
      leftOnFailure = {L"d/", L"d/" + name};
      break;
    case LimitShape::GivenDirectory:
      item = container + L"\\" + name;
      makeDirectory(item);
      makeFile(item + L"\\f");
      given = respell(container, c.length - 1 - name.size()) + L"\\" + name;
      leftOnFailure = {L"d/", L"d/" + name + L"/", L"d/" + name + L"/f"};
      break;
    case LimitShape::EntryFile:
      item = container + L"\\" + name;
      makeFile(item);
      makeFile(sibling);
      given = respell(container, c.length - 1 - name.size());
      leftOnFailure = {L"d/", L"d/" + name};
      break;
    case LimitShape::EntryDirectory:
      item = container + L"\\" + name;
      makeDirectory(item);
      makeFile(item + L"\\f");
      makeFile(sibling);
      given = respell(container, c.length - 1 - name.size());
      leftOnFailure = {L"d/", L"d/" + name + L"/", L"d/" + name + L"/f"};
      break;
  }
  ASSERT_EQ(c.shape == LimitShape::GivenFile || c.shape == LimitShape::GivenDirectory
                ? given.size()
                : given.size() + 1 + name.size(),
            c.length);

  const bool result = removeTree(given.c_str());
  EXPECT_EQ(result, c.expected);
  if (c.expected) {
    EXPECT_FALSE(exists(item));
    EXPECT_FALSE(exists(sibling));
  } else {
    // Only the branch that does not fit stays; nothing of it was touched.
    EXPECT_EQ(treeEntries(scratch.path()), leftOnFailure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, RemoveTreeLimit,
    ::testing::Values(
        LimitCase{"GivenFileOf4095", LimitShape::GivenFile, 4095, true},
        LimitCase{"GivenFileOf4096", LimitShape::GivenFile, 4096, false},
        LimitCase{"GivenFileOf5000", LimitShape::GivenFile, 5000, false},
        // A directory's search pattern adds "\*": 4093 characters is the longest listable.
        LimitCase{"GivenDirectoryOf4093", LimitShape::GivenDirectory, 4093, true},
        LimitCase{"GivenDirectoryOf4094", LimitShape::GivenDirectory, 4094, false},
        LimitCase{"EntryFileOf4095", LimitShape::EntryFile, 4095, true},
        LimitCase{"EntryFileOf4096", LimitShape::EntryFile, 4096, false},
        LimitCase{"EntryDirectoryOf4093", LimitShape::EntryDirectory, 4093, true},
        LimitCase{"EntryDirectoryOf4094", LimitShape::EntryDirectory, 4094, false},
        LimitCase{"EntryDirectoryOf4095", LimitShape::EntryDirectory, 4095, false}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- depth

// root\a\a\...\a\f: `depth` directories "a" below the root, the file "f" at the bottom.
struct DeepChain {
  std::wstring root;  // real path; its last component "r" has an odd length
  size_t depth = 0;
  size_t depthTheLimitAllows = 0;  // from this root, with the deepest path at 4095 characters
  std::wstring deepestFile() const {
    std::wstring path = root;
    for (size_t i = 0; i < depth; ++i) path += L"\\a";
    return path + L"\\f";
  }
  // A spelling of the root that brings the deepest file's path to `length` characters.
  std::wstring rootSpelledFor(size_t length) const { return respell(root, length - 2 * depth - 2); }
};

// Builds the chain below `container`\r, `wanted` levels deep but no deeper than the limit
// allows from there or than the file system lets the deepest file be reached. Each step
// renames the chain's top below a fresh directory: two renames of short paths, however deep
// the chain already is.
DeepChain buildDeepChain(const std::wstring& container, size_t wanted) {
  DeepChain chain;
  chain.root = container + L"\\r";
  const std::wstring spare = container + L"\\t";  // same length as the root
  chain.depthTheLimitAllows = (kLimit - chain.root.size() - 2) / 2;
  EXPECT_TRUE(CreateDirectoryW(chain.root.c_str(), nullptr));
  makeFile(chain.root + L"\\f");
  while (chain.depth < std::min(wanted, chain.depthTheLimitAllows)) {
    if (!CreateDirectoryW(spare.c_str(), nullptr) ||
        !MoveFileW(chain.root.c_str(), (spare + L"\\a").c_str()) ||
        !MoveFileW(spare.c_str(), chain.root.c_str())) {
      ADD_FAILURE() << "building the chain failed at depth " << chain.depth << ", error "
                    << GetLastError();
      break;
    }
    ++chain.depth;
    if (!exists(chain.deepestFile())) {
      // The file system cannot reach that deep: take the last step back.
      MoveFileW((chain.root + L"\\a").c_str(), spare.c_str());
      RemoveDirectoryW(chain.root.c_str());
      MoveFileW(spare.c_str(), chain.root.c_str());
      --chain.depth;
      break;
    }
  }
  EXPECT_TRUE(exists(chain.deepestFile()));
  return chain;
}

struct ThreadRemoval {
  std::wstring path;
  SIZE_T usableStack = 0;  // what the thread was left with when removeTree began
  bool removed = false;
};

constexpr SIZE_T kLauncherStack = 8 * 1024 * 1024;
constexpr SIZE_T kSmallStack = 64 * 1024;

template <SIZE_T kStack>
DWORD WINAPI removeOnStack(void* parameter) {
  auto* job = static_cast<ThreadRemoval*>(parameter);
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // Wine gives every thread at least 1 MiB of stack, whatever was asked for. What lies beyond
  // the requested size is used up here, so that removeTree gets no more than a thread of the
  // requested size would have; running past it ends the process with a stack overflow.
  const SIZE_T reserved = high - low;
  const SIZE_T excess = reserved > kStack ? reserved - kStack : 0;
  volatile char* consumed = static_cast<char*>(__builtin_alloca(excess + 1));
  consumed[0] = 1;
  consumed[excess] = 1;
  const auto here = reinterpret_cast<ULONG_PTR>(&job);
  job->usableStack = here > low + excess ? here - low - excess : 0;
  job->removed = removeTree(job->path.c_str());
  return consumed[0] == 1 ? 0 : 1;
}

bool removeOnThread(ThreadRemoval& job, LPTHREAD_START_ROUTINE routine, SIZE_T stack) {
  HANDLE thread = CreateThread(nullptr, stack, routine, &job, STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code == 0;
}

struct StackCase {
  const char* label;
  SIZE_T stack;
  LPTHREAD_START_ROUTINE routine;
};
void PrintTo(const StackCase& c, std::ostream* os) { *os << c.label; }

const auto kStacks = ::testing::Values(
    StackCase{"LauncherStack8MiB", kLauncherStack, removeOnStack<kLauncherStack>},
    StackCase{"SmallStack64KiB", kSmallStack, removeOnStack<kSmallStack>});

std::string stackName(const ::testing::TestParamInfo<StackCase>& info) {
  return info.param.label;
}

// Deep enough that any per-level stack frame of real size would overrun 64 KiB many times
// over, and cheap enough for Wine, whose file calls cost time with the square of the depth.
constexpr size_t kDeepChainLevels = 500;

class RemoveTreeDepth : public ::testing::TestWithParam<StackCase> {};

// The chain is given through a spelling of its root that brings the deepest file's path to
// exactly 4095 characters and the deepest directory's search pattern likewise.
TEST_P(RemoveTreeDepth, DeepTreeAtTheLimitGoesWithinTheThreadsStack) {
  const StackCase& c = GetParam();
  ScratchDir scratch(L"deep");
  std::string why;
  if (!longPathsUsable(scratch.wpath(), why)) GTEST_SKIP() << why;
  const DeepChain chain = buildDeepChain(scratch.wpath(), kDeepChainLevels);
  ASSERT_EQ(chain.depth, kDeepChainLevels);

  ThreadRemoval job;
  job.path = chain.rootSpelledFor(kLimit);
  ASSERT_TRUE(removeOnThread(job, c.routine, c.stack));
  EXPECT_LE(job.usableStack, c.stack);
  EXPECT_TRUE(job.removed);
  EXPECT_FALSE(exists(chain.root));
}

INSTANTIATE_TEST_SUITE_P(Stacks, RemoveTreeDepth, kStacks, stackName);

class RemoveTreeFullDepth : public ::testing::TestWithParam<StackCase> {};

// As deep as the limit allows from the test's root (about 2000 levels), on each stack.
TEST_P(RemoveTreeFullDepth, DeepestTreeTheLimitAllowsGoesWithinTheThreadsStack) {
  if (runningUnderWine())
    GTEST_SKIP() << "Wine cannot hold this depth (a path's Unix form outgrows the Unix path "
                    "limit some 40 characters before 4095), and its file calls cost time with "
                    "the square of the depth; RemoveTreeDepth removes 500 levels at the limit";
  const StackCase& c = GetParam();
  ScratchDir scratch(L"full");
  std::string why;
  if (!longPathsUsable(scratch.wpath(), why)) GTEST_SKIP() << why;
  const DeepChain chain = buildDeepChain(scratch.wpath(), SIZE_MAX);
  ASSERT_EQ(chain.depth, chain.depthTheLimitAllows);

  ThreadRemoval job;
  job.path = chain.root;
  ASSERT_TRUE(removeOnThread(job, c.routine, c.stack));
  EXPECT_LE(job.usableStack, c.stack);
  EXPECT_TRUE(job.removed);
  EXPECT_FALSE(exists(chain.root));
}

INSTANTIATE_TEST_SUITE_P(Stacks, RemoveTreeFullDepth, kStacks, stackName);

TEST(RemoveTreeDepthLimit, ChainOneCharacterOverTheLimitStaysWhole) {
  ScratchDir scratch(L"over");
  std::string why;
  if (!longPathsUsable(scratch.wpath(), why)) GTEST_SKIP() << why;
  const DeepChain chain = buildDeepChain(scratch.wpath(), kDeepChainLevels);
  ASSERT_EQ(chain.depth, kDeepChainLevels);
  // The deepest directory's pattern would need 4096 characters: it cannot be listed, so it
  // and every directory above it stay, and nothing in them is touched.
  ThreadRemoval job;
  job.path = chain.rootSpelledFor(kLimit + 1);
  ASSERT_TRUE(removeOnThread(job, removeOnStack<kSmallStack>, kSmallStack));
  EXPECT_FALSE(job.removed);
  EXPECT_TRUE(exists(chain.deepestFile()));

  const std::wstring exact = chain.rootSpelledFor(kLimit);
  EXPECT_TRUE(removeTree(exact.c_str()));
  EXPECT_FALSE(exists(chain.root));
}

// ---------------------------------------------------------------- a junction swapped in

// The moments between the look at an entry and its deletion, when "sub" is moved away and a
// link to a folder outside the tree is put in its place: (1) the tree's listing has just shown
// "sub" as a real directory, nothing of it is opened yet; (2) "sub" has been opened and found
// a real directory, its own listing is about to begin (where a walk by paths would list the
// link's target). What the link points to stays whole either way.
std::wstring swapFrom, swapAside, swapTarget;
int swapAtListing = 0, listingsBegun = 0;
bool swapped = false;
std::string swapWhy;
BOOL WINAPI swappingListing(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == FileFullDirectoryRestartInfo && ++listingsBegun == swapAtListing && swapAtListing == 2) {
    swapped = MoveFileW(swapFrom.c_str(), swapAside.c_str()) && makeDirectoryLink(swapFrom, swapTarget, swapWhy);
    if (!swapped && swapWhy.empty()) swapWhy = "the move failed with " + std::to_string(GetLastError());
  }
  const BOOL listed = GetFileInformationByHandleEx(handle, kind, data, size);
  if (kind == FileFullDirectoryRestartInfo && listingsBegun == swapAtListing && swapAtListing == 1) {
    swapped = MoveFileW(swapFrom.c_str(), swapAside.c_str()) && makeDirectoryLink(swapFrom, swapTarget, swapWhy);
    if (!swapped && swapWhy.empty()) swapWhy = "the move failed with " + std::to_string(GetLastError());
  }
  return listed;
}

TEST(RemoveTreeSwap, AJunctionPutInADirectorysPlaceIsNeverFollowed) {
  std::string wineDiffers;
  for (int moment : {1, 2}) {
    SCOPED_TRACE(moment == 1 ? "before the directory is opened" : "after it was opened, before its listing");
    ScratchDir scratch(L"swap");
    makeTree(scratch.path(), {L"victim/keep.txt", L"victim/inner/keep2.txt", L"t/sub/own.txt", L"t/f.txt"});
    swapFrom = (scratch.path() / L"t" / L"sub").wstring();
    swapAside = (scratch.path() / L"aside").wstring();
    swapTarget = (scratch.path() / L"victim").wstring();
    swapAtListing = moment;
    listingsBegun = 0;
    swapped = false;
    swapWhy.clear();
    fileCalls.getFileInformationByHandleEx = swappingListing;
    const bool removed = removeTree((scratch.path() / L"t").wstring().c_str());
    restoreFileCalls();
    if (!swapped) GTEST_SKIP() << "no link could be put in the directory's place: " << swapWhy;
    const std::set<std::wstring> entries = treeEntries(scratch.path());
    for (const wchar_t* kept : {L"victim/", L"victim/keep.txt", L"victim/inner/", L"victim/inner/keep2.txt"})
      EXPECT_EQ(entries.count(kept), 1u) << testsupport::narrow(kept);
    EXPECT_EQ(entries.count(L"t/f.txt"), 0u);
    if (moment == 2) {
      // The directory that was opened is the one whose contents went, wherever it was moved.
      removeDirectoryLink(swapFrom);
      if (runningUnderWine() && pathExists(swapAside)) {
        wineDiffers += " Wine lists and deletes an open directory by the name it was opened under, so the "
                       "directory moved away after its open was left where it went.";
      } else {
        EXPECT_FALSE(pathExists(swapAside + L"\\own.txt"));
        EXPECT_FALSE(pathExists(swapAside));
      }
      continue;
    }
    if (runningUnderWine() && pathExists(swapFrom)) {
      EXPECT_FALSE(removed);
      removeDirectoryLink(swapFrom);
      wineDiffers += " Wine opens what a Unix link points to even as a reparse point is asked for, so the link "
                     "cannot be deleted through its own handle: it was left.";
      continue;
    }
    EXPECT_TRUE(removed);
    EXPECT_FALSE(pathExists(swapFrom));
  }
  if (!wineDiffers.empty()) GTEST_SKIP() << "what the link points to stayed whole at both moments;" << wineDiffers;
}

// ---------------------------------------------------------------- where the system lacks a call

// Windows before 10 refuses OBJ_DONT_REPARSE as an invalid parameter: each open is made again
// without it, and once that worked, no open asks with it again.
int opensWithFlag = 0, opensWithoutFlag = 0;
NTSTATUS NTAPI refusingDontReparse(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                   PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  EXPECT_NE(options & FILE_OPEN_REPARSE_POINT, 0u) << "an entry must be opened as itself";
  EXPECT_NE(object->RootDirectory, nullptr) << "an entry must be opened relative to its parent";
  if (object->Attributes & OBJ_DONT_REPARSE) {
    ++opensWithFlag;
    return static_cast<NTSTATUS>(0xC000000D);
  }
  ++opensWithoutFlag;
  return realNtOpenFile()(handle, access, object, status, share, options);
}

// The extended disposition as Windows 10 (1709 on) takes it, and as older systems, FAT and
// Wine refuse it; the flags it was asked with are kept.
bool extendedTaken = false;
int extendedAsked = 0, classicAsked = 0, attributesChanged = 0;
DWORD extendedFlags = 0;
BOOL WINAPI dispositions(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == static_cast<FILE_INFO_BY_HANDLE_CLASS>(21)) {
    ++extendedAsked;
    extendedFlags = *static_cast<DWORD*>(data);
    if (!extendedTaken) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // What the extended form does, shown with the classic one that Wine has.
    FILE_DISPOSITION_INFO classic = {TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof(classic));
  }
  if (kind == FileDispositionInfo) ++classicAsked;
  if (kind == FileBasicInfo) ++attributesChanged;
  return SetFileInformationByHandle(handle, kind, data, size);
}

// The opens that delete at their close (FILE_DELETE_ON_CLOSE) and that the system took.
int deletingOpens = 0;
NTSTATUS NTAPI countingDeletingOpens(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object,
                                     PIO_STATUS_BLOCK status, ULONG share, ULONG options) {
  const NTSTATUS opened = realNtOpenFile()(handle, access, object, status, share, options);
  if (opened >= 0 && (options & FILE_DELETE_ON_CLOSE)) ++deletingOpens;
  return opened;
}

TEST(RemoveTreeFallbacks, OpensWithoutDontReparseWhereTheSystemRefusesIt) {
  ScratchDir scratch(L"fallback");
  makeTree(scratch.path(), {L"t/a/b/f1", L"t/a/f2", L"t/f3", L"keep"});
  forgetRefusedOpenFlags();
  opensWithFlag = opensWithoutFlag = 0;
  fileCalls.ntOpenFile = refusingDontReparse;
  const bool removed = removeTree((scratch.path() / L"t").wstring().c_str());
  restoreFileCalls();
  forgetRefusedOpenFlags();
  EXPECT_TRUE(removed);
  EXPECT_EQ(treeEntries(scratch.path()), std::set<std::wstring>{L"keep"});
  EXPECT_EQ(opensWithFlag, 1) << "asked with the flag once, then learned";
  EXPECT_EQ(opensWithoutFlag, 5) << "a, b, f1, f2, f3";
}

struct DispositionRow {
  const char* label;
  bool extendedTaken;
  bool abandoned;  // a dead run's tree: read-only entries go too
};
void PrintTo(const DispositionRow& row, std::ostream* os) { *os << row.label; }

class RemoveTreeDisposition : public ::testing::TestWithParam<DispositionRow> {};

// The tree holds a read-only file. With the extended form, the run's own removal never asks to
// ignore read-only (the file stays), a dead run's does (it goes, its attribute untouched); where
// the form is refused, the classic one follows for the rest of the walk, and a dead run's
// read-only file is made writable through its handle first.
TEST_P(RemoveTreeDisposition, ExtendedWhereTakenClassicOtherwise) {
  const DispositionRow& row = GetParam();
  ScratchDir scratch(L"disp");
  makeTree(scratch.path(), {L"t/a/f1", L"t/f2", L"keep"});
  makeFile((scratch.path() / L"t" / L"a" / L"ro").wstring(), FILE_ATTRIBUTE_READONLY);
  extendedTaken = row.extendedTaken;
  extendedAsked = classicAsked = attributesChanged = deletingOpens = 0;
  extendedFlags = 0;
  fileCalls.setFileInformationByHandle = dispositions;
  fileCalls.ntOpenFile = countingDeletingOpens;
  const std::wstring root = (scratch.path() / L"t").wstring();
  const bool removed = row.abandoned ? removeAbandonedTree(root.c_str(), nullptr) : removeTree(root.c_str());
  restoreFileCalls();
  if (row.extendedTaken) {
    EXPECT_EQ(classicAsked, 0);
    EXPECT_EQ(deletingOpens, 0) << "no open that deletes at its close: that deletion is the classic one";
    EXPECT_EQ(attributesChanged, 0);
    EXPECT_EQ((extendedFlags & 0x10) != 0, row.abandoned) << "ignore read-only only for a dead run's tree";
    EXPECT_NE(extendedFlags & 0x2, 0u) << "POSIX semantics";
  } else {
    EXPECT_EQ(extendedAsked, 1) << "refused once, then the classic form alone";
    // Through a handle, or by an open that deletes at its close: t, a, f1, f2, and the
    // read-only file's attempt.
    EXPECT_GE(classicAsked + deletingOpens, 5);
    EXPECT_EQ(attributesChanged, row.abandoned ? 1 : 0);
  }
  // (The extended form is shown with the classic one, which cannot ignore read-only: a dead
  // run's tree is checked whole only where the refused form's own clearing came in.)
  if (row.abandoned && !row.extendedTaken) {
    EXPECT_TRUE(removed);
    EXPECT_EQ(treeEntries(scratch.path()), std::set<std::wstring>{L"keep"});
  }
  if (!row.abandoned) {
    EXPECT_FALSE(removed);
    EXPECT_EQ(treeEntries(scratch.path()), (std::set<std::wstring>{L"keep", L"t/", L"t/a/", L"t/a/ro"}));
    EXPECT_NE(GetFileAttributesW((scratch.path() / L"t" / L"a" / L"ro").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  }
  SetFileAttributesW((scratch.path() / L"t" / L"a" / L"ro").c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RemoveTreeDisposition,
    ::testing::Values(DispositionRow{"OwnTreeExtended", true, false}, DispositionRow{"OwnTreeClassic", false, false},
                      DispositionRow{"DeadRunsTreeExtended", true, true},
                      DispositionRow{"DeadRunsTreeClassic", false, true}),
    [](const ::testing::TestParamInfo<DispositionRow>& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- what each entry costs

// The calls that each entry cost, told apart by the name it was opened under (the names of the
// tree are unique): opens (as taken, and those that delete at their close), what its handle was
// asked (attributes, link count), the deletions asked through it and its close. The top of the
// removal is opened by its path; it is entered under its own name.
struct EntryCalls {
  int opens = 0;           // taken, not deleting at their close
  int deletingOpens = 0;   // taken, FILE_DELETE_ON_CLOSE
  int attributeQueries = 0;
  int linkQueries = 0;
  int extended = 0;        // the extended disposition, taken or refused
  int classic = 0;         // the classic disposition
  int attributeChanges = 0;
  int closes = 0;
};
std::map<std::wstring, EntryCalls> callsOf;
std::map<HANDLE, std::wstring> nameOfHandle;
std::wstring topName;

EntryCalls& callsThrough(HANDLE handle) {
  const auto found = nameOfHandle.find(handle);
  return callsOf[found == nameOfHandle.end() ? L"?" : found->second];
}
HANDLE WINAPI countingTopOpen(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
  const HANDLE opened = CreateFileW(a, b, c, d, e, f, g);
  if (opened != INVALID_HANDLE_VALUE) {
    nameOfHandle[opened] = topName;
    ++callsOf[topName].opens;
  }
  return opened;
}
NTSTATUS NTAPI countingOpen(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES object, PIO_STATUS_BLOCK status,
                            ULONG share, ULONG options) {
  const NTSTATUS opened = realNtOpenFile()(handle, access, object, status, share, options);
  if (opened >= 0) {  // a refused OBJ_DONT_REPARSE is asked again; a refused open costs no close
    const std::wstring name = nameOf(object);
    nameOfHandle[*handle] = name;
    ++((options & FILE_DELETE_ON_CLOSE) ? callsOf[name].deletingOpens : callsOf[name].opens);
  }
  return opened;
}
BOOL WINAPI countingQueries(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (kind == FileBasicInfo) ++callsThrough(handle).attributeQueries;
  if (kind == FileStandardInfo) ++callsThrough(handle).linkQueries;
  return GetFileInformationByHandleEx(handle, kind, data, size);
}
BOOL WINAPI countingDispositions(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  EntryCalls& calls = callsThrough(handle);
  if (kind == static_cast<FILE_INFO_BY_HANDLE_CLASS>(21)) ++calls.extended;
  if (kind == FileDispositionInfo) ++calls.classic;
  if (kind == FileBasicInfo) ++calls.attributeChanges;
  return dispositions(handle, kind, data, size);
}
BOOL WINAPI countingClose(HANDLE handle) {
  ++callsThrough(handle).closes;
  nameOfHandle.erase(handle);
  return CloseHandle(handle);
}

struct CostRow {
  const char* label;
  bool extendedTaken;  // as Windows 10 takes it; otherwise refused, as Wine refuses it
  bool abandoned;
  bool readOnlyFile;
};
void PrintTo(const CostRow& row, std::ostream* os) { *os << row.label; }

class RemoveTreeCost : public ::testing::TestWithParam<CostRow> {};

// A file is never asked what it is, the listing says so: where the extended form is taken it
// goes in an open, that disposition and its close; where it is refused, in one open that deletes
// at its close, and its close (the one file that met the refusal takes the classic disposition
// on its handle instead). A directory is opened once, asked its attributes alone (never the
// query that also reads the volume's serial, which costs Wine a round trip to another process),
// deleted through that handle and closed. Only what an open refuses, the read-only file of a
// dead run's tree there, is opened again and looked at, its link count read before its
// attribute is cleared.
TEST_P(RemoveTreeCost, AFileGoesInOneOpenAndItsCloseADirectoryIsAskedOnce) {
  const CostRow& row = GetParam();
  ScratchDir scratch(L"cost");
  makeTree(scratch.path(), {L"t/a/b/f1", L"t/a/f2", L"t/f3", L"t/e/", L"keep"});
  if (row.readOnlyFile) makeFile((scratch.path() / L"t" / L"a" / L"ro").wstring(), FILE_ATTRIBUTE_READONLY);
  callsOf.clear();
  nameOfHandle.clear();
  topName = L"t";
  extendedTaken = row.extendedTaken;
  fileCalls.createFile = countingTopOpen;
  fileCalls.ntOpenFile = countingOpen;
  fileCalls.getFileInformationByHandleEx = countingQueries;
  fileCalls.setFileInformationByHandle = countingDispositions;
  fileCalls.closeHandle = countingClose;
  const std::wstring root = (scratch.path() / L"t").wstring();
  const bool removed = row.abandoned ? removeAbandonedTree(root.c_str(), nullptr) : removeTree(root.c_str());
  restoreFileCalls();
  EXPECT_TRUE(removed);
  EXPECT_EQ(treeEntries(scratch.path()), std::set<std::wstring>{L"keep"});
  EXPECT_EQ(callsOf.count(L"?"), 0u) << "every call went through an entry's own handle";

  int extendedAsked = 0, metTheRefusal = 0;
  for (const auto& [name, calls] : callsOf) extendedAsked += calls.extended;
  for (const wchar_t* name : {L"t", L"a", L"b", L"e"}) {
    SCOPED_TRACE(testsupport::narrow(name));
    const EntryCalls& calls = callsOf[name];
    EXPECT_EQ(calls.opens, 1);
    EXPECT_EQ(calls.deletingOpens, 0);
    EXPECT_EQ(calls.attributeQueries, 1);
    EXPECT_EQ(calls.linkQueries, 0);
    EXPECT_EQ(calls.extended + calls.classic, 1);
    EXPECT_EQ(calls.closes, 1);
  }
  for (const wchar_t* name : {L"f1", L"f2", L"f3"}) {
    SCOPED_TRACE(testsupport::narrow(name));
    const EntryCalls& calls = callsOf[name];
    EXPECT_EQ(calls.attributeQueries + calls.linkQueries + calls.attributeChanges, 0);
    EXPECT_EQ(calls.opens + calls.deletingOpens, 1);
    EXPECT_EQ(calls.closes, 1);
    if (row.extendedTaken) {
      EXPECT_EQ(calls.opens, 1);
      EXPECT_EQ(calls.extended, 1);
      EXPECT_EQ(calls.classic, 0);
    } else if (calls.deletingOpens == 0) {
      ++metTheRefusal;  // its open was made before the refusal was known
      EXPECT_EQ(calls.extended, 1);
      EXPECT_EQ(calls.classic, 1);
    } else {
      EXPECT_EQ(calls.extended + calls.classic, 0);
    }
  }
  if (row.readOnlyFile) {
    const EntryCalls& calls = callsOf[L"ro"];
    if (calls.extended > 0) ++metTheRefusal;  // it came first: the classic disposition refused it
    EXPECT_EQ(calls.deletingOpens, 0) << "an open that would delete a read-only file is refused";
    EXPECT_EQ(calls.attributeQueries, 1);
    EXPECT_EQ(calls.linkQueries, 1);
    EXPECT_EQ(calls.attributeChanges, 1);
    EXPECT_EQ(calls.closes, calls.opens);
  }
  EXPECT_EQ(extendedAsked, row.extendedTaken ? 7 + (row.readOnlyFile ? 1 : 0) : 1);
  if (!row.extendedTaken) EXPECT_EQ(metTheRefusal, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RemoveTreeCost,
    ::testing::Values(CostRow{"OwnTree", false, false, false}, CostRow{"OwnTreeExtended", true, false, false},
                      CostRow{"DeadRunsTreeWithAReadOnlyFile", false, true, true}),
    [](const ::testing::TestParamInfo<CostRow>& info) { return std::string(info.param.label); });

}  // namespace
