// The decompressed stream: exact counts across windows, blocks and frames. What it does when
// its memory cannot be had is a row of the fault table (tests/windows/faults).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "attached_data/stream.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

using namespace testsupport;
using testblocks::Bytes;
namespace fs = std::filesystem;

class Stream : public ::testing::Test {
 protected:
  ScratchDir scratch_{L"stream"};
  void SetUp() override { resetLauncherState(scratch_.path() / L"target"); }
  void TearDown() override { resetLauncherState(scratch_.path() / L"target"); }

  // Everything `count` requests of the given sizes (cycled) hand out, up to `total` bytes.
  static Bytes readAll(const Bytes& data, size_t total, const std::vector<size_t>& counts) {
    openAttachedDataStream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    Bytes out;
    std::vector<unsigned char> buffer(32768);
    for (size_t i = 0; out.size() < total; ++i) {
      size_t n = counts[i % counts.size()];
      if (n > total - out.size()) n = total - out.size();
      readAttachedDataStream(buffer.data(), n);
      out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    closeAttachedDataStream();
    return out;
  }
};

TEST_F(Stream, HandsOutExactCountsAcrossWindowsBlocksAndFrames) {
  // 600,000 bytes: several 128 KiB windows, frames that end inside a request, skippable frames
  // before, between and after them.
  const Bytes content = testblocks::text(350000, 3) + testblocks::noise(250000, 4);
  const Bytes data = testblocks::skippableFrame("lead") + testblocks::frame(content.substr(0, 100001)) +
                     testblocks::skippableFrame(Bytes(70000, 'x'), 15) +
                     testblocks::frame(content.substr(100001, 400000)) + testblocks::skippableFrame("") +
                     testblocks::frame(content.substr(500001)) + testblocks::skippableFrame("tail", 3);
  const std::vector<std::vector<size_t>> patterns = {{32768}, {1}, {32767, 1, 5000, 3}, {131}};
  for (const auto& counts : patterns) {
    const Bytes out = readAll(data, content.size(), counts);
    ASSERT_EQ(out.size(), content.size());
    EXPECT_TRUE(out == content) << "request sizes starting with " << counts[0];
  }
}

TEST_F(Stream, ReadsTheDataPartFromAFileThroughItsInputBuffer) {
  // Raw-stored noise: the data part is several input buffers long, and starts at an odd
  // offset of the file, between bytes that are no frame.
  const Bytes content = testblocks::noise(300000, 8) + testblocks::text(200000, 9);
  const Bytes data = testblocks::frame(content.substr(0, 150001)) + testblocks::skippableFrame("s") +
                     testblocks::frame(content.substr(150001));
  ASSERT_GT(data.size(), 2 * kStreamInputSize);
  const fs::path path = scratch_.path() / L"data.bin";
  writeFileBytes(path, testblocks::noise(777, 10) + data + testblocks::noise(99, 11));
  for (const size_t count : {size_t{32768}, size_t{4093}}) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    openAttachedDataStreamFromFile(file, 777, data.size());
    Bytes out;
    std::vector<unsigned char> buffer(count);
    while (out.size() < content.size()) {
      const size_t n = std::min(count, content.size() - out.size());
      readAttachedDataStream(buffer.data(), n);
      out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
    finishAttachedDataFrame();
    EXPECT_EQ(attachedDataStream.consumed, data.size());
    closeAttachedDataStream();
    EXPECT_EQ(attachedDataStream.file, nullptr);
    // Borrowed, not taken: the handle is still open for its opener to close.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(out == content) << "requests of " << count;
  }
}

TEST_F(Stream, AFileShorterThanItsDataPartEndsTheRun) {
  const Bytes data = testblocks::frame(testblocks::noise(200000, 12));
  const fs::path path = scratch_.path() / L"short.bin";
  writeFileBytes(path, data.substr(0, data.size() - 1));
  EXPECT_EXIT(
      {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        openAttachedDataStreamFromFile(file, 0, data.size());
        std::vector<unsigned char> buffer(32768);
        for (;;) readAttachedDataStream(buffer.data(), buffer.size());
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't read attached data\\. \\(\\[Error 38\\]");
}

TEST_F(Stream, OpenBindsTheDataPartAndCloseReleasesEverything) {
  const Bytes data = testblocks::frame(testblocks::text(1000, 5));
  openAttachedDataStream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EXPECT_NE(attachedDataStream.window, nullptr);
  EXPECT_NE(attachedDataStream.context, nullptr);
  EXPECT_EQ(attachedDataStream.input, reinterpret_cast<const unsigned char*>(data.data()));
  EXPECT_EQ(attachedDataStream.inputSize, data.size());
  EXPECT_EQ(attachedDataStream.consumed, 0u);
  EXPECT_EQ(attachedDataStream.filled, 0u);
  unsigned char byte = 0;
  readAttachedDataStream(&byte, 1);
  EXPECT_EQ(attachedDataStream.consumed, data.size());
  EXPECT_EQ(attachedDataStream.filled, 1000u);
  EXPECT_EQ(attachedDataStream.position, 1u);
  closeAttachedDataStream();
  EXPECT_EQ(attachedDataStream.window, nullptr);
  EXPECT_EQ(attachedDataStream.context, nullptr);
}

TEST_F(Stream, DataBeyondWhatIsAskedForIsNeverRead) {
  // A frame followed by bytes that are no frame at all: they stay unread while the requests
  // end inside the frame.
  const Bytes content = testblocks::text(5000, 6);
  const Bytes data = testblocks::frame(content) + testblocks::noise(100, 7);
  EXPECT_TRUE(readAll(data, content.size(), {4096}) == content);
}

}  // namespace
