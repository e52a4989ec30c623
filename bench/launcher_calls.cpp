// tarvex_bench_launcher_calls: the launcher's own unpacking and removal code, run in one process
// over a block file, with every call of its file-call table timed: the launcher's call table,
// to set beside the reference unpacker's (--phases). The parent's steps as it takes them: the
// header and index read from memory, the data part from the file through the stream's fixed
// buffer, the target directory made and held, every file written, then the end of a run's
// removal. Nothing else of a run (no child, no console handler, no process start).
//
//   tarvex_bench_launcher_calls BLOCK [--tree-removal]
//
// --tree-removal: remove with removeTree alone (listing every directory), as a console handler
// does, instead of the end of a run's deletion by name first. The target directory is
// %TEMP%\launcher_calls_<pid>. Prints one line per kind of call on standard error, as the
// reference unpacker does ("phase NAME MS ms CALLS calls"); "decompress" is the time of the walk
// outside the file calls (decoding, and the launcher's own work between the calls). An open
// with FILE_DELETE_ON_CLOSE that succeeds counts as "open to delete" (the file goes at its
// close, which counts among the closes); a deletion through a handle as "delete file" or
// "remove directory". Then one line per kind for the removal alone ("removal NAME CALLS
// calls"). Exit code 0; 1 when something stayed; 2 with a message when the block cannot be
// read.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "attached_data/header.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "base/file_calls.h"
#include "base/run_state.h"
#include "launcher/cleanup.h"

namespace {

enum Kind {
  kMakeDirectory,
  kCreate,
  kWrite,
  kClose,
  kRead,
  kOpen,
  kAttributes,
  kList,
  kDelete,
  kRemoveDirectory,
  kOpenToDelete,
  kKindCount
};
const char* const kKindNames[kKindCount] = {"make directory", "create file", "write",      "close",
                                            "read block",     "open",        "attributes", "list",
                                            "delete file",    "remove directory", "open to delete"};
long long kindTicks[kKindCount];
long long kindCalls[kKindCount];
FileCalls real;

long long now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// Times one call of the real table's entry.
template <Kind kind, typename Call>
auto timed(Call call) {
  const long long start = now();
  auto result = call();
  kindTicks[kind] += now() - start;
  ++kindCalls[kind];
  return result;
}

HANDLE WINAPI createFile(LPCWSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e, DWORD f, HANDLE g) {
  // What exists already is opened (the target directory's hold, the top of each removal);
  // files are created.
  if (e == OPEN_EXISTING) return timed<kOpen>([&] { return real.createFile(a, b, c, d, e, f, g); });
  return timed<kCreate>([&] { return real.createFile(a, b, c, d, e, f, g); });
}
NTSTATUS NTAPI ntOpenFile(PHANDLE a, ACCESS_MASK b, POBJECT_ATTRIBUTES c, PIO_STATUS_BLOCK d, ULONG e, ULONG f) {
  if ((f & FILE_DELETE_ON_CLOSE) == 0) return timed<kOpen>([&] { return real.ntOpenFile(a, b, c, d, e, f); });
  // One that the system refuses is an open like any other.
  const long long start = now();
  const NTSTATUS status = real.ntOpenFile(a, b, c, d, e, f);
  const Kind kind = status >= 0 ? kOpenToDelete : kOpen;
  kindTicks[kind] += now() - start;
  ++kindCalls[kind];
  return status;
}
// The one entry serves listings and the queries of what a handle is (attributes, links).
BOOL WINAPI getFileInformationByHandleEx(HANDLE a, FILE_INFO_BY_HANDLE_CLASS b, LPVOID c, DWORD d) {
  if (b == FileFullDirectoryInfo || b == FileFullDirectoryRestartInfo)
    return timed<kList>([&] { return real.getFileInformationByHandleEx(a, b, c, d); });
  return timed<kAttributes>([&] { return real.getFileInformationByHandleEx(a, b, c, d); });
}
// A deletion through a handle counts as a file's or a directory's once it is taken; a form
// that the system refuses (the extended one, under Wine) counts nowhere, its time included.
BOOL WINAPI setFileInformationByHandle(HANDLE a, FILE_INFO_BY_HANDLE_CLASS b, LPVOID c, DWORD d) {
  const bool disposition = b == FileDispositionInfo || b == static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (!disposition) return real.setFileInformationByHandle(a, b, c, d);
  FILE_STANDARD_INFO standard;
  const bool directory =
      real.getFileInformationByHandleEx(a, FileStandardInfo, &standard, sizeof(standard)) && standard.Directory;
  const long long start = now();
  const BOOL done = real.setFileInformationByHandle(a, b, c, d);
  if (done) {
    const Kind kind = directory ? kRemoveDirectory : kDelete;
    kindTicks[kind] += now() - start;
    ++kindCalls[kind];
  }
  return done;
}
BOOL WINAPI writeFile(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  return timed<kWrite>([&] { return real.writeFile(a, b, c, d, e); });
}
BOOL WINAPI closeHandle(HANDLE a) { return timed<kClose>([&] { return real.closeHandle(a); }); }
BOOL WINAPI createDirectory(LPCWSTR a, LPSECURITY_ATTRIBUTES b) {
  return timed<kMakeDirectory>([&] { return real.createDirectory(a, b); });
}
DWORD WINAPI getFileAttributes(LPCWSTR a) { return timed<kAttributes>([&] { return real.getFileAttributes(a); }); }
HANDLE WINAPI findFirstFile(LPCWSTR a, LPWIN32_FIND_DATAW b) {
  return timed<kList>([&] { return real.findFirstFile(a, b); });
}
BOOL WINAPI findNextFile(HANDLE a, LPWIN32_FIND_DATAW b) { return timed<kList>([&] { return real.findNextFile(a, b); }); }
BOOL WINAPI findClose(HANDLE a) { return timed<kList>([&] { return real.findClose(a); }); }
BOOL WINAPI deleteFile(LPCWSTR a) { return timed<kDelete>([&] { return real.deleteFile(a); }); }
BOOL WINAPI removeDirectory(LPCWSTR a) { return timed<kRemoveDirectory>([&] { return real.removeDirectory(a); }); }
BOOL WINAPI readFile(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
  return timed<kRead>([&] { return real.readFile(a, b, c, d, e); });
}

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "tarvex_bench_launcher_calls: %s\n", message);
  std::exit(2);
}

double milliseconds(long long ticks) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::wcscmp(argv[2], L"--tree-removal") != 0))
    fail("usage: tarvex_bench_launcher_calls BLOCK [--tree-removal]");
  const bool treeRemoval = argc == 3;

  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open the block");
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) fail("cannot read the block's size");
  // The header and the index, as the parent reads them through its image; the data part is
  // read from the file below, as the parent reads it.
  unsigned char head[16];
  DWORD got = 0;
  if (!ReadFile(file, head, 16, &got, nullptr) || got != 16) fail("cannot read the block's header");
  const unsigned long long indexSize = attached_format::readLe64(head);
  if (indexSize > static_cast<unsigned long long>(size.QuadPart) - 16) fail("not a block");
  std::vector<unsigned char> front(16 + indexSize);
  std::memcpy(front.data(), head, 16);
  if (indexSize > 0 && (!ReadFile(file, front.data() + 16, static_cast<DWORD>(indexSize), &got, nullptr) || got != indexSize))
    fail("cannot read the block's index");
  // The header checks want the whole block's size; only the front is in memory, and the data
  // part's bytes are never read through `data`.
  AttachedDataHeader header;
  header.indexSize = indexSize;
  header.dataSize = attached_format::readLe64(head + 8);
  if (header.dataSize > static_cast<unsigned long long>(size.QuadPart) - 16 - indexSize) fail("not a block");
  header.index = front.data() + 16;
  header.data = nullptr;

  wchar_t temp[MAX_PATH + 1];
  const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
  if (tempLength == 0 || tempLength > MAX_PATH) fail("no TEMP folder");
  swprintf(targetDirectory, kPathCapacity, L"%lslauncher_calls_%lu", temp, GetCurrentProcessId());

  real = fileCalls;
  fileCalls.createFile = createFile;
  fileCalls.writeFile = writeFile;
  fileCalls.closeHandle = closeHandle;
  fileCalls.createDirectory = createDirectory;
  fileCalls.getFileAttributes = getFileAttributes;
  fileCalls.findFirstFile = findFirstFile;
  fileCalls.findNextFile = findNextFile;
  fileCalls.findClose = findClose;
  fileCalls.deleteFile = deleteFile;
  fileCalls.removeDirectory = removeDirectory;
  fileCalls.readFile = readFile;
  fileCalls.ntOpenFile = ntOpenFile;
  fileCalls.getFileInformationByHandleEx = getFileInformationByHandleEx;
  fileCalls.setFileInformationByHandle = setFileInformationByHandle;

  const long long walkStart = now();
  openAttachedDataStreamFromFile(file, 16 + indexSize, header.dataSize);
  unpackAttachedData(header, Role::Parent);
  closeAttachedDataStream();
  long long walk = now() - walkStart;
  for (int kind = kMakeDirectory; kind <= kRead; ++kind) walk -= kindTicks[kind];

  long long beforeRemoval[kKindCount];
  for (int kind = 0; kind < kKindCount; ++kind) beforeRemoval[kind] = kindCalls[kind];
  const bool removed = treeRemoval ? removeTargetDirectoryWithRetries() : removeTargetDirectoryAfterRun();
  CloseHandle(file);

  std::fprintf(stderr, "phase %-16s %10.1f ms %8d calls\n", "decompress", milliseconds(walk), 0);
  for (int kind = 0; kind < kKindCount; ++kind)
    std::fprintf(stderr, "phase %-16s %10.1f ms %8lld calls\n", kKindNames[kind], milliseconds(kindTicks[kind]),
                 kindCalls[kind]);
  for (int kind = 0; kind < kKindCount; ++kind)
    std::fprintf(stderr, "removal %-16s %8lld calls\n", kKindNames[kind], kindCalls[kind] - beforeRemoval[kind]);
  return removed ? 0 : 1;
}
