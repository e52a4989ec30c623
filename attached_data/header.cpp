#include "attached_data/header.h"

#include "attached_data/format.h"
#include "base/fatal.h"
#include "base/run_state.h"

AttachedDataHeader validateAttachedDataHeader(const unsigned char* block, uint64_t blockSize) {
  attached_format::BlockLayout layout;
  if (attached_format::checkHeader(block, blockSize, &layout) != attached_format::HeaderStatus::Ok)
    fatalHeaderError();
  // From here on the end of the run and the console handler may remove targetDirectory: it is
  // set before the first directory or file of the run is created.
  targetDirectoryOwned.store(true);
  AttachedDataHeader header;
  header.indexSize = layout.indexSize;
  header.dataSize = layout.dataSize;
  header.index = block + layout.indexOffset;
  header.data = block + layout.dataOffset;
  return header;
}
