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
// ends[i] in `path`, what its handle showed in facts[i], and whether it was opened for deletion.
// The index comes in an order that keeps a directory's files, and everything below it,
// together: each directory is opened once, and let go once everything below it has gone.
struct Chain {
  wchar_t path[kPathCapacity];  // the target directory and the parts open below it
  size_t depth;                 // parts open below the target directory
  HANDLE handles[kMaxOpenParts + 1];
  size_t ends[kMaxOpenParts + 1];
  EntryFacts facts[kMaxOpenParts + 1];
  bool deletable[kMaxOpenParts + 1];
  // A directory that is not what unpacking made (a link or a file in its place, gone): its
  // path in `path` up to `failedEnd`; nothing at or below it is named again.
  bool failed;
  size_t failedEnd;
  wchar_t failedPath[kPathCapacity];
  DeletionMode mode;  // the run's own files: a read-only one stays for removeTree's answer
};

// Lets go of the directories below `depth`, deepest first: each is deleted through its handle
// first, which the system refuses while anything is left in it (an entry the application
// added, a file that stayed, a later file of an index out of order); removeTree finds it then.
void closeTo(Chain& chain, size_t depth) {
  for (; chain.depth > depth; --chain.depth) {
    const HANDLE handle = chain.handles[chain.depth];
    if (chain.deletable[chain.depth]) deleteThroughHandle(handle, chain.facts[chain.depth], &chain.mode);
    fileCalls.closeHandle(handle);
  }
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

    // Opened for its deletion too. Where that is refused (a handle elsewhere that does not
    // share deletion, a process whose current directory it is; a DACL that denies it), the
    // directory is opened for its files alone, and removeTree's retries find it.
    HANDLE handle = nullptr;
    bool deletable = true;
    OpenOutcome opened = openRelative(chain.handles[chain.depth], wanted + begin, end - begin,
                                      DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_DIRECTORY_FILE, &handle);
    if (opened == OpenOutcome::Busy || opened == OpenOutcome::Failed) {
      deletable = false;
      opened = openRelative(chain.handles[chain.depth], wanted + begin, end - begin, FILE_READ_ATTRIBUTES, kShareAll,
                            FILE_DIRECTORY_FILE, &handle);
    }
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
    chain.facts[chain.depth] = facts;
    chain.deletable[chain.depth] = deletable;
    at = end;
  }
  return true;
}

// `name` relative to the open directory at the chain's end, deleted in one open and its close
// (deleteFileRelative): the index says it is a file, and a link in its place goes as itself.
// What the open refuses (a directory in its place, read-only, held without delete sharing)
// stays for removeTree, which looks at it and retries.
void deleteFileAt(Chain& chain, const wchar_t* name, size_t length) {
  deleteFileRelative(chain.handles[chain.depth], name, length, &chain.mode);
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

  // The directories still held go too, deepest first. The target directory itself is
  // removeTree's, once it has been let go.
  closeTo(*chain, 0);
  fileCalls.closeHandle(chain->handles[0]);
  fileCalls.release(chain);
}
