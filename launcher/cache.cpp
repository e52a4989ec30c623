#include "launcher/cache.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/format.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/target_security.h"
#include "attached_data/unpack.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"
#include "base/system_libraries.h"
#include "base/token_facts.h"
#include "environment/env.h"
#include "environment/remove_tree.h"
#include "environment/spec.h"
#include "launcher/reclaim.h"
#include "launcher/cleanup.h"
#include "launcher/reclaim.h"
#include "launcher/settings.h"

namespace {

constexpr wchar_t kDefaultBaseSpec[] = L"{CACHE_DIR}\\tarvex";
constexpr wchar_t kStagingSpec[] = L"fill_{PID}_{RANDOM}";
// Directories renamed aside before their removal get this name and a number of the run's own.
constexpr wchar_t kDiscardSpec[] = L"discard_{PID}_{RANDOM}_";
// The names of the directories that runs leave under NAME, as the reclaim recognises them.
constexpr const wchar_t* kRunLeftovers[] = {L"fill_{PID}_{RANDOM}", L"discard_{PID}_{RANDOM}_{TIME}",
                                            L"probe_{PID}_{RANDOM}"};
constexpr unsigned kMaxKeysLooked = 64;
constexpr wchar_t kProbeSpec[] = L"probe_{PID}_{RANDOM}";
constexpr unsigned char kMarkerMagic[8] = {'T', 'V', 'X', 'C', 'A', 'C', 'H', 'E'};
constexpr DWORD kMarkerSize = 32;  // magic, key, file count (u64 LE)
constexpr size_t kMaxNameLevels = 64;
constexpr size_t kMaxListingDepth = 128;
constexpr DWORD kDescriptorCapacity = 1024;

wchar_t nameDirectory[kPathCapacity] = {};
wchar_t keyDirectory[kPathCapacity] = {};

// The holds of this run: BASE and every part of NAME (so that none is swapped for a link while
// the run uses the cache), and KEY once the run is served by it. Never closed before the end.
HANDLE levelHolds[kMaxNameLevels + 1] = {};
size_t levelHoldCount = 0;
HANDLE keyHold = nullptr;

CacheOutcome served = CacheOutcome::None;
bool ownCopy = false;  // run from the staging directory after a publication that failed

// ---------------------------------------------------------------- small helpers

bool appendPath(wchar_t* path, const wchar_t* part) {
  const size_t length = wcslen(path);
  const size_t partLength = wcslen(part);
  if (length + 1 + partLength >= kPathCapacity) return false;
  path[length] = L'\\';
  wmemcpy(path + length + 1, part, partLength + 1);
  return true;
}

void setCacheVariable(const char* text) {
  wchar_t value[128] = {};
  appendAscii(value, text, 128);
  setEnvironmentEverywhere("TARVEX_CACHE", value);
}

void setChildDirectoryVariable(const wchar_t* value) { setEnvironmentEverywhere("TOLMAR_ONEFILE_CACHE_RUN", value); }

void off(const char* reason) {
  char text[120] = "off: ";
  strncat(text, reason, sizeof(text) - 6);
  setCacheVariable(text);
}

// A directory opened as itself, never through a link, sharing reading and writing but not
// deletion: held, nobody renames or deletes it until the handle is closed.
HANDLE openHeld(const wchar_t* path, DWORD extraAccess) {
  wchar_t longForm[kPathCapacity];
  return fileCalls.createFile(longFormFor(path, longForm, kPathCapacity),
                              FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE | extraAccess,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The attributes alone (FileBasicInfo): the fuller query also asks for the volume's serial,
// which Wine answers from another process, a millisecond a call.
bool isPlainDirectory(HANDLE handle) {
  FILE_BASIC_INFO information;
  return fileCalls.getFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information) &&
         (information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// ---------------------------------------------------------------- security

struct Owners {
  bool read;
  TokenFacts token;
  alignas(8) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  PSID user;
  PSID holder;
};
Owners owners = {};

bool readOwners() {
  if (owners.read) return true;
  DWORD error = ERROR_SUCCESS;
  if (!readTokenFacts(GetCurrentProcess(), &owners.token, &error)) return false;
  owners.user = tokenUserSid(owners.token);
  owners.holder = owners.user;
  if (owners.token.elevated) {
    DWORD size = sizeof(owners.administrators);
    if (!tokenCalls().createWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owners.administrators, &size))
      return false;
    owners.holder = owners.administrators;
  }
  owners.read = true;
  return true;
}

bool holdsRunsDescriptor(HANDLE directory) {
  alignas(8) unsigned char bytes[kDescriptorCapacity];
  DWORD needed = 0;
  if (!reclaimCalls().getKernelObjectSecurity(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                              bytes, sizeof bytes, &needed))
    return false;
  const size_t size = needed != 0 && needed <= sizeof bytes ? needed : sizeof bytes;
  return descriptorIsRuns(bytes, size, owners.holder);
}

enum class Acls { Unknown, Kept, NotKept };
Acls volumeAcls = Acls::Unknown;
bool probeFailed = false;  // a directory could not be made under NAME

// Whether the volume of NAME keeps the security it is given: it says so (FILE_PERSISTENT_ACLS),
// and a directory made here with a run's DACL reads it back. Wine says so for its drives but
// keeps nothing; the read-back tells. Asked once per run, and only where it decides something.
// A probe that cannot be made counts as kept: the rules then apply, and fail safe.
bool volumeKeepsAcls() {
  if (volumeAcls != Acls::Unknown) return volumeAcls == Acls::Kept;
  volumeAcls = Acls::Kept;
  HANDLE name = levelHoldCount ? levelHolds[levelHoldCount - 1] : nullptr;
  DWORD flags = 0;
  if (name != nullptr &&
      reclaimCalls().getVolumeInformationByHandle(name, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_PERSISTENT_ACLS) == 0) {
    volumeAcls = Acls::NotKept;
    return false;
  }
  wchar_t probeName[64];
  wchar_t probe[kPathCapacity];
  if (!expandSpec(probeName, kProbeSpec, 64)) return true;
  wcscpy(probe, nameDirectory);
  if (!appendPath(probe, probeName)) return true;
  TargetSecurity security;
  buildTargetSecurity(&security);
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(probe, longForm, kPathCapacity);
  if (!fileCalls.createDirectory(systemPath, &security.attributes)) {
    probeFailed = true;
    return true;
  }
  HANDLE made = fileCalls.createFile(systemPath, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (made != INVALID_HANDLE_VALUE) {
    if (readOwners() && !holdsRunsDescriptor(made)) volumeAcls = Acls::NotKept;
    fileCalls.closeHandle(made);
  }
  fileCalls.removeDirectory(systemPath);
  return volumeAcls == Acls::Kept;
}

// ---------------------------------------------------------------- paths and levels

// BASE, NAME and KEY: false when the spec does not expand, or to no absolute path that fits.
bool formPaths() {
  const wchar_t* spec = hasOwnTargetSpec() ? targetDirectorySpec() : kDefaultBaseSpec;
  wchar_t expanded[kPathCapacity];
  // The default BASE: {CACHE_DIR} is the shell's answer, and the shell's library, loaded for
  // it, would double the parent's working set. Windows gives every session the same folder in
  // LOCALAPPDATA (which, like TEMP, the user's environment decides anyway): that is asked
  // first, and the shell only where it is missing or not absolute.
  wchar_t* localAppData = hasOwnTargetSpec() ? nullptr : readEnvironment(L"LOCALAPPDATA");
  const bool fromEnvironment = localAppData != nullptr && localAppData[0] != L'\0' && localAppData[1] == L':' &&
                               localAppData[2] == L'\\' && wcslen(localAppData) + 8 < kPathCapacity;
  if (fromEnvironment) {
    wcscpy(expanded, localAppData);
    size_t length = wcslen(expanded);
    while (length > 3 && expanded[length - 1] == L'\\') expanded[--length] = L'\0';
    wcscat(expanded, L"\\tarvex");
  }
  free(localAppData);
  if (!fromEnvironment && !expandSpec(expanded, spec, kPathCapacity)) return false;
  const bool absolute = (expanded[0] != L'\0' && expanded[1] == L':' && expanded[2] == L'\\') ||
                        (expanded[0] == L'\\' && expanded[1] == L'\\');
  if (!absolute) return false;
  const DWORD length = GetFullPathNameW(expanded, static_cast<DWORD>(kPathCapacity), nameDirectory, nullptr);
  if (length == 0 || length >= kPathCapacity) return false;
  // The parts below BASE are made and checked one by one: remember where BASE ends.
  if (!appendPath(nameDirectory, cacheSetting().name)) return false;
  wcscpy(keyDirectory, nameDirectory);
  return appendPath(keyDirectory, cacheSetting().keyText);
}

// BASE, then each part of NAME: made where missing (plain folders; KEY and the staging
// directories below carry their own DACL), opened as themselves and held. False with the
// reason in `*reason`.
bool holdLevels(const char** reason) {
  const size_t nameLength = wcslen(cacheSetting().name);
  const size_t baseLength = wcslen(nameDirectory) - nameLength - 1;
  wchar_t level[kPathCapacity];
  // BASE's own parent folders are made as needed (the profile's, or the author's choice):
  // asked only when BASE cannot be made for want of them, since the walk that makes them loads
  // the shell's library (the home folder is never made), the costliest of a start.
  wmemcpy(level, nameDirectory, baseLength);
  level[baseLength] = L'\0';
  {
    wchar_t longForm[kPathCapacity];
    if (!fileCalls.createDirectory(longFormFor(level, longForm, kPathCapacity), nullptr) &&
        GetLastError() == ERROR_PATH_NOT_FOUND) {
      wchar_t child[kPathCapacity];
      wcscpy(child, level);
      if (!appendPath(child, L"x")) return false;
      ensureParentDirectories(child);
    }
  }
  size_t end = baseLength;
  for (;;) {
    wchar_t longForm[kPathCapacity];
    const wchar_t* systemPath = longFormFor(level, longForm, kPathCapacity);
    if (!fileCalls.createDirectory(systemPath, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *reason = end == baseLength ? "the cache folder cannot be made" : "a folder of the cache's name cannot be made";
      return false;
    }
    HANDLE hold = openHeld(level, 0);
    if (hold == INVALID_HANDLE_VALUE) {
      *reason = "a folder of the cache cannot be opened";
      return false;
    }
    levelHolds[levelHoldCount++] = hold;
    if (!isPlainDirectory(hold)) {
      *reason = "a folder of the cache is a link or a file";
      return false;
    }
    if (end == wcslen(nameDirectory)) return true;
    if (levelHoldCount == kMaxNameLevels) {
      *reason = "the cache's name has too many parts";
      return false;
    }
    // The next part of NAME.
    level[end] = L'\\';
    size_t next = end + 1;
    while (nameDirectory[next] != L'\0' && nameDirectory[next] != L'\\') ++next;
    wmemcpy(level + end + 1, nameDirectory + end + 1, next - end - 1);
    level[next] = L'\0';
    end = next;
  }
}

// ---------------------------------------------------------------- the check of KEY

uint64_t hashUnits(const wchar_t* units, size_t count) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t k = 0; k < count; ++k) {
    hash ^= static_cast<uint16_t>(units[k]);
    hash *= 1099511628211ull;
  }
  return hash;
}

uint64_t hashName(const unsigned char* name, uint64_t units) {
  uint64_t hash = 14695981039346656037ull;
  for (uint64_t k = 0; k < units; ++k) {
    hash ^= attached_format::readLe16(name + 2 * k);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The index's files by the hash of their names: open addressing over entry offsets, each
// found once by the listing.
struct IndexTable {
  struct Slot {
    uint64_t hash;
    uint64_t entry;  // offset of the entry in the index, plus 1; 0: free
    bool seen;
  };
  Slot* slots;
  size_t mask;
  uint64_t files;
};

// The index's file count: the marker records it, and the hit check's table is sized by it.
uint64_t countIndexFiles(const AttachedDataHeader& header) {
  uint64_t files = 0;
  for (uint64_t cursor = 0; cursor < header.indexSize;) {
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, cursor, header.indexSize);
    ++files;
    cursor = entry.next;
    if (entry.flags & attached_format::kFlagLast) break;
  }
  return files;
}

bool buildIndexTable(const AttachedDataHeader& header, IndexTable* table) {
  const uint64_t files = countIndexFiles(header);
  size_t slotCount = 16;
  while (slotCount < 2 * files) slotCount *= 2;
  table->slots = static_cast<IndexTable::Slot*>(fileCalls.allocate(slotCount * sizeof(IndexTable::Slot)));
  if (table->slots == nullptr) return false;
  memset(table->slots, 0, slotCount * sizeof(IndexTable::Slot));
  table->mask = slotCount - 1;
  table->files = files;
  for (uint64_t cursor = 0; cursor < header.indexSize;) {
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, cursor, header.indexSize);
    const uint64_t hash = hashName(entry.name, entry.nameUnits);
    size_t slot = static_cast<size_t>(hash) & table->mask;
    while (table->slots[slot].entry != 0) slot = (slot + 1) & table->mask;
    table->slots[slot] = {hash, cursor + 1, false};
    cursor = entry.next;
    if (entry.flags & attached_format::kFlagLast) break;
  }
  return true;
}

// Finds the relative path `path` (`length` units) in the table and marks it seen; false when
// the index has no such file, it was seen before, or its size differs.
bool seeFile(const AttachedDataHeader& header, IndexTable& table, const wchar_t* path, size_t length,
             uint64_t size) {
  const uint64_t hash = hashUnits(path, length);
  for (size_t slot = static_cast<size_t>(hash) & table.mask; table.slots[slot].entry != 0;
       slot = (slot + 1) & table.mask) {
    IndexTable::Slot& s = table.slots[slot];
    if (s.hash != hash) continue;
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, s.entry - 1, header.indexSize);
    if (entry.nameUnits != length) continue;
    bool same = true;
    for (size_t k = 0; k < length && same; ++k)
      same = attached_format::readLe16(entry.name + 2 * k) == static_cast<uint16_t>(path[k]);
    if (!same) continue;
    if (s.seen || entry.fileSize != size) return false;
    s.seen = true;
    return true;
  }
  return false;
}

bool isDotEntry(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// Lists KEY's tree (through paths below the held KEY, one listing per directory) and finds in
// it exactly the index's files at their sizes, and the marker; nothing else but directories,
// and no reparse point anywhere. `*marker` receives the marker's size.
bool listingMatches(const AttachedDataHeader& header, IndexTable& table, uint64_t* markerSize, bool* markerFound) {
  struct Level {
    HANDLE find;
    size_t pathEnd;  // length of `relative` at this level
  };
  Level* stack = static_cast<Level*>(fileCalls.allocate(kMaxListingDepth * sizeof(Level)));
  wchar_t* relative = static_cast<wchar_t*>(fileCalls.allocate(kPathCapacity * sizeof(wchar_t)));
  wchar_t* pattern = static_cast<wchar_t*>(fileCalls.allocate(kPathCapacity * sizeof(wchar_t)));
  WIN32_FIND_DATAW* entry = static_cast<WIN32_FIND_DATAW*>(fileCalls.allocate(sizeof(WIN32_FIND_DATAW)));
  bool ok = stack && relative && pattern && entry;
  size_t depth = 0;
  uint64_t found = 0;
  wchar_t keyLong[kPathCapacity];
  const wchar_t* key = longFormFor(keyDirectory, keyLong, kPathCapacity);
  const size_t keyLength = wcslen(key);
  *markerFound = false;
  if (ok) {
    relative[0] = L'\0';
    // Opens the listing of the directory `relative` names (empty: KEY).
    auto open = [&](size_t relativeLength) {
      if (keyLength + 1 + relativeLength + 2 >= kPathCapacity || depth == kMaxListingDepth) return false;
      wmemcpy(pattern, key, keyLength);
      size_t at = keyLength;
      pattern[at++] = L'\\';
      if (relativeLength) {
        wmemcpy(pattern + at, relative, relativeLength);
        at += relativeLength;
        pattern[at++] = L'\\';
      }
      pattern[at++] = L'*';
      pattern[at] = L'\0';
      HANDLE find = fileCalls.findFirstFile(pattern, entry);
      if (find == INVALID_HANDLE_VALUE) return false;
      stack[depth++] = {find, relativeLength};
      return true;
    };
    ok = open(0);
    bool fresh = true;  // `entry` holds the first entry of the top listing
    while (ok && depth > 0) {
      Level& level = stack[depth - 1];
      if (!fresh && !fileCalls.findNextFile(level.find, entry)) {
        ok = GetLastError() == ERROR_NO_MORE_FILES;
        fileCalls.findClose(level.find);
        --depth;
        continue;
      }
      fresh = false;
      const wchar_t* name = entry->cFileName;
      if (isDotEntry(name)) continue;
      if (entry->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        ok = false;
        break;
      }
      const size_t nameLength = wcslen(name);
      size_t length = level.pathEnd;
      if (length + 1 + nameLength >= kPathCapacity) {
        ok = false;
        break;
      }
      if (length) relative[length++] = L'\\';
      wmemcpy(relative + length, name, nameLength + 1);
      length += nameLength;
      if (entry->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ok = open(length);
        fresh = true;  // the new level's first entry is in `entry`
        continue;
      }
      const uint64_t size = (static_cast<uint64_t>(entry->nFileSizeHigh) << 32) | entry->nFileSizeLow;
      if (level.pathEnd == 0 && _wcsicmp(name, kCacheMarkerName) == 0) {
        *markerFound = true;
        *markerSize = size;
        continue;
      }
      if (!seeFile(header, table, relative, length, size)) {
        ok = false;
        break;
      }
      ++found;
    }
  }
  while (depth > 0) fileCalls.findClose(stack[--depth].find);
  if (stack) fileCalls.release(stack);
  if (relative) fileCalls.release(relative);
  if (pattern) fileCalls.release(pattern);
  if (entry) fileCalls.release(entry);
  return ok && found == table.files;
}

// The marker: the magic, this launcher's key and the index's file count.
bool markerMatches(uint64_t files) {
  wchar_t path[kPathCapacity];
  wcscpy(path, keyDirectory);
  if (!appendPath(path, kCacheMarkerName)) return false;
  wchar_t longForm[kPathCapacity];
  HANDLE file = fileCalls.createFile(longFormFor(path, longForm, kPathCapacity), GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char bytes[kMarkerSize];
  DWORD read = 0;
  const bool ok = fileCalls.readFile(file, bytes, kMarkerSize, &read, nullptr) && read == kMarkerSize;
  fileCalls.closeHandle(file);
  return ok && memcmp(bytes, kMarkerMagic, 8) == 0 && memcmp(bytes + 8, cacheSetting().key, 16) == 0 &&
         attached_format::readLe64(bytes + 24) == files;
}

enum class KeyState { Absent, Passed, Failed };

// Checks KEY; on Passed, KEY is held (keyHold).
KeyState checkKey(const AttachedDataHeader& header, const char** reason) {
  HANDLE key = openHeld(keyDirectory, READ_CONTROL);
  // A run that has just published KEY holds it for a moment with DELETE access, which this
  // open does not share: that moment is waited out, briefly.
  for (int attempt = 0; key == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && attempt < 50;
       ++attempt) {
    Sleep(10);
    key = openHeld(keyDirectory, READ_CONTROL);
  }
  if (key == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return KeyState::Absent;
    *reason = "the cached copy cannot be opened";
    return KeyState::Failed;
  }
  KeyState state = KeyState::Failed;
  IndexTable table = {};
  uint64_t markerSize = 0;
  bool markerFound = false;
  if (!isPlainDirectory(key)) {
    *reason = "the cached copy is a link or a file";
  } else if (readOwners() && !holdsRunsDescriptor(key) && volumeKeepsAcls()) {
    *reason = "the cached copy is not the user's own";
  } else if (!buildIndexTable(header, &table)) {
    *reason = "no memory for the check";
  } else if (!listingMatches(header, table, &markerSize, &markerFound) || !markerFound ||
             markerSize != kMarkerSize || !markerMatches(table.files)) {
    *reason = "the cached copy is damaged";
  } else {
    state = KeyState::Passed;
  }
  if (table.slots) fileCalls.release(table.slots);
  if (state == KeyState::Passed) {
    keyHold = key;
  } else {
    fileCalls.closeHandle(key);
  }
  return state;
}

unsigned discardCount = 0;

// The access that a removal through the directory's own handle needs (environment/remove_tree.h).
constexpr DWORD kRemovalAccess = DELETE | FILE_WRITE_ATTRIBUTES;

// Renames the directory at `path` aside (discard_{PID}_{RANDOM}_n) through a handle opened for
// deletion, which no instance that holds it lets through, then removes it through the same
// handle, never through a link. False when it is held or cannot be renamed; true also when it
// is gone already.
bool discardDirectory(const wchar_t* path, bool (*keepGoing)()) {
  HANDLE directory = openHeld(path, kRemovalAccess);
  if (directory == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  wchar_t discardName[80];
  wchar_t discard[kPathCapacity];
  wcscpy(discard, nameDirectory);
  // The run's own number for it, in decimal.
  char number[16];
  char* digit = number + sizeof number - 1;
  *digit = '\0';
  for (unsigned n = ++discardCount; digit == number + sizeof number - 1 || n != 0; n /= 10) *--digit = static_cast<char>('0' + n % 10);
  bool renamed = isPlainDirectory(directory) && expandSpec(discardName, kDiscardSpec, 64);
  if (renamed) {
    appendAscii(discardName, digit, 80);
    renamed = appendPath(discard, discardName) && renameHeldDirectory(directory, discard);
  }
  if (renamed) {
    wchar_t longForm[kPathCapacity];
    removeAbandonedTreeAt(directory, longFormFor(discard, longForm, kPathCapacity), keepGoing);
  }
  fileCalls.closeHandle(directory);
  return renamed;
}

bool untilConsoleCleanup() { return !consoleCleanupActive.load(); }

bool discardKey() { return discardDirectory(keyDirectory, untilConsoleCleanup); }

// The bytes that the index's files take.
uint64_t contentSize(const AttachedDataHeader& header) {
  uint64_t total = 0;
  for (uint64_t cursor = 0; cursor < header.indexSize;) {
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, cursor, header.indexSize);
    total += entry.fileSize;
    cursor = entry.next;
    if (entry.flags & attached_format::kFlagLast) break;
  }
  return total;
}

bool indexHoldsMarkerName(const AttachedDataHeader& header) {
  const size_t markerLength = wcslen(kCacheMarkerName);
  for (uint64_t cursor = 0; cursor < header.indexSize;) {
    const attached_format::IndexEntryView entry = readIndexEntry(header.index, cursor, header.indexSize);
    if (entry.nameUnits == markerLength) {
      bool same = true;
      for (size_t k = 0; k < markerLength && same; ++k) {
        uint16_t u = attached_format::readLe16(entry.name + 2 * k);
        if (u >= u'A' && u <= u'Z') u = static_cast<uint16_t>(u + 32);
        same = u == static_cast<uint16_t>(kCacheMarkerName[k]);
      }
      if (same) return true;
    }
    cursor = entry.next;
    if (entry.flags & attached_format::kFlagLast) break;
  }
  return false;
}

// targetDirectory, changed inside the clean-up gate while this run owns no directory there, so
// that a console handler reads either the old path or the new one, never half of each.
void retarget(const wchar_t* path, bool owned) {
  if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
  wcscpy(targetDirectory, path);
  targetDirectoryOwned.store(owned);
  leaveCreation();
}

bool writeMarker(uint64_t files) {
  wchar_t path[kPathCapacity];
  wcscpy(path, targetDirectory);
  if (!appendPath(path, kCacheMarkerName)) return false;
  unsigned char bytes[kMarkerSize];
  memcpy(bytes, kMarkerMagic, 8);
  memcpy(bytes + 8, cacheSetting().key, 16);
  attached_format::writeLe64(bytes + 24, files);
  wchar_t longForm[kPathCapacity];
  if (!enterCreation(CreationPoint::File)) waitForConsoleCleanup();
  HANDLE file = fileCalls.createFile(longFormFor(path, longForm, kPathCapacity), GENERIC_WRITE, 0, nullptr,
                                     CREATE_NEW, 0, nullptr);
  DWORD written = 0;
  const bool ok = file != INVALID_HANDLE_VALUE && fileCalls.writeFile(file, bytes, kMarkerSize, &written, nullptr) &&
                  written == kMarkerSize;
  if (file != INVALID_HANDLE_VALUE) fileCalls.closeHandle(file);
  leaveCreation();
  return ok;
}

}  // namespace

bool renameHeldDirectory(HANDLE directory, const wchar_t* newPath) {
  wchar_t longForm[kPathCapacity];
  const wchar_t* target = longFormFor(newPath, longForm, kPathCapacity);
  const size_t length = wcslen(target);
  const size_t bytes = sizeof(FILE_RENAME_INFO) + length * sizeof(wchar_t);
  FILE_RENAME_INFO* info = static_cast<FILE_RENAME_INFO*>(fileCalls.allocate(bytes));
  if (info == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  memset(info, 0, bytes);
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  wmemcpy(info->FileName, target, length + 1);
  const bool renamed = cacheCalls().setFileInformationByHandle(directory, FileRenameInfo, info,
                                                               static_cast<DWORD>(bytes)) != FALSE;
  const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
  fileCalls.release(info);
  SetLastError(error);
  return renamed;
}

CacheCalls& cacheCalls() {
  static CacheCalls calls = {SetFileInformationByHandle, GetDiskFreeSpaceExW};
  return calls;
}

void restoreCacheCalls() { cacheCalls() = CacheCalls{SetFileInformationByHandle, GetDiskFreeSpaceExW}; }

CacheOutcome prepareCache(const AttachedDataHeader& header) {
  setChildDirectoryVariable(nullptr);
  const char* reason = "the cache cannot serve this run";
  served = CacheOutcome::Off;
  if (!formPaths()) {
    off("the cache folder's path cannot be formed");
    return served;
  }
  if (indexHoldsMarkerName(header)) {
    off("the application has a file named like the cache's marker");
    return served;
  }
  if (!holdLevels(&reason)) {
    off(reason);
    return served;
  }
  if (!readOwners()) {
    off("the user's token cannot be read");
    return served;
  }
  // An elevated run loads nothing from a folder that the user's unelevated programs can write.
  if (owners.token.elevated) {
    const bool kept = volumeKeepsAcls();
    if (probeFailed) {
      off("the cache folder is not writable");
      return served;
    }
    if (kept) {
      off("an elevated run");
      return served;
    }
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const KeyState state = checkKey(header, &reason);
    if (state == KeyState::Passed) {
      wcscpy(targetDirectory, keyDirectory);
      served = CacheOutcome::Hit;
      return served;
    }
    if (state == KeyState::Absent) break;
    // Failed: aside with it, and fill again; once.
    if (attempt == 1 || !discardKey()) {
      off("the cached copy fails its check and cannot be replaced");
      return served;
    }
  }
  // Nothing can be made under NAME: this shows it before the fill would stop the run.
  if (volumeAcls == Acls::Unknown) volumeKeepsAcls();
  if (probeFailed) {
    off("the cache folder is not writable");
    return served;
  }
  ULARGE_INTEGER available = {};
  if (cacheCalls().getDiskFreeSpaceEx(nameDirectory, &available, nullptr, nullptr) &&
      available.QuadPart < contentSize(header) + (uint64_t{1} << 20)) {
    off("too little room on the disk");
    return served;
  }
  wchar_t stagingName[64];
  wchar_t staging[kPathCapacity];
  wcscpy(staging, nameDirectory);
  if (!expandSpec(stagingName, kStagingSpec, 64) || !appendPath(staging, stagingName)) {
    off("the cache folder's path cannot be formed");
    return served;
  }
  wcscpy(targetDirectory, staging);
  holdTargetDirectoryForRename(true);
  served = CacheOutcome::Fill;
  return served;
}

void finishCacheFill(const AttachedDataHeader& header) {
  const uint64_t files = countIndexFiles(header);
  const char* reason = "the cached copy cannot be published";
  if (!writeMarker(files)) {
    reason = "the cache's marker cannot be written";
  } else {
    for (DWORD attempt = 0; attempt < kCachePublishAttempts; ++attempt) {
      // The rename and the hand-over of the hold in one pass of the gate: a console handler
      // finds the staging directory owned, or KEY published and no longer the run's to remove.
      if (!enterCreation(CreationPoint::Directory)) waitForConsoleCleanup();
      const bool renamed = renameHeldDirectory(peekTargetDirectoryHold(), keyDirectory);
      const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
      HANDLE renamedHold = nullptr;
      if (renamed) {
        renamedHold = takeTargetDirectoryHold();
        wcscpy(targetDirectory, keyDirectory);
        targetDirectoryOwned.store(false);
      }
      leaveCreation();
      if (renamed) {
        // The hold that renamed KEY has DELETE access, which every other open of KEY would
        // have to share: other instances could not hold it. It is exchanged for a hold like
        // theirs. In the moment between, only what may delete KEY anyway (the user's own
        // programs, as its DACL allows) could move it: the new hold is checked as a hit's is.
        if (renamedHold != nullptr) fileCalls.closeHandle(renamedHold);
        keyHold = openHeld(keyDirectory, 0);
        if (keyHold != INVALID_HANDLE_VALUE && !isPlainDirectory(keyHold)) {
          fileCalls.closeHandle(keyHold);
          keyHold = INVALID_HANDLE_VALUE;
        }
        if (keyHold == INVALID_HANDLE_VALUE) {
          keyHold = nullptr;
          if (checkKey(header, &reason) != KeyState::Passed)
            fatalError("Error, the application's cached copy was taken away while it was being published.");
        }
        served = CacheOutcome::Fill;
        setCacheVariable("filled");
        setChildDirectoryVariable(L"key");
        return;
      }
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ||
          GetFileAttributesW(keyDirectory) != INVALID_FILE_ATTRIBUTES) {
        // A lost race: another run published KEY first.
        const KeyState state = checkKey(header, &reason);
        if (state == KeyState::Passed) {
          removeTargetDirectoryAfterRun();
          retarget(keyDirectory, false);
          served = CacheOutcome::Hit;
          setCacheVariable("hit");
          setChildDirectoryVariable(L"key");
          return;
        }
        if (state != KeyState::Absent && !discardKey()) {
          reason = "the cached copy fails its check and cannot be replaced";
          break;
        }
        continue;
      }
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
      Sleep(100);
    }
  }
  // Served from this run's own copy, as a fresh run is: removed at the end.
  ownCopy = true;
  off(reason);
  setChildDirectoryVariable(L"own");
}

void abandonCacheFill() {
  // Still this run's own and held: a console handler meanwhile removes it as well.
  removeTargetDirectoryWithRetries();
  retarget(L"", false);
  holdTargetDirectoryForRename(false);
  // The paths that the fill recorded lie in the staging directory, which is gone.
  forgetCreatedDirectories();
  served = CacheOutcome::Off;
  setChildDirectoryVariable(nullptr);
  off("the disk is full");
}

void announceCacheHit() {
  setCacheVariable("hit");
  setChildDirectoryVariable(L"key");
}

void fixCacheChildDirectory() {
  wchar_t* run = readEnvironment(L"TOLMAR_ONEFILE_CACHE_RUN");
  const bool key = run != nullptr && wcscmp(run, L"key") == 0;
  const bool own = run != nullptr && wcscmp(run, L"own") == 0;
  // Any other value is no parent's: the run stops rather than guess a directory to load from.
  if (run != nullptr && !key && !own) fatalLimitError("TOLMAR_ONEFILE_CACHE_RUN holds an unknown value");
  free(run);
  if (!key && !own) {
    wchar_t expanded[kPathCapacity];
    if (!expandSpec(expanded, kTargetDirectorySpec, kPathCapacity)) fatalSpecError(kTargetDirectorySpec);
    const DWORD length = GetFullPathNameW(expanded, static_cast<DWORD>(kPathCapacity), targetDirectory, nullptr);
    if (length == 0 || length >= kPathCapacity) fatalLimitError("the target directory path does not fit 4095 characters");
    return;
  }
  if (!formPaths()) fatalSpecError(hasOwnTargetSpec() ? targetDirectorySpec() : kDefaultBaseSpec);
  if (key) {
    wcscpy(targetDirectory, keyDirectory);
    return;
  }
  wchar_t stagingName[64];
  wcscpy(targetDirectory, nameDirectory);
  if (!expandSpec(stagingName, kStagingSpec, 64)) fatalSpecError(kStagingSpec);
  if (!appendPath(targetDirectory, stagingName)) fatalLimitError("the target directory path does not fit 4095 characters");
}

bool cacheServesRun() { return served == CacheOutcome::Hit || served == CacheOutcome::Fill || ownCopy; }

const wchar_t* cacheNameDirectory() { return nameDirectory; }
const wchar_t* cacheKeyDirectory() { return keyDirectory; }

void forgetCacheState() {
  for (size_t i = 0; i < levelHoldCount; ++i) fileCalls.closeHandle(levelHolds[i]);
  levelHoldCount = 0;
  if (keyHold != nullptr) fileCalls.closeHandle(keyHold);
  keyHold = nullptr;
  served = CacheOutcome::None;
  ownCopy = false;
  volumeAcls = Acls::Unknown;
  probeFailed = false;
  owners = Owners{};
  nameDirectory[0] = keyDirectory[0] = L'\0';
}

namespace {

ULONGLONG cacheReclaimStart = 0;

bool withinReclaimBounds() {
  return !consoleCleanupActive.load() && reclaimCalls().tickCount() - cacheReclaimStart < kReclaimTimeLimitMs;
}

bool isKeyName(const wchar_t* name) {
  for (int i = 0; i < 32; ++i)
    if (!((name[i] >= L'0' && name[i] <= L'9') || (name[i] >= L'a' && name[i] <= L'f'))) return false;
  return name[32] == L'\0';
}

ULONGLONG fileTime(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// A directory that a run left under NAME (staging, discarded, probe) whose run is over: its
// process has ended (the reclaim's process rule, against the directory's creation time
// `created`), and nobody holds it (the open for deletion without sharing succeeds).
// The handle that was judged, for the removal through it; null otherwise.
HANDLE leftByRunThatIsOver(const wchar_t* path, const wchar_t* name, ULONGLONG created) {
  DWORD processId = 0;
  bool named = false;
  for (const wchar_t* spec : kRunLeftovers) named = named || matchesSpecName(spec, name, &processId);
  if (!named || processId == GetCurrentProcessId() || !runIsOver(lookUpRunProcess(processId, created))) return nullptr;
  HANDLE directory = openHeld(path, kRemovalAccess);
  if (directory == INVALID_HANDLE_VALUE) return nullptr;
  if (!isPlainDirectory(directory)) {
    fileCalls.closeHandle(directory);
    return nullptr;
  }
  return directory;
}

}  // namespace

void reclaimOldCacheEntries() {
  if (nameDirectory[0] == L'\0') return;
  cacheReclaimStart = reclaimCalls().tickCount();
  wchar_t pattern[kPathCapacity];
  wchar_t longForm[kPathCapacity];
  wcscpy(pattern, longFormFor(nameDirectory, longForm, kPathCapacity));
  if (!appendPath(pattern, L"*")) return;
  struct OldKey {
    wchar_t name[33];
    ULONGLONG created;
  };
  OldKey keys[kMaxKeysLooked];
  unsigned keyCount = 0;
  WIN32_FIND_DATAW entry;
  HANDLE listing = fileCalls.findFirstFile(pattern, &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  unsigned handled = 0;
  do {
    if (!withinReclaimBounds() || handled == kReclaimDirectoryLimit) break;
    // Links are passed over here already, and the handles' attributes confirm it.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || isDotEntry(entry.cFileName))
      continue;
    if (isKeyName(entry.cFileName)) {
      if (wcscmp(entry.cFileName, cacheSetting().keyText) != 0 && keyCount < kMaxKeysLooked) {
        wcscpy(keys[keyCount].name, entry.cFileName);
        keys[keyCount++].created = fileTime(entry.ftCreationTime);
      }
      continue;
    }
    wchar_t path[kPathCapacity];
    wcscpy(path, nameDirectory);
    if (!appendPath(path, entry.cFileName)) continue;
    HANDLE left = leftByRunThatIsOver(path, entry.cFileName, fileTime(entry.ftCreationTime));
    if (left == nullptr) continue;
    ++handled;
    wchar_t longPath[kPathCapacity];
    removeAbandonedTreeAt(left, longFormFor(path, longPath, kPathCapacity), withinReclaimBounds);
    fileCalls.closeHandle(left);
  } while (fileCalls.findNextFile(listing, &entry));
  fileCalls.findClose(listing);
  if (keyCount < 2) return;
  // The most recent other key stays (a rollback, or the previous version still running); the
  // older ones go unless an instance holds them.
  unsigned newest = 0;
  for (unsigned i = 1; i < keyCount; ++i)
    if (keys[i].created > keys[newest].created) newest = i;
  for (unsigned i = 0; i < keyCount && handled < kReclaimDirectoryLimit && withinReclaimBounds(); ++i) {
    if (i == newest) continue;
    wchar_t path[kPathCapacity];
    wcscpy(path, nameDirectory);
    if (!appendPath(path, keys[i].name)) continue;
    ++handled;
    discardDirectory(path, withinReclaimBounds);
  }
}
