#pragma once
// The decompressed byte stream over the data part: zstd with the library's defaults (window
// limit 2^27 + 1, checksums verified where frames carry them) through a 128 KiB window. The
// compressed bytes come either from memory (the data part inside the mapped image) or from a
// file through one fixed input buffer, so that reading them touches no more memory than that
// buffer however large the data part is.
#include <windows.h>

#include <cstddef>
#include <cstdint>

// The decompressed byte stream over the data part, one per process.
struct ZSTD_DCtx_s;
struct AttachedDataStream {
  const unsigned char* input;  // the data part in memory, or the input buffer when read from a file
  uint64_t inputSize;          // the data part's size D
  uint64_t consumed;           // compressed bytes taken in so far
  HANDLE file;                 // the file the data part is read from (borrowed), or null (memory)
  uint64_t fileOffset;         // where the data part starts in that file
  uint64_t inputStart;         // the data part's offset of input[0]
  size_t inputFilled;          // bytes of the data part at input
  ZSTD_DCtx_s* context;        // null while the stream is closed
  unsigned char* window;       // attached_format::kStreamWindowSize bytes, or null
  size_t filled;               // bytes that the last decompression call produced
  size_t position;             // read position within them
  bool windowFilled;           // the last call filled the window: the decoder may hold more
  bool insideFrame;            // the last call ended inside a frame (before its checksum)
};
extern AttachedDataStream attachedDataStream;

// The size of the input buffer through which a data part in a file is read.
constexpr size_t kStreamInputSize = 131072;

// Allocates the window, then the decompression context; binds the data part in memory as the
// input. "Error, couldn't allocate memory." when either cannot be had.
void openAttachedDataStream(const unsigned char* data, uint64_t dataSize);

// The same, with the `dataSize` bytes at `offset` of the open `file` as the input, read with
// ReadFile at their offsets as the decoder needs them. The stream only borrows the handle: it
// never closes it, and whoever opened it keeps it open at least until closeAttachedDataStream.
// A read that fails or comes back short ends the run with "Error, couldn't read attached
// data." and the system's error code.
void openAttachedDataStreamFromFile(HANDLE file, uint64_t offset, uint64_t dataSize);

// Stores exactly the next `count` (1..32768) decompressed bytes at `destination`, or ends the
// run with "Error, couldn't decode attached data." (decoder error, or the data part used up),
// or "Error, couldn't allocate memory." when the decoder cannot have the memory it needs.
void readAttachedDataStream(unsigned char* destination, size_t count);

// The next `count` (1..32768) decompressed bytes in place, in the stream's window, without a
// copy, when the window holds them all in one piece: returns where they are (valid until the
// next call on the stream) and moves past them. Null, with nothing taken, when they run past
// the end of the window's content; readAttachedDataStream then takes them. A window used up
// exactly is filled again first. Errors as readAttachedDataStream.
const unsigned char* takeAttachedDataStream(size_t count);

// Decodes the frame that the last decompression call stopped inside to its end, discarding
// every byte it still produces, so that the frame's content checksum, where it carries one,
// is verified; frames behind it are never read. Called after the last file: every byte that
// was unpacked is then one that its frame's checksum covered. Errors as readAttachedDataStream.
void finishAttachedDataFrame();

// Releases the decompression context, then the window, and forgets the input: a file that the
// stream read from stays open, for its opener to close.
void closeAttachedDataStream();
