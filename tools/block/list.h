#pragma once
// Checking and listing an attached data block held in memory. The checks are the launcher's
// (attached_format::checkHeader and parseIndexEntry, and a zstd decoder with the launcher's
// window limit of 2^27 + 1 bytes) plus what the writer guarantees: names that stay below
// the target directory, no second names, data that decompresses to exactly the listed
// sizes, zero padding and the trailer. Any bytes are safe to inspect: nothing is read
// outside [block, block + size).
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "attached_data/format.h"
#include "tools/block/pack.h"

namespace tarvex {

struct ListedEntry {
  uint64_t offset;     // of the entry, from the start of the block
  uint32_t flags;
  uint64_t fileSize;
  uint64_t nameUnits;  // the name's UTF-16LE units lie at offset + 12
};

struct BlockListing {
  bool ok = false;
  std::string problem;       // what is wrong, when !ok
  uint64_t problemOffset = 0;  // where, from the start of the block
  attached_format::BlockLayout layout{};
  bool headerValid = false;
  std::vector<ListedEntry> entries;  // every entry parsed before a problem was found
  uint64_t contentSize = 0;          // the sum of the listed sizes
  uint64_t decompressedSize = 0;     // what the data part yielded; decoding stops as soon
                                     // as it exceeds contentSize
  bool windowKnown = false;          // the data part starts with a whole frame header
  uint64_t window = 0;               // the window that frame declares
};

// The window that the zstd frame starting at `frame` declares (its window descriptor, or
// its content size for a single-segment frame), into `window`; false when the `size` bytes
// do not hold a whole frame header.
bool declaredFrameWindow(const unsigned char* frame, size_t size, uint64_t* window);

// Told every listed file's bytes while the data part is checked, file by file in index order
// (an empty file too: its start, then its end). Each call returns false to stop the check,
// which then fails with the problem "stopped"; the caller keeps its own reason.
struct ContentObserver {
  bool (*fileStart)(void* context, size_t entry) = nullptr;
  bool (*fileBytes)(void* context, const unsigned char* bytes, size_t size) = nullptr;
  bool (*fileEnd)(void* context, size_t entry) = nullptr;
  void* context = nullptr;
};

// Runs every check in order and stops at the first problem. With `observer`, the files'
// bytes go to it as they are decoded (a file's end is told once all its bytes are there;
// a damaged data part can stop the check inside a file, after its start).
BlockListing inspectBlock(const unsigned char* block, uint64_t size, const ContentObserver* observer = nullptr);

// The figures of a block from its header, index and frame header alone (the data part is not
// decoded); false when those do not check.
bool blockFigures(const unsigned char* block, uint64_t size, BlockFigures* figures);

// The name of `entry` in the block, as UTF-16 units.
std::u16string entryName(const unsigned char* block, const ListedEntry& entry);

// A header naming the columns, one line per entry (size, flags, name), then a summary line.
void printListing(const unsigned char* block, const BlockListing& listing, std::ostream& out);

// Members of a JSON object: each name with its value as JSON text.
using JsonMembers = std::vector<std::pair<std::string, std::string>>;

// The listing as one JSON document: "files" (size, flags, name of each entry parsed),
// "fileCount", "contentSize", "indexSize", "dataSize", "window" (null when unknown), then
// "launcher" (null for a bare block; for a launcher, `launcher` not empty, an object of those
// members), then "ok", and "problem" (null, or its "offset" and "message"). Names are exact UTF-8 (the entries
// listed have valid names); quotes, backslashes and control characters are escaped.
// `signatures`, when given, holds for each entry the JSON value of its "signature" member.
void printListingJson(const unsigned char* block, const BlockListing& listing, std::ostream& out,
                      const JsonMembers& launcher = {}, const std::vector<std::string>& signatures = {});

// `text` (UTF-8) as a JSON string, escaped as the listing escapes names.
std::string jsonString(const std::string& text);

// The same document for a FILE in which no block could be found at all (unreadable, or a
// launcher whose block descriptor is damaged): no files, "ok" false, and a "problem" whose
// "offset" is null.
void printProblemJson(const std::string& message, std::ostream& out);

// "at offset N (0x...): problem"
std::string describeProblem(const BlockListing& listing);

}  // namespace tarvex
