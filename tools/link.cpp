/*
 * Turns a block file into a launcher executable by having the kit's cross compiler assemble and
 * link a small generated source around it. loadLauncherKit fills the LauncherKit from a directory,
 * which locateLauncherKit can supply, and linkLauncher then uses it. linkLauncher writes the text
 * from blockAssembly to a scratch file, runs the argument vector from linkCommand, and moves the
 * finished output to its final name. Failures come back as false with a message in `error`.
 */
#include "tools/link.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tools/files.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare environ. runProgram passes it on, so the compiler sees
// this process's environment.
extern char** environ;
#endif

namespace tarvex {

namespace {

// loadLauncherKit insists on each of these. linkCommand and loadLauncherKit also spell out names
// from this list, so a renamed kit file has to change there too.
const char* const kKitFiles[] = {"compiler.txt", "link-options.txt", "libtarvex_launcher.a",
                                 "libzstd.a", "manifest.o"};

// Splits a file at '\n', drops the '\r' of a CRLF ending and skips empty lines, so blank lines in
// a kit file neither count as a second compiler nor become empty arguments.
bool readLines(const fs::path& path, std::vector<std::string>* lines, std::string* error) {
  std::vector<unsigned char> bytes;
  if (!readWholeFile(path, &bytes, error)) return false;
  lines->clear();
  std::string line;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines->push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // The last line counts even when no newline ends it.
  if (!line.empty()) lines->push_back(line);
  return true;
}

#ifndef _WIN32
// Runs `argv` (argv[0] is a path, not searched for) and waits for it. False with a message
// unless it ends normally with status 0.
bool runProgram(const std::vector<std::string>& argv, std::string* error) {
  // posix_spawn wants a null-terminated array of char*. The pointers borrow the strings of `argv`,
  // which must stay unchanged until the call returns.
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) {
    *error = "cannot start the cross compiler '" + argv[0] + "': " + errnoText(spawned);
    return false;
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait with EINTR while the compiler still
  // runs, so only other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "lost the cross compiler: " + errnoText(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    *error = "the cross compiler failed (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  } else {
    *error = "the cross compiler ended abnormally (signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  return false;
}
#endif

}  // namespace

bool linkingAvailable() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// A path from the environment is taken as it stands; whether a kit is there is found out by
// loadLauncherKit.
bool locateLauncherKit(fs::path* directory, std::string* error) {
  const char* fromEnvironment = std::getenv("TARVEX_LAUNCHER_KIT");
  if (fromEnvironment && *fromEnvironment) {
    *directory = pathFromUtf8(fromEnvironment);
    return true;
  }
#ifdef _WIN32
  *error = "linking launchers is not available in the Windows build of tarvex";
  return false;
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = "cannot find this program's own path: " + ec.message() +
             " (set TARVEX_LAUNCHER_KIT to the launcher kit directory)";
    return false;
  }
  *directory = self.parent_path() / "launcher-kit";
  return true;
#endif
}

// Checks the whole kit before any linking starts. On failure `kit` may already be partly filled,
// so use it only after true.
bool loadLauncherKit(const fs::path& directory, LauncherKit* kit, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    *error = "no launcher kit at '" + pathToUtf8(directory) +
             "': build the Windows part first, or set TARVEX_LAUNCHER_KIT";
    return false;
  }
  for (const char* name : kKitFiles) {
    if (!fs::is_regular_file(directory / name, ec)) {
      *error = "the launcher kit at '" + pathToUtf8(directory) + "' lacks " + name;
      return false;
    }
  }
  std::vector<std::string> compiler;
  if (!readLines(directory / "compiler.txt", &compiler, error)) return false;
  if (compiler.size() != 1) {
    *error = "the launcher kit's compiler.txt must name one compiler on one line";
    return false;
  }
  kit->directory = directory;
  // The path must lead to the compiler as written, since runProgram does not search PATH.
  kit->compiler = pathFromUtf8(compiler[0]);
  if (!fs::is_regular_file(kit->compiler, ec)) {
    *error = "the cross compiler '" + compiler[0] + "' named by the launcher kit is not installed";
    return false;
  }
  return readLines(directory / "link-options.txt", &kit->linkOptions, error);
}

std::string assemblerString(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      // A backslash, three digits and the terminator. Always writing three digits keeps a digit
      // that follows in the path from being read as part of the escape: byte 0xC3 becomes \303.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out;
}

// The end label stands before the second .balign, so padding is not counted: a block of 13 bytes
// gives a size of 13, stored at offset 16.
std::string blockAssembly(const std::string& blockPath) {
  return "\t.section .rdata,\"dr\"\n"
         "\t.balign 16\n"
         "\t.globl tarvexAttachedData\n"
         "tarvexAttachedData:\n"
         "\t.incbin \"" + assemblerString(blockPath) + "\"\n"
         "tarvexAttachedDataEnd:\n"
         "\t.balign 8\n"
         "\t.globl tarvexAttachedDataSize\n"
         "tarvexAttachedDataSize:\n"
         "\t.quad tarvexAttachedDataEnd - tarvexAttachedData\n";
}

std::vector<std::string> linkCommand(const LauncherKit& kit, const fs::path& assembly,
                                     const fs::path& output) {
  // As the build links a launcher: options first, then the objects and archives, then the
  // system libraries (-l...), which must follow the archives that need them.
  std::vector<std::string> argv{pathToUtf8(kit.compiler)};
  for (const std::string& option : kit.linkOptions) {
    // rfind with position 0 tests only the start of the option, so this pass takes what does not
    // begin with -l and the later pass takes the rest, each in kit order.
    if (option.rfind("-l", 0) != 0) argv.push_back(option);
  }
  argv.push_back(pathToUtf8(assembly));
  argv.push_back(pathToUtf8(kit.directory / "manifest.o"));
  argv.push_back(pathToUtf8(kit.directory / "libtarvex_launcher.a"));
  argv.push_back(pathToUtf8(kit.directory / "libzstd.a"));
  for (const std::string& option : kit.linkOptions) {
    if (option.rfind("-l", 0) == 0) argv.push_back(option);
  }
  argv.push_back("-o");
  argv.push_back(pathToUtf8(output));
  return argv;
}

bool linkLauncher(const LauncherKit& kit, const fs::path& block, const fs::path& output,
                  std::string* error) {
#ifdef _WIN32
  (void)kit;
  (void)block;
  (void)output;
  *error = "linking launchers is not available in the Windows build of tarvex";
  return false;
#else
  std::error_code ec;
  if (!fs::is_regular_file(block, ec)) {
    *error = "block file '" + pathToUtf8(block) + "' does not exist or is not a regular file";
    return false;
  }
  // The path ends up in an .incbin directive, and an absolute one does not depend on the directory
  // the assembler works from.
  const fs::path absoluteBlock = fs::absolute(block, ec);
  if (ec) {
    *error = "cannot resolve '" + pathToUtf8(block) + "': " + ec.message();
    return false;
  }
  fs::path scratch;
  if (!makeTemporaryDirectory("tarvex-link-", &scratch, error)) return false;
  const fs::path assembly = scratch / "block.S";
  // The compiler writes to this name beside `output`, so a failed link leaves no half-written
  // launcher under the final name.
  const fs::path staged = temporarySibling(output);
  bool ok = false;
  if (std::FILE* file = openFile(assembly, "wb")) {
    const std::string text = blockAssembly(pathToUtf8(absoluteBlock));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may reach the disk only then.
    ok = std::fclose(file) == 0 && written;
    if (!ok) *error = "cannot write '" + pathToUtf8(assembly) + "'";
  } else {
    *error = "cannot create '" + pathToUtf8(assembly) + "': " + errnoText(errno);
  }
  // Each step runs only if the one before succeeded, so `error` keeps the message of the first
  // failure.
  ok = ok && runProgram(linkCommand(kit, assembly, staged), error) && moveIntoPlace(staged, output, error);
  // Cleanup runs on success and failure alike. Its errors go to `ec` and do not change the result.
  fs::remove(staged, ec);
  fs::remove_all(scratch, ec);
  return ok;
#endif
}

}  // namespace tarvex
