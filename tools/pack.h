#pragma once
// Writing an attached data block (layout: attached_data/format.h). The index lists the
// planned files with flags 0, the last with flags 4, and no second names. The data part is
// one zstd frame holding every file's bytes in index order; it records the content size and
// a content checksum, which the launcher's decompressor verifies. The same plan and level
// give the same bytes on every system.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/plan.h"

namespace tarvex {

// The default compression level: on several hundred MB of DLLs it comes within one percent
// of the levels above it, which take much longer (docs/block-format.md has figures).
constexpr int kDefaultLevel = 9;
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// How the data part is compressed: the level, and whether the frame takes the long window
// (up to 2^27 bytes, with long-distance matching), which finds repeats far apart in a large
// payload at the price of a decoder window as large in the launcher's memory
// (docs/block-format.md has figures).
struct Compression {
  int level = kDefaultLevel;
  bool longWindow = false;
};
constexpr unsigned kLongWindowLog = 27;

// The index bytes of `plan`.
std::vector<unsigned char> encodeIndex(const PackPlan& plan);

// The window that the zstd frame starting at `frame` declares (its window descriptor, or
// its content size for a single-segment frame), into `window`; false when the `size` bytes
// do not hold a whole frame header.
bool declaredFrameWindow(const unsigned char* frame, size_t size, uint64_t* window);

// Writes the block of `plan` to `output`, which appears complete or not at all (an existing
// file is replaced only on success). False with a message in `error`: a file that cannot be
// read or whose size changed since planning, an output that cannot be written, or a
// compression failure.
bool writeBlock(const PackPlan& plan, const Compression& compression, const std::filesystem::path& output,
                std::string* error);

}  // namespace tarvex
