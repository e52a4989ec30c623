#pragma once
// The command line's room (tools/cli/): the process entry, the commands, the option table,
// and what the user is told (the summary and progress lines). It is the only room that
// knows about argv, exit codes and streams; the rooms below it (checks/, then block/ and
// image/) take plain values and report back through return values and messages, and the
// progress of packing through a PackObserver that this room passes in.
//
// The commands of `tarvex` (tools/cli/command_line.cpp holds their options and texts):
//   tarvex pack DIR --entry NAME -o BLOCK [--level N] [--jobs N] [--long] [--quiet] [signing] [payload options]
//   tarvex list FILE [--json] (a block or a launcher)
//   tarvex extract FILE -o DIR [--quiet]
//   tarvex link BLOCK -o OUT.exe [--quiet] [--sign-command CMD] [launcher options]
//   tarvex build DIR --entry NAME -o OUT.exe [--level N] [--jobs N] [--long] [--quiet] [signing] [payload options]
//                [launcher options]
// (signing: --sign-command CMD, --resign, --require-signed)
//   tarvex version, tarvex --version [--launcher FILE]
//   tarvex help [COMMAND], tarvex COMMAND --help
// Exit codes: 0 success, 1 the work failed (a refused input, a damaged block, a failed
// link), 2 the command line itself is wrong. Messages and the progress line go to `err`;
// listings, help, versions and the summary line to `out`.
#include <ostream>
#include <string>
#include <vector>

namespace tarvex {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The tool's own version: the project's, which the build passes in (project(tarvex VERSION)
// in CMakeLists.txt is the one place it is written).
#ifndef TARVEX_VERSION
#error "TARVEX_VERSION is not defined: build the tool through CMake"
#endif
constexpr const char* kToolVersion = TARVEX_VERSION;

// `args` are the arguments after the program name, as UTF-8. `progress`: draw the progress
// line on `err` while packing (the caller sets it when `err` is a terminal).
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress = false);

}  // namespace tarvex
