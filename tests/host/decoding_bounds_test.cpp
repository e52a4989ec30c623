// The bounds of the tool's readers of files that anyone may have made, called in process
// and built with AddressSanitizer and UndefinedBehaviorSanitizer where the compiler has
// them, so that a read or write past an array fails the test even where it lands inside the
// decoder's own structures:
// - the start-up image: a JPEG Huffman table of more codes than the decoder's arrays hold,
//   a scan that uses an undefined table, more scans than a real image has, and a PNG whose
//   data inflates far past what its header's size needs, each refused; the dearest real
//   images of the largest size decoded within the memory their header allows;
// - the manifest: its size, elements and attributes bounded, a repeated attribute found
//   among many, names in messages escaped.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/host/crafted_images.h"
#include "tools/image/decode_memory.h"
#include "tools/image/jpeg_markers.h"
#include "tools/image/manifest.h"
#include "tools/image/splash.h"

namespace {

using testimages::Bytes;

struct Decoded {
  bool ok;
  std::string error;
  uint32_t width = 0, height = 0;
};

Decoded decode(const Bytes& file) {
  tarvex::Bytes value;
  Decoded d;
  d.ok = tarvex::splashSetting(file, &value, &d.width, &d.height, &d.error);
  return d;
}

TEST(DecodingBounds, JpegHuffmanTableOfMoreThan256CodesIsRefused) {
  for (int codes : {257, 2040, 4080}) {
    SCOPED_TRACE(codes);
    const Decoded d = decode(testimages::jpegWithHuffmanCodes(codes));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "a damaged JPEG image (a Huffman table of " + std::to_string(codes) + " codes; at most 256)");
  }
  // 256 codes are the most the format has: the table is the decoder's to judge.
  const Decoded most = decode(testimages::jpegWithHuffmanCodes(256));
  EXPECT_EQ(most.error.find("Huffman table of"), std::string::npos) << most.error;
}

TEST(DecodingBounds, JpegScanWithAnUndefinedHuffmanTableIsRefused) {
  // The tables come after the frame; a scan before them reads tables never filled.
  Bytes file = testimages::jpeg(16, 16, 1, false, 1);
  const Bytes sos = {0xFF, 0xDA};
  const Bytes dht = {0xFF, 0xC4};
  const auto tables = std::search(file.begin(), file.end(), dht.begin(), dht.end());
  const auto scan = std::search(file.begin(), file.end(), sos.begin(), sos.end());
  ASSERT_TRUE(tables < scan);
  Bytes moved(file.begin(), tables);
  moved.insert(moved.end(), scan, file.end() - 2);
  moved.insert(moved.end(), tables, scan);
  moved.insert(moved.end(), {0xFF, 0xD9});
  const Decoded d = decode(moved);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "a damaged JPEG image (a scan uses a Huffman table that no segment before it defines)");
}

// Every scan costs the decoder a pass over all the image's blocks, with no data at all.
TEST(DecodingBounds, JpegScansAreBounded) {
  const struct {
    bool progressive;
    int scans;
    bool ok;
  } cases[] = {
      {true, static_cast<int>(tarvex::kJpegMaxProgressiveScans), true},
      {true, static_cast<int>(tarvex::kJpegMaxProgressiveScans) + 1, false},
      {true, 10000, false},
      {false, static_cast<int>(tarvex::kJpegMaxSequentialScans), true},
      {false, static_cast<int>(tarvex::kJpegMaxSequentialScans) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scans) + (c.progressive ? " progressive" : " sequential"));
    // Accepted ones small, so that the test is quick; refused ones as large as shown.
    const uint16_t side = c.ok ? 64 : 2048;
    const Decoded d = decode(testimages::jpeg(side, side, 4, c.progressive, c.scans));
    EXPECT_EQ(d.ok, c.ok) << d.error;
    if (!c.ok) {
      EXPECT_EQ(d.error, std::string("the ") + (c.progressive ? "progressive" : "sequential") +
                             " JPEG image has more than " +
                             std::to_string(c.progressive ? tarvex::kJpegMaxProgressiveScans
                                                          : tarvex::kJpegMaxSequentialScans) +
                             " scans");
    }
  }
}

TEST(DecodingBounds, PngWhoseDataOutgrowsItsHeaderIsRefused) {
  // 1 x 1 pixels whose data inflates to 64 MiB (a file of 400 KB); the decoder accepts data
  // beyond what an interlaced image needs, so only the budget stops it.
  const Bytes bomb = testimages::pngInflatingTo(1, 1, 64u << 20);
  const Decoded d = decode(bomb);
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error.rfind("a damaged PNG image (decoding it needs more than the ", 0), 0u) << d.error;
  EXPECT_NE(d.error.find(" MiB that 1 x 1 pixels take)"), std::string::npos) << d.error;
  EXPECT_LE(tarvex::decodeBudgetPeak(), 2 * bomb.size() + (5u << 20));
  // The same data behind a header that needs it is an image.
  const Decoded fits = decode(testimages::pngInflatingTo(1024, 1024, 1024 * 1024 * 4 + 4096));
  EXPECT_TRUE(fits.ok) << fits.error;
}

// The dearest images of the largest size decode within what their header allows: at most
// 68 MiB for 8-bit channels beside a PNG's data, twice the pixels' share for 16-bit ones.
TEST(DecodingBounds, LargestImagesDecodeWithinTheirBudget) {
  const struct {
    const char* label;
    Bytes file;
    bool eightBit;
  } cases[] = {
      {"PNG RGBA interlaced", testimages::png(2048, 2048, 6, 8, true, 1), true},
      {"PNG palette interlaced", testimages::png(2048, 2048, 3, 8, true, 2), true},
      {"PNG RGBA 16-bit interlaced", testimages::png(2048, 2048, 6, 16, true, 3), false},
      {"PNG 2017 x 1 grey", testimages::png(2017, 1, 0, 8, false, 4), true},
      {"JPEG progressive four components", testimages::jpeg(2048, 2048, 4, true, 6), true},
      {"JPEG progressive 2017 x 2017", testimages::jpeg(2017, 2017, 4, true, 6), true},
      {"JPEG sequential four components", testimages::jpeg(2048, 2048, 4, false, 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Decoded d = decode(c.file);
    ASSERT_TRUE(d.ok) << d.error;
    const bool png = c.file[0] == 0x89;
    if (c.eightBit) EXPECT_LE(tarvex::decodeBudgetPeak(), (png ? 2 * c.file.size() : 0) + (68u << 20));
  }
}

// What reaches a message from the decoder quotes bytes of the file: escaped.
TEST(DecodingBounds, DecodersReasonIsEscaped) {
  const Decoded d = decode(testimages::pngWithChunk("\x1b[2J"));
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "a damaged or unsupported PNG image (<U+001B>[2J PNG chunk not known)");
}

std::string elements(size_t count) {
  std::string text = "<assembly>";
  for (size_t i = 1; i < count; ++i) text += "<a/>";
  return text + "</assembly>";
}

std::string attributes(size_t count) {
  std::string text = "<assembly";
  for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text + "/>";
}

TEST(DecodingBounds, ManifestIsBounded) {
  const std::string comment = "<assembly><!--";
  const struct {
    const char* label;
    std::string manifest;
    std::string error;  // "" for accepted
  } cases[] = {
      {"64 KiB", comment + std::string(65536 - comment.size() - 14, 'x') + "--></assembly>", ""},
      {"64 KiB and one byte", comment + std::string(65537 - comment.size() - 14, 'x') + "--></assembly>",
       "the manifest is 65537 bytes; at most 65536 are read"},
      {"6 MB of empty elements", elements(1'500'000), "the manifest is 6000017 bytes; at most 65536 are read"},
      {"4096 elements", elements(4096), ""},
      {"4097 elements", elements(4097), "the manifest has more than 4096 elements"},
      {"256 attributes", attributes(256), ""},
      {"257 attributes", attributes(257), "<assembly> in the manifest has more than 256 attributes"},
      {"120,000 attributes", attributes(120000), "the manifest is 1208901 bytes; at most 65536 are read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tarvex::ManifestFacts facts;
    std::string error;
    EXPECT_EQ(tarvex::readManifestFacts(c.manifest, &facts, &error), c.error.empty()) << error;
    EXPECT_EQ(error, c.error);
    std::string edited;
    tarvex::ManifestRequest request;
    request.utf8 = true;
    if (!c.error.empty()) {
      EXPECT_FALSE(tarvex::editManifest(c.manifest, request, &edited, &error));
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(DecodingBounds, RepeatedAttributeIsFoundAmongMany) {
  std::string manifest = attributes(255);
  manifest.insert(manifest.size() - 2, " a0=\"\"");
  tarvex::ManifestFacts facts;
  std::string error;
  EXPECT_FALSE(tarvex::readManifestFacts(manifest, &facts, &error));
  EXPECT_EQ(error, "the manifest is not well-formed: attribute a0 twice in <assembly>");
  // Names are compared whole, with their prefixes.
  EXPECT_TRUE(tarvex::readManifestFacts("<assembly a=\"\" x:a=\"\" b=\"\" ab=\"\"/>", &facts, &error)) << error;
}

TEST(DecodingBounds, ManifestNamesInMessagesAreEscaped) {
  tarvex::ManifestFacts facts;
  std::string error;
  EXPECT_FALSE(tarvex::readManifestFacts("<assembly><a\x1b[2J>", &facts, &error));
  EXPECT_EQ(error, "the manifest is not well-formed: <a<U+001B>[2J> is never closed");
  EXPECT_FALSE(tarvex::readManifestFacts("<assembly><b></a\x1b]0;\x07\xff></assembly>", &facts, &error));
  EXPECT_EQ(error,
            "the manifest is not well-formed: the end tag </a<U+001B>]0;<U+0007><0xFF>> closes no open element of that "
            "name");
}

}  // namespace
