#include "tools/image/sign_command.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/block/files.h"

#ifdef _WIN32
#include <windows.h>

#include "tools/block/names.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tarvex {

namespace {

const char* const kPlaceholders[] = {"{in}", "{out}", "{file}"};

bool contains(const std::vector<std::string>& words, const char* placeholder) {
  for (const std::string& word : words)
    if (word.find(placeholder) != std::string::npos) return true;
  return false;
}

// "{word}" of letters alone that is not one of the placeholders: a misspelt one.
bool unknownPlaceholder(const std::string& word, std::string* found) {
  for (size_t open = word.find('{'); open != std::string::npos; open = word.find('{', open + 1)) {
    const size_t close = word.find('}', open);
    if (close == std::string::npos) return false;
    const std::string name = word.substr(open, close - open + 1);
    bool letters = close > open + 1;
    for (size_t i = open + 1; i < close; ++i) letters = letters && ((word[i] >= 'a' && word[i] <= 'z') || (word[i] >= 'A' && word[i] <= 'Z'));
    bool known = false;
    for (const char* p : kPlaceholders) known = known || name == p;
    if (letters && !known) {
      *found = name;
      return true;
    }
  }
  return false;
}

#ifdef _WIN32
// One argument quoted so that the C run-time's and CommandLineToArgvW's splitting give it back.
std::wstring quoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::wstring wide(const std::string& utf8) {
  std::u16string units;
  utf8ToUtf16(utf8, &units);
  return std::wstring(units.begin(), units.end());
}
#endif

}  // namespace

bool parseSignCommand(const std::string& text, SignCommand* command, std::string* error) {
  command->words.clear();
  command->text = text;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (inWord) command->words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'' || c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != c; ++j) {
        if (c == '"' && text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) ++j;
        word.push_back(text[j]);
      }
      if (j == text.size()) {
        *error = std::string("--sign-command: the ") + (c == '"' ? "double" : "single") + " quote at character " +
                 std::to_string(i + 1) + " is never closed";
        return false;
      }
      i = j;
      continue;
    }
    word.push_back(c);
  }
  if (inWord) command->words.push_back(word);
  if (command->words.empty()) {
    *error = "--sign-command is empty: give the signing program and its arguments";
    return false;
  }
  for (const std::string& w : command->words) {
    std::string unknown;
    if (unknownPlaceholder(w, &unknown)) {
      *error = "--sign-command: unknown placeholder " + unknown + " (the placeholders are {in} and {out}, or {file})";
      return false;
    }
  }
  const bool in = contains(command->words, "{in}"), out = contains(command->words, "{out}"),
             file = contains(command->words, "{file}");
  if (file && (in || out)) {
    *error = "--sign-command: give {in} and {out}, or {file} alone, not both";
    return false;
  }
  if (!file && !(in && out)) {
    *error = "--sign-command needs {in} and {out} (the file to sign and where the signed file goes) or {file} "
             "(signed in place)";
    return false;
  }
  command->inPlace = file;
  return true;
}

std::vector<std::string> signArguments(const SignCommand& command, const fs::path& in, const fs::path& out) {
  std::vector<std::string> arguments = command.words;
  for (std::string& argument : arguments) {
    // Placeholders are replaced in one pass over the template, never inside what a path holds.
    std::string result;
    for (size_t i = 0; i < argument.size();) {
      if (argument.compare(i, 4, "{in}") == 0) {
        result += pathToUtf8(in);
        i += 4;
      } else if (argument.compare(i, 5, "{out}") == 0) {
        result += pathToUtf8(out);
        i += 5;
      } else if (argument.compare(i, 6, "{file}") == 0) {
        result += pathToUtf8(in);
        i += 6;
      } else {
        result += argument[i++];
      }
    }
    argument = result;
  }
  return arguments;
}

bool runCommand(const std::vector<std::string>& arguments, const fs::path& capture, CommandRun* run,
                std::string* error) {
  *run = CommandRun();
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE output = CreateFileW(capture.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    *error = "cannot create '" + pathToUtf8(capture) + "': " + std::system_category().message(GetLastError());
    return false;
  }
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   0, nullptr);
  std::wstring line;
  for (const std::string& argument : arguments) line += (line.empty() ? L"" : L" ") + quoteArgument(wide(argument));
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input == INVALID_HANDLE_VALUE ? nullptr : input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    run->started = true;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run->exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    run->startError = std::system_category().message(GetLastError());
  }
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  CloseHandle(output);
#else
  const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (output < 0) {
    *error = "cannot create '" + pathToUtf8(capture) + "': " + errnoText(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    run->started = true;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) run->output = "(ended by signal " + std::to_string(WTERMSIG(status)) + ") ";
  } else {
    run->startError = errnoText(spawned);
  }
  close(output);
#endif
  std::vector<unsigned char> captured;
  if (!readWholeFile(capture, &captured, error)) return false;
  run->output.append(captured.begin(), captured.end());
  return true;
}

}  // namespace tarvex
