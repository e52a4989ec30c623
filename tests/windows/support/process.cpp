/*
 * Starts child programs for the Windows tests with their output captured in files, and provides
 * the scratch directories, file access and text conversion this needs. runProcess makes a scratch
 * directory, lets startCaptured build the command line, environment and standard handles there,
 * waits for the child, and reads both output files back before the directory goes. Scratch
 * directories share one root per process, made on first use and removed at exit. Deletion goes
 * through forceRemoveAll, which ignores failures, so clean-up itself never reports one.
 */
#include "tests/windows/support/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>

#include "tests/windows/support/limited_token.h"

namespace testsupport {
namespace fs = std::filesystem;

// The first call only measures and the second fills the string. The explicit length keeps a
// terminating NUL out of the count and lets embedded NULs through; the API rejects a length of
// zero, hence the early return for empty text.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so they are held back until the next character
    // is known. One pending backslash and then a quote gives 1 * 2 + 1 = 3 backslashes and the
    // quote; before an ordinary character the one is written unchanged.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// A copy of this process's environment with the overrides applied, as a CreateProcessW block.
std::wstring environmentBlock(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    const size_t eq = entry.find(L'=', 1);  // "=C:=C:\x" entries start with '='
    if (eq == std::wstring::npos) continue;
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  auto set = [&vars](const std::wstring& name, const std::wstring& value) {
    // Names compare without case, as Windows treats them, so setting Path replaces an inherited
    // PATH instead of adding a second entry.
    vars.erase(std::remove_if(vars.begin(), vars.end(),
                              [&](const auto& v) { return _wcsicmp(v.first.c_str(), name.c_str()) == 0; }),
               vars.end());
    if (!value.empty()) vars.emplace_back(name, value);
  };
  if (!options.tempDir.empty()) {
    set(L"TEMP", options.tempDir);
    set(L"TMP", options.tempDir);
  }
  // Applied after tempDir, so a TEMP or TMP given in env wins; of two entries with the same name
  // the later one wins.
  for (const auto& [name, value] : options.env) set(name, value);
  std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return _wcsicmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name + L"=" + value;
    out.push_back(L'\0');
  }
  // A second NUL ends the block, after the one that ends the last entry: A=1, NUL, B=2, NUL, NUL.
  out.push_back(L'\0');
  return out;
}

HANDLE inheritableFile(const fs::path& path, bool write) {
  // TRUE makes the handle inheritable; without it the child could not use the handle as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}


bool startCaptured(const std::wstring& exe, const std::vector<std::wstring>& args,
                   const ProcessOptions& options, const fs::path& ioDir, DWORD creationFlags,
                   PROCESS_INFORMATION* process, DWORD* startError) {
  // Must come before the handles are opened, because inheritableFile opens for reading only a file
  // that exists.
  writeFileBytes(ioDir / L"stdin", "");
  HANDLE in = inheritableFile(ioDir / L"stdin", false), out = inheritableFile(ioDir / L"stdout", true),
         err = inheritableFile(ioDir / L"stderr", true);
  std::wstring commandLine = options.commandLineOverride;
  if (commandLine.empty()) {
    commandLine = quoteArgument(exe);
    // Starts at 1 because quoteArgument(exe) already stands for element 0; whatever the caller
    // puts in args[0] is not passed on.
    for (size_t i = 1; i < args.size(); ++i) commandLine += L" " + quoteArgument(args[i]);
  }
  std::wstring env = environmentBlock(options);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  *process = PROCESS_INFORMATION{};
  // CreateProcessW may write into its command line, so it gets a modifiable, NUL-terminated copy.
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(L'\0');
  HANDLE limited = options.unelevated ? linkedLimitedToken() : nullptr;
  const wchar_t* program = exe.empty() ? nullptr : exe.c_str();
  const wchar_t* directory = options.currentDirectory.empty() ? nullptr : options.currentDirectory.c_str();
  const BOOL ok = limited != nullptr
                      ? CreateProcessAsUserW(limited, program, cmd.data(), nullptr, nullptr, TRUE,
                                             CREATE_UNICODE_ENVIRONMENT | creationFlags, env.data(), directory, &si,
                                             process)
                      : CreateProcessW(program, cmd.data(), nullptr, nullptr, TRUE,
                                       CREATE_UNICODE_ENVIRONMENT | creationFlags, env.data(), directory, &si, process);
  if (limited != nullptr) CloseHandle(limited);
  *startError = ok ? 0 : GetLastError();
  if (!ok) std::fprintf(stderr, "could not start %ls (%s)\n", exe.c_str(), systemErrorText(*startError).c_str());
  // A started child holds its own inherited copies, so these are closed whether or not the start
  // succeeded.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  return ok != FALSE;
}

ProcessResult runProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                         const ProcessOptions& options) {
  ProcessResult result;
  ScratchDir io(L"io");
  PROCESS_INFORMATION pi;
  if (!startCaptured(exe, args, options, io.path(), 0, &pi, &result.startError)) return result;
  result.started = true;
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, options.timeoutMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    // Termination completes asynchronously, so a second, bounded wait follows before the exit code
    // and the output files are read. Callers should look at timedOut, since a program could also
    // return this exit code by itself.
    TerminateProcess(pi.hProcess, 0xDEAD);
    WaitForSingleObject(pi.hProcess, 10000);
  }
  GetExitCodeProcess(pi.hProcess, &result.exitCode);
  CloseHandle(pi.hProcess);
  // Read while `io` still exists: its destructor deletes both files on return.
  result.out = readFileBytes(io.path() / L"stdout");
  result.err = readFileBytes(io.path() / L"stderr");
  return result;
}

namespace {
fs::path& scratchRootPath() {
  static fs::path root;
  return root;
}

// Removes this process's scratch root when it ends through exit(), which also covers the
// children that death tests start (their ScratchDir destructors never run).
void removeScratchRoot() { forceRemoveAll(scratchRootPath()); }

fs::path scratchRoot() {
  static const bool made = [] {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    scratchRootPath() = fs::path(temp) / (L"tarvex-tests-" + std::to_wstring(GetCurrentProcessId()));
    forceRemoveAll(scratchRootPath());  // a stale root of an earlier process with the same id
    fs::create_directories(scratchRootPath());
    // Registered after scratchRootPath() has constructed its static path. Exit work runs in
    // reverse order, so the handler still finds the path alive.
    std::atexit(removeScratchRoot);
    return true;
  }();
  (void)made;
  return scratchRootPath();
}
}  // namespace

ScratchDir::ScratchDir(const std::wstring& tag) {
  // One counter serves every tag, so directories alive together never share a name: two made first
  // with the tag "io" are io-0 and io-1.
  static std::atomic<unsigned> counter{0};
  path_ = scratchRoot() / (tag + L"-" + std::to_wstring(counter++));
  forceRemoveAll(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() { forceRemoveAll(path_); }

namespace {
// The extended form of an absolute path ("\\?\C:\..."), which the file functions take
// beyond MAX_PATH; a test may well make paths that long.
std::wstring extendedPath(const fs::path& path) {
  // The system does not normalise paths in the extended form, so forward slashes are turned round
  // here.
  std::wstring p = path.wstring();
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  // Tested before the network case below, since this prefix also begins with two backslashes.
  // There, \\srv\share\x becomes \\?\UNC\srv\share\x. A relative path falls through with only its
  // slashes changed.
  if (p.rfind(L"\\\\?\\", 0) == 0) return p;
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return L"\\\\?\\" + p;
  if (p.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + p.substr(2);
  return p;
}

void removeExtended(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A read-only attribute would make the deletion fail. The decisions below use the attributes
  // read before this change.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(path.c_str());
    return;
  }
  // A link is removed itself, never entered.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") removeExtended(path + L"\\" + name);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  // Reached both for a link and for a directory whose entries were just removed. If an entry could
  // not be deleted, this call fails too and the directory stays.
  RemoveDirectoryW(path.c_str());
}
}  // namespace

void forceRemoveAll(const fs::path& path) {
  if (path.empty()) return;
  removeExtended(extendedPath(path));
}

std::string systemErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // On failure `text` is still null, which LocalFree accepts; on success it is the buffer that the
  // system allocated.
  std::wstring message = length ? std::wstring(text, length) : std::wstring(L"<unknown>");
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  // Each UTF-16 unit outside ASCII stays a question mark, so a localised message remains plain
  // ASCII of the same length.
  std::string narrow(message.size(), '?');
  for (size_t i = 0; i < message.size(); ++i)
    if (message[i] < 0x80) narrow[i] = static_cast<char>(message[i]);
  return "[Error " + std::to_string(error) + "] " + narrow;
}

std::string readFileBytes(const fs::path& path) {
  // Shares everything: a file that was just renamed into place (the test applications' reports
  // and marks) stays open for DELETE in the renaming process for a moment, and a reader that
  // does not share DELETE would meet a sharing violation and read nothing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A file that is missing reads empty, as a test may expect; anything else is said.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      std::fprintf(stderr, "could not read %ls (%s)\n", path.c_str(), systemErrorText(error).c_str());
    return std::string();
  }
  // Bytes are appended by count, so NULs in the file are kept. A failed read ends the loop as the
  // end of the file does, and what was read so far is returned.
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

void writeFileBytes(const fs::path& path, const std::string& bytes) {
  // Binary mode keeps line feeds from becoming CR LF. The stream closes at the end of the
  // function, so a caller can open the file at once; a failed write is not reported.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::wstring> listDirectory(const fs::path& dir) {
  std::vector<std::wstring> names;
  std::error_code ec;
  // The error_code forms do not throw: a missing directory skips the loop, and an error midway
  // ends it with the names found so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

// The macro must be a narrow UTF-8 string defined when this is compiled.
fs::path outputDir() { return fs::path(widen(TARVEX_TEST_OUTPUT_DIR)); }
fs::path outputFile(const std::wstring& name) { return outputDir() / name; }

}  // namespace testsupport
