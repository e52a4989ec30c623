/*
 * Puts the launcher's global state back to a fresh start between tests, and runs a block held in
 * memory through the header check, the stream and the unpacking in that order.
 */
#include "tests/windows/attached_data/launcher_state.h"

#include <io.h>

#include <cstdlib>
#include <cwchar>

#include "attached_data/directories.h"
#include "attached_data/header.h"
#include "attached_data/stream.h"
#include "attached_data/unpack.h"
#include "base/file_calls.h"
#include "base/security_calls.h"

namespace testsupport {

void resetLauncherState(const std::filesystem::path& target) {
  const std::wstring text = target.wstring();
  wcsncpy(targetDirectory, text.c_str(), kPathCapacity - 1);
  // wcsncpy writes no terminator when the text fills the count.
  targetDirectory[kPathCapacity - 1] = L'\0';
  applicationDllPath[0] = L'\0';
  targetPath[0] = L'\0';
  forgetCreatedDirectories();
  unpackedIndex = UnpackedIndex{};
  // Must come before the assignment below, which would lose the pointers still to be released.
  if (attachedDataStream.context != nullptr || attachedDataStream.window != nullptr) closeAttachedDataStream();
  attachedDataStream = AttachedDataStream{};
  restoreFileCalls();
  releaseTargetDirectory();
  targetDirectoryOwned.store(false);
  restoreSecurityCalls();
}

void unpackBlock(const testblocks::Bytes& block, Role role) {
  const AttachedDataHeader header =
      validateAttachedDataHeader(reinterpret_cast<const unsigned char*>(block.data()), block.size());
  openAttachedDataStream(header.data, header.dataSize);
  unpackAttachedData(header, role);
  // In other roles the stream stays open and still reads from the caller's block, so the block
  // must outlive it.
  if (role == Role::Parent) closeAttachedDataStream();
}

void sendStandardOutputToStandardError() {
  // Text already buffered must leave through the old descriptor before it is replaced.
  fflush(stdout);
  _dup2(_fileno(stderr), _fileno(stdout));
}

}  // namespace testsupport
