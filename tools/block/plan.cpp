#include "tools/block/plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include "attached_data/format.h"
#include "tools/block/exclude.h"
#include "tools/block/files.h"
#include "tools/block/names.h"

namespace tarvex {

namespace {

std::string shown(const fs::path& path) { return "'" + pathToUtf8(path) + "'"; }
std::string shown(const std::u16string& name) { return "'" + displayUtf16(name) + "'"; }

bool isInside(const fs::path& canonicalTarget, const fs::path& canonicalRoot) {
  auto t = canonicalTarget.begin();
  for (auto r = canonicalRoot.begin(); r != canonicalRoot.end(); ++r, ++t) {
    if (t == canonicalTarget.end() || *t != *r) return false;
  }
  return true;
}

// A folder the walk packs: where it is, the index name its files go below, and what it is
// on its volume, whatever path leads there.
struct Folder {
  fs::path disk;
  std::u16string prefix;
  fs::path canonical;
  bool viaLink;   // reached through a symbolic link
  size_t parent;  // index of the folder that holds it, or kNoParent for the root
};
constexpr size_t kNoParent = SIZE_MAX;

struct Walk {
  fs::path root;  // the input directory, canonical
  std::vector<std::u16string> exclude;  // --exclude globs
  std::vector<PlannedFile> files;
  std::vector<Folder> folders;                 // every folder packed, in the order reached
  std::map<FileIdentity, size_t> packedFolders;  // identity -> index in folders
  std::string error;
};

// Follows the link at `path` (named `name`): its canonical target, which must exist and lie
// inside the input directory.
bool resolveLink(Walk& walk, const fs::path& path, const std::u16string& name, fs::path* target) {
  std::error_code ec;
  *target = fs::canonical(path, ec);
  if (ec) {
    walk.error = "symbolic link " + shown(name) + " is broken (" + ec.message() + ")";
    return false;
  }
  if (!isInside(*target, walk.root)) {
    walk.error = "symbolic link " + shown(name) + " points outside " + shown(walk.root) +
                 ", to " + shown(*target);
    return false;
  }
  return true;
}

// Whether an --exclude glob matches the file or folder `name` (an index name).
bool excluded(const Walk& walk, const std::u16string& name, bool directory) {
  if (walk.exclude.empty()) return false;
  std::u16string path = name;
  std::replace(path.begin(), path.end(), u'\\', u'/');
  for (const std::u16string& pattern : walk.exclude)
    if (excludeMatches(pattern, path, directory)) return true;
  return false;
}

// Records the folder `name` at `disk` (through a link when `viaLink`), found in folder
// `parent`, to be walked. A folder is packed once: one reached again, through a link to an
// ancestor or to a folder packed already, is refused, and so is one whose files' names
// would pass the launcher's limit.
bool addFolder(Walk& walk, const fs::path& disk, const std::u16string& name, const fs::path& canonical,
               bool viaLink, size_t parent) {
  // Its files' names need at least a "\" and one more unit.
  if (name.size() + 2 > attached_format::kMaxNameUnits) {
    walk.error = "cannot pack folder " + shown(disk) + ": the names of the files in it would be longer than " +
                 std::to_string(attached_format::kMaxNameUnits) + " characters";
    return false;
  }
  FileIdentity identity;
  if (!fileIdentity(disk, &identity, &walk.error)) return false;
  const auto packed = walk.packedFolders.find(identity);
  if (packed != walk.packedFolders.end()) {
    const char* what = viaLink ? "symbolic link " : "folder ";
    for (size_t at = parent; at != kNoParent; at = walk.folders[at].parent) {
      if (at == packed->second) {
        walk.error = what + shown(name) + " leads back to " + shown(canonical) + ", which contains it";
        return false;
      }
    }
    // The link is named, whichever of the two was reached first.
    const Folder& earlier = walk.folders[packed->second];
    const bool laterIsLink = viaLink || !earlier.viaLink;
    const std::u16string& link = laterIsLink ? name : earlier.prefix;
    const std::u16string& other = laterIsLink ? earlier.prefix : name;
    walk.error = (viaLink || earlier.viaLink ? std::string("symbolic link ") : std::string("folder ")) +
                 shown(link) + " leads to a folder that is packed already, as " +
                 (other.empty() ? shown(walk.root) : shown(other)) +
                 ": a folder is packed once (leave one of them out with --exclude)";
    return false;
  }
  walk.packedFolders.emplace(identity, walk.folders.size());
  walk.folders.push_back({disk, name, canonical, viaLink, parent});
  return true;
}

// Adds the files of folder `index` and records its subfolders to be walked in turn.
bool walkFolder(Walk& walk, size_t index) {
  const fs::path diskDir = walk.folders[index].disk;  // copies: adding folders moves them
  const std::u16string prefix = walk.folders[index].prefix;
  const fs::path canonicalDir = walk.folders[index].canonical;
  std::error_code ec;
  std::vector<std::pair<std::u16string, fs::path>> children;
  fs::directory_iterator it(diskDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::u16string leaf;
    if (!leafToUtf16(it->path(), &leaf)) {
      walk.error = "file name " + shown(it->path()) + " is not valid UTF-8";
      return false;
    }
    children.emplace_back(std::move(leaf), it->path());
  }
  if (ec) {
    walk.error = "cannot read directory " + shown(diskDir) + ": " + ec.message();
    return false;
  }
  std::sort(children.begin(), children.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [leaf, path] : children) {
    if (leaf.find(u'\\') != std::u16string::npos) {
      walk.error = "file name " + shown(path) + " holds '\\', which Windows takes as a separator";
      return false;
    }
    const std::u16string name = prefix.empty() ? leaf : prefix + u'\\' + leaf;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
      walk.error = "cannot examine " + shown(path) + ": " + ec.message();
      return false;
    }
    if (excluded(walk, name, fs::is_directory(fs::is_symlink(status) ? fs::status(path, ec) : status))) continue;
    fs::path source = path;
    fs::path canonical;
    const bool link = fs::is_symlink(status);
    if (link) {
      if (!resolveLink(walk, path, name, &source)) return false;
      status = fs::status(source, ec);
      if (ec) {
        walk.error = "cannot examine " + shown(source) + ": " + ec.message();
        return false;
      }
      canonical = source;
    } else {
      canonical = canonicalDir / path.filename();
    }

    if (fs::is_regular_file(status)) {
      const uintmax_t size = fs::file_size(source, ec);
      if (ec) {
        walk.error = "cannot examine " + shown(source) + ": " + ec.message();
        return false;
      }
      walk.files.push_back({name, source, static_cast<uint64_t>(size)});
    } else if (fs::is_directory(status)) {
      if (!addFolder(walk, source, name, canonical, link, index)) return false;
    } else {
      walk.error = shown(path) + " is not a regular file, a directory or a link to one";
      return false;
    }
  }
  return true;
}

// Walks every folder from the root down, one after the other, without recursion: the depth
// of a folder tree costs no stack.
bool walkAll(Walk& walk, const fs::path& dir) {
  if (!addFolder(walk, dir, u"", walk.root, false, kNoParent)) return false;
  for (size_t next = 0; next < walk.folders.size(); ++next)
    if (!walkFolder(walk, next)) return false;
  return true;
}

}  // namespace

bool entryIndexName(const std::string& entryUtf8, std::u16string* name, std::string* error) {
  if (!utf8ToUtf16(entryUtf8, name)) {
    *error = "entry name is not valid UTF-8";
    return false;
  }
  std::replace(name->begin(), name->end(), u'/', u'\\');
  // "./app.dll", as shell completion writes it, names app.dll.
  while (name->size() > 2 && (*name)[0] == u'.' && (*name)[1] == u'\\') name->erase(0, 2);
  const NameCheck check = checkIndexName(*name);
  if (check.problem != NameProblem::None) {
    *error = "entry: " + describeNameProblem(check, *name);
    return false;
  }
  return true;
}

bool indexSizeWithinLimit(const std::vector<uint64_t>& nameUnits, uint64_t* indexSize) {
  uint64_t total = 0;
  for (uint64_t units : nameUnits) {
    if (units > attached_format::kMaxIndexSize) return false;
    total += attached_format::indexEntrySize(units);
    if (total > attached_format::kMaxIndexSize) return false;
  }
  *indexSize = total;
  return true;
}

bool planPack(const fs::path& dir, const std::string& entryUtf8, PackPlan* plan, std::string* error) {
  return planPack(dir, entryUtf8, {}, plan, error);
}

bool planPack(const fs::path& dir, const std::string& entryUtf8, const std::vector<std::string>& exclude,
              PackPlan* plan, std::string* error) {
  *plan = PackPlan();
  std::error_code ec;
  const fs::file_status dirStatus = fs::status(dir, ec);
  if (!fs::exists(dirStatus)) {
    *error = "input directory " + shown(dir) + " does not exist";
    return false;
  }
  if (!fs::is_directory(dirStatus)) {
    *error = shown(dir) + " is not a directory";
    return false;
  }
  Walk walk;
  walk.root = fs::canonical(dir, ec);
  if (ec) {
    *error = "cannot resolve " + shown(dir) + ": " + ec.message();
    return false;
  }

  std::u16string entryName;
  if (!entryIndexName(entryUtf8, &entryName, error)) return false;
  fs::path entryPath = dir;
  for (size_t start = 0; start <= entryName.size();) {
    size_t end = entryName.find(u'\\', start);
    if (end == std::u16string::npos) end = entryName.size();
    entryPath /= leafFromUtf16(entryName.substr(start, end - start));
    start = end + 1;
  }
  fs::file_status entryStatus = fs::symlink_status(entryPath, ec);
  if (!fs::exists(entryStatus)) {
    *error = "entry " + shown(entryName) + " not found in " + shown(dir);
    return false;
  }
  if (fs::is_symlink(entryStatus)) {
    fs::path target;
    if (!resolveLink(walk, entryPath, entryName, &target)) {
      *error = "entry: " + walk.error;
      return false;
    }
    entryStatus = fs::status(target, ec);
  }
  if (!fs::is_regular_file(entryStatus)) {
    *error = "entry " + shown(entryName) + " is not a regular file";
    return false;
  }

  for (const std::string& pattern : exclude) {
    std::u16string wide;
    if (!checkExcludePattern(pattern, error)) return false;
    if (!utf8ToUtf16(pattern, &wide)) {
      *error = "--exclude pattern is not valid UTF-8";
      return false;
    }
    walk.exclude.push_back(wide);
  }
  // The entry and each folder it lies in are never left out.
  for (size_t end = entryName.find(u'\\'); ; end = entryName.find(u'\\', end + 1)) {
    const bool folder = end != std::u16string::npos;
    if (excluded(walk, entryName.substr(0, folder ? end : entryName.size()), folder)) {
      *error = "entry " + shown(entryName) + " is left out by --exclude";
      return false;
    }
    if (!folder) break;
  }

  if (!walkAll(walk, dir)) {
    *error = walk.error;
    return false;
  }

  // The entry as the walk spelled it: the same name, or on a file system that ignores
  // letter case, the one name that differs from it only in case.
  size_t entry = walk.files.size();
  for (size_t i = 0; i < walk.files.size() && entry == walk.files.size(); ++i) {
    if (walk.files[i].name == entryName) entry = i;
  }
  if (entry == walk.files.size()) {
    const std::u16string folded = foldCase(entryName);
    for (size_t i = 0; i < walk.files.size() && entry == walk.files.size(); ++i) {
      if (foldCase(walk.files[i].name) == folded) entry = i;
    }
  }
  if (entry == walk.files.size()) {
    *error = "entry " + shown(entryName) + " is not among the files found under " + shown(dir);
    return false;
  }
  plan->files.push_back(walk.files[entry]);
  walk.files.erase(walk.files.begin() + static_cast<std::ptrdiff_t>(entry));
  std::sort(walk.files.begin(), walk.files.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.name < b.name; });
  for (PlannedFile& file : walk.files) plan->files.push_back(std::move(file));

  std::vector<std::u16string> names;
  std::vector<uint64_t> nameUnits;
  for (const PlannedFile& file : plan->files) {
    const NameCheck check = checkIndexName(file.name);
    if (check.problem != NameProblem::None) {
      *error = "cannot pack " + shown(file.source) + ": " + describeNameProblem(check, file.name);
      return false;
    }
    names.push_back(file.name);
    nameUnits.push_back(file.name.size());
    plan->contentSize += file.size;
  }
  size_t first = 0, second = 0;
  if (findCaseConflict(names, &first, &second)) {
    if (foldCase(names[first]) == foldCase(names[second])) {
      *error = "names " + shown(names[first]) + " and " + shown(names[second]) +
               " differ only in letter case: Windows would take them for one file";
    } else {
      *error = "file " + shown(names[first]) + " and the directory that " + shown(names[second]) +
               " needs differ only in letter case: Windows cannot create both";
    }
    return false;
  }
  if (findShortNameAlias(names, &first, &second)) {
    *error = "name " + shown(names[first]) + " has the form of a short (8.3) name, and its folder holds " +
             shown(names[second]) + ", whose generated short name it may be: on Windows one could replace the other";
    return false;
  }
  if (!indexSizeWithinLimit(nameUnits, &plan->indexSize)) {
    *error = "the index of " + std::to_string(names.size()) +
             " entries would exceed 256 MiB, the most the launcher accepts";
    return false;
  }
  return true;
}

}  // namespace tarvex
