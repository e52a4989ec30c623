// Writes one crafted attached data block: write_test_block <case> <output file>.
#include <cstdio>
#include <exception>
#include <fstream>

#include "tests/host/blocks/test_blocks.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <case> <output file>\n", argv[0]);
    return 2;
  }
  try {
    // The block is built before the file is opened, so an unknown case leaves an existing output
    // file alone.
    const testblocks::Bytes bytes = testblocks::buildCase(argv[1]);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so that the check below also sees a failed last write,
    // besides a failed open.
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
