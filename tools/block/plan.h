#pragma once
// What `tarvex pack` puts into a block, decided before a byte is written: the files under
// the input directory, their names as the launcher will see them, their order and sizes.
//
// Order: the entry (the application DLL) first, then every other file in ascending order
// of its name compared unit by unit as UTF-16 (so a directory's files stay together).
//
// Symbolic links: a link whose target, fully resolved, lies inside the input directory is
// packed as what it points to: a file under the link's name, a directory's files under the
// link's path. A link that points outside the directory, a dangling link, and a link to a
// directory that contains the link (a loop) are refused. A folder is packed once, known by its
// file identity (tools/block/files.h) whatever path leads there: a link to a folder that is
// packed already, in its own place or through another link, is refused as well, so that
// links never multiply a payload. A folder whose files' names would pass the launcher's
// limit of 4095 units is refused before it is read. Other file types (devices, pipes,
// sockets) are refused too. Empty directories are not recorded.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {

struct PlannedFile {
  std::u16string name;           // index name: relative, "\" between components
  std::filesystem::path source;  // what to read (a link's target for a link)
  uint64_t size = 0;             // bytes, as found when planning
};

struct PackPlan {
  std::vector<PlannedFile> files;  // files[0] is the entry
  uint64_t indexSize = 0;          // I
  uint64_t contentSize = 0;        // the sum of the file sizes
};

// The entry name as given on the command line, "/" or "\" between components, to the
// index name ("\" between components). False with a message when it is not an acceptable
// relative name.
bool entryIndexName(const std::string& entryUtf8, std::u16string* name, std::string* error);

// Walks `dir` and plans its block with `entryUtf8` first (on a file system that ignores
// letter case, spelled as the file system has it). False with a message in `error`
// when the directory or the entry is missing, the entry is not a regular file, a name is
// unacceptable (see checkIndexName), two names would clash on Windows, a link breaks the
// rule above, or the index would exceed 256 MiB.
bool planPack(const std::filesystem::path& dir, const std::string& entryUtf8, PackPlan* plan,
              std::string* error);

// The same, leaving out the files and folders that one of `exclude` (globs checked with
// checkExcludePattern, tools/block/exclude.h) matches; a link that is left out is never followed.
// The entry cannot be left out.
bool planPack(const std::filesystem::path& dir, const std::string& entryUtf8,
              const std::vector<std::string>& exclude, PackPlan* plan, std::string* error);

// The index size for entries whose names have the given lengths in UTF-16 units, into
// `indexSize`; false when it exceeds 256 MiB, the most the launcher accepts.
bool indexSizeWithinLimit(const std::vector<uint64_t>& nameUnits, uint64_t* indexSize);

}  // namespace tarvex
