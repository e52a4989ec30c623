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
// below it inherits that), before the first file is unpacked. In one pass of the clean-up gate
// with the creation, it sets targetDirectoryOwned and opens the directory without delete
// sharing (see releaseTargetDirectory), so that a console handler either finds nothing made
// or finds the directory owned and held. A directory that already exists, or that cannot be
// made or held, stops the run with a fatal message: another account could have made it first
// and planted files in it. Folders above it are never created: a missing one stops the run too.
void createTargetDirectory();

// The target directory is held open from its creation, sharing reading and writing but not
// deletion: nobody can rename it away, delete it or put another directory in its place while
// the run uses it, whatever rights they hold on the folder above. Whichever clean-up removes
// it (the end of the run, a given-up launch, a console handler) calls this just before: it
// closes the handle, once, whichever thread comes first. Nothing when none is held.
void releaseTargetDirectory();
