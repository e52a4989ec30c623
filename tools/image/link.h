#pragma once
// The image's room (tools/image/): reading PE images (headers, directories, resources) and
// writing launchers around a block. It includes, of the tool, only block/files.h for its
// file edges; below that, the launcher's own headers in attached_data/.
//
// Making a launcher: a copy of the prebuilt launcher image (build/launcher.exe, linked once by
// the project's build) with the block in a section of its own behind the image's sections
// (attached_data/image_section.h), the resources rebuilt with the user's icon and version
// information, the manifest's elements that the user set, and the windowed settings
// (attached_data/window_settings.h), and the subsystem set. No other program runs: the tool writes every byte, and
// the same image, block and settings give the same bytes on every system.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_data/window_settings.h"
#include "tools/image/authenticode.h"
#include "tools/image/manifest.h"
#include "tools/image/resources.h"

namespace tarvex {

// The name of the image beside the tool, and the variable that names another.
constexpr const char* kLauncherImageName = "launcher.exe";
constexpr const char* kLauncherImageVariable = "TARVEX_LAUNCHER";

// The text of the RCDATA resource (id 1) by which a launcher image shows that it is one, and
// for which block descriptor version and launcher settings version its code was built.
std::string launcherImageMarker();

struct LauncherSettings {
  bool console = false;            // console subsystem instead of the GUI subsystem
  bool noWildcards = false;        // the launcher splits its command line without wildcard expansion
  std::vector<Resource> icon;      // RT_ICON images and their RT_GROUP_ICON; empty: none
  bool hasVersion = false;
  VersionInfo version;
  ManifestRequest manifest;        // nothing asked: the image's manifest as it is
  attached_format::ConsoleHiding consoleHiding = attached_format::ConsoleHiding::None;
  std::vector<Resource> splash;    // the start-up image's resource (tools/image/splash.h); empty: none
  // Stored as the launcher's settings (attached_data/launcher_settings.h), each checked by
  // attached_data/target_spec.h before it gets here.
  bool hasTargetDir = false;
  std::u16string targetDir;        // --target-dir: the spec, "\" between parts
  bool hasCache = false;
  std::u16string cacheName;        // --cache: NAME, "\" between parts
};

// "hide-early", "hide-late", "minimize-early", "minimize-late"; false for anything else.
bool parseConsoleHiding(const std::string& text, attached_format::ConsoleHiding* hiding);
// The option value of `hiding`, or "" for None.
const char* consoleHidingName(attached_format::ConsoleHiding hiding);

// The cache key of a block: 128 bits of XXH3 over the block's bytes and the format version,
// so that another block, or the same block under another layout of the cache, gets another key.
void cacheKey(const unsigned char* block, uint64_t blockSize, unsigned char key[16]);

// The settings area for `settings` (empty when it sets none), padded so that the block behind
// it starts on its alignment.
Bytes settingsArea(const LauncherSettings& settings, const unsigned char* block, uint64_t blockSize);

// What a launcher's settings area holds, for `tarvex list`; false with a message for an area
// that the launcher would refuse.
struct ShownSettings {
  bool noWildcards = false;  // arguments with * or ? reach the application as typed
  bool hasTargetDir = false;
  std::u16string targetDir;
  bool hasCache = false;
  std::u16string cacheName;
  std::string key;  // 32 hex digits
};
bool readSettingsArea(const unsigned char* area, uint64_t size, ShownSettings* shown, std::string* error);

// The launcher image to use: `option` when not empty, else $TARVEX_LAUNCHER when set and not
// empty, else launcher.exe in the directory of this program (a build tree) when it is there,
// else ../share/tarvex/launcher.exe from that directory when that is there (an installed kit,
// whose tool lies in bin/), else the first of the two. False with a message when this
// program's own path cannot be found.
bool locateLauncherImage(const std::string& option, std::filesystem::path* image, std::string* error);

// Reads and checks the launcher image at `path`: a PE32+ x86-64 image that carries the
// launcher marker of this version and no block yet. False with a message naming the file.
bool loadLauncherImage(const std::filesystem::path& path, Bytes* image, std::string* error);

// OUT's bytes: `image` (checked by loadLauncherImage) with `block` (any bytes) in its block
// section, resources and subsystem as `settings` say. A clean image: section table,
// SizeOfImage, SizeOfInitializedData and data directories agree, the CheckSum is Windows',
// no symbol table and nothing behind the last section. False with a message.
bool makeLauncher(const Bytes& image, const unsigned char* block, uint64_t blockSize,
                  const LauncherSettings& settings, Bytes* out, std::string* error);

// Where the block of the launcher executable `file` lies in it (from the file's start), found
// through its headers and the block descriptor as the launcher finds it, and a copy of the
// launcher's settings area (attached_data/launcher_settings.h, checked whole; empty without
// settings) into `settings` when given. Signed launchers (a certificate behind the image) are
// read alike. False with a message.
bool findLauncherBlock(const unsigned char* file, size_t size, uint64_t* offset, uint64_t* blockSize,
                       std::string* error, Bytes* settings = nullptr);

// What `tarvex list` tells of a launcher beyond its block: what its manifest says (the
// defaults when it has none), its windowed resources, its settings, its version information
// and icon, and its signature.
struct LauncherFacts {
  ManifestFacts manifest;
  bool hasVersion = false;  // a version resource that reads (id 1)
  VersionFacts version;
  std::vector<IconImageFacts> icon;  // the images of its first icon group; empty: none
  SignatureFacts signature;
  attached_format::ConsoleHiding consoleHiding = attached_format::ConsoleHiding::None;
  bool hasSplash = false;  // a start-up image, of this size
  uint32_t splashWidth = 0, splashHeight = 0;
  ShownSettings settings;  // what its settings area holds
};

// The facts of the launcher executable `file`. False with a message for a damaged resource
// tree, manifest or settings area.
bool readLauncherFacts(const unsigned char* file, size_t size, LauncherFacts* facts, std::string* error);

// Writes `bytes` to `output`, which appears complete or not at all.
bool writeOutput(const std::filesystem::path& output, const Bytes& bytes, std::string* error);

}  // namespace tarvex
