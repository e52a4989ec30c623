#include "launcher/splash_window.h"

#include <zstd.h>

#include "attached_data/unpack.h"
#include "attached_data/window_settings.h"
#include "base/fatal.h"
#include "environment/env.h"
#include "environment/spec.h"
#include "launcher/own_settings.h"

namespace {

// The calls of USER32 and GDI32 that the image needs, found at run time.
struct WindowCalls {
  ATOM(WINAPI* registerClassEx)(const WNDCLASSEXW*);
  HWND(WINAPI* createWindowEx)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  BOOL(WINAPI* destroyWindow)(HWND);
  LRESULT(WINAPI* defWindowProc)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* peekMessage)(LPMSG, HWND, UINT, UINT, UINT);
  BOOL(WINAPI* translateMessage)(const MSG*);
  LRESULT(WINAPI* dispatchMessage)(const MSG*);
  DWORD(WINAPI* msgWaitForMultipleObjects)(DWORD, const HANDLE*, BOOL, DWORD, DWORD);
  BOOL(WINAPI* getCursorPos)(LPPOINT);
  HMONITOR(WINAPI* monitorFromPoint)(POINT, DWORD);
  BOOL(WINAPI* getMonitorInfo)(HMONITOR, LPMONITORINFO);
  BOOL(WINAPI* updateLayeredWindow)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);
  HDC(WINAPI* getDC)(HWND);
  int(WINAPI* releaseDC)(HWND, HDC);
  BOOL(WINAPI* showWindow)(HWND, int);
  BOOL(WINAPI* enumWindows)(WNDENUMPROC, LPARAM);
  DWORD(WINAPI* getWindowThreadProcessId)(HWND, LPDWORD);
  BOOL(WINAPI* isWindowVisible)(HWND);
  HDC(WINAPI* createCompatibleDC)(HDC);
  HBITMAP(WINAPI* createDIBSection)(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
  HGDIOBJ(WINAPI* selectObject)(HDC, HGDIOBJ);
  BOOL(WINAPI* deleteObject)(HGDIOBJ);
  BOOL(WINAPI* deleteDC)(HDC);
  UINT_PTR(WINAPI* setTimer)(HWND, UINT_PTR, UINT, TIMERPROC);
};

WindowCalls calls;
HWND splashWindow = nullptr;
DWORD splashThread = 0;
HANDLE closeEvent = nullptr;
ULONGLONG lastPump = 0;
// The application's own message loop carries the image (a cache hit): no pump of ours may take
// its messages, not even once its entry has returned.
bool carriedByApplication = false;

// The window class, by which the image's window can be told from any other.
const wchar_t kClassName[] = L"TarvexSplashWindow";
const char kEventVariable[] = "TOLMAR_ONEFILE_SPLASH_EVENT";
// The close event's name: nobody can know it before this run has made its random value.
const wchar_t kEventNameSpec[] = L"Local\\tarvex-splash-{RANDOM}";
// How often the wait looks for the child's first window, and the pump's least interval.
constexpr DWORD kWindowPollMs = 50;
constexpr ULONGLONG kPumpIntervalMs = 10;
// The timer of an image that the application's own message loop closes (a cache hit).
constexpr UINT_PTR kApplicationTimer = 1;

template <typename T>
bool find(HMODULE module, const char* name, T* call) {
  *call = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *call != nullptr;
}

bool loadWindowCalls() {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE gdi32 = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr || gdi32 == nullptr) return false;
  return find(user32, "RegisterClassExW", &calls.registerClassEx) &&
         find(user32, "CreateWindowExW", &calls.createWindowEx) &&
         find(user32, "DestroyWindow", &calls.destroyWindow) &&
         find(user32, "DefWindowProcW", &calls.defWindowProc) && find(user32, "PeekMessageW", &calls.peekMessage) &&
         find(user32, "TranslateMessage", &calls.translateMessage) &&
         find(user32, "DispatchMessageW", &calls.dispatchMessage) &&
         find(user32, "MsgWaitForMultipleObjects", &calls.msgWaitForMultipleObjects) &&
         find(user32, "GetCursorPos", &calls.getCursorPos) &&
         find(user32, "MonitorFromPoint", &calls.monitorFromPoint) &&
         find(user32, "GetMonitorInfoW", &calls.getMonitorInfo) &&
         find(user32, "UpdateLayeredWindow", &calls.updateLayeredWindow) && find(user32, "GetDC", &calls.getDC) &&
         find(user32, "ReleaseDC", &calls.releaseDC) && find(user32, "ShowWindow", &calls.showWindow) &&
         find(user32, "EnumWindows", &calls.enumWindows) &&
         find(user32, "GetWindowThreadProcessId", &calls.getWindowThreadProcessId) &&
         find(user32, "IsWindowVisible", &calls.isWindowVisible) &&
         find(gdi32, "CreateCompatibleDC", &calls.createCompatibleDC) &&
         find(gdi32, "CreateDIBSection", &calls.createDIBSection) &&
         find(gdi32, "SelectObject", &calls.selectObject) && find(gdi32, "DeleteObject", &calls.deleteObject) &&
         find(gdi32, "DeleteDC", &calls.deleteDC) && find(user32, "SetTimer", &calls.setTimer);
}

void destroySplash(bool pump);
bool lookForApplication(DWORD processId, HWND except);

LRESULT CALLBACK splashProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A click or Alt+F4 does not close it: it goes when the application is there.
  if (message == WM_CLOSE) return 0;
  // In a process that runs the application itself: the application's loop dispatched this.
  // The close goes without a pump of its own, which would take the application's messages.
  if (message == WM_TIMER && wParam == kApplicationTimer) {
    if (lookForApplication(GetCurrentProcessId(), window)) destroySplash(false);
    return 0;
  }
  return calls.defWindowProc(window, message, wParam, lParam);
}

// The image into the layered window, centred on the work area of the monitor under the mouse.
bool paintImage(HWND window, const attached_format::SplashView& image) {
  POINT cursor = {0, 0};
  calls.getCursorPos(&cursor);
  MONITORINFO monitor;
  monitor.cbSize = sizeof(monitor);
  RECT area = {0, 0, static_cast<LONG>(image.width), static_cast<LONG>(image.height)};
  if (calls.getMonitorInfo(calls.monitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) area = monitor.rcWork;
  POINT position = {area.left + (area.right - area.left - static_cast<LONG>(image.width)) / 2,
                    area.top + (area.bottom - area.top - static_cast<LONG>(image.height)) / 2};
  SIZE size = {static_cast<LONG>(image.width), static_cast<LONG>(image.height)};

  BITMAPINFO info;
  ZeroMemory(&info, sizeof(info));
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = size.cx;
  info.bmiHeader.biHeight = -size.cy;  // rows from the top, as stored
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = calls.getDC(nullptr);
  HDC memory = calls.createCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = memory ? calls.createDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  bool painted = false;
  // The pixels decode straight into the bitmap; a frame that does not give exactly them shows
  // nothing.
  const size_t pixelBytes = static_cast<size_t>(attached_format::splashPixelBytes(image));
  const bool decoded =
      bits != nullptr && ZSTD_getFrameContentSize(image.frame, static_cast<size_t>(image.frameSize)) == pixelBytes &&
      ZSTD_decompress(bits, pixelBytes, image.frame, static_cast<size_t>(image.frameSize)) == pixelBytes;
  if (bitmap != nullptr && decoded) {
    HGDIOBJ previous = calls.selectObject(memory, bitmap);
    POINT origin = {0, 0};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    painted = calls.updateLayeredWindow(window, screen, &position, &size, memory, &origin, 0, &blend, ULW_ALPHA) != FALSE;
    calls.selectObject(memory, previous);
  }
  if (bitmap != nullptr) calls.deleteObject(bitmap);
  if (memory != nullptr) calls.deleteDC(memory);
  if (screen != nullptr) calls.releaseDC(nullptr, screen);
  return painted;
}

void pumpNow() {
  MSG message;
  while (calls.peekMessage(&message, nullptr, 0, 0, PM_REMOVE)) {
    calls.translateMessage(&message);
    calls.dispatchMessage(&message);
  }
  lastPump = GetTickCount64();
}

struct WindowSearch {
  DWORD processId;
  HWND except;  // the image's own window, in a process that shows it itself
  bool found;
};

BOOL CALLBACK lookForVisibleWindow(HWND window, LPARAM parameter) {
  WindowSearch* search = reinterpret_cast<WindowSearch*>(parameter);
  DWORD owner = 0;
  calls.getWindowThreadProcessId(window, &owner);
  if (owner == search->processId && window != search->except && calls.isWindowVisible(window)) {
    search->found = true;
    return FALSE;
  }
  return TRUE;
}

// Whether the image should go: the application asked through the event, or process
// `processId` shows a visible top-level window other than `except`.
bool lookForApplication(DWORD processId, HWND except) {
  if (closeEvent != nullptr && WaitForSingleObject(closeEvent, 0) == WAIT_OBJECT_0) return true;
  WindowSearch search = {processId, except, false};
  calls.enumWindows(lookForVisibleWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void destroySplash(bool pump) {
  if (splashWindow == nullptr || GetCurrentThreadId() != splashThread) return;
  HWND window = splashWindow;
  splashWindow = nullptr;
  unpackProgressHook = nullptr;
  beforeFatalMessage = nullptr;
  calls.destroyWindow(window);
  // Messages the destruction queued, so that the window is gone from the screen at once.
  if (pump) pumpNow();
  if (closeEvent != nullptr) {
    CloseHandle(closeEvent);
    closeEvent = nullptr;
  }
}

}  // namespace

HANDLE createSplashCloseEvent(wchar_t* name, size_t capacity) {
  if (!expandSpec(name, kEventNameSpec, capacity)) return nullptr;
  SetLastError(ERROR_SUCCESS);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
  // An event that exists already is somebody else's: never taken.
  if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    return nullptr;
  }
  return event;
}

void showSplash() {
  // The variable names this run's event or is absent: a value inherited from another run's
  // launcher would have the application's tarvex_splash_close() set somebody else's event.
  setEnvironmentEverywhere(kEventVariable, nullptr);
  const unsigned char* data = nullptr;
  DWORD size = 0;
  attached_format::SplashView image;
  if (!ownSettingResource(attached_format::kSplashResource, &data, &size) ||
      !attached_format::decodeSplash(data, size, &image) || !loadWindowCalls())
    return;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass;
  ZeroMemory(&windowClass, sizeof(windowClass));
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = splashProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kClassName;
  if (calls.registerClassEx(&windowClass) == 0) return;
  // A tool window has no taskbar button; WS_EX_NOACTIVATE leaves the focus where it is.
  HWND window = calls.createWindowEx(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClassName,
                                     L"", WS_POPUP, 0, 0, static_cast<int>(image.width),
                                     static_cast<int>(image.height), nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return;
  if (!paintImage(window, image)) {
    calls.destroyWindow(window);
    return;
  }
  // The application's way to close it: the named event, whose name it finds in the environment.
  // Without one of its own the run goes on without an image.
  wchar_t name[64];
  closeEvent = createSplashCloseEvent(name, 64);
  if (closeEvent == nullptr) {
    calls.destroyWindow(window);
    return;
  }
  calls.showWindow(window, SW_SHOWNOACTIVATE);
  splashWindow = window;
  splashThread = GetCurrentThreadId();
  beforeFatalMessage = closeSplash;
  unpackProgressHook = pumpSplash;
  setEnvironmentEverywhere(kEventVariable, name);
  pumpNow();
}

bool splashShown() { return splashWindow != nullptr; }

void pumpSplash() {
  // Keeps frequent calls cheap: after a pump at tick 1000, a call at 1006 returns at once and one
  // at 1010 pumps again.
  if (splashWindow == nullptr || GetTickCount64() - lastPump < kPumpIntervalMs) return;
  pumpNow();
}

void waitForChildWithSplash(HANDLE process, DWORD processId) {
  if (splashWindow == nullptr) return;
  HANDLE handles[2] = {process, closeEvent};
  const DWORD count = closeEvent != nullptr ? 2 : 1;
  for (;;) {
    const DWORD woken = calls.msgWaitForMultipleObjects(count, handles, FALSE, kWindowPollMs, QS_ALLINPUT);
    if (woken < WAIT_OBJECT_0 + count || woken == WAIT_FAILED) break;
    pumpNow();
    WindowSearch search = {processId, nullptr, false};
    calls.enumWindows(lookForVisibleWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found) break;
  }
  closeSplash();
}

void leaveSplashToApplication() {
  if (splashWindow == nullptr) return;
  // Without a timer nothing would close it before the application ends.
  if (calls.setTimer(splashWindow, kApplicationTimer, kWindowPollMs, nullptr) == 0) {
    destroySplash(true);
    return;
  }
  carriedByApplication = true;
}

void closeSplash() { destroySplash(!carriedByApplication); }
