#pragma once
// Linking a launcher executable around a block file with the launcher kit that the Windows
// build writes (<build>/launcher-kit): compiler.txt (the cross compiler's path),
// link-options.txt (one option a line), libtarvex_launcher.a, libzstd.a and manifest.o.
// Only the Linux build of the tool links; the Windows build reports that it cannot.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {

struct LauncherKit {
  std::filesystem::path directory;
  std::filesystem::path compiler;
  std::vector<std::string> linkOptions;
};

// True where this build of the tool can link launchers.
bool linkingAvailable();

// The kit directory: $TARVEX_LAUNCHER_KIT when set and not empty, else "launcher-kit" in
// the directory of this executable. False with a message when it cannot be determined.
bool locateLauncherKit(std::filesystem::path* directory, std::string* error);

// Reads the kit in `directory`: every file must be there and the compiler must exist.
bool loadLauncherKit(const std::filesystem::path& directory, LauncherKit* kit, std::string* error);

// `bytes` as the body of a GNU assembler string literal ("\\", "\"" and every byte outside
// printable ASCII escaped in octal), so that any path survives the assembler.
std::string assemblerString(const std::string& bytes);

// The assembly that places the block file at `blockPath` in read-only data, 16-byte aligned,
// as tarvexAttachedData, followed by its size tarvexAttachedDataSize. The same in substance
// as tarvex_block_source in cmake/TarvexLauncher.cmake: a change to one belongs in both.
std::string blockAssembly(const std::string& blockPath);

// The cross compiler's argument vector that links `assembly` (a .S file) with the kit into
// `output`; element 0 is the compiler. The kit's options come before the objects, except
// the libraries (-l...), which follow the kit's archives.
std::vector<std::string> linkCommand(const LauncherKit& kit, const std::filesystem::path& assembly,
                                     const std::filesystem::path& output);

// Links `block` (any file: the launcher checks it only when it runs) into the launcher
// `output`, which appears complete or not at all. The generated assembly lives in a
// temporary directory that is removed afterwards. The compiler's own messages pass through
// to standard error. False with a message in `error`.
bool linkLauncher(const LauncherKit& kit, const std::filesystem::path& block,
                  const std::filesystem::path& output, std::string* error);

}  // namespace tarvex
