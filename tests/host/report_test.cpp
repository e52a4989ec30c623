// What the tool reports about its work: the summary line after pack, link and build (its
// figures against the block actually written), --quiet, and the JSON listing's exact names.
// (Progress on a terminal and the JSON document parsed back: tool_output_test.py.)
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <regex>

#include "tests/host/support.h"
#include "tools/image/link.h"
#include "tools/block/list.h"
#include "tools/cli/report.h"

#ifndef TARVEX_TEST_LAUNCHER_IMAGE
#error "TARVEX_TEST_LAUNCHER_IMAGE must name the build's launcher image"
#endif

namespace {

using namespace testsupport;

// Checks the tool's reporting at two levels. The first tests call the formatting functions
// directly with fixed numbers; the later ones run whole commands and compare their output with the
// files they wrote. For that comparison expectedFigures reads the written file again and builds a
// regular expression from what it finds. The commands that make an executable are given this
// launcher image, while pack and list do without it.
const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// Sizes use decimal units and windows binary ones, so one value reads differently in each column.
// 999,960 bytes would round to 1000.0 kB and therefore moves up to 1.0 MB, while as a window it is
// 999,960 / 1024 = 976.5 KiB. An exact number of KiB is kept whole: 1,179,648 is 1152 KiB and not
// 1.1 MiB.
TEST(Report, SizesAndWindowsRead) {
  const struct {
    uint64_t value;
    const char* bytes;
    const char* window;
  } cases[] = {
      {0, "0 bytes", "0 KiB"},
      {1, "1 byte", "under 1 KiB"},
      {999, "999 bytes", "under 1 KiB"},
      {1000, "1.0 kB", "under 1 KiB"},
      {1024, "1.0 kB", "1 KiB"},
      {30'800'000, "30.8 MB", "29.4 MiB"},
      {999'960, "1.0 MB", "976.5 KiB"},
      {uint64_t{1} << 22, "4.2 MB", "4 MiB"},
      {(uint64_t{1} << 20) + (uint64_t{1} << 17), "1.2 MB", "1152 KiB"},
      {uint64_t{1} << 27, "134.2 MB", "128 MiB"},
      {2'500'000'000, "2.5 GB", "2384.2 MiB"},
      {217'764, "217.8 kB", "212.7 KiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvex::formatBytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(tarvex::formatWindow(c.value), c.window) << c.value;
  }
}

TEST(Report, SummaryLineShowsEveryFigure) {
  // The ratio comes from content over compressed data, 30.8 / 10.7 = 2.88, shown as 2.9. The size
  // of the output file is passed separately because it includes more than the data.
  const tarvex::BlockFigures figures{645, 30'800'000, 10'700'000, uint64_t{1} << 22};
  EXPECT_EQ(tarvex::summaryLine("app.exe", 10'900'000, &figures, 1.14),
            "wrote app.exe (10.9 MB): 645 files, 30.8 MB -> 10.7 MB (2.9:1, window 4 MiB) in 1.1 s");
  // A null pointer for the figures selects the wording for a file that could not be read as a
  // block.
  EXPECT_EQ(tarvex::summaryLine("x.exe", 120'000, nullptr, 0.01),
            "wrote x.exe (120.0 kB): around a file that is not a valid block, in 0.0 s");
}

TEST(Report, ProgressTextGivesRateAndTimeLeftOnceUnderWay) {
  // With no time elapsed there is no rate to divide by, so rate and time left are omitted.
  EXPECT_EQ(tarvex::progressText(0, 645, 0, 30'800'000, 0.0), "packing: 0/645 files, 0 bytes/30.8 MB");
  // 10 MB in 2 s is 5 MB/s, and the remaining 20.8 MB take 4.16 s, shown as 4 s. In the next case
  // 199 MB remain at 1 MB/s, and 199 s is written as 3:19.
  EXPECT_EQ(tarvex::progressText(120, 645, 10'000'000, 30'800'000, 2.0),
            "packing: 120/645 files, 10.0 MB/30.8 MB, 5.0 MB/s, 4 s left");
  EXPECT_EQ(tarvex::progressText(1, 2, 1'000'000, 200'000'000, 1.0),
            "packing: 1/2 files, 1.0 MB/200.0 MB, 1.0 MB/s, 3:19 left");
}

TEST(Report, ProgressLineIsDrawnOnceAtFirstAndWipedAtTheEnd) {
  std::ostringstream out;
  {
    // The inner scope destroys the line before the text is compared, so anything written on
    // destruction would show up as well.
    tarvex::ProgressLine line(&out, 3, 3000);
    line.update(0, 0);
    line.update(1, 1000);  // within the redraw interval: not drawn
    line.finish();
  }
  const std::string drawn = "\rpacking: 0/3 files, 0 bytes/3.0 kB";
  // Wiping means going back to the line start, overwriting with spaces and going back again. The
  // count is size - 1 because the leading carriage return takes up no column.
  EXPECT_EQ(out.str(), drawn + "\r" + std::string(drawn.size() - 1, ' ') + "\r");
  std::ostringstream none;
  // A null stream turns the drawing off; update and finish must still be callable.
  tarvex::ProgressLine silent(nullptr, 3, 3000);
  silent.update(0, 0);
  silent.finish();
  EXPECT_EQ(none.str(), "");
}

// The figures that the summary line should show for the block in `block` (a block file or a
// launcher), read from it independently of the writer.
std::string expectedFigures(const Bytes& file) {
  // These defaults fit a bare block file, where the block is the whole file. For a launcher,
  // findLauncherBlock replaces both.
  uint64_t offset = 0, size = file.size();
  std::string error;
  if (file.size() > 2 && file[0] == 'M' && file[1] == 'Z') {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(tarvex::findLauncherBlock(file.data(), file.size(), &offset, &size, &error)) << error;
  }
  const unsigned char* block = file.data() + offset;
  // A block starts with two little-endian 64-bit sizes, then comes the index at byte 16 and the
  // compressed data right after it.
  const uint64_t indexSize = getLe64(file, offset), dataSize = getLe64(file, offset + 8);
  const tarvex::BlockListing listing = tarvex::inspectBlock(block, size);
  EXPECT_TRUE(listing.ok) << listing.problem;
  ZSTD_frameHeader header;
  // Returns 0 when the header was decoded; other values mean an error or too little input.
  EXPECT_EQ(ZSTD_getFrameHeader(&header, block + 16 + indexSize, static_cast<size_t>(dataSize)), 0u);
  const uint64_t files = listing.entries.size();
  // The result is a regular expression, so literal parentheses are escaped. The ratio is matched
  // by its form and not by its value.
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") + tarvex::formatBytes(listing.contentSize) +
         " -> " + tarvex::formatBytes(dataSize) + " \\([0-9]+\\.[0-9]:1, window " +
         tarvex::formatWindow(header.windowSize) + "\\)";
}

TEST(Report, SummaryMatchesTheBlockWritten) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", randomBytes(3000, 1));
  writeFile(dir / "in/data/text.txt", textBytes(600'000));  // single-segment frames end below this
  writeFile(dir / "in/data/more.bin", randomBytes(40'000, 2));
  writeFile(dir / "one/app.dll", textBytes(500));
  const std::string block = (dir / "b.blk").string(), linked = (dir / "l.exe").string(),
                    built = (dir / "o.exe").string(), small = (dir / "s.blk").string();
  // The order matters: the link row reads the block that the first row wrote. The one-file payload
  // covers the singular "1 file".
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"pack", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", block}, block},
      {{"pack", (dir / "one").string(), "--entry", "app.dll", "--no-check", "-o", small, "--level", "1"}, small},
      {{"link", block, "-o", linked, "--launcher", kImage}, linked},
      {{"build", (dir / "in").string(), "--entry", "app.dll", "--no-check", "-o", built, "--level", "19", "--launcher", kImage},
       built},
  };
  for (const auto& c : cases) {
    const ToolResult r = runTool(c.args);
    // ASSERT, since the next steps read a file that a failed run would not have left.
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.args[0];
    const Bytes written = readFile(c.output);
    // Escapes dots and slashes in the path, so /t/b.blk becomes \/t\/b\.blk and the dot stands for
    // itself.
    const std::regex expected("wrote " + std::regex_replace(c.output, std::regex(R"([.\\/])"), R"(\$&)") + " \\(" +
                              tarvex::formatBytes(written.size()) + "\\): " + expectedFigures(written) +
                              " in [0-9]+\\.[0-9] s\n");
    // regex_match has to cover the whole output, so an extra line on stdout fails the test.
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out << "expected: " << expectedFigures(written);
  }
}

TEST(Report, QuietLeavesOutTheSummaryAndLinkSaysWhenTheBlockIsNotOne) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", textBytes(100));
  writeFile(dir / "text.txt", std::string("just text"));
  const std::string in = (dir / "in").string();
  // The link run uses the block from the pack run before it. Spelling out the first element's type
  // lets the compiler deduce the type of the braced list.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pack", in, "--entry", "app.dll", "--no-check", "-o", (dir / "b").string(), "--quiet"},
        {"link", (dir / "b").string(), "-o", (dir / "l.exe").string(), "--launcher", kImage, "--quiet"},
        {"build", in, "--entry", "app.dll", "--no-check", "-o", (dir / "o.exe").string(), "--quiet", "--launcher", kImage}}) {
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Linking succeeds even around plain text; the summary is where the user learns of it.
  const ToolResult r = runTool({"link", (dir / "text.txt").string(), "-o", (dir / "t.exe").string(), "--launcher", kImage});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("around a file that is not a valid block"), std::string::npos) << r.out;
}

// A name that the reader refuses (an unpaired surrogate) ends the JSON listing there: the
// entries before it, a non-ASCII name exact, and the fault with its offset.
TEST(Report, JsonListsTheEntriesBeforeAFault) {
  ScratchDir dir;
  const Bytes content = {'a', 'b', 'c', 'd'};
  const std::u16string odd = u"x" + std::u16string(1, char16_t(0xD800)) + u".txt";
  writeFile(dir / "b.blk", buildTestBlock(encodeTestIndex({{0, 1, u"a.dll", u""}, {0, 2, u"d\\\u00e9.txt", u""},
                                                            {4, 1, odd, u""}}),
                                          zstdFrame(content)));
  const ToolResult r = runTool({"list", (dir / "b.blk").string(), "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("{\"size\": 1, \"flags\": 0, \"name\": \"a.dll\", \"signature\": null},\n"
                       "    {\"size\": 2, \"flags\": 0, \"name\": \"d\\\\\xc3\xa9.txt\", \"signature\": null}\n  ],\n"
                       "  \"fileCount\": 2,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"ok\": false,\n  \"problem\": {\"offset\": "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("at offset"), std::string::npos) << r.err;
}

}  // namespace
