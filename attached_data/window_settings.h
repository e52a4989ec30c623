#pragma once
// The settings of windowed applications that the tool writes into a launcher and the launcher
// reads at run time: each is an RCDATA resource of its own, present only when set, so a
// launcher made without them carries no trace of them. The launcher finds them with
// FindResourceW in its own image (KERNEL32 alone) and trusts nothing else. Portable C++,
// shared by the tool and the launcher.
//
// Console hiding (RCDATA kConsoleHidingResource): one byte, a ConsoleHiding value.
//
// Start-up image (RCDATA kSplashResource):
//   offset  size  content
//   0       8     magic "TVXSPLZ1"
//   8       4     width in pixels (u32 LE), 1 to kSplashMaxSide
//   12      4     height in pixels (u32 LE), 1 to kSplashMaxSide
//   16      rest  one zstd frame that declares its content size, w*h*4 bytes: the pixels, rows
//                 from the top, each pixel blue, green, red, alpha with the colour already
//                 multiplied by alpha (what UpdateLayeredWindow takes)
// Compressed, because raw pixels would make every launcher w*h*4 bytes larger (a 3 KB PNG of
// 480 x 320 gave 614,400 bytes); the launcher decodes them straight into its bitmap.
#include <cstdint>
#include <cstring>

#include "attached_data/format.h"

namespace attached_format {

constexpr uint16_t kRcDataType = 10;
constexpr uint16_t kConsoleHidingResource = 101;
constexpr uint16_t kSplashResource = 102;

enum class ConsoleHiding : uint8_t { None = 0, HideEarly = 1, HideLate = 2, MinimizeEarly = 3, MinimizeLate = 4 };

// The setting's byte, or None for anything that is not exactly one known value.
inline ConsoleHiding decodeConsoleHiding(const unsigned char* data, uint64_t size) {
  if (data == nullptr || size != 1 || data[0] > 4) return ConsoleHiding::None;
  return static_cast<ConsoleHiding>(data[0]);
}

constexpr unsigned char kSplashMagic[8] = {'T', 'V', 'X', 'S', 'P', 'L', 'Z', '1'};
constexpr uint32_t kSplashHeaderSize = 16;
constexpr uint32_t kSplashMaxSide = 2048;

struct SplashView {
  uint32_t width;
  uint32_t height;
  const unsigned char* frame;  // the compressed pixels: one zstd frame
  uint64_t frameSize;
};

// The pixels' size once decoded.
inline uint64_t splashPixelBytes(const SplashView& view) { return uint64_t{view.width} * view.height * 4; }

// False for anything but the header above followed by at least a frame's magic number (the
// frame itself is checked where it is decoded: its declared size must be the pixels').
inline bool decodeSplash(const unsigned char* data, uint64_t size, SplashView* view) {
  const LeFields fields{data, size};
  uint32_t width = 0, height = 0;
  if (data == nullptr || !fields.u32(8, &width) || !fields.u32(12, &height)) return false;
  if (std::memcmp(data, kSplashMagic, sizeof kSplashMagic) != 0) return false;
  if (width == 0 || height == 0 || width > kSplashMaxSide || height > kSplashMaxSide) return false;
  if (size < kSplashHeaderSize + 4 || readLe32(data + kSplashHeaderSize) != 0xFD2FB528u) return false;
  *view = {width, height, data + kSplashHeaderSize, size - kSplashHeaderSize};
  return true;
}

inline void encodeSplashHeader(unsigned char* out, uint32_t width, uint32_t height) {
  std::memcpy(out, kSplashMagic, sizeof kSplashMagic);
  writeLe32(out + 8, width);
  writeLe32(out + 12, height);
}

}  // namespace attached_format
