#include "tools/tool.h"

#include <map>
#include <system_error>

#include "tools/files.h"
#include "tools/link.h"
#include "tools/list.h"
#include "tools/pack.h"
#include "tools/plan.h"

namespace tarvex {

namespace {

const char kUsage[] =
    "usage:\n"
    "  tarvex pack DIR --entry NAME -o BLOCK [--level N]\n"
    "      packs every file under DIR into an attached data block; NAME, the application DLL\n"
    "      (relative to DIR), comes first. N is the zstd level, 1 to 22 (default 9).\n"
    "  tarvex list BLOCK\n"
    "      lists the files of BLOCK and checks the whole block.\n"
    "  tarvex link BLOCK -o OUT.exe\n"
    "      builds a launcher around BLOCK (any file) with the launcher kit.\n"
    "  tarvex build DIR --entry NAME -o OUT.exe [--level N]\n"
    "      pack and link in one step.\n";

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // by canonical name: entry, output, level
};

// Splits `args` (after the command) by the options that `allowed` names. False with a
// message for an unknown, repeated or value-less option.
bool parseArguments(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
                    CommandLine* line, std::string* error) {
  static const std::map<std::string, std::string> kSpellings = {
      {"--entry", "entry"}, {"-o", "output"}, {"--output", "output"}, {"--level", "level"}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      line->positional.push_back(arg);
      continue;
    }
    const auto spelling = kSpellings.find(arg);
    bool known = spelling != kSpellings.end();
    if (known) {
      known = false;
      for (const std::string& name : allowed) known = known || name == spelling->second;
    }
    if (!known) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = "option '" + arg + "' needs a value";
      return false;
    }
    if (!line->options.emplace(spelling->second, args[++i]).second) {
      *error = "option '" + arg + "' given twice";
      return false;
    }
  }
  return true;
}

bool parseLevel(const CommandLine& line, int* level, std::string* error) {
  *level = kDefaultLevel;
  const auto found = line.options.find("level");
  if (found == line.options.end()) return true;
  const std::string& text = found->second;
  int value = 0;
  bool digits = !text.empty() && text.size() <= 2;
  for (char c : text) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + (c - '0');
  }
  if (!digits || value < kMinLevel || value > kMaxLevel) {
    *error = "--level must be a whole number from 1 to 22, not '" + text + "'";
    return false;
  }
  *level = value;
  return true;
}

// Checks the arity and required options; on failure prints the usage and returns false.
bool expectShape(const CommandLine& line, size_t positional, const std::vector<std::string>& required,
                 std::string* error) {
  if (line.positional.size() != positional) {
    *error = line.positional.size() < positional ? "missing argument" : "unexpected argument '" +
             line.positional[positional] + "'";
    return false;
  }
  for (const std::string& name : required) {
    if (!line.options.count(name)) {
      *error = name == "output" ? "missing -o OUTPUT" : "missing --" + name;
      return false;
    }
  }
  return true;
}

int usageError(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex" << (command.empty() ? "" : " " + command) << ": " << message << "\n" << kUsage;
  return kExitUsage;
}

int failure(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitFailed;
}

bool loadKit(LauncherKit* kit, std::string* error) {
  if (!linkingAvailable()) {
    *error = "linking launchers is not available in the Windows build of tarvex";
    return false;
  }
  fs::path directory;
  return locateLauncherKit(&directory, error) && loadLauncherKit(directory, kit, error);
}

int pack(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  int level = 0;
  if (!parseArguments(args, {"entry", "output", "level"}, &line, &error) ||
      !expectShape(line, 1, {"entry", "output"}, &error) || !parseLevel(line, &level, &error)) {
    return usageError("pack", error, err);
  }
  PackPlan plan;
  if (!planPack(pathFromUtf8(line.positional[0]), line.options["entry"], &plan, &error) ||
      !writeBlock(plan, level, pathFromUtf8(line.options["output"]), &error)) {
    return failure("pack", error, err);
  }
  return kExitOk;
}

int list(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseArguments(args, {}, &line, &error) || !expectShape(line, 1, {}, &error)) {
    return usageError("list", error, err);
  }
  std::vector<unsigned char> block;
  if (!readWholeFile(pathFromUtf8(line.positional[0]), &block, &error)) return failure("list", error, err);
  const BlockListing listing = inspectBlock(block.data(), block.size());
  printListing(block.data(), listing, out);
  if (!listing.ok) return failure("list", "'" + line.positional[0] + "' " + describeProblem(listing), err);
  return kExitOk;
}

int link(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseArguments(args, {"output"}, &line, &error) || !expectShape(line, 1, {"output"}, &error)) {
    return usageError("link", error, err);
  }
  LauncherKit kit;
  if (!loadKit(&kit, &error) ||
      !linkLauncher(kit, pathFromUtf8(line.positional[0]), pathFromUtf8(line.options["output"]), &error)) {
    return failure("link", error, err);
  }
  return kExitOk;
}

int build(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  int level = 0;
  if (!parseArguments(args, {"entry", "output", "level"}, &line, &error) ||
      !expectShape(line, 1, {"entry", "output"}, &error) || !parseLevel(line, &level, &error)) {
    return usageError("build", error, err);
  }
  LauncherKit kit;
  PackPlan plan;
  if (!loadKit(&kit, &error) ||
      !planPack(pathFromUtf8(line.positional[0]), line.options["entry"], &plan, &error)) {
    return failure("build", error, err);
  }
  fs::path scratch;
  if (!makeTemporaryDirectory("tarvex-build-", &scratch, &error)) return failure("build", error, err);
  const fs::path block = scratch / "block.bin";
  const bool ok = writeBlock(plan, level, block, &error) &&
                  linkLauncher(kit, block, pathFromUtf8(line.options["output"]), &error);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return ok ? kExitOk : failure("build", error, err);
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usageError("", "no command given", err);
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "pack") return pack(rest, err);
  if (command == "list") return list(rest, out, err);
  if (command == "link") return link(rest, err);
  if (command == "build") return build(rest, err);
  if (command == "help" || command == "--help" || command == "-h") {
    out << kUsage;
    return kExitOk;
  }
  return usageError("", "unknown command '" + command + "'", err);
}

}  // namespace tarvex
