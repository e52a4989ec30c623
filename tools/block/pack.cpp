#include "tools/block/pack.h"

#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "attached_data/format.h"
#include "tools/block/files.h"
#include "tools/block/list.h"

namespace tarvex {

namespace {

using attached_format::writeLe16;
using attached_format::writeLe32;
using attached_format::writeLe64;

// Input is read in pieces of this size on every system, so that the compressor sees the
// same sequence of calls wherever the block is made.
constexpr size_t kReadSize = size_t{1} << 20;
// A zstd frame header is at most 18 bytes: magic 4, descriptor 1, window 1, dictionary id 4 and
// content size 8.
constexpr size_t kMaxFrameHeader = 18;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// The block file while it is written: the output's temporary sibling, removed unless the
// block is finished and moved into place.
class BlockWriter {
 public:
  explicit BlockWriter(const fs::path& output) : output_(output) {}
  // The file is closed before it is removed, since Windows does not normally delete an open file.
  ~BlockWriter() {
    file_.reset();
    if (!finished_ && !temp_.empty()) {
      std::error_code ignored;
      fs::remove(temp_, ignored);
    }
  }

  bool open(std::string* error) {
    file_.reset(createTemporarySibling(output_, &temp_, error));
    return file_ != nullptr;
  }

  // Succeeds at once for size 0, which occurs when the compressor has produced no output yet.
  bool write(const void* bytes, size_t size, std::string* error) {
    if (size == 0 || std::fwrite(bytes, 1, size, file_.get()) == size) return true;
    *error = "cannot write '" + pathToUtf8(output_) + "': " + errnoText(errno);
    return false;
  }

  // Moves the file position and leaves it just after the patched bytes, so anything appended must
  // be written before this.
  bool patch(long offset, const unsigned char* bytes, size_t size, std::string* error) {
    if (std::fseek(file_.get(), offset, SEEK_SET) != 0) {
      *error = "cannot write '" + pathToUtf8(output_) + "': " + errnoText(errno);
      return false;
    }
    return write(bytes, size, error);
  }

  bool finish(std::string* error) {
    // Ownership is given up first, so that the destructor cannot close the file a second time.
    std::FILE* file = file_.release();
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    // Saved now because fclose may change errno before the message is built.
    const int flushError = errno;
    if (std::fclose(file) != 0 || !flushed) {
      *error = "cannot write '" + pathToUtf8(output_) + "': " + errnoText(flushed ? errno : flushError);
      return false;
    }
    if (!moveIntoPlace(temp_, output_, error)) return false;
    // Set only after the move, so that a failed one still has the destructor remove the temporary
    // file.
    finished_ = true;
    return true;
  }

 private:
  fs::path output_;
  fs::path temp_;
  File file_;
  bool finished_ = false;
};

// Compresses every planned file, in order, into one frame that `out` receives; the frame's
// first bytes are kept in `head` for the window check.
class FrameWriter {
 public:
  FrameWriter(BlockWriter& out, std::vector<unsigned char>& head)
      : out_(out), head_(head), buffer_(ZSTD_CStreamOutSize()) {}

  // The compressed size so far; it is the size of the whole frame only after end() has succeeded.
  uint64_t size() const { return size_; }

  bool start(const Compression& compression, uint64_t contentSize, std::string* error) {
    context_.reset(ZSTD_createCCtx());
    if (!context_) {
      *error = "cannot create a zstd compression context";
      return false;
    }
    // The long window: the level's other parameters, its window raised to 2^27 (as far as the
    // content needs) and long-distance matching on.
    if (compression.longWindow &&
        !(check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_windowLog, kLongWindowLog), error) &&
          check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_enableLongDistanceMatching, 1), error)))
      return false;
    // A zstd built without its threads refuses workers: it would write other bytes, so it
    // cannot make the block.
    const size_t workers = ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_nbWorkers,
                                                  static_cast<int>(compression.workers < 1 ? 1 : compression.workers));
    if (ZSTD_isError(workers)) {
      *error = std::string("this build's zstd has no worker threads (") + ZSTD_getErrorName(workers) +
               "): it cannot write the blocks that other builds write";
      return false;
    }
    return check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, compression.level), error) &&
           check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, 1), error) &&
           check(ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_contentSizeFlag, 1), error) &&
           check(ZSTD_CCtx_setPledgedSrcSize(context_.get(), contentSize), error);
  }

  bool add(const void* bytes, size_t size, std::string* error) {
    ZSTD_inBuffer in{bytes, size, 0};
    // One call may take only part of the input when the output buffer fills, so it repeats until
    // all is consumed. Output may stay inside the context until a later call.
    while (in.pos < in.size) {
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      if (!check(ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_continue), error)) return false;
      if (!emit(out.pos, error)) return false;
    }
    return true;
  }

  bool end(std::string* error) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    size_t remaining;
    // The result is what is still to be flushed, so 0 means that the frame is complete, checksum
    // included.
    do {
      ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
      remaining = ZSTD_compressStream2(context_.get(), &out, &in, ZSTD_e_end);
      if (!check(remaining, error)) return false;
      if (!emit(out.pos, error)) return false;
    } while (remaining != 0);
    return true;
  }

 private:
  static bool check(size_t result, std::string* error) {
    if (!ZSTD_isError(result)) return true;
    *error = std::string("zstd compression failed: ") + ZSTD_getErrorName(result);
    return false;
  }

  bool emit(size_t produced, std::string* error) {
    // Stops at 18 bytes however the output is split: pieces of 5 and 40 bytes give 5, then 13.
    for (size_t i = 0; i < produced && head_.size() < kMaxFrameHeader; ++i) head_.push_back(buffer_[i]);
    size_ += produced;
    return out_.write(buffer_.data(), produced, error);
  }

  BlockWriter& out_;
  std::vector<unsigned char>& head_;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> context_;
  uint64_t size_ = 0;
};

// Files and bytes done so far, passed on to the observer.
struct Done {
  const PackObserver& observer;
  uint64_t files = 0;
  uint64_t bytes = 0;
  void tell() const {
    if (observer.progress) observer.progress(observer.context, files, bytes);
  }
};

// Feeds one file to the frame and requires exactly the planned number of bytes. An empty file adds
// nothing but still counts as done.
bool compressFile(FrameWriter& frame, const PlannedFile& file, std::vector<unsigned char>& buffer, Done& done,
                  std::string* error) {
  File in(openFile(file.source, "rb"));
  if (!in) {
    *error = "cannot read '" + pathToUtf8(file.source) + "': " + errnoText(errno);
    return false;
  }
  uint64_t total = 0;
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0) {
    total += got;
    // Stops before the surplus reaches the frame: with 10 bytes planned and 12 read, nothing of
    // this piece is added and the size check below refuses the file.
    if (total > file.size) break;
    if (!frame.add(buffer.data(), got, error)) return false;
    done.bytes += got;
    done.tell();
  }
  // Tested before the size, so that a read error is not reported as a changed file.
  if (std::ferror(in.get())) {
    *error = "cannot read '" + pathToUtf8(file.source) + "'";
    return false;
  }
  if (total != file.size) {
    *error = "'" + pathToUtf8(file.source) + "' changed while it was packed (" +
             std::to_string(file.size) + " bytes expected)";
    return false;
  }
  ++done.files;
  done.tell();
  return true;
}

}  // namespace

std::vector<unsigned char> encodeIndex(const PackPlan& plan) {
  std::vector<unsigned char> index;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& file = plan.files[i];
    const size_t at = index.size();
    index.resize(at + attached_format::indexEntrySize(file.name.size()));
    // Taken after the resize, which may move the bytes of earlier entries.
    unsigned char* entry = index.data() + at;
    writeLe32(entry, i + 1 == plan.files.size() ? attached_format::kFlagLast : 0);
    writeLe64(entry + 4, file.size);
    // For a name of 5 units the characters fill bytes 12 to 21 of the entry and the terminating
    // zero unit follows at 22.
    for (size_t k = 0; k < file.name.size(); ++k) writeLe16(entry + 12 + 2 * k, file.name[k]);
    writeLe16(entry + 12 + 2 * file.name.size(), 0);
  }
  return index;
}

bool writeBlock(const PackPlan& plan, const Compression& compression, const fs::path& output, std::string* error,
                BlockFigures* figures, const PackObserver& observer) {
  if (compression.level < kMinLevel || compression.level > kMaxLevel) {
    *error = "compression level " + std::to_string(compression.level) + " is outside 1 to 22";
    return false;
  }
  const std::vector<unsigned char> index = encodeIndex(plan);
  BlockWriter out(output);
  if (!out.open(error)) return false;
  unsigned char header[attached_format::kHeaderSize] = {};
  // Bytes 8 to 15 stay zero until the data size is patched in.
  writeLe64(header, index.size());
  if (!out.write(header, sizeof header, error) || !out.write(index.data(), index.size(), error)) {
    return false;
  }

  std::vector<unsigned char> head;
  FrameWriter frame(out, head);
  if (!frame.start(compression, plan.contentSize, error)) return false;
  std::vector<unsigned char> buffer(kReadSize);
  Done done{observer};
  done.tell();
  for (const PlannedFile& file : plan.files) {
    if (!compressFile(frame, file, buffer, done, error)) return false;
  }
  if (!frame.end(error)) return false;

  // The compression levels' own windows stay at or below 2^27; the launcher refuses larger.
  uint64_t window = 0;
  // Read back from the frame itself, which is possible only after end() has flushed its header.
  if (!declaredFrameWindow(head.data(), head.size(), &window) ||
      window > (uint64_t{1} << attached_format::kMaxWindowLog)) {
    *error = "the compressed frame declares a window above 128 MiB";
    return false;
  }

  const uint64_t end = attached_format::kHeaderSize + index.size() + frame.size();
  const uint64_t trailer = attached_format::trailerOffset(end);
  // Zeroed, with room for a gap of up to 8 bytes before the trailer. With a gap of 3, the
  // trailer's own offset is written at tail + 3 and the three bytes before it stay zero.
  unsigned char tail[8 + attached_format::kTrailerSize] = {};
  writeLe64(tail + (trailer - end), trailer);
  if (!out.write(tail, static_cast<size_t>(trailer - end) + attached_format::kTrailerSize, error)) {
    return false;
  }
  unsigned char dataSize[8];
  writeLe64(dataSize, frame.size());
  if (!out.patch(8, dataSize, sizeof dataSize, error)) return false;
  if (!out.finish(error)) return false;
  // Filled only once the output is in place; on failure the caller's figures are unchanged.
  if (figures) *figures = {plan.files.size(), plan.contentSize, frame.size(), window};
  return true;
}

}  // namespace tarvex
