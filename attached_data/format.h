#pragma once
// The attached data block, byte for byte. The one definition of the format: the host tool's
// writer and reader and the launcher's reader all use it. Portable C++ (no Windows headers),
// so that tests and fuzzers can call the parsers on plain bytes without a process ending.
//
//   offset        size     content
//   0             8        index size I (u64 LE)
//   8             8        data size D (u64 LE)
//   16            I        IndexEntry records, back to back, no alignment
//   16+I          D        data part: zstd frames (skippable frames allowed)
//   16+I+D        0..7     zero bytes up to P, the first multiple of 8 not below 16+I+D
//   P             8        P (u64 LE); the block's total size T is P+8
//
// IndexEntry: flags (u32 LE) | file size (u64 LE) | name: n UTF-16LE units + NUL unit
//             [| second name: m UTF-16LE units + NUL unit, only when flags has 2]
#include <cstddef>
#include <cstdint>

namespace attached_format {

constexpr uint64_t kHeaderSize = 16;
constexpr uint64_t kMaxIndexSize = 268435456;          // 256 MiB
constexpr uint32_t kFlagIgnored = 1;                   // accepted, means nothing
constexpr uint32_t kFlagSecondName = 2;                // a second name follows the name
constexpr uint32_t kFlagLast = 4;                      // last entry: the index ends behind it
constexpr uint32_t kMaxFlags = 7;                      // any flags word above is refused
constexpr uint64_t kEntryFixedSize = 12;               // flags + file size
constexpr uint64_t kMaxNameUnits = 4095;               // without the NUL unit
constexpr uint64_t kMaxTargetPathUnits = 4095;         // target directory + '\' + name
constexpr unsigned kMaxWindowLog = 27;                 // frames never declare a larger window
constexpr uint64_t kDecoderWindowLimit = (uint64_t{1} << 27) + 1;
constexpr size_t kStreamWindowSize = 131072;           // the launcher's decompressed window
constexpr size_t kChunkSize = 32768;                   // one WriteFile per chunk

inline uint16_t readLe16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t readLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t readLe64(const unsigned char* p) {
  return static_cast<uint64_t>(readLe32(p)) | (static_cast<uint64_t>(readLe32(p + 4)) << 32);
}
inline void writeLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void writeLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void writeLe64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The one reader of little-endian fields at offsets within a span of bytes, for every format
// that the launcher and the tool decode (the block, the block descriptor, the PE headers, the
// resource tree): a field that would reach past the span's end is not read, and the read
// reports false. Offsets and lengths are 64-bit, so that no sum of them wraps.
struct LeFields {
  const unsigned char* bytes;
  uint64_t size;

  bool has(uint64_t at, uint64_t length) const { return at <= size && length <= size - at; }
  bool u8(uint64_t at, uint8_t* value) const {
    if (!has(at, 1)) return false;
    *value = bytes[at];
    return true;
  }
  bool u16(uint64_t at, uint16_t* value) const {
    if (!has(at, 2)) return false;
    *value = readLe16(bytes + at);
    return true;
  }
  bool u32(uint64_t at, uint32_t* value) const {
    if (!has(at, 4)) return false;
    *value = readLe32(bytes + at);
    return true;
  }
  bool u64(uint64_t at, uint64_t* value) const {
    if (!has(at, 8)) return false;
    *value = readLe64(bytes + at);
    return true;
  }
};

// Bytes of one IndexEntry whose name has `nameUnits` units and that has no second name.
constexpr uint64_t indexEntrySize(uint64_t nameUnits) { return kEntryFixedSize + 2 * nameUnits + 2; }

// The trailer: the final u64 that repeats its own offset P.
constexpr uint64_t kTrailerSize = 8;

// P for a block whose header, index and data part end at `end`: the first multiple of 8
// not below it (and never below 16).
inline uint64_t trailerOffset(uint64_t end) {
  if (end < kHeaderSize) end = kHeaderSize;
  return (end + 7) & ~uint64_t{7};
}

enum class HeaderStatus {
  Ok,
  BlockTooSmall,       // T < 16
  IndexPastEnd,        // I > T - 16
  IndexTooLarge,       // I > 256 MiB
  DataPastEnd,         // D > T - 16 - I
};

struct BlockLayout {
  uint64_t indexSize;  // I
  uint64_t dataSize;   // D
  uint64_t indexOffset;  // always 16
  uint64_t dataOffset;   // 16 + I
};

// The launcher's header checks, in their order; `layout` is filled on Ok only.
inline HeaderStatus checkHeader(const unsigned char* block, uint64_t blockSize, BlockLayout* layout) {
  if (blockSize < kHeaderSize) return HeaderStatus::BlockTooSmall;
  const uint64_t indexSize = readLe64(block);
  const uint64_t dataSize = readLe64(block + 8);
  if (indexSize > blockSize - kHeaderSize) return HeaderStatus::IndexPastEnd;
  if (indexSize > kMaxIndexSize) return HeaderStatus::IndexTooLarge;
  if (dataSize > blockSize - kHeaderSize - indexSize) return HeaderStatus::DataPastEnd;
  layout->indexSize = indexSize;
  layout->dataSize = dataSize;
  layout->indexOffset = kHeaderSize;
  layout->dataOffset = kHeaderSize + indexSize;
  return HeaderStatus::Ok;
}

enum class EntryStatus {
  Ok,
  Truncated,           // fewer than 12 bytes left before the index end
  BadFlags,            // flags word above 7
  NameEmpty,           // a name of 0 units
  NamePastEnd,         // a unit of the name (or its NUL) would lie past the index end
  NameUnterminated,    // no NUL among the first 4096 units
};

struct IndexEntryView {
  uint32_t flags;
  uint64_t fileSize;
  const unsigned char* name;        // UTF-16LE, unaligned: read with readLe16
  uint64_t nameUnits;               // without the NUL
  const unsigned char* secondName;  // null unless flags has kFlagSecondName
  uint64_t secondNameUnits;
  uint64_t next;                    // offset right after the last NUL read
};

namespace detail {
inline EntryStatus scanName(const unsigned char* index, uint64_t at, uint64_t end, uint64_t* units) {
  for (uint64_t k = 0;; ++k) {
    if (at > end || end - at < 2 * k + 2) return EntryStatus::NamePastEnd;
    if (readLe16(index + at + 2 * k) == 0) {
      if (k == 0) return EntryStatus::NameEmpty;
      *units = k;
      return EntryStatus::Ok;
    }
    if (k == kMaxNameUnits) return EntryStatus::NameUnterminated;
  }
}
}  // namespace detail

// Parses the entry at offset `cursor` of `index`, whose entries end at offset `end` (both
// relative to `index`). Checks flags first, then the name, then the second name; the file
// size is taken last, as the launcher does.
inline EntryStatus parseIndexEntry(const unsigned char* index, uint64_t cursor, uint64_t end,
                                   IndexEntryView* entry) {
  if (cursor > end || end - cursor < kEntryFixedSize) return EntryStatus::Truncated;
  const uint32_t flags = readLe32(index + cursor);
  if (flags > kMaxFlags) return EntryStatus::BadFlags;
  uint64_t at = cursor + kEntryFixedSize;
  uint64_t nameUnits = 0;
  EntryStatus s = detail::scanName(index, at, end, &nameUnits);
  if (s != EntryStatus::Ok) return s;
  entry->name = index + at;
  entry->nameUnits = nameUnits;
  at += 2 * nameUnits + 2;
  entry->secondName = nullptr;
  entry->secondNameUnits = 0;
  if (flags & kFlagSecondName) {
    uint64_t secondUnits = 0;
    s = detail::scanName(index, at, end, &secondUnits);
    if (s != EntryStatus::Ok) return s;
    entry->secondName = index + at;
    entry->secondNameUnits = secondUnits;
    at += 2 * secondUnits + 2;
  }
  entry->flags = flags;
  entry->fileSize = readLe64(index + cursor + 4);
  entry->next = at;
  return EntryStatus::Ok;
}

inline const char* describe(HeaderStatus s) {
  switch (s) {
    case HeaderStatus::Ok: return "ok";
    case HeaderStatus::BlockTooSmall: return "block shorter than the 16-byte header";
    case HeaderStatus::IndexPastEnd: return "index size runs past the end of the block";
    case HeaderStatus::IndexTooLarge: return "index size above 256 MiB";
    case HeaderStatus::DataPastEnd: return "data size runs past the end of the block";
  }
  return "unknown";
}

inline const char* describe(EntryStatus s) {
  switch (s) {
    case EntryStatus::Ok: return "ok";
    case EntryStatus::Truncated: return "index entry cut short (fewer than 12 bytes left)";
    case EntryStatus::BadFlags: return "index entry flags above 7";
    case EntryStatus::NameEmpty: return "index entry with an empty name";
    case EntryStatus::NamePastEnd: return "index entry name runs past the end of the index";
    case EntryStatus::NameUnterminated: return "index entry name without NUL in 4096 units";
  }
  return "unknown";
}

}  // namespace attached_format
