// A benchmark experiment, linked only into an experimental launcher by the benchmark driver:
// the launcher's own code with one change, to measure that change before anyone makes it.
// Every CreateFileW of the launcher that asks for CREATE_ALWAYS first tries CREATE_NEW and
// falls back to CREATE_ALWAYS only when the file exists, so a file already present is still
// replaced.
//
// Why: Wine carries out CREATE_ALWAYS as open(O_CREAT) followed by ftruncate(fd, 0) (it may
// truncate only after its sharing check). On ext4 a truncation to size 0 arms the
// "replace by truncate" heuristic (auto_da_alloc): the file's data is flushed when it is
// closed, its blocks are allocated at once, and removing it later must free them again. A
// file made with CREATE_NEW (open with O_EXCL, no truncation) skips all of that.
//
// The launcher's object files call CreateFileW through the import pointer __imp_CreateFileW.
// This library defines that pointer; linked before KERNEL32's import library, it is the one
// the launcher uses.
#include <windows.h>

namespace {

using CreateFileWCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

// Looked up on first use. The launcher calls CreateFileW from its main thread only, and a
// second lookup would find the same address, so no guard is needed.
CreateFileWCall real = nullptr;

HANDLE WINAPI createNewFirst(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (!real) {
    real = reinterpret_cast<CreateFileWCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
  }
  if (disposition == CREATE_ALWAYS) {
    const HANDLE file = real(name, access, share, security, CREATE_NEW, flags, templateFile);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return real(name, access, share, security, disposition, flags, templateFile);
}

}  // namespace

extern "C" {
extern CreateFileWCall __imp_CreateFileW;
CreateFileWCall __imp_CreateFileW = createNewFirst;
}
