#include "attached_data/stream.h"

#include <cstring>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the context's memory through fileCalls
#include <zstd.h>
#include <zstd_errors.h>

#include "attached_data/format.h"
#include "base/fatal.h"
#include "base/file_calls.h"

AttachedDataStream attachedDataStream = {};

namespace {

using attached_format::kStreamWindowSize;

void* allocateForDecoder(void*, size_t size) { return fileCalls.allocate(size); }
void releaseForDecoder(void*, void* address) { fileCalls.release(address); }

[[noreturn]] void decodeError() { fatalError("Error, couldn't decode attached data."); }

}  // namespace

void openAttachedDataStream(const unsigned char* data, uint64_t dataSize) {
  AttachedDataStream& stream = attachedDataStream;
  stream.window = static_cast<unsigned char*>(fileCalls.allocate(kStreamWindowSize));
  if (stream.window == nullptr) fatalError("Error, couldn't allocate memory.");
  // The library's defaults otherwise: a window limit of 2^27 + 1 bytes, content checksums
  // verified where a frame carries one, no dictionary.
  const ZSTD_customMem memory = {allocateForDecoder, releaseForDecoder, nullptr};
  stream.context = ZSTD_createDCtx_advanced(memory);
  if (stream.context == nullptr) fatalError("Error, couldn't allocate memory.");
  stream.input = data;
  stream.inputSize = dataSize;
  stream.consumed = 0;
  stream.filled = 0;
  stream.position = 0;
}

void readAttachedDataStream(unsigned char* destination, size_t count) {
  AttachedDataStream& stream = attachedDataStream;
  // Whether the last decompression call of this request filled the window: the decoder may
  // then hold more output although it has taken in the whole data part.
  bool windowFilled = false;
  while (count > 0) {
    if (stream.position < stream.filled) {
      size_t n = stream.filled - stream.position;
      if (n > count) n = count;
      memcpy(destination, stream.window + stream.position, n);
      stream.position += n;
      destination += n;
      count -= n;
      continue;
    }
    if (stream.consumed >= stream.inputSize && !windowFilled) decodeError();
    ZSTD_inBuffer in = {stream.input, static_cast<size_t>(stream.inputSize),
                        static_cast<size_t>(stream.consumed)};
    ZSTD_outBuffer out = {stream.window, kStreamWindowSize, 0};
    // Frames, skippable frames and blocks follow one another through this one call; a call
    // may produce nothing while it takes in a header.
    const size_t result = ZSTD_decompressStream(stream.context, &out, &in);
    // The decoder makes its own buffers on its first call: memory that cannot be had is
    // reported as such, not as damaged data.
    if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
      fatalError("Error, couldn't allocate memory.");
    if (ZSTD_isError(result)) decodeError();
    stream.filled = out.pos;
    stream.position = 0;
    stream.consumed = in.pos;
    windowFilled = out.pos == kStreamWindowSize;
  }
}

void closeAttachedDataStream() {
  AttachedDataStream& stream = attachedDataStream;
  ZSTD_freeDCtx(stream.context);
  stream.context = nullptr;
  fileCalls.release(stream.window);
  stream.window = nullptr;
  stream.filled = 0;
  stream.position = 0;
}
