#pragma once
// Attached data blocks for tests, well formed or broken on purpose: index entries, zstd frames
// and skippable frames, and the block around them. The one builder of hand-made blocks, in
// portable C++ over libzstd: the host program that writes the test launchers' blocks, the host
// tool's tests, the Windows tests that unpack blocks held in memory and the benchmark
// programs' tests all build theirs here.
#include <zstd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "attached_data/format.h"

namespace testblocks {

using Bytes = std::string;

inline Bytes le16(uint16_t v) {
  Bytes b(2, '\0');
  attached_format::writeLe16(reinterpret_cast<unsigned char*>(&b[0]), v);
  return b;
}
inline Bytes le32(uint32_t v) {
  Bytes b(4, '\0');
  attached_format::writeLe32(reinterpret_cast<unsigned char*>(&b[0]), v);
  return b;
}
inline Bytes le64(uint64_t v) {
  Bytes b(8, '\0');
  attached_format::writeLe64(reinterpret_cast<unsigned char*>(&b[0]), v);
  return b;
}

// The UTF-16 units of an ASCII text.
inline std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Units as UTF-16LE bytes, without a terminator.
inline Bytes unitBytes(const std::u16string& units) {
  Bytes b;
  for (char16_t u : units) b += le16(static_cast<uint16_t>(u));
  return b;
}

// One index entry: flags, file size, the name and its NUL unit.
inline Bytes entry(uint32_t flags, uint64_t fileSize, const std::u16string& name) {
  return le32(flags) + le64(fileSize) + unitBytes(name) + le16(0);
}

// One index entry with a second name after the name (the flags should hold 2 for a reader to
// look for it).
inline Bytes entry(uint32_t flags, uint64_t fileSize, const std::u16string& name,
                   const std::u16string& secondName) {
  return entry(flags, fileSize, name) + unitBytes(secondName) + le16(0);
}

struct FrameOptions {
  int level = 3;
  bool checksum = false;
  bool contentSize = false;  // the frame header states the content size
  int windowLog = 17;        // 0: the library's choice for the level
  // When non-zero, the frame header's window descriptor is replaced by this byte (the frame
  // must then be written without content size, so that the header carries one).
  unsigned char windowDescriptor = 0;
};

// One zstd frame holding `content`.
inline Bytes frame(const Bytes& content, const FrameOptions& options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) throw std::runtime_error("no zstd compression context");
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.contentSize ? 1 : 0);
  if (options.windowLog != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  Bytes out(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress2(context, &out[0], out.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  if (options.windowDescriptor != 0) {
    // Magic (4 bytes), frame header descriptor, window descriptor: present because the frame
    // has no content size and so is not a single segment.
    const unsigned char descriptor = static_cast<unsigned char>(out[4]);
    if ((descriptor & 0x20) != 0) throw std::runtime_error("frame without a window descriptor");
    out[5] = static_cast<char>(options.windowDescriptor);
  }
  return out;
}

// A skippable frame (magic 0x184D2A50 + variant) around `payload`.
inline Bytes skippableFrame(const Bytes& payload, unsigned variant = 0) {
  return le32(0x184D2A50u + (variant & 0xF)) + le32(static_cast<uint32_t>(payload.size())) + payload;
}

// A block as a build tool writes it: header, index, data part, zero bytes up to the next
// multiple of 8, and that offset.
inline Bytes block(const Bytes& index, const Bytes& data) {
  Bytes b = le64(index.size()) + le64(data.size()) + index + data;
  const uint64_t trailer = attached_format::trailerOffset(b.size());
  b.append(trailer - b.size(), '\0');
  b += le64(trailer);
  return b;
}

// Overwrite the header's index size or data size of a block.
inline void setIndexSize(Bytes& block, uint64_t size) {
  attached_format::writeLe64(reinterpret_cast<unsigned char*>(&block[0]), size);
}
inline void setDataSize(Bytes& block, uint64_t size) {
  attached_format::writeLe64(reinterpret_cast<unsigned char*>(&block[8]), size);
}

// Deterministic content: `noise` does not compress (so its frames hold raw blocks), `text`
// compresses well.
inline Bytes noise(size_t size, uint32_t seed) {
  Bytes b(size, '\0');
  uint32_t s = seed == 0 ? 1 : seed;
  for (size_t i = 0; i < size; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b[i] = static_cast<char>(s >> 24);
  }
  return b;
}
inline Bytes text(size_t size, uint32_t seed) {
  static const char* const words[] = {"launcher ", "window ", "frame ", "index ", "entry ",
                                      "chunk ",    "stream ", "target ", "file ",  "data\r\n"};
  Bytes b;
  uint32_t s = seed == 0 ? 1 : seed;
  while (b.size() < size) {
    s = s * 1103515245u + 12345u;
    b += words[(s >> 16) % 10];
  }
  b.resize(size);
  return b;
}

}  // namespace testblocks
