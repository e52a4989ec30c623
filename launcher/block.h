#pragma once
// The attached data block of this executable: read-only data, 16-byte aligned, emitted by the
// build around a block file (cmake/TarvexLauncher.cmake, `tarvex link`). Both symbols are
// constants of the build; only the launcher executable defines them.
#include <cstdint>

extern "C" const unsigned char tarvexAttachedData[];
extern "C" const uint64_t tarvexAttachedDataSize;
