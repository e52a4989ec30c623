// Directory creation: the order of the calls, the list of directories known to exist, and the
// target directory that only the current user may enter.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <set>
#include <string>
#include <vector>

#include <thread>

#include "attached_data/directories.h"
#include "base/cleanup_gate.h"
#include "environment/spec.h"
#include "launcher/signal.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using testblocks::entry;
using testblocks::u16;

// A path as the launcher names it: without the "\\?\" that its calls to the system carry.
std::wstring plain(LPCWSTR path) {
  const std::wstring p = path;
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + p.substr(7);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}
bool inLongForm(LPCWSTR path) { return std::wstring(path).rfind(L"\\\\?\\", 0) == 0; }

// Every call through the seam: the path, and whether security attributes came with it (and,
// not compared, whether the path went to the system in its "\\?\" form).
struct Call {
  std::wstring path;
  bool withSecurity;
  bool longForm = false;
  bool operator==(const Call& o) const { return path == o.path && withSecurity == o.withSecurity; }
};
std::vector<Call> calls;

BOOL WINAPI recordingCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  calls.push_back({plain(path), security != nullptr, inLongForm(path)});
  return CreateDirectoryW(path, security);
}

// A file system of names only: a directory can be made when its parent exists.
std::set<std::wstring> existing;
BOOL WINAPI fakeCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  calls.push_back({plain(path), security != nullptr, inLongForm(path)});
  const std::wstring p = plain(path);
  if (existing.count(p)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  const size_t cut = p.rfind(L'\\');
  if (cut == std::wstring::npos || !existing.count(p.substr(0, cut))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  existing.insert(p);
  return TRUE;
}

BOOL WINAPI deniedCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  calls.push_back({plain(path), security != nullptr, inLongForm(path)});
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

class Directories : public ::testing::Test {
 protected:
  ScratchDir scratch_{L"dirs"};
  fs::path target_ = scratch_.path() / L"target";
  void SetUp() override {
    resetLauncherState(target_);
    calls.clear();
    existing.clear();
  }
  void TearDown() override { resetLauncherState(target_); }
};

TEST_F(Directories, NestedNameIsCreatedTopDownAndOnlyOnce) {
  fileCalls.createDirectory = recordingCreateDirectory;
  const testblocks::Bytes index = entry(0, 3, u16("a\\b\\c\\f")) + entry(attached_format::kFlagLast, 2, u16("a\\b\\c\\g"));
  unpackBlock(testblocks::block(index, testblocks::frame("12345")), Role::Parent);
  const std::wstring t = target_.wstring();
  const std::vector<Call> expected = {
      // nothing above the target directory: it is never created
      {t, true},                  // the target directory itself, for the current user only
      {t + L"\\a\\b\\c", false},  // missing parent: fails
      {t + L"\\a\\b", false},     // fails too
      {t + L"\\a", false},        // then created top down
      {t + L"\\a\\b", false},
      {t + L"\\a\\b\\c", false},
      // the second file in a\b\c: no call at all
  };
  EXPECT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size() && i < expected.size(); ++i) {
    EXPECT_TRUE(calls[i] == expected[i]) << i << ": " << narrow(calls[i].path);
    // Beyond 260 characters too, whether or not the system has long paths enabled.
    EXPECT_TRUE(calls[i].longForm) << i << ": made through the plain path";
  }
  EXPECT_EQ(readFileBytes(target_ / L"a" / L"b" / L"c" / L"f"), "123");
  EXPECT_EQ(readFileBytes(target_ / L"a" / L"b" / L"c" / L"g"), "45");
}

struct ParentRow {
  const char* name;
  std::wstring path;
  std::set<std::wstring> existing;
  std::vector<std::wstring> calls;
  std::set<std::wstring> existingAfter;
};

void PrintTo(const ParentRow& row, std::ostream* os) { *os << row.name; }

class ParentDirectories : public ::testing::TestWithParam<ParentRow> {
 protected:
  ScratchDir scratch_{L"parents"};
  void SetUp() override {
    resetLauncherState(scratch_.path() / L"target");
    calls.clear();
    fileCalls.createDirectory = fakeCreateDirectory;
  }
  void TearDown() override { resetLauncherState(scratch_.path() / L"target"); }
};

TEST_P(ParentDirectories, AskFromTheNearestExistingAncestorDown) {
  const ParentRow& row = GetParam();
  existing = row.existing;
  ensureParentDirectories(row.path.c_str());
  std::vector<std::wstring> made;
  for (const Call& c : calls) made.push_back(c.path);
  EXPECT_EQ(made, row.calls);
  EXPECT_EQ(existing, row.existingAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ParentDirectories,
    ::testing::Values(
        ParentRow{"parent_exists", L"R\\a\\f", {L"R", L"R\\a"}, {L"R\\a"}, {L"R", L"R\\a"}},
        ParentRow{"two_levels_missing", L"R\\a\\b\\f", {L"R"}, {L"R\\a\\b", L"R\\a", L"R\\a\\b"}, {L"R", L"R\\a", L"R\\a\\b"}},
        ParentRow{"three_levels_missing", L"R\\a\\b\\c\\f", {L"R"},
                  {L"R\\a\\b\\c", L"R\\a\\b", L"R\\a", L"R\\a\\b", L"R\\a\\b\\c"},
                  {L"R", L"R\\a", L"R\\a\\b", L"R\\a\\b\\c"}},
        // Nothing exists: the topmost level is asked a second time before the way down.
        ParentRow{"no_ancestor_exists", L"x\\y\\f", {}, {L"x\\y", L"x", L"x", L"x\\y"}, {}},
        ParentRow{"name_without_separator", L"f", {}, {}, {}},
        // The first unit is never taken for a separator.
        ParentRow{"only_a_leading_separator", L"\\f", {}, {}, {}},
        ParentRow{"leading_separator_and_one_level", L"\\a\\f", {}, {L"\\a", L"\\a"}, {}},
        ParentRow{"bare_drive_is_never_asked", L"C:\\a\\f", {}, {L"C:\\a", L"C:\\a"}, {}}),
    [](const ::testing::TestParamInfo<ParentRow>& info) { return std::string(info.param.name); });

TEST_F(Directories, BareDriveAndHomeNeedNoCall) {
  fileCalls.createDirectory = deniedCreateDirectory;
  EXPECT_TRUE(ensureDirectory(L"C:"));
  EXPECT_TRUE(ensureDirectory(L"Q:"));
  wchar_t home[kPathCapacity];
  ASSERT_TRUE(expandSpec(home, L"{HOME}", kPathCapacity));
  EXPECT_TRUE(ensureDirectory(home));
  EXPECT_TRUE(calls.empty());
  // The list holds the home directory only: the drives are not recorded.
  ASSERT_EQ(createdDirectories.count, 1u);
  EXPECT_STREQ(createdDirectories.entries[0], home);
}

TEST_F(Directories, AnyErrorButAlreadyExistsIsFalseAndNotRecorded) {
  fileCalls.createDirectory = deniedCreateDirectory;
  const std::wstring path = (scratch_.path() / L"denied").wstring();
  EXPECT_FALSE(ensureDirectory(path.c_str()));
  EXPECT_FALSE(ensureDirectory(path.c_str()));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(createdDirectories.count, 1u);  // the home directory alone

  fileCalls.createDirectory = recordingCreateDirectory;
  calls.clear();
  // An existing directory counts as made, and is asked of the system only once.
  EXPECT_TRUE(ensureDirectory(scratch_.wpath().c_str()));
  EXPECT_TRUE(ensureDirectory(scratch_.wpath().c_str()));
  EXPECT_EQ(calls.size(), 1u);
}

// No cap: thousands of directories are each asked of the system once, and found again among
// all the others afterwards.
TEST_F(Directories, ThousandsOfDirectoriesAreEachAskedOnce) {
  fileCalls.createDirectory = [](LPCWSTR path, LPSECURITY_ATTRIBUTES) -> BOOL {
    calls.push_back({plain(path), false, inLongForm(path)});
    return TRUE;
  };
  constexpr int kCount = 3000;
  std::vector<std::wstring> paths;
  for (int i = 0; i < kCount; ++i) paths.push_back(L"Q:\\listed\\" + std::to_wstring(i));
  for (const auto& path : paths) ASSERT_TRUE(ensureDirectory(path.c_str()));
  EXPECT_EQ(calls.size(), static_cast<size_t>(kCount));
  calls.clear();
  for (const auto& path : paths) EXPECT_TRUE(ensureDirectory(path.c_str()));
  EXPECT_TRUE(calls.empty());
  // Recorded in order, after the home directory; a prefix or a different case is another path.
  ASSERT_EQ(createdDirectories.count, static_cast<size_t>(kCount) + 1);
  EXPECT_STREQ(createdDirectories.entries[kCount], paths.back().c_str());
  EXPECT_FALSE(isDirectoryRecorded(L"Q:\\listed\\30000"));
  EXPECT_FALSE(isDirectoryRecorded(L"q:\\listed\\3"));
  EXPECT_FALSE(createdDirectories.incomplete);
}

// A DACL and whether it is protected from inheritance: its allowing entries as (flags, mask,
// SID bytes), and the number of entries of other kinds.
struct AllowedAce {
  BYTE flags;
  ACCESS_MASK mask;
  std::vector<unsigned char> sid;
};
struct Dacl {
  bool present = false;
  bool isProtected = false;
  std::vector<AllowedAce> allowed;
  size_t otherAces = 0;
};

Dacl daclOf(PSECURITY_DESCRIPTOR descriptor) {
  Dacl dacl;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr) return dacl;
  dacl.present = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  dacl.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(acl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++dacl.otherAces;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = reinterpret_cast<unsigned char*>(&allowed->SidStart);
    dacl.allowed.push_back({allowed->Header.AceFlags, allowed->Mask,
                            std::vector<unsigned char>(sid, sid + GetLengthSid(sid))});
  }
  return dacl;
}

Dacl daclOf(const std::wstring& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  Dacl dacl;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &descriptor) == ERROR_SUCCESS)
    dacl = daclOf(descriptor);
  LocalFree(descriptor);
  return dacl;
}

std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<unsigned char> buffer(256);
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &length);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The DACL that came with the last call through the seam that carried security attributes.
Dacl requestedDacl;

void expectOwnerOnly(const Dacl& dacl, BYTE inheritance) {
  ASSERT_TRUE(dacl.present);
  EXPECT_EQ(dacl.otherAces, 0u);
  ASSERT_EQ(dacl.allowed.size(), 1u);
  EXPECT_EQ(dacl.allowed[0].mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_EQ(dacl.allowed[0].flags & inheritance, inheritance);
  EXPECT_TRUE(dacl.allowed[0].sid == currentUserSid());
}

// The token that the target directory's security is built from, through the seam: Wine
// cannot elevate a process, so each row sets what the token reports, elevation and integrity
// level, over the real token's answers.
struct TokenRow {
  const char* name;
  bool elevated;
  DWORD level;
};
TokenRow fakedToken;

BOOL WINAPI fakedGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID data, DWORD size,
                                     PDWORD length) {
  if (!GetTokenInformation(token, kind, data, size, length)) return FALSE;
  if (kind == TokenElevation) static_cast<TOKEN_ELEVATION*>(data)->TokenIsElevated = fakedToken.elevated;
  if (kind == TokenIntegrityLevel) {
    PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(data)->Label.Sid;
    *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) = fakedToken.level;
  }
  return TRUE;
}

// The SACL's mandatory labels as (flags, policy, integrity level), and its other entries.
struct Labels {
  bool present = false;
  std::vector<std::vector<DWORD>> labels;
  size_t otherAces = 0;
};
Labels requestedLabels;

Labels labelsOf(PSECURITY_DESCRIPTOR descriptor) {
  Labels result;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorSacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr)
    return result;
  result.present = true;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(acl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      ++result.otherAces;
      continue;
    }
    auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    PSID sid = &label->SidStart;
    result.labels.push_back({label->Header.AceFlags, label->Mask, *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1)});
  }
  return result;
}

// The owner that the descriptor names, or nothing when it leaves the owner to the system.
std::vector<unsigned char> requestedOwner;

std::vector<unsigned char> ownerOf(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr) return {};
  const unsigned char* bytes = static_cast<const unsigned char*>(owner);
  return std::vector<unsigned char>(bytes, bytes + GetLengthSid(owner));
}

BOOL WINAPI labelInspectingCreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (security != nullptr) {
    requestedDacl = daclOf(security->lpSecurityDescriptor);
    requestedLabels = labelsOf(security->lpSecurityDescriptor);
    requestedOwner = ownerOf(security->lpSecurityDescriptor);
  }
  return recordingCreateDirectory(path, security);
}

std::vector<unsigned char> administratorsSid() {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid.data(), &size);
  sid.resize(size);
  return sid;
}

class TargetSecurityRequest : public ::testing::TestWithParam<TokenRow> {
 protected:
  ScratchDir scratch_{L"dirs"};
  fs::path target_ = scratch_.path() / L"target";
  void SetUp() override {
    resetLauncherState(target_);
    calls.clear();
  }
  void TearDown() override {
    restoreSecurityCalls();
    resetLauncherState(target_);
  }
};

// What the descriptor asks for; whether the system keeps it is the on-disk test's.
TEST_P(TargetSecurityRequest, FollowsTheTokensElevation) {
  fakedToken = GetParam();
  securityCalls().getTokenInformation = fakedGetTokenInformation;
  fileCalls.createDirectory = labelInspectingCreateDirectory;
  requestedDacl = Dacl();
  requestedLabels = Labels();
  requestedOwner.clear();
  ASSERT_FALSE(targetDirectoryOwned.load());
  createTargetDirectory();
  ASSERT_TRUE(fs::is_directory(target_));
  // Owned only now that this run has made it.
  EXPECT_TRUE(targetDirectoryOwned.load());
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back() == (Call{target_.wstring(), true}));
  // Protected (nothing inherited from the shared folder above), one entry with full control,
  // handed down to every file and directory below: the user, or the Administrators group in
  // an elevated run (the user's unelevated processes share the user's account).
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  EXPECT_TRUE(requestedDacl.isProtected);
  ASSERT_TRUE(requestedDacl.present);
  EXPECT_EQ(requestedDacl.otherAces, 0u);
  ASSERT_EQ(requestedDacl.allowed.size(), 1u);
  EXPECT_EQ(requestedDacl.allowed[0].mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  EXPECT_EQ(requestedDacl.allowed[0].flags & inherit, inherit);
  EXPECT_TRUE(requestedDacl.allowed[0].sid == (fakedToken.elevated ? administratorsSid() : currentUserSid()));
  if (fakedToken.elevated) {
    // Owned by the Administrators group, which no unelevated process can make the owner of a
    // directory: what an elevated child checks before it loads anything.
    EXPECT_TRUE(requestedOwner == administratorsSid());
    // A label at the process's own level, no-write-up, handed down likewise.
    ASSERT_TRUE(requestedLabels.present);
    EXPECT_EQ(requestedLabels.otherAces, 0u);
    ASSERT_EQ(requestedLabels.labels.size(), 1u);
    EXPECT_EQ(requestedLabels.labels[0][0] & inherit, inherit);
    EXPECT_EQ(requestedLabels.labels[0][1], static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
    EXPECT_EQ(requestedLabels.labels[0][2], fakedToken.level);
  } else {
    EXPECT_FALSE(requestedLabels.present);
    EXPECT_TRUE(requestedOwner.empty()) << "the owner is the system's default";
  }
  // Recorded as existing: unpacking below it asks no more of it.
  EXPECT_TRUE(isDirectoryRecorded(target_.wstring().c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TargetSecurityRequest,
    ::testing::Values(TokenRow{"unelevated_medium", false, SECURITY_MANDATORY_MEDIUM_RID},
                      TokenRow{"elevated_high", true, SECURITY_MANDATORY_HIGH_RID},
                      TokenRow{"elevated_system", true, SECURITY_MANDATORY_SYSTEM_RID}),
    [](const ::testing::TestParamInfo<TokenRow>& info) { return std::string(info.param.name); });

TEST_F(Directories, TargetDirectoryOnDiskIsForTheCurrentUserOnly) {
  if (underWine())
    GTEST_SKIP() << "Wine keeps no security descriptor for files: it answers one made up from the Unix "
                    "mode bits, whatever was asked for at creation";
  createTargetDirectory();
  const Dacl dacl = daclOf(target_.wstring());
  EXPECT_TRUE(dacl.isProtected);
  expectOwnerOnly(dacl, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // What is created below inherits the one entry, and nothing else.
  const fs::path file = target_ / L"inherits.txt";
  writeFileBytes(file, "x");
  expectOwnerOnly(daclOf(file.wstring()), INHERITED_ACE);
}

// A target directory that cannot be made fresh stops the run: one that already exists (whoever
// made it first could have planted DLLs in it), or one that the system refuses.
struct RefusedTargetRow {
  const char* name;
  bool exists;
  bool denied;
  bool folderMissing;  // the folder that is to hold it (TMP's or TEMP's) does not exist
  const char* message;
  // TMP and TEMP while it is made (null: not set); the message names the one that was used.
  const wchar_t* tmp = L"C:\\somewhere";
  const wchar_t* temp = nullptr;
};

void PrintTo(const RefusedTargetRow& row, std::ostream* os) { *os << row.name; }

class RefusedTarget : public ::testing::TestWithParam<RefusedTargetRow> {
 protected:
  ScratchDir scratch_{L"dirs"};
  fs::path target_ = scratch_.path() / L"target";
  void SetUp() override { resetLauncherState(target_); }
  void TearDown() override { resetLauncherState(target_); }
};

TEST_P(RefusedTarget, StopsTheRun) {
  const RefusedTargetRow& row = GetParam();
  const fs::path missing = scratch_.path() / L"missing";
  if (row.folderMissing) resetLauncherState(missing / L"target");
  EXPECT_EXIT(
      {
        if (row.exists) fs::create_directories(target_);
        if (row.denied) fileCalls.createDirectory = deniedCreateDirectory;
        SetEnvironmentVariableW(L"TMP", row.tmp);
        SetEnvironmentVariableW(L"TEMP", row.temp);
        createTargetDirectory();
      },
      ::testing::ExitedWithCode(2), row.message);
  // Nothing above the target directory is ever created: it would stay behind.
  EXPECT_FALSE(fs::exists(missing));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedTarget,
    ::testing::Values(
        RefusedTargetRow{"already_exists", true, false, false,
                         "^Error, couldn't create target directory\\. \\(\\[Error 183\\] "},
        // The folder that holds it named, and what to do.
        RefusedTargetRow{"access_denied", false, true, false,
                         "^Error, couldn't create target directory in '.*dirs.*': this user may not write to "
                         "that folder; let the user write there, or set TEMP and TMP to a folder the user may "
                         "write\\. \\(\\[Error 5\\] "},
        RefusedTargetRow{"temp_folder_missing_from_tmp", false, false, true,
                         "^Error, couldn't create target directory: the folder for temporary files that TMP "
                         "names is missing\\. \\(\\[Error 3\\] ",
                         L"C:\\nowhere", L"C:\\elsewhere"},
        RefusedTargetRow{"temp_folder_missing_from_temp", false, false, true,
                         "^Error, couldn't create target directory: the folder for temporary files that TEMP "
                         "names is missing\\. \\(\\[Error 3\\] ",
                         nullptr, L"C:\\nowhere"},
        RefusedTargetRow{"temp_folder_missing_without_either", false, false, true,
                         "^Error, couldn't create target directory: the folder for temporary files is missing "
                         "\\(neither TMP nor TEMP is set, so it is the user profile or the Windows folder\\)\\. "
                         "\\(\\[Error 3\\] ",
                         nullptr, nullptr}),
    [](const ::testing::TestParamInfo<RefusedTargetRow>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the hold

// What the hold's CreateFileW saw: the owned flag at that moment, and its sharing.
bool ownedWhenHeld = false;
DWORD holdSharing = 0;
DWORD holdAccess = 0;
int holdsOpened = 0;
HANDLE WINAPI notingCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (plain(path) == targetDirectory) {
    ownedWhenHeld = targetDirectoryOwned.load();
    holdSharing = share;
    holdAccess = access;
    ++holdsOpened;
  }
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

// From its creation until a clean-up lets go, nobody can rename the target directory away,
// delete it or put another in its place; files are made in it as usual.
TEST_F(Directories, TargetDirectoryIsHeldAgainstRenameAndDeletionUntilReleased) {
  holdsOpened = 0;
  fileCalls.createFile = notingCreateFile;
  createTargetDirectory();
  ASSERT_EQ(holdsOpened, 1);
  EXPECT_TRUE(ownedWhenHeld) << "the hold must come with the owned flag, in the same pass of the gate";
  EXPECT_EQ(holdSharing & FILE_SHARE_DELETE, 0u);
  // Access that takes part in the sharing check: one for attributes alone would not.
  EXPECT_NE(holdAccess & FILE_LIST_DIRECTORY, 0u);
  const fs::path away = scratch_.path() / L"moved-away";
  EXPECT_FALSE(MoveFileW(target_.c_str(), away.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(RemoveDirectoryW(target_.c_str()));
  writeFileBytes(target_ / L"inside.txt", "x");
  EXPECT_TRUE(DeleteFileW((target_ / L"inside.txt").c_str()));
  releaseTargetDirectory();
  releaseTargetDirectory();  // the second clean-up finds nothing to close
  EXPECT_TRUE(MoveFileW(target_.c_str(), away.c_str())) << GetLastError();
}

HANDLE WINAPI holdDenied(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (plain(path) == targetDirectory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}

TEST_F(Directories, TargetDirectoryThatCannotBeHeldStopsTheRun) {
  EXPECT_EXIT(
      {
        fileCalls.createFile = holdDenied;
        createTargetDirectory();
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't hold the target directory open\\. \\(\\[Error 5\\] ");
}

// A console handler that begins while the target directory is being made waits for the gate,
// then finds the directory owned, lets go of the hold and removes it: no empty directory stays.
std::thread lateHandler;
HANDLE WINAPI handlerBeginsAtTheHold(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile) {
  HANDLE h = CreateFileW(path, access, share, security, disposition, flags, templateFile);
  // The hold alone: the handler's removal opens the directory through this seam too.
  if (plain(path) == targetDirectory && (access & DELETE) == 0 && !lateHandler.joinable()) {
    lateHandler = std::thread([] { signalHandler(CTRL_C_EVENT); });
    Sleep(50);  // the handler tries to begin now, and cannot before the gate is left
    EXPECT_FALSE(consoleCleanupActive.load());
  }
  return h;
}

TEST_F(Directories, ConsoleHandlerBeginningAsTheTargetDirectoryIsMadeRemovesIt) {
  fileCalls.createFile = handlerBeginsAtTheHold;
  createTargetDirectory();
  ASSERT_TRUE(lateHandler.joinable());
  lateHandler.join();
  EXPECT_TRUE(consoleCleanupActive.load());
  EXPECT_FALSE(fs::exists(target_)) << "the handler found the directory not owned";
  consoleCleanupActive = false;
  restoreCleanupGateCalls();
}

}  // namespace
