#pragma once
// The settings of windowed applications that the tool writes into a launcher and the launcher
// reads at run time: two of the launcher's tagged settings (attached_data/launcher_settings.h),
// each present only when set, so that a launcher made without them carries no trace of them.
// They lie in the block section with the others, and the launcher takes them from there alone:
// one check of the settings area, against the image as the loader mapped it, covers them, and
// the launcher reads no resource of its own. These are their values' layouts and decoders, for
// the launcher and for `tarvex list` alike, which refuse the same values. Portable C++, shared
// by the tool and the launcher.
//
// Console hiding (kSettingConsoleHiding): one byte, a ConsoleHiding value other than None.
//
// Start-up image (kSettingSplash):
//   offset  size  content
//   0       4     width in pixels (u32 LE), 1 to kSplashMaxSide
//   4       4     height in pixels (u32 LE), 1 to kSplashMaxSide
//   8       rest  one zstd frame, and nothing behind it, that declares its content size,
//                 width * height * 4 bytes: the pixels, rows from the top, each pixel blue,
//                 green, red, alpha with the colour already multiplied by alpha (what
//                 UpdateLayeredWindow takes)
// Compressed, because raw pixels would make every launcher w*h*4 bytes larger (a 3 KB PNG of
// 480 x 320 gave 614,400 bytes); the launcher decodes them straight into its bitmap.
#include <zstd.h>

#include <cstdint>

#include "attached_data/format.h"

namespace attached_format {

enum class ConsoleHiding : uint8_t { None = 0, HideEarly = 1, HideLate = 2, MinimizeEarly = 3, MinimizeLate = 4 };

// The console hiding setting's value; false for anything but one byte of a value that hides
// or minimizes (the tool writes no setting for None).
inline bool decodeConsoleHiding(const unsigned char* data, uint64_t size, ConsoleHiding* hiding) {
  if (data == nullptr || size != 1 || data[0] < 1 || data[0] > 4) return false;
  *hiding = static_cast<ConsoleHiding>(data[0]);
  return true;
}

constexpr uint32_t kSplashHeaderSize = 8;
constexpr uint32_t kSplashMaxSide = 2048;

struct SplashView {
  uint32_t width;
  uint32_t height;
  const unsigned char* frame;  // the compressed pixels: one zstd frame
  uint64_t frameSize;
};

// The pixels' size once decoded.
inline uint64_t splashPixelBytes(const SplashView& view) { return uint64_t{view.width} * view.height * 4; }

// The start-up image setting's value; false unless it is the layout above: a size in bounds,
// and exactly one whole frame whose header declares exactly that size's pixels. Reads the
// frame's header and its blocks' headers, never past `size`; what the blocks hold is checked
// where they are decoded.
inline bool decodeSplash(const unsigned char* data, uint64_t size, SplashView* view) {
  const LeFields fields{data, size};
  uint32_t width = 0, height = 0;
  if (data == nullptr || !fields.u32(0, &width) || !fields.u32(4, &height)) return false;
  if (width == 0 || height == 0 || width > kSplashMaxSide || height > kSplashMaxSide) return false;
  const SplashView found = {width, height, data + kSplashHeaderSize, size - kSplashHeaderSize};
  if (found.frameSize < 4 || readLe32(found.frame) != 0xFD2FB528u) return false;  // a frame, not a skippable one
  const size_t frameSize = static_cast<size_t>(found.frameSize);
  if (found.frameSize != frameSize || ZSTD_getFrameContentSize(found.frame, frameSize) != splashPixelBytes(found))
    return false;
  const size_t whole = ZSTD_findFrameCompressedSize(found.frame, frameSize);
  if (ZSTD_isError(whole) || whole != frameSize) return false;
  *view = found;
  return true;
}

inline void encodeSplashHeader(unsigned char* out, uint32_t width, uint32_t height) {
  writeLe32(out, width);
  writeLe32(out + 4, height);
}

}  // namespace attached_format
