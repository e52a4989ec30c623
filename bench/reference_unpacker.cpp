// The reference unpacker: the most direct program for the launcher's unpacking job, the bar
// the launcher is measured against. One process. It maps the block file (the launcher's block
// is likewise a file-backed mapping, its own image), streams the data part through one
// decompression context with the library's defaults into an output buffer of
// ZSTD_DStreamOutSize() bytes, writes each file with CreateFileW and WriteFile straight from
// that buffer, makes each directory once (a set of the directories made), and then deletes
// what it made: the files in the order written, the directories deepest first. It knows its
// tree, so the removal enumerates nothing. No checks beyond what a valid block needs.
//
// Its directory is fresh, so it creates each file with CREATE_NEW: nothing can be there to
// replace. (Under Wine on ext4, CREATE_ALWAYS costs far more: see --create-always.)
//
//   tarvex_reference_unpacker BLOCK              unpack into %TEMP%\reference_<pid>, then delete
// Options, in any combination:
//   --keep DIR   unpack into DIR (made here) and keep it
//   --phases     print on standard error the time spent in each kind of call
//   --read       read the data part with ReadFile, 1 MiB at a time, instead of mapping the
//                block: the memory the input needs then stays fixed, whatever its size
//   --create-always  create the files with CREATE_ALWAYS, as the launcher does
//
// Exit code 0 on success; 2 with a message on standard error for a block it cannot unpack or
// a file system call that fails; 1 when the removal left something behind.
#include <windows.h>

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <unordered_set>
#include <vector>

#include "attached_data/format.h"

namespace {

namespace af = attached_format;

// Where the time goes, for --phases: each kind of call's total, on the QPC clock.
enum Phase { kMap, kDecompress, kMakeDirectory, kCreate, kWrite, kClose, kDeleteFile, kRemoveDirectory, kPhaseCount };
const char* const kPhaseNames[kPhaseCount] = {"map block", "decompress", "make directory", "create file",
                                              "write", "close", "delete file", "remove directory"};
bool profiling = false;
DWORD createDisposition = CREATE_NEW;
long long phaseTicks[kPhaseCount];
long long phaseCalls[kPhaseCount];

class PhaseTimer {
 public:
  explicit PhaseTimer(Phase phase) : phase_(phase) {
    if (profiling) QueryPerformanceCounter(&start_);
  }
  ~PhaseTimer() {
    if (!profiling) return;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&end);
    phaseTicks[phase_] += end.QuadPart - start_.QuadPart;
    ++phaseCalls[phase_];
  }

 private:
  Phase phase_;
  LARGE_INTEGER start_{};
};

void printPhases() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < kPhaseCount; ++i) {
    std::fprintf(stderr, "phase %-16s %10.1f ms %8lld calls\n", kPhaseNames[i],
                 static_cast<double>(phaseTicks[i]) * 1000.0 / static_cast<double>(frequency.QuadPart),
                 phaseCalls[i]);
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tarvex_reference_unpacker: %s\n", what);
  std::exit(2);
}

[[noreturn]] void failSystem(const char* what, const std::wstring& path) {
  std::fprintf(stderr, "tarvex_reference_unpacker: %s %ls (error %lu)\n", what, path.c_str(),
               GetLastError());
  std::exit(2);
}

struct MappedBlock {
  const unsigned char* bytes = nullptr;
  uint64_t size = 0;
};

MappedBlock mapBlock(const wchar_t* path) {
  PhaseTimer timer(kMap);
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) failSystem("cannot open", path);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) failSystem("cannot size", path);
  MappedBlock block;
  block.size = static_cast<uint64_t>(size.QuadPart);
  if (block.size == 0) fail("the block file is empty");
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) failSystem("cannot map", path);
  block.bytes = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (!block.bytes) failSystem("cannot map", path);
  // The view keeps the section and the file alive.
  CloseHandle(mapping);
  CloseHandle(file);
  return block;
}

// With --read: the block's first bytes, read; the data part is then read in chunks.
constexpr size_t kReadChunk = 1 << 20;

struct ReadBlock {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::vector<unsigned char> head;  // header and index
  uint64_t size = 0;
};

ReadBlock openBlockForReading(const wchar_t* path) {
  ReadBlock block;
  block.file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (block.file == INVALID_HANDLE_VALUE) failSystem("cannot open", path);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(block.file, &size)) failSystem("cannot size", path);
  block.size = static_cast<uint64_t>(size.QuadPart);
  const auto readExactly = [&](unsigned char* to, uint64_t count) {
    while (count != 0) {
      DWORD n = 0;
      const DWORD want = count < kReadChunk ? static_cast<DWORD>(count) : static_cast<DWORD>(kReadChunk);
      if (!ReadFile(block.file, to, want, &n, nullptr) || n == 0) failSystem("cannot read", path);
      to += n;
      count -= n;
    }
  };
  block.head.resize(af::kHeaderSize);
  if (block.size < af::kHeaderSize) fail("not an attached data block");
  readExactly(block.head.data(), af::kHeaderSize);
  af::BlockLayout layout;
  if (af::checkHeader(block.head.data(), block.size, &layout) != af::HeaderStatus::Ok) {
    fail("not an attached data block");
  }
  block.head.resize(af::kHeaderSize + layout.indexSize);
  readExactly(block.head.data() + af::kHeaderSize, layout.indexSize);
  return block;
}

class Unpacker {
 public:
  // Over the data part in memory.
  Unpacker(const unsigned char* data, uint64_t dataSize)
      : input_{data, static_cast<size_t>(dataSize), 0},
        capacity_(ZSTD_DStreamOutSize()),
        buffer_(static_cast<unsigned char*>(std::malloc(capacity_))),
        context_(ZSTD_createDCtx()) {
    if (!buffer_ || !context_) fail("cannot allocate the decompressor");
  }
  // Over the next `dataSize` bytes of `file`, read a chunk at a time.
  Unpacker(HANDLE file, uint64_t dataSize) : Unpacker(static_cast<const unsigned char*>(nullptr), 0) {
    file_ = file;
    unread_ = dataSize;
    chunk_ = static_cast<unsigned char*>(std::malloc(kReadChunk));
    if (!chunk_) fail("cannot allocate the input buffer");
  }
  ~Unpacker() {
    ZSTD_freeDCtx(context_);
    std::free(buffer_);
    std::free(chunk_);
  }

  // Writes the next `size` decompressed bytes to `file`.
  void writeFile(HANDLE file, uint64_t size, const std::wstring& path) {
    while (size != 0) {
      if (position_ == filled_) refill();
      const size_t n = filled_ - position_ < size ? filled_ - position_ : static_cast<size_t>(size);
      DWORD written = 0;
      PhaseTimer timer(kWrite);
      if (!WriteFile(file, buffer_ + position_, static_cast<DWORD>(n), &written, nullptr)) {
        failSystem("cannot write", path);
      }
      position_ += n;
      size -= n;
    }
  }

 private:
  void refill() {
    for (;;) {
      ZSTD_outBuffer output{buffer_, capacity_, 0};
      PhaseTimer timer(kDecompress);
      const size_t r = ZSTD_decompressStream(context_, &output, &input_);
      if (ZSTD_isError(r)) fail(ZSTD_getErrorName(r));
      if (output.pos != 0) {
        filled_ = output.pos;
        position_ = 0;
        return;
      }
      if (input_.pos == input_.size && !readInput()) fail("the data part ends before the last file");
    }
  }

  bool readInput() {
    if (unread_ == 0) return false;
    const DWORD want = unread_ < kReadChunk ? static_cast<DWORD>(unread_) : static_cast<DWORD>(kReadChunk);
    DWORD n = 0;
    if (!ReadFile(file_, chunk_, want, &n, nullptr) || n == 0) fail("cannot read the data part");
    unread_ -= n;
    input_ = ZSTD_inBuffer{chunk_, n, 0};
    return true;
  }

  ZSTD_inBuffer input_;
  size_t capacity_;
  unsigned char* buffer_;
  ZSTD_DCtx* context_;
  size_t filled_ = 0;
  size_t position_ = 0;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  uint64_t unread_ = 0;
  unsigned char* chunk_ = nullptr;
};

struct Tree {
  std::wstring root;
  std::unordered_set<std::wstring> made;  // directories below root already made
  std::vector<std::wstring> directories;  // in the order made: parents first
  std::vector<std::wstring> files;
};

// Makes what is missing of the directories between the root and the file at `path`, whose
// name part starts at `nameStart`.
void makeParents(Tree* tree, const std::wstring& path, size_t nameStart) {
  const size_t last = path.rfind(L'\\');
  if (last < nameStart) return;
  if (tree->made.count(path.substr(0, last))) return;
  for (size_t cut = path.find(L'\\', nameStart); cut != std::wstring::npos && cut <= last;
       cut = path.find(L'\\', cut + 1)) {
    std::wstring directory = path.substr(0, cut);
    if (tree->made.count(directory)) continue;
    PhaseTimer timer(kMakeDirectory);
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      failSystem("cannot make directory", directory);
    }
    tree->made.insert(directory);
    tree->directories.push_back(std::move(directory));
  }
}

// `block`: the block's bytes, or with `file` only its header and index, the data part then
// following at the file's position.
void unpack(const unsigned char* block, uint64_t blockSize, HANDLE file, Tree* tree) {
  af::BlockLayout layout;
  if (af::checkHeader(block, blockSize, &layout) != af::HeaderStatus::Ok) {
    fail("not an attached data block");
  }
  if (!CreateDirectoryW(tree->root.c_str(), nullptr)) failSystem("cannot make directory", tree->root);
  const unsigned char* index = block + layout.indexOffset;
  Unpacker unpacker = file == INVALID_HANDLE_VALUE
                          ? Unpacker(block + layout.dataOffset, layout.dataSize)
                          : Unpacker(file, layout.dataSize);
  uint64_t cursor = 0;
  bool last = layout.indexSize == 0;
  while (!last) {
    af::IndexEntryView entry;
    if (af::parseIndexEntry(index, cursor, layout.indexSize, &entry) != af::EntryStatus::Ok ||
        (entry.flags & af::kFlagSecondName)) {
      fail("a malformed index entry");
    }
    cursor = entry.next;
    last = (entry.flags & af::kFlagLast) != 0;
    std::wstring path = tree->root;
    path.push_back(L'\\');
    const size_t nameStart = path.size();
    for (uint64_t k = 0; k < entry.nameUnits; ++k) {
      path.push_back(static_cast<wchar_t>(af::readLe16(entry.name + 2 * k)));
    }
    makeParents(tree, path, nameStart);
    HANDLE file;
    {
      PhaseTimer timer(kCreate);
      file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, createDisposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) failSystem("cannot create", path);
    unpacker.writeFile(file, entry.fileSize, path);
    {
      PhaseTimer timer(kClose);
      CloseHandle(file);
    }
    tree->files.push_back(std::move(path));
  }
  if (cursor != layout.indexSize) fail("index bytes follow the last entry");
}

bool removeTree(const Tree& tree) {
  bool ok = true;
  for (const std::wstring& f : tree.files) {
    PhaseTimer timer(kDeleteFile);
    ok &= DeleteFileW(f.c_str()) != 0;
  }
  for (auto d = tree.directories.rbegin(); d != tree.directories.rend(); ++d) {
    PhaseTimer timer(kRemoveDirectory);
    ok &= RemoveDirectoryW(d->c_str()) != 0;
  }
  PhaseTimer timer(kRemoveDirectory);
  ok &= RemoveDirectoryW(tree.root.c_str()) != 0;
  return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const int argc = __argc;
  wchar_t** argv = __wargv;
  bool keep = false, read = false;
  const wchar_t* keepDirectory = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--keep") == 0 && i + 1 < argc) {
      keep = true;
      keepDirectory = argv[++i];
    } else if (std::wcscmp(argv[i], L"--phases") == 0) {
      profiling = true;
    } else if (std::wcscmp(argv[i], L"--read") == 0) {
      read = true;
    } else if (std::wcscmp(argv[i], L"--create-always") == 0) {
      createDisposition = CREATE_ALWAYS;
    } else {
      fail("usage: tarvex_reference_unpacker BLOCK [--keep DIR] [--phases] [--read] [--create-always]");
    }
  }
  if (argc < 2) fail("usage: tarvex_reference_unpacker BLOCK [--keep DIR] [--phases] [--read] [--create-always]");
  Tree tree;
  if (keep) {
    tree.root = keepDirectory;
  } else {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) fail("no temporary folder");
    tree.root = std::wstring(temp) + L"reference_" + std::to_wstring(GetCurrentProcessId());
  }
  if (read) {
    const ReadBlock block = openBlockForReading(argv[1]);
    unpack(block.head.data(), block.size, block.file, &tree);
    CloseHandle(block.file);
  } else {
    const MappedBlock block = mapBlock(argv[1]);
    unpack(block.bytes, block.size, INVALID_HANDLE_VALUE, &tree);
  }
  if (keep) return 0;
  const bool removed = removeTree(tree);
  if (profiling) printPhases();
  return removed ? 0 : 1;
}
