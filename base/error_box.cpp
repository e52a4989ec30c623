#include "base/error_box.h"

namespace {

WORD realOwnSubsystem() {
  const unsigned char* image = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  if (image == nullptr) return 0;
  // The image is mapped by the loader, which has checked these headers already.
  const LONG ntOffset = *reinterpret_cast<const LONG*>(image + 0x3C);
  return *reinterpret_cast<const WORD*>(image + ntOffset + 4 + 20 + 68);
}

const ErrorBoxCalls kRealErrorBoxCalls = {GetStdHandle,   GetFileType,        LoadLibraryExW,
                                          GetProcAddress, GetModuleFileNameW, realOwnSubsystem};

// USER32's functions, reached only on the path of a box.
using GetProcessWindowStationCall = HWINSTA(WINAPI*)();
using GetUserObjectInformationCall = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
using MessageBoxCall = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

template <typename Call>
Call lookUp(HMODULE module, const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void*>(errorBoxCalls.getProcAddress(module, name)));
}

}  // namespace

ErrorBoxCalls errorBoxCalls = kRealErrorBoxCalls;

void restoreErrorBoxCalls() { errorBoxCalls = kRealErrorBoxCalls; }

bool errorNeedsBox(DWORD stdHandle) {
  if (errorBoxCalls.ownSubsystem() != IMAGE_SUBSYSTEM_WINDOWS_GUI) return false;
  const HANDLE handle = errorBoxCalls.getStdHandle(stdHandle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  // A handle value that names no open object (a parent's stale value) reads as unknown.
  SetLastError(NO_ERROR);
  return errorBoxCalls.getFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

void showErrorBoxIfUnseen(DWORD stdHandle, const wchar_t* text) {
  if (!errorNeedsBox(stdHandle)) return;
  HMODULE user32 = errorBoxCalls.loadLibraryEx(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return;
  const auto getStation = lookUp<GetProcessWindowStationCall>(user32, "GetProcessWindowStation");
  const auto getInformation = lookUp<GetUserObjectInformationCall>(user32, "GetUserObjectInformationW");
  const auto messageBox = lookUp<MessageBoxCall>(user32, "MessageBoxW");
  if (getStation == nullptr || getInformation == nullptr || messageBox == nullptr) return;
  // A service or a task without a desktop runs on a window station that nobody sees; a box
  // there would wait for a click that never comes.
  const HWINSTA station = getStation();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (station == nullptr || !getInformation(station, UOI_FLAGS, &flags, sizeof flags, &needed) ||
      (flags.dwFlags & WSF_VISIBLE) == 0)
    return;

  // The title: the launcher's file name, the last component of its path.
  wchar_t path[4097];
  const DWORD length = errorBoxCalls.getModuleFileName(nullptr, path, 4097);
  const wchar_t* title = L"Error";
  if (length > 0 && length < 4097) {
    title = path;
    for (DWORD i = 0; i < length; ++i)
      if (path[i] == L'\\' || path[i] == L'/') title = path + i + 1;
  }
  messageBox(nullptr, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}
