#include "launcher/state.h"

int launcherArgc = 0;
wchar_t** launcherArgv = nullptr;
Role launcherRole = Role::Parent;
wchar_t targetDirectory[kPathCapacity] = {};
std::atomic<bool> targetDirectoryOwned{false};
wchar_t applicationDllPath[kPathCapacity] = {};
wchar_t ownImagePath[kOwnImagePathCapacity] = {};
HANDLE childProcess = nullptr;
SRWLOCK childProcessLock = SRWLOCK_INIT;
wchar_t* createdDirectories[kMaxCreatedDirectories] = {};
size_t createdDirectoryCount = 0;
