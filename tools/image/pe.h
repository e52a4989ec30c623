#pragma once
// The parts of a 64-bit Windows executable (PE32+, x86-64) that the tool reads and rewrites
// when it makes a launcher: the headers, the section table, the data directories and the
// optional header's checksum. Plain bytes in, plain values out; every offset is checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

struct PeSection {
  std::string name;  // up to 8 characters
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
  uint32_t characteristics = 0;
};

struct PeLayout {
  size_t coffOffset = 0;      // the COFF file header, right behind "PE\0\0"
  size_t optionalOffset = 0;  // the PE32+ optional header
  size_t optionalSize = 0;
  size_t sectionTableOffset = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t directoryCount = 0;
  std::vector<PeSection> sections;
};

// Offsets within the PE32+ optional header and the data directories' indices.
constexpr size_t kOptSizeOfInitializedData = 8;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptCheckSum = 64;
constexpr size_t kOptSubsystem = 68;
constexpr size_t kOptDllCharacteristics = 70;
constexpr uint16_t kDllForceIntegrity = 0x0080;
constexpr size_t kOptDirectories = 112;
constexpr uint32_t kDirExport = 0;
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirResource = 2;
constexpr uint32_t kDirSecurity = 4;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDelayImport = 13;
constexpr uint16_t kSubsystemGui = 2;
constexpr uint16_t kSubsystemConsole = 3;
constexpr uint32_t kScnInitializedData = 0x00000040;

// Reads the headers of a PE32+ x86-64 image; false with the reason in `error`.
bool parsePe(const unsigned char* bytes, size_t size, PeLayout* pe, std::string* error);

// Data directory `index` (RVA and size); {0, 0} when the image has fewer directories.
void peDirectory(const unsigned char* bytes, const PeLayout& pe, uint32_t index, uint32_t* rva, uint32_t* size);

// The file offset of `size` bytes at `rva` inside one section's raw data, or SIZE_MAX.
size_t peFileOffset(const PeLayout& pe, uint32_t rva, uint32_t size);

// The optional header's CheckSum as Windows computes it: the file's 16-bit little-endian
// words summed with end-around carry, the CheckSum field itself counted as zero, plus the
// file's length.
uint32_t peChecksum(const unsigned char* bytes, size_t size, size_t checksumOffset);

}  // namespace tarvex
