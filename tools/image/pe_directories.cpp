/*
 * Reads what an image says about itself and about the modules it depends on, straight from the
 * file's bytes without loading it. readImageKind looks at a few header fields by itself, so it can
 * also describe images that parsePe refuses. The export and import readers start with parsePe,
 * find their directory through peDirectory, and turn each RVA into a file offset with peFileOffset
 * or rvaString before reading there. A missing directory counts as success with an empty result,
 * while a table that leads outside the sections' raw data ends the call with a message. On failure
 * the output may hold what was found up to that point.
 */
#include "tools/image/pe_directories.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>

#include "attached_data/format.h"
#include "attached_data/image_section.h"
#include "tools/image/pe.h"

namespace tarvex {

using attached_format::readLe16;
using attached_format::readLe32;
using attached_format::readLe64;

namespace {

// No real table comes near this many entries; it bounds a loop over a crafted file.
constexpr size_t kMaxModules = 65536;
// The search window includes the NUL, so the longest text that rvaString accepts has 4095
// characters.
constexpr size_t kMaxNameLength = 4096;
// The loader takes a module name as a path of at most MAX_PATH (260) characters; a longer
// one can only come from a crafted file, and would make every message that names it huge.
constexpr size_t kMaxModuleName = 260;

// The NUL-terminated text at `rva`, which must end inside the raw data of its section.
bool rvaString(const unsigned char* bytes, const PeLayout& pe, uint32_t rva, std::string* text) {
  for (const PeSection& s : pe.sections) {
    // The order of the two tests matters: the subtraction is unsigned and would wrap for an RVA
    // below the section.
    if (rva < s.virtualAddress || rva - s.virtualAddress >= s.rawSize) continue;
    const size_t start = s.rawOffset + (rva - s.virtualAddress);
    const size_t end = s.rawOffset + static_cast<size_t>(s.rawSize);
    // The search stops at the end of the section's raw data, so an unterminated string fails
    // instead of running on into the bytes of the next section. On failure `text` keeps its old
    // value.
    const void* nul = std::memchr(bytes + start, 0, std::min(end - start, kMaxNameLength));
    if (nul == nullptr) return false;
    text->assign(reinterpret_cast<const char*>(bytes + start), static_cast<const unsigned char*>(nul) - (bytes + start));
    return true;
  }
  return false;
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

ImageKind readImageKind(const unsigned char* bytes, size_t size) {
  ImageKind kind;
  if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return kind;
  const size_t nt = readLe32(bytes + 0x3C);
  // 26 bytes cover the signature (4), the file header (20) and the optional header's magic (2),
  // which is as far as the reads below go. Testing nt against size first keeps size - nt from
  // wrapping.
  if (nt > size || size - nt < 26 || std::memcmp(bytes + nt, "PE\0\0", 4) != 0) return kind;
  kind.pe = true;
  kind.machine = readLe16(bytes + nt + 4);
  kind.dll = (readLe16(bytes + nt + 4 + 18) & 0x2000) != 0;
  kind.magic = readLe16(bytes + nt + 24);
  return kind;
}

std::string machineName(uint16_t machine) {
  switch (machine) {
    case 0x8664: return "x86-64";
    case 0x14C: return "i386 (32-bit)";
    case 0xAA64: return "ARM64";
    case 0x1C4: return "ARM (32-bit)";
    default: return "machine " + hex(machine);
  }
}

namespace {

// Where a PE's export directory lies: absent (`present` false) when the image has none.
struct ExportDirectory {
  bool present = false;
  uint32_t rva = 0, size = 0;
  size_t offset = 0;  // of its 40 bytes in the file
};

// False with a message when the image does not parse or its export directory lies outside
// the file's sections.
bool findExportDirectory(const unsigned char* bytes, size_t size, PeLayout* pe, ExportDirectory* directory,
                         std::string* error) {
  if (!parsePe(bytes, size, pe, error)) return false;
  peDirectory(bytes, *pe, kDirExport, &directory->rva, &directory->size);
  // Having no export directory is not an error: the caller gets true and must look at `present`
  // before using `offset`.
  if (directory->rva == 0 || directory->size == 0) return true;
  // This vouches for the 40 bytes of the directory itself. The tables it points to can lie
  // elsewhere, so the callers locate those themselves.
  directory->offset = peFileOffset(*pe, directory->rva, 40);
  if (directory->offset == SIZE_MAX) {
    *error = "the export directory lies outside the file's sections";
    return false;
  }
  directory->present = true;
  return true;
}

}  // namespace

bool readExport(const unsigned char* bytes, size_t size, uint32_t ordinal, ExportFacts* facts, std::string* error) {
  *facts = ExportFacts();
  PeLayout pe;
  ExportDirectory directory;
  if (!findExportDirectory(bytes, size, &pe, &directory, error)) return false;
  if (!directory.present) return true;
  const uint32_t dirRva = directory.rva, dirSize = directory.size;
  const size_t dir = directory.offset;
  const uint32_t base = readLe32(bytes + dir + 16);
  const uint32_t functionCount = readLe32(bytes + dir + 20);
  const uint32_t nameCount = readLe32(bytes + dir + 24);
  const uint32_t functionsRva = readLe32(bytes + dir + 28);
  const uint32_t namesRva = readLe32(bytes + dir + 32);
  const uint32_t ordinalsRva = readLe32(bytes + dir + 36);
  // The address table starts at the ordinal `base`. With base 5 and 10 functions, ordinal 7 is
  // index 2, while 4 and 15 are simply not present.
  if (ordinal < base || ordinal - base >= functionCount) return true;
  const uint32_t index = ordinal - base;
  const size_t slot = peFileOffset(pe, functionsRva + 4 * index, 4);
  if (functionsRva > UINT32_MAX - 4 * static_cast<uint64_t>(index) || slot == SIZE_MAX) {
    *error = "the export address table lies outside the file's sections";
    return false;
  }
  const uint32_t address = readLe32(bytes + slot);
  // A zero address marks a gap in the ordinal range, so the export counts as absent.
  if (address == 0) return true;
  facts->present = true;
  // An address inside the export directory's own range points at forwarder text instead of code or
  // data.
  if (address >= dirRva && address - dirRva < dirSize) {
    facts->forwarder = true;
    rvaString(bytes, pe, address, &facts->forwardTo);
  }
  for (const PeSection& s : pe.sections) {
    // The part of a section beyond its raw data exists in memory too, so the larger of the two
    // sizes decides whether the address belongs to it.
    const uint32_t extent = std::max(s.virtualSize, s.rawSize);
    if (address >= s.virtualAddress && address - s.virtualAddress < extent)
      facts->executable = (s.characteristics & attached_format::kScnMemExecute) != 0;
  }
  // The name table pairs names with indices into the address table.
  const bool plausible = nameCount <= kMaxModules * 16;
  // The limit of 65536 * 16 = 1048576 names also keeps 4 * nameCount within 32 bits. A larger
  // count takes the SIZE_MAX path and is reported below.
  const size_t names = plausible ? peFileOffset(pe, namesRva, 4 * nameCount) : SIZE_MAX;
  const size_t ordinals = plausible ? peFileOffset(pe, ordinalsRva, 2 * nameCount) : SIZE_MAX;
  if (nameCount != 0 && (names == SIZE_MAX || ordinals == SIZE_MAX)) {
    *error = "the export name table lies outside the file's sections";
    return false;
  }
  for (uint32_t i = 0; i < nameCount; ++i) {
    // The ordinal table holds indices without `base` added, so ordinal 7 with base 5 is searched
    // for as 2. The first name that matches is taken, even if the export has several.
    if (readLe16(bytes + ordinals + 2 * i) != index) continue;
    if (!rvaString(bytes, pe, readLe32(bytes + names + 4 * i), &facts->name)) {
      *error = "an export name lies outside the file's sections";
      return false;
    }
    break;
  }
  return true;
}

bool readImportedModules(const unsigned char* bytes, size_t size, std::vector<std::string>* imports,
                         std::vector<std::string>* delayImports, std::string* error) {
  imports->clear();
  delayImports->clear();
  PeLayout pe;
  if (!parsePe(bytes, size, &pe, error)) return false;
  // Read without a check, since parsePe accepted an optional header of at least 112 bytes and this
  // field ends at byte 32.
  const uint64_t imageBase = readLe64(bytes + pe.optionalOffset + 24);
  // The two tables differ in entry size and in where the name's address sits, so one loop driven
  // by these values walks both.
  const struct {
    uint32_t directory;
    size_t entrySize;
    size_t nameField;
    std::vector<std::string>* names;
    const char* what;
  } tables[] = {{kDirImport, 20, 12, imports, "import"}, {kDirDelayImport, 32, 4, delayImports, "delay-load import"}};
  for (const auto& table : tables) {
    uint32_t rva = 0, dirSize = 0;
    peDirectory(bytes, pe, table.directory, &rva, &dirSize);
    // The directory's size is not used to end the walk; the closing entry is.
    if (rva == 0) continue;
    for (size_t i = 0;; ++i) {
      // Computed in 64 bits so that a table near the top of the RVA range cannot wrap round to a
      // low address.
      const uint64_t at = rva + static_cast<uint64_t>(table.entrySize) * i;
      // The whole entry must lie in raw data, the closing one included, so a table without an end
      // runs into this test or the kMaxModules limit.
      const size_t entry = at > UINT32_MAX ? SIZE_MAX : peFileOffset(pe, static_cast<uint32_t>(at), table.entrySize);
      if (entry == SIZE_MAX || i >= kMaxModules) {
        *error = std::string("the ") + table.what + " table runs outside the file's sections";
        return false;
      }
      uint64_t nameAddress = readLe32(bytes + entry + table.nameField);
      if (nameAddress == 0) break;  // the table's closing entry
      // The old delay-load format (attributes bit 0 clear) holds virtual addresses.
      if (table.directory == kDirDelayImport && (readLe32(bytes + entry) & 1) == 0) {
        // With an image base of 0x400000, the address 0x403010 becomes RVA 0x3010. An address
        // below the base becomes UINT64_MAX, which the range test below turns into an error.
        nameAddress = nameAddress >= imageBase ? nameAddress - imageBase : UINT64_MAX;
      }
      std::string name;
      if (nameAddress > UINT32_MAX || !rvaString(bytes, pe, static_cast<uint32_t>(nameAddress), &name) ||
          name.empty()) {
        *error = std::string("a module name of the ") + table.what + " table lies outside the file's sections";
        return false;
      }
      if (name.size() > kMaxModuleName) {
        *error = std::string("a module name of the ") + table.what + " table is longer than " +
                 std::to_string(kMaxModuleName) + " characters";
        return false;
      }
      table.names->push_back(name);
    }
  }
  return true;
}

bool readForwardedModules(const unsigned char* bytes, size_t size, std::vector<std::string>* modules,
                          std::string* error) {
  modules->clear();
  PeLayout pe;
  ExportDirectory directory;
  if (!findExportDirectory(bytes, size, &pe, &directory, error)) return false;
  if (!directory.present) return true;
  const uint32_t dirRva = directory.rva, dirSize = directory.size;
  const size_t dir = directory.offset;
  const uint32_t functionCount = readLe32(bytes + dir + 20);
  const uint32_t functionsRva = readLe32(bytes + dir + 28);
  if (functionCount == 0) return true;
  // The table must lie in the file, which bounds the loop by the file's size.
  const bool fits = functionCount <= size / 4 && functionCount <= UINT32_MAX / 4;
  // `fits` also guarantees that 4 * functionCount does not overflow the 32-bit size parameter.
  const size_t table = fits ? peFileOffset(pe, functionsRva, 4 * functionCount) : SIZE_MAX;
  if (table == SIZE_MAX) {
    *error = "the export address table lies outside the file's sections";
    return false;
  }
  std::set<std::string> seen;
  for (uint32_t i = 0; i < functionCount; ++i) {
    const uint32_t address = readLe32(bytes + table + 4 * static_cast<size_t>(i));
    // Empty slots are skipped here as well: dirRva is not 0 at this point, so address 0 lies below
    // it.
    if (address < dirRva || address - dirRva >= dirSize) continue;  // code or data, not a forwarder
    std::string text;
    if (!rvaString(bytes, pe, address, &text)) {
      *error = "an export forwarder lies outside the file's sections";
      return false;
    }
    // "OTHER.name" or "OTHER.#12": the module is what precedes the last dot.
    const size_t dot = text.rfind('.');
    // The last dot is the separator because a module name may contain dots itself. A text that
    // starts with its last dot has nothing in front of it to load.
    if (dot == std::string::npos || dot == 0) {
      *error = "an export forwarder ('" + text.substr(0, kMaxModuleName) + "') names no module";
      return false;
    }
    std::string module = text.substr(0, dot);
    // "OTHER.name" gives "OTHER.dll", while "other.drv.Open" gives "other.drv" and stays as it is.
    if (module.find('.') == std::string::npos) module += ".dll";
    if (module.size() > kMaxModuleName) {
      *error = "an export forwarder names a module longer than " + std::to_string(kMaxModuleName) + " characters";
      return false;
    }
    // Repeats are passed over before the limit is tested, so many forwarders to the same few
    // modules do not count towards it.
    if (seen.count(module)) continue;
    if (seen.size() >= kMaxModules) {
      *error = "the export forwarders name more than " + std::to_string(kMaxModules) + " modules";
      return false;
    }
    seen.insert(module);
    modules->push_back(module);
  }
  return true;
}

}  // namespace tarvex
