#pragma once
// The host tool's file-system edges, the same on Linux and Windows: paths from and to the
// UTF-8 text of the command line and of messages, file names as UTF-16, files opened by
// path, and outputs that appear whole or not at all.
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

// A name in the directory of `target` for writing it before it is complete: unique to this
// process and call, so that a failed run never leaves a half-written `target`.
fs::path temporarySibling(const fs::path& target);

// Renames the finished file `from` (a temporarySibling of `to`) to `to`, replacing `to`.
// False with a message in `error`; `from` is then still there for the caller to remove.
bool moveIntoPlace(const fs::path& from, const fs::path& to, std::string* error);

// A fresh private directory for intermediate files, under the system's temporary directory;
// false with a message in `error`.
bool makeTemporaryDirectory(const char* prefix, fs::path* directory, std::string* error);

}  // namespace tarvex
