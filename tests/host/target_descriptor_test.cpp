// What an elevated child and the reclaim of dead runs accept as a target directory's security
// (attached_data/target_descriptor.h), over self-relative descriptors built byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "attached_data/target_descriptor.h"

namespace {

using attached_format::DescriptorVerdict;
using Bytes = std::vector<unsigned char>;

// A SID is a revision, a count of sub-authorities, a 6-byte authority with the high byte first,
// then 4-byte sub-authorities with the low byte first: 0x20, 0x02 is 0x220 = 544. Two of them make
// 8 + 2 x 4 = 16 bytes.
const Bytes kAdministrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};  // S-1-5-32-544
// S-1-5-21-1-2-3-1001, as 0xE9, 3 is 1001; five sub-authorities make 28 bytes.
const Bytes kUser = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};

// One access entry as the rows state it; descriptor() works out its size field from the SID.
struct Ace {
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
  Bytes sid;
};

// Overwrites bytes in place and does not grow the vector, so the caller resizes first; the same
// goes for put32.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Header, owner SID, then the DACL (none when `withDacl` is false).
Bytes descriptor(uint16_t control, const Bytes& owner, const std::vector<Ace>& aces, bool withDacl = true) {
  // The 20-byte header. The offsets of the group and the SACL, at 8 and 12, stay zero, which means
  // that there is none.
  Bytes b(20, 0);
  b[0] = 1;
  put16(b, 2, control);
  put32(b, 4, 20);
  b.insert(b.end(), owner.begin(), owner.end());
  // The DACL's offset at 16 stays 0 here. Whether that reads as no DACL or as a null one depends
  // on the present bit in `control`, and the rows below try both.
  if (!withDacl) return b;
  const size_t dacl = b.size();
  put32(b, 16, static_cast<uint32_t>(dacl));
  // The list's own 8-byte header: the revision at 0, its size at 2 and the number of entries at 4.
  b.resize(dacl + 8, 0);
  b[dacl] = 2;
  put16(b, dacl + 4, static_cast<uint16_t>(aces.size()));
  for (const Ace& a : aces) {
    const size_t at = b.size();
    b.resize(at + 8, 0);
    b[at] = a.type;
    b[at + 1] = a.flags;
    // An entry's size covers its 8 fixed bytes and the SID, so 24 for Administrators.
    put16(b, at + 2, static_cast<uint16_t>(8 + a.sid.size()));
    put32(b, at + 4, a.mask);
    b.insert(b.end(), a.sid.begin(), a.sid.end());
  }
  // Known only once all entries are appended. With one entry for Administrators it is 8 + 24 = 32,
  // and the whole descriptor has 20 + 16 + 32 = 68 bytes.
  put16(b, dacl + 2, static_cast<uint16_t>(b.size() - dacl));
  return b;
}

constexpr uint16_t kProtected = 0x8000 | 0x1000 | 0x0004;  // self-relative, DACL protected and present
// An allowing entry (type 0) with flags 0x03, which hand it down to both files and folders. The
// other rows are variations of it.
const Ace kFullControl = {0, 0x03, 0x001F01FF, kAdministrators};

struct Row {
  const char* name;
  Bytes bytes;
  DescriptorVerdict verdict;
};

// googletest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ElevatedDescriptor : public ::testing::TestWithParam<Row> {};

TEST_P(ElevatedDescriptor, IsJudged) {
  const Row& row = GetParam();
  // In a buffer of exactly its size, so that a read past it shows under the sanitizers.
  const Bytes copy = row.bytes;
  // Administrators are the only SID passed, so the rows expect them both as the owner and as the
  // holder of the one entry.
  EXPECT_EQ(attached_format::checkElevatedTargetDescriptor(copy.data(), copy.size(), kAdministrators.data(),
                                                           kAdministrators.size()),
            row.verdict);
}

Bytes cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// The first row is the accepted form and the later ones change it. Flags 0x0B add inherit-only
// (0x08) to 0x03, and a control value without 0x8000 is not self-relative. The cuts fall at 19 of
// the 20 header bytes, at 30 within the owner (20 to 36), and at 56, 12 bytes into the 24-byte
// entry that starts at 44.
const Row kRows[] = {
    {"what_an_elevated_parent_sets", descriptor(kProtected, kAdministrators, {kFullControl}), DescriptorVerdict::Ok},
    {"generic_all_bits_beyond_full_control",
     descriptor(kProtected, kAdministrators, {{0, 0x03, 0x001F01FF | 0x10000000, kAdministrators}}),
     DescriptorVerdict::Ok},
    {"owned_by_the_user", descriptor(kProtected, kUser, {kFullControl}), DescriptorVerdict::OwnerNotExpected},
    {"not_protected", descriptor(0x8000 | 0x0004, kAdministrators, {kFullControl}), DescriptorVerdict::NotProtected},
    {"no_dacl", descriptor(0x8000 | 0x1000, kAdministrators, {}, false), DescriptorVerdict::NotProtected},
    {"null_dacl", descriptor(kProtected, kAdministrators, {}, false), DescriptorVerdict::NotProtected},
    {"entry_for_the_user", descriptor(kProtected, kAdministrators, {{0, 0x03, 0x001F01FF, kUser}}),
     DescriptorVerdict::DaclNotExpected},
    {"second_entry", descriptor(kProtected, kAdministrators, {kFullControl, {0, 0, 0x001F01FF, kUser}}),
     DescriptorVerdict::DaclNotExpected},
    {"deny_entry", descriptor(kProtected, kAdministrators, {{1, 0x03, 0x001F01FF, kAdministrators}}),
     DescriptorVerdict::DaclNotExpected},
    {"not_inherited_below", descriptor(kProtected, kAdministrators, {{0, 0x00, 0x001F01FF, kAdministrators}}),
     DescriptorVerdict::DaclNotExpected},
    {"inherit_only", descriptor(kProtected, kAdministrators, {{0, 0x0B, 0x001F01FF, kAdministrators}}),
     DescriptorVerdict::DaclNotExpected},
    {"read_only", descriptor(kProtected, kAdministrators, {{0, 0x03, 0x00120089, kAdministrators}}),
     DescriptorVerdict::DaclNotExpected},
    {"empty_dacl", descriptor(kProtected, kAdministrators, {}), DescriptorVerdict::DaclNotExpected},
    {"absolute_form", descriptor(0x1000 | 0x0004, kAdministrators, {kFullControl}), DescriptorVerdict::Malformed},
    {"cut_in_the_header", cut(descriptor(kProtected, kAdministrators, {kFullControl}), 19), DescriptorVerdict::Malformed},
    {"cut_in_the_owner", cut(descriptor(kProtected, kAdministrators, {kFullControl}), 30), DescriptorVerdict::Malformed},
    {"cut_in_the_entry", cut(descriptor(kProtected, kAdministrators, {kFullControl}), 20 + 16 + 8 + 12),
     DescriptorVerdict::Malformed},
};

// The row's name ends up in the test's name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Descriptors, ElevatedDescriptor, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The reclaim's reading of the same rule: either of two owners, and the entry exactly as a run
// writes it (an elevated child's check takes more rights or other flags beside).
TEST(TargetDescriptor, ReclaimTakesEitherOwnerAndOnlyTheExactEntry) {
  using attached_format::EntryMatch;
  using attached_format::SidBytes;
  const Bytes kService = {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};  // S-1-5-19
  // These hold a pointer and a length into the constants above, which outlive every call.
  const SidBytes user = {kUser.data(), kUser.size()};
  const SidBytes administrators = {kAdministrators.data(), kAdministrators.size()};
  // One descriptor with the verdict expected from each of the two ways to match its entry.
  struct Case {
    const char* what;
    Bytes bytes;
    DescriptorVerdict exactly;  // owner the user or Administrators, entry for Administrators
    DescriptorVerdict atLeast;  // the same owners and holder, as an elevated child matches the entry
  };
  // The two columns differ only where the entry has something beyond the expected one: an
  // additional right, or flags 0x13, which are 0x03 with the inherited mark 0x10. Flags 0x01 lack
  // the 0x02 for folders, so both ways refuse them, and a wrong owner is refused whatever the
  // entry says.
  const Case cases[] = {
      {"owned by the holder", descriptor(kProtected, kAdministrators, {kFullControl}), DescriptorVerdict::Ok,
       DescriptorVerdict::Ok},
      {"owned by the user", descriptor(kProtected, kUser, {kFullControl}), DescriptorVerdict::Ok,
       DescriptorVerdict::Ok},
      {"owned by another", descriptor(kProtected, kService, {kFullControl}), DescriptorVerdict::OwnerNotExpected,
       DescriptorVerdict::OwnerNotExpected},
      {"generic all beyond full control",
       descriptor(kProtected, kUser, {{0, 0x03, 0x001F01FF | 0x10000000, kAdministrators}}),
       DescriptorVerdict::DaclNotExpected, DescriptorVerdict::Ok},
      {"marked inherited", descriptor(kProtected, kUser, {{0, 0x13, 0x001F01FF, kAdministrators}}),
       DescriptorVerdict::DaclNotExpected, DescriptorVerdict::Ok},
      {"not handed down to folders", descriptor(kProtected, kUser, {{0, 0x01, 0x001F01FF, kAdministrators}}),
       DescriptorVerdict::DaclNotExpected, DescriptorVerdict::DaclNotExpected},
      {"entry for the user", descriptor(kProtected, kUser, {{0, 0x03, 0x001F01FF, kUser}}),
       DescriptorVerdict::DaclNotExpected, DescriptorVerdict::DaclNotExpected},
  };
  // Both calls pass the same two permitted owners and the same holder, so only the match mode can
  // make the verdicts differ. `what` names the case in a failure, and EXPECT lets the remaining
  // cases run.
  for (const Case& c : cases) {
    EXPECT_EQ(attached_format::checkTargetDescriptor(c.bytes.data(), c.bytes.size(), user, administrators,
                                                     administrators, EntryMatch::Exactly),
              c.exactly)
        << c.what;
    EXPECT_EQ(attached_format::checkTargetDescriptor(c.bytes.data(), c.bytes.size(), user, administrators,
                                                     administrators, EntryMatch::AtLeast),
              c.atLeast)
        << c.what;
  }
}

}  // namespace
