#pragma once
// Hiding or minimizing the console window of a --console launcher that Explorer started: the
// console was made for this run alone, and the application's own windows are what the user
// wants to see. A console that other processes share (a command prompt the user typed in) is
// never touched.
//
// The calls go through one table that tests swap (Wine shows no real console window);
// production code never changes it. USER32 (ShowWindow) is loaded only when a window is
// actually hidden or minimized.
#include <windows.h>

#include "attached_data/window_settings.h"

struct ConsoleWindowCalls {
  HWND(WINAPI* getConsoleWindow)();
  DWORD(WINAPI* getConsoleProcessList)(LPDWORD, DWORD);
  // USER32's ShowWindow, found when first called; false when it cannot be had.
  bool (*showWindow)(HWND, int);
};

extern ConsoleWindowCalls consoleWindowCalls;

// Every entry of consoleWindowCalls back to the real call.
void restoreConsoleWindowCalls();

enum class ConsoleMoment {
  Early,  // the parent, as it starts: the console must hold this process alone
  Late,   // just before the application's entry: this process and `parentProcessId` alone (0: none)
};

// Whether `setting` acts at `moment`, and the console then belongs to this run alone.
// `parentProcessId` is read at the late moment only.
bool consoleBelongsToRunAlone(ConsoleMoment moment, DWORD parentProcessId);

// Hides or minimizes the console window when `setting` asks for it at `moment` and the console
// belongs to this run alone; true when it did. Never fails the run.
bool applyConsoleHiding(attached_format::ConsoleHiding setting, ConsoleMoment moment, DWORD parentProcessId);

// The launcher's own setting (none when it carries no such resource).
attached_format::ConsoleHiding ownConsoleHiding();

// The launcher's two moments, with its own setting: the parent as it starts, and just before
// the application's entry is called, where the console may be shared with `partner` alone (the
// child's: the parent launcher, the process that created it; 0 in a cache hit, where the
// parent calls the entry itself).
void hideConsoleEarly();
void hideConsoleLate(DWORD partner);
