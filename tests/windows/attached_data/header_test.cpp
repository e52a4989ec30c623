// The header checks against the block's size T, at their edges. Only the 16 header bytes are
// read, so a block larger than memory is told by its size alone.
#include <gtest/gtest.h>

#include <cstdint>

#include "attached_data/header.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

using namespace testsupport;

constexpr uint64_t k256MiB = 268435456;

struct HeaderRow {
  const char* name;
  uint64_t blockSize;  // T
  uint64_t indexSize;  // I, as the header states it
  uint64_t dataSize;   // D, as the header states it
};

void PrintTo(const HeaderRow& row, std::ostream* os) { *os << row.name; }

// A header buffer of 16 bytes (followed by room the checks never read).
testblocks::Bytes headerBytes(const HeaderRow& row) {
  return testblocks::le64(row.indexSize) + testblocks::le64(row.dataSize) + testblocks::Bytes(16, '\0');
}

class HeaderAccepted : public ::testing::TestWithParam<HeaderRow> {
 protected:
  ScratchDir scratch_{L"header"};
  void SetUp() override { resetLauncherState(scratch_.path() / L"target"); }
};

TEST_P(HeaderAccepted, LocatesIndexAndDataWithoutOwningTheTargetDirectory) {
  const HeaderRow& row = GetParam();
  const testblocks::Bytes bytes = headerBytes(row);
  const auto* block = reinterpret_cast<const unsigned char*>(bytes.data());
  ASSERT_FALSE(targetDirectoryOwned.load());
  const AttachedDataHeader header = validateAttachedDataHeader(block, row.blockSize);
  // The directory does not exist yet: a console event now must not remove a directory of the
  // same name that this run never made. Creating it sets the flag (directory tests).
  EXPECT_FALSE(targetDirectoryOwned.load());
  EXPECT_EQ(header.indexSize, row.indexSize);
  EXPECT_EQ(header.dataSize, row.dataSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(header.index) - reinterpret_cast<uintptr_t>(block), 16u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(header.data) - reinterpret_cast<uintptr_t>(block), 16u + row.indexSize);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, HeaderAccepted,
    ::testing::Values(HeaderRow{"only_the_header", 16, 0, 0},
                      HeaderRow{"data_smaller_than_what_follows", 100, 10, 5},
                      HeaderRow{"data_fills_what_follows", 100, 10, 74},
                      HeaderRow{"index_fills_the_block", 100, 84, 0},
                      HeaderRow{"index_of_exactly_256_MiB", 16 + k256MiB, k256MiB, 0},
                      HeaderRow{"index_of_256_MiB_and_data", 16 + k256MiB + 9, k256MiB, 9}),
    [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

class HeaderRefused : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(HeaderRefused, EndsTheRunWithTheHeaderError) {
  const HeaderRow& row = GetParam();
  const testblocks::Bytes bytes = headerBytes(row);
  EXPECT_EXIT(
      {
        sendStandardOutputToStandardError();
        validateAttachedDataHeader(reinterpret_cast<const unsigned char*>(bytes.data()), row.blockSize);
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't find attached data header\\.");
}

INSTANTIATE_TEST_SUITE_P(
    Edges, HeaderRefused,
    ::testing::Values(HeaderRow{"empty_block", 0, 0, 0},
                      HeaderRow{"block_of_15_bytes", 15, 0, 0},
                      HeaderRow{"index_one_past_the_block", 100, 85, 0},
                      HeaderRow{"index_one_above_256_MiB", 16 + k256MiB + 1, k256MiB + 1, 0},
                      HeaderRow{"data_one_byte_too_large", 100, 10, 75},
                      HeaderRow{"index_size_that_would_wrap", 100, UINT64_MAX, 0},
                      HeaderRow{"data_size_that_would_wrap", 100, 10, UINT64_MAX}),
    [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

}  // namespace
