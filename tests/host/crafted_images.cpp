#include "tests/host/crafted_images.h"

#include <algorithm>

namespace testimages {

namespace {

void putBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
void putBe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

uint32_t crc32(const unsigned char* data, size_t size, uint32_t crc = 0) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t adler32(const Bytes& data) {
  uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void chunk(Bytes& out, const std::string& type, const Bytes& data) {
  putBe32(out, static_cast<uint32_t>(data.size()));
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  putBe32(out, crc32(body.data(), body.size()));
}

Bytes pngFile(uint32_t width, uint32_t height, int colourType, int depth, bool interlaced,
              const std::vector<Bytes>& beforeData, const Bytes& zlib) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  putBe32(header, width);
  putBe32(header, height);
  header.insert(header.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colourType), 0, 0,
                               static_cast<unsigned char>(interlaced ? 1 : 0)});
  chunk(out, "IHDR", header);
  for (const Bytes& extra : beforeData) out.insert(out.end(), extra.begin(), extra.end());
  if (colourType == 3) {
    Bytes palette;
    for (int i = 0; i < 256 * 3; ++i) palette.push_back(static_cast<unsigned char>(i * 7));
    chunk(out, "PLTE", palette);
  }
  chunk(out, "IDAT", zlib);
  chunk(out, "IEND", {});
  return out;
}

// A zlib stream holding `raw` in stored blocks.
Bytes zlibStored(const Bytes& raw) {
  Bytes out = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    out.push_back(at + n == raw.size() ? 1 : 0);
    out.push_back(static_cast<unsigned char>(n));
    out.push_back(static_cast<unsigned char>(n >> 8));
    out.push_back(static_cast<unsigned char>(~n));
    out.push_back(static_cast<unsigned char>(~n >> 8));
    out.insert(out.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
  } while (at < raw.size());
  putBe32(out, adler32(raw));
  return out;
}

// Deflate's bits, least significant first; Huffman codes go in most significant bit first.
struct BitWriter {
  Bytes out;
  uint32_t bits = 0;
  int count = 0;
  void put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      bits |= ((value >> i) & 1) << count;
      if (++count == 8) {
        out.push_back(static_cast<unsigned char>(bits));
        bits = 0;
        count = 0;
      }
    }
  }
  void code(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1, 1);
  }
  Bytes finish() {
    if (count > 0) out.push_back(static_cast<unsigned char>(bits));
    return out;
  }
};

// A zlib stream of `size` zero bytes (at least one) in one block of the fixed codes: a literal
// zero, then copies of 258 bytes at distance 1, thirteen bits each.
Bytes zlibZeros(uint64_t size) {
  BitWriter w;
  w.put(1, 1);       // the last block
  w.put(1, 2);       // of the fixed codes
  w.code(0x30, 8);   // literal 0
  uint64_t left = size - 1;
  while (left >= 258) {
    w.code(0xC5, 8);  // length 258 (code 285)
    w.code(0, 5);     // distance 1
    left -= 258;
  }
  for (; left > 0; --left) w.code(0x30, 8);
  w.code(0, 7);  // end of block
  Bytes out = {0x78, 0x01};
  const Bytes deflated = w.finish();
  out.insert(out.end(), deflated.begin(), deflated.end());
  const uint32_t b = static_cast<uint32_t>(size % 65521);
  putBe32(out, (b << 16) | 1);
  return out;
}

void segment(Bytes& out, unsigned marker, const Bytes& data) {
  out.push_back(0xFF);
  out.push_back(static_cast<unsigned char>(marker));
  putBe16(out, static_cast<uint32_t>(data.size() + 2));
  out.insert(out.end(), data.begin(), data.end());
}

void frame(Bytes& out, unsigned marker, uint16_t width, uint16_t height, int components) {
  Bytes sof = {8};
  putBe16(sof, height);
  putBe16(sof, width);
  sof.push_back(static_cast<unsigned char>(components));
  for (int c = 0; c < components; ++c) sof.insert(sof.end(), {static_cast<unsigned char>(c + 1), 0x11, 0});
  segment(out, marker, sof);
}

void scan(Bytes& out, const std::vector<int>& components, int start, int end, int approximation) {
  Bytes sos = {static_cast<unsigned char>(components.size())};
  for (int c : components) sos.insert(sos.end(), {static_cast<unsigned char>(c + 1), 0x00});
  sos.insert(sos.end(), {static_cast<unsigned char>(start), static_cast<unsigned char>(end),
                         static_cast<unsigned char>(approximation)});
  segment(out, 0xDA, sos);
}

}  // namespace

Bytes png(uint32_t width, uint32_t height, int colourType, int depth, bool interlaced, uint32_t seed) {
  const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  Bytes raw;
  uint32_t state = seed * 2654435761u + 1;
  const auto rows = [&](uint32_t w, uint32_t h) {
    const size_t rowBytes = (static_cast<size_t>(w) * channels * depth + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
      raw.push_back(0);  // no filter
      for (size_t i = 0; i < rowBytes; ++i) {
        state = state * 1103515245u + 12345u;
        raw.push_back(static_cast<unsigned char>(state >> 16));
      }
    }
  };
  if (!interlaced) {
    rows(width, height);
  } else {
    static const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : passes) {
      const uint32_t w = width > p[0] ? (width - p[0] + p[2] - 1) / p[2] : 0;
      const uint32_t h = height > p[1] ? (height - p[1] + p[3] - 1) / p[3] : 0;
      if (w > 0 && h > 0) rows(w, h);
    }
  }
  return pngFile(width, height, colourType, depth, interlaced, {}, zlibStored(raw));
}

Bytes pngInflatingTo(uint32_t width, uint32_t height, uint64_t inflated) {
  return pngFile(width, height, 6, 8, true, {}, zlibZeros(inflated));
}

Bytes pngWithChunk(const std::string& type) {
  Bytes unknown;
  chunk(unknown, type, {0});
  return pngFile(1, 1, 6, 8, false, {unknown}, zlibStored({0, 1, 2, 3, 4}));
}

Bytes jpeg(uint16_t width, uint16_t height, int components, bool progressive, int scans) {
  Bytes out = {0xFF, 0xD8};
  Bytes quantisation = {0};
  quantisation.insert(quantisation.end(), 64, 1);
  segment(out, 0xDB, quantisation);
  frame(out, progressive ? 0xC2 : 0xC0, width, height, components);
  // One code of two bits in each table: DC differences of eleven bits, AC values of one.
  Bytes huffman = {0x00, 0, 1};
  huffman.insert(huffman.end(), 14, 0);
  huffman.push_back(0x0B);
  huffman.insert(huffman.end(), {0x10, 0, 1});
  huffman.insert(huffman.end(), 14, 0);
  huffman.push_back(0x01);
  segment(out, 0xC4, huffman);
  std::vector<int> all;
  for (int c = 0; c < components; ++c) all.push_back(c);
  for (int n = 0; n < scans; ++n) {
    if (!progressive) scan(out, all, 0, 63, 0);
    else if (n == 0) scan(out, all, 0, 0, 0);
    else scan(out, {(n - 1) % components}, 1, 63, 0);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

Bytes jpegWithHuffmanCodes(int codes) {
  Bytes out = {0xFF, 0xD8};
  Bytes quantisation = {0};
  quantisation.insert(quantisation.end(), 64, 1);
  segment(out, 0xDB, quantisation);
  Bytes huffman = {0x00};
  Bytes counts(16, 0);
  for (int left = codes, i = 15; left > 0 && i >= 0; --i) {
    counts[i] = static_cast<unsigned char>(std::min(left, 255));
    left -= counts[i];
  }
  huffman.insert(huffman.end(), counts.begin(), counts.end());
  for (int i = 0; i < codes; ++i) huffman.push_back(static_cast<unsigned char>(i));
  segment(out, 0xC4, huffman);
  frame(out, 0xC0, 8, 8, 1);
  scan(out, {0}, 0, 63, 0);
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace testimages
