#include "tools/image/signing.h"

#include <cerrno>
#include <system_error>

#include "tools/block/files.h"
#include "tools/block/names.h"
#include "tools/image/authenticode.h"

namespace tarvex {

namespace {

// What a command printed, as part of one line: blanks and line ends collapsed, cut short.
std::string oneLine(const std::string& output) {
  constexpr size_t kShown = 400;
  std::string line;
  bool blank = false;
  for (const char c : output) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (line.size() >= kShown) return line + "...";
  }
  return line.empty() ? "no output" : line;
}

bool writeNewFile(const fs::path& path, const Bytes& bytes, std::string* error) {
  std::FILE* file = openFile(path, "wb");
  if (!file) {
    *error = "cannot create '" + pathToUtf8(path) + "': " + errnoText(errno);
    return false;
  }
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) {
    *error = "cannot write '" + pathToUtf8(path) + "'";
    return false;
  }
  return true;
}

// Whether the file starts with "MZ", read from its first two bytes alone.
bool startsWithMz(const fs::path& path, bool* mz, std::string* error) {
  std::FILE* file = openFile(path, "rb");
  if (!file) {
    *error = "cannot open '" + pathToUtf8(path) + "': " + errnoText(errno);
    return false;
  }
  unsigned char head[2] = {0, 0};
  *mz = std::fread(head, 1, 2, file) == 2 && head[0] == 'M' && head[1] == 'Z';
  std::fclose(file);
  return true;
}

// Runs the command on a copy of `original` in `folder` (made here) under the name `leaf`, and
// checks what it wrote. `shown` names the file in messages. The copy lies in folder/in, the
// signed file goes to folder/out (for {file}: the copy itself), and what the command prints
// beside the folder, so that no name of a file collides with them.
bool signOne(const Bytes& original, const fs::path& folder, const fs::path& leaf, const std::string& shown,
             const SigningRequest& request, Bytes* signedBytes, fs::path* signedPath, std::string* error) {
  std::error_code ec;
  const fs::path inFolder = folder / "in", outFolder = folder / "out";
  if (!fs::create_directory(folder, ec) || !fs::create_directory(inFolder, ec) ||
      (!request.command.inPlace && !fs::create_directory(outFolder, ec))) {
    *error = "cannot create '" + pathToUtf8(folder) + "': " + ec.message();
    return false;
  }
  const fs::path in = inFolder / leaf;
  const fs::path out = request.command.inPlace ? in : outFolder / leaf;
  if (!writeNewFile(in, original, error)) return false;
  const std::vector<std::string> arguments = signArguments(request.command, in, out);
  CommandRun run;
  fs::path capture = folder;
  capture += ".output";
  if (!runCommand(arguments, capture, &run, error)) return false;
  const std::string prefix = "signing '" + shown + "' failed: ";
  if (!run.started) {
    *error = prefix + "cannot start '" + arguments[0] + "': " + run.startError;
    return false;
  }
  const std::string said = " (" + arguments[0] + ", exit code " + std::to_string(run.exitCode) + ": " +
                           oneLine(run.output) + ")";
  if (run.exitCode != 0) {
    *error = prefix + "the command failed" + said;
    return false;
  }
  if (!fs::is_regular_file(out, ec) || fs::file_size(out, ec) == 0) {
    *error = prefix + "the command wrote nothing to " + (request.command.inPlace ? "{file}" : "{out}") + said;
    return false;
  }
  std::string why;
  if (!readWholeFile(out, signedBytes, error)) return false;
  if (!sameImageApartFromSignature(original, *signedBytes, &why)) {
    *error = prefix + why + said;
    return false;
  }
  *signedPath = out;
  return true;
}

}  // namespace

bool signPayload(PackPlan* plan, const SigningRequest& request, size_t* signedCount, std::string* error) {
  *signedCount = 0;
  uint64_t contentSize = 0;
  for (size_t i = 0; i < plan->files.size(); ++i) {
    PlannedFile& file = plan->files[i];
    bool mz = false;
    Bytes bytes, unsignedBytes, signedBytes;
    if (!startsWithMz(file.source, &mz, error)) return false;
    const std::string shown = displayUtf16(file.name);
    PeSigningLayout layout;
    if (mz) {
      if (!readWholeFile(file.source, &bytes, error)) return false;
      layout = readSigningLayout(bytes.data(), bytes.size());
    }
    if (!layout.pe || (layout.tableSize != 0 && !request.resign)) {
      contentSize += file.size;
      continue;
    }
    if (!removeSignature(bytes, &unsignedBytes, error)) {
      *error = "cannot sign '" + shown + "' anew: " + *error;
      return false;
    }
    fs::path signedPath;
    if (!signOne(unsignedBytes, request.staging / std::to_string(i), file.source.filename(), shown, request,
                 &signedBytes, &signedPath, error))
      return false;
    file.source = signedPath;
    file.size = signedBytes.size();
    contentSize += file.size;
    ++*signedCount;
  }
  plan->contentSize = contentSize;
  return true;
}

bool signLauncher(Bytes* image, const std::string& shown, const SigningRequest& request, std::string* error) {
  Bytes signedBytes;
  fs::path signedPath;
  fs::path leaf = pathFromUtf8(shown).filename();
  if (leaf.empty()) leaf = "launcher.exe";
  if (!signOne(*image, request.staging / "launcher", leaf, shown, request, &signedBytes, &signedPath, error))
    return false;
  *image = std::move(signedBytes);
  return true;
}

bool unsignedFiles(const PackPlan& plan, std::vector<std::u16string>* names, std::string* error) {
  names->clear();
  for (const PlannedFile& file : plan.files) {
    bool mz = false;
    if (!startsWithMz(file.source, &mz, error)) return false;
    if (!mz) continue;
    Bytes bytes;
    if (!readWholeFile(file.source, &bytes, error)) return false;
    if (readSigningLayout(bytes.data(), bytes.size()).pe && !readSignature(bytes.data(), bytes.size()).present)
      names->push_back(file.name);
  }
  return true;
}

}  // namespace tarvex
