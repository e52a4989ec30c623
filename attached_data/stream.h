#pragma once
// The decompressed byte stream over the data part: zstd with the library's defaults (window
// limit 2^27 + 1, checksums verified where frames carry them) through a 128 KiB window.
#include <cstddef>
#include <cstdint>

// The decompressed byte stream over the data part, one per process.
struct ZSTD_DCtx_s;
struct AttachedDataStream {
  const unsigned char* input;  // the data part
  uint64_t inputSize;          // its size D
  uint64_t consumed;           // compressed bytes taken in so far
  ZSTD_DCtx_s* context;        // null while the stream is closed
  unsigned char* window;       // attached_format::kStreamWindowSize bytes, or null
  size_t filled;               // bytes that the last decompression call produced
  size_t position;             // read position within them
};
extern AttachedDataStream attachedDataStream;

// Allocates the window, then the decompression context; binds the data part as the input.
// "Error, couldn't allocate memory." when either cannot be had.
void openAttachedDataStream(const unsigned char* data, uint64_t dataSize);

// Stores exactly the next `count` (1..32768) decompressed bytes at `destination`, or ends the
// run with "Error, couldn't decode attached data." (decoder error, or the data part used up),
// or "Error, couldn't allocate memory." when the decoder cannot have the memory it needs.
void readAttachedDataStream(unsigned char* destination, size_t count);

// Releases the decompression context, then the window.
void closeAttachedDataStream();
