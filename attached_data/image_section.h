#pragma once
// Where the attached data block sits in a launcher executable: in a section of its own, named
// ".tarvex", the last of the image, read-only and not executable, starting on a page in the
// file and in memory. The section opens with a descriptor that the host tool writes; the
// launcher finds the section in its own headers at run time and trusts nothing else:
//
//   offset  size  content
//   0       8     magic "TVXBLOCK"
//   8       4     descriptor version (u32 LE): 1, or 2 for a launcher with settings
//   12      4     descriptor size (u32 LE): 32 for version 1, 48 for version 2
//   16      8     block offset from the start of the section (u64 LE), a multiple of 16
//   24      8     block size T (u64 LE)
//   version 2 only:
//   32      4     launcher settings (u32 LE): kSettingNoWildcards; every other bit zero
//   36      12    zero
//
// The block itself follows at that offset (the tool writes it right behind the descriptor)
// and lies inside the section's virtual size. A launcher without settings gets a version 1
// descriptor, as every launcher did before settings existed, so its bytes stay what they were;
// the launcher and the tool read both versions. Portable C++, shared by the tool and the
// launcher.
#include <cstdint>
#include <cstring>

#include "attached_data/format.h"

namespace attached_format {

constexpr char kBlockSectionName[8] = {'.', 't', 'a', 'r', 'v', 'e', 'x', '\0'};
constexpr unsigned char kDescriptorMagic[8] = {'T', 'V', 'X', 'B', 'L', 'O', 'C', 'K'};
constexpr uint32_t kDescriptorVersion = 1;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kSettingsDescriptorVersion = 2;
constexpr uint32_t kSettingsDescriptorSize = 48;
// The newest version that the launcher's code reads: the launcher image's marker names it.
constexpr uint32_t kNewestDescriptorVersion = kSettingsDescriptorVersion;
// Launcher settings: the command line is split without wildcard expansion, in the parent and
// the child alike.
constexpr uint32_t kSettingNoWildcards = 0x1;
constexpr uint32_t kKnownSettings = kSettingNoWildcards;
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
  UnknownSettings,   // version 2 with a setting this launcher does not know, or reserved bytes set
  BadOffset,         // block offset below the descriptor's end or not a multiple of 16
  BlockPastEnd,      // block runs past the section
};

struct BlockPlace {
  uint64_t offset;    // from the start of the section
  uint64_t size;
  uint32_t settings;  // kSetting* bits; 0 for a version 1 descriptor
};

// Decodes the descriptor at the start of a section whose `sectionSize` bytes are readable.
inline DescriptorStatus decodeDescriptor(const unsigned char* section, uint64_t sectionSize,
                                         BlockPlace* place) {
  const LeFields fields{section, sectionSize};
  uint32_t version = 0, descriptorSize = 0;
  uint64_t offset = 0, size = 0;
  uint32_t settings = 0;
  if (!fields.has(0, kDescriptorSize)) return DescriptorStatus::SectionTooSmall;
  if (std::memcmp(section, kDescriptorMagic, sizeof kDescriptorMagic) != 0) return DescriptorStatus::BadMagic;
  if (!fields.u32(8, &version) || !fields.u32(12, &descriptorSize) || !fields.u64(16, &offset) ||
      !fields.u64(24, &size))
    return DescriptorStatus::SectionTooSmall;
  const bool plain = version == kDescriptorVersion && descriptorSize == kDescriptorSize;
  const bool withSettings = version == kSettingsDescriptorVersion && descriptorSize == kSettingsDescriptorSize;
  if (!plain && !withSettings) return DescriptorStatus::OtherVersion;
  if (withSettings) {
    if (!fields.has(0, kSettingsDescriptorSize)) return DescriptorStatus::SectionTooSmall;
    uint32_t reserved = 0;
    fields.u32(32, &settings);
    for (uint64_t at = 36; at < kSettingsDescriptorSize; at += 4) {
      uint32_t word = 0;
      fields.u32(at, &word);
      reserved |= word;
    }
    // A setting unknown here would be silently ignored: the launcher would run otherwise than
    // its author asked.
    if ((settings & ~kKnownSettings) != 0 || reserved != 0) return DescriptorStatus::UnknownSettings;
  }
  if (offset < descriptorSize || offset % kBlockAlignment != 0 || offset > sectionSize)
    return DescriptorStatus::BadOffset;
  if (size > sectionSize - offset) return DescriptorStatus::BlockPastEnd;
  place->offset = offset;
  place->size = size;
  place->settings = settings;
  return DescriptorStatus::Ok;
}

// The size of the descriptor that encodeDescriptor writes for `settings`.
inline uint32_t descriptorSizeFor(uint32_t settings) {
  return settings == 0 ? kDescriptorSize : kSettingsDescriptorSize;
}

// The descriptor for a block of `size` bytes right behind it: version 1 without settings,
// version 2 with them. `out` holds descriptorSizeFor(settings) bytes.
inline void encodeDescriptor(unsigned char* out, uint64_t size, uint32_t settings = 0) {
  const uint32_t descriptorSize = descriptorSizeFor(settings);
  std::memset(out, 0, descriptorSize);
  std::memcpy(out, kDescriptorMagic, sizeof kDescriptorMagic);
  writeLe32(out + 8, settings == 0 ? kDescriptorVersion : kSettingsDescriptorVersion);
  writeLe32(out + 12, descriptorSize);
  writeLe64(out + 16, descriptorSize);
  writeLe64(out + 24, size);
  if (settings != 0) writeLe32(out + 32, settings);
}

inline const char* describe(DescriptorStatus s) {
  switch (s) {
    case DescriptorStatus::Ok: return "ok";
    case DescriptorStatus::SectionTooSmall: return "the block section is shorter than its descriptor";
    case DescriptorStatus::BadMagic: return "the block section does not start with a block descriptor";
    case DescriptorStatus::OtherVersion: return "the block descriptor is of another version";
    case DescriptorStatus::UnknownSettings: return "the block descriptor asks for a launcher setting unknown to this version";
    case DescriptorStatus::BadOffset: return "the block descriptor's offset is misplaced";
    case DescriptorStatus::BlockPastEnd: return "the block runs past the end of its section";
  }
  return "unknown";
}

}  // namespace attached_format
