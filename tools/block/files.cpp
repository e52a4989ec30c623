/*
 * Path, name and file helpers that hide the differences between Windows and POSIX systems. Paths
 * cross between the native form and UTF-8 or UTF-16 here, and the file functions build their error
 * messages from the same conversions. An output file is made in two steps: createTemporarySibling
 * opens a fresh file beside the target, and once the caller has written and closed it,
 * moveIntoPlace renames it to the final name. Functions that can fail report through an error
 * string, which they set only on failure.
 */
#include "tools/block/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "tools/block/names.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvex {

#ifdef _WIN32
namespace {

unsigned long processId() { return static_cast<unsigned long>(_getpid()); }

}  // namespace
#endif

fs::path pathFromUtf8(const std::string& text) { return fs::u8path(text); }

std::string pathToUtf8(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  std::string out;
  if (utf16ToUtf8(std::u16string(wide.begin(), wide.end()), &out)) return out;
  // Reached when utf16ToUtf8 refuses the name, so that an error message still has text to show for
  // it.
  return displayUtf16(std::u16string(wide.begin(), wide.end()));
#else
  // The native bytes pass through unchecked, so the result is UTF-8 only if the file name is.
  return path.native();
#endif
}

// On Windows the units are copied unchecked and the result is true; elsewhere the name's bytes
// must convert from UTF-8, and the caller has to handle false.
bool leafToUtf16(const fs::path& path, std::u16string* name) {
#ifdef _WIN32
  const std::wstring wide = path.filename().native();
  name->assign(wide.begin(), wide.end());
  return true;
#else
  return utf8ToUtf16(path.filename().native(), name);
#endif
}

fs::path leafFromUtf16(const std::u16string& name) {
#ifdef _WIN32
  return fs::path(std::wstring(name.begin(), name.end()));
#else
  std::string utf8;
  utf16ToUtf8(name, &utf8);
  return fs::path(utf8);
#endif
}

std::FILE* openFile(const fs::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wideMode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

std::string errnoText(int error) { return std::strerror(error); }

bool readWholeFile(const fs::path& path, std::vector<unsigned char>* bytes, std::string* error) {
  bytes->clear();
  std::FILE* file = openFile(path, "rb");
  if (!file) {
    *error = "cannot open '" + pathToUtf8(path) + "': " + errnoText(errno);
    return false;
  }
  std::error_code ec;
  const uintmax_t expected = fs::file_size(path, ec);
  // The size is only a hint that saves reallocations. The loop below reads until fread returns 0,
  // so a file whose size is unknown or changes meanwhile is still read to its end.
  if (!ec) bytes->reserve(static_cast<size_t>(expected));
  unsigned char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before fclose ends the stream. After a failure, bytes may hold the part already read.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *error = "cannot read '" + pathToUtf8(path) + "'";
    return false;
  }
  return true;
}

// Two paths name the same file or folder when both volume and index agree; an index alone can
// recur on another volume. Links are followed on both systems, so a link has its target's
// identity.
bool fileIdentity(const fs::path& path, FileIdentity* identity, std::string* error) {
#ifdef _WIN32
  // Backup semantics open a folder as well as a file; no access is asked beyond attributes.
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = "cannot examine '" + pathToUtf8(path) + "': " + std::system_category().message(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  const bool ok = GetFileInformationByHandle(handle, &information) != 0;
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD failure = GetLastError();
  CloseHandle(handle);
  if (!ok) {
    *error = "cannot examine '" + pathToUtf8(path) + "': " + std::system_category().message(failure);
    return false;
  }
  identity->volume = information.dwVolumeSerialNumber;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 2
  // give 0x100000002.
  identity->index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  return true;
#else
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot examine '" + pathToUtf8(path) + "': " + errnoText(errno);
    return false;
  }
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return true;
#endif
}

// On success the caller owns the open stream and the file at *created, and must close the stream
// before renaming: on Windows the handle shares nothing, so the rename would fail.
std::FILE* createTemporarySibling(const fs::path& target, fs::path* created, std::string* error) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    // The suffix takes 8 + 16 + 4 = 28 characters and a terminator, within the 40 reserved.
    std::snprintf(suffix, sizeof suffix, ".tarvex-%08x%08x.tmp", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    fs::path name = target.filename();
    name += suffix;
    // The same folder as the target, so the later rename need not cross to another file system.
    const fs::path path = target.parent_path() / name;
#ifdef _WIN32
    // CREATE_NEW fails for any name that exists, a link included; a reparse point is never
    // followed.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD failure = GetLastError();
      // Only a taken name is worth another attempt; other failures end the search at once.
      if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) continue;
      *error = "cannot create '" + pathToUtf8(target) + "': " + std::system_category().message(failure);
      return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // Ownership moves in steps: once the descriptor exists it owns the handle, and once the stream
    // exists it owns the descriptor, so each failure closes only the outermost owner.
    if (descriptor < 0) CloseHandle(handle);
    std::FILE* file = descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
    if (!file && descriptor >= 0) _close(descriptor);
#else
    // O_EXCL refuses an existing name, links included. Mode 0666 is narrowed by the umask, giving
    // the permissions of an ordinarily created file.
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      if (errno == EEXIST) continue;
      *error = "cannot create '" + pathToUtf8(target) + "': " + errnoText(errno);
      return nullptr;
    }
    std::FILE* file = fdopen(descriptor, "wb");
    if (!file) close(descriptor);
#endif
    if (!file) {
      *error = "cannot create '" + pathToUtf8(target) + "': " + errnoText(errno);
      std::error_code ignored;
      // The file already exists on disk by now, so it is removed rather than left behind empty.
      fs::remove(path, ignored);
      return nullptr;
    }
    *created = path;
    return file;
  }
  *error = "cannot create '" + pathToUtf8(target) + "': no free temporary name beside it";
  return nullptr;
}

bool moveIntoPlace(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  // An existing file at the destination is replaced.
  fs::rename(from, to, ec);
  if (!ec) return true;
  *error = "cannot create '" + pathToUtf8(to) + "': " + ec.message();
  return false;
}

bool makeTemporaryDirectory(const char* prefix, fs::path* directory, std::string* error) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    *error = "no temporary directory: " + ec.message();
    return false;
  }
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (std::string(prefix) + std::to_string(processId()) + "-" + std::to_string(random()));
    // False also when the name already exists, so a directory made by someone else is not taken
    // over; the next attempt draws a new number.
    if (fs::create_directory(candidate, ec)) {
      *directory = candidate;
      return true;
    }
  }
  *error = "cannot create a directory in '" + pathToUtf8(base) + "'";
  return false;
#else
  // mkdtemp overwrites the six trailing X characters in place, hence a modifiable string that
  // afterwards holds the real path.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot create a directory in '" + pathToUtf8(base) + "': " + errnoText(errno);
    return false;
  }
  *directory = pattern;
  return true;
#endif
}

}  // namespace tarvex
