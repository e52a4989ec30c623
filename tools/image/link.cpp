#include "tools/image/link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "attached_data/image_section.h"
#include "attached_data/launcher_settings.h"
#include "tools/block/files.h"
#include "tools/image/pe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tarvex {

namespace {

using attached_format::readLe16;
using attached_format::writeLe16;
using attached_format::writeLe32;

// An array and not a pointer, because loadLauncherImage uses its sizeof, less the terminator, to
// cut the prefix off a marker. The space at the end belongs to it, so what remains starts with the
// version number.
const char kMarkerPrefix[] = "tarvex launcher image, block descriptor version ";

// What follows the marker's prefix: both versions that a launcher image's code reads.
std::string markerVersion() {
  // With versions 3 and 2 this gives "3, launcher settings version 2". loadLauncherImage compares
  // the marker as a whole, so raising either constant makes the tool refuse images built before.
  return std::to_string(attached_format::kDescriptorVersion) + ", launcher settings version " +
         std::to_string(attached_format::kSettingsVersion);
}


// The smallest multiple of `alignment` that is not below `value`: 0x1234 aligned to 0x200 gives
// 0x1400, and 0x1400 stays as it is. The alignment must not be 0, which checkAlignments ensures
// for the two that come from the image.
uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The sections that makeLauncher places anew behind all others. The rest must keep their
// addresses, since code and data refer to each other by them.
bool isMovable(const PeSection& s) { return s.name == ".rsrc" || s.name == ".reloc"; }

// The first section of that name, or null. The pointer leads into `pe.sections`, so it is good
// only while that vector lives unchanged.
const PeSection* sectionNamed(const PeLayout& pe, const std::string& name) {
  for (const PeSection& s : pe.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// The image's resources, read through its resource directory; none when it has none.
bool imageResources(const Bytes& image, const PeLayout& pe, std::vector<Resource>* resources, std::string* error) {
  resources->clear();
  uint32_t rva = 0, size = 0;
  peDirectory(image.data(), pe, kDirResource, &rva, &size);
  // An image without a resource directory is no error: the list stays empty and the caller decides
  // what is missing.
  if (rva == 0) return true;
  for (const PeSection& s : pe.sections) {
    // The first comparison keeps the unsigned subtraction from wrapping. The limit is the raw
    // size, not the virtual one, because the tree is read from the file's bytes.
    if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize)
      return readResources(image.data() + s.rawOffset, s.rawSize, s.virtualAddress, rva, resources, error);
  }
  *error = "damaged resource tree: its directory lies in no section";
  return false;
}

// The marker's text without its line end, or empty when there is none.
std::string markerOf(const std::vector<Resource>& resources) {
  for (const Resource& r : resources) {
    if (r.type == kRtRcData && r.id == 1) {
      // Line ends and zero bytes at the end are dropped, so a marker stored from a text file still
      // equals launcherImageMarker() exactly.
      std::string text(r.data.begin(), r.data.end());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) text.pop_back();
      return text;
    }
  }
  return "";
}

// The manifest resource (RT_MANIFEST id 1) with the elements `request` asks for.
bool editManifestResource(std::vector<Resource>& resources, const ManifestRequest& request, std::string* error) {
  for (Resource& r : resources) {
    if (r.type != kRtManifest || r.id != 1) continue;
    std::string edited;
    // The edit goes into a separate string, so the resource keeps its old bytes when editManifest
    // fails.
    if (!editManifest(std::string(r.data.begin(), r.data.end()), request, &edited, error)) return false;
    r.data.assign(edited.begin(), edited.end());
    return true;
  }
  *error = "the launcher image has no application manifest to set the execution level, DPI awareness or code page in";
  return false;
}

// A section that makeLauncher writes from memory. `virtualSize` is kept apart from the size of
// `data` because they can differ: a carried-over .reloc brings its old file padding along in
// `data`.
struct NewSection {
  const char* name;
  uint32_t characteristics;
  uint32_t virtualSize;
  Bytes data;  // raw bytes before padding
};

// Fills one 40-byte entry of the section table. Clearing it first zeroes the fields not set here
// and pads a short name; a name of exactly 8 characters fills its field without a terminator.
void writeSectionHeader(unsigned char* h, const PeSection& s) {
  std::memset(h, 0, 40);
  std::memcpy(h, s.name.data(), std::min<size_t>(s.name.size(), 8));
  writeLe32(h + 8, s.virtualSize);
  writeLe32(h + 12, s.virtualAddress);
  writeLe32(h + 16, s.rawSize);
  writeLe32(h + 20, s.rawOffset);
  writeLe32(h + 36, s.characteristics);
}

// The alignments that the tool lays the moved and added sections out by, within what Windows
// loads: a file alignment of 512 bytes to 64 KiB and a section alignment of a page to 64 KiB,
// each a power of two.
bool checkAlignments(const PeLayout& pe, std::string* error) {
  // `v & (v - 1)` clears the lowest set bit, so only a power of two leaves 0: 0x200 & 0x1FF is 0,
  // but 0x300 & 0x2FF is 0x200. Zero would pass that test too and is excluded first, as alignUp
  // divides by the alignment.
  const auto powerOfTwo = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (!powerOfTwo(pe.fileAlignment) || pe.fileAlignment < 0x200 || pe.fileAlignment > 0x10000) {
    *error = "its file alignment " + std::to_string(pe.fileAlignment) +
             " is not a power of two from 512 to 65536";
    return false;
  }
  if (!powerOfTwo(pe.sectionAlignment) || pe.sectionAlignment < 0x1000 || pe.sectionAlignment > 0x10000 ||
      pe.sectionAlignment < pe.fileAlignment) {
    *error = "its section alignment " + std::to_string(pe.sectionAlignment) +
             " is not a power of two from 4096 to 65536 and at least the file alignment";
    return false;
  }
  return true;
}

// The base relocations, which the tool carries over as they are: their directory must be
// exactly the .reloc section (which the tool moves, and whose directory it then points at the
// new place), well formed, and no relocation may patch a section that the tool moves or
// rewrites (.rsrc, .reloc): it would patch other bytes there.
bool checkRelocations(const Bytes& image, const PeLayout& pe, std::string* error) {
  uint32_t rva = 0, size = 0;
  peDirectory(image.data(), pe, kDirBaseReloc, &rva, &size);
  const PeSection* reloc = sectionNamed(pe, ".reloc");
  // No relocation directory is accepted, even when a .reloc section exists; makeLauncher then
  // carries the section over and leaves the directory empty.
  if (rva == 0 && size == 0) return true;
  // The size must also fit the raw size, since the walk below reads that many bytes from the file.
  if (!reloc || rva != reloc->virtualAddress || size != reloc->virtualSize || size > reloc->rawSize) {
    *error = "its base-relocation directory is not exactly its .reloc section";
    return false;
  }
  const attached_format::LeFields relocations{image.data() + reloc->rawOffset, size};
  // The data is a row of blocks: a page address, the block's size with its 8-byte header counted
  // in, then 16-bit entries. `at` moves on by that size at the end of each round.
  for (uint32_t at = 0; at < size;) {
    uint32_t page = 0, blockSize = 0;
    if (!relocations.u32(at, &page) || !relocations.u32(at + 4, &blockSize)) {
      *error = "its base relocations end inside a block header";
      return false;
    }
    // A size of at least 8 guarantees that the walk advances; a block of size 0 would repeat
    // forever. The even size means that the last entry is whole, and `size - at` cannot wrap
    // because the loop runs only while `at` is below `size`.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > size - at) {
      *error = "its base relocations hold a block of a size that does not fit";
      return false;
    }
    for (uint32_t k = 8; k < blockSize; k += 2) {
      uint16_t entry = 0;
      relocations.u16(at + k, &entry);
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA123 in page
      // 0x2000 is type 10 at 0x2123.
      const unsigned type = entry >> 12;
      if (type == 0) continue;  // padding
      if (type != 10) {
        *error = "its base relocations hold one of type " + std::to_string(type) + ", not a 64-bit address";
        return false;
      }
      // Computed in 64 bits, so a page near the top of the 32-bit range cannot wrap round to a low
      // address and slip past the comparison.
      const uint64_t target = uint64_t{page} + (entry & 0x0FFF);
      for (const PeSection& s : pe.sections) {
        const uint64_t end = uint64_t{s.virtualAddress} + std::max(s.virtualSize, s.rawSize);
        // Tests whether the 8 patched bytes overlap the section. For a section at 0x5000, a target
        // of 0x4FFC is refused because it reaches 0x5004, while 0x4FF8 ends exactly at the border
        // and passes.
        if (isMovable(s) && target + 8 > s.virtualAddress && target < end) {
          *error = "a base relocation patches its section " + s.name + ", which the tool moves";
          return false;
        }
      }
    }
    at += blockSize;
  }
  return true;
}

}  // namespace

std::string launcherImageMarker() {
  return kMarkerPrefix + markerVersion();
}

namespace {

// The image beside the program in `directory`, or else the one of the kit it belongs to.
fs::path besideOrInKit(const fs::path& directory) {
  const fs::path beside = directory / kLauncherImageName;
  // For a program in /opt/kit/bin this is /opt/kit/share/tarvex with the image's name. The ".." is
  // folded in the text alone, without asking the file system.
  const fs::path inKit = (directory / ".." / "share" / "tarvex" / kLauncherImageName).lexically_normal();
  std::error_code ec;
  // The kit's image is taken only when it exists and none lies beside the program. When both are
  // missing the place beside the program is returned, and loadLauncherImage names it in its
  // message.
  if (!fs::is_regular_file(beside, ec) && fs::is_regular_file(inKit, ec)) return inKit;
  return beside;
}

}  // namespace

// The option wins over the environment variable, and that over the program's own surroundings. The
// path is not checked for existence here; loadLauncherImage does that and reports it.
bool locateLauncherImage(const std::string& option, fs::path* image, std::string* error) {
  if (!option.empty()) {
    *image = pathFromUtf8(option);
    return true;
  }
  const char* fromEnvironment = std::getenv(kLauncherImageVariable);
  // A variable that is set but empty counts as not set.
  if (fromEnvironment && *fromEnvironment) {
    *image = pathFromUtf8(fromEnvironment);
    return true;
  }
#ifdef _WIN32
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  // GetModuleFileNameW returns 0 on failure and the buffer's size when it had to cut the path, so
  // both are refused rather than searching beside a truncated path.
  if (length == 0 || length >= 32768) {
    *error = "cannot find this program's own path (give --launcher or set TARVEX_LAUNCHER)";
    return false;
  }
  *image = besideOrInKit(fs::path(std::wstring(self, length)).parent_path());
  return true;
#else
  std::error_code ec;
  // The link leads to the running executable itself, so a program started through a symbolic link
  // still looks beside its real file.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = "cannot find this program's own path: " + ec.message() + " (give --launcher or set TARVEX_LAUNCHER)";
    return false;
  }
  *image = besideOrInKit(self.parent_path());
  return true;
#endif
}

// Reads the image and refuses whatever makeLauncher could not turn into a working launcher.
// Identity is checked before layout, so the message names the most basic reason; `why` holds the
// detail until the file's name is put in front. `image` may already be filled when this returns
// false.
bool loadLauncherImage(const fs::path& path, Bytes* image, std::string* error) {
  const std::string name = "'" + pathToUtf8(path) + "'";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = "no launcher image at " + name + " (give --launcher FILE or set TARVEX_LAUNCHER)";
    return false;
  }
  if (!readWholeFile(path, image, error)) return false;
  PeLayout pe;
  std::string why;
  if (!parsePe(image->data(), image->size(), &pe, &why)) {
    *error = name + " is not a launcher image: " + why;
    return false;
  }
  std::vector<Resource> resources;
  if (!imageResources(*image, pe, &resources, &why)) {
    *error = name + " is not a launcher image: " + why;
    return false;
  }
  const std::string marker = markerOf(resources);
  // The prefix is tested before the whole marker, to tell a foreign program from a launcher image
  // of another version.
  if (marker.rfind(kMarkerPrefix, 0) != 0) {
    *error = name + " is not a tarvex launcher image";
    return false;
  }
  if (marker != launcherImageMarker()) {
    *error = name + " is a launcher image of another version (" + marker.substr(sizeof kMarkerPrefix - 1) +
             "; this tool writes version " + markerVersion() + ")";
    return false;
  }
  // A finished launcher keeps the image's marker resource and so passes the tests above; its block
  // section is what gives it away.
  if (sectionNamed(pe, attached_format::kBlockSectionName)) {
    *error = name + " already carries a block: give the launcher image, not a launcher made from it";
    return false;
  }
  // A signature covers the file's contents, so it could not stay valid once sections are moved and
  // added.
  uint32_t rva = 0, size = 0;
  peDirectory(image->data(), pe, kDirSecurity, &rva, &size);
  if (rva != 0 || size != 0) {
    *error = name + " is signed: give the unsigned launcher image";
    return false;
  }
  if (!checkAlignments(pe, &why) || !checkRelocations(*image, pe, &why)) {
    *error = name + " is not a launcher image the tool can use: " + why;
    return false;
  }
  // Refused rather than cleared: such an image asks Windows to start it only when signed, and
  // the tool writes unsigned launchers; its author meant something the tool would undo.
  uint16_t dllCharacteristics = 0;
  attached_format::LeFields{image->data() + pe.optionalOffset, pe.optionalSize}.u16(kOptDllCharacteristics,
                                                                                  &dllCharacteristics);
  if (dllCharacteristics & kDllForceIntegrity) {
    *error = name + " is not a launcher image the tool can use: it forces integrity checks (FORCE_INTEGRITY), "
             "so Windows would start no unsigned launcher made from it";
    return false;
  }
  // Set at the first .rsrc or .reloc; from then on only those two may follow. The order .text,
  // .data, .rsrc, .reloc passes, while .text, .rsrc, .data is refused: moving .rsrc away would
  // leave a hole in front of .data, which has to stay.
  bool movable = false;
  for (const PeSection& s : pe.sections) {
    if (movable && !isMovable(s)) {
      *error = name + " is not a launcher image: section " + s.name + " follows its resources";
      return false;
    }
    movable = movable || isMovable(s);
  }
  // At least one section must stay in place, because makeLauncher takes the first free address
  // from the sections that stay. With none it would start at address 0, on top of the headers.
  if (pe.sections.empty() || isMovable(pe.sections.front())) {
    *error = name + " is not a launcher image: it has no code or data sections";
    return false;
  }
  return true;
}

// Expects an image that loadLauncherImage accepted. The layout is settled completely before `out`
// is touched, so a refusal leaves `out` as it was. `block` may be null only when `blockSize` is 0.
bool makeLauncher(const Bytes& image, const unsigned char* block, uint64_t blockSize,
                  const LauncherSettings& settings, Bytes* out, std::string* error) {
  PeLayout pe;
  std::vector<Resource> resources;
  if (!parsePe(image.data(), image.size(), &pe, error) || !imageResources(image, pe, &resources, error)) return false;
  const Bytes area = settingsArea(settings, block, blockSize);
  const uint64_t blockOffset = attached_format::kDescriptorSize + area.size();
  // Section sizes and addresses are 32-bit fields. The limit leaves 256 MiB for everything besides
  // the block section, and it ensures that this section's size survives the later cast to 32 bits.
  // It is tested before memory for the block is taken; the exact sums are checked during the
  // layout.
  if (blockSize > 0xFFFFFFFFull - blockOffset - (uint64_t{1} << 28)) {
    *error = "the block is too large for an executable (" + std::to_string(blockSize) + " bytes)";
    return false;
  }

  // The resources: the image's own, with the icon and version information replaced.
  std::vector<Resource> kept;
  for (Resource& r : resources) {
    // Single icons and icon groups go together, since a group refers to its icons by id and an old
    // group would point at replaced ones. Without a new icon the image's own stay.
    const bool iconType = r.type == kRtIcon || r.type == kRtGroupIcon;
    if ((iconType && !settings.icon.empty()) || (r.type == kRtVersion && settings.hasVersion)) continue;
    kept.push_back(std::move(r));
  }
  kept.insert(kept.end(), settings.icon.begin(), settings.icon.end());
  if (settings.manifest.any() && !editManifestResource(kept, settings.manifest, error)) return false;
  if (settings.consoleHiding != attached_format::ConsoleHiding::None)
    kept.push_back(Resource{kRtRcData, attached_format::kConsoleHidingResource, kResourceLanguage,
                            Bytes{static_cast<unsigned char>(settings.consoleHiding)}});
  kept.insert(kept.end(), settings.splash.begin(), settings.splash.end());
  if (settings.hasVersion) kept.push_back(versionResource(settings.version));

  // Sections up to the resources stay where they are; the resources, the relocations and the
  // block section follow, in this order.
  std::vector<PeSection> sections;
  // Points into `pe.sections`, which no longer changes, and not into `sections`, which still
  // grows.
  const PeSection* relocations = nullptr;
  for (const PeSection& s : pe.sections) {
    if (s.name == ".reloc") relocations = &s;
    if (!isMovable(s)) sections.push_back(s);
  }
  uint64_t nextRva = 0, nextRaw = pe.sizeOfHeaders;
  for (const PeSection& s : sections) {
    // Ends up as the first free address behind the sections that stay: one at 0x3000 with size
    // 0x1234 and an alignment of 0x1000 gives 0x5000.
    nextRva = std::max<uint64_t>(nextRva, alignUp(uint64_t{s.virtualAddress} + s.virtualSize, pe.sectionAlignment));
    // A section without raw bytes occupies no place in the file, so its offset is ignored. The
    // start value, the size of the headers, keeps new data off them.
    if (s.rawSize) nextRaw = std::max<uint64_t>(nextRaw, uint64_t{s.rawOffset} + s.rawSize);
  }
  nextRaw = alignUp(nextRaw, pe.fileAlignment);

  std::vector<NewSection> added;
  if (!kept.empty()) {
    // Sizes are checked before they are narrowed to a section header's 32 bits: the tree takes
    // less than 96 bytes of tables per resource, and each datum is padded to 8.
    uint64_t bound = 16;
    for (const Resource& r : kept) bound += 96 + uint64_t{r.data.size()} + 8;
    if (nextRva > 0xFFFFFFFFull || bound > 0xFFFFFFFFull - nextRva) {
      *error = "the launcher's resources would exceed 4 GiB";
      return false;
    }
    // Resource data is located by address inside the image, so the tree is encoded for the place
    // it will get. That holds only while .rsrc is the first of `added` and thus lands on `nextRva`
    // unchanged.
    Bytes rsrc = encodeResources(kept, static_cast<uint32_t>(nextRva));
    const uint32_t size = static_cast<uint32_t>(rsrc.size());
    added.push_back({".rsrc", 0x40000040, size, std::move(rsrc)});
  }
  if (relocations) {
    // The bytes are copied as they are: they name places to patch in sections that do not move, so
    // the move of .reloc itself changes nothing in them.
    Bytes reloc(image.begin() + relocations->rawOffset, image.begin() + relocations->rawOffset + relocations->rawSize);
    added.push_back({".reloc", relocations->characteristics, relocations->virtualSize, std::move(reloc)});
  }
  // Descriptor, settings (none: the block right behind the descriptor, as before settings
  // existed), block.
  Bytes blockSection(blockOffset + blockSize);
  // The offset is counted from the start of this section, not of the file; findLauncherBlock adds
  // the section's own file offset when it reads it back.
  attached_format::encodeDescriptor(blockSection.data(), blockSize, blockOffset);
  if (!area.empty()) std::memcpy(blockSection.data() + attached_format::kDescriptorSize, area.data(), area.size());
  if (blockSize) std::memcpy(blockSection.data() + blockOffset, block, blockSize);
  // The size is taken before the vector is moved away: the items of a braced list are evaluated
  // from left to right.
  added.push_back({attached_format::kBlockSectionName, attached_format::kBlockSectionCharacteristics,
                   static_cast<uint32_t>(blockSection.size()), std::move(blockSection)});

  // Each table entry takes 40 bytes and the headers cannot grow, because the first section's bytes
  // may follow directly. With a table at 0x1F8 and headers of 0x400 bytes there is room for 13
  // sections.
  if (pe.sectionTableOffset + 40 * (sections.size() + added.size()) > pe.sizeOfHeaders) {
    *error = "the launcher image's headers have no room for its new sections";
    return false;
  }
  uint32_t resourceRva = 0, resourceSize = 0, relocRva = 0, relocSize = 0;
  // Runs parallel to `sections`: null means that the bytes come from the old image at the same
  // offset. The other pointers lead into `added`, which must not grow any more.
  std::vector<const Bytes*> contents(sections.size(), nullptr);
  for (NewSection& n : added) {
    PeSection s;
    s.name = n.name;
    s.virtualSize = n.virtualSize;
    s.virtualAddress = static_cast<uint32_t>(nextRva);
    s.rawOffset = static_cast<uint32_t>(nextRaw);
    s.rawSize = static_cast<uint32_t>(alignUp(n.data.size(), pe.fileAlignment));
    s.characteristics = n.characteristics;
    if (s.name == ".rsrc") resourceRva = s.virtualAddress, resourceSize = s.virtualSize;
    if (s.name == ".reloc") {
      uint32_t oldRva = 0;
      peDirectory(image.data(), pe, kDirBaseReloc, &oldRva, &relocSize);
      // Keeps the directory's distance from the section's start, which is 0 for an image that
      // passed checkRelocations.
      relocRva = relocSize ? s.virtualAddress + (oldRva - relocations->virtualAddress) : 0;
    }
    // Counting at least one byte makes even an empty section advance the address, so no two
    // sections share one.
    nextRva = alignUp(nextRva + std::max<uint64_t>(s.virtualSize, 1), pe.sectionAlignment);
    nextRaw += s.rawSize;
    // Checked after each section, so the next round can narrow both values to 32 bits without
    // loss; the last check covers the image size and the file size.
    if (nextRva > 0xFFFFFFFFull || nextRaw > 0xFFFFFFFFull) {
      *error = "the launcher would exceed 4 GiB";
      return false;
    }
    sections.push_back(s);
    contents.push_back(&n.data);
  }

  // The file: headers and every section's raw bytes, padded to the file alignment.
  out->assign(nextRaw, 0);
  std::memcpy(out->data(), image.data(), pe.sizeOfHeaders);
  uint64_t initializedData = 0;
  for (size_t i = 0; i < sections.size(); ++i) {
    const PeSection& s = sections[i];
    if (contents[i]) {
      std::memcpy(out->data() + s.rawOffset, contents[i]->data(), contents[i]->size());
    } else if (s.rawSize) {
      std::memcpy(out->data() + s.rawOffset, image.data() + s.rawOffset, s.rawSize);
    }
    if (s.characteristics & kScnInitializedData) initializedData += s.rawSize;
  }
  unsigned char* headers = out->data();
  // Clears the rest of the headers from the table on, so nothing of the old table remains behind
  // the new entries.
  std::memset(headers + pe.sectionTableOffset, 0, pe.sizeOfHeaders - pe.sectionTableOffset);
  for (size_t i = 0; i < sections.size(); ++i) writeSectionHeader(headers + pe.sectionTableOffset + 40 * i, sections[i]);
  writeLe16(headers + pe.coffOffset + 2, static_cast<uint16_t>(sections.size()));
  writeLe32(headers + pe.coffOffset + 8, 0);   // no symbol table
  writeLe32(headers + pe.coffOffset + 12, 0);
  unsigned char* opt = headers + pe.optionalOffset;
  writeLe32(opt + kOptSizeOfInitializedData, static_cast<uint32_t>(initializedData));
  // `nextRva` was aligned after the last section, and SizeOfImage has to be such a multiple of the
  // section alignment.
  writeLe32(opt + kOptSizeOfImage, static_cast<uint32_t>(nextRva));
  writeLe16(opt + kOptSubsystem, settings.console ? kSubsystemConsole : kSubsystemGui);
  auto setDirectory = [&](uint32_t index, uint32_t rva, uint32_t size) {
    // An image may declare fewer directories than the format allows. Writing past its count would
    // hit the section table that follows.
    if (index >= pe.directoryCount) return;
    writeLe32(opt + kOptDirectories + 8 * index, rva);
    writeLe32(opt + kOptDirectories + 8 * index + 4, size);
  };
  setDirectory(kDirResource, resourceRva, resourceSize);
  setDirectory(kDirBaseReloc, relocRva, relocSize);
  setDirectory(kDirSecurity, 0, 0);
  const size_t checksumAt = pe.optionalOffset + kOptCheckSum;
  // Must stay the last change, since the checksum covers the whole file. The field's own place is
  // passed along because the PE checksum leaves itself out.
  writeLe32(opt + kOptCheckSum, peChecksum(out->data(), out->size(), checksumAt));
  return true;
}

// On success `offset` is counted from the start of the file. `settings` may be null; otherwise it
// receives a copy of the bytes between descriptor and block. The outputs are written only after
// all checks have passed.
bool findLauncherBlock(const unsigned char* file, size_t size, uint64_t* offset, uint64_t* blockSize,
                       std::string* error, Bytes* settings) {
  PeLayout pe;
  std::string why;
  if (!parsePe(file, size, &pe, &why)) {
    *error = "not a launcher: " + why;
    return false;
  }
  const PeSection* s = sectionNamed(pe, attached_format::kBlockSectionName);
  if (!s) {
    // The image's marker tells a launcher image from any other program or DLL.
    const Bytes bytes(file, file + size);
    std::vector<Resource> resources;
    // A resource tree that cannot be read counts as "not an image" here; `why` is not reported, as
    // the missing block is the real answer.
    const bool image = imageResources(bytes, pe, &resources, &why) && markerOf(resources).rfind(kMarkerPrefix, 0) == 0;
    *error = image ? "a launcher image without a block (no " + std::string(attached_format::kBlockSectionName) +
                         " section)"
                   : "a Windows program or DLL, not a launcher: it carries no block";
    return false;
  }
  // What the loader maps of the section from the file; the block must lie inside it.
  const uint64_t readable = std::min(s->virtualSize, s->rawSize);
  attached_format::BlockPlace place;
  const attached_format::DescriptorStatus status = attached_format::decodeDescriptor(file + s->rawOffset, readable, &place);
  if (status != attached_format::DescriptorStatus::Ok) {
    *error = std::string("damaged launcher: ") + attached_format::describe(status);
    return false;
  }
  const unsigned char* area = file + s->rawOffset + attached_format::kDescriptorSize;
  // What lies between the descriptor and the block, padding included; 0 when the block follows the
  // descriptor directly.
  const uint64_t areaSize = place.offset - attached_format::kDescriptorSize;
  const attached_format::SettingsStatus settingsStatus = attached_format::checkSettings(area, areaSize);
  if (settingsStatus != attached_format::SettingsStatus::Ok) {
    *error = std::string("damaged launcher: ") + attached_format::describe(settingsStatus);
    return false;
  }
  *offset = s->rawOffset + place.offset;
  *blockSize = place.size;
  if (settings) settings->assign(area, area + areaSize);
  return true;
}

// Hashes the block and then the two format versions, so the same block gets another key when
// either version changes. The canonical form has a fixed byte order, which makes the key the same
// on every machine.
void cacheKey(const unsigned char* block, uint64_t blockSize, unsigned char key[16]) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  if (blockSize) XXH3_128bits_update(&state, block, static_cast<size_t>(blockSize));
  unsigned char version[8];
  writeLe32(version, attached_format::kDescriptorVersion);
  writeLe32(version + 4, attached_format::kCacheLayoutVersion);
  XXH3_128bits_update(&state, version, sizeof version);
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
  std::memcpy(key, canonical.digest, 16);
}

namespace {

// Two bytes per code unit, low byte first and without a terminator: "A" becomes 41 00. A character
// outside the basic plane stays a pair of units.
Bytes utf16Bytes(const std::u16string& text) {
  Bytes bytes(2 * text.size());
  for (size_t k = 0; k < text.size(); ++k) writeLe16(bytes.data() + 2 * k, static_cast<uint16_t>(text[k]));
  return bytes;
}

std::u16string utf16Text(const unsigned char* bytes, size_t size) {
  std::u16string text;
  // An odd byte at the end is ignored: 5 bytes give 2 units.
  for (size_t k = 0; k + 1 < size; k += 2) text.push_back(static_cast<char16_t>(readLe16(bytes + k)));
  return text;
}

}  // namespace

// Builds the bytes between descriptor and block; empty when no setting is given, which puts the
// block right behind the descriptor. The block is needed here only for the cache key.
Bytes settingsArea(const LauncherSettings& settings, const unsigned char* block, uint64_t blockSize) {
  std::vector<std::pair<uint32_t, Bytes>> records;
  if (settings.hasTargetDir) records.push_back({attached_format::kSettingTargetDir, utf16Bytes(settings.targetDir)});
  if (settings.hasCache) {
    // The value is the 16 key bytes followed by the name in UTF-16, so a name of 3 units makes 22
    // bytes. readSettingsArea splits it at the same place.
    Bytes value(16);
    cacheKey(block, blockSize, value.data());
    const Bytes name = utf16Bytes(settings.cacheName);
    value.insert(value.end(), name.begin(), name.end());
    records.push_back({attached_format::kSettingCache, value});
  }
  // The record carries no value: that it is present is the setting.
  if (settings.noWildcards) records.push_back({attached_format::kSettingNoWildcards, Bytes()});
  if (records.empty()) return Bytes();
  uint64_t size = attached_format::kSettingsHeaderSize;
  for (const auto& r : records) size += attached_format::settingRecordSize(r.second.size());
  // The block starts on its alignment, counted from the section's start.
  size = alignUp(attached_format::kDescriptorSize + size, attached_format::kBlockAlignment) -
         attached_format::kDescriptorSize;
  // The space behind the last record stays zero. If the descriptor took 32 bytes, header and
  // records 50, and the alignment were 64, the sum 82 would round up to 128 and the area would be
  // 96 bytes.
  Bytes area(size, 0);
  unsigned char* at = attached_format::writeSettingsHeader(area.data(), static_cast<uint32_t>(records.size()));
  for (const auto& r : records)
    at = attached_format::writeSettingRecord(at, r.first, r.second.data(), static_cast<uint32_t>(r.second.size()));
  return area;
}

// `shown` must be freshly constructed: the key's digits are appended, and the flags for target
// directory and cache are set but not cleared.
bool readSettingsArea(const unsigned char* area, uint64_t size, ShownSettings* shown, std::string* error) {
  const attached_format::SettingsStatus status = attached_format::checkSettings(area, size);
  if (status != attached_format::SettingsStatus::Ok) {
    *error = attached_format::describe(status);
    return false;
  }
  attached_format::SettingValue value;
  shown->noWildcards = attached_format::findSetting(area, size, attached_format::kSettingNoWildcards, &value);
  if (attached_format::findSetting(area, size, attached_format::kSettingTargetDir, &value)) {
    shown->hasTargetDir = true;
    shown->targetDir = utf16Text(value.bytes, value.length);
  }
  if (attached_format::findSetting(area, size, attached_format::kSettingCache, &value)) {
    // Without this test `value.length - 16` would wrap for a short value and the name would be
    // read far past its end.
    if (value.length < 16) {
      *error = "the cache setting is shorter than its key";
      return false;
    }
    shown->hasCache = true;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      // High half first, so byte 0x3F becomes "3f" and the key 32 digits.
      shown->key.push_back(kHex[value.bytes[i] >> 4]);
      shown->key.push_back(kHex[value.bytes[i] & 15]);
    }
    shown->cacheName = utf16Text(value.bytes + 16, value.length - 16);
  }
  return true;
}

bool readLauncherFacts(const unsigned char* file, size_t size, LauncherFacts* facts, std::string* error) {
  *facts = LauncherFacts();
  uint64_t offset = 0, blockSize = 0;
  Bytes area;
  if (!findLauncherBlock(file, size, &offset, &blockSize, error, &area) ||
      !readSettingsArea(area.data(), area.size(), &facts->settings, error))
    return false;
  PeLayout pe;
  if (!parsePe(file, size, &pe, error)) return false;
  std::vector<Resource> resources;
  if (!imageResources(Bytes(file, file + size), pe, &resources, error)) return false;
  for (const Resource& r : resources) {
    if (r.type == kRtManifest && r.id == 1 &&
        !readManifestFacts(std::string(r.data.begin(), r.data.end()), &facts->manifest, error))
      return false;
    if (r.type == kRtRcData && r.id == attached_format::kConsoleHidingResource)
      facts->consoleHiding = attached_format::decodeConsoleHiding(r.data.data(), r.data.size());
    if (r.type == kRtVersion && r.id == 1) facts->hasVersion = readVersionResource(r.data, &facts->version);
    if (r.type == kRtGroupIcon && facts->icon.empty()) readIconGroup(r.data, &facts->icon);
    attached_format::SplashView splash;
    if (r.type == kRtRcData && r.id == attached_format::kSplashResource &&
        attached_format::decodeSplash(r.data.data(), r.data.size(), &splash)) {
      facts->hasSplash = true;
      facts->splashWidth = splash.width;
      facts->splashHeight = splash.height;
    }
  }
  facts->signature = readSignature(file, size);
  return true;
}

namespace {

// Serves both directions, from word to value and back. A value without a row cannot be chosen by
// parseConsoleHiding and has an empty name in consoleHidingName.
const struct {
  attached_format::ConsoleHiding hiding;
  const char* name;
} kConsoleHidingNames[] = {{attached_format::ConsoleHiding::HideEarly, "hide-early"},
                           {attached_format::ConsoleHiding::HideLate, "hide-late"},
                           {attached_format::ConsoleHiding::MinimizeEarly, "minimize-early"},
                           {attached_format::ConsoleHiding::MinimizeLate, "minimize-late"}};

}  // namespace

// The word must match exactly, case included; otherwise `hiding` keeps its value.
bool parseConsoleHiding(const std::string& text, attached_format::ConsoleHiding* hiding) {
  for (const auto& entry : kConsoleHidingNames) {
    if (text == entry.name) {
      *hiding = entry.hiding;
      return true;
    }
  }
  return false;
}

const char* consoleHidingName(attached_format::ConsoleHiding hiding) {
  for (const auto& entry : kConsoleHidingNames)
    if (entry.hiding == hiding) return entry.name;
  return "";
}

// Writes to a temporary file next to the output and moves it into place at the end, so a failed
// write does not leave a half-written launcher under the final name. After a failure the temporary
// file is removed.
bool writeOutput(const fs::path& output, const Bytes& bytes, std::string* error) {
  fs::path staged;
  std::FILE* file = createTemporarySibling(output, &staged, error);
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closed even after a failed write, and its result counts too: buffered bytes may reach the disk
  // only here, so a full disk can show up at this point.
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    *error = "cannot write '" + pathToUtf8(output) + "'";
    fs::remove(staged, ec);
    return false;
  }
#ifndef _WIN32
  // A launcher is a program: executable wherever it may be read, as a linker's output is (0777
  // less the umask; the file was made with 0666 less it).
  const mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022 the mode becomes 0755. It is set before the move, so the output appears
  // under its name already executable.
  if (chmod(staged.c_str(), 0777 & ~mask) != 0) {
    *error = "cannot make '" + pathToUtf8(output) + "' executable: " + errnoText(errno);
    fs::remove(staged, ec);
    return false;
  }
#endif
  if (!moveIntoPlace(staged, output, error)) {
    fs::remove(staged, ec);
    return false;
  }
  return true;
}

}  // namespace tarvex
