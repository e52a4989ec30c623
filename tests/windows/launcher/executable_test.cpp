// A launcher executable as `tarvex link` writes it: its PE headers, imports and manifest
// resource, read from the file, and the attached data block inside its image; the entry point,
// read from the symbol table of the launcher image's twin that keeps its symbols; and the
// launcher's own search for its block, over images mapped by the test with damaged headers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "attached_data/format.h"
#include "attached_data/image_section.h"
#include "launcher/block.h"
#include "tests/windows/support/process.h"

namespace {

using namespace testsupport;
using attached_format::readLe16;
using attached_format::readLe32;
using attached_format::readLe64;

constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

// virtualAddress is relative to the image base and rawOffset to the start of the file. The two
// sizes can differ: raw data is padded in the file, and zero-filled memory has no bytes there.
struct Section {
  std::string name;
  uint32_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0, characteristics = 0;
};

struct Symbol {
  int16_t section = 0;  // 1-based; 0 or below: not in a section
  uint32_t value = 0;   // offset within the section
};

// The parts of a PE32+ image that the tests look at.
class Image {
 public:
  explicit Image(const std::string& bytes) : bytes_(bytes) { parse(); }

  bool valid() const { return valid_; }
  uint16_t machine = 0, magic = 0, subsystem = 0;
  uint32_t entryRva = 0;
  uint64_t imageBase = 0, stackReserve = 0;
  // Kept in the order of the section table, because symbols refer to sections by number and the
  // block test takes the last one.
  std::vector<Section> sections;
  std::map<std::string, Symbol> symbols;
  std::vector<std::string> importedDlls;

  // Section number 1 is sections[0]. Undefined, absolute and debugging symbols carry 0 or negative
  // numbers and give null, as does a number beyond the table.
  const Section* sectionOf(const Symbol& s) const {
    return s.section >= 1 && static_cast<size_t>(s.section) <= sections.size() ? &sections[s.section - 1] : nullptr;
  }
  // A symbol at offset 0x20 of a section at 0x1000 gives 0x1020; a symbol without a section gives
  // 0.
  uint32_t rvaOf(const Symbol& s) const {
    const Section* section = sectionOf(s);
    return section == nullptr ? 0 : section->virtualAddress + s.value;
  }
  // The file offset of an RVA inside a section's raw data, or npos.
  size_t fileOffset(uint32_t rva) const {
    // With a section at RVA 0x3000 whose 0x200 raw bytes start at 0x400 in the file, RVA 0x3010
    // gives 0x410. RVA 0x3200 gives npos even if the section is larger in memory, since those
    // bytes are not in the file.
    for (const Section& s : sections)
      if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize) return s.rawOffset + (rva - s.virtualAddress);
    return std::string::npos;
  }
  const unsigned char* at(size_t offset) const { return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset; }
  size_t size() const { return bytes_.size(); }

 private:
  // valid_ is set at the very end, so an early return leaves the fields read so far filled in but
  // the image invalid. Tests check valid() before they rely on the fields.
  void parse() {
    // 0x40 is the size of the DOS header, whose last field, at 0x3C, holds the offset of the PE
    // header.
    if (bytes_.size() < 0x40 || bytes_.compare(0, 2, "MZ") != 0) return;
    const size_t pe = readLe32(at(0x3C));
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header. The signature contains
    // two zero bytes, so the string needs its explicit length.
    if (pe + 24 > bytes_.size() || bytes_.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return;
    machine = readLe16(at(pe + 4));
    const uint16_t sectionCount = readLe16(at(pe + 6));
    const uint32_t symbolTable = readLe32(at(pe + 12));
    const uint32_t symbolCount = readLe32(at(pe + 16));
    const uint16_t optionalSize = readLe16(at(pe + 20));
    const size_t opt = pe + 24;
    magic = readLe16(at(opt));
    // The offsets below hold for PE32+ only; a 32-bit image has a 4-byte image base at another
    // place and its data directories start earlier.
    if (magic != 0x20B || opt + optionalSize > bytes_.size()) return;
    entryRva = readLe32(at(opt + 16));
    imageBase = readLe64(at(opt + 24));
    subsystem = readLe16(at(opt + 68));
    stackReserve = readLe64(at(opt + 72));
    // The data directories start at 112 and take 8 bytes each, so 112 + 8 is the second one, the
    // import table.
    const uint32_t importRva = readLe32(at(opt + 112 + 8));
    for (size_t i = 0; i < sectionCount; ++i) {
      // The section table follows the optional header, whose length is taken from the COFF header;
      // each entry takes 40 bytes.
      const size_t h = opt + optionalSize + 40 * i;
      Section s;
      // A name is padded with zeros to 8 bytes and has no terminator when it fills them all, hence
      // strnlen.
      s.name = std::string(reinterpret_cast<const char*>(at(h)), strnlen(reinterpret_cast<const char*>(at(h)), 8));
      s.virtualSize = readLe32(at(h + 8));
      s.virtualAddress = readLe32(at(h + 12));
      s.rawSize = readLe32(at(h + 16));
      s.rawOffset = readLe32(at(h + 20));
      s.characteristics = readLe32(at(h + 36));
      sections.push_back(s);
    }
    if (symbolTable != 0) {
      // The string table lies directly behind the symbol records of 18 bytes each.
      const size_t strings = symbolTable + 18 * static_cast<size_t>(symbolCount);
      for (uint32_t i = 0; i < symbolCount; ++i) {
        const size_t e = symbolTable + 18 * static_cast<size_t>(i);
        std::string name;
        // Four zero bytes mean that the next four are an offset into the string table.
        // WinMainCRTStartup, with 17 characters, is stored that way; wWinMain has exactly 8 and
        // stands in the record itself, without a terminator.
        if (readLe32(at(e)) == 0)
          name = reinterpret_cast<const char*>(at(strings + readLe32(at(e + 4))));
        else
          name = std::string(reinterpret_cast<const char*>(at(e)), strnlen(reinterpret_cast<const char*>(at(e)), 8));
        Symbol sym;
        sym.value = readLe32(at(e + 8));
        sym.section = static_cast<int16_t>(readLe16(at(e + 12)));
        // Undefined and absolute symbols are left out, so a name in the map is one defined in a
        // section. The first definition of a repeated name is kept.
        if (sym.section > 0 && !symbols.count(name)) symbols[name] = sym;
        // Auxiliary records take up symbol slots but have another layout. If symbol 10 has one, i
        // becomes 11 here and the loop goes on with 12.
        i += at(e + 17)[0];  // auxiliary records
      }
    }
    // Import descriptors take 20 bytes, with the DLL name's RVA at 12, and end with one whose name
    // is zero. An image without imports has RVA 0, which lies in no section, so the loop does not
    // start.
    for (size_t d = fileOffset(importRva); d != std::string::npos && d + 20 <= bytes_.size(); d += 20) {
      const uint32_t nameRva = readLe32(at(d + 12));
      if (nameRva == 0) break;
      const size_t name = fileOffset(nameRva);
      if (name == std::string::npos) break;
      importedDlls.push_back(reinterpret_cast<const char*>(at(name)));
    }
    valid_ = true;
  }

  std::string bytes_;
  bool valid_ = false;
};

// Both files are read once for the suite and shared, which works because the tests only read them.
// image_ is the written launcher; symbols_ is the twin, where names are looked up.
class LauncherExecutable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new Image(readFileBytes(widen(TARVEX_TEST_LAUNCHER)));
    symbols_ = new Image(readFileBytes(widen(TARVEX_TEST_SYMBOLS_LAUNCHER)));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete symbols_;
    image_ = symbols_ = nullptr;
  }
  const Image& image() const { return *image_; }
  const Image& symbols() const { return *symbols_; }
  // A missing name records a failure and yields a symbol in section 0, so the caller can go on:
  // sectionOf gives null and rvaOf gives 0.
  const Symbol& symbol(const std::string& name) const {
    static const Symbol none;
    const auto found = symbols_->symbols.find(name);
    if (found == symbols_->symbols.end()) {
      ADD_FAILURE() << "no symbol " << name << " in the image";
      return none;
    }
    return found->second;
  }
  static Image* image_;
  static Image* symbols_;
};

Image* LauncherExecutable::image_ = nullptr;
Image* LauncherExecutable::symbols_ = nullptr;

TEST_F(LauncherExecutable, IsA64BitGuiProgramWithAn8MiBStack) {
  ASSERT_TRUE(image().valid());
  EXPECT_EQ(image().machine, 0x8664);  // x86-64
  EXPECT_EQ(image().magic, 0x20B);     // PE32+
  EXPECT_EQ(image().subsystem, 2);     // Windows GUI: no console of its own
  EXPECT_EQ(image().stackReserve, 8u * 1024 * 1024);
}

TEST_F(LauncherExecutable, IsEnteredThroughWWinMainWithWildcardExpansion) {
  ASSERT_TRUE(symbols().valid());
  ASSERT_FALSE(symbols().symbols.empty()) << "the twin carries no symbol table";
  EXPECT_TRUE(image().symbols.empty()) << "a written launcher carries no symbol table";
  // The twin is the same link: the launcher starts where the twin does.
  EXPECT_EQ(image().entryRva, symbols().entryRva);
  // The C run-time's GUI start-up is the entry point; it calls wWinMain.
  EXPECT_EQ(symbols().entryRva, symbols().rvaOf(symbol("WinMainCRTStartup")));
  EXPECT_NE(symbols().sectionOf(symbol("wWinMain")), nullptr);
  // The map holds defined symbols only, so a count of 0 means that the narrow entry points were
  // not linked in, not merely that nothing calls them.
  EXPECT_EQ(symbols().symbols.count("WinMain"), 0u);
  EXPECT_EQ(symbols().symbols.count("main"), 0u);
  // The start-up splits the command line with wildcard expansion when _dowildcard is non-zero.
  const size_t flag = symbols().fileOffset(symbols().rvaOf(symbol("_dowildcard")));
  // This also fails for a flag in zero-filled data, which has an RVA but no bytes in the file;
  // such a flag would be zero.
  ASSERT_NE(flag, std::string::npos);
  EXPECT_NE(static_cast<int32_t>(readLe32(symbols().at(flag))), 0);
}

TEST_F(LauncherExecutable, ImportsOnlySystemDlls) {
  ASSERT_TRUE(image().valid());
  ASSERT_FALSE(image().importedDlls.empty());
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  bool kernel = false;
  for (const std::string& dll : image().importedDlls) {
    EXPECT_NE(GetFileAttributesW((std::wstring(system) + L"\\" + widen(dll)).c_str()), INVALID_FILE_ATTRIBUTES)
        << dll << " is not in the system directory";
    // Catches names such as libstdc++-6.dll and libwinpthread-1.dll even on a machine where a copy
    // lies in the system directory.
    EXPECT_EQ(dll.find("lib"), std::string::npos) << dll << " looks like a tool-chain run-time";
    // DLL names are compared without regard to case, since import tables spell them differently,
    // for example KERNEL32.dll.
    if (_stricmp(dll.c_str(), "kernel32.dll") == 0) kernel = true;
    // Found where first needed, and only by the parent or (the token calls) without a load:
    // imported, both processes would load them at start.
    for (const char* late : {"shell32.dll", "advapi32.dll"}) EXPECT_NE(_stricmp(dll.c_str(), late), 0) << late << " imported";
  }
  EXPECT_TRUE(kernel);
}

TEST_F(LauncherExecutable, CarriesItsApplicationManifest) {
  // Mapped as a data file, the launcher gives access to its resources without its code being run
  // or its imports being loaded.
  HMODULE module = LoadLibraryExW(widen(TARVEX_TEST_LAUNCHER).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST, id 1
  ASSERT_NE(resource, nullptr);
  const DWORD size = SizeofResource(module, resource);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  ASSERT_NE(data, nullptr);
  // Copied before FreeLibrary, because data points into the mapped module.
  std::string manifest(data, size);
  FreeLibrary(module);
  // Runs of white space, line breaks included, become one space, so the patterns do not depend on
  // how the manifest is laid out.
  manifest = std::regex_replace(manifest, std::regex(R"(\s+)"), " ");

  const std::vector<std::pair<const char*, std::string>> required = {
      {"runs with the invoker's rights, without UI access",
       R"(<requestedExecutionLevel level="asInvoker" uiAccess="false" ?/>)"},
      {"is long-path aware", R"(<longPathAware[^>]*>true</longPathAware>)"},
      {"supports Windows Vista", R"(<supportedOS Id="\{e2011457-1546-43c5-a5fe-008deee3d3f0\}" ?/>)"},
      {"supports Windows 7", R"(<supportedOS Id="\{35138b9a-5d96-4fbd-8e2d-a2440225f93a\}" ?/>)"},
      {"supports Windows 8", R"(<supportedOS Id="\{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38\}" ?/>)"},
      {"supports Windows 8.1", R"(<supportedOS Id="\{1f676c76-80e1-4239-95bb-83d0f6d0da78\}" ?/>)"},
      {"supports Windows 10", R"(<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}" ?/>)"},
      {"depends on common controls 6",
       R"(<assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6\.0\.0\.0")"},
  };
  for (const auto& [what, pattern] : required)
    EXPECT_TRUE(std::regex_search(manifest, std::regex(pattern))) << "the manifest no longer says it " << what;
}

TEST_F(LauncherExecutable, HoldsItsBlockInAReadOnlySectionOfItsOwn) {
  ASSERT_TRUE(image().valid());
  const std::string block = readFileBytes(widen(TARVEX_TEST_BLOCK_FILE));
  ASSERT_FALSE(block.empty());
  ASSERT_FALSE(image().sections.empty());
  const Section& section = image().sections.back();
  EXPECT_EQ(section.name, ".tarvex") << "the last section";
  EXPECT_NE(section.characteristics & kScnMemRead, 0u);
  EXPECT_EQ(section.characteristics & (kScnMemWrite | attached_format::kScnMemExecute), 0u);
  EXPECT_EQ(section.rawOffset % 4096, 0u) << "the section starts on a page in the file";
  EXPECT_EQ(image().size(), section.rawOffset + section.rawSize) << "nothing behind the last section";
  // The section begins with a descriptor: the block's offset, counted from the start of the
  // section, is at 16 and its size at 24.
  const uint64_t offset = readLe64(image().at(section.rawOffset + 16));
  EXPECT_EQ(readLe64(image().at(section.rawOffset + 24)), block.size());
  // Checks the alignment of the block's address in memory. In a section that starts on a page, an
  // offset of 32 passes and one of 40 leaves a remainder of 8.
  EXPECT_EQ((image().imageBase + section.virtualAddress + offset) % 16, 0u);
  // An assertion, so that the comparison below cannot read past the end of the file.
  ASSERT_LE(section.rawOffset + offset + block.size(), image().size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const char*>(image().at(section.rawOffset + offset))));
}

// ---------------------------------------------------------------- the launcher's own search

// The launcher's file laid out as the loader maps it: headers at 0, sections at their RVAs.
std::string mapped(const std::string& file, uint32_t* sectionHeader) {
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  const size_t pe = readLe32(b + 0x3C);
  const size_t opt = pe + 24;
  // The string has the SizeOfImage from the optional header and starts as zeros, so whatever is
  // not copied below reads as zero, as in a loaded image. SizeOfHeaders then limits the copy of
  // the headers.
  std::string image(readLe32(b + opt + 56), '\0');
  std::copy(file.begin(), file.begin() + readLe32(b + opt + 60), image.begin());
  const size_t table = opt + readLe16(b + pe + 20);
  for (size_t i = 0; i < readLe16(b + pe + 6); ++i) {
    const unsigned char* h = b + table + 40 * i;
    // The smaller size counts. For 0x1234 bytes in memory padded to 0x1400 in the file, 0x1234 are
    // copied; if the file holds fewer than the section has in memory, the rest stays zero.
    const uint32_t raw = std::min(readLe32(h + 16), readLe32(h + 8));
    std::copy(file.begin() + readLe32(h + 20), file.begin() + readLe32(h + 20) + raw, image.begin() + readLe32(h + 12));
    *sectionHeader = static_cast<uint32_t>(table + 40 * i);  // the last one: the block section
  }
  return image;
}

// header is the offset of the block section's header in the mapped image, and section is where its
// contents start. Both index the string directly, because the image is laid out from address 0.
struct SearchCase {
  const char* label;
  void (*damage)(std::string& image, size_t header, size_t section);
};

class BlockSearch : public ::testing::TestWithParam<SearchCase> {};

void setLe32(std::string& s, size_t at, uint32_t v) {
  attached_format::writeLe32(reinterpret_cast<unsigned char*>(&s[at]), v);
}
void setLe64(std::string& s, size_t at, uint64_t v) {
  attached_format::writeLe64(reinterpret_cast<unsigned char*>(&s[at]), v);
}

TEST_P(BlockSearch, RefusesADamagedImage) {
  const std::string file = readFileBytes(widen(TARVEX_TEST_LAUNCHER));
  const std::string block = readFileBytes(widen(TARVEX_TEST_BLOCK_FILE));
  uint32_t header = 0;
  std::string image = mapped(file, &header);
  const size_t section = readLe32(reinterpret_cast<const unsigned char*>(&image[header + 12]));
  AttachedBlock found{};
  // Stays valid after the damage, since the cases overwrite bytes in place and leave the string's
  // length alone.
  const auto* base = reinterpret_cast<const unsigned char*>(image.data());
  // The undamaged image has to be accepted first; otherwise the refusal at the end would prove
  // nothing about the damage.
  ASSERT_TRUE(locateAttachedBlock(base, image.size(), &found)) << "the undamaged image";
  // The descriptor takes 32 bytes and the block follows it directly, both in memory and in the
  // file.
  EXPECT_EQ(found.data, base + section + 32);
  EXPECT_EQ(found.size, block.size());
  EXPECT_EQ(found.fileOffset, readLe32(reinterpret_cast<const unsigned char*>(&image[header + 20])) + 32);
  EXPECT_EQ(file.substr(found.fileOffset, block.size()), block) << "the block at its file offset";
  GetParam().damage(image, header, section);
  EXPECT_FALSE(locateAttachedBlock(base, image.size(), &found));
}

// Relative to h, the section header has the virtual size at 8, the raw size at 16 and the flags at
// 36. Relative to s, the descriptor has its version at 8, its own size at 12, the block's offset
// at 16 and size at 24. Values sit close to a limit where they can: 31 is one byte short of a
// descriptor, offset 16 is aligned but inside it, and offset 40 is behind it but not a multiple of
// 16.
const SearchCase kSearchCases[] = {
    {"not_mz", [](std::string& i, size_t, size_t) { i[0] = 'X'; }},
    {"pe_header_past_image", [](std::string& i, size_t, size_t) { setLe32(i, 0x3C, static_cast<uint32_t>(i.size() - 8)); }},
    {"not_pe", [](std::string& i, size_t, size_t) { i[readLe32(reinterpret_cast<const unsigned char*>(&i[0x3C]))] = 'X'; }},
    {"section_renamed", [](std::string& i, size_t h, size_t) { i[h + 1] = 'x'; }},
    {"section_past_image", [](std::string& i, size_t h, size_t) { setLe32(i, h + 8, static_cast<uint32_t>(i.size())); }},
    {"section_writable", [](std::string& i, size_t h, size_t) { setLe32(i, h + 36, 0xC0000040); }},
    {"section_executable", [](std::string& i, size_t h, size_t) { setLe32(i, h + 36, 0x60000040); }},
    {"section_smaller_than_descriptor", [](std::string& i, size_t h, size_t) { setLe32(i, h + 8, 31); }},
    {"magic", [](std::string& i, size_t, size_t s) { i[s] = 'X'; }},
    {"version", [](std::string& i, size_t, size_t s) { setLe32(i, s + 8, 2); }},
    {"descriptor_size", [](std::string& i, size_t, size_t s) { setLe32(i, s + 12, 48); }},
    {"offset_inside_descriptor", [](std::string& i, size_t, size_t s) { setLe64(i, s + 16, 16); }},
    {"offset_misaligned", [](std::string& i, size_t, size_t s) { setLe64(i, s + 16, 40); }},
    {"offset_past_section", [](std::string& i, size_t, size_t s) { setLe64(i, s + 16, uint64_t{1} << 40); }},
    {"size_past_section", [](std::string& i, size_t h, size_t s) {
       // One byte too many: the block starts at 32, so a section of 1000 bytes has room for 968,
       // and this sets 969.
       setLe64(i, s + 24, readLe32(reinterpret_cast<const unsigned char*>(&i[h + 8])) - 31);
     }},
    // The block reaches into the zeros behind the section's bytes in the file.
    {"block_past_raw_data", [](std::string& i, size_t h, size_t s) {
       // One byte too few: a block of 1000 bytes needs 1032 raw bytes with its descriptor, and
       // this leaves 1031. The virtual size still covers the block, so the refusal has to come
       // from the raw size.
       setLe32(i, h + 16, static_cast<uint32_t>(attached_format::readLe64(reinterpret_cast<const unsigned char*>(&i[s + 24])) + 31));
     }},
};

INSTANTIATE_TEST_SUITE_P(Launcher, BlockSearch, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BlockSearchOwnImage, AnImageWithoutBlockSectionHasNoBlock) {
  // This test program is no launcher: its own headers name no block section.
  const auto* self = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  // The twin is a complete launcher image apart from the block section, so the search gets through
  // valid headers and must fail for want of that section.
  const std::string file = readFileBytes(widen(TARVEX_TEST_SYMBOLS_LAUNCHER));
  // Not used afterwards, but mapped writes through the pointer for each section and so needs a
  // real variable.
  uint32_t header = 0;
  const std::string image = mapped(file, &header);
  AttachedBlock found{};
  EXPECT_FALSE(locateAttachedBlock(reinterpret_cast<const unsigned char*>(image.data()), image.size(), &found));
  // The headers stand at the start of a loaded module, so its first 4096 bytes are enough for the
  // search to read them.
  EXPECT_FALSE(locateAttachedBlock(self, 4096, &found));
}

}  // namespace
