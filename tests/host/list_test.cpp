// `tarvex list` and the block checks behind it: damaged and hostile blocks are reported with
// the offset of the fault, and no input makes the reader fail or read outside the block.
// (This file is also built with AddressSanitizer, which turns any stray read into a failure.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/host/support.h"
#include "tools/block/list.h"
#include "tools/block/names.h"

namespace {

using namespace testsupport;

// Inspects a copy of `bytes` in a buffer of exactly that size, so that a read past its end
// touches memory that AddressSanitizer guards.
tarvex::BlockListing inspectExact(const Bytes& bytes, size_t size) {
  // The caller keeps `size` at or below `bytes.size()`, since the copy below reads that many
  // bytes. A size of zero is fine: the array is then empty but still has a valid pointer.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), copy.get());
  return tarvex::inspectBlock(copy.get(), size);
}
// Takes the whole block; the two-argument form serves the truncation test, which passes every
// shorter prefix.
tarvex::BlockListing inspectExact(const Bytes& bytes) { return inspectExact(bytes, bytes.size()); }

// Eight bytes, to match the sizes in baseEntries: "hello" is the 5 bytes of a.dll and "xyz" the 3
// bytes of b\c.txt. Cases that alter one size rely on this total.
const Bytes kContent = {'h', 'e', 'l', 'l', 'o', 'x', 'y', 'z'};

// The fields are flags, size, name and second name. Flag 4 marks the last entry and flag 2
// announces a second name, so the base index ends properly at its second entry.
std::vector<TestEntry> baseEntries() { return {{0, 5, u"a.dll", u""}, {4, 3, u"b\\c.txt", u""}}; }

// The well-formed block that most cases start from. They change one thing in it, so that the
// reported fault can only come from that change.
Bytes baseBlock() { return buildTestBlock(encodeTestIndex(baseEntries()), zstdFrame(kContent)); }

// A header claiming index size `indexSize` and data size `dataSize`, then `rest`.
Bytes withHeader(uint64_t indexSize, uint64_t dataSize, const Bytes& rest) {
  // Adds neither padding nor trailer and does not compare the sizes with `rest`, so a case can
  // claim sizes that the bytes do not back up.
  Bytes out;
  putLe64(out, indexSize);
  putLe64(out, dataSize);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A frame with no checksum and no content size that declares the window `descriptor` and
// holds `content` in one raw block.
Bytes rawFrame(unsigned char descriptor, const Bytes& content) {
  // The zstd magic number, then a frame header byte of zero, which means that a window byte
  // follows. That byte holds an exponent in its top five bits and eighths in its low three: 0x88
  // is 2^27, 0x89 is 2^27 + 2^24 and 0x90 is 2^28.
  Bytes out = {0x28, 0xB5, 0x2F, 0xFD, 0x00, descriptor};
  // Bit 0 marks the last block, bits 1 and 2 the type (0 is raw) and the rest the size. Eight
  // bytes of content give 8 * 8 + 1 = 65, written below as 41 00 00 in hex, low byte first.
  const uint32_t blockHeader = static_cast<uint32_t>(content.size() << 3) | 1;  // raw, last
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<unsigned char>(blockHeader >> (8 * i)));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes skippableFrame(size_t size) {
  Bytes out;
  // One of the magic numbers that zstd reserves for frames a decoder skips. The frame takes 8 +
  // `size` bytes of the data part and adds nothing to the decoded content.
  putLe32(out, 0x184D2A53);
  putLe32(out, static_cast<uint32_t>(size));
  out.resize(out.size() + size, 0xEE);
  return out;
}

// The base block with a name long enough that zero bytes precede the trailer.
Bytes blockWithPadding(uint64_t* paddingStart) {
  // Each extra unit adds two bytes to the index while the data keeps its length. If `end` is a
  // multiple of 8 at first, it is 2 past one on the next turn, so the loop stops at the second try
  // at the latest.
  for (size_t extra = 0;; ++extra) {
    std::vector<TestEntry> entries = baseEntries();
    entries[0].name = std::u16string(extra, u'x') + u"a.dll";
    const Bytes index = encodeTestIndex(entries);
    const Bytes data = zstdFrame(kContent);
    // End of the data part: header, index and data. When it is not a multiple of 8, this is also
    // the offset of the first padding byte.
    const uint64_t end = 16 + index.size() + data.size();
    if (end % 8 != 0) {
      *paddingStart = end;
      return buildTestBlock(index, data);
    }
  }
}

struct Hostile {
  Bytes bytes;
  // A fragment that the reported message must contain, not the whole message, so the wording
  // around it may change.
  std::string problem;
  // Compared exactly, counted from the start of the block. Faults in an entry as a whole point at
  // its flags, faults in a name's characters or components point into the name.
  uint64_t offset;
};

struct HostileCase {
  const char* label;
  // A function, so that the block is built when its test runs and not while the globals are being
  // initialised.
  std::function<Hostile()> make;
};

class HostileBlockTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBlockTest, ReportsWhatAndWhere) {
  // The message and the offset are both checked, so a block refused for some other reason than the
  // intended one still fails the test.
  const Hostile h = GetParam().make();
  const tarvex::BlockListing listing = inspectExact(h.bytes);
  ASSERT_FALSE(listing.ok);
  EXPECT_NE(listing.problem.find(h.problem), std::string::npos) << listing.problem;
  EXPECT_EQ(listing.problemOffset, h.offset) << listing.problem;
}

const uint64_t kEntry0 = 16;
// An entry is 4 bytes of flags, 8 of size, then the name in two-byte units with its NUL. The first
// entry thus takes 12 + 12 = 24 bytes and the second starts at 40.
const uint64_t kEntry1 = 16 + 12 + 2 * 6;  // after "a.dll" and its NUL

// The offsets follow from the layout: 0 and 8 are the two header fields, an entry's size is at +4
// and its name at +12. The all-ones sizes are there because adding 16 to them would wrap around
// and could pass a careless bounds check.
const HostileCase kHostileCases[] = {
    {"empty", [] { return Hostile{{}, "shorter than the 16-byte header", 0}; }},
    {"fifteen_bytes", [] { return Hostile{Bytes(15, 0), "shorter than the 16-byte header", 0}; }},
    {"index_past_end", [] { return Hostile{withHeader(9, 0, Bytes(8, 0)), "index size runs past", 0}; }},
    {"huge_index_size", [] { return Hostile{withHeader(~uint64_t{0}, 0, Bytes(8, 0)), "index size runs past", 0}; }},
    {"data_past_end",
     [] {
       // The header claims one byte more than follows the index. The fault is placed at offset 8,
       // the data size field, because the index size in front of it is valid.
       const Bytes index = encodeTestIndex(baseEntries());
       const Bytes data = zstdFrame(kContent);
       Bytes rest = index;
       rest.insert(rest.end(), data.begin(), data.end());
       return Hostile{withHeader(index.size(), data.size() + 1, rest), "data size runs past", 8};
     }},
    {"huge_data_size", [] { return Hostile{withHeader(0, ~uint64_t{0}, Bytes(8, 0)), "data size runs past", 8}; }},
    {"empty_index", [] { return Hostile{buildTestBlock({}, zstdFrame(kContent)), "index is empty", 0}; }},
    {"entry_cut_short", [] { return Hostile{buildTestBlock(Bytes(11, 0), {}), "cut short", kEntry0}; }},
    {"flags_8",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The lowest value outside the three flag bits 1, 2 and 4.
       e[1].flags = 8;
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "flags above 7", kEntry1};
     }},
    {"flags_high_bit",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The low bits alone would read as a valid last entry, so this passes only if the full
       // 32-bit value is compared.
       e[0].flags = 0x80000004u;
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "flags above 7", kEntry0};
     }},
    {"empty_name",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The entry then holds a lone NUL. The fault points at the entry's start, not at its name.
       e[1].name = u"";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "empty name", kEntry1};
     }},
    {"name_past_index_end",
     [] {
       Bytes index = encodeTestIndex(baseEntries());
       // The header states the shortened size, so the name now reaches the exact end of the index.
       // The zstd frame follows at once, and a scan bounded by the block instead of the index
       // would run on into it.
       index.resize(index.size() - 2);  // drop the last NUL
       return Hostile{buildTestBlock(index, zstdFrame(kContent)), "runs past the end of the index", kEntry1};
     }},
    {"name_odd_byte_before_end",
     [] {
       Bytes index = encodeTestIndex(baseEntries());
       // Leaves half of the final NUL. Reading a whole unit there would combine that zero byte
       // with the first byte of the data part.
       index.resize(index.size() - 1);
       return Hostile{buildTestBlock(index, zstdFrame(kContent)), "runs past the end of the index", kEntry1};
     }},
    {"name_without_nul_in_4096_units",
     [] {
       // The NUL comes after 4100 units, beyond the limit of 4096. The longest name that passes
       // has 4095 units and its NUL; see "longest_name" below.
       std::vector<TestEntry> e = {{4, 1, std::u16string(4100, u'n'), u""}};
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame({'q'})), "without NUL in 4096 units", kEntry0};
     }},
    {"second_name",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // A second name is refused even when it is well-formed and the entry is properly flagged
       // last.
       e[1].flags = 4 | 2;
       e[1].secondName = u"other";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "second name", kEntry1};
     }},
    {"second_name_unterminated",
     [] {
       // Flags 6 is 4 | 2. Cutting the NUL after "zz" must give the bounds message and not the one
       // about second names, so the second name is scanned before it is refused.
       std::vector<TestEntry> e = {{6, 1, u"a.dll", u"zz"}};
       Bytes index = encodeTestIndex(e);
       index.resize(index.size() - 2);
       return Hostile{buildTestBlock(index, zstdFrame({'q'})), "runs past the end of the index", kEntry0};
     }},
    {"no_last_entry",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // With no last flag the reader uses up the index and finds nothing more. The fault is the
       // end of the index, 16 + 52 = 68.
       e[1].flags = 0;
       const Bytes index = encodeTestIndex(e);
       return Hostile{buildTestBlock(index, zstdFrame(kContent)), "without an entry flagged last", 16 + index.size()};
     }},
    {"bytes_after_last_entry",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // Reading stops after the first entry, so the whole second entry counts as surplus,
       // starting at 40.
       e[0].flags = 4;
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "follow the entry flagged last", kEntry1};
     }},
    {"names_equal_but_for_case",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The later of the two entries is the one reported.
       e[1].name = u"A.dll";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "differ only in letter case", kEntry1};
     }},
    {"names_equal_under_greek_extended_folding",
     [] {
       // U+1F00 and U+1F08 are the small and capital forms of one Greek letter, so folding only
       // ASCII would miss the clash. Both names have five units, which puts the second entry at 40
       // again.
       std::vector<TestEntry> e = {{0, 5, u"\u1F00.dll", u""}, {4, 3, u"\u1F08.DLL", u""}};
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "differ only in letter case",
                      16 + 12 + 2 * 6};
     }},
    {"component_over_255_units",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // One unit over the limit for a component. The offset is that of the component, not of the
       // name: "b\" takes two units, so it lies 4 bytes in.
       e[1].name = u"b\\" + std::u16string(256, u'n');
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "over 255", kEntry1 + 12 + 4};
     }},
    {"short_name_beside_long_name",
     [] {
       // Windows can generate APPLON~1.DLL as the short name of applongname.dll, and the two
       // entries could then mean the same file. The first name has 15 units and a NUL, hence 2 *
       // 16 in the offset.
       std::vector<TestEntry> e = {{0, 5, u"applongname.dll", u""}, {4, 3, u"APPLON~1.DLL", u""}};
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "form of a short (8.3) name",
                      16 + 12 + 2 * 16};
     }},
    {"name_escapes_target",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The very first component is at fault, so the offset is the start of the name.
       e[1].name = u"..\\..\\evil.dll";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "'.' or '..'", kEntry1 + 12};
     }},
    {"name_absolute",
     [] {
       std::vector<TestEntry> e = baseEntries();
       e[0].name = u"C:\\Windows\\evil.dll";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "drive-qualified", kEntry0 + 12};
     }},
    {"name_with_slash",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The slash is unit 1, 2 bytes into the name. It is reported as a forbidden character,
       // before the '..' parts are looked at.
       e[1].name = u"a/../../x";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "does not allow", kEntry1 + 12 + 2};
     }},
    {"name_with_control_character",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // ESC is unit 2, hence 4 bytes in. The message must spell it out as <U+001B>, because the
       // raw character would start a terminal control sequence.
       e[1].name = u"ab\u001B[2J";
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "control character <U+001B>",
                      kEntry1 + 12 + 4};
     }},
    {"sizes_overflow",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // Two sizes of 2^63 add up to 2^64, which wraps to 0 in 64 bits. The size field of the
       // second entry, at +4, is where the sum goes over.
       e[0].size = uint64_t{1} << 63;
       e[1].size = uint64_t{1} << 63;
       return Hostile{buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)), "more than 2^64", kEntry1 + 4};
     }},
    {"data_not_zstd",
     [] {
       // The bytes do not start with a zstd magic number, so decoding fails at the start of the
       // data part.
       const Bytes index = encodeTestIndex(baseEntries());
       return Hostile{buildTestBlock(index, Bytes(20, 0x41)), "does not decode", 16 + index.size()};
     }},
    {"data_too_short",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The index now lists 5 + 4 = 9 bytes while 8 decode. The missing one belongs to the second
       // file, which the message must name, and the fault is the end of the data part.
       e[1].size = 4;
       const Bytes index = encodeTestIndex(e);
       const Bytes data = zstdFrame(kContent);
       return Hostile{buildTestBlock(index, data), "ends after 8 of the 9 bytes that the index lists, inside the file 'b\\c.txt'",
                      16 + index.size() + data.size()};
     }},
    {"data_empty",
     [] {
       // An empty data part is an error here because the files have bytes;
       // "only_empty_files_no_data" shows when it is allowed.
       const Bytes index = encodeTestIndex(baseEntries());
       return Hostile{buildTestBlock(index, {}), "ends after 0 of the 8 bytes", 16 + index.size()};
     }},
    {"data_too_long",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // The index lists 5 + 2 = 7 bytes and the data decodes to 8.
       e[1].size = 2;
       const Bytes index = encodeTestIndex(e);
       const Bytes data = zstdFrame(kContent);
       return Hostile{buildTestBlock(index, data), "more than the 7 bytes", 16 + index.size() + data.size()};
     }},
    {"frame_without_its_checksum",
     [] {
       const Bytes index = encodeTestIndex(baseEntries());
       Bytes data = zstdFrame(kContent);
       // Removes the frame's 4-byte checksum. The content itself is complete, so counting decoded
       // bytes would not reveal the cut; the reader has to notice that the frame never finished.
       data.resize(data.size() - 4);
       return Hostile{buildTestBlock(index, data), "ends inside a zstd frame", 16 + index.size() + data.size()};
     }},
    {"window_above_2p27",
     [] {
       // The frame's content is right; only the declared window of 2^28 makes it unacceptable.
       const Bytes index = encodeTestIndex(baseEntries());
       return Hostile{buildTestBlock(index, rawFrame(0x90, kContent)), "does not decode", 16 + index.size()};
     }},
    {"window_just_above_2p27",
     [] {
       // Window 2^27 + 2^24, the next size a window byte can express above the limit.
       // "window_of_2p27" accepts the limit itself.
       const Bytes index = encodeTestIndex(baseEntries());
       return Hostile{buildTestBlock(index, rawFrame(0x89, kContent)), "does not decode", 16 + index.size()};
     }},
    {"padding_not_zero",
     [] {
       uint64_t padding = 0;
       Bytes block = blockWithPadding(&padding);
       // `padding` was set by blockWithPadding, which picks a block that has at least one such
       // byte.
       block[padding] = 1;
       return Hostile{block, "padding byte", padding};
     }},
    {"trailer_wrong",
     [] {
       Bytes block = baseBlock();
       // The trailer is the last 8 bytes. Flipping a bit changes its first byte whatever that byte
       // holds.
       block[block.size() - 8] ^= 8;
       return Hostile{block, "trailer does not hold", block.size() - 8};
     }},
    {"trailer_cut",
     [] {
       Bytes block = baseBlock();
       // Seven of the trailer's eight bytes remain. The fault is the end of the shortened block,
       // since `block.size()` is taken after the cut.
       block.pop_back();
       return Hostile{block, "ends before its trailer", block.size()};
     }},
    {"no_trailer",
     [] {
       const Bytes index = encodeTestIndex(baseEntries());
       const Bytes data = zstdFrame(kContent);
       Bytes rest = index;
       rest.insert(rest.end(), data.begin(), data.end());
       // Both sizes are correct, so the index and the data pass and only the end of the block is
       // at fault.
       const Bytes block = withHeader(index.size(), data.size(), rest);
       return Hostile{block, "ends before its trailer", block.size()};
     }},
    {"bytes_after_trailer",
     [] {
       Bytes block = baseBlock();
       // Taken before the insertion, because the fault is where the extra bytes begin.
       const uint64_t end = block.size();
       block.insert(block.end(), 8, 0);
       return Hostile{block, "8 bytes follow the trailer", end};
     }},
};

// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(List, HostileBlockTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct AcceptedCase {
  const char* label;
  std::function<Bytes()> make;
  // The number of entries expected in the listing, so that a block accepted with entries missing
  // still fails.
  size_t entries;
};

class AcceptedBlockTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedBlockTest, Accepts) {
  const Bytes block = GetParam().make();
  const tarvex::BlockListing listing = inspectExact(block);
  EXPECT_TRUE(listing.ok) << tarvex::describeProblem(listing);
  EXPECT_EQ(listing.entries.size(), GetParam().entries);
}

const AcceptedCase kAcceptedCases[] = {
    {"base", baseBlock, 2},
    {"ignored_flag_1",
     [] {
       std::vector<TestEntry> e = baseEntries();
       // Flag 1 is tolerated alone and together with the last flag: 5 is 4 | 1.
       e[0].flags = 1;
       e[1].flags = 5;
       return buildTestBlock(encodeTestIndex(e), zstdFrame(kContent));
     },
     2},
    {"frames_and_skippable_frames",
     [] {
       // Skippable frames stand in front of and between the content frames, one of them with no
       // payload. The content is split as 3 + 5 bytes, so the 5 bytes of a.dll cross from one
       // frame into the next.
       Bytes data = skippableFrame(5);
       for (const Bytes& part : {zstdFrame({'h', 'e', 'l'}), skippableFrame(0), zstdFrame({'l', 'o', 'x', 'y', 'z'})}) {
         data.insert(data.end(), part.begin(), part.end());
       }
       return buildTestBlock(encodeTestIndex(baseEntries()), data);
     },
     2},
    {"window_of_2p27", [] { return buildTestBlock(encodeTestIndex(baseEntries()), rawFrame(0x88, kContent)); }, 2},
    {"only_empty_files_no_data",
     [] {
       // The sizes add up to zero, so no frame is needed at all.
       return buildTestBlock(encodeTestIndex({{0, 0, u"a.dll", u""}, {4, 0, u"e", u""}}), {});
     },
     2},
    {"longest_name",
     [] {
       // 4095 units in 16 components of 255, the most a component may hold.
       std::u16string name;
       // 15 * (255 + 1) + 255 = 4095 units; the NUL is the 4096th, the last one allowed.
       for (int i = 0; i < 15; ++i) name += std::u16string(255, u'n') + u"\\";
       name += std::u16string(255, u'm');
       return buildTestBlock(encodeTestIndex({{4, 8, name, u""}}), zstdFrame(kContent));
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(List, AcceptedBlockTest, ::testing::ValuesIn(kAcceptedCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A block as `tarvex pack` writes it, with an empty file, a raw (incompressible) file and a
// compressible one.
Bytes packedBlock(const ScratchDir& dir) {
  writeFile(dir / "in/app.dll", randomBytes(1000, 21));
  writeFile(dir / "in/lib/empty", std::string());
  writeFile(dir / "in/lib/text.txt", textBytes(3000));
  const ToolResult r = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "b.blk").string()});
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(dir / "b.blk");
}

TEST(ListRobustness, EveryTruncationIsRefused) {
  ScratchDir dir;
  const Bytes block = packedBlock(dir);
  // Without this check a block that is refused as a whole would let the loop below pass for
  // nothing.
  ASSERT_TRUE(inspectExact(block).ok);
  for (size_t size = 0; size < block.size(); ++size) {
    const tarvex::BlockListing listing = inspectExact(block, size);
    EXPECT_FALSE(listing.ok) << "prefix of " << size << " bytes accepted";
    // A fault may lie at the very end of the prefix, where the missing bytes should begin, but not
    // beyond it.
    EXPECT_LE(listing.problemOffset, size) << "prefix of " << size << ": " << listing.problem;
  }
}

// Any changed byte outside the names is found: the header, the flags and sizes, the NUL
// units, the compressed data (its checksum), the padding and the trailer are all checked.
TEST(ListRobustness, EveryChangedByteOutsideTheNamesIsFound) {
  ScratchDir dir;
  const Bytes block = packedBlock(dir);
  const tarvex::BlockListing good = inspectExact(block);
  ASSERT_TRUE(good.ok);
  std::vector<bool> inName(block.size(), false);
  for (const auto& e : good.entries) {
    // Skips the 12 bytes of flags and size and marks two bytes per unit. Name bytes are exempt
    // because a changed one may simply spell another valid name.
    for (uint64_t at = e.offset + 12; at < e.offset + 12 + 2 * e.nameUnits; ++at) inName[at] = true;
  }
  for (size_t at = 0; at < block.size(); ++at) {
    Bytes damaged = block;
    // Flipping every bit makes sure that the byte differs. Bytes inside names are damaged and
    // inspected too, only without a demand on the result, so stray reads would still show.
    damaged[at] ^= 0xFF;
    const tarvex::BlockListing listing = inspectExact(damaged);
    if (!inName[at]) EXPECT_FALSE(listing.ok) << "change at offset " << at << " not found";
  }
}

TEST(ListRobustness, RandomBytesBehindPlausibleHeadersAreRefused) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    Bytes block = randomBytes(16 + seed * 3, seed);
    const uint64_t rest = block.size() - 16;
    // `rest` is 3 * seed, so the second branch yields the seed itself: seed 5 gives 31 bytes, an
    // index of 5 and data of 10. Every fourth seed leaves no data. The sizes add up to `rest`,
    // which gets past the header checks and leaves no room for a trailer.
    const uint64_t indexSize = seed % 4 == 0 ? rest : seed % rest;
    for (int i = 0; i < 8; ++i) {
      block[i] = static_cast<unsigned char>(indexSize >> (8 * i));
      block[8 + i] = static_cast<unsigned char>((rest - indexSize) >> (8 * i));
    }
    EXPECT_FALSE(inspectExact(block).ok) << "seed " << seed;
  }
}

TEST(ListRobustness, DamagedCompressedByteFailsTheChecksum) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(1000, 5));
  ASSERT_EQ(runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", (dir / "b").string()}).exitCode, 0);
  Bytes block = readFile(dir / "b");
  const uint64_t data = 16 + getLe64(block, 0);
  // Random bytes do not compress and are stored as they are, so a flipped bit there still decodes,
  // to wrong content. Only the checksum can tell.
  const uint64_t middle = data + getLe64(block, 8) / 2;  // inside the raw block's bytes
  block[middle] ^= 0x01;
  const tarvex::BlockListing listing = inspectExact(block);
  ASSERT_FALSE(listing.ok);
  EXPECT_NE(listing.problem.find("checksum"), std::string::npos) << listing.problem;
}

TEST(ListCommand, PrintsEveryEntryAndASummary) {
  ScratchDir dir;
  writeFile(dir / "b.blk", baseBlock());
  const ToolResult r = runTool({"list", (dir / "b.blk").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The index is 24 + 28 = 52 bytes. The data size is computed because the length of the
  // compressed frame is up to the zstd library.
  EXPECT_EQ(r.out,
            "           size  flags  name\n"
            "              5      0  a.dll\n"
            "              3      4  b\\c.txt\n"
            "2 files, 8 bytes; index 52 bytes, data part " +
                std::to_string(zstdFrame(kContent).size()) + " bytes\n");
}

TEST(ListCommand, ReportsTheProblemWithItsOffsetAndFails) {
  ScratchDir dir;
  std::vector<TestEntry> e = baseEntries();
  // The bell is unit 4, so the fault is at 40 + 12 + 2 * 4 = 60. The name also holds '..', which
  // makes the order of the checks visible.
  e[1].name = u"..\\x\u0007";
  writeFile(dir / "b.blk", buildTestBlock(encodeTestIndex(e), zstdFrame(kContent)));
  const ToolResult r = runTool({"list", (dir / "b.blk").string()});
  EXPECT_EQ(r.exitCode, 1);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("           size  flags  name\n              5      0  a.dll\n", 0), 0u) << "entries before the fault are listed: " << r.out;
  // The name's characters are checked before its components: the bell at unit 4 is reported.
  EXPECT_NE(r.err.find("at offset 60 (0x3c): name '..\\x<U+0007>' holds the control character <U+0007>"),
            std::string::npos)
      << r.err;
  // The raw bell must not reach the terminal; the message shows it as <U+0007>.
  EXPECT_EQ(r.err.find('\a'), std::string::npos);
}

TEST(ListCommand, MissingFileFails) {
  ScratchDir dir;
  const ToolResult r = runTool({"list", (dir / "none.blk").string()});
  // The same exit code as for a damaged block; the message tells the two apart.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

}  // namespace
