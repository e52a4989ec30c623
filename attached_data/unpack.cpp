#include "attached_data/unpack.h"

#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/entry_name.h"
#include "attached_data/stream.h"
#include "base/cleanup_gate.h"
#include "base/fatal.h"
#include "base/long_path.h"
#include "base/file_calls.h"

wchar_t targetPath[kPathCapacity] = {};
wchar_t applicationDllPath[kPathCapacity] = {};
UnpackedIndex unpackedIndex = {};
void (*unpackProgressHook)() = nullptr;

attached_format::IndexEntryView readIndexEntry(const unsigned char* index, uint64_t cursor,
                                               uint64_t end) {
  attached_format::IndexEntryView entry;
  if (attached_format::parseIndexEntry(index, cursor, end, &entry) != attached_format::EntryStatus::Ok)
    fatalHeaderError();
  // A name that would lead outside the target directory, or to something other than the file
  // it lists, makes the entry as malformed as a broken one.
  if (attached_format::checkEntryName(entry.name, entry.nameUnits).status != attached_format::NameStatus::Ok)
    fatalHeaderError();
  return entry;
}

bool joinTargetPath(const unsigned char* name, uint64_t nameUnits, wchar_t* path) {
  const size_t directoryLength = wcslen(targetDirectory);
  if (directoryLength + 1 + nameUnits > attached_format::kMaxTargetPathUnits) return false;
  wmemcpy(path, targetDirectory, directoryLength);
  wchar_t* out = path + directoryLength;
  *out++ = L'\\';
  // The name is joined as it stands: its units are neither examined nor changed.
  for (uint64_t k = 0; k < nameUnits; ++k) *out++ = static_cast<wchar_t>(attached_format::readLe16(name + 2 * k));
  *out = L'\0';
  return true;
}

void buildTargetPath(const unsigned char* name, uint64_t nameUnits) {
  if (!joinTargetPath(name, nameUnits, targetPath)) fatalHeaderError();
}

namespace {

// Writes the whole chunk. A write that reports success may take fewer bytes than it was
// given; the rest is written after it, so that a file is never left with a gap and reported
// whole. A successful write that takes nothing at all means the disk has no room left.
// Each WriteFile passes the clean-up gate: once a console handler has begun, the file is
// closed (the handler can then delete it) and nothing more is written.
// A full disk ends the run, or, with `diskFullReturns`, returns false with the file open.
bool writeChunk(HANDLE file, const unsigned char* chunk, size_t size, bool diskFullReturns) {
  size_t done = 0;
  while (done < size) {
    if (!enterCreation(CreationPoint::Write)) {
      fileCalls.closeHandle(file);
      waitForConsoleCleanup();
    }
    DWORD written = 0;
    const bool wrote =
        fileCalls.writeFile(file, chunk + done, static_cast<DWORD>(size - done), &written, nullptr) != FALSE;
    const DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
    leaveCreation();
    const bool diskFull = wrote ? written == 0 : isDiskFullError(error);
    if (diskFull && diskFullReturns) return false;
    if (!wrote) fatalSystemError("Error, couldn't unpack file to target path.", error);
    if (written == 0) fatalSystemError("Error, couldn't unpack file to target path.", ERROR_DISK_FULL);
    done += written < size - done ? written : size - done;
  }
  return true;
}

// CreateFileW of targetPath through the clean-up gate, in the two ways described below.
// INVALID_HANDLE_VALUE when the file cannot be made.
HANDLE createTargetFile() {
  // The "\\?\" form: a target path beyond 260 characters is made whether or not the system
  // has long paths enabled. targetPath itself keeps the plain form, for messages and for the
  // application, which receives the plain path of its DLL.
  wchar_t longForm[kPathCapacity];
  const wchar_t* systemPath = longFormFor(targetPath, longForm, kPathCapacity);
  if (!enterCreation(CreationPoint::File)) waitForConsoleCleanup();
  // A file already there is replaced (CREATE_ALWAYS). It is asked for only when CREATE_NEW
  // finds one: Wine carries CREATE_ALWAYS out as open plus truncate, and on ext4 a truncated
  // file is flushed to disk when it is closed, which makes unpacking and the later removal of
  // a fresh directory several times slower. On Windows the two ways end alike.
  HANDLE file = fileCalls.createFile(systemPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
    file = fileCalls.createFile(systemPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                       nullptr);
  leaveCreation();
  return file;
}

// A chunk that straddles the end of the stream window's content is gathered here.
unsigned char unpackChunk[attached_format::kChunkSize];

// Creates the file at targetPath and fills it with the next `size` bytes of the stream, one
// WriteFile of at most 32 KiB per chunk. A chunk is written straight from the stream's window
// where the window holds it whole, as it does for most; only one that straddles the end of the
// window's content is copied together first. False only for a full disk with
// `diskFullReturns` (the file closed); every other failure ends the run.
bool writeTargetFile(uint64_t size, bool diskFullReturns) {
  HANDLE file = createTargetFile();
  if (file == INVALID_HANDLE_VALUE) {
    if (diskFullReturns && isDiskFullError(GetLastError())) return false;
    fatalOpenForWritingError(targetPath);
  }
  uint64_t remaining = size;
  while (remaining > 0) {
    const size_t n = remaining < attached_format::kChunkSize ? static_cast<size_t>(remaining)
                                                             : attached_format::kChunkSize;
    const unsigned char* chunk = takeAttachedDataStream(n);
    if (chunk == nullptr) {
      readAttachedDataStream(unpackChunk, n);
      chunk = unpackChunk;
    }
    if (!writeChunk(file, chunk, n, diskFullReturns)) {
      fileCalls.closeHandle(file);
      return false;
    }
    remaining -= n;
    if (unpackProgressHook != nullptr) unpackProgressHook();
  }
  fileCalls.closeHandle(file);
  return true;
}

// The whole index, entry by entry as the walk below reads it, before anything is created: a
// refused name, a broken entry, a second name, a target path over 4095 units or an index that
// does not end with its last entry stops the run with nothing made anywhere.
void checkWholeIndex(const unsigned char* index, uint64_t end) {
  const size_t directoryLength = wcslen(targetDirectory);
  uint64_t cursor = 0;
  for (;;) {
    const attached_format::IndexEntryView entry = readIndexEntry(index, cursor, end);
    cursor = entry.next;
    if (directoryLength + 1 + entry.nameUnits > attached_format::kMaxTargetPathUnits) fatalHeaderError();
    if (entry.flags & attached_format::kFlagSecondName) fatalHeaderError();
    if (entry.flags & attached_format::kFlagLast) break;
  }
  if (cursor != end) fatalHeaderError();
}

// The walk of unpackAttachedData; with `diskFullReturns` (parent only), false at the first
// full-disk failure, as unpackAttachedDataUnlessDiskFull describes.
bool walkIndex(const AttachedDataHeader& header, Role role, bool diskFullReturns) {
  const unsigned char* index = header.index;
  const uint64_t end = header.indexSize;
  uint64_t cursor = 0;
  bool targetDirectoryMade = false;
  if (end != 0) {
    if (role == Role::Parent) checkWholeIndex(index, end);
    for (;;) {
      const attached_format::IndexEntryView entry = readIndexEntry(index, cursor, end);
      cursor = entry.next;
      buildTargetPath(entry.name, entry.nameUnits);
      if (applicationDllPath[0] == L'\0') {
        wcscpy(applicationDllPath, targetPath);
        // The child needs nothing but the first entry's path: the parent has unpacked it.
        if (role == Role::Child) return true;
      }
      if (entry.flags & attached_format::kFlagSecondName) fatalHeaderError();
      if (!targetDirectoryMade) {
        if (!diskFullReturns) {
          createTargetDirectory();
        } else if (!createTargetDirectoryUnlessDiskFull()) {
          return false;
        }
        targetDirectoryMade = true;
      }
      // A directory still missing after this shows when the file cannot be opened, except
      // where the disk's want of room is reported by itself.
      if (!ensureParentDirectories(targetPath) && diskFullReturns && isDiskFullError(GetLastError())) return false;
      if (!writeTargetFile(entry.fileSize, diskFullReturns)) return false;
      if (unpackProgressHook != nullptr) unpackProgressHook();
      if (entry.flags & attached_format::kFlagLast) break;
    }
    // The last file may end where a decompression call filled the window, before its frame's
    // checksum was read: the frame is decoded to its end, so that no byte goes unverified.
    finishAttachedDataFrame();
  }
  if (cursor != end) fatalHeaderError();
  if (role == Role::Parent && end != 0) unpackedIndex = UnpackedIndex{index, end};
  return true;
}

}  // namespace

void unpackAttachedData(const AttachedDataHeader& header, Role role) { walkIndex(header, role, false); }

bool unpackAttachedDataUnlessDiskFull(const AttachedDataHeader& header) {
  if (walkIndex(header, Role::Parent, true)) return true;
  applicationDllPath[0] = L'\0';
  return false;
}
