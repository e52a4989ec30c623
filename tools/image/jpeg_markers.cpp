#include "tools/image/jpeg_markers.h"

#include <cstdint>

namespace tarvex {

namespace {

// The decoder's byte reader: zero past the end of the file.
struct Reader {
  const unsigned char* data;
  size_t size;
  size_t at = 0;

  bool atEnd() const { return at >= size; }
  unsigned get8() { return at < size ? data[at++] : (at++, 0u); }
  unsigned get16() {
    const unsigned high = get8();
    return (high << 8) | get8();
  }
  void skip(size_t n) { at = at >= size || n >= size - at ? size : at + n; }
};

constexpr unsigned kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4;

bool isFrame(unsigned m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }
bool isRestart(unsigned m) { return m >= 0xD0 && m <= 0xD7; }
// The segments the decoder reads by their length besides frames and scans: quantisation
// tables, the restart interval, the number of lines, application data and comments.
bool isSkipped(unsigned m) { return m == 0xDB || m == 0xDD || m == 0xDC || (m >= 0xE0 && m <= 0xEF) || m == 0xFE; }

// The next marker between segments: bytes other than 0xFF are passed over (the decoder does
// so before the frame and refuses them after it), 0xFF fill bytes too. 0 at the end.
unsigned nextMarker(Reader* r) {
  while (!r->atEnd()) {
    if (r->get8() != 0xFF) continue;
    unsigned m = 0xFF;
    while (m == 0xFF && !r->atEnd()) m = r->get8();
    if (m != 0xFF) return m;
  }
  return 0;
}

// Past the entropy-coded data of a scan: to the first marker that is neither a stuffed 0xFF
// (0xFF 0x00) nor a restart marker, which the decoder reads through. 0 at the end.
unsigned markerAfterScan(Reader* r) {
  while (!r->atEnd()) {
    if (r->get8() != 0xFF) continue;
    unsigned m = 0xFF;
    while (m == 0xFF && !r->atEnd()) m = r->get8();
    if (m != 0 && m != 0xFF && !isRestart(m)) return m;
  }
  return 0;
}

// The Huffman tables of one segment, each read as the decoder reads it: a class and number,
// sixteen counts, then as many values as the counts add up to; each one read is marked in
// `defined` (by class, DC 0 or AC 1, and number). False where a table declares more codes
// than 256 (`codes` says how many); `stop` where the decoder refuses the segment.
bool checkHuffmanTables(Reader* r, bool defined[2][4], size_t* codes, bool* stop) {
  long left = static_cast<long>(r->get16()) - 2;
  while (left > 0) {
    const unsigned q = r->get8();
    if ((q >> 4) > 1 || (q & 15) > 3) {
      *stop = true;
      return true;
    }
    size_t n = 0;
    for (int i = 0; i < 16; ++i) n += r->get8();
    if (n > 256) {
      *codes = n;
      return false;
    }
    defined[q >> 4][q & 15] = true;
    r->skip(n);
    left -= 17 + static_cast<long>(n);
  }
  *stop = left != 0;
  return true;
}

}  // namespace

bool checkJpegMarkers(const unsigned char* file, size_t size, std::string* error) {
  Reader r{file, size};
  if (nextMarker(&r) != kSoi) return true;
  bool framed = false, progressive = false;
  bool defined[2][4] = {};
  size_t scans = 0;
  unsigned m = nextMarker(&r);
  while (m != 0 && m != kEoi) {
    if (m == kDht) {
      size_t codes = 0;
      bool stop = false;
      if (!checkHuffmanTables(&r, defined, &codes, &stop)) {
        *error = "a damaged JPEG image (a Huffman table of " + std::to_string(codes) + " codes; at most 256)";
        return false;
      }
      if (stop) return true;
    } else if (isSkipped(m)) {
      const unsigned length = r.get16();
      if (length < 2) return true;
      r.skip(length - 2);
    } else if (isFrame(m) && !framed) {
      framed = true;
      progressive = m == 0xC2;
      const unsigned length = r.get16();
      if (length < 2) return true;
      r.skip(length - 2);
    } else if (m == kSos && framed) {
      const size_t most = progressive ? kJpegMaxProgressiveScans : kJpegMaxSequentialScans;
      if (++scans > most) {
        *error = std::string("the ") + (progressive ? "progressive" : "sequential") + " JPEG image has more than " +
                 std::to_string(most) + " scans";
        return false;
      }
      const size_t header = r.at;
      const unsigned length = r.get16();
      const unsigned count = r.get8();
      if (length < 2 || count < 1 || count > 4 || length != 6 + 2 * count) return true;  // refused by the decoder
      unsigned selectors[4];
      for (unsigned i = 0; i < count; ++i) {
        r.get8();
        selectors[i] = r.get8();
      }
      const unsigned start = r.get8();
      r.get8();
      const unsigned high = r.get8() >> 4;
      // The tables the decoder reads this scan with: both in a sequential scan; in a
      // progressive one the DC table in a first DC scan, the AC table in an AC scan.
      const bool dc = !progressive || (start == 0 && high == 0);
      const bool ac = !progressive || start != 0;
      for (unsigned i = 0; i < count; ++i) {
        const unsigned dcTable = selectors[i] >> 4, acTable = selectors[i] & 15;
        if (dcTable > 3 || acTable > 3) return true;  // refused by the decoder
        // The decoder would read a table it never filled: memory it did not initialise.
        if ((dc && !defined[0][dcTable]) || (ac && !defined[1][acTable])) {
          *error = "a damaged JPEG image (a scan uses a Huffman table that no segment before it defines)";
          return false;
        }
      }
      r.at = header;
      r.skip(length);
      m = markerAfterScan(&r);
      continue;
    } else {
      return true;  // a marker the decoder refuses here
    }
    m = nextMarker(&r);
  }
  return true;
}

}  // namespace tarvex
