// A launcher executable as built: its PE headers, symbol table, imports and manifest resource,
// read from the file, and the attached data block inside its image.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "attached_data/format.h"
#include "tests/windows/support/process.h"

namespace {

using namespace testsupport;
using attached_format::readLe16;
using attached_format::readLe32;
using attached_format::readLe64;

constexpr uint32_t kScnMemRead = 0x40000000;
constexpr uint32_t kScnMemWrite = 0x80000000;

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
  std::vector<Section> sections;
  std::map<std::string, Symbol> symbols;
  std::vector<std::string> importedDlls;

  const Section* sectionOf(const Symbol& s) const {
    return s.section >= 1 && static_cast<size_t>(s.section) <= sections.size() ? &sections[s.section - 1] : nullptr;
  }
  uint32_t rvaOf(const Symbol& s) const {
    const Section* section = sectionOf(s);
    return section == nullptr ? 0 : section->virtualAddress + s.value;
  }
  // The file offset of an RVA inside a section's raw data, or npos.
  size_t fileOffset(uint32_t rva) const {
    for (const Section& s : sections)
      if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize) return s.rawOffset + (rva - s.virtualAddress);
    return std::string::npos;
  }
  const unsigned char* at(size_t offset) const { return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset; }
  size_t size() const { return bytes_.size(); }

 private:
  void parse() {
    if (bytes_.size() < 0x40 || bytes_.compare(0, 2, "MZ") != 0) return;
    const size_t pe = readLe32(at(0x3C));
    if (pe + 24 > bytes_.size() || bytes_.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return;
    machine = readLe16(at(pe + 4));
    const uint16_t sectionCount = readLe16(at(pe + 6));
    const uint32_t symbolTable = readLe32(at(pe + 12));
    const uint32_t symbolCount = readLe32(at(pe + 16));
    const uint16_t optionalSize = readLe16(at(pe + 20));
    const size_t opt = pe + 24;
    magic = readLe16(at(opt));
    if (magic != 0x20B || opt + optionalSize > bytes_.size()) return;
    entryRva = readLe32(at(opt + 16));
    imageBase = readLe64(at(opt + 24));
    subsystem = readLe16(at(opt + 68));
    stackReserve = readLe64(at(opt + 72));
    const uint32_t importRva = readLe32(at(opt + 112 + 8));
    for (size_t i = 0; i < sectionCount; ++i) {
      const size_t h = opt + optionalSize + 40 * i;
      Section s;
      s.name = std::string(reinterpret_cast<const char*>(at(h)), strnlen(reinterpret_cast<const char*>(at(h)), 8));
      s.virtualSize = readLe32(at(h + 8));
      s.virtualAddress = readLe32(at(h + 12));
      s.rawSize = readLe32(at(h + 16));
      s.rawOffset = readLe32(at(h + 20));
      s.characteristics = readLe32(at(h + 36));
      sections.push_back(s);
    }
    if (symbolTable != 0) {
      const size_t strings = symbolTable + 18 * static_cast<size_t>(symbolCount);
      for (uint32_t i = 0; i < symbolCount; ++i) {
        const size_t e = symbolTable + 18 * static_cast<size_t>(i);
        std::string name;
        if (readLe32(at(e)) == 0)
          name = reinterpret_cast<const char*>(at(strings + readLe32(at(e + 4))));
        else
          name = std::string(reinterpret_cast<const char*>(at(e)), strnlen(reinterpret_cast<const char*>(at(e)), 8));
        Symbol sym;
        sym.value = readLe32(at(e + 8));
        sym.section = static_cast<int16_t>(readLe16(at(e + 12)));
        if (sym.section > 0 && !symbols.count(name)) symbols[name] = sym;
        i += at(e + 17)[0];  // auxiliary records
      }
    }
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

class LauncherExecutable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = new Image(readFileBytes(widen(TARVEX_TEST_LAUNCHER))); }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  const Image& image() const { return *image_; }
  const Symbol& symbol(const std::string& name) const {
    static const Symbol none;
    const auto found = image_->symbols.find(name);
    if (found == image_->symbols.end()) {
      ADD_FAILURE() << "no symbol " << name << " in the image";
      return none;
    }
    return found->second;
  }
  static Image* image_;
};

Image* LauncherExecutable::image_ = nullptr;

TEST_F(LauncherExecutable, IsA64BitGuiProgramWithAn8MiBStack) {
  ASSERT_TRUE(image().valid());
  EXPECT_EQ(image().machine, 0x8664);  // x86-64
  EXPECT_EQ(image().magic, 0x20B);     // PE32+
  EXPECT_EQ(image().subsystem, 2);     // Windows GUI: no console of its own
  EXPECT_EQ(image().stackReserve, 8u * 1024 * 1024);
}

TEST_F(LauncherExecutable, IsEnteredThroughWWinMainWithWildcardExpansion) {
  ASSERT_TRUE(image().valid());
  ASSERT_FALSE(image().symbols.empty()) << "the image carries no symbol table";
  // The C run-time's GUI start-up is the entry point; it calls wWinMain.
  EXPECT_EQ(image().entryRva, image().rvaOf(symbol("WinMainCRTStartup")));
  EXPECT_NE(image().sectionOf(symbol("wWinMain")), nullptr);
  EXPECT_EQ(image().symbols.count("WinMain"), 0u);
  EXPECT_EQ(image().symbols.count("main"), 0u);
  // The start-up splits the command line with wildcard expansion when _dowildcard is non-zero.
  const size_t flag = image().fileOffset(image().rvaOf(symbol("_dowildcard")));
  ASSERT_NE(flag, std::string::npos);
  EXPECT_NE(static_cast<int32_t>(readLe32(image().at(flag))), 0);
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
    EXPECT_EQ(dll.find("lib"), std::string::npos) << dll << " looks like a tool-chain run-time";
    if (_stricmp(dll.c_str(), "kernel32.dll") == 0) kernel = true;
  }
  EXPECT_TRUE(kernel);
}

TEST_F(LauncherExecutable, CarriesItsApplicationManifest) {
  HMODULE module = LoadLibraryExW(widen(TARVEX_TEST_LAUNCHER).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST, id 1
  ASSERT_NE(resource, nullptr);
  const DWORD size = SizeofResource(module, resource);
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  ASSERT_NE(data, nullptr);
  std::string manifest(data, size);
  FreeLibrary(module);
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

TEST_F(LauncherExecutable, HoldsItsBlockInReadOnlyDataOn16Bytes) {
  ASSERT_TRUE(image().valid());
  const std::string block = readFileBytes(widen(TARVEX_TEST_BLOCK_FILE));
  ASSERT_FALSE(block.empty());
  const Symbol& data = symbol("tarvexAttachedData");
  const Symbol& size = symbol("tarvexAttachedDataSize");
  for (const Symbol* s : {&data, &size}) {
    const Section* section = image().sectionOf(*s);
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->characteristics & kScnMemRead, 0u) << section->name;
    EXPECT_EQ(section->characteristics & kScnMemWrite, 0u) << section->name << " is writable";
  }
  EXPECT_EQ((image().imageBase + image().rvaOf(data)) % 16, 0u);
  const size_t sizeAt = image().fileOffset(image().rvaOf(size));
  ASSERT_NE(sizeAt, std::string::npos);
  EXPECT_EQ(readLe64(image().at(sizeAt)), block.size());
  const size_t dataAt = image().fileOffset(image().rvaOf(data));
  ASSERT_NE(dataAt, std::string::npos);
  ASSERT_LE(dataAt + block.size(), image().size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), reinterpret_cast<const char*>(image().at(dataAt))));
}

}  // namespace
