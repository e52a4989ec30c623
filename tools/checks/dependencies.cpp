#include "tools/checks/dependencies.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "tools/checks/entry_check.h"
#include "tools/block/files.h"
#include "tools/block/names.h"
#include "tools/image/pe_directories.h"
#include "tools/checks/windows_dlls.h"

namespace tarvex {

namespace {

// A module name as the loader compares it. Import tables hold the names as bytes: UTF-8
// where valid, else taken as Latin-1.
std::u16string folded(const std::string& name) {
  std::u16string wide;
  if (!utf8ToUtf16(name, &wide)) wide.assign(name.begin(), name.end());
  return foldCase(wide);
}

// One module reached by the walk, with the search its own imports will meet. Its chain is
// the reaching node's chain and `module`; it is spelled out only for a report.
struct Reached {
  size_t file;       // index into the plan
  bool entrySearch;  // true: the entry's load (entry folder, root, System32); false: the default
  size_t parent;     // the node that needed it, or kNoParent for the entry
  std::string module;  // the name it was needed by (the entry: its index name)
};
constexpr size_t kNoParent = SIZE_MAX;

// A chain of more links than this shows its first and last ones and counts the others.
constexpr size_t kMaxChainLinks = 16;

struct Walk {
  PackPlan* plan;
  const DependencyOptions* options;
  DependencyReport* report;
  std::u16string entryFolder;  // index name of the entry's folder, "" at the root
  std::map<std::u16string, size_t> files;  // folded index name -> plan index
  std::set<std::pair<size_t, bool>> seen;
  std::set<std::u16string> allowed, reportedMissing;
  std::map<size_t, std::map<std::u16string, fs::path>> folderListings;  // per search folder
  std::vector<Reached> nodes;  // every node reached, in the order reached
  std::deque<size_t> queue;    // nodes still to visit
  std::string error;

  void reach(size_t file, bool entrySearch, size_t parent, const std::string& module) {
    if (!seen.insert({file, entrySearch}).second) return;
    nodes.push_back({file, entrySearch, parent, module});
    queue.push_back(nodes.size() - 1);
  }

  // "app.dll -> a.dll -> b.dll": the names from the entry down to `node`.
  std::string chain(size_t node) const {
    std::vector<const std::string*> links;
    for (size_t at = node; at != kNoParent; at = nodes[at].parent) links.push_back(&nodes[at].module);
    std::string text;
    const size_t count = links.size();
    for (size_t i = 0; i < count; ++i) {
      if (count > kMaxChainLinks && i == kMaxChainLinks / 2) {
        text += " -> (" + std::to_string(count - kMaxChainLinks) + " more)";
        i = count - kMaxChainLinks / 2;
      }
      text += (text.empty() ? "" : " -> ") + *links[count - 1 - i];
    }
    return text;
  }

  // The files of search folder `i`, by folded name (read once).
  const std::map<std::u16string, fs::path>& listing(size_t i) {
    auto found = folderListings.find(i);
    if (found != folderListings.end()) return found->second;
    std::map<std::u16string, fs::path>& entries = folderListings[i];
    std::error_code ec;
    for (fs::directory_iterator it(options->searchFolders[i], ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::u16string leaf;
      if (leafToUtf16(it->path(), &leaf) && it->is_regular_file(ec)) entries.emplace(foldCase(leaf), it->path());
    }
    return entries;
  }

  // A module found in a search folder: added to the plan in `folder` and walked in turn.
  bool collect(const std::string& module, const std::u16string& folder, bool entrySearch, size_t parent) {
    const std::u16string key = folded(module);
    for (size_t i = 0; i < options->searchFolders.size(); ++i) {
      const auto& entries = listing(i);
      const auto found = entries.find(key);
      if (found == entries.end()) continue;
      std::vector<unsigned char> bytes;
      std::string readError;
      if (!readWholeFile(found->second, &bytes, &readError)) continue;
      if (!loadableDllProblem(bytes, module).empty()) continue;  // e.g. the 32-bit one of the name
      std::u16string leaf;
      leafToUtf16(found->second, &leaf);
      const std::u16string name = folder.empty() ? leaf : folder + u'\\' + leaf;
      plan->files.push_back({name, found->second, static_cast<uint64_t>(bytes.size())});
      files.emplace(foldCase(name), plan->files.size() - 1);
      report->added.push_back(name);
      reach(plan->files.size() - 1, entrySearch, parent, module);
      return true;
    }
    return false;
  }

  // `note` follows the module's name in a report: how it is needed, when not by an import.
  void resolve(const std::string& module, bool entrySearch, const char* note, size_t parent) {
    const std::u16string key = folded(module);
    std::vector<std::u16string> folders;
    if (entrySearch) folders.push_back(entryFolder);
    if (folders.empty() || !folders[0].empty()) folders.push_back(u"");
    for (const std::u16string& folder : folders) {
      const auto found = files.find(folder.empty() ? key : foldCase(folder) + u'\\' + key);
      if (found != files.end()) {
        reach(found->second, entrySearch, parent, module);
        return;
      }
    }
    if (windowsModuleFamily(module) != nullptr || allowed.count(key)) return;
    if (collect(module, entrySearch ? entryFolder : u"", entrySearch, parent)) return;
    if (!reportedMissing.insert(key).second) return;
    if (report->missing.size() < kMaxReportedMissing) {
      report->missing.push_back(chain(parent) + " -> " + module + note);
    } else {
      ++report->missingNotShown;
    }
  }

  bool visit(size_t node) {
    const Reached reached = nodes[node];            // copies: reaching more grows the vectors
    const PlannedFile file = plan->files[reached.file];
    std::vector<unsigned char> bytes;
    if (!readWholeFile(file.source, &bytes, &error)) return false;
    const std::string problem = loadableDllProblem(bytes, displayUtf16(file.name));
    if (!problem.empty()) {
      report->unusable.push_back(chain(node) + ": " + problem);
      return true;
    }
    std::vector<std::string> imports, delayImports, forwarded;
    std::string tableError;
    if (!readImportedModules(bytes.data(), bytes.size(), &imports, &delayImports, &tableError) ||
        !readForwardedModules(bytes.data(), bytes.size(), &forwarded, &tableError)) {
      report->unusable.push_back(chain(node) + ": '" + displayUtf16(file.name) + "' is damaged: " + tableError);
      return true;
    }
    for (const std::string& module : imports) resolve(module, reached.entrySearch, "", node);
    for (const std::string& module : delayImports) resolve(module, false, " (delay-loaded)", node);
    for (const std::string& module : forwarded)
      resolve(module, reached.entrySearch, " (an export forwarder's)", node);
    return true;
  }
};

}  // namespace

bool checkDependencies(PackPlan* plan, const DependencyOptions& options, DependencyReport* report,
                       std::string* error) {
  *report = DependencyReport();
  Walk walk{plan, &options, report, u"", {}, {}, {}, {}, {}, {}, {}, {}};
  const std::u16string& entryName = plan->files[0].name;
  const size_t slash = entryName.rfind(u'\\');
  if (slash != std::u16string::npos) walk.entryFolder = entryName.substr(0, slash);
  for (size_t i = 0; i < plan->files.size(); ++i) walk.files.emplace(foldCase(plan->files[i].name), i);
  for (const std::string& name : options.allowMissing) walk.allowed.insert(folded(name));

  const size_t before = plan->files.size();
  walk.reach(0, true, kNoParent, displayUtf16(entryName));
  while (!walk.queue.empty()) {
    const size_t node = walk.queue.front();
    walk.queue.pop_front();
    if (!walk.visit(node)) {
      *error = walk.error;
      return false;
    }
  }
  if (plan->files.size() == before) return true;

  // The collected modules join the others in name order behind the entry.
  std::sort(plan->files.begin() + 1, plan->files.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.name < b.name; });
  std::vector<std::u16string> names;
  std::vector<uint64_t> nameUnits;
  plan->contentSize = 0;
  for (const PlannedFile& file : plan->files) {
    names.push_back(file.name);
    nameUnits.push_back(file.name.size());
    plan->contentSize += file.size;
  }
  size_t first = 0, second = 0;
  if (findCaseConflict(names, &first, &second)) {
    *error = "the collected module '" + displayUtf16(names[second]) + "' clashes with '" +
             displayUtf16(names[first]) + "' of the payload";
    return false;
  }
  if (!indexSizeWithinLimit(nameUnits, &plan->indexSize)) {
    *error = "with the collected modules the index would exceed 256 MiB, the most the launcher accepts";
    return false;
  }
  return true;
}

std::vector<fs::path> dllPathFromEnvironment() {
  std::vector<fs::path> folders;
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"TARVEX_DLL_PATH");
  const wchar_t separator = L';';
  using Text = std::wstring;
#else
  const char* value = std::getenv("TARVEX_DLL_PATH");
  const char separator = ':';
  using Text = std::string;
#endif
  if (value == nullptr) return folders;
  const Text text(value);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(separator, start);
    if (end == Text::npos) end = text.size();
    if (end > start) folders.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

}  // namespace tarvex
