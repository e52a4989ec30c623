#pragma once
// Capacities of the fixed buffers that more than one subsystem fills or reads, in wide
// characters with the terminating NUL included. A text or path that does not fit its buffer
// is never cut short: the run stops first (fatalLimitError).
#include <cstddef>

constexpr size_t kPathCapacity = 4096;               // targetDirectory, target paths, applicationDllPath
constexpr size_t kLauncherDirectoryCapacity = 4097;  // the folder the launcher lies in, for the application
// Both image paths that the role test compares, its own and that of the marker's process: any
// path the system allows, so that no image path is ever cut short and a child at a long path
// still recognises its parent.
constexpr size_t kImagePathCompareCapacity = 32768;
constexpr size_t kCommandLineCapacity = 32768;       // the child's command line
constexpr size_t kEnvValueCapacity = 32768;          // one environment value
constexpr size_t kEnvNameCapacity = 40;              // a variable name widened with appendAscii
constexpr size_t kNumberTextCapacity = 128;          // decimal text of a number
