#pragma once
// The run sequence of both roles.
#include "launcher/block.h"

// Runs the whole launcher over the given block with its argument vector, once
// readLauncherSettings (launcher/settings.h) has read the block's settings; returns the
// process exit code. wWinMain calls it with this executable's own block, whose
// data part the parent reads from this executable's file at the block's file offset.
int runLauncher(const AttachedBlock& block, int argc, wchar_t** argv);
