#include "launcher/block.h"

#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "attached_data/image_section.h"
#include "attached_data/launcher_settings.h"
#include "base/fatal.h"

using attached_format::readLe16;
using attached_format::readLe32;

bool locateAttachedBlock(const unsigned char* image, uint64_t imageSize, AttachedBlock* block) {
  if (imageSize < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  const uint64_t nt = readLe32(image + 0x3C);
  if (nt > imageSize || imageSize - nt < 24 || std::memcmp(image + nt, "PE\0\0", 4) != 0) return false;
  const uint64_t sectionCount = readLe16(image + nt + 6);
  const uint64_t table = nt + 24 + readLe16(image + nt + 20);
  if (table > imageSize || (imageSize - table) / 40 < sectionCount) return false;
  for (uint64_t i = 0; i < sectionCount; ++i) {
    const unsigned char* header = image + table + 40 * i;
    if (std::memcmp(header, attached_format::kBlockSectionName, 8) != 0) continue;
    const uint64_t virtualSize = readLe32(header + 8);
    const uint64_t address = readLe32(header + 12);
    const uint64_t rawSize = readLe32(header + 16);
    const uint64_t rawOffset = readLe32(header + 20);
    const uint32_t characteristics = readLe32(header + 36);
    if (address > imageSize || virtualSize > imageSize - address) return false;
    if (characteristics & (attached_format::kScnMemWrite | attached_format::kScnMemExecute)) return false;
    attached_format::BlockPlace place;
    if (attached_format::decodeDescriptor(image + address, virtualSize, &place) != attached_format::DescriptorStatus::Ok)
      return false;
    // The parent reads the data part from the file: the block must lie in the section's raw
    // bytes there, not in the zeros that the loader adds behind them.
    if (place.offset > rawSize || place.size > rawSize - place.offset) return false;
    // The settings fill the bytes between the descriptor and the block; a launcher with none
    // has its block right behind the descriptor. Damaged settings are a damaged launcher: a
    // setting skipped could change where its files go.
    const unsigned char* settings = image + address + attached_format::kDescriptorSize;
    const uint64_t settingsSize = place.offset - attached_format::kDescriptorSize;
    if (attached_format::checkSettings(settings, settingsSize) != attached_format::SettingsStatus::Ok) return false;
    block->settings = settingsSize ? settings : nullptr;
    block->settingsSize = settingsSize;
    block->data = image + address + place.offset;
    block->size = place.size;
    block->fileOffset = rawOffset + place.offset;
    return true;
  }
  return false;
}

AttachedBlock ownAttachedBlock() {
  // The loader has mapped this image whole; its extent comes from the loader, not from the
  // headers about to be read.
  HMODULE self = GetModuleHandleW(nullptr);
  MODULEINFO info{};
  AttachedBlock block{};
  if (self == nullptr || !GetModuleInformation(GetCurrentProcess(), self, &info, sizeof info) ||
      !locateAttachedBlock(static_cast<const unsigned char*>(info.lpBaseOfDll), info.SizeOfImage, &block))
    fatalHeaderError();
  return block;
}
