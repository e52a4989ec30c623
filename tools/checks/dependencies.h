#pragma once
// The checks' room (tools/checks/): what is checked before anything is packed or written:
// the entry DLL, the DLLs it needs (as the child's loader would find them), the list of
// Windows' own DLLs, and where outputs may go. It reads images through image/ and plans
// through block/, and nothing above it.
//
// The DLLs an application needs, found as the child's loader will find them, before a byte
// of the block is written.
//
// The child loads the entry with LoadLibraryExW and LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32, after AddDllDirectory with the
// target directory, and the process's default search is USER_DIRS | SYSTEM32. So:
// - The entry's imports, and the imports of every DLL they bring in, however deep, are all
//   searched with the one search path of that call: the entry's folder, then the target
//   directory's root, then System32. A DLL's own folder counts only when it is one of those:
//   a dependency in a subfolder is never found, nor is anything it would find beside itself.
// - A delay-loaded module is loaded on first use with the process's default search: the
//   target directory's root, then System32 (the entry's folder only when it is the root), and
//   the same search serves the imports of what it brings in.
// - A module of Windows (tools/checks/windows_dlls.h) is taken from System32; anything else that
//   is in none of those places is missing. docs/dependencies.md has how this was established.
// - A module that an export forwarder of a reached DLL names ("OTHER.name") is loaded for
//   whoever binds to that export, with the search that loaded the DLL: it is needed alike.
//
// Names compare without regard to letter case, as Windows compares them.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/block/plan.h"

namespace tarvex {

struct DependencyOptions {
  std::vector<std::string> allowMissing;            // module names known to be on the targets
  std::vector<std::filesystem::path> searchFolders;  // where missing modules are collected from
};

// The most missing modules a report spells out; the rest are counted.
constexpr size_t kMaxReportedMissing = 20;

struct DependencyReport {
  std::vector<std::string> missing;     // one chain per missing module: "app.dll -> a.dll -> b.dll",
                                        // the first kMaxReportedMissing found
  size_t missingNotShown = 0;           // the missing modules beyond those
  std::vector<std::string> unusable;    // a reached DLL the loader would refuse, with its chain
  std::vector<std::u16string> added;    // index names of the modules collected into the plan
};

// Walks the imports from `plan`'s entry (files[0]) through the payload. Modules found in
// `options.searchFolders` are added to `plan` (beside the entry; a module only a delay load
// reaches goes to the root, where that load looks) and walked in turn. True when the walk
// could be made; the payload is complete when `report` lists nothing missing or unusable.
// False with a message for a file that cannot be read.
bool checkDependencies(PackPlan* plan, const DependencyOptions& options, DependencyReport* report,
                       std::string* error);

// The folders of TARVEX_DLL_PATH (the platform's list separator: ';' on Windows, ':'
// elsewhere), empty elements skipped.
std::vector<std::filesystem::path> dllPathFromEnvironment();

}  // namespace tarvex
