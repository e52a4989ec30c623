#pragma once
// The block's room (tools/block/): the plan of a block (walking DIR, --exclude, the names'
// rules and the case table), writing a block and checking one, and the host file-system
// edges (files.h) that every room of the tool shares. It includes nothing of the tool's other
// rooms, only the launcher's own format headers in attached_data/.
//
// Writing an attached data block (layout: attached_data/format.h). The index lists the
// planned files with flags 0, the last with flags 4, and no second names. The data part is
// one zstd frame holding every file's bytes in index order; it records the content size and
// a content checksum, which the launcher's decompressor verifies. The same plan and level
// give the same bytes on every system.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/block/plan.h"

namespace tarvex {

// The default compression level: on several hundred MB of DLLs it comes within one percent
// of the levels above it, which take much longer (docs/block-format.md has figures).
constexpr int kDefaultLevel = 9;
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// How the data part is compressed: the level, and whether the frame takes the long window
// (up to 2^27 bytes, with long-distance matching), which finds repeats far apart in a large
// payload at the price of a decoder window as large in the launcher's memory
// (docs/block-format.md has figures), and how many of zstd's worker threads compress.
//
// The frame is always made by zstd's workers, one or more: their output depends on the level
// and the window, never on how many there are, so that a block is the same on every machine
// and core count. (A single-threaded compressor would cut the input differently.)
struct Compression {
  int level = kDefaultLevel;
  bool longWindow = false;
  unsigned workers = 1;  // 1 to kMaxWorkers
};
constexpr unsigned kMaxWorkers = 200;
constexpr unsigned kLongWindowLog = 27;

// The index bytes of `plan`.
std::vector<unsigned char> encodeIndex(const PackPlan& plan);

// What a written block holds, taken from the bytes written: the window is the one its frame
// declares, whatever settings made it.
struct BlockFigures {
  uint64_t files = 0;
  uint64_t contentSize = 0;  // the files' bytes, before compression
  uint64_t dataSize = 0;     // the data part, after compression
  uint64_t window = 0;
};

// Told how far packing has come: after every piece of input read and at the end of every
// file. `context` is the caller's own.
struct PackObserver {
  void (*progress)(void* context, uint64_t filesDone, uint64_t bytesDone) = nullptr;
  void* context = nullptr;
};

// Writes the block of `plan` to `output`, which appears complete or not at all (an existing
// file is replaced only on success), and what it holds into `figures` when not null. False
// with a message in `error`: a file that cannot be read or whose size changed since
// planning, an output that cannot be written, or a compression failure.
bool writeBlock(const PackPlan& plan, const Compression& compression, const std::filesystem::path& output,
                std::string* error, BlockFigures* figures = nullptr, const PackObserver& observer = {});

}  // namespace tarvex
