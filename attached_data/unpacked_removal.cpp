#include "attached_data/unpacked_removal.h"

#include <windows.h>

#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/format.h"
#include "attached_data/unpack.h"
#include "base/entry_handles.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"

namespace {

// Every part adds at least two units ("\" and a name) to a path of at most 4095 units.
constexpr size_t kMaxOpenParts = kPathCapacity / 2;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The directories open from the target directory down to the one whose files are being
// deleted: handles[0] is the target directory, handles[i] the directory whose path ends at
// ends[i] in `path`. The index and the list of directories come in an order that keeps most
// of the chain from one entry to the next.
struct Chain {
  wchar_t path[kPathCapacity];  // the target directory and the parts open below it
  size_t depth;                 // parts open below the target directory
  HANDLE handles[kMaxOpenParts + 1];
  size_t ends[kMaxOpenParts + 1];
  // A directory that is not what unpacking made (a link or a file in its place, gone): its
  // path in `path` up to `failedEnd`; nothing at or below it is named again.
  bool failed;
  size_t failedEnd;
  wchar_t failedPath[kPathCapacity];
  DeletionMode mode;  // the run's own files: a read-only one stays for removeTree's answer
};

void closeTo(Chain& chain, size_t depth) {
  while (chain.depth > depth) fileCalls.closeHandle(chain.handles[chain.depth--]);
}

// `path` is `directory` (of `length` units) itself or lies below it.
bool isAtOrBelow(const wchar_t* path, const wchar_t* directory, size_t length) {
  return wcsncmp(path, directory, length) == 0 && (path[length] == L'\0' || path[length] == L'\\');
}

// The directory part `relative` (`length` units, parts separated by "\", no separator at
// either end; 0 for the target directory itself) opened part by part below the target
// directory: parts already open stay open. False when a part is not a real directory, now or
// earlier in this step.
bool openDirectory(Chain& chain, const wchar_t* relative, size_t length, size_t targetLength) {
  wchar_t wanted[kPathCapacity];
  if (targetLength + 1 + length >= kPathCapacity) return false;
  wmemcpy(wanted, chain.path, targetLength);
  size_t wantedLength = targetLength;
  if (length > 0) {
    wanted[targetLength] = L'\\';
    wmemcpy(wanted + targetLength + 1, relative, length);
    wantedLength = targetLength + 1 + length;
  }
  wanted[wantedLength] = L'\0';
  if (chain.failed && isAtOrBelow(wanted, chain.failedPath, chain.failedEnd)) return false;

  // Keep the open parts that `wanted` shares, whole parts only.
  size_t keep = 0;
  while (keep < chain.depth) {
    const size_t end = chain.ends[keep + 1];
    if (end > wantedLength || wcsncmp(wanted, chain.path, end) != 0 ||
        (wanted[end] != L'\0' && wanted[end] != L'\\'))
      break;
    ++keep;
  }
  closeTo(chain, keep);

  size_t at = chain.depth == 0 ? targetLength : chain.ends[chain.depth];
  while (at < wantedLength) {
    if (chain.depth == kMaxOpenParts) return false;
    const size_t begin = at + 1;  // past the "\"
    size_t end = begin;
    while (end < wantedLength && wanted[end] != L'\\') ++end;
    wmemcpy(chain.path + at, wanted + at, end - at);
    chain.path[end] = L'\0';

    HANDLE handle = nullptr;
    const OpenOutcome opened =
        openRelative(chain.handles[chain.depth], wanted + begin, end - begin, FILE_READ_ATTRIBUTES, kShareAll,
                     FILE_DIRECTORY_FILE, &handle);
    EntryFacts facts;
    bool real = false;
    if (opened == OpenOutcome::Opened) {
      // Its handle and then its path (which shows a link that the handle followed under Wine).
      wchar_t longForm[kPathCapacity];
      const DWORD byPath = fileCalls.getFileAttributes(longFormFor(chain.path, longForm, kPathCapacity));
      real = readEntryFacts(handle, &facts) && isRealDirectory(facts.attributes) &&
             byPath != INVALID_FILE_ATTRIBUTES && isRealDirectory(byPath);
      if (!real) fileCalls.closeHandle(handle);
    }
    if (!real) {
      chain.failed = true;
      chain.failedEnd = end;
      wmemcpy(chain.failedPath, chain.path, end + 1);
      return false;
    }
    ++chain.depth;
    chain.handles[chain.depth] = handle;
    chain.ends[chain.depth] = end;
    at = end;
  }
  return true;
}

// `name` relative to the open directory at the chain's end, deleted through its own handle: a
// file, or a link in its place (as itself). A directory there is removeTree's.
void deleteFileAt(Chain& chain, const wchar_t* name, size_t length) {
  HANDLE handle = nullptr;
  if (openRelative(chain.handles[chain.depth], name, length, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                   FILE_NON_DIRECTORY_FILE, &handle) != OpenOutcome::Opened)
    return;
  EntryFacts facts;
  if (readEntryFacts(handle, &facts) && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    deleteThroughHandle(handle, facts, &chain.mode);
  fileCalls.closeHandle(handle);
}

// The directory `name` below the chain's end, deleted through its own handle when its handle
// and then its path show a real directory (a link in its place is removeTree's, which removes
// it as such; under Wine only the path shows a Unix link, whose handle is its target's).
void deleteDirectoryAt(Chain& chain, const wchar_t* name, size_t length) {
  const size_t parentEnd = chain.ends[chain.depth];
  if (parentEnd + 1 + length >= kPathCapacity) return;
  wchar_t path[kPathCapacity];
  wmemcpy(path, chain.path, parentEnd);
  path[parentEnd] = L'\\';
  wmemcpy(path + parentEnd + 1, name, length);
  path[parentEnd + 1 + length] = L'\0';
  HANDLE handle = nullptr;
  if (openRelative(chain.handles[chain.depth], name, length, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                   FILE_DIRECTORY_FILE, &handle) != OpenOutcome::Opened)
    return;
  EntryFacts facts;
  wchar_t longForm[kPathCapacity];
  if (readEntryFacts(handle, &facts) && isRealDirectory(facts.attributes)) {
    const DWORD byPath = fileCalls.getFileAttributes(longFormFor(path, longForm, kPathCapacity));
    if (byPath != INVALID_FILE_ATTRIBUTES && isRealDirectory(byPath)) deleteThroughHandle(handle, facts, &chain.mode);
  }
  fileCalls.closeHandle(handle);
}

// The last "\" in `path` from `from` on, or `from` - 1 when there is none.
size_t lastSeparator(const wchar_t* path, size_t from, size_t length) {
  for (size_t i = length; i > from; --i)
    if (path[i - 1] == L'\\') return i - 1;
  return from - 1;
}

// Opens the target directory itself and confirms it is one, by its handle and its path.
bool openTarget(Chain& chain, size_t targetLength) {
  wmemcpy(chain.path, targetDirectory, targetLength + 1);
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(chain.path, longForm, kPathCapacity);
  HANDLE handle = nullptr;
  if (openPathItself(systemPath, FILE_READ_ATTRIBUTES, kShareAll, &handle) != OpenOutcome::Opened) return false;
  EntryFacts facts;
  const DWORD byPath = fileCalls.getFileAttributes(systemPath);
  if (!readEntryFacts(handle, &facts) || !isRealDirectory(facts.attributes) || byPath == INVALID_FILE_ATTRIBUTES ||
      !isRealDirectory(byPath)) {
    fileCalls.closeHandle(handle);
    return false;
  }
  chain.handles[0] = handle;
  chain.ends[0] = targetLength;
  chain.depth = 0;
  chain.failed = false;
  chain.mode = DeletionMode{false, false};
  return true;
}

}  // namespace

void removeUnpackedFiles() {
  if (unpackedIndex.bytes == nullptr || createdDirectories.incomplete) return;
  const size_t targetLength = wcslen(targetDirectory);
  if (targetLength == 0 || targetLength >= kPathCapacity) return;
  Chain* chain = static_cast<Chain*>(fileCalls.allocate(sizeof(Chain)));
  if (chain == nullptr) return;
  if (!openTarget(*chain, targetLength)) {
    fileCalls.release(chain);
    return;
  }

  // The files of the index, each in the directory that its name gives.
  wchar_t path[kPathCapacity];
  uint64_t cursor = 0;
  while (cursor < unpackedIndex.size) {
    attached_format::IndexEntryView entry;
    if (attached_format::parseIndexEntry(unpackedIndex.bytes, cursor, unpackedIndex.size, &entry) !=
        attached_format::EntryStatus::Ok)
      break;
    cursor = entry.next;
    if (joinTargetPath(entry.name, entry.nameUnits, path)) {
      const size_t length = wcslen(path);
      const size_t separator = lastSeparator(path, targetLength + 1, length);
      const size_t directoryLength = separator > targetLength ? separator - targetLength - 1 : 0;
      if (openDirectory(*chain, path + targetLength + 1, directoryLength, targetLength))
        deleteFileAt(*chain, path + separator + 1, length - separator - 1);
    }
    if (entry.flags & attached_format::kFlagLast) break;
  }

  // Recorded parents first, so backwards gives children before their parents. The target
  // directory itself is removeTree's, once it has been let go.
  for (size_t i = createdDirectories.count; i-- > 0;) {
    const wchar_t* directory = createdDirectories.entries[i];
    // Below the target directory, not the directory itself (its prefix is checked first: a
    // shorter path must not be read past its end).
    if (!isAtOrBelow(directory, targetDirectory, targetLength) || directory[targetLength] != L'\\') continue;
    const size_t length = wcsnlen(directory, kPathCapacity);
    if (length >= kPathCapacity) continue;
    const size_t separator = lastSeparator(directory, targetLength + 1, length);
    const size_t parentLength = separator > targetLength ? separator - targetLength - 1 : 0;
    if (openDirectory(*chain, directory + targetLength + 1, parentLength, targetLength))
      deleteDirectoryAt(*chain, directory + separator + 1, length - separator - 1);
  }

  closeTo(*chain, 0);
  fileCalls.closeHandle(chain->handles[0]);
  fileCalls.release(chain);
}
