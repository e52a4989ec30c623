#pragma once
// Validation of the attached data header against the block's size.
#include <cstdint>

struct AttachedDataHeader {
  uint64_t indexSize;
  uint64_t dataSize;
  const unsigned char* index;  // the I bytes from offset 16
  const unsigned char* data;   // the D bytes from offset 16 + I
};

// Runs the header checks in their order; the first that fails ends the run through
// fatalHeaderError. On success returns the located parts.
AttachedDataHeader validateAttachedDataHeader(const unsigned char* block, uint64_t blockSize);
