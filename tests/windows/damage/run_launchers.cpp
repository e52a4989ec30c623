// Runs the damaged-launcher property test's launchers one after the other, inside Wine, so
// that the test pays Wine's start-up once per batch and learns each run's whole 32-bit exit
// code (Wine hands a Unix parent only its low 8 bits, which cannot tell a crash from exit
// code 2). Wine also sets TEMP and TMP from its registry over what a Unix parent passes;
// here each launcher gets its own.
//
//   run_launchers.exe CASES
//
// CASES is UTF-16LE, one case a line, seven fields separated by tabs: the launcher, its
// temporary directory, its current directory, the report file that the application writes
// (TARVEX_DAMAGE_REPORT), the files for standard output and standard error, and the result
// file. The result is "exit 0x%08lx", "hang" (no end within 60 s) or "stray 0x%08lx (NAME
// PID, ...)" (the launcher ended, a process of its image - the child it started - did not);
// each launcher runs in a job that is ended after it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRunTimeout = 60000;
constexpr DWORD kStrayWait = 5000;

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return parts;
    start = end + 1;
  }
}

bool readCases(const wchar_t* path, std::wstring* text) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> bytes(GetFileSize(file, nullptr));
  DWORD got = 0;
  const BOOL read = bytes.empty() || ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(file);
  if (!read || got != bytes.size() || bytes.size() % 2 != 0) return false;
  text->assign(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < text->size(); ++i)
    (*text)[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                      (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return true;
}

HANDLE openOutput(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                     nullptr);
}

// The image file name of process `id`, or empty when it cannot be read (it has ended).
std::wstring imageName(DWORD id) {
  wchar_t path[MAX_PATH] = L"";
  DWORD length = MAX_PATH;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return L"";
  const bool named = QueryFullProcessImageNameW(process, 0, path, &length) != FALSE;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  if (!named || !alive) return L"";
  const wchar_t* slash = wcsrchr(path, L'\\');
  return slash != nullptr ? slash + 1 : path;
}

// The launcher's own processes (its image: the parent and the child it starts) still alive in
// the job, as " (NAME PID, ...)", or empty. Under Wine the job also holds what the system starts
// for a program that loads the windowing library (explorer.exe for the desktop, which outlives
// it by its own rules): those are not the launcher's doing.
std::string launcherProcessesAlive(HANDLE job, const std::wstring& launcher) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } ids = {};
  ids.list.NumberOfAssignedProcesses = 64;
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return " (no list)";
  const wchar_t* slash = wcsrchr(launcher.c_str(), L'\\');
  const wchar_t* own = slash != nullptr ? slash + 1 : launcher.c_str();
  std::string names;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 64; ++i) {
    const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
    const std::wstring name = imageName(id);
    if (name.empty() || _wcsicmp(name.c_str(), own) != 0) continue;
    char text[MAX_PATH + 16];
    std::snprintf(text, sizeof text, "%s%ls %lu", names.empty() ? " (" : ", ", name.c_str(), static_cast<unsigned long>(id));
    names += text;
  }
  return names.empty() ? "" : names + ")";
}

std::string runOne(const std::vector<std::wstring>& f) {
  SetEnvironmentVariableW(L"TEMP", f[1].c_str());
  SetEnvironmentVariableW(L"TMP", f[1].c_str());
  SetEnvironmentVariableW(L"TARVEX_DAMAGE_REPORT", f[3].c_str());
  HANDLE out = openOutput(f[4]);
  HANDLE err = openOutput(f[5]);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return "runner-error output files";
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring commandLine = L"\"" + f[0] + L"\"";
  PROCESS_INFORMATION process = {};
  std::string result;
  if (!CreateProcessW(f[0].c_str(), &commandLine[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      f[2].c_str(), &startup, &process)) {
    result = "runner-error start " + std::to_string(GetLastError());
  } else {
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    if (WaitForSingleObject(process.hProcess, kRunTimeout) != WAIT_OBJECT_0) {
      result = "hang";
    } else {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      char text[32];
      std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
      result = std::string("exit ") + text;
      // The launcher waits for its child; a process of its own image still alive a while
      // after it has ended is a stray.
      for (DWORD waited = 0;; waited += 100) {
        const std::string alive = launcherProcessesAlive(job, f[0]);
        if (alive.empty()) break;
        if (waited >= kStrayWait) {
          result = std::string("stray ") + text + alive;
          break;
        }
        Sleep(100);
      }
    }
    TerminateJobObject(job, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(job);
  CloseHandle(out);
  CloseHandle(err);
  return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring text;
  if (argc != 2 || !readCases(argv[1], &text)) {
    std::fprintf(stderr, "usage: run_launchers CASES (UTF-16LE, seven tab-separated fields a line)\n");
    return 2;
  }
  for (const std::wstring& line : split(text, L'\n')) {
    if (line.empty()) continue;
    const std::vector<std::wstring> fields = split(line, L'\t');
    if (fields.size() != 7) {
      std::fprintf(stderr, "run_launchers: a case line without seven fields\n");
      return 2;
    }
    const std::string result = runOne(fields);
    HANDLE file = CreateFileW(fields[6].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !WriteFile(file, result.data(), static_cast<DWORD>(result.size()), &written, nullptr)) {
      std::fprintf(stderr, "run_launchers: cannot write a result file\n");
      return 2;
    }
    CloseHandle(file);
  }
  return 0;
}
