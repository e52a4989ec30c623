// The crafted test blocks are what their names say: a test that links one into a launcher
// relies on the block failing at exactly one rule, and on the valid ones decoding to their
// files.
#include <gtest/gtest.h>

#include <zstd.h>

#include <set>

#include "tests/host/blocks/test_blocks.h"

namespace {

using attached_format::EntryStatus;
using attached_format::HeaderStatus;
using testblocks::Bytes;

// Outcomes of decode(): Whole when at least the bytes asked for came out, Error when the library
// reported one, Short when the input ran out first. NotReached is never returned; it marks table
// rows whose data part is not decoded.
enum class Decode { Whole, Error, Short, NotReached };

struct Walk {
  HeaderStatus header = HeaderStatus::Ok;
  EntryStatus entry = EntryStatus::Ok;  // the first entry that fails, if any
  size_t entriesRead = 0;
  bool lastFlagSeen = false;
  bool endExact = false;
  uint64_t fileBytes = 0;               // sum of the file sizes read
  Bytes data;
};

Walk walk(const Bytes& block) {
  Walk w;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  attached_format::BlockLayout layout{};
  w.header = attached_format::checkHeader(p, block.size(), &layout);
  if (w.header != HeaderStatus::Ok) return w;
  const unsigned char* index = p + layout.indexOffset;
  uint64_t cursor = 0;
  // An empty index skips the loop, so valid_empty_index reads no entry and still has endExact
  // true, because cursor 0 equals size 0.
  while (layout.indexSize != 0) {
    attached_format::IndexEntryView e{};
    // Without a last flag the loop asks for one more entry at the very end of the index:
    // index_without_last_entry reads two, then gets Truncated here, with cursor at the end and
    // endExact therefore true.
    w.entry = attached_format::parseIndexEntry(index, cursor, layout.indexSize, &e);
    if (w.entry != EntryStatus::Ok) break;
    ++w.entriesRead;
    w.fileBytes += e.fileSize;
    cursor = e.next;
    if (e.flags & attached_format::kFlagLast) {
      w.lastFlagSeen = true;
      break;
    }
  }
  // cursor is the end of the last entry that parsed. In index_bytes_after_last_entry the five
  // extra bytes lie behind it, so this is false although both entries were fine.
  w.endExact = cursor == layout.indexSize;
  // Cut by the header's sizes, so the padding and trailer behind the data part never reach the
  // decoder.
  w.data = block.substr(layout.dataOffset, layout.dataSize);
  return w;
}

// Decodes `data` with the library's defaults, as the launcher does, up to `wanted` bytes.
Decode decode(const Bytes& data, uint64_t wanted, Bytes* out) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Must match kStreamWindowSize for the window boundary test. Each call fills the window from its
  // beginning, and the total is checked only between calls, so `out` may end up to 131071 bytes
  // beyond `wanted`.
  Bytes window(131072, '\0');
  Decode result = Decode::Whole;
  while (out->size() < wanted) {
    ZSTD_outBuffer o{&window[0], window.size(), 0};
    const size_t r = ZSTD_decompressStream(context, &o, &in);
    // The failing call's output is dropped, since the append comes later. decode_checksum_mismatch
    // therefore ends with fewer than its 1000 bytes, as its expectation requires.
    if (ZSTD_isError(r)) {
      result = Decode::Error;
      break;
    }
    out->append(window.data(), o.pos);
    // Both conditions are needed: a call may take input without giving output yet, and the library
    // may still hold output after taking the last input. Empty data meets both on the first call,
    // which gives Short for decode_no_data.
    if (o.pos == 0 && in.pos == in.size) {
      result = Decode::Short;
      break;
    }
  }
  ZSTD_freeDCtx(context);
  return result;
}

struct Expectation {
  const char* name;
  HeaderStatus header;
  EntryStatus entry;
  size_t entriesRead;
  bool lastFlagSeen;
  bool endExact;
  Decode decode;
};

// Rows such as name_outside, name_device and open_fails expect a full walk and Whole: their index
// and data are well formed, and what stops them in a launcher are rules that walk() does not
// apply.
const Expectation kExpectations[] = {
    {"header_short", HeaderStatus::BlockTooSmall, EntryStatus::Ok, 0, false, false, Decode::NotReached},
    {"header_index_past_end", HeaderStatus::IndexPastEnd, EntryStatus::Ok, 0, false, false, Decode::NotReached},
    {"header_data_past_end", HeaderStatus::DataPastEnd, EntryStatus::Ok, 0, false, false, Decode::NotReached},
    {"entry_flags_8", HeaderStatus::Ok, EntryStatus::BadFlags, 0, false, false, Decode::NotReached},
    {"entry_name_empty", HeaderStatus::Ok, EntryStatus::NameEmpty, 0, false, false, Decode::NotReached},
    {"entry_name_past_end", HeaderStatus::Ok, EntryStatus::NamePastEnd, 0, false, false, Decode::NotReached},
    {"entry_name_unterminated", HeaderStatus::Ok, EntryStatus::NameUnterminated, 0, false, false, Decode::NotReached},
    {"entry_second_name_empty", HeaderStatus::Ok, EntryStatus::NameEmpty, 0, false, false, Decode::NotReached},
    {"entry_target_path_too_long", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Whole},
    {"flag2_first_entry", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Whole},
    {"flag2_second_entry", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"index_without_last_entry", HeaderStatus::Ok, EntryStatus::Truncated, 2, false, true, Decode::Whole},
    {"index_bytes_after_last_entry", HeaderStatus::Ok, EntryStatus::Ok, 2, true, false, Decode::Whole},
    {"name_outside", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"name_device", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"open_fails", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"decode_data_ends_at_frame", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Short},
    {"decode_data_cut_in_frame", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Short},
    {"decode_window_too_large", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Error},
    {"decode_checksum_mismatch", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Error},
    // Whole up to the last file's end: its checksum lies beyond (see the test below).
    {"decode_checksum_after_window_boundary", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"decode_not_zstd", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Error},
    {"decode_no_data", HeaderStatus::Ok, EntryStatus::Ok, 1, true, true, Decode::Short},
    {"valid_not_a_dll", HeaderStatus::Ok, EntryStatus::Ok, 2, true, true, Decode::Whole},
    {"valid_empty_index", HeaderStatus::Ok, EntryStatus::Ok, 0, false, true, Decode::Whole},
};

class TestBlock : public ::testing::TestWithParam<Expectation> {};

TEST_P(TestBlock, BreaksExactlyItsRule) {
  const Expectation& x = GetParam();
  const Bytes block = testblocks::buildCase(x.name);
  const Walk w = walk(block);
  EXPECT_EQ(w.header, x.header) << attached_format::describe(w.header);
  if (x.header != HeaderStatus::Ok) return;
  EXPECT_EQ(w.entry, x.entry) << attached_format::describe(w.entry);
  EXPECT_EQ(w.entriesRead, x.entriesRead);
  EXPECT_EQ(w.lastFlagSeen, x.lastFlagSeen);
  EXPECT_EQ(w.endExact, x.endExact);
  // In these rows the first entry failed, so fileBytes is 0 and decode() would return Whole
  // without a single library call.
  if (x.decode == Decode::NotReached) return;
  Bytes out;
  EXPECT_EQ(decode(w.data, w.fileBytes, &out), x.decode);
  if (x.decode == Decode::Whole) {
    EXPECT_GE(out.size(), w.fileBytes);
  } else {
    EXPECT_LT(out.size(), w.fileBytes);
  }
}

// The case names become test names, which googletest limits to letters, digits and underscores and
// requires to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, TestBlock, ::testing::ValuesIn(kExpectations),
                         [](const ::testing::TestParamInfo<Expectation>& info) { return std::string(info.param.name); });

TEST(TestBlocks, WindowBoundaryCaseShowsItsDamageOnlyAtTheFrameEnd) {
  // Window by window, the last file's bytes are complete exactly when a call has filled the
  // window a second time; the damaged checksum shows only when the frame is decoded on.
  const Walk w = walk(testblocks::buildCase("decode_checksum_after_window_boundary"));
  // The 1000 bytes of a.bin and the 2 * window - 1000 bytes of w.txt make exactly two windows.
  ASSERT_EQ(w.fileBytes, 2 * attached_format::kStreamWindowSize);
  Bytes out;
  ASSERT_EQ(decode(w.data, w.fileBytes, &out), Decode::Whole);
  EXPECT_EQ(out.size(), w.fileBytes);
  // decode() appends and counts what `out` already holds: without this, the second run would stop
  // after one window and return Whole.
  out.clear();
  EXPECT_EQ(decode(w.data, w.fileBytes + 5000, &out), Decode::Error);
}

TEST(TestBlocks, EveryCaseHasAnExpectation) {
  std::set<std::string> expected;
  for (const Expectation& x : kExpectations) expected.insert(x.name);
  // Checks one direction only; a row without a case fails in BreaksExactlyItsRule, where buildCase
  // throws.
  for (const testblocks::Case& c : testblocks::cases()) EXPECT_EQ(expected.count(c.name), 1u) << c.name;
}

TEST(TestBlocks, BlocksEndWithTheirTrailer) {
  // Every block but the one cut short is padded to a multiple of 8 and ends with that offset.
  for (const testblocks::Case& c : testblocks::cases()) {
    if (c.name == "header_short") continue;
    const Bytes b = c.build();
    ASSERT_EQ(b.size() % 8, 0u) << c.name;
    EXPECT_EQ(attached_format::readLe64(reinterpret_cast<const unsigned char*>(b.data()) + b.size() - 8),
              b.size() - 8)
        << c.name;
  }
}

TEST(TestBlocks, FrameWindowDescriptorIsPatched) {
  testblocks::FrameOptions options;
  // 0x88 has exponent 17 and mantissa 0, a window of 2^(10+17) = 2^27 bytes, which the decoder's
  // default limit still admits; 0x89 in decode_window_too_large is one step above.
  options.windowDescriptor = 0x88;
  const Bytes f = testblocks::frame(testblocks::text(5000, 1), options);
  EXPECT_EQ(static_cast<unsigned char>(f[4]), 0x00);  // no content size, no checksum
  EXPECT_EQ(static_cast<unsigned char>(f[5]), 0x88);
  Bytes out;
  EXPECT_EQ(decode(f, 5000, &out), Decode::Whole);
  EXPECT_EQ(out, testblocks::text(5000, 1));
}

TEST(TestBlocks, UnknownCaseIsRefused) { EXPECT_THROW(testblocks::buildCase("no_such_case"), std::invalid_argument); }

}  // namespace
