#include "tools/checks/output_check.h"

#include <system_error>

#include "tools/block/files.h"

namespace tarvex {

namespace {

bool same(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool checkOutputPath(const fs::path& output, const std::vector<NamedInput>& inputs, const fs::path& payloadFolder,
                     std::string* error) {
  std::error_code ec;
  if (fs::exists(output, ec)) {
    for (const NamedInput& input : inputs) {
      if (!same(output, input.path)) continue;
      *error = "the output '" + pathToUtf8(output) + "' is " + input.role + " '" + pathToUtf8(input.path) +
               "', which writing it would destroy; choose another output";
      return false;
    }
  }
  if (payloadFolder.empty()) return true;
  // The output or the nearest of its folders that exists, then each folder above it.
  // Links and ".." resolved first, so that "DIR/../out.exe" is not taken for a file in DIR.
  fs::path at = fs::weakly_canonical(fs::absolute(output, ec), ec);
  if (ec) at = fs::absolute(output, ec).lexically_normal();
  for (;;) {
    if (same(at, payloadFolder)) {
      *error = "the output '" + pathToUtf8(output) + "' lies inside the payload folder '" +
               pathToUtf8(payloadFolder) + "', which the next pack of it would take in; write it elsewhere";
      return false;
    }
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return true;
    at = parent;
  }
}

}  // namespace tarvex
