#pragma once
// A walk over a JPEG file's markers as the decoder of start-up images will meet them, done
// before the decoder sees the file, for what the decoder itself does not check: a Huffman
// table of more codes than its arrays hold (256, the JPEG maximum), a scan that uses a
// Huffman table no segment defined (the decoder would read its tables' memory as it found
// it), and the number of scans, each of which costs a pass over the whole image however few
// bytes it takes.
//
// The walk follows the decoder's own reading: segments by their lengths, Huffman tables
// table by table as the decoder reads them (also where they run past their segment), the
// entropy-coded data after each scan header up to the next marker that is neither a stuffed
// 0xFF nor a restart. It stops, accepting, where the decoder would stop with an error of its
// own; the decoder then refuses the file itself.
#include <cstddef>
#include <string>

namespace tarvex {

// At most this many scans. A progressive file of a real image has a few dozen at most; a
// sequential one has each component in one scan, and so at most four. Every scan costs the
// decoder a pass over all the image's blocks of its components, with no data needed (the
// decoder reads zero bits past the end of a scan's data): at 2048 x 2048 about 11 ms a
// progressive scan and 56 ms a sequential one of four components.
constexpr size_t kJpegMaxProgressiveScans = 100;
constexpr size_t kJpegMaxSequentialScans = 4;

// False with a message (one line) for a JPEG (`file` starts with its start-of-image marker)
// that has a Huffman table of more than 256 codes, a scan that uses an undefined Huffman
// table, or more scans than the bounds above.
bool checkJpegMarkers(const unsigned char* file, size_t size, std::string* error);

}  // namespace tarvex
