// What single system calls cost under the Wine at hand: the calls that unpacking and removal
// consist of, each timed over many files, and the loading of the system DLLs that the
// launcher imports. The benchmark prints these beside its table to explain where the time goes.
//
//   tarvex_bench_calls DIR COUNT
//
// DIR must not exist; it is made, filled with COUNT files (4 KiB each, in 64 directories)
// and removed again, once for each way of creating a file. Output lines:
//   call <name> total_ms <t> calls <n>
// Exit code 0, or 2 with a message.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

LARGE_INTEGER frequency;

double nowMs() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

[[noreturn]] void fail(const char* what, const std::wstring& path) {
  std::fprintf(stderr, "tarvex_bench_calls: %s %ls (error %lu)\n", what, path.c_str(), GetLastError());
  std::exit(2);
}

void report(const std::string& name, double ms, size_t calls) {
  std::printf("call %s total_ms %.2f calls %zu\n", name.c_str(), ms, calls);
}

// Times `call` once for each path; `call` returns false on failure.
template <typename Call>
void timeEach(const std::string& name, const std::vector<std::wstring>& paths, Call call) {
  const double start = nowMs();
  for (const std::wstring& p : paths) {
    if (!call(p)) fail(name.c_str(), p);
  }
  report(name, nowMs() - start, paths.size());
}

struct Disposition {
  const char* name;
  DWORD value;
};

// One unpacking and removal of `files`, with the launcher's other create arguments
// (GENERIC_WRITE, FILE_SHARE_WRITE, attributes 0), each kind of call timed on its own.
void fileCycle(const Disposition& disposition, const std::vector<std::wstring>& dirs,
               const std::vector<std::wstring>& files, const std::vector<unsigned char>& bytes,
               bool enumerate) {
  const std::string tag = std::string("[") + disposition.name + "] ";
  timeEach(tag + "CreateDirectoryW", dirs, [](const std::wstring& p) { return CreateDirectoryW(p.c_str(), nullptr) != 0; });
  std::vector<HANDLE> handles;
  handles.reserve(files.size());
  timeEach(tag + "CreateFileW", files, [&](const std::wstring& p) {
    handles.push_back(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, disposition.value, 0, nullptr));
    return handles.back() != INVALID_HANDLE_VALUE;
  });
  double start = nowMs();
  for (HANDLE h : handles) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), 4096, &written, nullptr)) fail("WriteFile", L"4 KiB");
  }
  report(tag + "WriteFile(4 KiB)", nowMs() - start, handles.size());
  start = nowMs();
  for (HANDLE h : handles) CloseHandle(h);
  report(tag + "CloseHandle", nowMs() - start, handles.size());
  if (enumerate) {
    timeEach(tag + "GetFileAttributesW", files, [](const std::wstring& p) {
      return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
    });
    size_t entries = 0;
    start = nowMs();
    for (const std::wstring& d : dirs) {
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileW((d + L"\\*").c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) fail("FindFirstFileW", d);
      do ++entries;
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
    report(tag + "FindFirstFileW/FindNextFileW, per entry", nowMs() - start, entries);
  }
  timeEach(tag + "DeleteFileW", files, [](const std::wstring& p) { return DeleteFileW(p.c_str()) != 0; });
  timeEach(tag + "RemoveDirectoryW", dirs, [](const std::wstring& p) { return RemoveDirectoryW(p.c_str()) != 0; });
}

void writeInChunks(const std::wstring& path, size_t total, size_t chunk,
                   const std::vector<unsigned char>& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) fail("create", path);
  size_t calls = 0;
  const double start = nowMs();
  for (size_t done = 0; done < total; done += chunk, ++calls) {
    DWORD written = 0;
    if (!WriteFile(f, bytes.data(), static_cast<DWORD>(chunk), &written, nullptr)) fail("WriteFile", path);
  }
  report("WriteFile(" + std::to_string(chunk / 1024) + " KiB), 64 MiB in all", nowMs() - start, calls);
  CloseHandle(f);
  DeleteFileW(path.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: tarvex_bench_calls DIR COUNT\n", stderr);
    return 2;
  }
  QueryPerformanceFrequency(&frequency);
  const std::wstring root = argv[1];
  const long count = std::wcstol(argv[2], nullptr, 10);
  if (count < 1 || count > 100000) {
    std::fputs("tarvex_bench_calls: COUNT wants 1..100000\n", stderr);
    return 2;
  }

  // System DLLs that the bare process does not import: their first load, each with whatever
  // it brings along that is not loaded yet. The launcher imports none of them and loads none
  // in a plain run; its parent once loaded SHCORE for its command line's split (which under
  // Wine brings ADVAPI32 along), and before that SHELL32: the rows show what each cost.
  for (const wchar_t* dll : {L"advapi32.dll", L"shcore.dll", L"shell32.dll"}) {
    const double start = nowMs();
    if (!LoadLibraryW(dll)) fail("load", dll);
    char name[64];
    std::snprintf(name, sizeof name, "LoadLibrary(%ls)", dll);
    report(name, nowMs() - start, 1);
  }

  if (!CreateDirectoryW(root.c_str(), nullptr)) fail("CreateDirectoryW", root);
  std::vector<std::wstring> dirs, files;
  for (long i = 0; i < 64; ++i) dirs.push_back(root + L"\\d" + std::to_wstring(i));
  for (long i = 0; i < count; ++i) {
    files.push_back(dirs[static_cast<size_t>(i) % dirs.size()] + L"\\file_" + std::to_wstring(i) + L".bin");
  }
  std::vector<unsigned char> bytes(131072, 0x5A);
  // Each way twice, alternating, so that neither profits from its place.
  const Disposition always{"CREATE_ALWAYS", CREATE_ALWAYS}, fresh{"CREATE_NEW", CREATE_NEW};
  fileCycle(always, dirs, files, bytes, true);
  fileCycle(fresh, dirs, files, bytes, false);
  fileCycle(fresh, dirs, files, bytes, false);
  fileCycle(always, dirs, files, bytes, false);

  writeInChunks(root + L"\\big32", 64u << 20, 32768, bytes);
  writeInChunks(root + L"\\big128", 64u << 20, 131072, bytes);
  if (!RemoveDirectoryW(root.c_str())) fail("RemoveDirectoryW", root);
  return 0;
}
