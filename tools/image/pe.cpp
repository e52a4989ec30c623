/*
 * Turns the header bytes of a 64-bit Windows image into a PeLayout and answers questions from it.
 * parsePe comes first and checks the fields against the file's size. peDirectory and peFileOffset
 * then work from that layout and know no file size of their own, so they need a layout that
 * parsePe returned true for, made from the same bytes. A failed parse can leave the layout partly
 * filled. peChecksum stands apart and needs just the bytes and the field's offset.
 */
#include "tools/image/pe.h"

#include <cstring>

#include "attached_data/format.h"

namespace tarvex {

bool parsePe(const unsigned char* bytes, size_t size, PeLayout* pe, std::string* error) {
  // Every field through the one checked reader: an offset past the file reads nothing.
  const attached_format::LeFields file{bytes, size};
  uint32_t nt = 0;
  if (!file.has(0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z' || !file.u32(0x3C, &nt)) {
    *error = "no MZ header";
    return false;
  }
  // 24 bytes are the signature (4) and the whole COFF header (20), so the reads at coffOffset + 0,
  // + 2 and + 16 below need no check of their own.
  if (!file.has(nt, 24) || std::memcmp(bytes + nt, "PE\0\0", 4) != 0) {
    *error = "no PE header";
    return false;
  }
  pe->coffOffset = nt + 4;
  uint16_t machine = 0, sectionCount = 0, optionalSize = 0, magic = 0;
  file.u16(pe->coffOffset, &machine);
  if (machine != 0x8664) {
    *error = "not an x86-64 image";
    return false;
  }
  file.u16(pe->coffOffset + 2, &sectionCount);
  file.u16(pe->coffOffset + 16, &optionalSize);
  pe->optionalSize = optionalSize;
  pe->optionalOffset = pe->coffOffset + 20;
  if (pe->optionalSize < kOptDirectories || !file.has(pe->optionalOffset, pe->optionalSize) ||
      !file.u16(pe->optionalOffset, &magic) || magic != 0x20B) {
    *error = "not a PE32+ image";
    return false;
  }
  const attached_format::LeFields opt{bytes + pe->optionalOffset, pe->optionalSize};
  opt.u32(32, &pe->sectionAlignment);
  opt.u32(36, &pe->fileAlignment);
  opt.u32(60, &pe->sizeOfHeaders);
  opt.u32(108, &pe->directoryCount);
  // The test above put optionalSize at 112 or more, so the subtraction cannot wrap. An optional
  // header of 240 bytes has room for (240 - 112) / 8 = 16 directories.
  if (pe->directoryCount > (pe->optionalSize - kOptDirectories) / 8) {
    *error = "more data directories than the optional header holds";
    return false;
  }
  // Zero is tested by itself because 0 & (0 - 1) is 0 and would pass as a power of two.
  if (pe->fileAlignment == 0 || (pe->fileAlignment & (pe->fileAlignment - 1)) != 0 ||
      pe->sectionAlignment < pe->fileAlignment || (pe->sectionAlignment & (pe->sectionAlignment - 1)) != 0) {
    *error = "section or file alignment is not a power of two";
    return false;
  }
  pe->sectionTableOffset = pe->optionalOffset + pe->optionalSize;
  // Comparing before subtracting, and dividing instead of multiplying, keeps hostile values from
  // wrapping. With the table at 392 and 1024 bytes of headers, (1024 - 392) / 40 allows 15
  // sections.
  if (pe->sectionTableOffset > pe->sizeOfHeaders || (pe->sizeOfHeaders - pe->sectionTableOffset) / 40 < sectionCount ||
      pe->sizeOfHeaders > size) {
    *error = "the section table runs past the headers";
    return false;
  }
  pe->sections.clear();
  for (size_t i = 0; i < sectionCount; ++i) {
    const uint64_t h = pe->sectionTableOffset + 40 * i;
    PeSection s;
    // A name of full length fills all 8 bytes and has no NUL, hence the bounded length.
    s.name.assign(reinterpret_cast<const char*>(bytes + h), strnlen(reinterpret_cast<const char*>(bytes + h), 8));
    file.u32(h + 8, &s.virtualSize);
    file.u32(h + 12, &s.virtualAddress);
    file.u32(h + 16, &s.rawSize);
    file.u32(h + 20, &s.rawOffset);
    file.u32(h + 36, &s.characteristics);
    if (s.rawSize != 0 && !file.has(s.rawOffset, s.rawSize)) {
      *error = "section " + s.name + " runs past the end of the file";
      return false;
    }
    pe->sections.push_back(s);
  }
  return true;
}

void peDirectory(const unsigned char* bytes, const PeLayout& pe, uint32_t index, uint32_t* rva, uint32_t* size) {
  *rva = 0;
  *size = 0;
  if (index >= pe.directoryCount) return;
  const attached_format::LeFields opt{bytes + pe.optionalOffset, pe.optionalSize};
  opt.u32(kOptDirectories + 8 * uint64_t{index}, rva);
  opt.u32(kOptDirectories + 8 * uint64_t{index} + 4, size);
}

size_t peFileOffset(const PeLayout& pe, uint32_t rva, uint32_t size) {
  for (const PeSection& s : pe.sections) {
    // The whole range must fit in one section. With virtualAddress 0x2000, rawSize 0x600 and
    // rawOffset 0x1400, 0x500 bytes at RVA 0x2100 give 0x1500, while 0x501 bytes do not fit.
    if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.rawSize &&
        size <= s.rawSize - (rva - s.virtualAddress))
      return s.rawOffset + (rva - s.virtualAddress);
  }
  return SIZE_MAX;
}

uint32_t peChecksum(const unsigned char* bytes, size_t size, size_t checksumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size; i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    // In a file of odd length the last byte counts as a word with a zero high byte.
    const uint32_t word = bytes[i] | (i + 1 < size ? bytes[i + 1] << 8 : 0);
    sum += word;
    // The carry goes back in at the low end: 0xFFFF + 2 = 0x10001 becomes 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + size);
}

}  // namespace tarvex
