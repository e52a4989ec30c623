#include "tools/cli/tool.h"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>

#include "attached_data/image_section.h"
#include "attached_data/launcher_settings.h"
#include "attached_data/target_spec.h"
#include "tools/cli/command_line.h"
#include "tools/checks/dependencies.h"
#include "tools/checks/entry_check.h"
#include "tools/block/extract.h"
#include "tools/block/files.h"
#include "tools/image/link.h"
#include "tools/block/list.h"
#include "tools/block/names.h"
#include "tools/checks/output_check.h"
#include "tools/block/pack.h"
#include "tools/image/pe.h"
#include "tools/image/signing.h"
#include "tools/image/splash.h"
#include "tools/block/plan.h"
#include "tools/cli/report.h"

namespace tarvex {

namespace {

bool parseCompression(const CommandLine& line, Compression* compression, std::string* error) {
  int* level = &compression->level;
  *level = kDefaultLevel;
  compression->longWindow = line.options.count("long") != 0;
  const auto jobs = line.options.find("jobs");
  if (jobs != line.options.end()) {
    unsigned value = 0;
    bool digits = !jobs->second.empty() && jobs->second.size() <= 3;
    for (char c : jobs->second) {
      digits = digits && c >= '0' && c <= '9';
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value < 1 || value > kMaxWorkers) {
      *error = "--jobs must be a whole number from 1 to " + std::to_string(kMaxWorkers) + ", not '" + jobs->second + "'";
      return false;
    }
    compression->workers = value;
  } else {
    compression->workers = std::max(1u, std::min(kMaxWorkers, std::thread::hardware_concurrency()));
  }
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

// For work that could not be done: the same single line as badValue, but with kExitFailed, so that
// a caller can tell it from a mistyped command.
int failure(const std::string& command, const std::string& message, std::ostream& err) {
  err << "tarvex " << command << ": " << message << "\n";
  return kExitFailed;
}

// --sign-command, --resign and --require-signed as the command line gives them. False with a
// usage message.
bool parseSigning(const CommandLine& line, SigningRequest* request, bool* sign, std::string* error) {
  const auto command = line.options.find("sign-command");
  *sign = command != line.options.end();
  request->resign = line.options.count("resign") != 0;
  if (request->resign && !*sign) {
    *error = "--resign needs --sign-command";
    return false;
  }
  return !*sign || parseSignCommand(command->second, &request->command, error);
}

// A private folder for the signed copies, removed with everything in it at the end.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Signs the payload when asked to, then, with --require-signed, refuses it when a PE file of it
// has no signature.
// `signedFiles` gets how many were signed.
bool signAndRequire(const CommandLine& line, bool sign, SigningRequest* request, StagingFolder* staging,
                    PackPlan* plan, size_t* signedFiles, std::string* error) {
  *signedFiles = 0;
  if (sign) {
    if (!makeTemporaryDirectory("tarvex-sign-", &staging->path, error)) return false;
    request->staging = staging->path;
    if (!signPayload(plan, *request, signedFiles, error)) return false;
  }
  if (!line.options.count("require-signed")) return true;
  std::vector<std::u16string> names;
  if (!unsignedFiles(*plan, &names, error)) return false;
  if (names.empty()) return true;
  constexpr size_t kShown = 20;
  *error = std::to_string(names.size()) + (names.size() == 1 ? " PE file" : " PE files") +
           " of the payload carry no signature (--require-signed):";
  for (size_t i = 0; i < names.size() && i < kShown; ++i) *error += "\n  " + displayUtf16(names[i]);
  if (names.size() > kShown) *error += "\n  and " + std::to_string(names.size() - kShown) + " more";
  *error += "\n  sign them with --sign-command CMD, or sign them before packing";
  return false;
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
  // Escaping byte by byte is sound because no byte of a multi-byte UTF-8 character equals a quote
  // or a backslash. The text a\b comes out as "a\\b".
  for (const char c : utf8) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// --target-dir and --cache, checked by the rules that the launcher applies again.
bool placeSettings(const CommandLine& line, LauncherSettings* settings, std::string* error) {
  // --cache is handled before --target-dir because checkTargetSpec takes `hasCache` as an
  // argument. In the other order a target directory would be judged as if no cache had been asked
  // for.
  const auto cache = line.options.find("cache");
  if (cache != line.options.end()) {
    settings->hasCache = true;
    if (!separatorsToBackslash(cache->second, &settings->cacheName)) {
      *error = "--cache must be valid UTF-8";
      return false;
    }
    // The rules are applied to the converted text, the form kept in the settings, while the
    // message quotes what was typed.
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
      // For a bad name part the verdict carries a second status, which tells what is wrong with
      // that part; it is added in parentheses.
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
    uint32_t width = 0, height = 0;
    if (!readWholeFile(pathFromUtf8(path), &file, error)) return false;
    if (!splashSetting(file, &settings->splash, &width, &height, error)) {
      *error = "--splash '" + path + "': " + *error;
      return false;
    }
  }
  return locateLauncherImage(option("launcher"), imagePath, error) && loadLauncherImage(*imagePath, image, error);
}

// What a launcher holds, for its summary line.
struct WrittenLauncher {
  uint64_t size = 0;
  // `figures` may be read only when this is true; printSummary passes a null pointer otherwise,
  // and summaryLine then leaves the figures out.
  bool validBlock = false;
  BlockFigures figures;
};

// Writes the launcher around the block file `block` into `output`.
bool writeLauncher(const Bytes& image, const LauncherSettings& settings, const fs::path& block,
                   const fs::path& output, const SigningRequest* signing, WrittenLauncher* written,
                   std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(block, ec)) {
    *error = "block file '" + pathToUtf8(block) + "' does not exist or is not a regular file";
    return false;
  }
  Bytes bytes, launcher;
  if (!readWholeFile(block, &bytes, error) ||
      !makeLauncher(image, bytes.data(), bytes.size(), settings, &launcher, error) ||
      (signing && !signLauncher(&launcher, pathToUtf8(output), *signing, error)) ||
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
  // The totals are taken from the plan as it stands, so DLLs collected by checkPayload have to be
  // in it already. A null stream turns the drawing off without a separate path through the code.
  ProgressLine progressLine(progress ? &err : nullptr, plan.files.size(), plan.contentSize);
  const bool ok = writeBlock(plan, compression, block, error, figures, progressLine.observer());
  // Wiped before returning, on success and failure alike, so that the summary or error message
  // does not land on a half-drawn line.
  progressLine.finish();
  return ok;
}

// `signedFiles`: the payload's PE files that --sign-command signed; `signedLauncher`: the
// launcher too.
void printSummary(const CommandLine& line, const WrittenLauncher& written, double seconds, std::ostream& out,
                  const std::vector<std::u16string>& added = {}, size_t signedFiles = 0, bool signedLauncher = false) {
  if (line.options.count("quiet")) return;
  out << summaryLine(line.options.at("output"), written.size, written.validBlock ? &written.figures : nullptr,
                     seconds);
  if (!added.empty()) {
    out << "; added from the DLL path:";
    for (size_t i = 0; i < added.size(); ++i) out << (i ? ", " : " ") << displayUtf16(added[i]);
  }
  if (signedFiles || signedLauncher) {
    out << "; signed:";
    if (signedFiles) out << " " << signedFiles << (signedFiles == 1 ? " PE file" : " PE files");
    if (signedLauncher) out << (signedFiles ? " and the launcher" : " the launcher");
  }
  out << "\n";
}

// Returns a reference into `line`, which must outlive its use, or to one static empty list, so
// that callers can loop without asking whether the option was given.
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
  // This skips the look at the entry image as well as the search for DLLs, so `added` stays empty
  // and the plan unchanged.
  if (line.options.count("no-check")) return true;
  // The first planned file is taken to be the entry; the code below relies on that position and
  // does not look for a name.
  const std::string entry = displayUtf16(plan->files[0].name);
  Bytes bytes;
  std::string warning;
  if (!readWholeFile(plan->files[0].source, &bytes, error)) return false;
  if (!checkEntryImage(bytes, entry, error, &warning)) return false;
  if (!warning.empty()) err << "tarvex " << command << ": " << warning << "\n";
  DependencyOptions options;
  options.allowMissing = listOption(line, "allow-missing");
  // Folders given as options go into the search list ahead of those from the environment. One that
  // is not a folder stops the command here, before any DLL is looked for.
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
  // False means that the check itself failed. DLLs that are missing or unusable come back with
  // true, in `report`, and are judged below.
  if (!checkDependencies(plan, options, &report, error)) return false;
  *added = report.added;
  if (report.missing.empty() && report.unusable.empty()) return true;
  *error = "'" + entry + "' cannot start as packed:";
  for (const std::string& chain : report.unusable) *error += "\n  unusable: " + chain;
  // The advice belongs to missing DLLs only. When `unusable` alone has entries, the check still
  // fails, but the message ends after those lines.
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
  // build passes an empty path here because its block does not exist yet and goes to a temporary
  // folder; link passes the block file that the user named.
  if (!block.empty()) inputs.push_back({block, "the block"});
  return inputs;
}

// The payload's files (and what the DLL path added) as inputs an output must not replace.
std::vector<NamedInput> payloadInputs(const PackPlan& plan) {
  // The list is a snapshot of the plan. After checkPayload it has to be made again, or DLLs added
  // from other folders would not be in it.
  std::vector<NamedInput> inputs;
  for (const PlannedFile& file : plan.files) inputs.push_back({file.source, "a payload file"});
  return inputs;
}

int pack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  Compression compression;
  SigningRequest signing;
  bool sign = false;
  if (!parseCommandLine("pack", args, &line, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("pack", error, err);
  }
  if (!parseSigning(line, &signing, &sign, &error)) return badValue("pack", error, err);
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
  StagingFolder staging;
  size_t signedFiles = 0;
  if (!signAndRequire(line, sign, &signing, &staging, &plan, &signedFiles, &error))
    return failure("pack", error, err);
  BlockFigures figures;
  if (!writeBlockShowingProgress(plan, compression, output, progress, err, &figures, &error))
    return failure("pack", error, err);
  WrittenLauncher written;  // the block's own figures and size
  std::error_code ec;
  written.size = fs::file_size(output, ec);
  written.validBlock = true;
  written.figures = figures;
  printSummary(line, written, secondsSince(start), out, added, signedFiles);
  return kExitOk;
}

// A signature for a listing line: "signed by SUBJECT", or "not signed".
std::string signatureText(const SignatureFacts& facts) {
  if (!facts.present) return "not signed";
  return facts.subject.empty() ? "signed (signer not readable)" : "signed by " + facts.subject;
}

// The same as a JSON value: {"signed": false} or {"signed": true, "subject": "..."/null}.
std::string signatureJson(const SignatureFacts& facts) {
  if (!facts.present) return "{\"signed\": false}";
  return std::string("{\"signed\": true, \"subject\": ") +
         (facts.subject.empty() ? std::string("null") : jsonString(facts.subject)) + "}";
}

std::string versionText(const uint16_t v[4]) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

// What a launcher says beyond its files, for `tarvex list`: its manifest and windowed
// settings, its other settings, version information, icon and signature, a line each. The
// manifest's texts are shown as they stand only where they hold no control character: a
// launcher's manifest may come from anyone, and the lines reach a terminal or a CI log.
std::vector<std::string> launcherLines(const LauncherFacts& facts) {
  std::string text = "launcher: execution level " + displayUtf8(facts.manifest.executionLevel) + ", DPI awareness " +
                     displayUtf8(facts.manifest.dpiAwareness) + ", code page " + displayUtf8(facts.manifest.codePage);
  if (facts.consoleHiding != attached_format::ConsoleHiding::None)
    text += std::string(", console ") + consoleHidingName(facts.consoleHiding);
  if (facts.hasSplash)
    text += ", start-up image " + std::to_string(facts.splashWidth) + " x " + std::to_string(facts.splashHeight);
  text += facts.settings.noWildcards ? ", wildcards passed on as typed" : ", wildcards expanded";
  std::vector<std::string> lines{text};
  const ShownSettings& shown = facts.settings;
  if (shown.hasTargetDir) lines.push_back("target directory: " + displayUtf16(shown.targetDir));
  if (shown.hasCache) lines.push_back("cache: " + displayUtf16(shown.cacheName) + ", key " + shown.key);
  if (facts.hasVersion) {
    std::string version = "version: " + versionText(facts.version.fileVersion);
    for (const auto& entry : facts.version.strings)
      if (entry.first != u"FileVersion" && entry.first != u"ProductVersion")
        version += ", " + displayUtf16(entry.first) + " \"" + displayUtf16(entry.second) + "\"";
    lines.push_back(version);
  }
  if (!facts.icon.empty()) {
    std::string icon = "icon: " + std::to_string(facts.icon.size()) + (facts.icon.size() == 1 ? " image" : " images");
    for (size_t i = 0; i < facts.icon.size(); ++i)
      icon += (i ? ", " : " (") + std::to_string(facts.icon[i].width) + " x " + std::to_string(facts.icon[i].height) +
              " " + std::to_string(facts.icon[i].bitCount) + "-bit" + (i + 1 == facts.icon.size() ? ")" : "");
    lines.push_back(icon);
  }
  lines.push_back("launcher signature: " + signatureText(facts.signature));
  return lines;
}

// The same as the members of the listing's "launcher" object.
JsonMembers launcherJson(const LauncherFacts& facts) {
  std::string version = "null";
  if (facts.hasVersion) {
    version = "{\"fileVersion\": \"" + versionText(facts.version.fileVersion) + "\", \"strings\": {";
    for (size_t i = 0; i < facts.version.strings.size(); ++i)
      version += (i ? ", " : "") + jsonText(facts.version.strings[i].first) + ": " +
                 jsonText(facts.version.strings[i].second);
    version += "}}";
  }
  std::string icon = "null";
  if (!facts.icon.empty()) {
    icon = "[";
    for (size_t i = 0; i < facts.icon.size(); ++i)
      icon += std::string(i ? ", " : "") + "{\"width\": " + std::to_string(facts.icon[i].width) +
              ", \"height\": " + std::to_string(facts.icon[i].height) +
              ", \"bitCount\": " + std::to_string(facts.icon[i].bitCount) + "}";
    icon += "]";
  }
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
                                            : std::string("null")},
          {"version", version},
          {"icon", icon},
          {"signature", signatureJson(facts.signature)}};
}

// The signature of every PE file of a block, found while the block is checked.
struct BlockSignatures {
  StreamedSignature scan;
  std::vector<bool> pe;  // by entry
  std::vector<SignatureFacts> facts;

  static bool start(void* context, size_t) {
    static_cast<BlockSignatures*>(context)->scan.start();
    return true;
  }
  static bool bytes(void* context, const unsigned char* data, size_t size) {
    static_cast<BlockSignatures*>(context)->scan.add(data, size);
    return true;
  }
  static bool end(void* context, size_t) {
    BlockSignatures* self = static_cast<BlockSignatures*>(context);
    SignatureFacts facts;
    self->pe.push_back(self->scan.finish(&facts));
    self->facts.push_back(facts);
    return true;
  }
  ContentObserver observer() {
    ContentObserver o;
    o.fileStart = start;
    o.fileBytes = bytes;
    o.fileEnd = end;
    o.context = this;
    return o;
  }
};

// The listing's lines about the PE files' signatures, after its summary.
void printSignatures(const unsigned char* block, const BlockListing& listing, const BlockSignatures& signatures,
                     std::ostream& out) {
  size_t files = 0, signedFiles = 0;
  for (size_t i = 0; i < signatures.pe.size(); ++i) {
    files += signatures.pe[i];
    signedFiles += signatures.pe[i] && signatures.facts[i].present;
  }
  if (files == 0) return;
  out << "PE files: " << files << ", " << signedFiles << " signed\n";
  for (size_t i = 0; i < signatures.pe.size(); ++i)
    if (signatures.pe[i])
      out << "  " << signatureText(signatures.facts[i]) << ": " << displayUtf16(entryName(block, listing.entries[i]))
          << "\n";
}

// The members that each file of the JSON listing gets: its signature, or null for a file that
// is not a PE (or was not reached).
std::vector<std::string> signatureMembers(const BlockListing& listing, const BlockSignatures& signatures) {
  std::vector<std::string> members(listing.entries.size(), "null");
  for (size_t i = 0; i < signatures.pe.size() && i < members.size(); ++i)
    if (signatures.pe[i]) members[i] = signatureJson(signatures.facts[i]);
  return members;
}

// The block of FILE (a block, or a launcher whose block is found as the launcher finds it),
// and the launcher's facts when it is one. False with a message naming FILE.
bool loadBlockFile(const std::string& name, Bytes* file, uint64_t* offset, uint64_t* size, bool* launcher,
                   LauncherFacts* facts, std::string* error) {
  if (!readWholeFile(pathFromUtf8(name), file, error)) return false;
  // A block may start with "MZ" as well; only a whole PE header makes the file an executable.
  *offset = 0;
  *size = file->size();
  PeLayout pe;
  std::string notPe;
  *launcher = parsePe(file->data(), file->size(), &pe, &notPe);
  if (*launcher && (!findLauncherBlock(file->data(), file->size(), offset, size, error) ||
                    !readLauncherFacts(file->data(), file->size(), facts, error))) {
    *error = "'" + name + "': " + *error;
    return false;
  }
  return true;
}

int list(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandLine line;
  std::string error;
  if (!parseCommandLine("list", args, &line, &error)) {
    return usageError("list", error, err);
  }
  // With --json every FILE gets its document, also one in which no block is found.
  const bool json = line.options.count("json") != 0;
  Bytes file;
  uint64_t offset = 0, size = 0;
  bool launcher = false;
  LauncherFacts facts;
  if (!loadBlockFile(line.positional[0], &file, &offset, &size, &launcher, &facts, &error)) {
    if (json) printProblemJson(error, out);
    return failure("list", error, err);
  }
  const unsigned char* block = file.data() + offset;
  BlockSignatures signatures;
  const ContentObserver observer = signatures.observer();
  const BlockListing listing = inspectBlock(block, size, &observer);
  if (json) {
    printListingJson(block, listing, out, launcher ? launcherJson(facts) : JsonMembers(),
                     signatureMembers(listing, signatures));
  } else {
    // The files first, then what the launcher says about itself.
    printListing(block, listing, out);
    printSignatures(block, listing, signatures, out);
    if (launcher)
      for (const std::string& text : launcherLines(facts)) out << text << "\n";
  }
  if (!listing.ok) return failure("list", "'" + line.positional[0] + "' " + describeProblem(listing), err);
  return kExitOk;
}

int extract(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  if (!parseCommandLine("extract", args, &line, &error)) return usageError("extract", error, err);
  Bytes file;
  uint64_t offset = 0, size = 0;
  bool launcher = false;
  LauncherFacts facts;
  if (!loadBlockFile(line.positional[0], &file, &offset, &size, &launcher, &facts, &error))
    return failure("extract", error, err);
  ExtractFigures figures;
  const std::string dir = line.options["output"];
  if (!extractBlock(file.data() + offset, size, pathFromUtf8(dir), &figures, &error))
    return failure("extract", "'" + line.positional[0] + "': " + error, err);
  if (!line.options.count("quiet")) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", secondsSince(start));
    out << dir << ": " << figures.files << (figures.files == 1 ? " file, " : " files, ") << figures.bytes
        << " bytes from '" << line.positional[0] << "' in " << seconds << " s\n";
  }
  return kExitOk;
}

int link(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  SigningRequest signing;
  bool sign = false;
  if (!parseCommandLine("link", args, &line, &error)) {
    return usageError("link", error, err);
  }
  if (!parseSigning(line, &signing, &sign, &error)) return badValue("link", error, err);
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
  StagingFolder staging;
  if (sign && !makeTemporaryDirectory("tarvex-sign-", &staging.path, &error)) return failure("link", error, err);
  signing.staging = staging.path;
  if (!writeLauncher(image, settings, pathFromUtf8(line.positional[0]), output, sign ? &signing : nullptr, &written,
                     &error))
    return failure("link", error, err);
  printSummary(line, written, secondsSince(start), out, {}, 0, sign);
  return kExitOk;
}

int build(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  const auto start = std::chrono::steady_clock::now();
  CommandLine line;
  std::string error;
  Compression compression;
  SigningRequest signing;
  bool sign = false;
  if (!parseCommandLine("build", args, &line, &error) || !parseCompression(line, &compression, &error)) {
    return usageError("build", error, err);
  }
  if (!parseSigning(line, &signing, &sign, &error)) return badValue("build", error, err);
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
  StagingFolder staging;
  size_t signedFiles = 0;
  if (!signAndRequire(line, sign, &signing, &staging, &plan, &signedFiles, &error))
    return failure("build", error, err);
  fs::path scratch;
  if (!makeTemporaryDirectory("tarvex-build-", &scratch, &error)) return failure("build", error, err);
  const fs::path block = scratch / "block.bin";
  bool ok = writeBlockShowingProgress(plan, compression, block, progress, err, nullptr, &error);
  WrittenLauncher written;
  ok = ok && writeLauncher(image, settings, block, output, sign ? &signing : nullptr, &written, &error);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (!ok) return failure("build", error, err);
  printSummary(line, written, secondsSince(start), out, added, signedFiles, sign);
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
  // An image that is absent or unusable is part of the answer here, not a failure: the reason is
  // printed among the versions and the command still returns kExitOk.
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
  // The macro is fixed when the tool is compiled, the function answers for the library in use at
  // run time; with a shared zstd the two can differ. Wrapping one in std::string compares the
  // characters, not the pointers.
  if (std::string(ZSTD_versionString()) != ZSTD_VERSION_STRING) out << " (running with " << ZSTD_versionString() << ")";
  out << "\n";
  return kExitOk;
}

int help(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    printUsage(out);
    return kExitOk;
  }
  // `args[0]` is safe to read because the empty case has returned above. The message then depends
  // on the count: one argument means an unknown command, more than one means too many.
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
  if (command == "extract") return extract(rest, out, err);
  if (command == "link") return link(rest, out, err);
  if (command == "build") return build(rest, out, err, progress);
  if (command == "version" || command == "--version") return version(rest, out, err);
  return usageError("", "unknown command '" + command + "'", err);
}

}  // namespace tarvex
