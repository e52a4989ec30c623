#include "tools/block/extract.h"

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "tools/block/files.h"
#include "tools/block/names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvex {

namespace {

std::vector<std::u16string> components(const std::u16string& name) {
  std::vector<std::u16string> parts;
  size_t start = 0;
  for (size_t at = 0; at <= name.size(); ++at) {
    if (at == name.size() || name[at] == u'\\') {
      parts.push_back(name.substr(start, at - start));
      start = at + 1;
    }
  }
  return parts;
}

// The files of the block as they are decoded, each made new below the root.
class Writer {
 public:
  // The root made absolute: the long form of a deep path ("\\?\") takes no relative one.
  Writer(const unsigned char* block, const BlockListing& listing, const fs::path& root)
      : block_(block), listing_(listing), root_(fs::absolute(root)) {}
  ~Writer() { closeFile(); closeRoot(); }

  bool openRoot(std::string* error) {
#ifdef _WIN32
    (void)error;
    return true;
#else
    root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) {
      *error = "cannot open '" + pathToUtf8(root_) + "': " + errnoText(errno);
      return false;
    }
    return true;
#endif
  }

  static bool start(void* context, size_t entry) { return static_cast<Writer*>(context)->startFile(entry); }
  static bool bytes(void* context, const unsigned char* data, size_t size) {
    return static_cast<Writer*>(context)->write(data, size);
  }
  static bool end(void* context, size_t) { return static_cast<Writer*>(context)->endFile(); }

  const std::string& error() const { return error_; }
  const ExtractFigures& figures() const { return figures_; }

 private:
  bool fail(const std::string& what, const std::string& why) {
    error_ = "cannot write '" + what + "': " + why;
    return false;
  }

  bool startFile(size_t entry) {
    name_ = entryName(block_, listing_.entries[entry]);
    const std::vector<std::u16string> parts = components(name_);
    std::u16string folder;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      folder += (i ? u"\\" : u"") + parts[i];
      if (made_.count(folder)) continue;
      if (!makeFolder(folder)) return false;
      made_.insert(folder);
    }
    return createFile();
  }

#ifdef _WIN32
  fs::path pathOf(const std::u16string& name) const {
    fs::path path = root_ / fs::path(std::wstring(name.begin(), name.end()));
    std::wstring text = path.native();
    if (text.size() >= 240 && text.rfind(L"\\\\", 0) != 0) text = L"\\\\?\\" + text;
    return fs::path(text);
  }

  bool makeFolder(const std::u16string& folder) {
    if (CreateDirectoryW(pathOf(folder).c_str(), nullptr)) return true;
    return fail(displayUtf16(folder), std::system_category().message(GetLastError()));
  }

  bool createFile() {
    // CREATE_NEW fails for any name that exists, a link included, and follows no reparse point.
    file_ = CreateFileW(pathOf(name_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return fail(displayUtf16(name_), std::system_category().message(GetLastError()));
    return true;
  }

  bool write(const unsigned char* data, size_t size) {
    while (size > 0) {
      DWORD wrote = 0;
      const DWORD piece = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
      if (!WriteFile(file_, data, piece, &wrote, nullptr) || wrote == 0)
        return fail(displayUtf16(name_), std::system_category().message(GetLastError()));
      data += wrote;
      size -= wrote;
      figures_.bytes += wrote;
    }
    return true;
  }

  bool endFile() {
    const bool closed = CloseHandle(file_) != 0;
    file_ = INVALID_HANDLE_VALUE;
    if (!closed) return fail(displayUtf16(name_), std::system_category().message(GetLastError()));
    ++figures_.files;
    return true;
  }

  void closeFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }
  void closeRoot() {}

  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  // The folder that holds the last part of `name`, opened part by part from the root without
  // following a link; -1 with the error set.
  int openParent(const std::vector<std::u16string>& parts, size_t count) {
    int fd = dup(root_fd_);
    for (size_t i = 0; fd >= 0 && i < count; ++i) {
      std::string part;
      utf16ToUtf8(parts[i], &part);
      const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int saved = errno;
      close(fd);
      errno = saved;
      fd = next;
    }
    return fd;
  }

  bool makeFolder(const std::u16string& folder) {
    const std::vector<std::u16string> parts = components(folder);
    const int parent = openParent(parts, parts.size() - 1);
    if (parent < 0) return fail(displayUtf16(folder), errnoText(errno));
    std::string leaf;
    utf16ToUtf8(parts.back(), &leaf);
    const int made = mkdirat(parent, leaf.c_str(), 0777);
    const int saved = errno;
    close(parent);
    return made == 0 || fail(displayUtf16(folder), errnoText(saved));
  }

  bool createFile() {
    const std::vector<std::u16string> parts = components(name_);
    const int parent = openParent(parts, parts.size() - 1);
    if (parent < 0) return fail(displayUtf16(name_), errnoText(errno));
    std::string leaf;
    utf16ToUtf8(parts.back(), &leaf);
    file_ = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int saved = errno;
    close(parent);
    return file_ >= 0 || fail(displayUtf16(name_), errnoText(saved));
  }

  bool write(const unsigned char* data, size_t size) {
    while (size > 0) {
      const ssize_t wrote = ::write(file_, data, size);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return fail(displayUtf16(name_), errnoText(errno));
      data += wrote;
      size -= static_cast<size_t>(wrote);
      figures_.bytes += static_cast<uint64_t>(wrote);
    }
    return true;
  }

  bool endFile() {
    const int closed = close(file_);
    file_ = -1;
    if (closed != 0) return fail(displayUtf16(name_), errnoText(errno));
    ++figures_.files;
    return true;
  }

  void closeFile() {
    if (file_ >= 0) close(file_);
    file_ = -1;
  }
  void closeRoot() {
    if (root_fd_ >= 0) close(root_fd_);
    root_fd_ = -1;
  }

  int file_ = -1;
  int root_fd_ = -1;
#endif

  const unsigned char* block_;
  const BlockListing& listing_;
  fs::path root_;
  std::u16string name_;
  std::set<std::u16string> made_;
  std::string error_;
  ExtractFigures figures_;
};

// DIR made, or found empty.
bool prepareFolder(const fs::path& dir, std::string* error) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (!fs::exists(status)) {
    if (!fs::create_directories(dir, ec)) {
      *error = "cannot create '" + pathToUtf8(dir) + "': " + ec.message();
      return false;
    }
    return true;
  }
  if (!fs::is_directory(fs::status(dir, ec))) {
    *error = "'" + pathToUtf8(dir) + "' exists and is not a folder";
    return false;
  }
  if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec) {
    *error = ec ? "cannot read '" + pathToUtf8(dir) + "': " + ec.message()
                : "'" + pathToUtf8(dir) + "' is not empty: give a new folder or an empty one";
    return false;
  }
  return true;
}

}  // namespace

bool extractBlock(const unsigned char* block, uint64_t size, const fs::path& dir, ExtractFigures* figures,
                  std::string* error) {
  const BlockListing checked = inspectBlock(block, size);
  if (!checked.ok) {
    *error = "the block does not check, nothing written: " + describeProblem(checked);
    return false;
  }
  if (!prepareFolder(dir, error)) return false;
  Writer writer(block, checked, dir);
  if (!writer.openRoot(error)) return false;
  ContentObserver observer;
  observer.fileStart = Writer::start;
  observer.fileBytes = Writer::bytes;
  observer.fileEnd = Writer::end;
  observer.context = &writer;
  const BlockListing written = inspectBlock(block, size, &observer);
  *figures = writer.figures();
  if (!written.ok) {
    *error = (writer.error().empty() ? describeProblem(written) : writer.error()) + " (" +
             std::to_string(figures->files) + " files written before it stay in '" + pathToUtf8(dir) + "')";
    return false;
  }
  return true;
}

}  // namespace tarvex
