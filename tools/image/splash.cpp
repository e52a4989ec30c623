#include "tools/image/splash.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zstd.h>

#include "attached_data/window_settings.h"
#include "tools/block/names.h"
#include "tools/image/decode_memory.h"
#include "tools/image/jpeg_markers.h"

// Debian's header-only decoder (libstb-dev), reached through the build's own folder of links
// so that the cross compiler never sees /usr/include. Only the three formats, from memory.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 65536
// Every allocation of the decoder within the budget of its decode (decode_memory.h).
#define STBI_MALLOC(size) tarvex::decodeMalloc(size)
#define STBI_REALLOC(block, size) tarvex::decodeRealloc(block, size)
#define STBI_FREE(block) tarvex::decodeFree(block)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace tarvex {

namespace {

using attached_format::readLe16;
using attached_format::readLe32;

// The pixels' level: pictures with flat areas come to a fraction of their raw size, and a
// 2048 x 2048 image still compresses in well under a second.
constexpr int kSplashLevel = 9;

enum class Kind { None, Png, Bmp, Jpeg };

Kind kindOf(const Bytes& file) {
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() >= 8 && std::memcmp(file.data(), png, 8) == 0) return Kind::Png;
  if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') return Kind::Bmp;
  if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) return Kind::Jpeg;
  return Kind::None;
}

// The decoder fills what a cut file lacks with zeros rather than failing for some of them:
// each file must reach its own end. A PNG ends with its IEND chunk, a JPEG with its end-of-image
// marker, and an uncompressed BMP holds every row its header announces.
bool whole(const Bytes& file, Kind kind) {
  switch (kind) {
    case Kind::Png: {
      // Some writers leave bytes behind it, which every reader ignores.
      static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
      return std::search(file.begin() + 8, file.end(), iend, iend + 12) != file.end();
    }
    case Kind::Jpeg: {
      size_t end = file.size();
      while (end > 2 && file[end - 1] == 0) --end;  // some writers pad
      return end >= 4 && file[end - 2] == 0xFF && file[end - 1] == 0xD9;
    }
    case Kind::Bmp: {
      if (file.size() < 54) return false;
      const uint32_t pixels = readLe32(file.data() + 10);
      const uint32_t headerSize = readLe32(file.data() + 14);
      if (headerSize < 40) return true;  // the old core header: the decoder checks it alone
      const int32_t width = static_cast<int32_t>(readLe32(file.data() + 18));
      const int32_t height = static_cast<int32_t>(readLe32(file.data() + 22));
      const uint16_t bits = readLe16(file.data() + 28);
      const uint32_t compression = readLe32(file.data() + 30);
      if (compression != 0 && compression != 3) return true;  // run-length data: no fixed size
      const uint64_t rows = height < 0 ? uint64_t{0} - static_cast<int64_t>(height) : static_cast<uint64_t>(height);
      const uint64_t stride = (static_cast<uint64_t>(width < 0 ? 0 : width) * bits + 31) / 32 * 4;
      return uint64_t{pixels} + stride * rows <= file.size();
    }
    case Kind::None: break;
  }
  return false;
}

// What the decoder may hold while it reads the header alone.
constexpr size_t kHeaderBudget = 1 << 20;

// What the decoder may hold at once while it decodes a file of `size` bytes whose header
// says `width` x `height`. The dearest files of each kind (interlaced PNGs of four channels,
// progressive JPEGs of four components) held at most 16 bytes a pixel of 8-bit channels and
// 28 of 16-bit ones (32 are allowed), pixels counted in whole blocks of 32 x 32 as a JPEG's
// are; beside that, a PNG's compressed data, which the decoder gathers into one buffer grown
// by doubling, and a margin for its tables. A 2048 x 2048 image of 8-bit channels thus never
// takes more than 68 MiB beside a PNG's data.
size_t decodeBudget(Kind kind, size_t size, uint32_t width, uint32_t height, bool sixteenBit) {
  const size_t blocks = (static_cast<size_t>(width) + 31) / 32 * 32 * ((static_cast<size_t>(height) + 31) / 32 * 32);
  return (kind == Kind::Png ? 2 * size : 0) + (sixteenBit ? 32 : 16) * blocks + (4 << 20);
}

// The decoder's reason for a refusal, which may hold bytes of the file (the type of a PNG
// chunk it does not know), escaped for the message's one line.
std::string failureReason() { return displayUtf8(stbi_failure_reason()); }

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Png: return "PNG";
    case Kind::Bmp: return "BMP";
    case Kind::Jpeg: return "JPEG";
    case Kind::None: break;
  }
  return "image";
}

}  // namespace

bool splashSetting(const Bytes& file, Bytes* value, uint32_t* width, uint32_t* height, std::string* error) {
  const Kind kind = kindOf(file);
  if (kind == Kind::None) {
    *error = "not a PNG, BMP or JPEG image";
    return false;
  }
  if (file.size() > 0x7FFFFFFF) {
    *error = "the file is larger than 2 GiB";
    return false;
  }
  if (kind == Kind::Jpeg && !checkJpegMarkers(file.data(), file.size(), error)) return false;
  const int length = static_cast<int>(file.size());
  int x = 0, y = 0, channels = 0;
  beginDecodeBudget(kHeaderBudget);
  if (!stbi_info_from_memory(file.data(), length, &x, &y, &channels)) {
    *error = std::string("a damaged or unsupported ") + kindName(kind) + " image (" + failureReason() + ")";
    return false;
  }
  if (x <= 0 || y <= 0 || static_cast<uint32_t>(x) > attached_format::kSplashMaxSide ||
      static_cast<uint32_t>(y) > attached_format::kSplashMaxSide) {
    *error = "the image is " + std::to_string(x) + " x " + std::to_string(y) + " pixels; at most " +
             std::to_string(attached_format::kSplashMaxSide) + " x " + std::to_string(attached_format::kSplashMaxSide) +
             " are shown";
    return false;
  }
  if (!whole(file, kind)) {
    *error = std::string("the ") + kindName(kind) + " image is cut short";
    return false;
  }
  // The header's size bounds the memory that decoding may take; data that would need more
  // is damaged or crafted (a tiny image inflating to gigabytes).
  const size_t budget = decodeBudget(kind, file.size(), static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                     stbi_is_16_bit_from_memory(file.data(), length) != 0);
  const std::string shape = std::to_string(x) + " x " + std::to_string(y);
  beginDecodeBudget(budget);
  unsigned char* rgba = stbi_load_from_memory(file.data(), length, &x, &y, &channels, 4);
  if (rgba == nullptr && decodeBudgetExceeded()) {
    *error = std::string("a damaged ") + kindName(kind) + " image (decoding it needs more than the " +
             std::to_string(budget >> 20) + " MiB that " + shape + " pixels take)";
    return false;
  }
  if (rgba == nullptr) {
    *error = std::string("a damaged or unsupported ") + kindName(kind) + " image (" + failureReason() + ")";
    return false;
  }
  const uint64_t count = static_cast<uint64_t>(x) * static_cast<uint64_t>(y);
  std::vector<unsigned char> pixels(static_cast<size_t>(count * 4));
  unsigned char* out = pixels.data();
  // Red, green, blue, alpha to blue, green, red, alpha, each colour multiplied by alpha.
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = rgba + 4 * i;
    const unsigned alpha = p[3];
    out[4 * i + 0] = static_cast<unsigned char>((p[2] * alpha + 127) / 255);
    out[4 * i + 1] = static_cast<unsigned char>((p[1] * alpha + 127) / 255);
    out[4 * i + 2] = static_cast<unsigned char>((p[0] * alpha + 127) / 255);
    out[4 * i + 3] = static_cast<unsigned char>(alpha);
  }
  stbi_image_free(rgba);
  // The pixels as one zstd frame with its content size, behind the size.
  value->assign(attached_format::kSplashHeaderSize + ZSTD_compressBound(pixels.size()), 0);
  attached_format::encodeSplashHeader(value->data(), static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  const size_t packed = ZSTD_compress(value->data() + attached_format::kSplashHeaderSize,
                                      value->size() - attached_format::kSplashHeaderSize, pixels.data(),
                                      pixels.size(), kSplashLevel);
  if (ZSTD_isError(packed)) {
    *error = std::string("cannot compress the image's pixels: ") + ZSTD_getErrorName(packed);
    return false;
  }
  value->resize(attached_format::kSplashHeaderSize + packed);
  *width = static_cast<uint32_t>(x);
  *height = static_cast<uint32_t>(y);
  return true;
}

}  // namespace tarvex
