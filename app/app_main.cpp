// The application that the deliverables carry: it greets the user with texts from its data
// files, composed by its module DLL, lists what it was given and checks its own unpacked
// payload against the manifest. Environment variables turn it into a probe for the run:
//
//   TARVEX_APP_REPORT=<file>    write a JSON report of what it received (report.h)
//   TARVEX_APP_EXIT=<n>         return n
//   TARVEX_APP_SLEEP_MS=<n>     sleep n ms before returning
//   TARVEX_APP_IGNORE_CTRL_C=1  ignore every console control event
//   TARVEX_APP_CRASH=1          die of an access violation
//   TARVEX_APP_HOLD_MS=<n>      leave a helper that holds a payload file open, without delete
//                               sharing, until n ms after this process has ended
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/greeter/greeter.h"
#include "app/manifest.h"
#include "app/report.h"
#include "app/text.h"

namespace {

using namespace app;

constexpr wchar_t kGreetingFile[] = L"data\\text\\greeting.txt";
constexpr wchar_t kClosingFile[] = L"data\\text\\lang\\en\\closing.txt";
constexpr wchar_t kModuleFile[] = L"modules\\greeter.dll";
constexpr wchar_t kHolderFile[] = L"bin\\holder.exe";

// Exit code of an ordinary run whose payload or module is broken.
constexpr int kBrokenPayloadExitCode = 3;

const wchar_t* const kReportedVariables[] = {
    L"TOLMAR_ONEFILE_PARENT", L"TOLMAR_ONEFILE_TIME_US",   L"TOLMAR_ONEFILE_RANDOM",
    L"TOLMAR_ONEFILE_START",  L"TOLMAR_ONEFILE_DIRECTORY", L"TOLMAR_ORIGINAL_ARGV0",
    L"TARVEX_CACHE",          L"TOLMAR_ONEFILE_CACHE_RUN",
};

void writeOut(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

BOOL WINAPI ignoreConsoleEvent(DWORD) { return TRUE; }

bool flagSet(const wchar_t* name) {
  const std::optional<std::wstring> value = environmentValue(name);
  return value && *value == L"1";
}

// The greeting, composed by the module DLL from the data files; false when any part is missing.
bool greet(const std::wstring& payload, int argc, wchar_t** argv) {
  const std::optional<std::string> greeting = readWholeFile(payload + L"\\" + kGreetingFile);
  const std::optional<std::string> closing = readWholeFile(payload + L"\\" + kClosingFile);
  if (!greeting || !closing) {
    writeOut(stderr, "tarvex app: a data file of the payload is missing\n");
    return false;
  }
  // Its imports (the C++ run-time) lie at the top of the payload, which the launcher added to
  // the DLL search list; nothing else is searched.
  const std::wstring modulePath = payload + L"\\" + kModuleFile;
  HMODULE module = LoadLibraryExW(modulePath.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                      LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    writeOut(stderr, "tarvex app: cannot load " + toUtf8(modulePath) + " (error " +
                         std::to_string(GetLastError()) + ")\n");
    return false;
  }
  auto compose = reinterpret_cast<GreeterCompose>(
      reinterpret_cast<void*>(GetProcAddress(module, TARVEX_GREETER_COMPOSE)));
  if (compose == nullptr) {
    writeOut(stderr, "tarvex app: the module has no " TARVEX_GREETER_COMPOSE "\n");
    return false;
  }
  std::vector<char> text(256);
  const size_t needed = compose(greeting->c_str(), closing->c_str(), argc, argv, text.data(), text.size());
  if (needed >= text.size()) {
    text.resize(needed + 1);
    compose(greeting->c_str(), closing->c_str(), argc, argv, text.data(), text.size());
  }
  writeOut(stdout, text.data());
  return true;
}

// "[Error N] <the system's text>", the form in which the launcher reports a failed call too.
std::string systemError(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length ? std::wstring(text, length) : L"";
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  return "[Error " + std::to_string(error) + "] " + toUtf8(message);
}

// Starts bin\holder.exe on the greeting file and waits until it holds it; false, with what
// went wrong in `why`, when it does not.
bool startHolder(const std::wstring& payload, unsigned long holdMs, std::string* why) {
  const std::wstring eventName = L"Local\\tarvex-app-holder-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  if (ready == nullptr) {
    *why = "no event: " + systemError(GetLastError());
    return false;
  }
  const std::wstring holder = payload + L"\\" + kHolderFile;
  std::wstring commandLine = L"\"" + holder + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" " +
                             std::to_wstring(holdMs) + L" " + eventName + L" \"" + payload + L"\\" +
                             kGreetingFile + L"\"";
  // No standard handles: the holder outlives the run and must not keep its pipes open.
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process{};
  bool held = false;
  if (CreateProcessW(holder.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &process)) {
    HANDLE waits[2] = {ready, process.hProcess};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, 30000);
    held = waited == WAIT_OBJECT_0;
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 + 1 && GetExitCodeProcess(process.hProcess, &code))
      *why = "it ended with exit code " + std::to_string(code) + " before it held the file";
    else if (!held)
      *why = "it did not hold the file within 30 s";
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    *why = systemError(GetLastError());
  }
  CloseHandle(ready);
  return held;
}

[[noreturn]] void crash() {
  // No error box and no debugger: the process simply ends with the access violation's status.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  // Reserved but never committed: a store there faults on every system (the null page may not,
  // Wine keeps it mapped for old programs).
  int* volatile nowhere = static_cast<int*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
  *nowhere = 1;
  for (;;) Sleep(INFINITE);
}

}  // namespace

extern "C" int tarvexAppMain(int argc, wchar_t** argv, const wchar_t* dllPath) {
  if (flagSet(L"TARVEX_APP_IGNORE_CTRL_C")) SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);

  const std::wstring payload = directoryOf(dllPath);
  const VerifyResult verify = verifyPayload(payload);

  if (const std::optional<std::wstring> reportPath = environmentValue(L"TARVEX_APP_REPORT")) {
    Report report;
    for (int i = 0; i < argc; ++i) report.argv.emplace_back(argv[i]);
    report.dllPath = dllPath;
    for (const wchar_t* name : kReportedVariables) report.env.emplace_back(name, environmentValue(name));
    report.pid = GetCurrentProcessId();
    report.verify = verify;
    if (!writeReport(*reportPath, report))
      writeOut(stderr, "tarvex app: cannot write the report to " + toUtf8(*reportPath) + "\n");
  }

  bool healthy = verify.ok;
  if (const std::optional<unsigned long> holdMs = environmentNumber(L"TARVEX_APP_HOLD_MS")) {
    std::string why;
    if (!startHolder(payload, *holdMs, &why)) {
      writeOut(stderr, "tarvex app: the holder did not start: " + why + "\n");
      healthy = false;
    }
  }

  if (!greet(payload, argc, argv)) healthy = false;
  const std::optional<std::wstring> typed = environmentValue(L"TOLMAR_ORIGINAL_ARGV0");
  const std::optional<std::wstring> folder = environmentValue(L"TOLMAR_ONEFILE_DIRECTORY");
  writeOut(stdout, "Started as " + toUtf8(typed.value_or(L"?")) + " from " + toUtf8(folder.value_or(L"?")) +
                       ", unpacked to " + toUtf8(payload) + "\n");
  if (verify.ok) {
    writeOut(stdout, "Payload: all " + std::to_string(verify.verifiedFiles) + " files verified.\n");
  } else {
    writeOut(stdout, "Payload: verification FAILED.\n");
    for (const std::string& error : verify.errors) writeOut(stderr, "tarvex app: " + error + "\n");
  }

  if (const std::optional<unsigned long> sleepMs = environmentNumber(L"TARVEX_APP_SLEEP_MS"))
    Sleep(static_cast<DWORD>(*sleepMs));
  if (flagSet(L"TARVEX_APP_CRASH")) crash();
  if (const std::optional<unsigned long> exitCode = environmentNumber(L"TARVEX_APP_EXIT"))
    return static_cast<int>(*exitCode);
  return healthy ? 0 : kBrokenPayloadExitCode;
}
