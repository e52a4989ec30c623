// The launcher's reading of a block on arbitrary bytes: the header check, then the index
// walk with the launcher's limits. Nothing may be read outside the input, and every result
// must keep its contract.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "attached_data/format.h"
#include "fuzz/launcher_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace attached_format;
  BlockLayout layout;
  const HeaderStatus status = checkHeader(data, size, &layout);
  if (status != HeaderStatus::Ok) {
    fuzzwalk::require(describe(status)[0] != '\0');
    return 0;
  }
  fuzzwalk::require(layout.indexOffset == kHeaderSize && layout.dataOffset == kHeaderSize + layout.indexSize);
  fuzzwalk::require(layout.indexSize <= kMaxIndexSize);
  fuzzwalk::require(layout.dataOffset <= size && layout.dataSize <= size - layout.dataOffset);

  // The target directory's length varies with the input, so that the path limit is met from
  // both sides.
  const uint64_t directoryUnits = 3 + size % 97;
  std::vector<fuzzwalk::Entry> entries;
  fuzzwalk::walkIndex(data + layout.indexOffset, layout.indexSize, directoryUnits, &entries);
  return 0;
}
