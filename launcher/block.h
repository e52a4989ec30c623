#pragma once
// This executable's attached data block: the host tool writes it into a section of its own
// (attached_data/image_section.h), which the launcher finds in its own headers at run time.
// Every launcher runs the same code; only the image's last section differs.
#include <windows.h>

#include <cstdint>

struct AttachedBlock {
  const unsigned char* data;  // 16-byte aligned inside the mapped image
  uint64_t size;
  uint64_t fileOffset;        // where the same bytes lie in the executable file
  // The launcher's settings (attached_data/launcher_settings.h): the bytes between the
  // descriptor and the block, checked whole by checkSettings. Empty when it has none.
  const unsigned char* settings;
  uint64_t settingsSize;
};

// Finds the block in a loaded image that starts at `image` and spans `imageSize` bytes (the
// headers at offset 0, each section at its virtual address). Reads nothing outside that
// range; false when the headers, the block section, its descriptor or the settings are missing
// or damaged, or when the block reaches past the section's bytes in the file.
bool locateAttachedBlock(const unsigned char* image, uint64_t imageSize, AttachedBlock* block);

// This executable's block; a missing or damaged one ends the run through fatalHeaderError.
AttachedBlock ownAttachedBlock();
