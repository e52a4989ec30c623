// The one timing runner for every Windows measurement of the benchmark: starts a program
// several times, each time from CreateProcessW to the end of its wait on one
// QueryPerformanceCounter clock, and reports per run the wall time, the time until the
// application's entry ran (when the bench DLL left a stamp), the started process's own peak
// working set and its whole exit code.
//
//   tarvex_bench_runner [--reps N] [--warmup N] [--temp DIR] [--stamp FILE] [--remove FILE]
//                       [--clear DIR] [--expect CODE] [--poll-ms N] -- PROGRAM [ARG...]
//
// --clear DIR empties DIR before the first run and after each, outside the timing: a cache
// launcher's folder, so that every run of it is a first start.
//
// Every program starts unelevated, as a normal start on Windows does: with the limited token
// that the runner's own elevated one links to, where it links one (Wine gives every process
// an elevated administrator's token, and the cache serves no elevated run).
//
// The peak working set is read with GetProcessMemoryInfo. Wine answers that for a process
// only while its Unix process lives, and the wait may return after it is gone (the answer is
// then 0 or missing). So --poll-ms N samples the counter every N ms during the run and keeps
// the largest value; the peak is a high-water mark, so the last sample holds everything up to
// it. Polling costs CPU: the benchmark times its runs without it and measures memory in runs
// of their own.
//
// Output, one line per measured run:
//   rep <i> wall_us <t> entry_us <t|-> peak_ws <bytes> exit <code>
// Exit code 0 when every run ended with the expected code, left its stamp when one was asked
// for and left the temporary folder empty; 1 otherwise (the reason on standard error); 2 for
// bad arguments.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/command_line.h"

namespace {

namespace fs = std::filesystem;

struct Options {
  int reps = 5;
  int warmup = 1;
  std::wstring tempDir;
  std::wstring stampFile;
  std::wstring removeFile;
  std::wstring clearDir;
  DWORD expect = 0;
  DWORD pollMs = 0;
  std::vector<std::wstring> program;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tarvex_bench_runner: %s\n"
               "usage: tarvex_bench_runner [--reps N] [--warmup N] [--temp DIR] [--stamp FILE]"
               " [--remove FILE] [--clear DIR] [--expect CODE] [--poll-ms N] -- PROGRAM [ARG...]\n",
               why);
  std::exit(2);
}

// The limited token that this process's elevated token links to, as a primary token; null
// where there is none.
HANDLE linkedLimitedToken() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  TOKEN_LINKED_TOKEN linked = {};
  DWORD length = 0;
  const bool split = GetTokenInformation(own, TokenElevationType, &type, sizeof type, &length) &&
                     type == TokenElevationTypeFull &&
                     GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length);
  CloseHandle(own);
  if (!split) return nullptr;
  HANDLE primary = nullptr;
  if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary))
    primary = nullptr;
  CloseHandle(linked.LinkedToken);
  return primary;
}

long parseCount(const wchar_t* text, long low, long high, const char* what) {
  wchar_t* end = nullptr;
  const long v = std::wcstol(text, &end, 10);
  if (end == text || *end != L'\0' || v < low || v > high) usage(what);
  return v;
}

Options parseOptions(int argc, wchar_t** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::wstring a = argv[i];
    if (a == L"--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const wchar_t* v = argv[++i];
    if (a == L"--reps") o.reps = static_cast<int>(parseCount(v, 1, 1000, "--reps wants 1..1000"));
    else if (a == L"--warmup") o.warmup = static_cast<int>(parseCount(v, 0, 100, "--warmup wants 0..100"));
    else if (a == L"--temp") o.tempDir = v;
    else if (a == L"--stamp") o.stampFile = v;
    else if (a == L"--remove") o.removeFile = v;
    else if (a == L"--clear") o.clearDir = v;
    else if (a == L"--expect") o.expect = static_cast<DWORD>(parseCount(v, 0, 0x7fffffff, "--expect wants a code"));
    else if (a == L"--poll-ms") o.pollMs = static_cast<DWORD>(parseCount(v, 1, 1000, "--poll-ms wants 1..1000"));
    else usage("unknown option");
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  if (o.program.empty()) usage("no program given after --");
  return o;
}

// The QPC value that the bench DLL wrote at its entry, or false when there is none.
bool readStamp(const std::wstring& path, long long* value) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  if (n == 0) return false;
  char* end = nullptr;
  *value = std::strtoll(text, &end, 10);
  return end != text;
}

// Entries left in the temporary folder; removes them so that the next run starts clean.
size_t clearLeftovers(const std::wstring& dir) {
  std::error_code ec;
  size_t count = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  return count;
}

struct RunResult {
  double wallUs = 0;
  double entryUs = -1;
  SIZE_T peakWorkingSet = 0;
  DWORD exitCode = 0;
};

bool runOnce(const Options& o, const std::wstring& commandLine, double ticksPerUs,
             RunResult* result) {
  if (!o.stampFile.empty()) DeleteFileW(o.stampFile.c_str());
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  static HANDLE limited = linkedLimitedToken();  // looked up once, outside every timing
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  const BOOL started =
      limited != nullptr
          ? CreateProcessAsUserW(limited, o.program[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &si, &pi)
          : CreateProcessW(o.program[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (!started) {
    std::fprintf(stderr, "tarvex_bench_runner: cannot start %ls (error %lu)\n",
                 o.program[0].c_str(), GetLastError());
    return false;
  }
  auto samplePeak = [&] {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc) &&
        pmc.PeakWorkingSetSize > result->peakWorkingSet) {
      result->peakWorkingSet = pmc.PeakWorkingSetSize;
    }
  };
  if (o.pollMs == 0) {
    WaitForSingleObject(pi.hProcess, INFINITE);
  } else {
    while (WaitForSingleObject(pi.hProcess, o.pollMs) == WAIT_TIMEOUT) samplePeak();
  }
  QueryPerformanceCounter(&t1);
  GetExitCodeProcess(pi.hProcess, &result->exitCode);
  samplePeak();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  result->wallUs = static_cast<double>(t1.QuadPart - t0.QuadPart) / ticksPerUs;
  long long stamp = 0;
  if (!o.stampFile.empty() && readStamp(o.stampFile, &stamp)) {
    result->entryUs = static_cast<double>(stamp - t0.QuadPart) / ticksPerUs;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const Options o = parseOptions(argc, argv);
  if (!o.tempDir.empty()) {
    std::error_code ec;
    fs::create_directories(o.tempDir, ec);
    SetEnvironmentVariableW(L"TEMP", o.tempDir.c_str());
    SetEnvironmentVariableW(L"TMP", o.tempDir.c_str());
    if (clearLeftovers(o.tempDir) != 0) {
      std::fprintf(stderr, "tarvex_bench_runner: %ls was not empty; cleared it\n", o.tempDir.c_str());
    }
  }
  if (!o.clearDir.empty()) clearLeftovers(o.clearDir);
  if (!o.stampFile.empty()) SetEnvironmentVariableW(L"TARVEX_BENCH_STAMP", o.stampFile.c_str());

  std::wstring commandLine;
  for (size_t i = 0; i < o.program.size(); ++i) {
    if (i) commandLine += L' ';
    commandLine += benchcmd::quoteArgument(o.program[i]);
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double ticksPerUs = static_cast<double>(frequency.QuadPart) / 1e6;

  bool ok = true;
  for (int rep = -o.warmup; rep < o.reps; ++rep) {
    RunResult r;
    if (!runOnce(o, commandLine, ticksPerUs, &r)) return 1;
    if (r.exitCode != o.expect) {
      std::fprintf(stderr, "tarvex_bench_runner: run %d ended with %lu, expected %lu\n", rep,
                   r.exitCode, o.expect);
      ok = false;
    }
    if (!o.stampFile.empty() && r.entryUs < 0) {
      std::fprintf(stderr, "tarvex_bench_runner: run %d left no entry stamp\n", rep);
      ok = false;
    }
    if (!o.removeFile.empty()) DeleteFileW(o.removeFile.c_str());
    if (!o.clearDir.empty()) clearLeftovers(o.clearDir);
    if (!o.tempDir.empty()) {
      const size_t left = clearLeftovers(o.tempDir);
      if (left != 0) {
        std::fprintf(stderr, "tarvex_bench_runner: run %d left %zu entries in %ls\n", rep, left,
                     o.tempDir.c_str());
        ok = false;
      }
    }
    if (rep < 0) continue;
    if (r.entryUs >= 0) {
      std::printf("rep %d wall_us %.1f entry_us %.1f peak_ws %llu exit %lu\n", rep + 1, r.wallUs,
                  r.entryUs, static_cast<unsigned long long>(r.peakWorkingSet), r.exitCode);
    } else {
      std::printf("rep %d wall_us %.1f entry_us - peak_ws %llu exit %lu\n", rep + 1, r.wallUs,
                  static_cast<unsigned long long>(r.peakWorkingSet), r.exitCode);
    }
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}
