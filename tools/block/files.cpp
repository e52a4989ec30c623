#include "tools/block/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "tools/block/names.h"

#ifdef _WIN32
#include <process.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace tarvex {

namespace {

unsigned long processId() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

fs::path pathFromUtf8(const std::string& text) { return fs::u8path(text); }

std::string pathToUtf8(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  std::string out;
  if (utf16ToUtf8(std::u16string(wide.begin(), wide.end()), &out)) return out;
  return displayUtf16(std::u16string(wide.begin(), wide.end()));
#else
  return path.native();
#endif
}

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
  if (!ec) bytes->reserve(static_cast<size_t>(expected));
  unsigned char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->insert(bytes->end(), buffer, buffer + got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *error = "cannot read '" + pathToUtf8(path) + "'";
    return false;
  }
  return true;
}

fs::path temporarySibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  fs::path name = target.filename();
  name += ".tarvex-" + std::to_string(processId()) + "-" + std::to_string(counter++) + ".tmp";
  return target.parent_path() / name;
}

bool moveIntoPlace(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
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
    if (fs::create_directory(candidate, ec)) {
      *directory = candidate;
      return true;
    }
  }
  *error = "cannot create a directory in '" + pathToUtf8(base) + "'";
  return false;
#else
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
