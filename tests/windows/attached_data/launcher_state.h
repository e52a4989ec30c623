#pragma once
// In-process tests of the attached data reader: the launcher's process-wide state set up for
// one walk over a block held in memory.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/run_state.h"
#include "tests/host/blocks/block_builder.h"

namespace testsupport {

// Empties what a walk fills (applicationDllPath, createdDirectories, the stream, the owned
// flag) and sets targetDirectory; puts every file-system call back to the real one.
void resetLauncherState(const std::filesystem::path& target);

// validateAttachedDataHeader, openAttachedDataStream, unpackAttachedData(role) and, in the
// parent role, closeAttachedDataStream, over `block`.
void unpackBlock(const testblocks::Bytes& block, Role role);

// For death tests, which see only standard error: the launcher's messages for standard output
// then land there too. Call it inside the death statement.
void sendStandardOutputToStandardError();

}  // namespace testsupport
