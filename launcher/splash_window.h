#pragma once
// The start-up image (--splash) of the parent: a window without frame or taskbar button,
// topmost, with per-pixel alpha (a layered window), centred on the monitor that holds the
// mouse pointer, shown before unpacking and closed at the first of these:
//   - the application calls tarvex_splash_close() (include/tarvex/entry.h): it sets the named
//     event of this run whose name the parent publishes in TOLMAR_ONEFILE_SPLASH_EVENT;
//   - the child shows its first visible top-level window;
//   - the child ends;
//   (in a cache hit, where the parent runs the application itself, see leaveSplashToApplication)
//   - a fatal error, whose message box then appears alone (base/fatal.h).
// The window lives on the main thread, which pumps its messages between unpacked chunks and
// while it waits for the child; no thread is started.
//
// USER32 and GDI32 are loaded from System32 only when the launcher carries an image: a
// launcher without one never loads them (and imports neither).
#include <windows.h>

// Shows the launcher's image, when it carries one, and publishes the close event's name in
// TOLMAR_ONEFILE_SPLASH_EVENT. Does nothing otherwise, or when windows or the event cannot be
// made here (no desktop); never fails the run. The variable is removed first: it is present
// only when this run's event is.
void showSplash();

// The image's close event: a manual-reset event, not set, named "Local\tarvex-splash-" and the
// run's random value ({RANDOM}, made here when the run has none yet), its name in `name` (64
// characters hold it). Null when the event cannot be made, and when an object of that name
// exists already (ERROR_ALREADY_EXISTS, or another kind of object): somebody else's event, set
// in advance, would close the image at once and then receive the application's call.
HANDLE createSplashCloseEvent(wchar_t* name, size_t capacity);

// Whether the image is on screen.
bool splashShown();

// Handles the window's pending messages (at most every few milliseconds); nothing without an
// image.
void pumpSplash();

// While the image is shown: waits until the child `process` (id `processId`) ends, shows a
// visible top-level window, or the application asks for the close; pumps messages meanwhile;
// then closes the image. Returns at once without an image.
void waitForChildWithSplash(HANDLE process, DWORD processId);

// A cache hit, whose parent calls the application's entry itself on the thread that shows the
// image: from here the application's own message loop closes it, at its first visible
// top-level window or its tarvex_splash_close() call, whichever that loop sees first (a timer
// of the image's window looks every 50 ms when the loop runs; no thread is started). Until the
// application runs a message loop, nothing closes it; closeSplash does when the entry returns,
// and the system when the process ends. Nothing without an image.
void leaveSplashToApplication();

// Closes the image (idempotent). On another thread than the one that showed it: nothing.
void closeSplash();
