#pragma once
// Whether a directory's security is what a launcher run gives its target directory, read from
// the self-relative security descriptor that the system gives for it: an owner, and a protected
// DACL of one entry that allows full control to the holder and is inherited by files and
// folders (attached_data/target_security.h) - nothing else. One rule for its two readers:
// - an elevated child (launcher/elevated_child.cpp): the owner and the holder are the
//   Administrators group. An unelevated process can make a directory with any DACL, but never
//   one that the Administrators group owns: together the two show that an elevated launcher
//   made it;
// - the reclaim of dead runs' directories (launcher/reclaim.cpp): the owner is the user or the
//   holder (the user in an unelevated run, the Administrators group in an elevated one), and
//   the entry must be exactly what a run writes, as a directory is removed on the strength of it.
// Portable C++ over the descriptor's bytes, every offset and length checked, so that tests call
// it on any bytes.
//
//   descriptor: revision (1) | sbz1 | control (u16) | owner, group, SACL, DACL offsets (u32 each)
//   SID:        revision (1) | n (<= 15) | authority (6 bytes) | n sub-authorities (u32 each)
//   ACL:        revision | sbz1 | size (u16) | ACE count (u16) | sbz2 (u16) | ACEs
//   allow ACE:  type (0) | flags | size (u16) | mask (u32) | SID
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "attached_data/format.h"

namespace attached_format {

constexpr uint16_t kSeDaclPresent = 0x0004;
constexpr uint16_t kSeDaclProtected = 0x1000;
constexpr uint16_t kSeSelfRelative = 0x8000;
constexpr uint8_t kObjectInheritAce = 0x01;
constexpr uint8_t kContainerInheritAce = 0x02;
constexpr uint8_t kInheritOnlyAce = 0x08;
constexpr uint32_t kFileAllAccess = 0x001F01FF;

enum class DescriptorVerdict {
  Ok,
  Malformed,        // an offset or length that does not fit, or a field of another form
  NotProtected,     // no DACL, or one that inherits from the folder above
  OwnerNotExpected, // owned by another than the expected SID(s)
  DaclNotExpected,  // the DACL is not exactly one full-control entry for the holder
};

// A SID as bytes: `size` is its whole length (8 + 4 per sub-authority).
struct SidBytes {
  const unsigned char* bytes;
  size_t size;
};

// How closely the one entry must match what a run writes.
enum class EntryMatch {
  AtLeast,  // inherited by files and folders and not inherit-only; at least FILE_ALL_ACCESS
  Exactly,  // flags exactly object and container inherit; mask exactly FILE_ALL_ACCESS
};

namespace detail {

// The length of the SID at `at`, or 0 when it does not fit in `size` bytes.
inline size_t sidLength(const unsigned char* bytes, size_t size, size_t at) {
  if (at > size || size - at < 8 || bytes[at] != 1 || bytes[at + 1] > 15) return 0;
  const size_t length = 8 + 4 * static_cast<size_t>(bytes[at + 1]);
  return size - at < length ? 0 : length;
}

inline bool sidEquals(const unsigned char* bytes, size_t size, size_t at, const unsigned char* sid, size_t sidSize) {
  const size_t length = sidLength(bytes, size, at);
  return length != 0 && length == sidSize && std::memcmp(bytes + at, sid, sidSize) == 0;
}

}  // namespace detail

// The rule: the owner is `owner` or `otherOwner` (the same SID twice where only one may own
// it), and the DACL is one allow entry for `holder`, matched as `match` says.
inline DescriptorVerdict checkTargetDescriptor(const unsigned char* descriptor, size_t size, SidBytes owner,
                                               SidBytes otherOwner, SidBytes holder, EntryMatch match) {
  if (size < 20 || descriptor[0] != 1) return DescriptorVerdict::Malformed;
  const uint16_t control = readLe16(descriptor + 2);
  if (!(control & kSeSelfRelative)) return DescriptorVerdict::Malformed;
  if (!(control & kSeDaclPresent) || !(control & kSeDaclProtected)) return DescriptorVerdict::NotProtected;
  const size_t ownerAt = readLe32(descriptor + 4);
  const size_t dacl = readLe32(descriptor + 16);
  if (ownerAt == 0 || detail::sidLength(descriptor, size, ownerAt) == 0) return DescriptorVerdict::Malformed;
  if (!detail::sidEquals(descriptor, size, ownerAt, owner.bytes, owner.size) &&
      !detail::sidEquals(descriptor, size, ownerAt, otherOwner.bytes, otherOwner.size))
    return DescriptorVerdict::OwnerNotExpected;
  if (dacl == 0) return DescriptorVerdict::NotProtected;  // a null DACL grants everyone everything
  if (dacl > size || size - dacl < 8) return DescriptorVerdict::Malformed;
  const size_t aclSize = readLe16(descriptor + dacl + 2);
  if (aclSize < 8 || aclSize > size - dacl) return DescriptorVerdict::Malformed;
  if (readLe16(descriptor + dacl + 4) != 1) return DescriptorVerdict::DaclNotExpected;
  const size_t ace = dacl + 8;
  if (aclSize - 8 < 8) return DescriptorVerdict::Malformed;
  const size_t aceSize = readLe16(descriptor + ace + 2);
  if (aceSize < 8 || aceSize > aclSize - 8) return DescriptorVerdict::Malformed;
  const uint8_t type = descriptor[ace];
  const uint8_t flags = descriptor[ace + 1];
  const uint32_t mask = readLe32(descriptor + ace + 4);
  constexpr uint8_t kInherited = kObjectInheritAce | kContainerInheritAce;
  if (type != 0) return DescriptorVerdict::DaclNotExpected;
  if (match == EntryMatch::Exactly) {
    if (flags != kInherited || mask != kFileAllAccess) return DescriptorVerdict::DaclNotExpected;
  } else if ((flags & kInheritOnlyAce) || (flags & kInherited) != kInherited ||
             (mask & kFileAllAccess) != kFileAllAccess) {
    return DescriptorVerdict::DaclNotExpected;
  }
  if (!detail::sidEquals(descriptor, ace + aceSize, ace + 8, holder.bytes, holder.size))
    return DescriptorVerdict::DaclNotExpected;
  return DescriptorVerdict::Ok;
}

// An elevated child's check: owner and holder both `expected` (the Administrators group).
inline DescriptorVerdict checkElevatedTargetDescriptor(const unsigned char* descriptor, size_t size,
                                                       const unsigned char* expected, size_t expectedSize) {
  const SidBytes sid = {expected, expectedSize};
  return checkTargetDescriptor(descriptor, size, sid, sid, sid, EntryMatch::AtLeast);
}

}  // namespace attached_format
