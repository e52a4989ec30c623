/*
 * Runs one command of the command line and turns its outcome into an exit code. runTool picks the
 * command by the first argument; the command splits the rest with parseArguments, checks it with
 * expectShape, and only then touches files. pack and list work on a data block, link puts an
 * existing block into a launcher, and build does the work of pack and link through a temporary
 * block file. The helpers report through a bool and an `error` text, which the command prints with
 * usageError, badValue or failure, and that choice decides between exit codes 2 and 1.
 */
#include "tools/tool.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "tools/files.h"
#include "tools/link.h"
#include "tools/list.h"
#include "tools/names.h"
#include "tools/pack.h"
#include "tools/pe.h"
#include "tools/plan.h"

namespace tarvex {

namespace {

// Printed to `out` for help and to `err` after a usage error. The level range, the default level
// and the window size are plain text here, so they have to be changed together with the constants
// in tools/pack.h.
const char kUsage[] =
    "usage:\n"
    "  tarvex pack DIR --entry NAME -o BLOCK [--level N] [--long]\n"
    "      packs every file under DIR into an attached data block; NAME, the application DLL\n"
    "      (relative to DIR), comes first. N is the zstd level, 1 to 22 (default 9). --long\n"
    "      compresses with a window of up to 128 MiB: smaller, slower to pack, and the\n"
    "      launcher then needs as much memory to unpack.\n"
    "  tarvex list FILE\n"
    "      lists the files of a block, or of the block inside a launcher, and checks it.\n"
    "  tarvex link BLOCK -o OUT.exe [LAUNCHER OPTIONS]\n"
    "      writes a launcher around BLOCK (any file): a copy of the launcher image with it.\n"
    "  tarvex build DIR --entry NAME -o OUT.exe [--level N] [--long] [LAUNCHER OPTIONS]\n"
    "      pack and link in one step.\n"
    "launcher options:\n"
    "  --launcher FILE    the launcher image (default: $TARVEX_LAUNCHER, else launcher.exe\n"
    "                     beside this program)\n"
    "  --icon FILE.ico    the executable's icon (every image of the file)\n"
    "  --version A.B.C.D  file and product version, four numbers from 0 to 65535\n"
    "  --product-name T, --company T, --description T, --copyright T\n"
    "                     version information texts (up to 256 characters each)\n"
    "  --console          the console subsystem instead of the GUI subsystem\n";

// The arguments after the command, split up. An option without a value is stored with an empty
// string, so its presence has to be tested with count, not by its text.
struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // by canonical name: entry, output, level, ...
};

// The options that make up a launcher's settings, accepted by link and build.
const std::vector<std::string> kLauncherOptions = {"launcher", "icon", "version", "product-name", "company",
                                                   "description", "copyright", "console"};

// Takes the list by value, so the caller's own options come first and the shared ones are appended
// to the copy.
std::vector<std::string> withLauncherOptions(std::vector<std::string> names) {
  names.insert(names.end(), kLauncherOptions.begin(), kLauncherOptions.end());
  return names;
}

// Splits `args` (after the command) by the options that `allowed` names. False with a
// message for an unknown, repeated or value-less option.
bool parseArguments(const std::vector<std::string>& args, const std::vector<std::string>& allowed,
                    CommandLine* line, std::string* error) {
  // Maps what the user types to the canonical name. A new option needs an entry here and a place
  // in the allowed list of its commands, and one without a value also belongs in kFlags.
  static const std::map<std::string, std::string> kSpellings = {
      {"--entry", "entry"},       {"-o", "output"},           {"--output", "output"},
      {"--level", "level"},       {"--launcher", "launcher"}, {"--icon", "icon"},
      {"--version", "version"},   {"--product-name", "product-name"}, {"--company", "company"},
      {"--description", "description"}, {"--copyright", "copyright"}, {"--console", "console"},
      {"--long", "long"}};
  // Options that take no value.
  static const std::vector<std::string> kFlags = {"console", "long"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as positional. Longer arguments that start with a dash are taken as
    // options.
    if (arg.size() < 2 || arg[0] != '-') {
      line->positional.push_back(arg);
      continue;
    }
    const auto spelling = kSpellings.find(arg);
    bool known = spelling != kSpellings.end();
    if (known) {
      known = false;
      // An option that exists but does not belong to this command is reported as unknown too, such
      // as --icon given to pack.
      for (const std::string& name : allowed) known = known || name == spelling->second;
    }
    if (!known) {
      *error = "unknown option '" + arg + "'";
      return false;
    }
    const bool flag = std::find(kFlags.begin(), kFlags.end(), spelling->second) != kFlags.end();
    if (!flag && i + 1 >= args.size()) {
      *error = "option '" + arg + "' needs a value";
      return false;
    }
    // The value is taken as it stands, even if it starts with a dash: `-o --long` names an output
    // called "--long". Since -o and --output share one canonical name, giving both counts as a
    // repeat. `arg` still refers to the option after `++i`, so the message names the option and
    // not its value.
    if (!line->options.emplace(spelling->second, flag ? std::string() : args[++i]).second) {
      *error = "option '" + arg + "' given twice";
      return false;
    }
  }
  return true;
}

bool parseCompression(const CommandLine& line, Compression* compression, std::string* error) {
  int* level = &compression->level;
  *level = kDefaultLevel;
  // Set before the early return below, so that --long also works without --level.
  compression->longWindow = line.options.count("long") != 0;
  const auto found = line.options.find("level");
  if (found == line.options.end()) return true;
  const std::string& text = found->second;
  int value = 0;
  // One or two digits are accepted, so "09" gives level 9, while an empty text, "+9" and "009" are
  // refused.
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
  // With too many arguments the message quotes the first surplus one: for `list a b` the expected
  // count is 1, and index 1 is "b".
  if (line.positional.size() != positional) {
    *error = line.positional.size() < positional ? "missing argument" : "unexpected argument '" +
             line.positional[positional] + "'";
    return false;
  }
  // Only presence is tested. Callers rely on it when they later read these options with
  // operator[], which would otherwise insert an empty value.
  for (const std::string& name : required) {
    if (!line.options.count(name)) {
      *error = name == "output" ? "missing -o OUTPUT" : "missing --" + name;
      return false;
    }
  }
  return true;
}

// The full usage text follows the message. `command` is empty when no valid command was found, and
// the prefix is then just "tarvex:".
int usageError(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex" << (command.empty() ? "" : " " + command) << ": " << message << "\n" << kUsage;
  return kExitUsage;
}

// A launcher option's value is wrong: one line, no usage text.
int badValue(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitUsage;
}

// For work that failed although the command line was acceptable, hence the other exit code.
int failure(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitFailed;
}

// The launcher image and the settings from the launcher options; `output` gives the
// version information's original file name. False with a message (a usage error when
// `usage` is set on return).
bool launcherSettings(const CommandLine& line, const fs::path& output, Bytes* image, LauncherSettings* settings,
                      bool* usage, std::string* error) {
  *usage = true;
  // Gives an empty string for an option that is absent as well as for one given empty. Where the
  // difference matters, the code below asks count first.
  const auto option = [&](const char* name) {
    const auto found = line.options.find(name);
    return found == line.options.end() ? std::string() : found->second;
  };
  settings->console = line.options.count("console") != 0;
  VersionInfo& info = settings->version;
  // Each entry points straight into settings->version, so the conversion in the loop writes the
  // text to its final place.
  const struct {
    const char* name;
    std::u16string* text;
  } texts[] = {{"product-name", &info.productName},
               {"company", &info.company},
               {"description", &info.description},
               {"copyright", &info.copyright}};
  for (const auto& t : texts) {
    if (!line.options.count(t.name)) continue;
    // One version option is enough to request version information; texts that were not given keep
    // their initial value.
    settings->hasVersion = true;
    const std::string value = option(t.name);
    if (value.empty() || !utf8ToUtf16(value, t.text)) {
      *error = std::string("--") + t.name + " must be a non-empty text";
      return false;
    }
    // Measured after conversion, in UTF-16 units, so a character outside the basic plane counts as
    // two.
    if (t.text->size() > kMaxVersionText) {
      *error = std::string("--") + t.name + " is longer than " + std::to_string(kMaxVersionText) + " characters";
      return false;
    }
  }
  if (line.options.count("version")) {
    settings->hasVersion = true;
    if (!parseVersion(option("version"), info.version)) {
      *error = "--version must be four numbers from 0 to 65535 joined by dots (like 1.2.3.4), not '" +
               option("version") + "'";
      return false;
    }
  }
  // The original file name is needed only as part of the version information. Without it, the
  // output's name is not checked here.
  if (settings->hasVersion && !leafToUtf16(output, &info.originalFilename)) {
    *error = "the output's name is not valid UTF-8";
    return false;
  }
  *usage = false;
  // From here on a failure concerns the contents or reading of files rather than the wording of an
  // option, so the caller reports it with exit code 1 and not 2.
  if (line.options.count("icon")) {
    Bytes ico;
    const std::string path = option("icon");
    if (!readWholeFile(pathFromUtf8(path), &ico, error)) return false;
    if (!iconResources(ico, &settings->icon, error)) {
      *error = "--icon '" + path + "': " + *error;
      return false;
    }
  }
  fs::path imagePath;
  // The image is loaded last, after the option values have been accepted.
  return locateLauncherImage(option("launcher"), &imagePath, error) && loadLauncherImage(imagePath, image, error);
}

// Writes the launcher around the block file `block` into `output`.
bool writeLauncher(const Bytes& image, const LauncherSettings& settings, const fs::path& block,
                   const fs::path& output, std::string* error) {
  std::error_code ec;
  // The `ec` overload reports a file system error as false instead of throwing, so an inaccessible
  // path gets the same message as a missing one.
  if (!fs::is_regular_file(block, ec)) {
    *error = "block file '" + pathToUtf8(block) + "' does not exist or is not a regular file";
    return false;
  }
  Bytes bytes, launcher;
  // The chain stops at the first failure, so `output` is not touched until the complete launcher
  // exists in memory. The block and the launcher are both held there at once.
  return readWholeFile(block, &bytes, error) &&
         makeLauncher(image, bytes.data(), bytes.size(), settings, &launcher, error) &&
         writeOutput(output, launcher, error);
}

int pack(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  Compression compression;
  // The three checks run in this order and the first failure sets the message. Nothing on disk has
  // been read yet.
  if (!parseArguments(args, {"entry", "output", "level", "long"}, &line, &error) ||
      !expectShape(line, 1, {"entry", "output"}, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("pack", error, err);
  }
  PackPlan plan;
  // writeBlock runs only with a finished plan.
  if (!planPack(pathFromUtf8(line.positional[0]), line.options["entry"], &plan, &error) ||
      !writeBlock(plan, compression, pathFromUtf8(line.options["output"]), &error)) {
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
  std::vector<unsigned char> file;
  if (!readWholeFile(pathFromUtf8(line.positional[0]), &file, &error)) return failure("list", error, err);
  // A launcher executable: the block inside it, found as the launcher finds it. (A block
  // may start with "MZ" as well; only a whole PE header makes the file an executable.)
  uint64_t offset = 0, size = file.size();
  PeLayout pe;
  std::string notPe;
  // A failed parse is not an error here: `notPe` is dropped, and offset 0 with the full size
  // treats the whole file as a block. Once the headers do parse, a launcher without a findable
  // block is a failure.
  if (parsePe(file.data(), file.size(), &pe, &notPe) &&
      !findLauncherBlock(file.data(), file.size(), &offset, &size, &error)) {
    return failure("list", "'" + line.positional[0] + "': " + error, err);
  }
  const unsigned char* block = file.data() + offset;
  const BlockListing listing = inspectBlock(block, size);
  // Printed before the result is checked, so a damaged block still shows its listing ahead of the
  // error.
  printListing(block, listing, out);
  if (!listing.ok) return failure("list", "'" + line.positional[0] + "' " + describeProblem(listing), err);
  return kExitOk;
}

int link(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseArguments(args, withLauncherOptions({"output"}), &line, &error) ||
      !expectShape(line, 1, {"output"}, &error)) {
    return usageError("link", error, err);
  }
  const fs::path output = pathFromUtf8(line.options["output"]);
  Bytes image;
  LauncherSettings settings;
  bool usage = false;
  // `usage` tells a bad option value (exit code 2) from a file that could not be used (exit code
  // 1).
  if (!launcherSettings(line, output, &image, &settings, &usage, &error))
    return usage ? badValue("link", error, err) : failure("link", error, err);
  if (!writeLauncher(image, settings, pathFromUtf8(line.positional[0]), output, &error))
    return failure("link", error, err);
  return kExitOk;
}

int build(const std::vector<std::string>& args, std::ostream& err) {
  CommandLine line;
  std::string error;
  Compression compression;
  if (!parseArguments(args, withLauncherOptions({"entry", "output", "level", "long"}), &line, &error) ||
      !expectShape(line, 1, {"entry", "output"}, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("build", error, err);
  }
  const fs::path output = pathFromUtf8(line.options["output"]);
  Bytes image;
  LauncherSettings settings;
  bool usage = false;
  // Done before planning and compressing, so that a bad option, icon or launcher image ends the
  // command before the slow part starts.
  if (!launcherSettings(line, output, &image, &settings, &usage, &error))
    return usage ? badValue("build", error, err) : failure("build", error, err);
  PackPlan plan;
  if (!planPack(pathFromUtf8(line.positional[0]), line.options["entry"], &plan, &error)) {
    return failure("build", error, err);
  }
  fs::path scratch;
  // Created only after planning has succeeded, so the early returns above leave no directory
  // behind.
  if (!makeTemporaryDirectory("tarvex-build-", &scratch, &error)) return failure("build", error, err);
  const fs::path block = scratch / "block.bin";
  // The block goes through a file so that the same writeLauncher serves link and build. If
  // writeBlock fails, `output` is left alone.
  const bool ok = writeBlock(plan, compression, block, &error) && writeLauncher(image, settings, block, output, &error);
  std::error_code ec;
  // Runs after success and failure alike, which is why the result is kept in `ok` instead of
  // returning early. A failed removal lands in `ec` and changes neither the exit code nor the
  // message in `error`.
  fs::remove_all(scratch, ec);
  return ok ? kExitOk : failure("build", error, err);
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Has to come first, since the next lines read args[0] and step past it.
  if (args.empty()) return usageError("", "no command given", err);
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Only list receives `out`; the other commands print nothing on success.
  if (command == "pack") return pack(rest, err);
  if (command == "list") return list(rest, out, err);
  if (command == "link") return link(rest, err);
  if (command == "build") return build(rest, err);
  // Help that was asked for is a success and goes to `out`, unlike the same text after a usage
  // error.
  if (command == "help" || command == "--help" || command == "-h") {
    out << kUsage;
    return kExitOk;
  }
  return usageError("", "unknown command '" + command + "'", err);
}

}  // namespace tarvex
