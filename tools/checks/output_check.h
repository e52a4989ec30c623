#pragma once
// An output never replaces one of the command's inputs and never lands in the folder being
// packed (where the next pack of that folder would take it in, and grow with every run).
// Checked before anything is written; the same file is recognised through another
// spelling, a link or a letter case the file system ignores.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {

struct NamedInput {
  std::filesystem::path path;
  std::string role;  // "the block", "the launcher image", "the icon", "a payload file"
};

// False with one sentence in `error` when `output` is one of `inputs` (an existing file the
// same as it) or lies inside `payloadFolder` (not empty), that folder itself included.
bool checkOutputPath(const std::filesystem::path& output, const std::vector<NamedInput>& inputs,
                     const std::filesystem::path& payloadFolder, std::string* error);

}  // namespace tarvex
