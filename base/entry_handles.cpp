#include "base/entry_handles.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/file_calls.h"

namespace {

// The statuses this file tells apart (ntstatus.h cannot be included beside windows.h).
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Dl);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000Fl);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034l);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003Al);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043l);
constexpr NTSTATUS kStatusReparsePointEncountered = static_cast<NTSTATUS>(0xC000050Bl);

// Not declared for the Windows version the launcher is built for; the values are the system's.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr ULONG kFileRemoteDevice = 0x10;

// Set once the system has refused OBJ_DONT_REPARSE; read and written by any thread.
std::atomic<bool> dontReparseRefused{false};

// The fields of a FILE_FULL_DIR_INFO record, read at their offsets.
constexpr size_t kNextEntryOffset = 0;
constexpr size_t kCreationTimeOffset = 8;
// Two 4-byte fields and six 8-byte ones come first: 2 * 4 + 6 * 8 = 56.
constexpr size_t kAttributesOffset = 56;
constexpr size_t kNameBytesOffset = 60;
// The name follows a 4-byte field at 64, so 68 is also the least room a record can take.
constexpr size_t kNameOffset = 68;

uint32_t readLe32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// An NTSTATUS is signed and failures have the top bit set, so 0xC0000034 is negative and every
// value from zero up counts as opened.
OpenOutcome outcomeOf(NTSTATUS status) {
  if (status >= 0) return OpenOutcome::Opened;
  if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound || status == kStatusNoSuchFile)
    return OpenOutcome::Gone;
  if (status == kStatusSharingViolation) return OpenOutcome::Busy;
  return OpenOutcome::Failed;
}

// SYNCHRONIZE goes with FILE_SYNCHRONOUS_IO_NONALERT: without it the system answers invalid
// parameter, which openRelative would take for a refusal of OBJ_DONT_REPARSE.
NTSTATUS openOnce(HANDLE parent, UNICODE_STRING* name, ACCESS_MASK access, ULONG share, ULONG options,
                  ULONG attributes, HANDLE* handle) {
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, name, attributes, parent, nullptr);
  IO_STATUS_BLOCK status;
  return fileCalls.ntOpenFile(handle, access | SYNCHRONIZE, &object, &status, share,
                              options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                                  FILE_OPEN_FOR_BACKUP_INTENT);
}

// The classic form's refusal of what the extended form would have done.
bool extendedFormRefused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// A directory, or a file with no other name: clearing its read-only changes nothing elsewhere.
bool hasOneLink(HANDLE entry, const EntryFacts& facts) {
  if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  FILE_STANDARD_INFO standard;
  // NumberOfLinks is looked at only after the query has filled the structure; a failed query
  // counts as more than one link.
  return fileCalls.getFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof(standard)) &&
         standard.NumberOfLinks == 1;
}

enum class ExtendedDeletion { Done, Failed, Refused };

// The extended disposition, unless this removal has learned that it is refused; a refusal is
// learned here (mode->classicOnly) and left to the classic form.
ExtendedDeletion deleteExtended(HANDLE entry, DeletionMode* mode) {
  if (mode->classicOnly) return ExtendedDeletion::Refused;
  FILE_DISPOSITION_INFO_EX extended;
  extended.Flags = kDispositionDelete | kDispositionPosixSemantics | (mode->readOnlyGoes ? kDispositionIgnoreReadOnly : 0);
  if (fileCalls.setFileInformationByHandle(entry, kFileDispositionInfoEx, &extended, sizeof(extended)))
    return ExtendedDeletion::Done;
  if (!extendedFormRefused(GetLastError())) return ExtendedDeletion::Failed;
  mode->classicOnly = true;
  return ExtendedDeletion::Refused;
}

bool deleteClassic(HANDLE entry) {
  FILE_DISPOSITION_INFO classic;
  classic.DeleteFile = TRUE;
  return fileCalls.setFileInformationByHandle(entry, FileDispositionInfo, &classic, sizeof(classic)) != FALSE;
}

}  // namespace

OpenOutcome openRelative(HANDLE parent, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                         ULONG options, HANDLE* handle) {
  // UNICODE_STRING counts bytes in 16 bits: 0x7FFF units make 0xFFFE bytes, while 0x8000 would
  // wrap to 0. An empty name would reopen the parent itself.
  if (length == 0 || length > 0x7FFF || fileCalls.ntOpenFile == nullptr) return OpenOutcome::Failed;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name);
  text.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  // The length alone bounds the name, so one taken straight from a listing, without a NUL, can be
  // passed.
  text.MaximumLength = text.Length;
  HANDLE opened = nullptr;
  if (!dontReparseRefused.load()) {
    const NTSTATUS status =
        openOnce(parent, &text, access, share, options, OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE, &opened);
    // Older systems refuse the flag itself; a system that takes it may still refuse the one
    // component that is a link, which FILE_OPEN_REPARSE_POINT opens as itself without it.
    if (status != kStatusInvalidParameter && status != kStatusReparsePointEncountered) {
      if (status >= 0) *handle = opened;
      return outcomeOf(status);
    }
    // The second answer is the one reported. For example, 0xC000000D and then 0xC0000034 sets the
    // flag and returns Gone; 0xC000000D twice blames the name or the options and leaves the flag
    // alone. A link met on the way never sets it, so later opens still ask with OBJ_DONT_REPARSE.
    const NTSTATUS again = openOnce(parent, &text, access, share, options, OBJ_CASE_INSENSITIVE, &opened);
    // Learned only when the flag was what the system refused.
    if (status == kStatusInvalidParameter && again != kStatusInvalidParameter) dontReparseRefused.store(true);
    if (again >= 0) *handle = opened;
    return outcomeOf(again);
  }
  const NTSTATUS status = openOnce(parent, &text, access, share, options, OBJ_CASE_INSENSITIVE, &opened);
  if (status >= 0) *handle = opened;
  return outcomeOf(status);
}

OpenOutcome openPathItself(const wchar_t* path, DWORD access, DWORD share, HANDLE* handle) {
  // Without FILE_FLAG_OVERLAPPED the handle is synchronous, as listing through it requires.
  const HANDLE opened = fileCalls.createFile(path, access | SYNCHRONIZE, share, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened != INVALID_HANDLE_VALUE) {
    *handle = opened;
    return OpenOutcome::Opened;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OpenOutcome::Gone;
  if (error == ERROR_SHARING_VIOLATION) return OpenOutcome::Busy;
  return OpenOutcome::Failed;
}

bool readEntryFacts(HANDLE entry, EntryFacts* facts) {
  FILE_BASIC_INFO basic;
  if (!fileCalls.getFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic))) return false;
  facts->attributes = basic.FileAttributes;
  return true;
}

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A junction carries both bits (0x410) and is refused here; a plain directory (0x10) passes.
bool isRealDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool deleteThroughHandle(HANDLE entry, const EntryFacts& facts, DeletionMode* mode) {
  const ExtendedDeletion extended = deleteExtended(entry, mode);
  if (extended != ExtendedDeletion::Refused) return extended == ExtendedDeletion::Done;
  const bool readOnly = (facts.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (mode->readOnlyGoes && readOnly && !isLink(facts.attributes) && hasOneLink(entry, facts)) {
    FILE_BASIC_INFO basic;
    memset(&basic, 0, sizeof(basic));  // times of zero stay as they are
    const DWORD writable = facts.attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
    // A failure shows in the deletion that follows.
    fileCalls.setFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic));
  }
  return deleteClassic(entry);
}

FileDeletion deleteFileRelative(HANDLE parent, const wchar_t* name, size_t length, DeletionMode* mode) {
  // Learned before the open: the classic form's open deletes by itself, at its close.
  const bool onClose = mode->classicOnly;
  const ACCESS_MASK access = DELETE | (mode->readOnlyGoes ? FILE_WRITE_ATTRIBUTES : 0);
  const ULONG options = FILE_NON_DIRECTORY_FILE | (onClose ? FILE_DELETE_ON_CLOSE : 0);
  HANDLE handle = nullptr;
  const OpenOutcome opened = openRelative(parent, name, length, access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, options, &handle);
  if (opened == OpenOutcome::Gone) return FileDeletion::Gone;
  if (opened != OpenOutcome::Opened) return FileDeletion::Refused;
  bool deleted = true;
  if (!onClose) {
    const ExtendedDeletion extended = deleteExtended(handle, mode);
    deleted = extended == ExtendedDeletion::Done || (extended == ExtendedDeletion::Refused && deleteClassic(handle));
  }
  fileCalls.closeHandle(handle);
  return deleted ? FileDeletion::Deleted : FileDeletion::Refused;
}

bool isOnRemoteVolume(HANDLE entry, bool* known) {
  *known = false;
  if (fileCalls.ntQueryVolumeInformationFile == nullptr) return false;
  FILE_FS_DEVICE_INFORMATION device;
  IO_STATUS_BLOCK status;
  // The native call returns its status directly; the last error says nothing about it.
  if (fileCalls.ntQueryVolumeInformationFile(entry, &status, &device, sizeof(device), FileFsDeviceInformation) < 0)
    return false;
  *known = true;
  return (device.Characteristics & kFileRemoteDevice) != 0;
}

void beginListing(Listing* listing, unsigned char* buffer) {
  listing->buffer = buffer;
  listing->next = 0;
  listing->holdsEntries = false;
  listing->started = false;
  listing->failed = false;
}

bool nextListedEntry(HANDLE directory, Listing* listing, ListedEntry* entry) {
  if (!listing->holdsEntries) {
    // The first batch restarts the scan: the handle's position is this listing's alone.
    const FILE_INFO_BY_HANDLE_CLASS kind = listing->started ? FileFullDirectoryInfo : FileFullDirectoryRestartInfo;
    listing->started = true;
    if (!fileCalls.getFileInformationByHandleEx(directory, kind, listing->buffer, kListingBytes)) {
      const DWORD error = GetLastError();
      listing->failed = error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND;
      return false;
    }
    listing->next = 0;
    listing->holdsEntries = true;
  }
  // Every offset and length is checked against the buffer before it is read.
  const size_t at = listing->next;
  if (at > kListingBytes || kListingBytes - at < kNameOffset) {
    listing->failed = true;
    listing->holdsEntries = false;
    return false;
  }
  const unsigned char* record = listing->buffer + at;
  const uint32_t nextOffset = readLe32(record + kNextEntryOffset);
  const uint32_t nameBytes = readLe32(record + kNameBytesOffset);
  if (nameBytes % sizeof(wchar_t) != 0 || nameBytes > kListingBytes - at - kNameOffset ||
      (nextOffset != 0 && (nextOffset % 8 != 0 || nextOffset > kListingBytes - at || nextOffset < kNameOffset))) {
    listing->failed = true;
    listing->holdsEntries = false;
    return false;
  }
  entry->name = reinterpret_cast<const wchar_t*>(record + kNameOffset);
  entry->length = nameBytes / sizeof(wchar_t);
  entry->attributes = readLe32(record + kAttributesOffset);
  entry->created = static_cast<uint64_t>(readLe32(record + kCreationTimeOffset)) |
                   static_cast<uint64_t>(readLe32(record + kCreationTimeOffset + 4)) << 32;
  if (nextOffset == 0) listing->holdsEntries = false;
  else listing->next = at + nextOffset;
  return true;
}

// Nothing else clears the flag, so a refusal met in one test would otherwise shape the opens of
// the next.
void forgetRefusedOpenFlags() { dontReparseRefused.store(false); }
