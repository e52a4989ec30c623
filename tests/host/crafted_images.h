#pragma once
// Image files written byte by byte for the start-up image's tests, in the shapes that cost a
// decoder most: PNGs of any colour type, depth and interlacing (their data stored, not
// compressed, or data that inflates far past what the header's size needs), and JPEGs whose
// scans carry no entropy-coded data at all, which a decoder reads as zero bits.
#include <cstdint>
#include <string>
#include <vector>

namespace testimages {

using Bytes = std::vector<unsigned char>;

// A PNG of `width` x `height` pixels: colour type (0 grey, 2 RGB, 3 palette, 4 grey and
// alpha, 6 RGBA), bits per channel, Adam7 interlacing or none; pseudo-random pixels from
// `seed`, stored in a zlib stream without compression.
Bytes png(uint32_t width, uint32_t height, int colourType, int depth, bool interlaced, uint32_t seed);

// A PNG whose header says `width` x `height` (8-bit RGBA, interlaced) and whose one IDAT
// chunk inflates to `inflated` zero bytes, whatever the header needs.
Bytes pngInflatingTo(uint32_t width, uint32_t height, uint64_t inflated);

// A PNG of 1 x 1 pixels with a critical chunk of the type `type` (four bytes) before its
// data, which no decoder knows.
Bytes pngWithChunk(const std::string& type);

// A JPEG of `width` x `height` pixels and `components` components (1, 3 or 4), progressive
// or sequential, of `scans` scans, each without data: for a progressive one a first scan of
// the DC coefficients of all components, then scans of all AC coefficients of one component
// after the other; for a sequential one, scans of every coefficient of all components. Its
// Huffman tables give every coefficient a value.
Bytes jpeg(uint16_t width, uint16_t height, int components, bool progressive, int scans);

// A small sequential JPEG whose one Huffman table declares `codes` codes, at most 4080
// (sixteen lengths of at most 255 codes each), the longest lengths filled first.
Bytes jpegWithHuffmanCodes(int codes);

}  // namespace testimages
