// --splash: PNG, BMP and JPEG files (written here by stb's encoder) decoded into the launcher
// as premultiplied BGRA pixels and listed with their size; files that are no image, too large,
// cut short, or crafted to make the decoder write past its arrays, take minutes or gigabytes
// refused in one line with nothing written. The launcher image itself imports no
// windowing library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <zstd.h>

#include <algorithm>

#include "attached_data/launcher_settings.h"
#include "attached_data/window_settings.h"
#include "tests/host/crafted_images.h"
#include "tests/host/support.h"
#include "tools/image/link.h"
#include "tools/image/splash.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#ifndef TARVEX_TEST_LAUNCHER_IMAGE
#error "TARVEX_TEST_LAUNCHER_IMAGE must name the build's launcher image"
#endif

namespace {

using namespace testsupport;

// Fixed when the tests are compiled. The tests link with this file, patch a copy of its bytes in
// memory and list its imports, but do not write to it.
const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

// stb hands over an encoded file in consecutive pieces, so each call appends to the Bytes behind
// `context`; assigning instead would keep the last piece alone.
void collect(void* context, void* data, int size) {
  Bytes* out = static_cast<Bytes*>(context);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

enum class Format { Png, Bmp, Jpeg };

// An image file of `width` x `height` pixels of `channels` channels.
Bytes encoded(Format format, int width, int height, int channels, const Bytes& pixels) {
  Bytes out;
  switch (format) {
    // The PNG writer also takes the bytes from one row to the next; `width * channels` means rows
    // without padding, which is how flat() and the literal pixels lay them out.
    case Format::Png: stbi_write_png_to_func(collect, &out, width, height, channels, pixels.data(), width * channels); break;
    case Format::Bmp: stbi_write_bmp_to_func(collect, &out, width, height, channels, pixels.data()); break;
    case Format::Jpeg: stbi_write_jpg_to_func(collect, &out, width, height, channels, pixels.data(), 95); break;
  }
  // The writers' return values are dropped, so an encoder that failed shows here, as an empty
  // file.
  EXPECT_FALSE(out.empty());
  return out;
}

// Overwrites the first occurrence of `from` where it stands, so that the length and every later
// offset stay the same. `to` must be as long as `from`: a longer one would run over the bytes
// behind it. When `from` is missing the test fails and the bytes come back unchanged.
Bytes patched(Bytes bytes, const std::string& from, const std::string& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end()) << from;
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

// Every channel gets `value`, alpha included: with four channels, 255 gives opaque white, which
// neither premultiplying nor swapping red and blue changes, so input and expected output can be
// the same bytes.
Bytes flat(int width, int height, int channels, unsigned char value) {
  return Bytes(static_cast<size_t>(width) * height * channels, value);
}

// The pixels of a start-up image setting: one zstd frame that declares exactly their size.
Bytes unpacked(const attached_format::SplashView& view) {
  // Reads the frame's header only. An undeclared size and a damaged header come back as values
  // near the top of the 64-bit range, so both fail the comparison below.
  const uint64_t declared = ZSTD_getFrameContentSize(view.frame, view.frameSize);
  EXPECT_EQ(declared, attached_format::splashPixelBytes(view));
  // Sized from the width and height, not from the frame: a frame with more content gets an error
  // code from ZSTD_decompress, and one with less gets a smaller count; neither equals
  // `pixels.size()`.
  Bytes pixels(static_cast<size_t>(attached_format::splashPixelBytes(view)));
  EXPECT_EQ(ZSTD_decompress(pixels.data(), pixels.size(), view.frame, view.frameSize), pixels.size());
  return pixels;
}

// The pixels of the start-up image setting, checked against its size.
Bytes pixelsOf(const Bytes& value, uint32_t width, uint32_t height) {
  attached_format::SplashView view{};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // stand in a function that returns one.
  EXPECT_TRUE(attached_format::decodeSplash(value.data(), value.size(), &view));
  EXPECT_EQ(view.width, width);
  EXPECT_EQ(view.height, height);
  return unpacked(view);
}

TEST(Splash, PngPixelsArePremultipliedBgra) {
  // Red opaque, green half transparent, blue a quarter, white transparent; a second row alike.
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 255, 255, 255, 0,
                      10, 20, 30, 255, 200, 100, 50, 51, 255, 255, 255, 255, 1, 2, 3, 1};
  Bytes value;
  uint32_t width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(tarvex::splashSetting(encoded(Format::Png, 4, 2, 4, rgba), &value, &width, &height, &error)) << error;
  // Each colour becomes colour * alpha / 255 and red and blue change places. The pixel 200, 100,
  // 50 with alpha 51 gives 40, 20, 10, stored as 10, 20, 40, 51. With alpha 0 all four bytes are
  // 0, and 1, 2, 3 with alpha 1 rounds down to black that keeps its alpha.
  EXPECT_EQ(pixelsOf(value, 4, 2),
            (Bytes{0, 0, 255, 255, 0, 128, 0, 128, 64, 0, 0, 64, 0, 0, 0, 0,
                   30, 20, 10, 255, 10, 20, 40, 51, 255, 255, 255, 255, 0, 0, 0, 1}));
}

// Bytes behind a PNG's end chunk are left alone, as every reader leaves them.
TEST(Splash, BytesBehindThePngsEndAreIgnored) {
  Bytes png = encoded(Format::Png, 3, 3, 4, flat(3, 3, 4, 255));
  png.insert(png.end(), {'t', 'a', 'i', 'l'});
  Bytes value;
  uint32_t width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(tarvex::splashSetting(png, &value, &width, &height, &error)) << error;
  EXPECT_EQ(pixelsOf(value, 3, 3), flat(3, 3, 4, 255));
}

TEST(Splash, BmpAndJpegDecodeOpaque) {
  // Five pixels of three bytes make a 15-byte row, which BMP pads to 16, so a decoder that forgot
  // the padding would shift the later rows. Neither side fills a JPEG block of 8 x 8 either.
  const Bytes rgb = flat(5, 3, 3, 200);
  for (Format format : {Format::Bmp, Format::Jpeg}) {
    SCOPED_TRACE(format == Format::Bmp ? "BMP" : "JPEG");
    Bytes value;
    uint32_t width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(tarvex::splashSetting(encoded(format, 5, 3, 3, rgb), &value, &width, &height, &error)) << error;
    const Bytes pixels = pixelsOf(value, 5, 3);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      EXPECT_EQ(pixels[i + 3], 255) << "opaque";
      // Checks the first colour byte of each pixel; the source is an even grey, so the channel
      // order has no say here. BMP is lossless and must give exactly 200, while JPEG may be off by
      // up to 3.
      EXPECT_NEAR(pixels[i], 200, format == Format::Bmp ? 0 : 3);
    }
  }
}

// Through the command: the image's size in `tarvex list`, its pixels in the launcher.
TEST(Splash, LinkedLauncherCarriesAndListsTheImage) {
  ScratchDir dir;
  writeFile(dir / "b.blk", std::string("any"));
  writeFile(dir / "logo.png", encoded(Format::Png, 300, 120, 4, flat(300, 120, 4, 255)));
  const ToolResult made = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "a.exe").string(), "--launcher", kImage,
                                   "--splash", (dir / "logo.png").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const ToolResult listed = runTool({"list", (dir / "a.exe").string()});
  EXPECT_NE(listed.out.find("code page ANSI, start-up image 300 x 120, wildcards expanded\n"), std::string::npos) << listed.out;
  const ToolResult json = runTool({"list", (dir / "a.exe").string(), "--json"});
  EXPECT_NE(json.out.find("\"splash\": {\"width\": 300, \"height\": 120}"), std::string::npos) << json.out;
  // The pixels lie in the launcher's settings compressed: white, opaque, premultiplied
  // (unchanged), and the launcher is far smaller than its 144,000 bytes of raw pixels would
  // make it.
  const Bytes launcher = readFile(dir / "a.exe");
  uint64_t offset = 0, blockSize = 0;
  std::string error;
  Bytes area;
  // `area` receives the launcher's settings, which findSetting searches below; the block's offset
  // and size are asked for only because the call returns them too.
  ASSERT_TRUE(tarvex::findLauncherBlock(launcher.data(), launcher.size(), &offset, &blockSize, &error, &area)) << error;
  attached_format::SettingValue value{};
  ASSERT_TRUE(attached_format::findSetting(area.data(), area.size(), attached_format::kSettingSplash, &value));
  const Bytes pixels = pixelsOf(Bytes(value.bytes, value.bytes + value.length), 300, 120);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](unsigned char b) { return b == 255; }));
  EXPECT_LT(value.length, 2000u);
  const ToolResult bare = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "bare.exe").string(), "--launcher", kImage});
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  // `bare.exe` has the same block and launcher image but no splash, so the difference is what the
  // image costs: less than 4096 bytes.
  EXPECT_LT(launcher.size(), readFile(dir / "bare.exe").size() + 4096);
}

// `make` is a plain function pointer, so the lambdas in the table can capture nothing; it is
// called inside the running test, so no image is encoded before its row runs. `message` is the
// start of the text after the path and may stop before a part that varies.
struct BadImage {
  const char* label;
  Bytes (*make)();
  std::string message;
};

class BadSplashTest : public ::testing::TestWithParam<BadImage> {};

TEST_P(BadSplashTest, RefusedInOneLineWithoutOutput) {
  ScratchDir dir;
  writeFile(dir / "in/app.dll", std::string("x"));
  writeFile(dir / "b.blk", std::string("any"));
  // The file name has no extension, so only the contents can tell the format.
  writeFile(dir / "image", GetParam().make());
  // Both commands take --splash and must refuse the image alike; `link` starts from the block,
  // `build` from the directory `in`.
  for (const char* command : {"link", "build"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"link", (dir / "b.blk").string()};
    if (std::string(command) == "build") args = {"build", (dir / "in").string(), "--entry", "app.dll", "--no-check"};
    args.insert(args.end(), {"-o", (dir / "out.exe").string(), "--launcher", kImage, "--splash", (dir / "image").string()});
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--splash '" + (dir / "image").string() + "': " + GetParam().message), std::string::npos) << r.err;
    // Exactly one line, even where text from the image is quoted: the chunk name with a newline in
    // it must arrive as <U+000A>, or the count would be 2.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

// `keep` must not exceed the file's size: resize would then lengthen the file with zero bytes
// instead of cutting it.
Bytes cut(Bytes file, size_t keep) {
  file.resize(keep);
  return file;
}

// The size rows go one pixel past the limit of 2048, in width and in height, with the other side
// at 1, so that each side is shown to be checked on its own.
const BadImage kBadImages[] = {
    {"text", [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, "not a PNG, BMP or JPEG image"},
    {"empty", [] { return Bytes{}; }, "not a PNG, BMP or JPEG image"},
    {"icon", [] { return Bytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0}; }, "not a PNG, BMP or JPEG image"},
    {"too_wide", [] { return encoded(Format::Png, 2049, 1, 4, flat(2049, 1, 4, 9)); },
     "the image is 2049 x 1 pixels; at most 2048 x 2048 are shown"},
    {"too_tall", [] { return encoded(Format::Bmp, 1, 2049, 3, flat(1, 2049, 3, 9)); },
     "the image is 1 x 2049 pixels; at most 2048 x 2048 are shown"},
    {"png_cut", [] {
       const Bytes png = encoded(Format::Png, 40, 40, 4, randomBytes(40 * 40 * 4, 3));
       // The last 20 bytes are the 12-byte end chunk, the 4-byte checksum of the data chunk and
       // the 4-byte checksum that closes the zlib stream. The compressed pixels are all there, and
       // the file must still be refused.
       return cut(png, png.size() - 20);
     }, "the PNG image is cut short"},
    {"png_header_only", [] { return cut(encoded(Format::Png, 40, 40, 4, flat(40, 40, 4, 1)), 20); },
     "a damaged or unsupported PNG image"},
    {"bmp_cut", [] {
       const Bytes bmp = encoded(Format::Bmp, 40, 40, 3, flat(40, 40, 3, 1));
       // A row is 40 * 3 = 120 bytes and needs no padding, so taking off 100 leaves 20 bytes of
       // the last stored row.
       return cut(bmp, bmp.size() - 100);
     }, "the BMP image is cut short"},
    {"jpeg_cut", [] {
       // Noise hardly compresses, so the scan data far outweighs the tables before it and half the
       // file ends inside the scan.
       const Bytes jpeg = encoded(Format::Jpeg, 40, 40, 3, randomBytes(40 * 40 * 3, 4));
       return cut(jpeg, jpeg.size() / 2);
     }, "the JPEG image is cut short"},
    {"jpeg_huffman_table_of_2040_codes", [] { return testimages::jpegWithHuffmanCodes(2040); },
     "a damaged JPEG image (a Huffman table of 2040 codes; at most 256)"},
    {"jpeg_10000_scans", [] { return testimages::jpeg(2048, 2048, 4, true, 10000); },
     "the progressive JPEG image has more than 100 scans"},
    {"png_1x1_inflating_to_64_mib", [] { return testimages::pngInflatingTo(1, 1, 64u << 20); },
     "a damaged PNG image (decoding it needs more than the "},
    {"png_chunk_named_with_a_newline", [] { return testimages::pngWithChunk("\n::e"); },
     "a damaged or unsupported PNG image (<U+000A>::e PNG chunk not known)"},
    {"png_damaged", [] {
       Bytes png = encoded(Format::Png, 40, 40, 4, randomBytes(40 * 40 * 4, 5));
       // The signature, the header chunk and the start of the data chunk take the first 41 bytes,
       // so 60 lies within the compressed pixels; the last 40 bytes stay too. The chunk layout
       // therefore remains whole and only the data is broken. The cast keeps the low byte: 60 * 7
       // = 420 is stored as 164.
       for (size_t i = 60; i < png.size() - 40; ++i) png[i] = static_cast<unsigned char>(i * 7);
       return png;
     }, "a damaged or unsupported PNG image"},
};

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Splash, BadSplashTest, ::testing::ValuesIn(kBadImages),
                         [](const auto& info) { return std::string(info.param.label); });

// The start-up image setting's decoder, shared by the launcher and `tarvex list`: only a size
// in bounds over exactly one whole frame of exactly its pixels is an image.
Bytes framed(uint32_t width, uint32_t height, const Bytes& frame) {
  // encodeSplashHeader writes into bytes that must already exist, hence the size given here.
  // Nothing compares the width and height with the frame, which lets the rows below pair them
  // wrongly on purpose.
  Bytes value(attached_format::kSplashHeaderSize);
  attached_format::encodeSplashHeader(value.data(), width, height);
  value.insert(value.end(), frame.begin(), frame.end());
  return value;
}

Bytes frameOf(const Bytes& pixels, bool declareSize) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With the flag at 0 the header leaves the size out, although zstd knows it from getting the
  // whole input in one call.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  Bytes frame(ZSTD_compressBound(pixels.size()));
  // Without its size the frame is written as a stream would write it.
  ZSTD_inBuffer in = {pixels.data(), pixels.size(), 0};
  ZSTD_outBuffer out = {frame.data(), frame.size(), 0};
  if (declareSize) ZSTD_CCtx_setPledgedSrcSize(context, pixels.size());
  // 0 means that the frame is finished and flushed; ZSTD_compressBound gives enough room for that
  // in a single call. A positive result would be bytes still waiting, or an error code.
  EXPECT_EQ(ZSTD_compressStream2(context, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

TEST(SplashSetting, OnlyASizeOverExactlyItsFrameDecodes) {
  // Declares 4 * 4 * 4 = 64 bytes. The row that claims 5 x 4 needs 80 and must fail on that
  // difference, though its frame is intact.
  const Bytes frame = frameOf(flat(4, 4, 4, 7), true);
  Bytes twoFrames = frame;
  twoFrames.insert(twoFrames.end(), frame.begin(), frame.end());
  // zstd accepts such a frame but gets no content from it, so a decoder that asks only whether the
  // frame is valid would let it through.
  Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  // The header still declares 64 bytes, so comparing the declared size alone would miss the lost
  // byte; the frame's own end has to be found.
  Bytes shortFrame(frame.begin(), frame.end() - 1);
  Bytes longFrame = frame;
  longFrame.push_back(0);
  const struct {
    const char* label;
    Bytes value;
    bool decodes;
  } rows[] = {
      {"4 x 4 over its pixels", framed(4, 4, frame), true},
      {"2048 x 2048 over 4 x 4 pixels", framed(2048, 2048, frame), false},
      {"5 x 4 over 4 x 4 pixels", framed(5, 4, frame), false},
      {"width 0", framed(0, 4, frame), false},
      {"height 2049", framed(4, 2049, frame), false},
      {"a frame one byte short", framed(4, 4, shortFrame), false},
      {"a byte behind the frame", framed(4, 4, longFrame), false},
      {"two frames", framed(4, 4, twoFrames), false},
      {"a skippable frame", framed(4, 4, skippable), false},
      {"a frame that does not declare its size", framed(4, 4, frameOf(flat(4, 4, 4, 7), false)), false},
      {"no frame", framed(4, 4, Bytes()), false},
      {"no size", Bytes{4, 0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    attached_format::SplashView view{};
    EXPECT_EQ(attached_format::decodeSplash(row.value.data(), row.value.size(), &view), row.decodes);
    if (row.decodes) EXPECT_EQ(unpacked(view), flat(4, 4, 4, 7));
  }
}

TEST(ConsoleHidingSetting, OnlyOneByteOfAHidingDecodes) {
  // 0 to 7 covers the four values that decode, 1 to 4, and refused ones on both sides of them.
  for (unsigned char b = 0; b < 8; ++b) {
    attached_format::ConsoleHiding hiding = attached_format::ConsoleHiding::None;
    EXPECT_EQ(attached_format::decodeConsoleHiding(&b, 1, &hiding), b >= 1 && b <= 4) << int{b};
    if (b >= 1 && b <= 4) EXPECT_EQ(static_cast<unsigned>(hiding), b);
  }
  // The first byte is one that decodes on its own, so the two refusals below can come only from
  // the length, 2 and then 0.
  const unsigned char two[2] = {1, 0};
  attached_format::ConsoleHiding hiding = attached_format::ConsoleHiding::None;
  EXPECT_FALSE(attached_format::decodeConsoleHiding(two, 2, &hiding));
  EXPECT_FALSE(attached_format::decodeConsoleHiding(two, 0, &hiding));
}

// A launcher whose marker names launcher settings version 1 kept its windowed settings in
// RCDATA resources 101 and 102: `list` reads them there, as that launcher does, and refuses
// such a launcher whose settings hold the later version's tags, which it would refuse.
TEST(SplashSetting, ListReadsTheResourcesOfAVersionOneLauncher) {
  const Bytes image = patched(readFile(kImage), "launcher settings version 2\n", "launcher settings version 1\n");
  // 30 and 20 are the width and height, lowest byte first. They must agree with the 30 x 20 pixels
  // packed into `frame` and with the facts expected below.
  Bytes oldSplash = {'T', 'V', 'X', 'S', 'P', 'L', 'Z', '1', 30, 0, 0, 0, 20, 0, 0, 0};
  const Bytes frame = frameOf(flat(30, 20, 4, 255), true);
  oldSplash.insert(oldSplash.end(), frame.begin(), frame.end());
  tarvex::LauncherSettings settings;
  // Carried into the launcher as the icon's resources are.
  settings.icon = {tarvex::Resource{tarvex::kRtRcData, 101, tarvex::kResourceLanguage, Bytes{2}},
                   tarvex::Resource{tarvex::kRtRcData, 102, tarvex::kResourceLanguage, oldSplash}};
  const Bytes block = {'a', 'n', 'y'};
  Bytes launcher;
  std::string error;
  ASSERT_TRUE(tarvex::makeLauncher(image, block.data(), block.size(), settings, &launcher, &error)) << error;
  tarvex::LauncherFacts facts;
  ASSERT_TRUE(tarvex::readLauncherFacts(launcher.data(), launcher.size(), &facts, &error)) << error;
  EXPECT_EQ(facts.consoleHiding, attached_format::ConsoleHiding::HideLate);
  EXPECT_TRUE(facts.hasSplash);
  EXPECT_EQ(facts.splashWidth, 30u);
  EXPECT_EQ(facts.splashHeight, 20u);

  // The same resources in a launcher of this version are none of its settings.
  ASSERT_TRUE(tarvex::makeLauncher(readFile(kImage), block.data(), block.size(), settings, &launcher, &error)) << error;
  // `facts` still holds the first launcher's values, so the two checks below also show that
  // reading replaces them.
  ASSERT_TRUE(tarvex::readLauncherFacts(launcher.data(), launcher.size(), &facts, &error)) << error;
  EXPECT_EQ(facts.consoleHiding, attached_format::ConsoleHiding::None);
  EXPECT_FALSE(facts.hasSplash);

  // Here the hiding goes in as a real setting instead of a resource. makeLauncher writes it into
  // the version 1 image without complaint; the refusal comes when the launcher is read.
  tarvex::LauncherSettings later;
  later.consoleHiding = attached_format::ConsoleHiding::HideLate;
  ASSERT_TRUE(tarvex::makeLauncher(image, block.data(), block.size(), later, &launcher, &error)) << error;
  EXPECT_FALSE(tarvex::readLauncherFacts(launcher.data(), launcher.size(), &facts, &error));
  EXPECT_EQ(error, "damaged launcher: the launcher settings hold a setting this launcher does not know");
}

// The launcher image imports neither USER32 nor GDI32: a launcher without a start-up image
// never loads them in its parent.
TEST(Splash, LauncherImageImportsNoWindowingLibrary) {
  // Needs the MinGW objdump on the PATH. `2>&1` brings its error messages into `out`, so a failing
  // assertion prints them.
  FILE* pipe = popen(("x86_64-w64-mingw32-objdump -p '" + kImage + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // A missing or failing objdump must stop the test here: its output would name no library at all,
  // and the two checks for absent ones would pass. The pipe is read to its end first.
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::string lower = out;
  // The case of DLL names in an import table varies. The inner cast matters because tolower is
  // undefined for negative values other than EOF, which a plain char can hold.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Shows that the imports were listed, and in this wording; without it a change in objdump's
  // format would make the two checks below pass for nothing.
  ASSERT_NE(lower.find("dll name: kernel32.dll"), std::string::npos) << out;
  EXPECT_EQ(lower.find("dll name: user32.dll"), std::string::npos) << out;
  EXPECT_EQ(lower.find("dll name: gdi32.dll"), std::string::npos) << out;
}

}  // namespace
