// Cache mode in process, through the seams, for what Wine cannot show: another owner, a DACL
// that is not the fill's, a reparse point at each level, an elevated run on a volume that keeps
// security, a folder that cannot be written, a full disk, a rename that never goes through, the
// clean-up's owner rule and its refusal of a network share; and what a hit checks.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "attached_data/directories.h"
#include "attached_data/header.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "base/cleanup_gate.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "base/security_calls.h"
#include "launcher/cache/cache.h"
#include "launcher/cleanup.h"
#include "launcher/signal.h"
#include "launcher/reclaim.h"
#include "launcher/settings.h"
#include "tests/host/blocks/block_builder.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/seams.h"

namespace {

namespace fs = std::filesystem;
using namespace testblocks;
using namespace seams;

// ---------------------------------------------------------------- the fakes

bool isKey(const std::wstring& name) {
  return name.size() == 32 && name.find_first_not_of(L"0123456789abcdef") == std::wstring::npos;
}

// The volume keeps security; each directory answers the descriptor given for its name ("KEY"
// for the key, "probe" for the launcher's probe of the volume).
std::wstring byCacheRole(const std::wstring& name) {
  if (isKey(name)) return L"KEY";
  if (name.rfind(L"probe_", 0) == 0) return L"probe";
  return name;
}

// A reparse point where the name says: what a junction at that level looks like to the handle.
std::wstring reparseName;
BOOL WINAPI reparseInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
  if (!GetFileInformationByHandleEx(h, kind, data, size)) return FALSE;
  const std::wstring& name = openedNames[h];
  if (kind == FileBasicInfo && (name == reparseName || (reparseName == L"KEY" && isKey(name))))
    static_cast<FILE_BASIC_INFO*>(data)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

BOOL WINAPI probeRefused(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  if (wcsstr(path, L"\\probe_") != nullptr || wcsstr(path, L"\\fill_") != nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return CreateDirectoryW(path, sa);
}
BOOL WINAPI nearlyFullDisk(LPCWSTR, PULARGE_INTEGER available, PULARGE_INTEGER, PULARGE_INTEGER) {
  available->QuadPart = 4096;
  return TRUE;
}
// The disk fills up under the fill: what is made in the staging directory fails as a full
// disk fails, and everything elsewhere (the fresh directory) goes through.
bool inStaging(LPCWSTR path) { return wcsstr(path, L"\\fill_") != nullptr; }
bool endsWith(LPCWSTR path, const wchar_t* tail) {
  const size_t n = wcslen(path), m = wcslen(tail);
  return n >= m && wcscmp(path + n - m, tail) == 0;
}
// The handles of files in the staging directory; a handle value that the system gives again
// for a file elsewhere is that file's.
std::map<HANDLE, bool> stagingFiles;
HANDLE WINAPI notingStagingFiles(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                 DWORD flags, HANDLE tmpl) {
  HANDLE h = CreateFileW(path, access, share, sa, how, flags, tmpl);
  if (h != INVALID_HANDLE_VALUE) {
    if (inStaging(path)) stagingFiles[h] = true;
    else stagingFiles.erase(h);
  }
  return h;
}
std::atomic<bool> diskFullSeen{false};
BOOL WINAPI stagingWriteDiskFull(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (stagingFiles.count(file)) {
    diskFullSeen = true;
    *written = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return WriteFile(file, data, size, written, overlapped);
}
BOOL WINAPI stagingWriteTakesNothing(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (stagingFiles.count(file)) {
    *written = 0;
    return TRUE;
  }
  return WriteFile(file, data, size, written, overlapped);
}
BOOL WINAPI stagingWriteDenied(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (stagingFiles.count(file)) {
    *written = 0;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return WriteFile(file, data, size, written, overlapped);
}
HANDLE WINAPI stagingSecondFileDiskFull(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                        DWORD flags, HANDLE tmpl) {
  if (inStaging(path) && endsWith(path, L"\\data.bin")) {
    SetLastError(ERROR_HANDLE_DISK_FULL);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, sa, how, flags, tmpl);
}
BOOL WINAPI stagingSubdirectoryDiskFull(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  if (inStaging(path) && endsWith(path, L"\\sub")) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return CreateDirectoryW(path, sa);
}
BOOL WINAPI stagingDirectoryDiskFull(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  const wchar_t* last = wcsrchr(path, L'\\');
  if (last != nullptr && wcsncmp(last, L"\\fill_", 6) == 0) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return CreateDirectoryW(path, sa);
}

// A console event at the first moment of the given kind after the fill met the full disk: the
// real handler runs on a thread of its own to its end, and the run's thread, which then finds
// the gate closed, ends in its wait for the handler.
CreationPoint eventPoint = CreationPoint::Directory;
std::atomic<bool> eventFired{false};
std::atomic<bool> waitedForHandler{false};
void eventAfterTheFault(CreationPoint point) {
  if (!diskFullSeen || point != eventPoint || eventFired.exchange(true)) return;
  std::thread([] { signalHandler(CTRL_C_EVENT); }).join();
}
void endThreadInsteadOfWaiting() {
  waitedForHandler = true;
  ExitThread(0);
}

BOOL WINAPI renameAlwaysShared(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
  SetLastError(ERROR_SHARING_VIOLATION);
  return FALSE;
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[256] = {};
  return GetEnvironmentVariableW(name, value, 256) ? value : L"";
}

// ---------------------------------------------------------------- the fixture

class CacheSeams : public ::testing::Test {
 protected:
  testsupport::ScratchDir scratch_{L"cache"};
  Bytes block_;
  std::vector<unsigned char> area_;
  AttachedDataHeader header_ = {};

  void SetUp() override {
    descriptorKey = byCacheRole;
    block_ = block(entry(0, 3, u"app.dll") + entry(4, 5, u"sub\\data.bin"), frame(Bytes("appdata!")));
    const std::wstring spec = (scratch_.path() / L"base").wstring();
    const std::u16string name = u"Seams\\App";
    std::vector<unsigned char> cacheValue(16, 0x5a);
    for (char16_t u : name) cacheValue.push_back(static_cast<unsigned char>(u)), cacheValue.push_back(u >> 8);
    std::vector<unsigned char> specValue;
    for (wchar_t u : spec) specValue.push_back(static_cast<unsigned char>(u)), specValue.push_back(u >> 8);
    // Padded so that the block behind it would start on its 16-byte alignment.
    const size_t used = 16 + attached_format::settingRecordSize(cacheValue.size()) +
                        attached_format::settingRecordSize(specValue.size());
    area_.assign((used + 15) / 16 * 16, 0);
    unsigned char* at = attached_format::writeSettingsHeader(area_.data(), 2);
    at = attached_format::writeSettingRecord(at, attached_format::kSettingCache, cacheValue.data(),
                                             static_cast<uint32_t>(cacheValue.size()));
    attached_format::writeSettingRecord(at, attached_format::kSettingTargetDir, specValue.data(),
                                        static_cast<uint32_t>(specValue.size()));
    ASSERT_EQ(attached_format::checkSettings(area_.data(), area_.size()), attached_format::SettingsStatus::Ok);
    AttachedBlock attached{reinterpret_cast<const unsigned char*>(block_.data()), block_.size(), 0, area_.data(),
                           area_.size()};
    readLauncherSettings(attached);
    ASSERT_TRUE(cacheSetting().enabled);
    header_ = validateAttachedDataHeader(attached.data, attached.size);
  }

  void TearDown() override {
    forgetCacheState();
    testsupport::resetLauncherState(scratch_.path() / L"none");
    restoreReclaimCalls();
    restoreCacheCalls();
    forgetLauncherSettings();
    resetSeams();
    reparseName.clear();
  }

  // Wine gives every process an elevated administrator's token, and the cache serves no
  // elevated run: the token reads as a normal start's (fakeElevated, false unless a test sets it).
  static void unelevatedToken() { securityCalls().getTokenInformation = elevationToken; }

  fs::path nameDir() const { return scratch_.path() / L"base" / L"Seams" / L"App"; }

  // A start as the parent makes it, up to the child: the cache's choice, then the fill. The
  // fakes are installed by `fakes` after the launcher's state is reset.
  CacheOutcome start(void (*fakes)() = nullptr) {
    forgetCacheState();
    testsupport::resetLauncherState(scratch_.path() / L"none");
    restoreReclaimCalls();
    restoreCacheCalls();
    unelevatedToken();
    if (fakes) fakes();
    const CacheOutcome outcome = prepareCache(header_);
    if (outcome == CacheOutcome::Fill) {
      openAttachedDataStream(header_.data, header_.dataSize);
      unpackAttachedData(header_, Role::Parent);
      closeAttachedDataStream();
      finishCacheFill(header_);
    } else if (outcome == CacheOutcome::Hit) {
      unpackAttachedData(header_, Role::Child);
      announceCacheHit();
    }
    return outcome;
  }

  // A start whose fill may find the disk full, carried on as the launcher's main does: the
  // fill given up, then the built-in fresh directory (here `fresh`) unpacked from the start.
  // Whether the fill was given up.
  bool startFillingOrFallingBack(void (*fakes)(), const fs::path& fresh) {
    forgetCacheState();
    testsupport::resetLauncherState(scratch_.path() / L"none");
    restoreCacheCalls();
    unelevatedToken();
    fakes();
    EXPECT_EQ(prepareCache(header_), CacheOutcome::Fill);
    openAttachedDataStream(header_.data, header_.dataSize);
    if (unpackAttachedDataUnlessDiskFull(header_)) {
      closeAttachedDataStream();
      finishCacheFill(header_);
      return false;
    }
    closeAttachedDataStream();
    abandonCacheFill();
    // Between the two: no directory is the run's, so a console handler would remove nothing.
    EXPECT_FALSE(targetDirectoryOwned.load());
    EXPECT_EQ(std::wstring(targetDirectory), L"");
    EXPECT_EQ(applicationDllPath[0], L'\0');
    wcscpy(targetDirectory, fresh.wstring().c_str());
    openAttachedDataStream(header_.data, header_.dataSize);
    unpackAttachedData(header_, Role::Parent);
    closeAttachedDataStream();
    return true;
  }

  std::vector<std::wstring> entries() const {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(nameDir())) names.push_back(e.path().filename().wstring());
    return names;
  }
};

// The cache's own round under Wine, the baseline of the rows below: a fill, then a hit from the
// same KEY, held.
TEST_F(CacheSeams, FillsThenHits) {
  EXPECT_EQ(start(), CacheOutcome::Fill);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"filled");
  EXPECT_EQ(variable(L"TOLMAR_ONEFILE_CACHE_RUN"), L"key");
  EXPECT_FALSE(targetDirectoryOwned.load()) << "KEY is never the run's to remove";
  EXPECT_EQ(std::wstring(targetDirectory), std::wstring(cacheKeyDirectory()));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(isKey(entries()[0]));
  EXPECT_EQ(start(), CacheOutcome::Hit);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"hit");
  EXPECT_EQ(std::wstring(applicationDllPath), std::wstring(cacheKeyDirectory()) + L"\\app.dll");
  // Held without delete sharing: no clean-up can take it away while the instance runs.
  EXPECT_FALSE(RemoveDirectoryW(cacheKeyDirectory()));
  HANDLE deleting = CreateFileW(cacheKeyDirectory(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(deleting, INVALID_HANDLE_VALUE);
  if (deleting != INVALID_HANDLE_VALUE) CloseHandle(deleting);
}

// A staging folder that a run left under NAME, named after a process id that a running process
// has again: created after the folder, that process is not its run's, and the folder goes; one
// older than the folder, or whose time cannot be read, keeps it. The reclaim's table answers
// for the id, which no process really has.
TEST_F(CacheSeams, AStagingFolderOfAProcessIdThatCameBackGoes) {
  struct Row {
    const char* what;
    Born born;
    bool removed;
  };
  const Row rows[] = {
      {"created after the folder", Born::After, true},
      {"older than the folder", Born::Before, false},
      {"its time unreadable", Born::Unreadable, false},
  };
  EXPECT_EQ(start(), CacheOutcome::Fill);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(start(), CacheOutcome::Hit);
    const fs::path staging = nameDir() / L"fill_4000000004_Ab-_0000001";
    fs::create_directories(staging / L"sub");
    testsupport::writeFileBytes(staging / L"sub" / L"data.bin", "appdata!");
    directoryBorn = creationTimeOf(staging.c_str());
    processFake = {0, STILL_ACTIVE, row.born};
    reclaimCalls().openProcess = fakeOpenProcess;
    reclaimCalls().getExitCodeProcess = fakeExitCode;
    reclaimCalls().getProcessTimes = fakeProcessTimes;
    reclaimOldCacheEntries();
    EXPECT_EQ(!fs::exists(staging), row.removed);
    testsupport::forceRemoveAll(staging);
  }
}

// The clean-up under NAME takes only what a run of this kind would have made, by the reclaim's
// rules. On a volume that keeps security, an older key and a dead run's fill folder of another
// user (owned by another, with another's DACL) stay, and the same two of the user's own go; on
// a network share nothing is cleaned. The newest other key stays in every row.
std::wstring oldKeyName = L"00000000000000000000000000000001";
std::wstring newKeyName = L"00000000000000000000000000000002";
std::wstring byCleanUpRole(const std::wstring& name) {
  if (name == oldKeyName) return L"old key";
  if (name.rfind(L"fill_", 0) == 0) return L"fill";
  return byCacheRole(name);
}

void setLastWrite(const fs::path& directory, ULONGLONG time) {
  HANDLE h = CreateFileW(directory.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME t{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
  CloseHandle(h);
}

TEST_F(CacheSeams, TheCleanUpTakesOnlyWhatARunOfThisKindMade) {
  std::vector<unsigned char> user = currentUserSid(), other = sidOf(WinLocalServiceSid);
  struct Row {
    const char* what;
    bool othersOwn;
    bool onShare;
    bool removed;
  };
  const Row rows[] = {
      {"the user's own", false, false, true},
      {"another user's", true, false, false},
      {"the user's own on a network share", false, true, false},
  };
  ASSERT_EQ(start(), CacheOutcome::Fill);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path oldKey = nameDir() / oldKeyName, newKey = nameDir() / newKeyName;
    const fs::path fill = nameDir() / L"fill_4000000004_Ab-_0000001";
    for (const fs::path& made : {oldKey, newKey, fill}) {
      fs::create_directories(made / L"sub");
      testsupport::writeFileBytes(made / L"sub" / L"data.bin", "appdata!");
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG day = 864000000000ull, t = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    setLastWrite(oldKey, t - 2 * day);
    setLastWrite(newKey, t - day);
    descriptors.clear();
    descriptors[L"probe"] = descriptors[L"KEY"] = fullControl(user.data(), {user.data()});
    descriptors[L"old key"] = descriptors[L"fill"] =
        row.othersOwn ? fullControl(other.data(), {other.data()}) : fullControl(user.data(), {user.data()});
    static bool onShare;
    onShare = row.onShare;
    ASSERT_EQ(start([] {
                descriptorKey = byCleanUpRole;
                fileCalls.createFile = recordingCreateFile;
                if (onShare) fileCalls.ntQueryVolumeInformationFile = remoteVolume;
                reclaimCalls().getVolumeInformationByHandle = aclVolume;
                reclaimCalls().getKernelObjectSecurity = keptSecurity;
                securityCalls().getTokenInformation = elevationToken;
              }),
              CacheOutcome::Hit);
    reclaimOldCacheEntries();
    EXPECT_EQ(!fs::exists(oldKey), row.removed) << "the older key";
    EXPECT_EQ(!fs::exists(fill), row.removed) << "the dead run's fill folder";
    EXPECT_TRUE(fs::exists(newKey / L"sub" / L"data.bin")) << "the newest other key";
    EXPECT_TRUE(fs::exists(fs::path(cacheKeyDirectory()) / L"sub" / L"data.bin"));
    // Nothing of the clean-up's own is left behind: no probe, no discarded folder.
    for (const std::wstring& name : entries())
      EXPECT_TRUE(isKey(name) || name.rfind(L"fill_", 0) == 0) << std::string(name.begin(), name.end());
    forgetCacheState();
    restoreFileCalls();
    for (const fs::path& made : {oldKey, newKey, fill}) testsupport::forceRemoveAll(made);
  }
}

// What a hit checks is the listing: the names and sizes of the files, the marker, and where the
// volume keeps security the folder's owner and DACL; never the files' contents. A DLL rewritten
// at its size loads on the next start as it now is; one rewritten at another size is filled
// again. An elevated run never uses the cache, also where the volume keeps no security (as
// under Wine): there anyone could have rewritten the files, and the check would not see it.
TEST_F(CacheSeams, AHitChecksNamesAndSizesNeverContents) {
  ASSERT_EQ(start(), CacheOutcome::Fill);
  const fs::path dll = fs::path(cacheKeyDirectory()) / L"app.dll";
  testsupport::writeFileBytes(dll, "evl");
  EXPECT_EQ(start(), CacheOutcome::Hit) << "rewritten at its size";
  EXPECT_EQ(std::wstring(applicationDllPath), dll.wstring());
  EXPECT_EQ(testsupport::readFileBytes(dll), "evl");
  testsupport::writeFileBytes(dll, "evil");
  EXPECT_EQ(start(), CacheOutcome::Fill) << "rewritten at another size";
  EXPECT_EQ(testsupport::readFileBytes(dll), "app");
  // Elevated, on a volume that keeps no security (Wine's own answers): the fresh directory.
  fakeElevated = true;
  EXPECT_EQ(start([] { securityCalls().getTokenInformation = elevationToken; }), CacheOutcome::Off);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"off: an elevated run");
  EXPECT_NE(std::wstring(targetDirectory).rfind(cacheKeyDirectory(), 0), 0u) << "nothing taken from KEY";
}

// On a volume that keeps security: a KEY owned by another, or with a DACL that is not the
// fill's, is discarded and filled again; the fill's own is a hit. Unelevated.
TEST_F(CacheSeams, AnotherOwnerOrDaclIsFilledAgain) {
  ASSERT_EQ(start(), CacheOutcome::Fill);
  std::vector<unsigned char> user = currentUserSid(), other = sidOf(WinLocalServiceSid),
                             everyone = sidOf(WinWorldSid);
  struct Row {
    const char* what;
    std::vector<unsigned char> key;
    CacheOutcome expected;
  };
  const Row rows[] = {
      {"the fill's own", fullControl(user.data(), {user.data()}), CacheOutcome::Hit},
      {"another owner", fullControl(other.data(), {user.data()}), CacheOutcome::Fill},
      {"another DACL", fullControl(user.data(), {user.data(), everyone.data()}), CacheOutcome::Fill},
      {"another holder", fullControl(user.data(), {other.data()}), CacheOutcome::Fill},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    descriptors.clear();
    descriptors[L"probe"] = fullControl(user.data(), {user.data()});
    descriptors[L"KEY"] = row.key;
    fakeElevated = false;
    EXPECT_EQ(start([] {
                fileCalls.createFile = recordingCreateFile;
                reclaimCalls().getVolumeInformationByHandle = aclVolume;
                reclaimCalls().getKernelObjectSecurity = keptSecurity;
                securityCalls().getTokenInformation = elevationToken;
              }),
              row.expected);
    ASSERT_EQ(entries().size(), 1u);
  }
}

// A reparse point at BASE, at each part of NAME, or at KEY: never followed. The first three
// leave the run without the cache; a KEY that is a link cannot be put aside (it is never
// renamed or entered) and leaves it so too, with what the link shows untouched.
TEST_F(CacheSeams, AReparsePointAtAnyLevelIsNeverUsed) {
  ASSERT_EQ(start(), CacheOutcome::Fill);
  for (const wchar_t* level : {L"base", L"Seams", L"App", L"KEY"}) {
    SCOPED_TRACE(std::string(level, level + wcslen(level)));
    reparseName = level;
    EXPECT_EQ(start([] {
                fileCalls.createFile = recordingCreateFile;
                fileCalls.getFileInformationByHandleEx = reparseInformation;
              }),
              CacheOutcome::Off);
    const std::wstring why = variable(L"TARVEX_CACHE");
    EXPECT_EQ(why.rfind(L"off: ", 0), 0u);
    EXPECT_NE(why.find(reparseName == L"KEY" ? L"cannot be replaced" : L"link or a file"), std::wstring::npos)
        << std::string(why.begin(), why.end());
    EXPECT_TRUE(fs::exists(fs::path(cacheKeyDirectory()) / L"sub" / L"data.bin"));
  }
}

// An elevated run where the volume keeps security never uses the cache, and makes nothing
// under NAME; where the volume keeps none (the probe would not read back as made, as under
// Wine), it does not either: see AHitChecksNamesAndSizesNeverContents.
TEST_F(CacheSeams, AnElevatedRunOnAVolumeThatKeepsSecurityFallsBack) {
  std::vector<unsigned char> administrators = sidOf(WinBuiltinAdministratorsSid);
  std::vector<unsigned char> user = currentUserSid();
  fakeElevated = true;
  descriptors[L"probe"] = fullControl(administrators.data(), {administrators.data()});
  auto fakes = [] {
    fileCalls.createFile = recordingCreateFile;
    reclaimCalls().getVolumeInformationByHandle = aclVolume;
    reclaimCalls().getKernelObjectSecurity = keptSecurity;
    securityCalls().getTokenInformation = elevationToken;
  };
  EXPECT_EQ(start(fakes), CacheOutcome::Off);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"off: an elevated run");
  EXPECT_TRUE(entries().empty()) << "nothing filled, no probe";
  descriptors[L"probe"] = fullControl(user.data(), {user.data()});  // not what an elevated run made
  EXPECT_EQ(start(fakes), CacheOutcome::Off);
  EXPECT_TRUE(entries().empty());
}

// A NAME that nothing can be made in, and a disk without room for the fill: the fresh directory.
TEST_F(CacheSeams, NoRoomOrNoWriteFallsBack) {
  EXPECT_EQ(start([] { fileCalls.createDirectory = probeRefused; }), CacheOutcome::Off);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"off: the cache folder is not writable");
  EXPECT_EQ(start([] { cacheCalls().getDiskFreeSpaceEx = nearlyFullDisk; }), CacheOutcome::Off);
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"off: too little room on the disk");
}

// The disk fills up in the middle of the fill, wherever the fill meets it: the staging directory
// goes, the cache is off for the run, and the run unpacks into the fresh directory instead.
TEST_F(CacheSeams, ADiskThatFillsUpDuringTheFillFallsBackToAFreshDirectory) {
  struct Row {
    const char* what;
    void (*fakes)();
  };
  const Row rows[] = {
      {"a write fails",
       [] {
         fileCalls.createFile = notingStagingFiles;
         fileCalls.writeFile = stagingWriteDiskFull;
       }},
      {"a write takes nothing",
       [] {
         fileCalls.createFile = notingStagingFiles;
         fileCalls.writeFile = stagingWriteTakesNothing;
       }},
      {"a file cannot be made", [] { fileCalls.createFile = stagingSecondFileDiskFull; }},
      {"a directory cannot be made", [] { fileCalls.createDirectory = stagingSubdirectoryDiskFull; }},
      {"the staging directory cannot be made", [] { fileCalls.createDirectory = stagingDirectoryDiskFull; }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stagingFiles.clear();
    const fs::path fresh = scratch_.path() / (L"fresh" + std::to_wstring(++n));
    ASSERT_TRUE(startFillingOrFallingBack(row.fakes, fresh));
    EXPECT_TRUE(entries().empty()) << "no staging directory left, no KEY";
    EXPECT_EQ(variable(L"TARVEX_CACHE"), L"off: the disk is full");
    EXPECT_EQ(variable(L"TOLMAR_ONEFILE_CACHE_RUN"), L"") << "the child goes to the built-in fresh directory";
    EXPECT_FALSE(cacheServesRun());
    // The fresh directory is the run's, as without the cache: whole, owned, removed at the end.
    EXPECT_EQ(std::wstring(targetDirectory), fresh.wstring());
    EXPECT_TRUE(targetDirectoryOwned.load());
    EXPECT_EQ(std::wstring(applicationDllPath), (fresh / L"app.dll").wstring());
    EXPECT_EQ(testsupport::readFileBytes(fresh / L"app.dll"), "app");
    EXPECT_EQ(testsupport::readFileBytes(fresh / L"sub" / L"data.bin"), "data!");
    EXPECT_TRUE(removeTargetDirectoryAfterRun());
    EXPECT_FALSE(fs::exists(fresh));
  }
  // The same disk with room again: the next start fills as if nothing had happened.
  EXPECT_FALSE(startFillingOrFallingBack([] {}, scratch_.path() / L"unused"));
  EXPECT_EQ(variable(L"TARVEX_CACHE"), L"filled");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_TRUE(isKey(entries()[0]));
}

// Ctrl+C while the run gives the fill up and turns to the fresh directory: the handler removes
// whatever directory is the run's at that moment, and nothing is made after it.
TEST_F(CacheSeams, AConsoleEventDuringTheFallBackRemovesTheCurrentDirectory) {
  struct Row {
    const char* what;
    CreationPoint point;
  };
  const Row rows[] = {
      {"as the staging directory is given up", CreationPoint::Directory},
      {"at the fresh directory's first file", CreationPoint::File},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stagingFiles.clear();
    diskFullSeen = false;
    eventFired = false;
    waitedForHandler = false;
    eventPoint = row.point;
    struct Run {
      decltype(this) test;
      fs::path fresh;
    } run{this, scratch_.path() / (L"fresh" + std::to_wstring(++n))};
    HANDLE thread = CreateThread(
        nullptr, 8 << 20,
        [](void* parameter) -> DWORD {
          Run* r = static_cast<Run*>(parameter);
          r->test->startFillingOrFallingBack(
              [] {
                fileCalls.createFile = notingStagingFiles;
                fileCalls.writeFile = stagingWriteDiskFull;
                cleanupGateCalls.beforeCreation = eventAfterTheFault;
                cleanupGateCalls.wait = endThreadInsteadOfWaiting;
              },
              r->fresh);
          return 0;
        },
        &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    restoreCleanupGateCalls();
    consoleCleanupActive = false;
    EXPECT_TRUE(eventFired.load()) << "the moment was never reached";
    EXPECT_TRUE(waitedForHandler.load()) << "the run went on after the handler";
    EXPECT_TRUE(entries().empty()) << "the staging directory stayed";
    EXPECT_FALSE(fs::exists(run.fresh)) << "the fresh directory stayed";
  }
}

// Only a full disk gives the fill up: any other failure of a write ends the run, as it does
// without the cache.
TEST_F(CacheSeams, AnotherWriteFailureDuringTheFillStillEndsTheRun) {
  EXPECT_EXIT(
      {
        startFillingOrFallingBack(
            [] {
              fileCalls.createFile = notingStagingFiles;
              fileCalls.writeFile = stagingWriteDenied;
            },
            scratch_.path() / L"fresh");
        exit(0);
      },
      ::testing::ExitedWithCode(2), R"(Error, couldn't unpack file to target path\. \(\[Error 5\] )");
}

// A rename that a scanner's lock refuses every time: after its bounded attempts, the run goes on
// from its own complete copy, as a fresh run's directory, owned and removed at the end.
TEST_F(CacheSeams, ARenameThatNeverGoesThroughRunsFromItsOwnCopy) {
  EXPECT_EQ(start([] { cacheCalls().setFileInformationByHandle = renameAlwaysShared; }), CacheOutcome::Fill);
  EXPECT_EQ(variable(L"TOLMAR_ONEFILE_CACHE_RUN"), L"own");
  EXPECT_EQ(variable(L"TARVEX_CACHE").rfind(L"off: ", 0), 0u);
  EXPECT_TRUE(cacheServesRun());
  EXPECT_TRUE(targetDirectoryOwned.load());
  EXPECT_EQ(fs::path(targetDirectory).filename().wstring().rfind(L"fill_", 0), 0u);
  EXPECT_TRUE(fs::exists(fs::path(targetDirectory) / L"tarvex.cache"));
}

}  // namespace
