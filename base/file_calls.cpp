#include "base/file_calls.h"

#include <cstdlib>

namespace {
FileCalls realFileCalls() {
  return FileCalls{CreateFileW,    WriteFile,     CloseHandle, CreateDirectoryW,
                   GetFileAttributesW, FindFirstFileW, FindNextFileW, FindClose,
                   DeleteFileW,    RemoveDirectoryW, malloc,     free,
                   ReadFile,       SetFileAttributesW};
}
}  // namespace

FileCalls fileCalls = realFileCalls();

void restoreFileCalls() { fileCalls = realFileCalls(); }
