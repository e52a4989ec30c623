/*
 * Defines the process-wide run state with its values before start-up fills it.
 */
#include "base/run_state.h"

int launcherArgc = 0;
wchar_t** launcherArgv = nullptr;
Role launcherRole = Role::Parent;
wchar_t targetDirectory[kPathCapacity] = {};
std::atomic<bool> targetDirectoryOwned{false};
std::atomic<bool> consoleCleanupActive{false};
