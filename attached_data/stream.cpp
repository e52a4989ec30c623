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

// The compressed bytes of a data part read from a file pass through it; its pages are the
// only ones that reading the data part ever touches.
unsigned char streamInput[kStreamInputSize];

void* allocateForDecoder(void*, size_t size) { return fileCalls.allocate(size); }
void releaseForDecoder(void*, void* address) { fileCalls.release(address); }

[[noreturn]] void decodeError() { fatalError("Error, couldn't decode attached data."); }

// Refills the input buffer with the data part's next bytes once the decoder has taken in all
// it holds. One ReadFile at the bytes' own offset, so no file position is kept.
void refillInput(AttachedDataStream& stream) {
  if (stream.file == nullptr || stream.consumed < stream.inputStart + stream.inputFilled ||
      stream.consumed >= stream.inputSize)
    return;
  const uint64_t left = stream.inputSize - stream.consumed;
  const DWORD wanted = static_cast<DWORD>(left < kStreamInputSize ? left : kStreamInputSize);
  const uint64_t at = stream.fileOffset + stream.consumed;
  OVERLAPPED place = {};
  place.Offset = static_cast<DWORD>(at);
  place.OffsetHigh = static_cast<DWORD>(at >> 32);
  DWORD got = 0;
  if (!fileCalls.readFile(stream.file, streamInput, wanted, &got, &place))
    fatalSystemError("Error, couldn't read attached data.", GetLastError());
  // The executable ends before its block does.
  if (got != wanted) fatalSystemError("Error, couldn't read attached data.", ERROR_HANDLE_EOF);
  stream.inputStart = stream.consumed;
  stream.inputFilled = wanted;
}

// One call of the library's streaming decompression into the whole window. Frames, skippable
// frames and blocks follow one another through it; a call may produce nothing while it takes
// in a header.
void decompressIntoWindow(AttachedDataStream& stream) {
  refillInput(stream);
  ZSTD_inBuffer in = {stream.input, stream.inputFilled, static_cast<size_t>(stream.consumed - stream.inputStart)};
  ZSTD_outBuffer out = {stream.window, kStreamWindowSize, 0};
  const size_t result = ZSTD_decompressStream(stream.context, &out, &in);
  // The decoder makes its own buffers on its first call: memory that cannot be had is
  // reported as such, not as damaged data.
  if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
    fatalError("Error, couldn't allocate memory.");
  if (ZSTD_isError(result)) decodeError();
  stream.filled = out.pos;
  stream.position = 0;
  stream.consumed = stream.inputStart + in.pos;
  stream.windowFilled = out.pos == kStreamWindowSize;
  // 0: a frame has been decoded, its checksum verified and its content handed out whole.
  stream.insideFrame = result != 0;
}

void openStream(const unsigned char* input, size_t inputFilled, HANDLE file, uint64_t fileOffset,
                uint64_t dataSize) {
  AttachedDataStream& stream = attachedDataStream;
  stream.window = static_cast<unsigned char*>(fileCalls.allocate(kStreamWindowSize));
  if (stream.window == nullptr) fatalError("Error, couldn't allocate memory.");
  // The library's defaults otherwise: a window limit of 2^27 + 1 bytes, content checksums
  // verified where a frame carries one, no dictionary.
  const ZSTD_customMem memory = {allocateForDecoder, releaseForDecoder, nullptr};
  stream.context = ZSTD_createDCtx_advanced(memory);
  if (stream.context == nullptr) fatalError("Error, couldn't allocate memory.");
  stream.input = input;
  stream.inputSize = dataSize;
  stream.consumed = 0;
  stream.file = file;
  stream.fileOffset = fileOffset;
  stream.inputStart = 0;
  stream.inputFilled = inputFilled;
  stream.filled = 0;
  stream.position = 0;
  stream.windowFilled = false;
  stream.insideFrame = false;
}

}  // namespace

void openAttachedDataStream(const unsigned char* data, uint64_t dataSize) {
  openStream(data, static_cast<size_t>(dataSize), nullptr, 0, dataSize);
}

void openAttachedDataStreamFromFile(HANDLE file, uint64_t offset, uint64_t dataSize) {
  openStream(streamInput, 0, file, offset, dataSize);
}

void readAttachedDataStream(unsigned char* destination, size_t count) {
  AttachedDataStream& stream = attachedDataStream;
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
    // A window that the last call filled may be followed by more output although the whole
    // data part has been taken in.
    if (stream.consumed >= stream.inputSize && !stream.windowFilled) decodeError();
    decompressIntoWindow(stream);
  }
}

const unsigned char* takeAttachedDataStream(size_t count) {
  AttachedDataStream& stream = attachedDataStream;
  while (stream.position >= stream.filled) {
    if (stream.consumed >= stream.inputSize && !stream.windowFilled) decodeError();
    decompressIntoWindow(stream);
  }
  if (stream.filled - stream.position < count) return nullptr;
  const unsigned char* bytes = stream.window + stream.position;
  stream.position += count;
  return bytes;
}

void finishAttachedDataFrame() {
  AttachedDataStream& stream = attachedDataStream;
  // What the window still holds lies beyond the last file.
  stream.position = stream.filled;
  while (stream.insideFrame) {
    // A frame cut short by the end of the data part: its checksum can never be verified.
    if (stream.consumed >= stream.inputSize && !stream.windowFilled) decodeError();
    decompressIntoWindow(stream);
    stream.position = stream.filled;
  }
}

void closeAttachedDataStream() {
  AttachedDataStream& stream = attachedDataStream;
  ZSTD_freeDCtx(stream.context);
  stream.context = nullptr;
  fileCalls.release(stream.window);
  stream.window = nullptr;
  stream.file = nullptr;
  stream.input = nullptr;
  stream.inputFilled = 0;
  stream.filled = 0;
  stream.position = 0;
}
