/* tarvex/entry.h - the entry point of an application that a tarvex launcher runs.
 *
 * The application is a 64-bit Windows DLL that defines tarvex_main and exports it at
 * ordinal 1: the launcher finds it by that ordinal alone, never by name. Linking the DLL
 * to the CMake target tarvex::entry (find_package(tarvex CONFIG)) adds this folder to its
 * include path and the export through a module-definition file; without CMake, link
 * lib/cmake/tarvex/tarvex_entry.def into the DLL (mingw-w64: name it on the link line;
 * MSVC: /DEF:tarvex_entry.def).
 *
 * How a run goes: the launcher unpacks the DLL and the files packed with it into a fresh
 * folder of its own below %TEMP% (the target directory), starts a second instance of itself
 * that loads the DLL from there and calls tarvex_main on its main thread, waits for it,
 * removes the folder and ends with tarvex_main's result. A launcher made with --cache keeps
 * the folder between runs; a start that finds it in place (TARVEX_CACHE=hit) loads the DLL and
 * calls tarvex_main in the launcher's own process, with no second instance, no run values and
 * no console handler of the launcher's (the guide's "What an application sees in cache mode").
 *
 * Arguments:
 *   argc, argv  the launcher's arguments. argv[0] is the launcher's full path; the others
 *               are as the user typed them, with wildcards such as *.txt expanded to the
 *               matching file names by the C run-time (not by a launcher made with
 *               --no-wildcards). argv[argc] is NULL.
 *   dllPath     the full path of this DLL in the target directory. Find the files packed
 *               with it from here: the current folder is the one the user started the
 *               launcher in, not the target directory.
 *
 * Return value: the exit code of the whole run (the launcher's exit code). An entry may
 * also end the process itself with exit(n): n is then the run's exit code.
 *
 * Environment variables:
 *   TOLMAR_ONEFILE_DIRECTORY  the folder the launcher executable lies in (its directory
 *                             part in short 8.3 form where the volume has short names).
 *   TOLMAR_ORIGINAL_ARGV0     argument 0 exactly as the launcher received it.
 *   TOLMAR_ONEFILE_PARENT, TOLMAR_ONEFILE_TIME_US, TOLMAR_ONEFILE_RANDOM
 *                             name this run: the second instance finds the target directory
 *                             through them. Read them, change none of them.
 *
 * Starting the launcher again: the application may start its own launcher (an interpreter
 * whose own path is the launcher, a restart), with or without the variables above in its
 * environment. Each start is a run of its own, with its own target directory and exit code:
 * only the process that a launcher creates itself takes the part of its second instance.
 *
 * DLL search: every load in the process searches the target directory and System32 only
 * (and, for an entry DLL in a subfolder of the payload, its own folder for its imports):
 * this DLL's imports, a plain LoadLibraryW("name.dll") of yours and the loads that Windows
 * DLLs make on demand. The launcher's own folder, the current folder and PATH are never
 * searched. Pack every DLL your application needs beside it (a mingw-w64 build that links
 * its run-time statically, with -static, needs none), and load any other DLL by full path.
 *
 * Start-up image: a launcher made with --splash shows an image while it unpacks, and closes it
 * when the application shows its first visible top-level window, when it ends, or when it
 * calls tarvex_splash_close() - for an application that opens its window late, or none. The
 * function is defined below when <windows.h> was included before this header, and is only
 * this, which any application can write itself (in any language):
 *   TOLMAR_ONEFILE_SPLASH_EVENT  the name of this run's named event, made from the run's
 *                                random value; set it (OpenEventW with EVENT_MODIFY_STATE,
 *                                SetEvent, CloseHandle) and the image closes. Absent without
 *                                an image, whatever the launcher inherited: a launcher that
 *                                cannot have an event of its own shows no image.
 * It returns 1 when the event was set, 0 when there was no image (or it is closed already).
 *
 * Lifetime: the target directory and everything in it are removed when tarvex_main returns,
 * and also when the console is closed or Ctrl+C is pressed. Keep nothing there that must
 * outlive the run, and end the processes you start before you return: a file they hold open
 * keeps its folder on disk. Standard input, output and error are the launcher's.
 */
#ifndef TARVEX_ENTRY_H
#define TARVEX_ENTRY_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defined by the application; exported at ordinal 1. */
int tarvex_main(int argc, wchar_t** argv, const wchar_t* dllPath);

#if defined(_WINDOWS_) || defined(_INC_WINDOWS)
/* Closes the launcher's start-up image, if it shows one (see above). */
static inline int tarvex_splash_close(void) {
  wchar_t name[128];
  const DWORD length = GetEnvironmentVariableW(L"TOLMAR_ONEFILE_SPLASH_EVENT", name, 128);
  if (length == 0 || length >= 128) return 0;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event == NULL) return 0;
  const BOOL set = SetEvent(event);
  CloseHandle(event);
  return set ? 1 : 0;
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_ENTRY_H */
