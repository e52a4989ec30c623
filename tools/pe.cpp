/*
 * Reads the headers of an x86-64 PE32+ image held in memory and answers questions about its
 * layout. parsePe has to succeed first: it measures each header against the buffer before reading
 * it and fills a PeLayout with offsets into that buffer. peDirectory and peFileOffset then work
 * from this layout, while peChecksum needs only the bytes.
 */
#include "tools/pe.h"

#include <cstring>

#include "attached_data/format.h"

namespace tarvex {

using attached_format::readLe16;
using attached_format::readLe32;

// On false, `pe` may be partly filled and must not be used.
bool parsePe(const unsigned char* bytes, size_t size, PeLayout* pe, std::string* error) {
  if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
    *error = "no MZ header";
    return false;
  }
  const size_t nt = readLe32(bytes + 0x3C);
  // The 24 bytes are the signature (4) and the COFF header (20), so the fixed offsets read next
  // stay inside the buffer. Testing `nt > size` first keeps the subtraction from wrapping.
  if (nt > size || size - nt < 24 || std::memcmp(bytes + nt, "PE\0\0", 4) != 0) {
    *error = "no PE header";
    return false;
  }
  pe->coffOffset = nt + 4;
  if (readLe16(bytes + pe->coffOffset) != 0x8664) {
    *error = "not an x86-64 image";
    return false;
  }
  const size_t sectionCount = readLe16(bytes + pe->coffOffset + 2);
  pe->optionalSize = readLe16(bytes + pe->coffOffset + 16);
  pe->optionalOffset = pe->coffOffset + 20;
  if (pe->optionalSize < kOptDirectories || size - pe->optionalOffset < pe->optionalSize ||
      readLe16(bytes + pe->optionalOffset) != 0x20B) {
    *error = "not a PE32+ image";
    return false;
  }
  const unsigned char* opt = bytes + pe->optionalOffset;
  pe->sectionAlignment = readLe32(opt + 32);
  pe->fileAlignment = readLe32(opt + 36);
  pe->sizeOfHeaders = readLe32(opt + 60);
  pe->directoryCount = readLe32(opt + 108);
  // A directory entry takes 8 bytes: 128 bytes after kOptDirectories hold at most 16 entries.
  // peDirectory relies on this limit.
  if (pe->directoryCount > (pe->optionalSize - kOptDirectories) / 8) {
    *error = "more data directories than the optional header holds";
    return false;
  }
  if (pe->fileAlignment == 0 || (pe->fileAlignment & (pe->fileAlignment - 1)) != 0 ||
      pe->sectionAlignment < pe->fileAlignment || (pe->sectionAlignment & (pe->sectionAlignment - 1)) != 0) {
    *error = "section or file alignment is not a power of two";
    return false;
  }
  pe->sectionTableOffset = pe->optionalOffset + pe->optionalSize;
  // A section header takes 40 bytes. With sizeOfHeaders also held to the file size, the loop below
  // needs no bounds check for its header reads.
  if (pe->sectionTableOffset > pe->sizeOfHeaders || (pe->sizeOfHeaders - pe->sectionTableOffset) / 40 < sectionCount ||
      pe->sizeOfHeaders > size) {
    *error = "the section table runs past the headers";
    return false;
  }
  pe->sections.clear();
  for (size_t i = 0; i < sectionCount; ++i) {
    const unsigned char* h = bytes + pe->sectionTableOffset + 40 * i;
    PeSection s;
    // A name that fills all 8 bytes has no terminating zero, hence the bounded length.
    s.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8));
    s.virtualSize = readLe32(h + 8);
    s.virtualAddress = readLe32(h + 12);
    s.rawSize = readLe32(h + 16);
    s.rawOffset = readLe32(h + 20);
    s.characteristics = readLe32(h + 36);
    // A section without raw data may carry any rawOffset, so only sections with bytes in the file
    // are checked.
    if (s.rawSize != 0 && (s.rawOffset > size || s.rawSize > size - s.rawOffset)) {
      *error = "section " + s.name + " runs past the end of the file";
      return false;
    }
    pe->sections.push_back(s);
  }
  return true;
}

// `bytes` must be the buffer that `pe` was parsed from. A directory beyond the image's count reads
// as zero RVA and size.
void peDirectory(const unsigned char* bytes, const PeLayout& pe, uint32_t index, uint32_t* rva, uint32_t* size) {
  *rva = 0;
  *size = 0;
  if (index >= pe.directoryCount) return;
  const unsigned char* entry = bytes + pe.optionalOffset + kOptDirectories + 8 * index;
  *rva = readLe32(entry);
  *size = readLe32(entry + 4);
}

// The whole range must lie in one section's raw data. With virtualAddress 0x1000, rawSize 0x200
// and rawOffset 0x400, RVA 0x1010 gives 0x410 for sizes up to 0x1F0. SIZE_MAX means no section
// holds it.
size_t peFileOffset(const PeLayout& pe, uint32_t rva, uint32_t size) {
  for (const PeSection& s : pe.sections) {
    if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.rawSize &&
        size <= s.rawSize - (rva - s.virtualAddress))
      return s.rawOffset + (rva - s.virtualAddress);
  }
  return SIZE_MAX;
}

uint32_t peChecksum(const unsigned char* bytes, size_t size, size_t checksumOffset) {
  uint64_t sum = 0;
  for (size_t i = 0; i < size; i += 2) {
    // The checksum field's own two words are left out, so the result does not depend on what it
    // holds now.
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    // With an odd size the last byte is taken as a word whose high byte is zero.
    const uint32_t word = bytes[i] | (i + 1 < size ? bytes[i + 1] << 8 : 0);
    sum += word;
    // The carry is added back into the low 16 bits: 0xFFFF + 2 = 0x10001 becomes 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + size);
}

}  // namespace tarvex
