#include "attached_data/unpacked_removal.h"

#include <windows.h>

#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/format.h"
#include "attached_data/unpack.h"
#include "base/file_calls.h"
#include "base/long_path.h"
#include "base/run_state.h"

namespace {

// Directories that are no longer what unpacking made. Rare: beyond this many, the step is
// given up rather than checking every path against a long list.
constexpr size_t kMaxSkippedDirectories = 8;

struct Skipped {
  const wchar_t* directories[kMaxSkippedDirectories];
  size_t lengths[kMaxSkippedDirectories];
  size_t count;
};

// `path` is `directory` itself or lies below it.
bool isAtOrBelow(const wchar_t* path, const wchar_t* directory, size_t directoryLength) {
  return wcsncmp(path, directory, directoryLength) == 0 &&
         (path[directoryLength] == L'\0' || path[directoryLength] == L'\\');
}

bool isSkipped(const Skipped& skipped, const wchar_t* path) {
  for (size_t i = 0; i < skipped.count; ++i)
    if (isAtOrBelow(path, skipped.directories[i], skipped.lengths[i])) return true;
  return false;
}

// Reads every recorded directory at or below the target directory once. False when more of
// them than Skipped holds are no longer real directories.
bool findSkippedDirectories(Skipped* skipped, size_t targetLength) {
  skipped->count = 0;
  wchar_t longForm[kPathCapacity];
  for (size_t i = 0; i < createdDirectories.count; ++i) {
    const wchar_t* directory = createdDirectories.entries[i];
    if (!isAtOrBelow(directory, targetDirectory, targetLength)) continue;
    const DWORD attributes = fileCalls.getFileAttributes(longFormFor(directory, longForm, kPathCapacity));
    const bool realDirectory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (realDirectory) continue;
    if (skipped->count == kMaxSkippedDirectories) return false;
    skipped->directories[skipped->count] = directory;
    skipped->lengths[skipped->count] = wcslen(directory);
    ++skipped->count;
  }
  return true;
}

}  // namespace

void removeUnpackedFiles() {
  if (unpackedIndex.bytes == nullptr || createdDirectories.incomplete) return;
  const size_t targetLength = wcslen(targetDirectory);
  if (targetLength == 0) return;
  Skipped skipped;
  if (!findSkippedDirectories(&skipped, targetLength)) return;

  wchar_t path[kPathCapacity];
  wchar_t longForm[kPathCapacity];
  uint64_t cursor = 0;
  while (cursor < unpackedIndex.size) {
    attached_format::IndexEntryView entry;
    if (attached_format::parseIndexEntry(unpackedIndex.bytes, cursor, unpackedIndex.size, &entry) !=
        attached_format::EntryStatus::Ok)
      break;
    cursor = entry.next;
    if (joinTargetPath(entry.name, entry.nameUnits, path) && !isSkipped(skipped, path))
      fileCalls.deleteFile(longFormFor(path, longForm, kPathCapacity));
    if (entry.flags & attached_format::kFlagLast) break;
  }

  // Recorded parents first, so backwards gives children before their parents. The target
  // directory itself is removeTree's, once it has been let go.
  for (size_t i = createdDirectories.count; i-- > 0;) {
    const wchar_t* directory = createdDirectories.entries[i];
    // Below the target directory, not the directory itself (its prefix is checked first: a
    // shorter path must not be read past its end).
    if (!isAtOrBelow(directory, targetDirectory, targetLength) || directory[targetLength] != L'\\' ||
        isSkipped(skipped, directory))
      continue;
    fileCalls.removeDirectory(longFormFor(directory, longForm, kPathCapacity));
  }
}
