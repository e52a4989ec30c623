#pragma once
// Directory creation below the target directory, with the list of directories known to exist
// (createdDirectories) so that each is asked of the system at most once.
#include <windows.h>

#include <cstddef>

// Directories known to exist (owned heap copies), at most this many; never shrunk or freed.
constexpr size_t kMaxCreatedDirectories = 1024;
extern wchar_t* createdDirectories[kMaxCreatedDirectories];
extern size_t createdDirectoryCount;

// False only when CreateDirectoryW fails with an error other than ERROR_ALREADY_EXISTS.
bool ensureDirectory(const wchar_t* path);

// Creates what is missing of the directory that contains `path` (at most 4095 units).
void ensureParentDirectories(const wchar_t* path);

// Creates targetDirectory itself with the security of buildTargetSecurity (what is created
// below it inherits that), before the first file is unpacked, and then sets
// targetDirectoryOwned. A directory that already exists, or that cannot be made, stops the run
// with a fatal message: another account could have made it first and planted files in it.
// Folders above it are never created: a missing one stops the run too.
void createTargetDirectory();
