#include "tools/cli/tool.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <system_error>

#include "attached_data/image_section.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/target_spec.h"
#include "tools/cli/command_line.h"
#include "tools/checks/dependencies.h"
#include "tools/checks/entry_check.h"
#include "tools/block/files.h"
#include "tools/image/link.h"
#include "tools/block/list.h"
#include "tools/block/names.h"
#include "tools/checks/output_check.h"
#include "tools/block/pack.h"
#include "tools/image/pe.h"
#include "tools/image/splash.h"
#include "tools/block/plan.h"
#include "tools/cli/report.h"

namespace tarvex {

namespace {

bool parseCompression(const CommandLine& line, Compression* compression, std::string* error) {
  int* level = &compression->level;
  *level = kDefaultLevel;
  compression->longWindow = line.options.count("long") != 0;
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

// The message, then the command's own usage (all of it when there is no command).
int usageError(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex" << (command.empty() ? "" : " " + command) << ": " << message << "\n";
  if (isCommand(command)) {
    printCommandHelp(command, err);
  } else {
    printUsage(err);
  }
  return kExitUsage;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A launcher option's value is wrong: one line, no usage text.
int badValue(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitUsage;
}

int failure(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitFailed;
}

// A spec or NAME as typed: UTF-8, with "/" or "\\" between parts; "\\" in what is stored.
bool separatorsToBackslash(const std::string& value, std::u16string* text) {
  if (!utf8ToUtf16(value, text)) return false;
  std::replace(text->begin(), text->end(), u'/', u'\\');
  return true;
}

// A JSON string of UTF-16 text that the tool checked (no lone surrogates).
std::string jsonText(const std::u16string& text) {
  std::string utf8;
  utf16ToUtf8(text, &utf8);
  std::string quoted = "\"";
  for (const char c : utf8) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// --target-dir and --cache, checked by the rules that the launcher applies again.
bool placeSettings(const CommandLine& line, LauncherSettings* settings, std::string* error) {
  const auto cache = line.options.find("cache");
  if (cache != line.options.end()) {
    settings->hasCache = true;
    if (!separatorsToBackslash(cache->second, &settings->cacheName)) {
      *error = "--cache must be valid UTF-8";
      return false;
    }
    const attached_format::NameVerdict verdict =
        attached_format::checkCacheName(settings->cacheName.data(), settings->cacheName.size());
    if (verdict.status != attached_format::NameStatus::Ok) {
      *error = "--cache '" + cache->second + "': " + attached_format::describe(verdict.status);
      return false;
    }
  }
  const auto spec = line.options.find("target-dir");
  if (spec != line.options.end()) {
    settings->hasTargetDir = true;
    if (!separatorsToBackslash(spec->second, &settings->targetDir)) {
      *error = "--target-dir must be valid UTF-8";
      return false;
    }
    const attached_format::SpecVerdict verdict =
        attached_format::checkTargetSpec(settings->targetDir.data(), settings->targetDir.size(), settings->hasCache);
    if (verdict.status != attached_format::SpecStatus::Ok) {
      *error = "--target-dir '" + spec->second + "': " + attached_format::describe(verdict.status);
      if (verdict.status == attached_format::SpecStatus::BadNamePart)
        *error += std::string(" (") + attached_format::describe(verdict.nameStatus) + ")";
      return false;
    }
  }
  return true;
}

// The launcher image and the settings from the launcher options; `output` gives the
// version information's original file name. False with a message (a usage error when
// `usage` is set on return).
bool launcherSettings(const CommandLine& line, const fs::path& output, Bytes* image, fs::path* imagePath,
                      LauncherSettings* settings, bool* usage, std::string* error) {
  *usage = true;
  const auto option = [&](const char* name) {
    const auto found = line.options.find(name);
    return found == line.options.end() ? std::string() : found->second;
  };
  settings->console = line.options.count("console") != 0;
  settings->noWildcards = line.options.count("no-wildcards") != 0;
  settings->manifest.requireAdministrator = line.options.count("uac-admin") != 0;
  settings->manifest.utf8 = line.options.count("utf8") != 0;
  if (line.options.count("hide-console")) {
    if (!parseConsoleHiding(option("hide-console"), &settings->consoleHiding)) {
      *error = "--hide-console must be hide-early, hide-late, minimize-early or minimize-late, not '" +
               option("hide-console") + "'";
      return false;
    }
    if (!settings->console) {
      *error = "--hide-console needs --console: a launcher of the GUI subsystem has no console to hide";
      return false;
    }
  }
  if (line.options.count("dpi-aware") && !parseDpiMode(option("dpi-aware"), &settings->manifest.dpi)) {
    *error = "--dpi-aware must be unaware, system, per-monitor or per-monitor-v2, not '" + option("dpi-aware") + "'";
    return false;
  }
  VersionInfo& info = settings->version;
  const struct {
    const char* name;
    std::u16string* text;
  } texts[] = {{"product-name", &info.productName},
               {"company", &info.company},
               {"description", &info.description},
               {"copyright", &info.copyright}};
  for (const auto& t : texts) {
    if (!line.options.count(t.name)) continue;
    settings->hasVersion = true;
    const std::string value = option(t.name);
    if (value.empty() || !utf8ToUtf16(value, t.text)) {
      *error = std::string("--") + t.name + " must be a non-empty text";
      return false;
    }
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
  if (!placeSettings(line, settings, error)) return false;
  if (settings->hasVersion && !leafToUtf16(output, &info.originalFilename)) {
    *error = "the output's name is not valid UTF-8";
    return false;
  }
  *usage = false;
  if (line.options.count("icon")) {
    Bytes ico;
    const std::string path = option("icon");
    if (!readWholeFile(pathFromUtf8(path), &ico, error)) return false;
    if (!iconResources(ico, &settings->icon, error)) {
      *error = "--icon '" + path + "': " + *error;
      return false;
    }
  }
  if (line.options.count("splash")) {
    Bytes file;
    const std::string path = option("splash");
    Resource resource;
    uint32_t width = 0, height = 0;
    if (!readWholeFile(pathFromUtf8(path), &file, error)) return false;
    if (!splashResource(file, &resource, &width, &height, error)) {
      *error = "--splash '" + path + "': " + *error;
      return false;
    }
    settings->splash.push_back(std::move(resource));
  }
  return locateLauncherImage(option("launcher"), imagePath, error) && loadLauncherImage(*imagePath, image, error);
}

// What a launcher holds, for its summary line.
struct WrittenLauncher {
  uint64_t size = 0;
  bool validBlock = false;
  BlockFigures figures;
};

// Writes the launcher around the block file `block` into `output`.
bool writeLauncher(const Bytes& image, const LauncherSettings& settings, const fs::path& block,
                   const fs::path& output, WrittenLauncher* written, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(block, ec)) {
    *error = "block file '" + pathToUtf8(block) + "' does not exist or is not a regular file";
    return false;
  }
  Bytes bytes, launcher;
  if (!readWholeFile(block, &bytes, error) ||
      !makeLauncher(image, bytes.data(), bytes.size(), settings, &launcher, error) ||
      !writeOutput(output, launcher, error)) {
    return false;
  }
  written->size = launcher.size();
  written->validBlock = blockFigures(bytes.data(), bytes.size(), &written->figures);
  return true;
}

// writeBlock with a progress line on `err` when `progress` is set. `figures` may be null.
bool writeBlockShowingProgress(const PackPlan& plan, const Compression& compression, const fs::path& block,
                               bool progress, std::ostream& err, BlockFigures* figures, std::string* error) {
  ProgressLine progressLine(progress ? &err : nullptr, plan.files.size(), plan.contentSize);
  const bool ok = writeBlock(plan, compression, block, error, figures, progressLine.observer());
  progressLine.finish();
  return ok;
}

void printSummary(const CommandLine& line, const WrittenLauncher& written, double seconds, std::ostream& out,
                  const std::vector<std::u16string>& added = {}) {
  if (line.options.count("quiet")) return;
  out << summaryLine(line.options.at("output"), written.size, written.validBlock ? &written.figures : nullptr,
                     seconds);
  if (!added.empty()) {
    out << "; added from the DLL path:";
    for (size_t i = 0; i < added.size(); ++i) out << (i ? ", " : " ") << displayUtf16(added[i]);
  }
  out << "\n";
}

const std::vector<std::string>& listOption(const CommandLine& line, const char* name) {
  static const std::vector<std::string> kNone;
  const auto found = line.lists.find(name);
  return found == line.lists.end() ? kNone : found->second;
}

// Before packing: the entry must be a DLL the launcher can start, and every DLL it needs must
// be in the payload where the child's loader looks, part of Windows, waived with
// --allow-missing, or collected from the DLL path (added to `plan` and named in `added`).
// A warning about the entry goes to `err` at once. False with the message in `error`.
bool checkPayload(const CommandLine& line, PackPlan* plan, std::vector<std::u16string>* added, std::ostream& err,
                  const std::string& command, std::string* error) {
  if (line.options.count("no-check")) return true;
  const std::string entry = displayUtf16(plan->files[0].name);
  Bytes bytes;
  std::string warning;
  if (!readWholeFile(plan->files[0].source, &bytes, error)) return false;
  if (!checkEntryImage(bytes, entry, error, &warning)) return false;
  if (!warning.empty()) err << "tarvex " << command << ": " << warning << "\n";
  DependencyOptions options;
  options.allowMissing = listOption(line, "allow-missing");
  for (const std::string& folder : listOption(line, "dll-path")) {
    std::error_code ec;
    if (!fs::is_directory(pathFromUtf8(folder), ec)) {
      *error = "--dll-path '" + folder + "' is not a folder";
      return false;
    }
    options.searchFolders.push_back(pathFromUtf8(folder));
  }
  // TARVEX_DLL_PATH, like PATH, may name folders that are gone: they hold nothing.
  for (const fs::path& folder : dllPathFromEnvironment()) options.searchFolders.push_back(folder);
  DependencyReport report;
  if (!checkDependencies(plan, options, &report, error)) return false;
  *added = report.added;
  if (report.missing.empty() && report.unusable.empty()) return true;
  *error = "'" + entry + "' cannot start as packed:";
  for (const std::string& chain : report.unusable) *error += "\n  unusable: " + chain;
  if (!report.missing.empty()) {
    *error += "\n  these DLLs are neither in the payload where the loader looks nor part of Windows:";
    for (const std::string& chain : report.missing) *error += "\n    " + chain;
    if (report.missingNotShown)
      *error += "\n    and " + std::to_string(report.missingNotShown) + " more missing DLLs";
    *error += "\n  put them beside the entry, collect them with --dll-path DIR, or waive one the target machines "
              "have with --allow-missing NAME";
  }
  return false;
}

// The launcher image, the icon and the block (when not empty) as inputs of link and build.
std::vector<NamedInput> launcherInputs(const CommandLine& line, const fs::path& image, const fs::path& block) {
  std::vector<NamedInput> inputs{{image, "the launcher image"}};
  const auto icon = line.options.find("icon");
  if (icon != line.options.end()) inputs.push_back({pathFromUtf8(icon->second), "the icon"});
  const auto splash = line.options.find("splash");
  if (splash != line.options.end()) inputs.push_back({pathFromUtf8(splash->second), "the start-up image"});
  if (!block.empty()) inputs.push_back({block, "the block"});
  return inputs;
}

// The payload's files (and what the DLL path added) as inputs an output must not replace.
std::vector<NamedInput> payloadInputs(const PackPlan& plan) {
  std::vector<NamedInput> inputs;
  for (const PlannedFile& file : plan.files) inputs.push_back({file.source, "a payload file"});
  return inputs;
}

int pack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  Compression compression;
  if (!parseCommandLine("pack", args, &line, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("pack", error, err);
  }
  PackPlan plan;
  const fs::path dir = pathFromUtf8(line.positional[0]);
  if (!planPack(dir, line.options["entry"], listOption(line, "exclude"), &plan, &error)) {
    return failure("pack", error, err);
  }
  const fs::path output = pathFromUtf8(line.options["output"]);
  std::vector<std::u16string> added;
  if (!checkOutputPath(output, payloadInputs(plan), dir, &error) ||
      !checkPayload(line, &plan, &added, err, "pack", &error) ||
      !checkOutputPath(output, payloadInputs(plan), fs::path(), &error))
    return failure("pack", error, err);
  BlockFigures figures;
  if (!writeBlockShowingProgress(plan, compression, output, progress, err, &figures, &error))
    return failure("pack", error, err);
  WrittenLauncher written;  // the block's own figures and size
  std::error_code ec;
  written.size = fs::file_size(output, ec);
  written.validBlock = true;
  written.figures = figures;
  printSummary(line, written, secondsSince(start), out, added);
  return kExitOk;
}

// What a launcher's manifest and settings say, for `tarvex list`: one line of text. The
// manifest's texts are shown as they stand only where they hold no control character: a
// launcher's manifest may come from anyone, and the line reaches a terminal or a CI log.
std::string launcherLine(const LauncherFacts& facts) {
  std::string text = "launcher: execution level " + displayUtf8(facts.manifest.executionLevel) + ", DPI awareness " +
                     displayUtf8(facts.manifest.dpiAwareness) + ", code page " + displayUtf8(facts.manifest.codePage);
  if (facts.consoleHiding != attached_format::ConsoleHiding::None)
    text += std::string(", console ") + consoleHidingName(facts.consoleHiding);
  if (facts.hasSplash)
    text += ", start-up image " + std::to_string(facts.splashWidth) + " x " + std::to_string(facts.splashHeight);
  text += facts.settings.noWildcards ? ", wildcards passed on as typed" : ", wildcards expanded";
  return text;
}

// The same as the members of the listing's "launcher" object.
JsonMembers launcherJson(const LauncherFacts& facts) {
  return {{"executionLevel", jsonString(facts.manifest.executionLevel)},
          {"dpiAwareness", jsonString(facts.manifest.dpiAwareness)},
          {"codePage", jsonString(facts.manifest.codePage)},
          {"hideConsole", facts.consoleHiding == attached_format::ConsoleHiding::None
                              ? std::string("null")
                              : jsonString(consoleHidingName(facts.consoleHiding))},
          {"splash", facts.hasSplash ? "{\"width\": " + std::to_string(facts.splashWidth) +
                                           ", \"height\": " + std::to_string(facts.splashHeight) + "}"
                                     : std::string("null")},
          {"wildcards", facts.settings.noWildcards ? "false" : "true"},
          {"targetDirectory", facts.settings.hasTargetDir ? jsonText(facts.settings.targetDir) : std::string("null")},
          {"cache", facts.settings.hasCache ? "{\"name\": " + jsonText(facts.settings.cacheName) + ", \"key\": \"" +
                                                  facts.settings.key + "\"}"
                                            : std::string("null")}};
}

int list(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseCommandLine("list", args, &line, &error)) {
    return usageError("list", error, err);
  }
  // With --json every FILE gets its document, also one in which no block is found.
  const bool json = line.options.count("json") != 0;
  std::vector<unsigned char> file;
  if (!readWholeFile(pathFromUtf8(line.positional[0]), &file, &error)) {
    if (json) printProblemJson(error, out);
    return failure("list", error, err);
  }
  // A launcher executable: the block inside it, found as the launcher finds it. (A block
  // may start with "MZ" as well; only a whole PE header makes the file an executable.)
  uint64_t offset = 0, size = file.size();
  PeLayout pe;
  std::string notPe;
  const bool launcher = parsePe(file.data(), file.size(), &pe, &notPe);
  if (launcher && !findLauncherBlock(file.data(), file.size(), &offset, &size, &error)) {
    if (json) printProblemJson("'" + line.positional[0] + "': " + error, out);
    return failure("list", "'" + line.positional[0] + "': " + error, err);
  }
  LauncherFacts facts;
  if (launcher && !readLauncherFacts(file.data(), file.size(), &facts, &error)) {
    if (json) printProblemJson("'" + line.positional[0] + "': " + error, out);
    return failure("list", "'" + line.positional[0] + "': " + error, err);
  }
  // The launcher's settings, above its files.
  if (!json) {
    const ShownSettings& shown = facts.settings;
    if (shown.hasTargetDir) out << "target directory: " << displayUtf16(shown.targetDir) << "\n";
    if (shown.hasCache) out << "cache: " << displayUtf16(shown.cacheName) << ", key " << shown.key << "\n";
  }
  const unsigned char* block = file.data() + offset;
  const BlockListing listing = inspectBlock(block, size);
  if (json) {
    printListingJson(block, listing, out, launcher ? launcherJson(facts) : JsonMembers());
  } else {
    printListing(block, listing, out);
    if (launcher) out << launcherLine(facts) << "\n";
  }
  if (!listing.ok) return failure("list", "'" + line.positional[0] + "' " + describeProblem(listing), err);
  return kExitOk;
}

int link(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  if (!parseCommandLine("link", args, &line, &error)) {
    return usageError("link", error, err);
  }
  const fs::path output = pathFromUtf8(line.options["output"]);
  Bytes image;
  fs::path imagePath;
  LauncherSettings settings;
  bool usage = false;
  if (!launcherSettings(line, output, &image, &imagePath, &settings, &usage, &error))
    return usage ? badValue("link", error, err) : failure("link", error, err);
  if (!checkOutputPath(output, launcherInputs(line, imagePath, pathFromUtf8(line.positional[0])), fs::path(), &error))
    return failure("link", error, err);
  WrittenLauncher written;
  if (!writeLauncher(image, settings, pathFromUtf8(line.positional[0]), output, &written, &error))
    return failure("link", error, err);
  printSummary(line, written, secondsSince(start), out);
  return kExitOk;
}

int build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  Compression compression;
  if (!parseCommandLine("build", args, &line, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("build", error, err);
  }
  const fs::path output = pathFromUtf8(line.options["output"]);
  Bytes image;
  fs::path imagePath;
  LauncherSettings settings;
  bool usage = false;
  if (!launcherSettings(line, output, &image, &imagePath, &settings, &usage, &error))
    return usage ? badValue("build", error, err) : failure("build", error, err);
  PackPlan plan;
  const fs::path dir = pathFromUtf8(line.positional[0]);
  if (!planPack(dir, line.options["entry"], listOption(line, "exclude"), &plan, &error)) {
    return failure("build", error, err);
  }
  std::vector<std::u16string> added;
  std::vector<NamedInput> inputs = launcherInputs(line, imagePath, fs::path());
  if (!checkOutputPath(output, inputs, dir, &error) || !checkPayload(line, &plan, &added, err, "build", &error))
    return failure("build", error, err);
  const std::vector<NamedInput> files = payloadInputs(plan);
  inputs.insert(inputs.end(), files.begin(), files.end());
  if (!checkOutputPath(output, inputs, fs::path(), &error)) return failure("build", error, err);
  fs::path scratch;
  if (!makeTemporaryDirectory("tarvex-build-", &scratch, &error)) return failure("build", error, err);
  const fs::path block = scratch / "block.bin";
  bool ok = writeBlockShowingProgress(plan, compression, block, progress, err, nullptr, &error);
  WrittenLauncher written;
  ok = ok && writeLauncher(image, settings, block, output, &written, &error);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!ok) return failure("build", error, err);
  printSummary(line, written, secondsSince(start), out, added);
  return kExitOk;
}

// The tool's version, the launcher image's (found as link finds it) and zstd's.
int version(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseCommandLine("version", args, &line, &error)) {
    return usageError("version", error, err);
  }
  out << "tarvex " << kToolVersion << "\n";
  const auto found = line.options.find("launcher");
  fs::path imagePath;
  Bytes image;
  if (!locateLauncherImage(found == line.options.end() ? std::string() : found->second, &imagePath, &error)) {
    out << "launcher image: none found (" << error << ")\n";
  } else if (!loadLauncherImage(imagePath, &image, &error)) {
    out << "launcher image: not usable: " << error << "\n";
  } else {
    out << "launcher image: " << pathToUtf8(imagePath) << ", block descriptor version "
        << attached_format::kDescriptorVersion << ", launcher settings version " << attached_format::kSettingsVersion
        << "\n";
  }
  out << "zstd " << ZSTD_VERSION_STRING;
  if (std::string(ZSTD_versionString()) != ZSTD_VERSION_STRING) out << " (running with " << ZSTD_versionString() << ")";
  out << "\n";
  return kExitOk;
}

int help(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    printUsage(out);
    return kExitOk;
  }
  if (args.size() != 1 || !isCommand(args[0])) {
    return usageError("help",
                      args.size() == 1 ? "unknown command '" + args[0] + "'; the commands are " + commandNames()
                                       : "one command at most",
                      err);
  }
  printCommandHelp(args[0], out);
  return kExitOk;
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  if (args.empty()) return usageError("", "no command given", err);
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "--help" || command == "-h") return help(rest, out, err);
  // COMMAND --help, wherever an option may stand among the command's arguments.
  if (isCommand(command) && asksForHelp(command, rest)) {
    printCommandHelp(command, out);
    return kExitOk;
  }
  if (command == "pack") return pack(rest, out, err, progress);
  if (command == "list") return list(rest, out, err);
  if (command == "link") return link(rest, out, err);
  if (command == "build") return build(rest, out, err, progress);
  if (command == "version" || command == "--version") return version(rest, out, err);
  return usageError("", "unknown command '" + command + "'", err);
}

}  // namespace tarvex
