#pragma once
// The run sequence of both roles.
#include <cstdint>

// Runs the whole launcher over the given block with the C run-time's argument vector;
// returns the process exit code. wWinMain calls it with this executable's own block.
int runLauncher(const unsigned char* block, uint64_t blockSize, int argc, wchar_t** argv);
