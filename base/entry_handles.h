#pragma once
// The steps of every removal: a directory opened once, as itself, and listed through its
// handle; each entry opened relative to its parent's handle, never through a path and never
// through a reparse point; and deleted through its own handle. A junction or another directory
// put in an entry's place after a check therefore never redirects a deletion: what is opened
// is what was named in the parent that is held open, and a link is opened (and deleted) as
// itself. Every system call goes through fileCalls (base/file_calls.h).
//
// Where the system answers differently:
// - OBJ_DONT_REPARSE, which refuses any reparse point on the way, is refused with an
//   invalid-parameter status by Windows before 10 (1803): the open is then made again without
//   it, and from then on this process asks without it. FILE_OPEN_REPARSE_POINT alone keeps the
//   one component named from being followed.
// - The deletion's extended form (FileDispositionInfoEx: the name goes at once, POSIX-style,
//   and a read-only file goes without its attribute being changed) is refused by Windows
//   before 10 (1709), by file systems without POSIX deletion (FAT) and by Wine (invalid
//   parameter): the classic disposition follows, and the rest of that removal uses it alone.
// - Wine opens the target of a Unix symbolic link even with FILE_OPEN_REPARSE_POINT, so its
//   handle cannot show a link; a link to a directory shows in the parent's listing and in the
//   attributes of its path. A directory is entered only when its handle, its listing and its
//   path, read after the open, all show a real directory; an entry that a listing shows as a
//   link but whose handle does not is left untouched. A link to a file shows nowhere but in
//   the name of the handle opened through it (the target's, where the Windows call reads it
//   from the Unix path that Wine keeps for the handle), and Wine deletes by that path: any
//   deletion through such a handle deletes the file it points to. Reading the name costs a
//   round trip to Wine's server and a path conversion per file, more than the deletion itself,
//   and is not made (docs/guide.md says what that leaves under Wine).
#include <windows.h>

#include <cstddef>
#include <cstdint>

// What an open entry is, from its own handle.
struct EntryFacts {
  DWORD attributes;
};

enum class OpenOutcome {
  Opened,
  Gone,     // nothing has the name (any more), or a folder on the way is gone
  Busy,     // a sharing violation: another handle refuses what was asked
  Failed,   // anything else (access denied, a name the system cannot take)
};

// `name` (`length` units, one component, no separators) relative to the open directory
// `parent`, never following a reparse point: FILE_OPEN_REPARSE_POINT, with OBJ_DONT_REPARSE
// where the system takes it, case-insensitive as Win32 names are, synchronous (so that a
// directory can be listed through the handle). `options` are added (FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE). *handle is set only when Opened.
OpenOutcome openRelative(HANDLE parent, const wchar_t* name, size_t length, ACCESS_MASK access, ULONG share,
                         ULONG options, HANDLE* handle);

// A path opened as itself (FILE_FLAG_OPEN_REPARSE_POINT, and FILE_FLAG_BACKUP_SEMANTICS so that
// a directory opens): the top of a removal. *handle is set only when Opened.
OpenOutcome openPathItself(const wchar_t* path, DWORD access, DWORD share, HANDLE* handle);

// The entry's attributes from its handle (FileBasicInfo). False when they cannot be read.
// Never GetFileInformationByHandle, once per entry: besides the attributes it asks for the
// volume's serial number, which Wine answers through its mount manager, in another process
// (1 to 2 ms a call, against microseconds for the attributes alone): in a removal of a few
// thousand files that was most of the time. The link count, which only the clearing of
// read-only needs, is read by deleteThroughHandle, through the same handle.
bool readEntryFacts(HANDLE entry, EntryFacts* facts);

bool isLink(DWORD attributes);           // a reparse point of any kind
bool isRealDirectory(DWORD attributes);  // a directory that is no reparse point

// How one removal deletes; `classicOnly` is learned on the way and kept for its remaining
// entries.
struct DeletionMode {
  // What a run that is over left behind: a read-only entry goes too. Where the extended form
  // is refused, the attribute is cleared through the entry's own handle first, but only on a
  // directory or a file with one link: the attribute belongs to the file, and a file with
  // another link elsewhere would lose it there too; such a file stays.
  bool readOnlyGoes;
  bool classicOnly;
};

// Marks the open entry for deletion through its handle (opened with DELETE, and with
// FILE_WRITE_ATTRIBUTES when read-only entries go). A directory must be empty. With the
// classic form the entry goes when its last handle is closed: the caller closes it next.
// A file's link count is read (FileStandardInfo) only where read-only would be cleared; a
// file whose count cannot be read keeps its attribute.
bool deleteThroughHandle(HANDLE entry, const EntryFacts& facts, DeletionMode* mode);

// How deleteFileRelative ended.
enum class FileDeletion {
  Deleted,  // the name goes: at once with the extended form, at the close (made) with the classic one
  Gone,     // nothing has the name (any more), or a folder on the way is gone
  Refused,  // nothing was deleted: the open or the deletion was refused (read-only, a sharing
            // violation, a directory in the name's place, access denied); the entry is as it was
};

// The file `name` (as openRelative takes it) in the open directory `parent`, deleted in the
// fewest calls, its attributes never asked: where the extended form is taken, one open for
// deletion, the extended disposition and its close (the name goes at once even while another
// handle, a scanner's, holds the file); once it is refused (mode->classicOnly), one open with
// FILE_DELETE_ON_CLOSE and its close. The first refusal is learned on the open that met it,
// which then takes the classic disposition. What the entry is comes from whoever named it (a
// listing, the index) and the open keeps to it: FILE_NON_DIRECTORY_FILE refuses a directory in
// the name's place (a junction among them), and a link in it is opened, and deleted, as itself.
// A read-only file goes only where mode->readOnlyGoes and the extended form is taken (it is
// asked to ignore the attribute); elsewhere the open or the disposition refuses it, and the
// caller's own way (open, readEntryFacts, deleteThroughHandle) decides what becomes of it.
FileDeletion deleteFileRelative(HANDLE parent, const wchar_t* name, size_t length, DeletionMode* mode);

// Whether the volume that holds the open entry is a remote one (a network share). False
// also when the system cannot say; *known tells which.
bool isOnRemoteVolume(HANDLE entry, bool* known);

// Listing one open directory through its handle (opened with FILE_LIST_DIRECTORY, synchronous)
// into a buffer of kListingBytes, which the caller owns. Entries come in the file system's
// order, "." and ".." among them; deletions between two calls are allowed.
constexpr size_t kListingBytes = 4096;

struct Listing {
  unsigned char* buffer;  // kListingBytes, 8-byte aligned
  size_t next;            // offset of the next entry in the buffer
  bool holdsEntries;      // the buffer holds entries from `next` on
  bool started;           // the first batch has been asked for
  bool failed;            // the listing ended with an error, not at its end
};

void beginListing(Listing* listing, unsigned char* buffer);

struct ListedEntry {
  const wchar_t* name;  // inside the listing's buffer, not terminated; valid until the next call
  size_t length;
  DWORD attributes;     // as the listing reports them: the entry's own
  uint64_t created;     // its creation time as the listing reports it (FILETIME ticks); 0: not known
};

// The next entry, or false at the end (listing->failed tells an error from the end).
bool nextListedEntry(HANDLE directory, Listing* listing, ListedEntry* entry);

// Tests: this process asks with OBJ_DONT_REPARSE again, as at start.
void forgetRefusedOpenFlags();
