// --splash: PNG, BMP and JPEG files (written here by stb's encoder) decoded into the launcher
// as premultiplied BGRA pixels and listed with their size; files that are no image, too large,
// cut short, or crafted to make the decoder write past its arrays, take minutes or gigabytes
// refused in one line with nothing written. The launcher image itself imports no
// windowing library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <zstd.h>

#include <algorithm>

#include "attached_data/window_settings.h"
#include "tests/host/crafted_images.h"
#include "tests/host/support.h"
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

const std::string kImage = TARVEX_TEST_LAUNCHER_IMAGE;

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
    case Format::Png: stbi_write_png_to_func(collect, &out, width, height, channels, pixels.data(), width * channels); break;
    case Format::Bmp: stbi_write_bmp_to_func(collect, &out, width, height, channels, pixels.data()); break;
    case Format::Jpeg: stbi_write_jpg_to_func(collect, &out, width, height, channels, pixels.data(), 95); break;
  }
  EXPECT_FALSE(out.empty());
  return out;
}

Bytes flat(int width, int height, int channels, unsigned char value) {
  return Bytes(static_cast<size_t>(width) * height * channels, value);
}

// The pixels of a splash resource: one zstd frame that declares exactly their size.
Bytes unpacked(const attached_format::SplashView& view) {
  const uint64_t declared = ZSTD_getFrameContentSize(view.frame, view.frameSize);
  EXPECT_EQ(declared, attached_format::splashPixelBytes(view));
  Bytes pixels(static_cast<size_t>(attached_format::splashPixelBytes(view)));
  EXPECT_EQ(ZSTD_decompress(pixels.data(), pixels.size(), view.frame, view.frameSize), pixels.size());
  return pixels;
}

// The pixels of the splash resource, checked against its header.
Bytes pixelsOf(const tarvex::Resource& resource, uint32_t width, uint32_t height) {
  EXPECT_EQ(resource.type, 10);
  EXPECT_EQ(resource.id, attached_format::kSplashResource);
  attached_format::SplashView view;
  EXPECT_TRUE(attached_format::decodeSplash(resource.data.data(), resource.data.size(), &view));
  EXPECT_EQ(view.width, width);
  EXPECT_EQ(view.height, height);
  return unpacked(view);
}

TEST(Splash, PngPixelsArePremultipliedBgra) {
  // Red opaque, green half transparent, blue a quarter, white transparent; a second row alike.
  const Bytes rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 255, 255, 255, 0,
                      10, 20, 30, 255, 200, 100, 50, 51, 255, 255, 255, 255, 1, 2, 3, 1};
  tarvex::Resource resource;
  uint32_t width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(tarvex::splashResource(encoded(Format::Png, 4, 2, 4, rgba), &resource, &width, &height, &error)) << error;
  EXPECT_EQ(pixelsOf(resource, 4, 2),
            (Bytes{0, 0, 255, 255, 0, 128, 0, 128, 64, 0, 0, 64, 0, 0, 0, 0,
                   30, 20, 10, 255, 10, 20, 40, 51, 255, 255, 255, 255, 0, 0, 0, 1}));
}

// Bytes behind a PNG's end chunk are left alone, as every reader leaves them.
TEST(Splash, BytesBehindThePngsEndAreIgnored) {
  Bytes png = encoded(Format::Png, 3, 3, 4, flat(3, 3, 4, 255));
  png.insert(png.end(), {'t', 'a', 'i', 'l'});
  tarvex::Resource resource;
  uint32_t width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(tarvex::splashResource(png, &resource, &width, &height, &error)) << error;
  EXPECT_EQ(pixelsOf(resource, 3, 3), flat(3, 3, 4, 255));
}

TEST(Splash, BmpAndJpegDecodeOpaque) {
  const Bytes rgb = flat(5, 3, 3, 200);
  for (Format format : {Format::Bmp, Format::Jpeg}) {
    SCOPED_TRACE(format == Format::Bmp ? "BMP" : "JPEG");
    tarvex::Resource resource;
    uint32_t width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(tarvex::splashResource(encoded(format, 5, 3, 3, rgb), &resource, &width, &height, &error)) << error;
    const Bytes pixels = pixelsOf(resource, 5, 3);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      EXPECT_EQ(pixels[i + 3], 255) << "opaque";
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
  // The pixels lie in the launcher compressed: white, opaque, premultiplied (unchanged), and
  // the launcher is far smaller than its 144,000 bytes of raw pixels would make it.
  const Bytes launcher = readFile(dir / "a.exe");
  const Bytes magic(attached_format::kSplashMagic, attached_format::kSplashMagic + 8);
  // The last one: the launcher's code holds the magic too, to check it.
  const auto at = std::find_end(launcher.begin(), launcher.end(), magic.begin(), magic.end());
  ASSERT_NE(at, launcher.end());
  const size_t offset = static_cast<size_t>(at - launcher.begin());
  attached_format::SplashView view;
  // The resource's own length is not known here: the frame ends where zstd says.
  const size_t frameSize = ZSTD_findFrameCompressedSize(launcher.data() + offset + 16, launcher.size() - offset - 16);
  ASSERT_FALSE(ZSTD_isError(frameSize));
  ASSERT_TRUE(attached_format::decodeSplash(launcher.data() + offset, 16 + frameSize, &view));
  EXPECT_EQ(view.width, 300u);
  EXPECT_EQ(view.height, 120u);
  const Bytes pixels = unpacked(view);
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](unsigned char b) { return b == 255; }));
  EXPECT_LT(frameSize, 2000u);
  const ToolResult bare = runTool({"link", (dir / "b.blk").string(), "-o", (dir / "bare.exe").string(), "--launcher", kImage});
  ASSERT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_LT(launcher.size(), readFile(dir / "bare.exe").size() + 4096);
}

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
  writeFile(dir / "image", GetParam().make());
  for (const char* command : {"link", "build"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"link", (dir / "b.blk").string()};
    if (std::string(command) == "build") args = {"build", (dir / "in").string(), "--entry", "app.dll", "--no-check"};
    args.insert(args.end(), {"-o", (dir / "out.exe").string(), "--launcher", kImage, "--splash", (dir / "image").string()});
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--splash '" + (dir / "image").string() + "': " + GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
}

Bytes cut(Bytes file, size_t keep) {
  file.resize(keep);
  return file;
}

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
       return cut(png, png.size() - 20);
     }, "the PNG image is cut short"},
    {"png_header_only", [] { return cut(encoded(Format::Png, 40, 40, 4, flat(40, 40, 4, 1)), 20); },
     "a damaged or unsupported PNG image"},
    {"bmp_cut", [] {
       const Bytes bmp = encoded(Format::Bmp, 40, 40, 3, flat(40, 40, 3, 1));
       return cut(bmp, bmp.size() - 100);
     }, "the BMP image is cut short"},
    {"jpeg_cut", [] {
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
       for (size_t i = 60; i < png.size() - 40; ++i) png[i] = static_cast<unsigned char>(i * 7);
       return png;
     }, "a damaged or unsupported PNG image"},
};

INSTANTIATE_TEST_SUITE_P(Splash, BadSplashTest, ::testing::ValuesIn(kBadImages),
                         [](const auto& info) { return std::string(info.param.label); });

// The launcher image imports neither USER32 nor GDI32: a launcher without a start-up image
// never loads them in its parent.
TEST(Splash, LauncherImageImportsNoWindowingLibrary) {
  FILE* pipe = popen(("x86_64-w64-mingw32-objdump -p '" + kImage + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(lower.find("dll name: kernel32.dll"), std::string::npos) << out;
  EXPECT_EQ(lower.find("dll name: user32.dll"), std::string::npos) << out;
  EXPECT_EQ(lower.find("dll name: gdi32.dll"), std::string::npos) << out;
}

}  // namespace
