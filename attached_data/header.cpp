/*
 * Turns a raw block into pointers to its index and data part, with the bounds checks left to
 * checkHeader.
 */
#include "attached_data/header.h"

#include "attached_data/format.h"
#include "base/fatal.h"

AttachedDataHeader validateAttachedDataHeader(const unsigned char* block, uint64_t blockSize) {
  attached_format::BlockLayout layout;
  // On failure layout stays unset, so fatalHeaderError must not return here.
  if (attached_format::checkHeader(block, blockSize, &layout) != attached_format::HeaderStatus::Ok)
    fatalHeaderError();
  AttachedDataHeader header;
  header.indexSize = layout.indexSize;
  header.dataSize = layout.dataSize;
  // Both pointers alias the block, which must outlive them; with I = 100, data starts at byte 116.
  header.index = block + layout.indexOffset;
  header.data = block + layout.dataOffset;
  return header;
}
