#include "launcher/console_window.h"

#include "launcher/own_settings.h"

namespace {

bool realShowWindow(HWND window, int command) {
  using ShowWindowCall = BOOL(WINAPI*)(HWND, int);
  // Filled only by a successful lookup, so a failed one is tried again on the next call. The
  // module is never freed, because this pointer leads into it.
  static ShowWindowCall call = nullptr;
  if (call == nullptr) {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return false;
    call = reinterpret_cast<ShowWindowCall>(reinterpret_cast<void*>(GetProcAddress(user32, "ShowWindow")));
    if (call == nullptr) return false;
  }
  call(window, command);  // its result is the window's earlier visibility, not success
  return true;
}

// More than a run of two ever has: a longer list is someone else's console anyway.
constexpr DWORD kListCapacity = 8;

}  // namespace

ConsoleWindowCalls consoleWindowCalls = {GetConsoleWindow, GetConsoleProcessList, realShowWindow};

void restoreConsoleWindowCalls() {
  consoleWindowCalls = ConsoleWindowCalls{GetConsoleWindow, GetConsoleProcessList, realShowWindow};
}

bool consoleBelongsToRunAlone(ConsoleMoment moment, DWORD parentProcessId) {
  DWORD ids[kListCapacity];
  const DWORD count = consoleWindowCalls.getConsoleProcessList(ids, kListCapacity);
  // 0 is a failure (no console); a count above the capacity did not fit.
  if (count == 0 || count > kListCapacity) return false;
  const DWORD self = GetCurrentProcessId();
  bool sawSelf = false;
  // For self 52, Early accepts {52} and rejects {52, 40}. Late with parent 40 accepts both, but
  // rejects {52, 40, 7} at the 7. A parent id of 0 matches no entry.
  for (DWORD i = 0; i < count; ++i) {
    if (ids[i] == self) {
      sawSelf = true;
    } else if (moment == ConsoleMoment::Early || ids[i] != parentProcessId || parentProcessId == 0) {
      return false;
    }
  }
  return sawSelf;
}

bool applyConsoleHiding(attached_format::ConsoleHiding setting, ConsoleMoment moment, DWORD parentProcessId) {
  using attached_format::ConsoleHiding;
  const bool early = setting == ConsoleHiding::HideEarly || setting == ConsoleHiding::MinimizeEarly;
  const bool late = setting == ConsoleHiding::HideLate || setting == ConsoleHiding::MinimizeLate;
  if (!(moment == ConsoleMoment::Early ? early : late)) return false;
  HWND window = consoleWindowCalls.getConsoleWindow();
  if (window == nullptr || !consoleBelongsToRunAlone(moment, parentProcessId)) return false;
  const bool hide = setting == ConsoleHiding::HideEarly || setting == ConsoleHiding::HideLate;
  return consoleWindowCalls.showWindow(window, hide ? SW_HIDE : SW_MINIMIZE);
}

attached_format::ConsoleHiding ownConsoleHiding() {
  const unsigned char* data = nullptr;
  DWORD size = 0;
  if (!ownSettingResource(attached_format::kConsoleHidingResource, &data, &size))
    return attached_format::ConsoleHiding::None;
  return attached_format::decodeConsoleHiding(data, size);
}

void hideConsoleEarly() { applyConsoleHiding(ownConsoleHiding(), ConsoleMoment::Early, 0); }

void hideConsoleLate(DWORD partner) {
  const attached_format::ConsoleHiding setting = ownConsoleHiding();
  if (setting == attached_format::ConsoleHiding::None) return;
  applyConsoleHiding(setting, ConsoleMoment::Late, partner);
}
