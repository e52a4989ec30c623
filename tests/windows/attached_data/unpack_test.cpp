// The index entries, the target path and the index walk, in process over blocks in memory.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>

#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "tests/host/blocks/test_blocks.h"
#include "tests/windows/attached_data/launcher_state.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using attached_format::kFlagLast;
using attached_format::kFlagSecondName;
using testblocks::Bytes;
using testblocks::entry;
using testblocks::u16;

// The parser takes raw unsigned bytes. The pointer is borrowed from `b`, so the block must outlive
// every use of it.
const unsigned char* bytesOf(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Rebuilds a name from its little-endian bytes, two per unit, so the name may start at an odd
// address, as in the row whose entry begins at offset 3. `count` leaves out the closing NUL.
std::u16string nameOf(const unsigned char* units, uint64_t count) {
  std::u16string s;
  for (uint64_t k = 0; k < count; ++k) s.push_back(static_cast<char16_t>(attached_format::readLe16(units + 2 * k)));
  return s;
}

// ------------------------------------------------------------------ readIndexEntry

struct EntryRow {
  // Also becomes the test's name through the generator below, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  Bytes index;            // the entry at offset `cursor`, possibly with bytes around it
  uint64_t cursor;
  uint32_t flags;
  uint64_t fileSize;
  std::u16string entryName;
  bool hasSecondName;
  std::u16string secondName;
  // Counted from the start of the index, not from `cursor`: an 18-byte entry at offset 3 gives 21.
  uint64_t next;
};

// GoogleTest finds this by argument-dependent lookup and then prints a row by its name instead of
// dumping its bytes.
void PrintTo(const EntryRow& row, std::ostream* os) { *os << row.name; }

// An entry is 4 bytes of flags, 8 of file size, then the name with its NUL at two bytes a unit.
// "a.bin" thus takes 12 + 6 * 2 = 24 bytes, and a second name "yz" adds 3 * 2 = 6. The rows reach
// the limit of 4095 units, whose NUL is the 4096th unit.
std::vector<EntryRow> acceptedEntries() {
  const std::u16string longest = testblocks::longestName();
  return {
      {"plain", entry(0, 5, u16("a.bin")), 0, 0, 5, u16("a.bin"), false, u"", 12 + 12},
      {"flags_1_alone", entry(1, 0, u16("x")), 0, 1, 0, u16("x"), false, u"", 16},
      {"flags_7", entry(7, 9, u16("x"), u16("yz")), 0, 7, 9, u16("x"), true, u16("yz"), 16 + 6},
      {"last_entry", entry(kFlagLast, 0x0102030405060708ull, u16("x")), 0, 4, 0x0102030405060708ull, u16("x"), false, u"", 16},
      {"name_of_4095_units", entry(0, 1, longest), 0, 0, 1, longest, false, u"", 12 + 8192},
      {"second_name_of_4095_units", entry(2, 1, u16("x"), longest), 0, 2, 1, u16("x"), true, longest, 16 + 8192},
      {"unaligned_and_followed_by_more", Bytes(3, '\x7f') + entry(0, 3, u16("ab")) + entry(0, 1, u16("c")), 3, 0, 3,
       u16("ab"), false, u"", 3 + 18},
      {"nul_unit_ends_the_index", entry(0, 1, u16("abc")), 0, 0, 1, u16("abc"), false, u"", 20},
  };
}

class EntryAccepted : public ::testing::TestWithParam<EntryRow> {};

TEST_P(EntryAccepted, YieldsItsFieldsAndTheNextCursor) {
  const EntryRow& row = GetParam();
  const auto e = readIndexEntry(bytesOf(row.index), row.cursor, row.index.size());
  EXPECT_EQ(e.flags, row.flags);
  EXPECT_EQ(e.fileSize, row.fileSize);
  EXPECT_TRUE(nameOf(e.name, e.nameUnits) == row.entryName);
  EXPECT_EQ(e.secondName != nullptr, row.hasSecondName);
  // The second name's units are looked at only where the row has one; without flag 2 the pointer
  // is expected to be null.
  if (row.hasSecondName) EXPECT_TRUE(nameOf(e.secondName, e.secondNameUnits) == row.secondName);
  EXPECT_EQ(e.next, row.next);
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryAccepted, ::testing::ValuesIn(acceptedEntries()),
                         [](const ::testing::TestParamInfo<EntryRow>& info) { return std::string(info.param.name); });

// Has no cursor: each of these entries is read from offset 0, with the end of `index` as the
// limit.
struct RefusedEntryRow {
  const char* name;
  Bytes index;
};

void PrintTo(const RefusedEntryRow& row, std::ostream* os) { *os << row.name; }

std::vector<RefusedEntryRow> refusedEntries() {
  using testblocks::le16;
  using testblocks::le32;
  using testblocks::le64;
  using testblocks::unitBytes;
  // Rows that `entry` cannot express, since it closes a name with a NUL, are put together from raw
  // fields. Eleven bytes are one short of the fixed part; a single zero byte after "abc" is only
  // half a NUL unit; and after 4096 name units the NUL comes one unit too late, though it lies
  // within the index.
  return {
      {"flags_8", entry(8, 1, u16("x"))},
      {"flags_all_bits", entry(0xFFFFFFFFu, 1, u16("x"))},
      {"empty_name", entry(0, 1, u"")},
      {"name_without_nul_before_the_end", le32(0) + le64(1) + unitBytes(u16("abc"))},
      {"nul_unit_cut_by_the_end", le32(0) + le64(1) + unitBytes(u16("abc")) + Bytes(1, '\0')},
      {"no_nul_in_4096_units", le32(0) + le64(1) + unitBytes(std::u16string(4096, u'n')) + le16(0)},
      {"eleven_bytes", Bytes(11, '\0')},
      {"nothing_left", Bytes()},
      {"empty_second_name", entry(2, 1, u16("x"), u"")},
      {"second_name_past_the_end", entry(2, 1, u16("x")) + unitBytes(u16("yz"))},
      {"second_name_without_nul_in_4096_units",
       entry(2, 1, u16("x")) + unitBytes(std::u16string(4096, u'n')) + le16(0)},
      // Names that the launcher refuses (the whole rule: tests/host/entry_name_test.cpp).
      {"name_leading_outside", entry(0, 1, u16("..\\x.txt"))},
      {"name_of_a_stream", entry(0, 1, u16("a.txt:s"))},
      {"name_with_a_drive", entry(0, 1, u16("C:\\x.txt"))},
      {"name_of_a_device", entry(0, 1, u16("sub\\nul.txt"))},
  };
}

class EntryRefused : public ::testing::TestWithParam<RefusedEntryRow> {};

TEST_P(EntryRefused, EndsTheRunWithTheHeaderError) {
  const RefusedEntryRow& row = GetParam();
  // The statement runs in a process of its own, because a refusal exits instead of returning. A
  // call that returned normally would fail the test, and so would any other text ahead of the
  // message.
  EXPECT_EXIT(
      {
        sendStandardOutputToStandardError();
        readIndexEntry(bytesOf(row.index), 0, row.index.size());
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't find attached data header\\.");
}

INSTANTIATE_TEST_SUITE_P(Entries, EntryRefused, ::testing::ValuesIn(refusedEntries()),
                         [](const ::testing::TestParamInfo<RefusedEntryRow>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ buildTargetPath

class TargetPath : public ::testing::Test {
 protected:
  // A target directory of `length` units; the name fills up to `total` units.
  static void prepare(size_t length) {
    // The three units of the drive root count towards `length`, so prepare(3000) appends 2997
    // units. A length below 3 would wrap the unsigned subtraction.
    std::wstring directory = L"C:\\";
    directory.append(length - directory.size(), L'd');
    wcscpy(targetDirectory, directory.c_str());
  }
};

// The longest path that fits: 3000 units of directory, 1 separator and 1094 of name make 4095.
TEST_F(TargetPath, OfExactly4095UnitsIsBuilt) {
  prepare(3000);
  const Bytes name = testblocks::unitBytes(std::u16string(4095 - 3000 - 1, u'f'));
  // The function counts in UTF-16 units, hence the byte size halved.
  buildTargetPath(bytesOf(name), name.size() / 2);
  // The conversion stops at the first NUL, so the size checked next also shows that the path is
  // terminated right after its last unit.
  const std::wstring path = targetPath;
  ASSERT_EQ(path.size(), 4095u);
  EXPECT_EQ(path.substr(0, 3001), std::wstring(targetDirectory) + L"\\");
  EXPECT_EQ(path.substr(3001), std::wstring(4095 - 3001, L'f'));
}

// Joining filters nothing: a name starting with "..\", which readIndexEntry refuses, comes through
// here. The check of names therefore has to happen before this call.
TEST_F(TargetPath, NameIsJoinedUnchanged) {
  wcscpy(targetDirectory, L"C:\\t");
  // Separators, dots and a unit outside ASCII pass as they are.
  const std::u16string name = u"..\\a/b\\\u00e9.";
  const Bytes units = testblocks::unitBytes(name);
  buildTargetPath(bytesOf(units), name.size());
  EXPECT_EQ(std::wstring(targetPath), L"C:\\t\\..\\a/b\\\u00e9.");
}

// One unit more than the longest path that is built: 3000 + 1 + 1095 = 4096. The directory is
// prepared inside the statement, so that the process that exits has it set.
TEST_F(TargetPath, Of4096UnitsEndsTheRunWithTheHeaderError) {
  EXPECT_EXIT(
      {
        sendStandardOutputToStandardError();
        prepare(3000);
        const Bytes name = testblocks::unitBytes(std::u16string(4096 - 3000 - 1, u'f'));
        buildTargetPath(bytesOf(name), name.size() / 2);
      },
      ::testing::ExitedWithCode(2), "^Error, couldn't find attached data header\\.");
}

// ------------------------------------------------------------------ the walk

// Every file below `root`, by relative path.
std::map<std::wstring, std::string> readTree(const fs::path& root) {
  std::map<std::wstring, std::string> files;
  // Throws if `root` does not exist, so tests that expect no target directory ask fs::exists
  // instead. Directories get no entry of their own; only the files in them show.
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file()) files[fs::relative(item.path(), root).wstring()] = readFileBytes(item.path());
  return files;
}

class Walk : public ::testing::Test {
 protected:
  ScratchDir scratch_{L"walk"};
  // Initialised from `scratch_`, which must stay declared before it. The directory is only named
  // here; creating it is left to the walk.
  fs::path target_ = scratch_.path() / L"target";
  void SetUp() override { resetLauncherState(target_); }
  // Runs before `scratch_` is destroyed, and keeps one test's process-wide launcher state from
  // reaching the next.
  void TearDown() override { resetLauncherState(target_); }
};

struct File {
  std::u16string name;
  Bytes content;
  // Extra flags for the entry; indexOf adds kFlagLast itself. kFlagSecondName does not belong
  // here, because indexOf writes no second name to go with it.
  uint32_t flags = 0;
};

// The last flag goes by position, so an empty list gives an empty index with no last entry.
Bytes indexOf(const std::vector<File>& files) {
  Bytes index;
  for (size_t i = 0; i < files.size(); ++i)
    index += entry(files[i].flags | (i + 1 == files.size() ? kFlagLast : 0), files[i].content.size(), files[i].name);
  return index;
}

// Joined in index order and without separators: the sizes in the index alone tell where one file
// ends and the next begins.
Bytes contentsOf(const std::vector<File>& files) {
  Bytes all;
  for (const File& f : files) all += f.content;
  return all;
}

// Equal counts plus every name found rule out surplus files. The names in `files` must therefore
// differ from each other; for a repeated name, pass only the file that survives. A failed ASSERT
// leaves this helper, not the calling test.
void expectTree(const fs::path& root, const std::vector<File>& files) {
  const auto tree = readTree(root);
  ASSERT_EQ(tree.size(), files.size());
  for (const File& f : files) {
    std::wstring name(f.name.begin(), f.name.end());
    const auto found = tree.find(name);
    ASSERT_NE(found, tree.end()) << narrow(name);
    EXPECT_EQ(found->second.size(), f.content.size()) << narrow(name);
    // Compared as a bool so that a mismatch does not print the whole content.
    EXPECT_TRUE(found->second == f.content) << narrow(name) << ": content differs";
  }
}

TEST_F(Walk, WritesEveryFileAtItsSizeFromADeliverableStyleFrame) {
  // Sizes around the 32 KiB chunk and the 128 KiB window; the frame as the deliverables carry
  // it: no content size, no checksum, a window of 2^27 bytes (the largest the decoder takes).
  const std::vector<File> files = {
      {u16("app.dll"), testblocks::noise(1000, 21)},
      {u16("empty.txt"), Bytes()},
      {u16("one\\chunk.bin"), testblocks::noise(32768, 22)},
      {u16("one\\chunk_and_a_byte.bin"), testblocks::noise(32769, 23)},
      {u16("deep\\er\\still\\above_the_window.bin"), testblocks::text(300001, 24)},
  };
  testblocks::FrameOptions options;
  // In a zstd window descriptor the upper five bits are the exponent: 0x88 >> 3 = 17, and the
  // window is 2^(10 + 17) = 2^27 bytes.
  options.windowDescriptor = 0x88;
  const Bytes data = testblocks::frame(contentsOf(files), options);
  // The byte after the four-byte magic number is the frame header descriptor. Zero confirms that
  // the builder really left out content size and checksum, so the test covers the case it is meant
  // for.
  ASSERT_EQ(static_cast<unsigned char>(data[4]), 0x00);
  unpackBlock(testblocks::block(indexOf(files), data), Role::Parent);
  expectTree(target_, files);
  // The first entry is the one that names the application DLL.
  EXPECT_EQ(std::wstring(applicationDllPath), target_.wstring() + L"\\app.dll");
}

TEST_F(Walk, SeveralFramesWithSkippableFramesUnpackLikeOneFrame) {
  const std::vector<File> files = {
      {u16("app.dll"), testblocks::text(70000, 31)},
      {u16("a\\b.bin"), testblocks::noise(140000, 32)},
      {u16("a\\c.txt"), testblocks::text(5, 33)},
      {u16("d.bin"), testblocks::noise(40000, 34)},
  };
  // 250,005 bytes in all. The cuts at 50,000 and 50,001 fall inside app.dll; the one at 210,001
  // falls one byte into the five-byte a\c.txt, which starts at 210,000.
  const Bytes all = contentsOf(files);
  // Frame boundaries fall inside files, and skippable frames stand before, between and after.
  const Bytes split = testblocks::skippableFrame("first") + testblocks::frame(all.substr(0, 50000)) +
                      testblocks::frame(all.substr(50000, 1)) + testblocks::skippableFrame(Bytes(1000, 's'), 7) +
                      testblocks::frame(all.substr(50001, 160000)) + testblocks::skippableFrame("") +
                      testblocks::frame(all.substr(210001)) + testblocks::skippableFrame("last", 15);
  unpackBlock(testblocks::block(indexOf(files), split), Role::Parent);
  expectTree(target_, files);

  const fs::path oneFrameTarget = scratch_.path() / L"one-frame";
  // The second walk needs a target of its own and emptied state, or it would write over the first
  // tree. Relative paths make the two trees comparable.
  resetLauncherState(oneFrameTarget);
  unpackBlock(testblocks::block(indexOf(files), testblocks::frame(all)), Role::Parent);
  EXPECT_TRUE(readTree(oneFrameTarget) == readTree(target_));
}

TEST_F(Walk, SmallerDataSizeAndSurplusContentAreIgnored) {
  // The data part is followed by bytes that are no frame (D leaves them out), and its frame
  // decodes to more than the index asks for.
  const std::vector<File> files = {{u16("app.dll"), testblocks::text(2000, 41)}};
  const Bytes data = testblocks::frame(files[0].content + testblocks::text(9000, 42));
  Bytes b = testblocks::block(indexOf(files), data + testblocks::noise(37, 43));
  // Lowers the recorded size from data plus 37 bytes to the data alone. The frame still decodes to
  // 11,000 bytes, of which the index asks for 2,000.
  testblocks::setDataSize(b, data.size());
  unpackBlock(b, Role::Parent);
  expectTree(target_, files);
}

TEST_F(Walk, FrameOfTheLastFileIsDecodedToItsEndAndNothingBehindIt) {
  // The last file ends two windows into a frame that carries a checksum and more content;
  // behind the frame lie bytes that are no frame at all.
  const Bytes content = testblocks::boundaryContent();
  const std::vector<File> files = {{u16("a.bin"), content.substr(0, 1000)},
                                   {u16("w.txt"), content.substr(1000, testblocks::kBoundaryFileSize)}};
  testblocks::FrameOptions options;
  options.checksum = true;
  const Bytes checked = testblocks::frame(content, options);
  unpackBlock(testblocks::block(indexOf(files), checked + testblocks::noise(64, 44)), Role::Parent);
  expectTree(target_, files);
  // Every byte of the frame, its checksum included, was taken and none of the 64 behind it.
  // unpackBlock has already closed the stream, so this relies on closing leaving `consumed` as it
  // was.
  EXPECT_EQ(attachedDataStream.consumed, checked.size());
}

// A name that comes again replaces the file written under it before, whether the later
// content is longer or shorter: nothing of the earlier bytes survives.
TEST_F(Walk, RepeatedNameReplacesTheEarlierFile) {
  // Both directions matter: if the 7-byte file were written over the 50,000-byte one without
  // truncating, 49,993 old bytes would remain.
  const std::vector<File> files = {
      {u16("app.dll"), testblocks::text(100, 61)},
      {u16("d\\same.bin"), testblocks::noise(50000, 62)},
      {u16("d\\same.bin"), testblocks::noise(7, 63)},
      {u16("d\\grow.bin"), testblocks::noise(5, 64)},
      {u16("d\\grow.bin"), testblocks::noise(40000, 65)},
  };
  // The frame carries all five contents, replaced ones included, because each entry takes its own
  // bytes from the stream.
  unpackBlock(testblocks::block(indexOf(files), testblocks::frame(contentsOf(files))), Role::Parent);
  expectTree(target_, {files[0], files[2], files[4]});
}

TEST_F(Walk, FlagValueOneAloneChangesNothing) {
  // With the last flag added by indexOf, the two entries carry flags 1 and 5.
  std::vector<File> files = {{u16("app.dll"), testblocks::text(100, 51), 1}, {u16("x\\y.bin"), testblocks::noise(10, 52), 1}};
  unpackBlock(testblocks::block(indexOf(files), testblocks::frame(contentsOf(files))), Role::Parent);
  expectTree(target_, files);
}

TEST_F(Walk, IndexSizeZeroCreatesNothingInEitherRole) {
  for (Role role : {Role::Parent, Role::Child}) {
    resetLauncherState(target_);
    unpackBlock(testblocks::block(Bytes(), testblocks::frame("unused")), role);
    // An empty path is how a walk without entries shows that it found no application DLL.
    EXPECT_EQ(applicationDllPath[0], L'\0');
    EXPECT_FALSE(fs::exists(target_));
  }
}

TEST_F(Walk, ChildStopsAtTheFirstEntryWhateverItsFlags) {
  for (uint32_t flags : {0u, 2u, 7u}) {
    resetLauncherState(target_);
    // The outer parentheses are needed: + binds tighter than ?:, so without them the second entry
    // would follow only the entry without a second name. With flags 7 the first entry is marked
    // last and yet has bytes behind it, which the child does not mind.
    const Bytes index = (flags & kFlagSecondName ? entry(flags, 10, u16("bin\\app.dll"), u16("other"))
                                                 : entry(flags, 10, u16("bin\\app.dll"))) +
                        entry(kFlagLast, 5, u16("more.txt"));
    unpackBlock(testblocks::block(index, testblocks::frame(Bytes(15, 'z'))), Role::Child);
    EXPECT_EQ(std::wstring(applicationDllPath), target_.wstring() + L"\\bin\\app.dll") << flags;
    EXPECT_FALSE(fs::exists(target_)) << flags;
    // In the child role unpackBlock leaves the stream open, and both counters still at zero show
    // that nothing was decoded. The reset at the top of the loop clears the stream for the next
    // round.
    EXPECT_EQ(attachedDataStream.consumed, 0u) << flags;
    EXPECT_EQ(attachedDataStream.filled, 0u) << flags;
  }
}

}  // namespace
