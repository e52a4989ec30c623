#pragma once
// The host tool's file-system edges, the same on Linux and Windows: paths from and to the
// UTF-8 text of the command line and of messages, file names as UTF-16, files opened by
// path, and outputs that appear whole or not at all.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {

namespace fs = std::filesystem;

// A path from UTF-8 command-line text, and back for messages.
fs::path pathFromUtf8(const std::string& text);
std::string pathToUtf8(const fs::path& path);

// The last component of `path` as UTF-16. On POSIX systems file names are bytes: false when
// they are not valid UTF-8.
bool leafToUtf16(const fs::path& path, std::u16string* name);

// A path component from a valid UTF-16 name component.
fs::path leafFromUtf16(const std::u16string& name);

// fopen with a path that may hold any character the system allows.
std::FILE* openFile(const fs::path& path, const char* mode);

// The text of an errno value.
std::string errnoText(int error);

// The whole file into `bytes`; false with a message in `error`.
bool readWholeFile(const fs::path& path, std::vector<unsigned char>* bytes, std::string* error);

// What a file or folder is on its volume, whatever path leads to it: the device and inode
// number on POSIX systems, the volume serial number and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator<(const FileIdentity& other) const {
    return volume != other.volume ? volume < other.volume : index < other.index;
  }
};

// The identity of what `path` names, links followed; false with a message in `error`.
bool fileIdentity(const fs::path& path, FileIdentity* identity, std::string* error);

// Creates a new file in the directory of `target` to write `target` in before it is
// complete, so that a failed run never leaves a half-written `target`: under a random name,
// made exclusively (never an existing file, never through a link that someone placed there
// in a shared folder), open for writing. Its path goes to `created`. Null with a message in
// `error` when no such file can be made.
std::FILE* createTemporarySibling(const fs::path& target, fs::path* created, std::string* error);

// Renames the finished file `from` (a temporary sibling of `to`) to `to`, replacing `to`
// (a link there is replaced itself, never followed). False with a message in `error`;
// `from` is then still there for the caller to remove.
bool moveIntoPlace(const fs::path& from, const fs::path& to, std::string* error);

// A fresh private directory for intermediate files, under the system's temporary directory;
// false with a message in `error`.
bool makeTemporaryDirectory(const char* prefix, fs::path* directory, std::string* error);

}  // namespace tarvex
