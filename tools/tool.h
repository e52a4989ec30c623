#pragma once
// The command line of `tarvex`:
//   tarvex pack DIR --entry NAME -o BLOCK [--level N]
//   tarvex list FILE (a block or a launcher)
//   tarvex link BLOCK -o OUT.exe [launcher options]
//   tarvex build DIR --entry NAME -o OUT.exe [--level N] [launcher options]
// Exit codes: 0 success, 1 the work failed (a refused input, a damaged block, a failed
// link), 2 the command line itself is wrong. Messages go to `err`, listings to `out`.
#include <ostream>
#include <string>
#include <vector>

namespace tarvex {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// `args` are the arguments after the program name, as UTF-8.
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarvex
