// Image path normalisation: the long-path prefixes, final paths, short directory parts, and
// paths far longer than 2048 characters that still compare as they should.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/capacities.h"
#include "launcher/paths.h"
#include "tests/windows/launcher/build_tree_scratch.h"
#include "tests/windows/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::wstring longForm(const fs::path& p) { return L"\\\\?\\" + p.wstring(); }

// The short (8.3) form of an existing path, or empty.
std::wstring shortForm(const std::wstring& path) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetShortPathNameW(path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  return n == 0 || n >= buffer.size() ? std::wstring() : std::wstring(buffer.data(), n);
}

// `path` with its last component in short form and everything before it as written.
std::wstring shortLeaf(const fs::path& path) {
  const std::wstring shortPath = shortForm(path.wstring());
  if (shortPath.empty()) return std::wstring();
  return (path.parent_path() / fs::path(shortPath).filename()).wstring();
}

std::wstring normalised(std::wstring path, size_t capacity = kImagePathCompareCapacity) {
  std::vector<wchar_t> buffer(capacity);
  wcscpy(buffer.data(), path.c_str());
  normaliseImagePath(buffer.data(), capacity);
  return buffer.data();
}

// ------------------------------------------------------------------ the prefixes

struct PrefixRow {
  const char* name;
  std::wstring in;
  std::wstring out;
};

void PrintTo(const PrefixRow& row, std::ostream* os) { *os << row.name; }

class LongPathPrefix : public ::testing::TestWithParam<PrefixRow> {};

TEST_P(LongPathPrefix, IsRemovedOnlyBeforeADriveOrAShare) {
  std::wstring buffer = GetParam().in;
  removeLongPathPrefix(&buffer[0]);
  EXPECT_EQ(std::wstring(buffer.c_str()), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LongPathPrefix,
    ::testing::Values(PrefixRow{"drive", L"\\\\?\\C:\\Tools\\app.exe", L"C:\\Tools\\app.exe"},
                      PrefixRow{"bare_drive", L"\\\\?\\C:", L"C:"},
                      PrefixRow{"share", L"\\\\?\\UNC\\server\\share\\app.exe", L"\\\\server\\share\\app.exe"},
                      PrefixRow{"volume_name", L"\\\\?\\Volume{0b1c}\\app.exe", L"\\\\?\\Volume{0b1c}\\app.exe"},
                      PrefixRow{"no_drive_letter_colon", L"\\\\?\\CC\\app.exe", L"\\\\?\\CC\\app.exe"},
                      PrefixRow{"prefix_alone", L"\\\\?\\", L"\\\\?\\"},
                      PrefixRow{"prefix_and_one_unit", L"\\\\?\\C", L"\\\\?\\C"},
                      PrefixRow{"plain_path", L"C:\\Tools\\app.exe", L"C:\\Tools\\app.exe"},
                      PrefixRow{"device_prefix", L"\\\\.\\C:\\app.exe", L"\\\\.\\C:\\app.exe"}),
    [](const ::testing::TestParamInfo<PrefixRow>& info) { return std::string(info.param.name); });

// The inverse, for removal: the "\\?\" form of an absolute path, and a result that must fit.
struct AddPrefixRow {
  const char* name;
  std::wstring in;
  size_t capacity;
  bool fits;
  std::wstring out;
};

void PrintTo(const AddPrefixRow& row, std::ostream* os) { *os << row.name; }

class AddLongPathPrefix : public ::testing::TestWithParam<AddPrefixRow> {};

TEST_P(AddLongPathPrefix, GivesTheLongFormOrNothing) {
  const AddPrefixRow& row = GetParam();
  std::vector<wchar_t> out(row.capacity + 1, L'#');
  EXPECT_EQ(addLongPathPrefix(row.in.c_str(), out.data(), row.capacity), row.fits);
  EXPECT_EQ(std::wstring(out.data()), row.out);
  EXPECT_EQ(out[row.capacity], L'#');  // nothing written past the capacity
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddLongPathPrefix,
    ::testing::Values(AddPrefixRow{"drive", L"C:\\t\\onefile_1", 64, true, L"\\\\?\\C:\\t\\onefile_1"},
                      AddPrefixRow{"share", L"\\\\server\\share\\t", 64, true, L"\\\\?\\UNC\\server\\share\\t"},
                      AddPrefixRow{"long_form_already", L"\\\\?\\C:\\t", 64, true, L"\\\\?\\C:\\t"},
                      AddPrefixRow{"device_form", L"\\\\.\\C:\\t", 64, true, L"\\\\.\\C:\\t"},
                      AddPrefixRow{"exact_fit", L"C:\\t", 9, true, L"\\\\?\\C:\\t"},
                      AddPrefixRow{"one_unit_short", L"C:\\t", 8, false, L""},
                      AddPrefixRow{"share_one_unit_short", L"\\\\s\\x", 11, false, L""}),
    [](const ::testing::TestParamInfo<AddPrefixRow>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ files on disk

class ImagePaths : public ::testing::Test {
 protected:
  BuildTreeScratch scratch_;
  // A file below a directory whose name is no 8.3 name, so that it has a distinct short form.
  fs::path makeFile(const std::wstring& directoryName, const std::wstring& fileName) {
    const fs::path dir = scratch_.path() / directoryName;
    fs::create_directories(dir);
    const fs::path file = dir / fileName;
    writeFileBytes(file, "x");
    return file;
  }
};

TEST_F(ImagePaths, FinalPathDropsThePrefixAndLeavesMissingFilesAlone) {
  const fs::path file = makeFile(L"final", L"app.exe");
  std::wstring path = longForm(file);
  path.resize(kPathCapacity);
  resolveFinalPath(&path[0], kPathCapacity);
  // The final path of the file, in drive-letter form and without the prefix.
  EXPECT_EQ(std::wstring(path.c_str()), file.wstring());

  std::wstring missing = (scratch_.path() / L"missing" / L"app.exe").wstring();
  const std::wstring before = missing;
  missing.resize(kPathCapacity);
  resolveFinalPath(&missing[0], kPathCapacity);
  EXPECT_EQ(std::wstring(missing.c_str()), before);
}

TEST_F(ImagePaths, ShortDirectoryPartKeepsTheLastComponent) {
  const fs::path file = makeFile(L"Directory With A Long Name", L"Program With A Long Name.exe");
  const std::wstring shortDirectory = shortForm(file.parent_path().wstring());
  if (shortDirectory.empty() || shortDirectory == file.parent_path().wstring())
    GTEST_SKIP() << "the file system gives this directory no distinct short name";
  std::wstring path = file.wstring();
  path.resize(kPathCapacity);
  shortenDirectoryPart(&path[0], kPathCapacity);
  EXPECT_EQ(std::wstring(path.c_str()), shortDirectory + L"\\Program With A Long Name.exe");
}

TEST_F(ImagePaths, PathsWithoutADirectoryPartKeepTheirForm) {
  // Only a leading '\': the empty directory part has no short form.
  std::wstring rooted = L"\\app.exe";
  rooted.resize(64);
  shortenDirectoryPart(&rooted[0], 64);
  EXPECT_EQ(std::wstring(rooted.c_str()), L"\\app.exe");
  // A directory that does not exist keeps its long form.
  std::wstring missing = (scratch_.path() / L"No Such Directory" / L"app.exe").wstring();
  const std::wstring before = missing;
  missing.resize(kPathCapacity);
  shortenDirectoryPart(&missing[0], kPathCapacity);
  EXPECT_EQ(std::wstring(missing.c_str()), before);
}

TEST_F(ImagePaths, EveryWritingOfOnePathNormalisesAlike) {
  const fs::path file = makeFile(L"Role Test Directory", L"launcher.exe");
  const std::wstring expected = normalised(file.wstring());
  std::vector<std::wstring> writings = {longForm(file), (file.parent_path() / L"." / L"launcher.exe").wstring(),
                                        (file.parent_path() / L".." / file.parent_path().filename() / L"launcher.exe").wstring()};
  const std::wstring shortDirectory = shortLeaf(file.parent_path());
  ASSERT_FALSE(shortDirectory.empty());
  ASSERT_NE(shortDirectory, file.parent_path().wstring()) << "the directory has no distinct short name";
  writings.push_back(shortDirectory + L"\\launcher.exe");
  writings.push_back(L"\\\\?\\" + shortDirectory + L"\\launcher.exe");
  for (const std::wstring& w : writings) EXPECT_EQ(normalised(w), expected) << narrow(w);
  // A different file never comes out the same.
  const fs::path other = makeFile(L"Role Test Directory", L"launcher2.exe");
  EXPECT_NE(normalised(other.wstring()), expected);
}

// Removes a tree through "\\?\" paths, which the standard library's removal does not take.
void removeLongTree(const std::wstring& path) {
  WIN32_FIND_DATAW item;
  HANDLE find = FindFirstFileW((L"\\\\?\\" + path + L"\\*").c_str(), &item);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = item.cFileName;
      if (name == L"." || name == L"..") continue;
      if (item.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        removeLongTree(path + L"\\" + name);
      else
        DeleteFileW((L"\\\\?\\" + path + L"\\" + name).c_str());
    } while (FindNextFileW(find, &item));
    FindClose(find);
  }
  RemoveDirectoryW((L"\\\\?\\" + path).c_str());
}

class LongImagePath : public ::testing::TestWithParam<size_t> {
 protected:
  BuildTreeScratch scratch_;
};

TEST_P(LongImagePath, ComparesEqualInAnyWritingWhateverItsLength) {
  // A file whose path has exactly the given length, made of directories of 100 characters.
  const size_t length = GetParam();
  std::wstring dir = scratch_.wpath();
  const std::wstring fileName = L"launcher.exe";
  while (dir.size() + 1 + 100 + 1 + fileName.size() < length) dir += L"\\" + std::wstring(99, L'd') + L"e";
  const size_t lastDirectory = length - dir.size() - 1 - 1 - fileName.size();
  ASSERT_GT(lastDirectory, 0u);
  dir += L"\\" + std::wstring(lastDirectory, L'L');
  const std::wstring path = dir + L"\\" + fileName;
  ASSERT_EQ(path.size(), length);
  std::error_code ec;
  fs::create_directories(L"\\\\?\\" + dir, ec);
  ASSERT_FALSE(ec) << ec.message();
  writeFileBytes(L"\\\\?\\" + path, "x");
  ASSERT_NE(GetFileAttributesW((L"\\\\?\\" + path).c_str()), INVALID_FILE_ATTRIBUTES);

  // The two image paths of the role test, written as a process's module name may give them,
  // come out whole: the short form of the directory part and the file's own name.
  const std::wstring shortDirectory = shortForm(dir);
  const std::wstring expected = (shortDirectory.empty() ? dir : shortDirectory) + L"\\" + fileName;
  EXPECT_EQ(normalised(path), expected);
  EXPECT_EQ(normalised(L"\\\\?\\" + path), expected);
  // A different file at the same length never compares equal.
  writeFileBytes(L"\\\\?\\" + dir + L"\\launcher.exf", "x");
  EXPECT_NE(normalised(dir + L"\\launcher.exf"), expected);
  removeLongTree(scratch_.wpath());
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongImagePath, ::testing::Values(300, 2047, 2048, 2049, 3000),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::to_string(info.param); });

// ------------------------------------------------------------------ capacities

TEST_F(ImagePaths, PathAtItsCapacityStopsTheRun) {
  EXPECT_EXIT(
      {
        std::wstring path(10, L'a');
        resolveFinalPath(&path[0], 10);
      },
      ::testing::ExitedWithCode(2), "^Error, an image path does not fit its buffer\\.");
}

TEST_F(ImagePaths, FinalPathLongerThanTheCapacityStopsTheRun) {
  const fs::path file = makeFile(L"Directory With A Long Name", L"app.exe");
  const std::wstring shortDirectory = shortLeaf(file.parent_path());
  if (shortDirectory.empty() || shortDirectory.size() >= file.parent_path().wstring().size())
    GTEST_SKIP() << "the file system gives this directory no shorter name";
  const std::wstring shortPath = shortDirectory + L"\\app.exe";
  EXPECT_EXIT(
      {
        std::wstring buffer = shortPath;
        buffer.resize(shortPath.size() + 1);
        resolveFinalPath(&buffer[0], shortPath.size() + 1);
      },
      ::testing::ExitedWithCode(2), "^Error, the final path of an image does not fit its buffer\\.");
}

TEST_F(ImagePaths, ShortFormLongerThanTheCapacityStopsTheRun) {
  // "a b" is no 8.3 name: its short form is longer than the name itself. With four levels of
  // it, the short directory part is longer than the whole path.
  fs::path dir = scratch_.path();
  for (int i = 0; i < 4; ++i) dir /= L"a b";
  fs::create_directories(dir);
  const std::wstring path = (dir / L"x.exe").wstring();
  writeFileBytes(path, "x");
  const std::wstring shortDirectory = shortForm(dir.wstring());
  // The path itself must fit each capacity below; only its short form may not.
  if (shortDirectory.size() <= path.size() + 1)
    GTEST_SKIP() << "the file system gives \"a b\" no longer short name";
  const struct {
    size_t capacity;
    const char* message;
  } rows[] = {
      // The short directory part fits with its NUL; "\x.exe" after it no longer does.
      {shortDirectory.size() + 1, "^Error, an image path with its short directory part does not fit its buffer\\."},
      {shortDirectory.size() + 6, "^Error, an image path with its short directory part does not fit its buffer\\."},
      // The short directory part alone is too long.
      {shortDirectory.size(), "^Error, the short form of an image path does not fit its buffer\\."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.capacity);
    EXPECT_EXIT(
        {
          std::wstring buffer = path;
          buffer.resize(row.capacity);
          shortenDirectoryPart(&buffer[0], row.capacity);
        },
        ::testing::ExitedWithCode(2), row.message);
  }
  // One unit more and the whole fits.
  std::wstring buffer = path;
  buffer.resize(shortDirectory.size() + 7);
  shortenDirectoryPart(&buffer[0], buffer.size());
  EXPECT_EQ(std::wstring(buffer.c_str()), shortDirectory + L"\\x.exe");
}

}  // namespace
