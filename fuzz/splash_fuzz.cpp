// The start-up image's decoding path (tools/image/splash.cpp: the JPEG marker walk, the
// decoder within its memory budget, the conversion into the launcher's setting) on
// arbitrary bytes. Nothing may be read or written outside the decoder's buffers, no file may
// take more than time in proportion to its size and its header's (the fuzzer's timeout),
// none may hold more memory than its budget (the fuzzer's memory limit stands above it), and:
// - a refusal is one line with no control character (the decoder's reasons may quote bytes
//   of the file);
// - an image accepted is one the launcher shows: at most 2048 x 2048 pixels, in a setting
//   value that the launcher's reader accepts with that size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "attached_data/window_settings.h"
#include "fuzz/launcher_walk.h"
#include "tools/image/splash.h"

namespace {

// The pixels that a file's header announces, found as cheaply as the formats allow (0 where
// none is found): PNG's IHDR, BMP's info header, the first JPEG frame header.
uint64_t announcedPixels(const uint8_t* data, size_t size) {
  const auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | data[at + i];
    return v;
  };
  if (size >= 24 && data[0] == 0x89 && data[1] == 'P') return be(16, 4) * be(20, 4);
  if (size >= 26 && data[0] == 'B' && data[1] == 'M') {
    const auto le32 = [&](size_t at) { return static_cast<int64_t>(static_cast<int32_t>(
                                           data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t{data[at + 3]} << 24)); };
    const int64_t w = le32(18), h = le32(22);
    return static_cast<uint64_t>(w < 0 ? -w : w) * static_cast<uint64_t>(h < 0 ? -h : h);
  }
  for (size_t i = 0; i + 9 <= size; ++i)
    if (data[i] == 0xFF && data[i + 1] >= 0xC0 && data[i + 1] <= 0xC2) return be(i + 5, 2) * be(i + 7, 2);
  return 0;
}

// Larger images are left out: what they add is the decoder's work a pixel, which the tests
// take to the largest size; the fuzzer's time goes to the files' structures instead.
constexpr uint64_t kMaxFuzzedPixels = 512 * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzwalk::require;
  if (announcedPixels(data, size) > kMaxFuzzedPixels) return 0;
  const tarvex::Bytes file(data, data + size);
  tarvex::Bytes value;
  uint32_t width = 0, height = 0;
  std::string error;
  if (!tarvex::splashSetting(file, &value, &width, &height, &error)) {
    // One line, with nothing of the file's bytes raw in it.
    require(!error.empty());
    for (char c : error) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return 0;
  }
  require(width >= 1 && height >= 1 && width <= attached_format::kSplashMaxSide &&
          height <= attached_format::kSplashMaxSide);
  attached_format::SplashView view;
  require(attached_format::decodeSplash(value.data(), value.size(), &view));
  require(view.width == width && view.height == height);
  return 0;
}
