// `tarvex pack`: the block's bytes against the format, round trips through the reader,
// the entry order, determinism, the zstd frame it writes, and its failures.
#include <gtest/gtest.h>
#include <zstd.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include "attached_data/format.h"
#include "tests/host/support.h"
#include "tools/block/files.h"
#include "tools/block/list.h"
#include "tools/block/names.h"
#include "tools/block/pack.h"
#include "tools/block/plan.h"

namespace {

using namespace testsupport;

// Runs the tool itself and reads back the file it wrote. Failures are reported with EXPECT because
// gtest's ASSERT macros need a function that returns void; the caller gets empty Bytes instead and
// should check for that before indexing into the block.
Bytes packDirectory(const fs::path& dir, const std::string& entry, const fs::path& output,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"pack", dir.string(), "--entry", entry, "--no-check", "-o", output.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const ToolResult r = runTool(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A successful pack must also print nothing to the error stream, so an unexpected warning fails
  // every test that uses this helper.
  EXPECT_EQ(r.err, "");
  return r.exitCode == 0 ? readFile(output) : Bytes();
}

// Adds the terminating zero unit that names carry in the index, so "a.dll" takes 6 units or 12
// bytes.
Bytes utf16le(const std::u16string& s) {
  Bytes out;
  for (char16_t u : s) putLe16(out, u);
  putLe16(out, 0);
  return out;
}

// Every field of a two-file block at its offset; the second entry starts at 40, so its
// file size lies at 44, on no 8-byte boundary.
TEST(PackLayout, TinyBlockMatchesTheFormatByteForByte) {
  ScratchDir dir;
  writeFile(dir / "in/a.dll", std::string("MZ\x90", 3));
  writeFile(dir / "in/sub/b.txt", std::string("hello, block"));
  const Bytes block = packDirectory(dir / "in", "a.dll", dir / "out.blk");
  ASSERT_FALSE(block.empty());

  // The expected index is written out by hand: for each entry 4 bytes of flags, 8 bytes of size
  // and the name. The first takes 4 + 8 + 12 = 24 bytes, the second 4 + 8 + 20 = 32.
  Bytes expectedIndex;
  putLe32(expectedIndex, 0);
  putLe64(expectedIndex, 3);
  Bytes name = utf16le(u"a.dll");
  expectedIndex.insert(expectedIndex.end(), name.begin(), name.end());
  ASSERT_EQ(expectedIndex.size(), 24u);
  // The value 4 marks the last entry; entries before it have 0. expectRoundTrip checks the same
  // rule for longer lists.
  putLe32(expectedIndex, 4);
  putLe64(expectedIndex, 12);
  name = utf16le(u"sub\\b.txt");
  expectedIndex.insert(expectedIndex.end(), name.begin(), name.end());
  ASSERT_EQ(expectedIndex.size(), 24u + 32u);

  // Stops the test before the slices and reads below could run past the end of a block that is too
  // short.
  ASSERT_GE(block.size(), 16u + expectedIndex.size());
  EXPECT_EQ(getLe64(block, 0), expectedIndex.size()) << "index size I at offset 0";
  EXPECT_EQ(Bytes(block.begin() + 16, block.begin() + 16 + 56), expectedIndex);
  EXPECT_EQ(getLe64(block, 16 + 24 + 4), 12u) << "second entry's size, read unaligned";

  const uint64_t dataSize = getLe64(block, 8);
  const uint64_t dataEnd = 16 + 56 + dataSize;
  // Rounds up to the next multiple of 8 and leaves a multiple as it is. With 36 bytes of data,
  // dataEnd is 72 + 36 = 108 and the trailer starts at (108 + 7) / 8 * 8 = 112, after 4 bytes of
  // padding.
  const uint64_t trailer = (dataEnd + 7) / 8 * 8;
  ASSERT_EQ(block.size(), trailer + 8) << "T = P + 8";
  for (uint64_t at = dataEnd; at < trailer; ++at) EXPECT_EQ(block[at], 0) << "padding at " << at;
  // The trailer holds its own offset, so a reader that has just the end of the block can find the
  // start: it lies that many bytes before the trailer.
  EXPECT_EQ(getLe64(block, trailer), trailer) << "the final value is P";

  // The data starts at 16 + 56 = 72. Decompressed, it is the 3 bytes of a.dll followed directly by
  // the 12 of b.txt; just the sizes in the index separate them.
  const Bytes content = decompressAll(block.data() + 72, dataSize);
  EXPECT_EQ(content, Bytes({'M', 'Z', 0x90, 'h', 'e', 'l', 'l', 'o', ',', ' ', 'b', 'l', 'o', 'c', 'k'}));
}

// The data part of an incompressible file grows by one byte per byte of content, so eight
// consecutive sizes show every padding length from 0 to 7.
TEST(PackLayout, PaddingTakesEveryLengthFromZeroToSeven) {
  ScratchDir dir;
  std::set<uint64_t> paddings;
  // The folder names have the same form and the entry name is unchanged, so the index keeps its
  // size and the data alone moves the end.
  for (size_t n = 40; n < 48; ++n) {
    SCOPED_TRACE("content size " + std::to_string(n));
    const fs::path input = dir / ("in" + std::to_string(n));
    writeFile(input / "app.dll", randomBytes(n, static_cast<uint32_t>(n)));
    const Bytes block = packDirectory(input, "app.dll", dir / ("b" + std::to_string(n)));
    // 24 bytes are the 16-byte header and the 8-byte trailer, the least needed for the reads that
    // follow.
    ASSERT_GE(block.size(), 24u);
    const uint64_t end = 16 + getLe64(block, 0) + getLe64(block, 8);
    ASSERT_LE(end + 8, block.size());
    const uint64_t trailer = block.size() - 8;
    EXPECT_EQ(trailer % 8, 0u);
    EXPECT_EQ(getLe64(block, trailer), trailer);
    // The offsets are unsigned: if the trailer lay before the end of the data, the differences
    // below would wrap to huge values instead of turning negative.
    ASSERT_GE(trailer, end);
    ASSERT_LE(trailer - end, 7u);
    for (uint64_t at = end; at < trailer; ++at) EXPECT_EQ(block[at], 0);
    paddings.insert(trailer - end);
  }
  // Eight sizes and eight different paddings: a set this full also shows that no length came up
  // twice.
  EXPECT_EQ(paddings, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// The path is UTF-8, as on disk. expectRoundTrip converts each listed name back to this form to
// find the file it came from.
struct RoundTripFile {
  std::string path;  // below the input directory, "/" separators
  Bytes content;
};

// Packs `files`, lists the block and unpacks its data part: every file comes back, in the
// documented order, with its size and bytes.
void expectRoundTrip(const std::vector<RoundTripFile>& files, const std::string& entry,
                     const std::vector<std::u16string>& expectedOrder) {
  // An ASSERT that fails in this helper ends the helper and not the calling test.
  ScratchDir dir;
  for (const RoundTripFile& f : files) writeFile(dir / "in" / f.path, f.content);
  const Bytes block = packDirectory(dir / "in", entry, dir / "out.blk");
  ASSERT_FALSE(block.empty());

  const tarvex::BlockListing listing = tarvex::inspectBlock(block.data(), block.size());
  ASSERT_TRUE(listing.ok) << tarvex::describeProblem(listing);
  ASSERT_EQ(listing.entries.size(), expectedOrder.size());
  const Bytes content = decompressAll(block.data() + listing.layout.dataOffset, listing.layout.dataSize);
  // Position in the decompressed content. The block stores no offsets per file, so each file
  // starts where the sizes before it add up to.
  uint64_t at = 0;
  for (size_t i = 0; i < expectedOrder.size(); ++i) {
    const tarvex::ListedEntry& e = listing.entries[i];
    const std::u16string name = tarvex::entryName(block.data(), e);
    EXPECT_EQ(name, expectedOrder[i]) << "entry " << i << ": " << tarvex::displayUtf16(name);
    EXPECT_EQ(e.flags, i + 1 == expectedOrder.size() ? 4u : 0u);
    std::string path;
    ASSERT_TRUE(tarvex::utf16ToUtf8(name, &path));
    // Names in the block use backslashes; the test's own paths use slashes.
    for (char& c : path) c = c == '\\' ? '/' : c;
    const auto original = std::find_if(files.begin(), files.end(), [&](const RoundTripFile& f) { return f.path == path; });
    ASSERT_NE(original, files.end()) << path;
    EXPECT_EQ(e.fileSize, original->content.size()) << path;
    // Checked before the comparison so that an entry claiming too much does not send it beyond the
    // decompressed bytes.
    ASSERT_LE(at + e.fileSize, content.size());
    EXPECT_TRUE(std::equal(original->content.begin(), original->content.end(), content.begin() + static_cast<std::ptrdiff_t>(at)))
        << path;
    at += e.fileSize;
  }
  // Nothing may be left over after the last file: bytes that belong to no entry would otherwise go
  // unnoticed.
  EXPECT_EQ(at, content.size());
}

TEST(PackRoundTrip, SizesAroundTheChunkAndWindowBoundaries) {
  // 300 KiB of text with 64 KiB of noise put in at offset 1000 makes 364 KiB, well over the 128
  // KiB of window.bin, and mixes parts that compress with parts that do not. The chunk files lie
  // one byte below, at and above 32 KiB. The two empty files test entries that add nothing to the
  // content, one of them last in the block.
  Bytes big = textBytes(300 * 1024);
  const Bytes noise = randomBytes(64 * 1024, 7);
  big.insert(big.begin() + 1000, noise.begin(), noise.end());
  expectRoundTrip(
      {
          {"app.dll", randomBytes(5000, 1)},
          {"chunk-1.bin", randomBytes(32767, 2)},
          {"chunk.bin", randomBytes(32768, 3)},
          {"chunk+1.bin", randomBytes(32769, 4)},
          {"empty-first", {}},
          {"big/over-window.bin", big},
          {"big/window.bin", randomBytes(131072, 5)},
          {"deep/a/b/c/d/e/empty", {}},
          {"deep/a/b/c/d/e/tail.txt", textBytes(33)},
      },
      "app.dll",
      {u"app.dll", u"big\\over-window.bin", u"big\\window.bin", u"chunk+1.bin", u"chunk-1.bin", u"chunk.bin",
       u"deep\\a\\b\\c\\d\\e\\empty", u"deep\\a\\b\\c\\d\\e\\tail.txt", u"empty-first"});
}

// The order after the entry is by UTF-16 code units: upper case before lower case, "\"
// between them, ASCII before U+00E9, and a surrogate pair (U+1F600) before U+FF5A.
TEST(PackRoundTrip, OrderIsTheEntryThenUtf16UnitOrder) {
  // Sorting by UTF-8 bytes or code points would fail here: U+1F600 is the larger code point, but
  // its first unit D83D is below FF5A. Among the names with "a" the second unit decides: "-" 2D,
  // "." 2E, "\" 5C, "b" 62. The files have ten different sizes, so entries with swapped contents
  // also fail the size check.
  expectRoundTrip(
      {
          {"zz/app.dll", textBytes(10)},
          {"B.txt", textBytes(1)},
          {"a-b.txt", textBytes(2)},
          {"a.txt", textBytes(3)},
          {"a/x.txt", textBytes(4)},
          {"ab.txt", textBytes(5)},
          {"\xC3\xA9.txt", textBytes(6)},
          {"\xF0\x9F\x98\x80.txt", textBytes(7)},
          {"\xEF\xBD\x9A.txt", textBytes(8)},
          {"zz/a.dll", textBytes(9)},
      },
      "zz/app.dll",
      {u"zz\\app.dll", u"B.txt", u"a-b.txt", u"a.txt", u"a\\x.txt", u"ab.txt", u"zz\\a.dll", u"\u00E9.txt",
       u"\U0001F600.txt", u"\uFF5A.txt"});
}

// "./NAME", as shell completion writes it, names NAME: the same block.
TEST(PackRoundTrip, EntryWithLeadingDotSlashIsTheSameEntry) {
  ScratchDir dir;
  writeFile(dir / "in/sub/app.dll", textBytes(10));
  writeFile(dir / "in/a.txt", textBytes(3));
  const Bytes plain = packDirectory(dir / "in", "sub/app.dll", dir / "plain.blk");
  EXPECT_FALSE(plain.empty());
  // Comparing whole blocks shows that the entry is stored under its plain name, without the dot,
  // and still comes first.
  EXPECT_EQ(packDirectory(dir / "in", "./sub/app.dll", dir / "dot.blk"), plain);
  EXPECT_EQ(packDirectory(dir / "in", ".\\sub\\app.dll", dir / "dot-backslash.blk"), plain);
}

// The content is zero bytes long, yet the block must still list both entries and hold data that
// decompresses to nothing.
TEST(PackRoundTrip, OnlyEmptyFiles) {
  expectRoundTrip({{"app.dll", {}}, {"e/x", {}}}, "app.dll", {u"app.dll", u"e\\x"});
}

// The backslash form has to find bin/app.dll on a system where "\" is no separator. The entry also
// moves ahead of "a", which would come first by name.
TEST(PackRoundTrip, EntryGivenWithBackslashes) {
  expectRoundTrip({{"bin/app.dll", textBytes(100)}, {"a", textBytes(1)}}, "bin\\app.dll", {u"bin\\app.dll", u"a"});
}

// Links inside the input directory are packed as what they point to; a folder once (here its
// own place is left out, so the link is where it is packed).
TEST(PackRoundTrip, LinksInsideTheDirectoryArePackedAsTheirTargets) {
  ScratchDir dir;
  const fs::path in = dir / "in";
  writeFile(in / "real/app.dll", textBytes(700));
  writeFile(in / "real/data/x.bin", randomBytes(90, 9));
  // A relative target is resolved from the folder that holds the link, here in/, so it is written
  // without that folder.
  fs::create_symlink("real/app.dll", in / "app-link.dll");
  fs::create_directory_symlink("real/data", in / "real2");
  // An absolute target that still lies inside the input directory, to show that it is judged by
  // where it leads and not by how it is written.
  fs::create_symlink(fs::absolute(in / "real/data/x.bin"), in / "abs-link.bin");
  const Bytes block = packDirectory(in, "app-link.dll", dir / "out.blk", {"--exclude", "/real/data/"});
  const tarvex::BlockListing listing = tarvex::inspectBlock(block.data(), block.size());
  ASSERT_TRUE(listing.ok) << tarvex::describeProblem(listing);
  std::vector<std::u16string> names;
  for (const auto& e : listing.entries) names.push_back(tarvex::entryName(block.data(), e));
  // "real2" sorts before "real\\...": the digit 2 is U+0032, the separator U+005C.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"app-link.dll", u"abs-link.bin", u"real2\\x.bin",
                                                u"real\\app.dll"}));
  const Bytes content = decompressAll(block.data() + listing.layout.dataOffset, listing.layout.dataSize);
  const Bytes app = textBytes(700);
  const Bytes x = randomBytes(90, 9);
  Bytes expected = app;
  // In the order of the names: app-link.dll is a copy of app, abs-link.bin and real2\x.bin are
  // both x, and real\app.dll is app again. A file reached by two names is stored twice.
  for (const Bytes* part : {&x, &x, &app}) expected.insert(expected.end(), part->begin(), part->end());
  EXPECT_EQ(content, expected);
}

TEST(PackDeterminism, SameInputGivesIdenticalBytes) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"app.dll", randomBytes(70000, 11)}, {"lib/a.dll", textBytes(200000)}, {"lib/b.dll", randomBytes(10, 12)},
      {"data/e", {}},                      {"data/z/y.txt", textBytes(5)},
  };
  for (const auto& [path, content] : files) writeFile(dir / "one" / path, content);
  // The same files created in the opposite order, later, in another directory.
  for (auto it = files.rbegin(); it != files.rend(); ++it) writeFile(dir / "two" / it->first, it->second);
  // Moves one file's time 50 hours back, so a block that recorded modification times would differ
  // even if both trees were written within the same second.
  fs::last_write_time(dir / "two/app.dll", fs::file_time_type::clock::now() - std::chrono::hours(50));

  // first and again show that a repeated run changes nothing; other adds a different folder,
  // creation order and time, none of which may reach the block.
  const Bytes first = packDirectory(dir / "one", "app.dll", dir / "first.blk");
  const Bytes again = packDirectory(dir / "one", "app.dll", dir / "again.blk");
  const Bytes other = packDirectory(dir / "two", "app.dll", dir / "other.blk");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, other);
}

// zstd's workers cut the input into jobs by the level and the window alone: 1 and 4 workers
// write the same bytes, over a payload of many jobs (level 1: jobs of 2 MiB), with and
// without the long window, and the block checks.
TEST(PackDeterminism, OneAndFourWorkersGiveIdenticalBytes) {
  ScratchDir dir;
  for (int i = 0; i < 6; ++i) {
    writeFile(dir / "in" / ("text" + std::to_string(i) + ".txt"), textBytes(3 << 20));
    writeFile(dir / "in" / ("random" + std::to_string(i) + ".bin"), randomBytes(1 << 20, 20 + i));
  }
  writeFile(dir / "in" / "app.dll", randomBytes(5000, 3));
  tarvex::PackPlan plan;
  std::string error;
  ASSERT_TRUE(tarvex::planPack(dir / "in", "app.dll", &plan, &error)) << error;
  for (const bool longWindow : {false, true}) {
    SCOPED_TRACE(longWindow ? "long window" : "level's window");
    std::vector<Bytes> blocks;
    for (const unsigned workers : {1u, 4u}) {
      tarvex::Compression compression;
      compression.level = 1;
      compression.longWindow = longWindow;
      compression.workers = workers;
      const fs::path out = dir / ("w" + std::to_string(workers) + ".blk");
      ASSERT_TRUE(tarvex::writeBlock(plan, compression, out, &error)) << error;
      blocks.push_back(readFile(out));
    }
    EXPECT_EQ(blocks[0], blocks[1]);
    EXPECT_TRUE(tarvex::inspectBlock(blocks[0].data(), blocks[0].size()).ok);
  }
  // The command line's --jobs, and its default (the machine's cores), alike.
  const ToolResult one = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "--level", "1",
                                  "--jobs", "1", "-o", (dir / "j1.blk").string()});
  const ToolResult all = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "--level", "1",
                                  "-o", (dir / "jn.blk").string()});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(readFile(dir / "j1.blk"), readFile(dir / "jn.blk"));
}

// The frame declares its content size and a checksum, and a window the launcher accepts.
TEST(PackFrame, FrameCarriesChecksumAndAnAcceptableWindow) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(3 << 20));
  writeFile(dir / "in/r.bin", randomBytes(1 << 20, 3));
  // The window zstd picks grows with the level, so a low, the default and a high level are each
  // checked against the limit.
  for (const std::string level : {"1", "9", "19"}) {
    SCOPED_TRACE("level " + level);
    const Bytes block = packDirectory(dir / "in", "app.dll", dir / ("b" + level), {"--level", level});
    ASSERT_GT(block.size(), 100u);
    // The frame begins straight after the 16-byte header and the index, whose size is the first
    // header field.
    const size_t data = 16 + getLe64(block, 0);
    EXPECT_EQ(getLe32(block, data), 0xFD2FB528u) << "zstd magic number";
    // The byte after the 4-byte magic number. Its bit 2 says that a content checksum follows the
    // data, and its two highest bits give the width of the content size field; about 4 MiB of
    // content needs a width code above 0.
    const unsigned descriptor = block[data + 4];
    EXPECT_TRUE(descriptor & 0x04) << "content checksum flag";
    EXPECT_NE(descriptor >> 6, 0u) << "content size field";
    uint64_t window = 0;
    ASSERT_TRUE(tarvex::declaredFrameWindow(block.data() + data, block.size() - data, &window));
    // The bound is 2^27 bytes, or 128 MiB.
    EXPECT_LE(window, uint64_t{1} << 27);
    const tarvex::BlockListing listing = tarvex::inspectBlock(block.data(), block.size());
    EXPECT_TRUE(listing.ok) << tarvex::describeProblem(listing);
  }
}

TEST(PackFrame, DefaultLevelIsNine) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(400000));
  const Bytes byDefault = packDirectory(dir / "in", "app.dll", dir / "default.blk");
  const Bytes nine = packDirectory(dir / "in", "app.dll", dir / "nine.blk", {"--level", "9"});
  const Bytes one = packDirectory(dir / "in", "app.dll", dir / "one.blk", {"--level", "1"});
  EXPECT_EQ(byDefault, nine);
  // Needed beside the first comparison: if the level option were ignored, default and nine would
  // still be equal.
  EXPECT_NE(byDefault, one) << "the level must reach the compressor";
}

TEST(PackFrame, LongWindowReachesRepeatsFarApart) {
  // A file whose first 2 MiB come again 8 MiB later: beyond the level's own window, within
  // the long one.
  ScratchDir dir;
  // Both parts are random, so there is almost nothing to save except the repeat. It starts at 2 +
  // 6 = 8 MiB, and a match has to reach back exactly that far.
  const Bytes repeated = randomBytes(2 << 20, 41);
  const Bytes between = randomBytes(6 << 20, 42);
  Bytes content = repeated;
  content.insert(content.end(), between.begin(), between.end());
  content.insert(content.end(), repeated.begin(), repeated.end());
  writeFile(dir / "in/app.dll", content);
  const Bytes usual = packDirectory(dir / "in", "app.dll", dir / "usual.blk", {"--level", "3"});
  const Bytes longer = packDirectory(dir / "in", "app.dll", dir / "long.blk", {"--level", "3", "--long"});
  // Finding the repeat saves nearly 2 MiB. Asking for more than 1 MiB leaves room for overhead,
  // but small differences in compression cannot pass for it.
  EXPECT_LT(longer.size() + (1 << 20), usual.size()) << "the repeat must be found";
  uint64_t usualWindow = 0, longWindow = 0;
  // A zstd frame header is at most 18 bytes long, so 32 bytes from the start of the data are
  // enough.
  ASSERT_TRUE(tarvex::declaredFrameWindow(usual.data() + 16 + getLe64(usual, 0), 32, &usualWindow));
  ASSERT_TRUE(tarvex::declaredFrameWindow(longer.data() + 16 + getLe64(longer, 0), 32, &longWindow));
  EXPECT_LT(usualWindow, uint64_t{8} << 20);
  EXPECT_GE(longWindow, uint64_t{8} << 20);
  EXPECT_LE(longWindow, uint64_t{1} << 27);
  const tarvex::BlockListing listing = tarvex::inspectBlock(longer.data(), longer.size());
  EXPECT_TRUE(listing.ok) << tarvex::describeProblem(listing);
}

// Just the start of a frame, without any compressed data. window is compared when ok is true.
struct WindowCase {
  const char* label;
  Bytes header;
  bool ok;
  uint64_t window;
};

class FrameWindowTest : public ::testing::TestWithParam<WindowCase> {};

// declaredFrameWindow gets the exact length of the header bytes, so the cut rows test that it
// stops at the end instead of reading on.
TEST_P(FrameWindowTest, ReadsTheDeclaredWindow) {
  const WindowCase& c = GetParam();
  uint64_t window = 0;
  ASSERT_EQ(tarvex::declaredFrameWindow(c.header.data(), c.header.size(), &window), c.ok);
  if (c.ok) EXPECT_EQ(window, c.window);
}

// A frame states its window in a byte of its own or, as a single segment, lets the content size
// stand for it. The two-byte size is stored less 256, so a stored 1 means 257. The 2^28 row is a
// success although the launcher's limit is 2^27: this function reports the window, and comparing
// it with the limit is left to the caller.
const WindowCase kWindowCases[] = {
    {"descriptor_2p27", {0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x88}, true, uint64_t{1} << 27},
    {"descriptor_2p28", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x90}, true, uint64_t{1} << 28},
    {"descriptor_mantissa", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x03}, true, 1024 + 3 * 128},
    {"single_segment_1_byte", {0x28, 0xB5, 0x2F, 0xFD, 0x24, 200}, true, 200},
    {"single_segment_2_bytes", {0x28, 0xB5, 0x2F, 0xFD, 0x64, 0x01, 0x00}, true, 257},
    {"single_segment_4_bytes", {0x28, 0xB5, 0x2F, 0xFD, 0xA4, 0x00, 0x00, 0x01, 0x00}, true, 65536},
    {"single_segment_8_bytes_dict", {0x28, 0xB5, 0x2F, 0xFD, 0xE5, 0x77, 1, 0, 0, 0, 0, 0, 0, 1}, true,
     (uint64_t{1} << 56) + 1},
    {"not_zstd", {0x28, 0xB5, 0x2F, 0xFE, 0x00, 0x88}, false, 0},
    {"too_short", {0x28, 0xB5, 0x2F, 0xFD, 0x00}, false, 0},
    {"content_size_cut", {0x28, 0xB5, 0x2F, 0xFD, 0xA4, 0x00, 0x00}, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Frames, FrameWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The limit is the launcher's: 256 MiB of index. 32,720 entries with names of 4095 units
// take 268,434,880 bytes; one more entry of 281 units makes exactly 268,435,456.
TEST(PackLimits, IndexOfExactly256MiBIsAcceptedAndOneByteMoreIsNot) {
  // An entry takes 12 bytes and two for each unit of its name and the final zero: 12 + 2 * 4096 =
  // 8204, times 32,720 is 268,434,880. The last one adds 12 + 2 * 282 = 576 and lands on the
  // limit.
  std::vector<uint64_t> units(32720, 4095);
  units.push_back(281);
  uint64_t size = 0;
  ASSERT_TRUE(tarvex::indexSizeWithinLimit(units, &size));
  EXPECT_EQ(size, 268435456u);
  // One more unit adds two bytes, the smallest step an index can grow by.
  units.back() = 282;
  EXPECT_FALSE(tarvex::indexSizeWithinLimit(units, &size));
  // Each of these entries would take 2^63 + 14 bytes. In 64 bits the sum wraps to 28, which would
  // look well within the limit, so the check has to come before the addition.
  EXPECT_FALSE(tarvex::indexSizeWithinLimit({uint64_t{1} << 62, uint64_t{1} << 62}, &size)) << "no wrap-around";
}

// A file that does not hold what the plan says is refused, and no output remains.
TEST(PackFailures, FileChangedSincePlanningLeavesNoOutput) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(1000));
  writeFile(dir / "in/b.bin", textBytes(1000));
  // One byte less and one more than b.bin really holds: the file seems to have grown in the first
  // round and to have shrunk in the second.
  for (uint64_t planned : {999u, 1001u}) {
    tarvex::PackPlan plan;
    std::string error;
    ASSERT_TRUE(tarvex::planPack(dir / "in", "app.dll", &plan, &error)) << error;
    // files[1] is b.bin, because the entry app.dll comes first in the plan. contentSize below is
    // changed along with it, so the plan agrees with itself and just the file on disk contradicts
    // it.
    plan.files[1].size = planned;
    plan.contentSize = 1000 + planned;
    fs::create_directories(dir / "out");
    EXPECT_FALSE(tarvex::writeBlock(plan, {3, false}, dir / "out/x.blk", &error));
    EXPECT_NE(error.find("changed while it was packed"), std::string::npos) << error;
    // An empty folder rules out a partial block as well as a temporary file left behind.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
}

TEST(PackFailures, FailedPackKeepsAnEarlierOutput) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(10));
  writeFile(dir / "out/x.blk", std::string("previous"));
  tarvex::PackPlan plan;
  std::string error;
  ASSERT_TRUE(tarvex::planPack(dir / "in", "app.dll", &plan, &error)) << error;
  // Removed after planning, so planPack succeeds and the failure comes in writeBlock, where an
  // output is already at stake.
  fs::remove(dir / "in/app.dll");
  EXPECT_FALSE(tarvex::writeBlock(plan, {3, false}, dir / "out/x.blk", &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  // The old block is the one file in the folder: the failed attempt left no temporary file beside
  // it.
  EXPECT_EQ(filesBelow(dir / "out"), std::vector<std::string>{"x.blk"});
  EXPECT_EQ(readFile(dir / "out/x.blk"), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
}

TEST(PackFailures, UnwritableOutputIsReported) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(10));
  const ToolResult r = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o",
                                (dir / "missing/dir/x.blk").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
  // The tool must report the missing folder and not create it, not even its first level.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// In a shared folder, whoever can write there may plant links where the tool will write. The
// names the temporary file once had (the output's name, the process id and a counter), and
// the output's own name, as links to another file: pack and link write their outputs beside
// them and leave the other file as it was.
TEST(PackOutput, NeverWritesThroughAPlantedLink) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(10));
  writeFile(dir / "victim", std::string("precious"));
  fs::create_directories(dir / "shared");
  for (const char* output : {"x.blk", "y.exe"}) {
    for (int i = 0; i < 500; ++i) {
      fs::create_symlink(dir / "victim", dir / "shared" /
                         (std::string(output) + ".tarvex-" + std::to_string(getpid()) + "-" + std::to_string(i) + ".tmp"));
    }
    // This link stands where the output itself goes. Opening that name for writing would follow
    // the link and overwrite victim; the tool has to replace the link with a file of its own.
    fs::create_symlink(dir / "victim", dir / "shared" / output);
  }
  ToolResult r = runTool({"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "--quiet", "-o",
                          (dir / "shared/x.blk").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Reads the block that the pack above has just written, so the two runs cannot change places.
  r = runTool({"link", (dir / "shared/x.blk").string(), "--quiet", "-o", (dir / "shared/y.exe").string(), "--launcher",
               TARVEX_TEST_LAUNCHER_IMAGE});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir / "victim"), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  size_t links = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "shared")) {
    // The link test must come first: is_regular_file follows links, and every planted one leads to
    // the regular file victim.
    if (entry.is_symlink()) ++links;
    else if (entry.is_regular_file()) ++files;
  }
  // Two outputs times 500 temporary names. The two links at the output names are gone, replaced by
  // the files counted below.
  EXPECT_EQ(links, 1000u);
  EXPECT_EQ(files, 2u) << "x.blk and y.exe, and no temporary file left";
  EXPECT_FALSE(fs::is_symlink(dir / "shared/x.blk"));
  EXPECT_FALSE(fs::is_symlink(dir / "shared/y.exe"));
}

// A temporary sibling is a new file under a name no one can foretell.
TEST(PackOutput, TemporaryFilesAreNewAndRandomlyNamed) {
  ScratchDir dir;
  std::set<std::string> names;
  // The files stay in place, so each later call has to find a name that is still free.
  for (int i = 0; i < 50; ++i) {
    fs::path created;
    std::string error;
    // On success the caller gets an open file that it must close itself; on failure the result is
    // null and error holds the reason.
    std::FILE* file = tarvex::createTemporarySibling(dir / "out.blk", &created, &error);
    ASSERT_NE(file, nullptr) << error;
    std::fclose(file);
    EXPECT_EQ(created.parent_path(), dir.path());
    // symlink_status looks at the name itself and does not follow it, so a link to a regular file
    // would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(created)));
    const std::string name = created.filename().string();
    EXPECT_EQ(name.rfind("out.blk.tarvex-", 0), 0u) << name;
    names.insert(name);
  }
  // Fifty calls for the same output gave fifty names; the fixed prefix checked above is the part
  // they share.
  EXPECT_EQ(names.size(), 50u);
}

}  // namespace
