// The tool's readers of the files it is handed, on arbitrary bytes: a DLL's headers and
// directories (kind, exports, imports, export forwarders), the entry check, an image's
// resource tree and an icon file; and the same bytes as text for the --exclude matcher and
// the name rules. Nothing may be read outside the input, no reader may take more than time
// in proportion to what it reads (the fuzzer's timeout), and what a reader accepts must hold
// together:
// - module names are never empty nor over the loader's 260 characters;
// - an accepted entry has a function of its own at ordinal 1;
// - resources stay within their limits and survive being written and read back;
// - an icon's group names only icons that exist, and its images stay within 64 MiB;
// - the matcher agrees with a plain reference matcher (memoized, so also polynomial);
// - names convert to UTF-8 and back unchanged, a refused name is described, and folding
//   letter case twice is folding it once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/launcher_walk.h"
#include "tools/block/exclude.h"
#include "tools/block/names.h"
#include "tools/checks/entry_check.h"
#include "tools/image/authenticode.h"
#include "tools/image/pe.h"
#include "tools/image/pe_directories.h"
#include "tools/image/resources.h"

namespace {

using fuzzwalk::require;
using tarvex::Bytes;
using tarvex::Resource;

constexpr size_t kMaxModuleName = 260;
constexpr uint64_t kMaxResourceBytes = 64u << 20;

void checkModuleNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) require(!name.empty() && name.size() <= kMaxModuleName);
}

std::vector<std::tuple<uint16_t, uint16_t, uint16_t, Bytes>> sorted(const std::vector<Resource>& resources) {
  std::vector<std::tuple<uint16_t, uint16_t, uint16_t, Bytes>> out;
  for (const Resource& r : resources) out.emplace_back(r.type, r.id, r.language, r.data);
  std::sort(out.begin(), out.end());
  return out;
}

// Written as a resource section and read back, the resources are the same.
void roundTrip(const std::vector<Resource>& resources) {
  const uint32_t rva = 0x5000;
  const Bytes section = tarvex::encodeResources(resources, rva);
  std::vector<Resource> back;
  std::string error;
  require(tarvex::readResources(section.data(), section.size(), rva, rva, &back, &error));
  require(sorted(back) == sorted(resources));
}

void readImage(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  tarvex::readImageKind(data, size);
  std::string problem, warning, error;
  const bool entryOk = tarvex::checkEntryImage(bytes, "app.dll", &problem, &warning);
  require(entryOk == problem.empty());
  tarvex::PeLayout pe;
  if (!tarvex::parsePe(data, size, &pe, &error)) {
    require(!entryOk && !error.empty());
    return;
  }
  for (const tarvex::PeSection& s : pe.sections) require(s.rawSize == 0 || uint64_t{s.rawOffset} + s.rawSize <= size);
  for (uint32_t ordinal : {1u, 2u, 0x10000u}) {
    tarvex::ExportFacts facts;
    if (!tarvex::readExport(data, size, ordinal, &facts, &error)) {
      require(!error.empty() && (ordinal != 1 || !entryOk));
      continue;
    }
    if (ordinal == 1 && entryOk) require(facts.present && !facts.forwarder && facts.executable);
    require(facts.forwarder || facts.forwardTo.empty());
  }
  std::vector<std::string> imports, delayImports, forwarded;
  if (tarvex::readImportedModules(data, size, &imports, &delayImports, &error)) {
    checkModuleNames(imports);
    checkModuleNames(delayImports);
  }
  if (tarvex::readForwardedModules(data, size, &forwarded, &error)) {
    checkModuleNames(forwarded);
    for (size_t i = 0; i < forwarded.size(); ++i)
      for (size_t k = i + 1; k < forwarded.size() && k < i + 64; ++k) require(forwarded[i] != forwarded[k]);
  }

  // The resource tree, found as the tool finds a launcher image's.
  uint32_t rva = 0, dirSize = 0;
  tarvex::peDirectory(data, pe, tarvex::kDirResource, &rva, &dirSize);
  if (rva == 0) return;
  for (const tarvex::PeSection& s : pe.sections) {
    if (rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
    std::vector<Resource> resources;
    if (!tarvex::readResources(data + s.rawOffset, s.rawSize, s.virtualAddress, rva, &resources, &error)) return;
    require(resources.size() <= 4096);
    uint64_t total = 0;
    for (const Resource& r : resources) total += r.data.size();
    require(total <= kMaxResourceBytes);
    roundTrip(resources);
    return;
  }
}

void readIcon(const uint8_t* data, size_t size) {
  std::vector<Resource> resources;
  std::string error;
  if (!tarvex::iconResources(Bytes(data, data + size), &resources, &error)) {
    require(!error.empty());
    return;
  }
  require(resources.size() >= 2 && resources.back().type == tarvex::kRtGroupIcon);
  const Bytes& group = resources.back().data;
  const size_t icons = resources.size() - 1;
  uint64_t total = 0;
  for (size_t i = 0; i < icons; ++i) {
    require(resources[i].type == tarvex::kRtIcon && resources[i].id == i + 1);
    total += resources[i].data.size();
  }
  require(total <= kMaxResourceBytes);
  const size_t entries = group[4] | (group[5] << 8);
  require(group.size() == 6 + 14 * entries);
  for (size_t i = 0; i < entries; ++i) {
    const size_t id = group[6 + 14 * i + 12] | (group[6 + 14 * i + 13] << 8);
    require(id >= 1 && id <= icons);
  }
  roundTrip(resources);
}

// The reference matcher: the glob read recursively, each (pattern, text) position decided
// once. Patterns here are checked, so every "[" is closed.
struct Reference {
  const std::u16string& p;
  const std::u16string& s;
  std::map<std::pair<size_t, size_t>, bool> memo;

  size_t classEnd(size_t at) const {
    size_t i = at + 1;
    if (i < p.size() && (p[i] == u'!' || p[i] == u'^')) ++i;
    if (i < p.size() && p[i] == u']') ++i;
    while (p[i] != u']') ++i;
    return i;
  }
  bool inClass(size_t at, size_t end, char16_t c) const {
    size_t i = at + 1;
    const bool negate = p[i] == u'!' || p[i] == u'^';
    if (negate) ++i;
    bool found = false;
    for (; i < end; ++i) {
      if (i + 2 < end && p[i + 1] == u'-') {
        found = found || (c >= p[i] && c <= p[i + 2]);
        i += 2;
      } else {
        found = found || c == p[i];
      }
    }
    return found != negate && c != u'/';
  }
  bool match(size_t pi, size_t si) {
    const auto key = std::make_pair(pi, si);
    const auto known = memo.find(key);
    if (known != memo.end()) return known->second;
    bool result = false;
    if (pi == p.size()) {
      result = si == s.size();
    } else if (p[pi] == u'*') {
      const bool across = pi + 1 < p.size() && p[pi + 1] == u'*';
      const size_t next = pi + (across ? 2 : 1);
      // "**/" (or "**\/") also matches no folder at all.
      const size_t slash = next < p.size() && p[next] == u'\\' && next + 1 < p.size() ? next + 1 : next;
      result = match(next, si) || (across && slash < p.size() && p[slash] == u'/' && match(slash + 1, si)) ||
               (si < s.size() && (across || s[si] != u'/') && match(pi, si + 1));
    } else if (si < s.size()) {
      if (p[pi] == u'?') {
        result = s[si] != u'/' && match(pi + 1, si + 1);
      } else if (p[pi] == u'[') {
        const size_t end = classEnd(pi);
        result = inClass(pi, end, s[si]) && match(end + 1, si + 1);
      } else {
        const bool escaped = p[pi] == u'\\' && pi + 1 < p.size();
        result = p[pi + escaped] == s[si] && match(pi + 1 + escaped, si + 1);
      }
    }
    memo[key] = result;
    return result;
  }
};

bool referenceMatches(std::u16string pattern, const std::u16string& path, bool directory) {
  if (pattern.size() > 1 && pattern.back() == u'/') {
    if (!directory) return false;
    pattern.pop_back();
  }
  std::u16string text = path;
  if (pattern.find(u'/') == std::u16string::npos) {
    text = path.substr(path.rfind(u'/') == std::u16string::npos ? 0 : path.rfind(u'/') + 1);
  } else if (pattern[0] == u'/') {
    pattern.erase(0, 1);
  }
  Reference reference{pattern, text, {}};
  return reference.match(0, 0);
}

std::u16string widened(const std::string& bytes) {
  std::u16string wide;
  if (!tarvex::utf8ToUtf16(bytes, &wide)) wide.assign(bytes.begin(), bytes.end());
  return wide;
}

void readText(const uint8_t* data, size_t size) {
  // A pattern as long as a command line allows, a path as long as a payload's names come:
  // the first line (up to 1 KiB) and at most 4,095 bytes after it.
  const std::string text(reinterpret_cast<const char*>(data), size < 8192 ? size : 8192);
  const size_t newline = text.find('\n');
  if (newline > 1024) return;
  const std::string pattern = text.substr(0, newline);
  const std::string path = newline == std::string::npos ? std::string() : text.substr(newline + 1, 4095);

  // Names: strict conversions that invert each other; the tool's rule within the launcher's.
  std::u16string name;
  if (tarvex::utf8ToUtf16(path, &name)) {
    std::string back;
    require(tarvex::utf16ToUtf8(name, &back) && back == path);
    const tarvex::NameCheck check = tarvex::checkIndexName(name);
    if (check.problem == tarvex::NameProblem::None) {
      require(name.size() <= 4095 && name.find(u'/') == std::u16string::npos);
    } else {
      require(check.position <= name.size() && !tarvex::describeNameProblem(check, name).empty());
    }
    require(tarvex::foldCase(tarvex::foldCase(name)) == tarvex::foldCase(name));
  }
  tarvex::displayUtf16(widened(path));

  // The matcher, on what it would be given: a checked pattern and a payload path.
  std::string error;
  if (!tarvex::checkExcludePattern(pattern, &error)) return;
  const std::u16string widePattern = widened(pattern), widePath = widened(path);
  for (const bool directory : {false, true}) {
    const bool matches = tarvex::excludeMatches(widePattern, widePath, directory);
    if (widePattern.size() <= 64 && widePath.size() <= 512)
      require(matches == referenceMatches(widePattern, widePath, directory));
  }
}

}  // namespace

// Signatures, version information and icon groups, read whole and (the signature) streamed in
// pieces: both ways give the same facts.
void readSigningFacts(const uint8_t* data, size_t size) {
  const tarvex::SignatureFacts whole = tarvex::readSignature(data, size);
  tarvex::StreamedSignature streamed;
  streamed.start();
  for (size_t at = 0; at < size; at += 7) streamed.add(data + at, std::min<size_t>(7, size - at));
  tarvex::SignatureFacts pieces;
  const bool pe = streamed.finish(&pieces);
  require(pe == tarvex::readSigningLayout(data, size).pe);
  require(whole.present == pieces.present && whole.subject == pieces.subject);
  std::vector<unsigned char> stripped;
  std::string error;
  if (tarvex::removeSignature(std::vector<unsigned char>(data, data + size), &stripped, &error))
    require(tarvex::readSigningLayout(stripped.data(), stripped.size()).tableSize == 0);
  tarvex::VersionFacts version;
  tarvex::readVersionResource(Bytes(data, data + size), &version);
  std::vector<tarvex::IconImageFacts> icons;
  tarvex::readIconGroup(Bytes(data, data + size), &icons);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  readImage(data, size);
  readSigningFacts(data, size);
  readIcon(data, size);
  readText(data, size);
  return 0;
}
