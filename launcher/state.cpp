/*
 * Defines the launcher's process-wide variables. Each has a constant initial value, so no code has
 * to run before they can be used, and the large arrays take no stack space.
 */
#include "launcher/state.h"

int launcherArgc = 0;
wchar_t** launcherArgv = nullptr;
Role launcherRole = Role::Parent;
wchar_t targetDirectory[kPathCapacity] = {};
std::atomic<bool> targetDirectoryOwned{false};
wchar_t applicationDllPath[kPathCapacity] = {};
wchar_t ownImagePath[kImagePathCompareCapacity] = {};
HANDLE childProcess = nullptr;
SRWLOCK childProcessLock = SRWLOCK_INIT;
std::atomic<bool> consoleCleanupActive{false};
wchar_t* createdDirectories[kMaxCreatedDirectories] = {};
size_t createdDirectoryCount = 0;
AttachedDataStream attachedDataStream = {};
unsigned char unpackChunk[attached_format::kChunkSize] = {};
