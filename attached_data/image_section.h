#pragma once
// Where the attached data block sits in a launcher executable: in a section of its own, named
// ".tarvex", the last of the image, read-only and not executable, starting on a page in the
// file and in memory. The section opens with a descriptor that the host tool writes; the
// launcher finds the section in its own headers at run time and trusts nothing else:
//
//   offset  size  content
//   0       8     magic "TVXBLOCK"
//   8       4     descriptor version (u32 LE), kDescriptorVersion
//   12      4     descriptor size (u32 LE), kDescriptorSize
//   16      8     block offset from the start of the section (u64 LE), a multiple of 16
//   24      8     block size T (u64 LE)
//
// The block itself follows at that offset and lies inside the section's virtual size. The
// tool writes it right behind the descriptor, or behind the launcher's settings where a
// launcher has any (attached_data/launcher_settings.h: they fill the bytes between). Portable C++, shared by the tool and the
// launcher.
#include <cstdint>
#include <cstring>

#include "attached_data/format.h"

namespace attached_format {

constexpr char kBlockSectionName[8] = {'.', 't', 'a', 'r', 'v', 'e', 'x', '\0'};
constexpr unsigned char kDescriptorMagic[8] = {'T', 'V', 'X', 'B', 'L', 'O', 'C', 'K'};
constexpr uint32_t kDescriptorVersion = 1;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint64_t kBlockAlignment = 16;
// Section characteristics: initialized data, readable; never writable or executable.
constexpr uint32_t kBlockSectionCharacteristics = 0x40000040;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

enum class DescriptorStatus {
  Ok,
  SectionTooSmall,   // fewer bytes than a descriptor
  BadMagic,
  OtherVersion,      // magic right, version or size not this launcher's
  BadOffset,         // block offset below the descriptor's end or not a multiple of 16
  BlockPastEnd,      // block runs past the section
};

struct BlockPlace {
  uint64_t offset;  // from the start of the section
  uint64_t size;
};

// Decodes the descriptor at the start of a section whose `sectionSize` bytes are readable.
inline DescriptorStatus decodeDescriptor(const unsigned char* section, uint64_t sectionSize,
                                         BlockPlace* place) {
  const LeFields fields{section, sectionSize};
  uint32_t version = 0, descriptorSize = 0;
  uint64_t offset = 0, size = 0;
  if (!fields.has(0, kDescriptorSize)) return DescriptorStatus::SectionTooSmall;
  if (std::memcmp(section, kDescriptorMagic, sizeof kDescriptorMagic) != 0) return DescriptorStatus::BadMagic;
  if (!fields.u32(8, &version) || !fields.u32(12, &descriptorSize) || !fields.u64(16, &offset) ||
      !fields.u64(24, &size))
    return DescriptorStatus::SectionTooSmall;
  if (version != kDescriptorVersion || descriptorSize != kDescriptorSize) return DescriptorStatus::OtherVersion;
  if (offset < kDescriptorSize || offset % kBlockAlignment != 0 || offset > sectionSize)
    return DescriptorStatus::BadOffset;
  if (size > sectionSize - offset) return DescriptorStatus::BlockPastEnd;
  place->offset = offset;
  place->size = size;
  return DescriptorStatus::Ok;
}

// The descriptor for a block of `size` bytes at `blockOffset` from the start of the section:
// right behind the descriptor, or behind the launcher's settings (launcher_settings.h).
inline void encodeDescriptor(unsigned char* out, uint64_t size, uint64_t blockOffset = kDescriptorSize) {
  std::memcpy(out, kDescriptorMagic, sizeof kDescriptorMagic);
  writeLe32(out + 8, kDescriptorVersion);
  writeLe32(out + 12, kDescriptorSize);
  writeLe64(out + 16, blockOffset);
  writeLe64(out + 24, size);
}

inline const char* describe(DescriptorStatus s) {
  switch (s) {
    case DescriptorStatus::Ok: return "ok";
    case DescriptorStatus::SectionTooSmall: return "the block section is shorter than its descriptor";
    case DescriptorStatus::BadMagic: return "the block section does not start with a block descriptor";
    case DescriptorStatus::OtherVersion: return "the block descriptor is of another version";
    case DescriptorStatus::BadOffset: return "the block descriptor's offset is misplaced";
    case DescriptorStatus::BlockPastEnd: return "the block runs past the end of its section";
  }
  return "unknown";
}

}  // namespace attached_format
