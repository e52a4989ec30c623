#pragma once
// Writing the files of a checked block into a folder (`tarvex extract`), under the names the
// launcher would give them: each name was checked by inspectBlock (relative, no "..", no
// drive, no stream, no device name, no two that Windows would take for one), and every folder
// and file is made new below DIR, never through a link: a name that exists already stops the
// extraction.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/block/list.h"

namespace tarvex {

// What was written.
struct ExtractFigures {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Checks the block as `tarvex list` does, and only when it checks, writes its files into
// `dir`, which must not exist (it is made, with its missing parents) or be an empty folder.
// False with a message: a damaged block (nothing written), a DIR that is a file or not empty,
// or a file that cannot be written (what was written before stays, and the message says so).
bool extractBlock(const unsigned char* block, uint64_t size, const std::filesystem::path& dir, ExtractFigures* figures,
                  std::string* error);

}  // namespace tarvex
