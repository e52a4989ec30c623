#include "tools/cli/command_line.h"

#include <cstring>

namespace tarvex {

namespace {

// The commands as bits, so that an option names every command that takes it.
enum : unsigned {
  kPack = 1u << 0,
  kList = 1u << 1,
  kLink = 1u << 2,
  kBuild = 1u << 3,
  kVersion = 1u << 4,
  kHelp = 1u << 5,
  kExtract = 1u << 6,
};

// One command: its bit selects its rows in kOptions, the other members are text for the parser's
// messages and for the help.
struct CommandSpec {
  const char* name;
  unsigned bit;
  // The parser reads this too: "DIR" makes one operand compulsory, "" allows none. It is split at
  // spaces, so an operand's name has to be a single word.
  const char* operands;     // after the name, in the synopsis; the unbracketed ones are required
  // Text for the synopsis only. commandSpec compares `name` alone, so the spelling given here is
  // not looked up as a command.
  const char* alias;        // another way to run it, or ""
  const char* summary;      // its line in the usage of all commands
  const char* description;  // the paragraph of its own help
  // Printed as it stands behind two spaces, without wrapping, so it has to fit the line by itself.
  const char* example;
};

const CommandSpec kCommands[] = {
    {"pack", kPack, "DIR", "",
     "packs every file under DIR into an attached data block; NAME, the application DLL (relative to DIR), "
     "comes first.",
     "Checks that the application DLL can start and that every DLL it needs is in DIR or part of Windows, "
     "packs every file under DIR into an attached data block, the application DLL first, and prints one "
     "summary line. The same directory always gives the same bytes.",
     "tarvex pack myapp --entry myapp.dll -o myapp.blk --level 12"},
    {"list", kList, "FILE", "", "lists the files of a block, or of the block inside a launcher, and checks it.",
     "Lists size, flags and name of every file in a block, or in the block inside a launcher (signed or not), "
     "under a header line, and checks the whole block; then the signature of each PE file and, of a launcher, "
     "its manifest, settings, version information, icon and signature. A damaged block is reported with the "
     "offset of the fault, and the exit code is 1.",
     "tarvex list myapp.exe --json"},
    {"extract", kExtract, "FILE", "", "writes the files of a block, or of the block inside a launcher, into a folder.",
     "Checks the block as list does and writes its files into DIR under the names the launcher would give "
     "them, nothing outside DIR and through no link; DIR must not exist or be empty. Nothing is written from "
     "a block that does not check. Prints one summary line.",
     "tarvex extract myapp.exe -o myapp-files"},
    {"link", kLink, "BLOCK", "", "writes a launcher around BLOCK (any file): a copy of the launcher image with it.",
     "Writes a launcher around BLOCK (any file, valid or not): a copy of the launcher image with it, and "
     "prints one summary line.",
     "tarvex link myapp.blk -o myapp.exe --icon myapp.ico --version 1.0.0.0"},
    {"build", kBuild, "DIR", "", "pack and link in one step.",
     "Checks and packs DIR as pack does and writes a launcher around the block as link does, in one step, "
     "and prints one summary line.",
     "tarvex build myapp --entry myapp.dll -o myapp.exe --product-name \"My App\""},
    {"version", kVersion, "", "(or tarvex --version)", "the tool's version, the launcher image's and zstd's.",
     "Prints the tool's version, the launcher image it would use with its version, and the zstd version it "
     "was built with.",
     "tarvex --version"},
    {"help", kHelp, "[COMMAND]", "(or tarvex COMMAND --help)",
     "the usage of all commands, or one command's usage, options and an example.",
     "Prints the usage of all commands, or of COMMAND alone.", "tarvex help build"},
};

// Options come in groups: a command's own, and two sets that several commands share, shown
// as one placeholder in a synopsis and under their own heading.
enum class Group { kOwn, kPayload, kLauncher };

// How one option group is presented. Membership is not stored here: it follows from the `group` of
// each row in kOptions.
struct GroupSpec {
  Group group;
  // Goes into the synopsis as a single word although it holds a space, so a line break never
  // splits it. The own options are spelled out one by one and need none.
  const char* placeholder;  // in a synopsis
  const char* heading;      // above its options
  const char* note;         // after the commands in the usage of all commands, or ""
};

// Help prints the groups in this order. A group without a row here would have its options parsed
// but shown in no synopsis and no help.
const GroupSpec kGroups[] = {
    {Group::kOwn, "", "options", ""},
    {Group::kPayload, "[PAYLOAD OPTIONS]", "payload options", "the entry and every DLL it needs are checked first"},
    {Group::kLauncher, "[LAUNCHER OPTIONS]", "launcher options", ""},
};

// One row per option and the commands that take it alike. An option that means something
// else to another command (the output, the launcher image) has a row of its own there. The
// order of the rows is the order of every synopsis, help and message.
struct OptionSpec {
  // Has to begin with two dashes: the parser skips exactly two characters to make the key, so
  // "--output" is stored as "output".
  const char* name;       // "--output"; the key in CommandLine without the dashes
  const char* shortName;  // "-o", or nullptr
  // Decides the parsing as well as the display: with a placeholder the next argument is consumed
  // as the value, with nullptr the option is a mere switch stored with an empty string.
  const char* value;      // the value's placeholder, or nullptr for an option without one
  unsigned commands;      // the commands that take it
  // Has to be a subset of `commands`, or a command would demand an option that it refuses as
  // unknown. Only CommandLine::options is searched for it, so a repeatable option, kept in
  // `lists`, cannot be marked as required.
  unsigned required;      // the commands that cannot do without it
  Group group;
  // Such an option needs a value placeholder too, because the parser reads the next argument for
  // it without asking again whether there is one.
  bool repeatable;        // each value kept, in order, in CommandLine::lists
  const char* help;
};

const OptionSpec kOptions[] = {
    {"--entry", nullptr, "NAME", kPack | kBuild, kPack | kBuild, Group::kOwn, false,
     "the application DLL, relative to DIR (\"/\" or \"\\\" between parts)"},
    {"--output", "-o", "BLOCK", kPack, kPack, Group::kOwn, false, "the block file to write"},
    {"--output", "-o", "OUT.exe", kLink | kBuild, kLink | kBuild, Group::kOwn, false, "the launcher to write"},
    {"--output", "-o", "DIR", kExtract, kExtract, Group::kOwn, false,
     "the folder to write the files into: new, or empty"},
    {"--level", nullptr, "N", kPack | kBuild, 0, Group::kOwn, false, "the zstd level, 1 to 22 (default 9)"},
    {"--jobs", nullptr, "N", kPack | kBuild, 0, Group::kOwn, false,
     "compresses on at most N threads, 1 to 200 (default: the machine's cores); the block is the same for "
     "every N"},
    {"--long", nullptr, nullptr, kPack | kBuild, 0, Group::kOwn, false,
     "a window of up to 128 MiB: smaller blocks for large payloads, slower to pack, and as much memory in "
     "the launcher while it unpacks"},
    {"--json", nullptr, nullptr, kList, 0, Group::kOwn, false, "the listing and the check as one JSON document"},
    {"--launcher", nullptr, "FILE", kVersion, 0, Group::kOwn, false,
     "the launcher image to report on (default as for link)"},
    {"--quiet", nullptr, nullptr, kPack | kLink | kBuild | kExtract, 0, Group::kOwn, false, "no summary line"},
    {"--sign-command", nullptr, "CMD", kPack | kLink | kBuild, 0, Group::kOwn, false,
     "signs every PE file of the payload (pack, build) and the launcher (link, build) with CMD, run on a copy "
     "of each in a private folder (your files are not changed): {in} and {out} stand for the file to sign and "
     "the signed file to write, or {file} for one signed in place. CMD is split into the program and its "
     "arguments without a shell: blanks separate them; 'single quotes' keep everything to the next one, "
     "\"double quotes\" too except that \\\" and \\\\ are a quote and a backslash in them; a backslash "
     "elsewhere is an ordinary character. A command that fails, writes nothing, or changes more than the "
     "signature stops with nothing written. Files signed already are kept as they are. E.g. 'osslsigncode "
     "sign -pkcs12 cert.pfx -readpass pass.txt -h sha256 -in {in} -out {out}' or 'signtool sign /fd sha256 "
     "/f cert.pfx {file}'"},
    {"--resign", nullptr, nullptr, kPack | kBuild, 0, Group::kOwn, false,
     "with --sign-command: signs files that are signed already anew (their signature removed first)"},
    {"--require-signed", nullptr, nullptr, kPack | kBuild, 0, Group::kOwn, false,
     "refuses to pack a PE file without a signature (after --sign-command), naming each"},
    {"--no-check", nullptr, nullptr, kPack | kBuild, 0, Group::kPayload, false,
     "skips the checks of the entry and its DLLs (for stand-in entries)"},
    {"--allow-missing", nullptr, "NAME", kPack | kBuild, 0, Group::kPayload, true,
     "a DLL the target machines are known to have, such as nvcuda.dll (repeatable)"},
    {"--dll-path", nullptr, "DIR", kPack | kBuild, 0, Group::kPayload, true,
     "a folder to collect missing DLLs from: each one found is added beside the entry and checked in turn "
     "(repeatable; also the folders of $TARVEX_DLL_PATH)"},
    {"--exclude", nullptr, "PATTERN", kPack | kBuild, 0, Group::kPayload, true,
     "leaves out the files and folders whose path below DIR (with \"/\") matches the glob: * and ? within a "
     "name, ** across folders, [a-z]; as in .gitignore, a pattern without a / (but a trailing one) matches a "
     "name at any depth, one with a / the path from DIR; a trailing / matches folders only (repeatable), "
     "e.g. '.git/', '*.pdb' or '/build/'"},
    {"--launcher", nullptr, "FILE", kLink | kBuild, 0, Group::kLauncher, false,
     "the launcher image (default: $TARVEX_LAUNCHER, else launcher.exe beside this program, else "
     "../share/tarvex/launcher.exe)"},
    {"--icon", nullptr, "FILE.ico", kLink | kBuild, 0, Group::kLauncher, false,
     "the executable's icon (every image of the file)"},
    {"--version", nullptr, "A.B.C.D", kLink | kBuild, 0, Group::kLauncher, false,
     "file and product version, four numbers from 0 to 65535"},
    {"--product-name", nullptr, "T", kLink | kBuild, 0, Group::kLauncher, false,
     "the product name of the version information (up to 256 characters)"},
    {"--company", nullptr, "T", kLink | kBuild, 0, Group::kLauncher, false,
     "the company name of the version information (up to 256 characters)"},
    {"--description", nullptr, "T", kLink | kBuild, 0, Group::kLauncher, false,
     "the file description of the version information (up to 256 characters)"},
    {"--copyright", nullptr, "T", kLink | kBuild, 0, Group::kLauncher, false,
     "the copyright notice of the version information (up to 256 characters)"},
    {"--console", nullptr, nullptr, kLink | kBuild, 0, Group::kLauncher, false,
     "the console subsystem instead of the GUI subsystem"},
    {"--no-wildcards", nullptr, nullptr, kLink | kBuild, 0, Group::kLauncher, false,
     "the launcher passes * and ? in its arguments on as typed (default: names matching files, as the C "
     "run-time expands them)"},
    {"--splash", nullptr, "IMAGE", kLink | kBuild, 0, Group::kLauncher, false,
     "a start-up image (PNG, BMP or JPEG, up to 2048 x 2048, transparency kept) shown while the launcher "
     "unpacks, until the application's first window, its call of tarvex_splash_close() or its end"},
    {"--hide-console", nullptr, "WHEN", kLink | kBuild, 0, Group::kLauncher, false,
     "with --console: hides or minimizes the console window when it was made for this run alone "
     "(double-clicked in Explorer), at the start or just before the application's entry: hide-early, "
     "hide-late, minimize-early or minimize-late"},
    {"--uac-admin", nullptr, nullptr, kLink | kBuild, 0, Group::kLauncher, false,
     "the manifest asks for administrator rights (requireAdministrator): Windows asks the user to elevate"},
    {"--dpi-aware", nullptr, "MODE", kLink | kBuild, 0, Group::kLauncher, false,
     "the manifest's DPI awareness: unaware, system, per-monitor or per-monitor-v2"},
    {"--utf8", nullptr, nullptr, kLink | kBuild, 0, Group::kLauncher, false,
     "the manifest makes UTF-8 the active code page: the application's ANSI calls (fopen, CreateFileA, "
     "main's argv) take UTF-8"},
    {"--target-dir", nullptr, "SPEC", kLink | kBuild, 0, Group::kLauncher, false,
     "where each run unpacks, instead of {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}: a root ({TEMP}, "
     "{CACHE_DIR}, {HOME}, {PROGRAM_DIR}, C: or \\\\server\\share), then names with {PID}, {TIME}, {TIME_US}, "
     "{RANDOM}; the last part needs one of them (with --cache: the folder that holds the cache)"},
    {"--cache", nullptr, "NAME", kLink | kBuild, 0, Group::kLauncher, false,
     "keeps the application unpacked in %LOCALAPPDATA%\\tarvex\\NAME\\KEY (KEY: the block's hash) for later "
     "starts; NAME is one or more names, e.g. MyCompany\\MyApp"},
};

// The usage of all commands ends with what they have in common.
const char kUsageNote[] =
    "pack, link, build and extract print one summary line (--quiet: none) and, while packing, a progress line on "
    "standard error when that is a terminal. tarvex help COMMAND shows one command's usage, all its options "
    "and an example.";

// Texts are broken between words before this column.
constexpr size_t kWidth = 100;
// Where an option's help starts: two spaces, the widest label, one space.
constexpr size_t kHelpColumn = 23;

// An exact comparison, letter case included. The pointer leads into the static table and stays
// valid; null means there is no such command.
const CommandSpec* commandSpec(const std::string& name) {
  for (const CommandSpec& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

// Splits at spaces only and drops the empty pieces that leading, trailing or doubled spaces leave,
// so the parser may look at the first character of each word.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Writes `words` from `column` on, a space between them, starting a new line indented by
// `indent` before a word would pass kWidth, and ends the last line.
void putWrapped(const std::vector<std::string>& words, size_t column, size_t indent, std::ostream& out) {
  // True while the current line holds no word yet. It keeps a space from opening a line, and it
  // keeps a word wider than the whole line from being pushed down again: such a word is written
  // whole and overruns.
  bool lineStart = true;
  for (const std::string& word : words) {
    // The 1 is the space before the word. From column 95 a word of 4 characters ends at 100 and
    // stays; one of 5 would reach 101 and moves to the next line.
    if (!lineStart && column + 1 + word.size() > kWidth) {
      out << '\n' << std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      out << ' ';
      ++column;
    }
    out << word;
    column += word.size();
    lineStart = false;
  }
  out << '\n';
}

// "-o, --output BLOCK", "--long": the option as its help shows it.
std::string label(const OptionSpec& option) {
  std::string text = option.shortName ? std::string(option.shortName) + ", " + option.name : option.name;
  if (option.value) text += std::string(" ") + option.value;
  return text;
}

// "--output/-o": every spelling, as a message names the option.
std::string spellings(const OptionSpec& option) {
  return option.shortName ? std::string(option.name) + "/" + option.shortName : option.name;
}

// "-o BLOCK", "[--level N]": the option as a synopsis shows it.
std::string synopsisWord(const OptionSpec& option, unsigned command) {
  std::string text = option.shortName ? option.shortName : option.name;
  if (option.value) text += std::string(" ") + option.value;
  // Brackets depend on the command asked about, not on the option alone. The parser uses the same
  // text for a missing option, where the bit is set and the result is bare, as in "missing -o
  // BLOCK".
  return option.required & command ? text : "[" + text + "]";
}

// `command` may hold several bits: printUsage passes all of them through putOptions to ask whether
// any command has the group.
bool hasGroup(unsigned command, Group group) {
  for (const OptionSpec& option : kOptions)
    if ((option.commands & command) && option.group == group) return true;
  return false;
}

// "tarvex pack DIR --entry NAME -o BLOCK [--level N] ... [PAYLOAD OPTIONS]", as words.
std::vector<std::string> synopsis(const CommandSpec& command) {
  std::vector<std::string> words{"tarvex", command.name};
  for (const std::string& word : splitWords(command.operands)) words.push_back(word);
  // An option and its value are pushed as one word, so that "[--level N]" is never broken between
  // two lines.
  for (const OptionSpec& option : kOptions)
    if ((option.commands & command.bit) && option.group == Group::kOwn)
      words.push_back(synopsisWord(option, command.bit));
  for (const GroupSpec& group : kGroups)
    if (group.group != Group::kOwn && hasGroup(command.bit, group.group)) words.push_back(group.placeholder);
  if (*command.alias) {
    words.push_back(" ");  // three spaces before the alias, as one word between two
    for (const std::string& word : splitWords(command.alias)) words.push_back(word);
  }
  return words;
}

// Label on the left, help text in a column on the right, with continuation lines indented to that
// same column.
void putOption(const OptionSpec& option, std::ostream& out) {
  const std::string text = "  " + label(option);
  out << text;
  size_t column = text.size();
  // At least one space has to remain after the label. "  --allow-missing NAME" is 22 characters
  // and just fits; a longer label keeps its line and the help starts on the next one. Without this
  // the subtraction below could wrap around, as both sides are unsigned.
  if (column + 1 > kHelpColumn) {
    out << '\n';
    column = 0;
  }
  out << std::string(kHelpColumn - column, ' ');
  putWrapped(splitWords(option.help), kHelpColumn, kHelpColumn, out);
}

// The options of `group` that any of `commands` takes, under `heading`; nothing if none.
void putOptions(unsigned commands, Group group, const std::string& heading, std::ostream& out) {
  if (!hasGroup(commands, group)) return;
  out << heading << ":\n";
  for (const OptionSpec& option : kOptions)
    if ((option.commands & commands) && option.group == group) putOption(option, out);
}

// "pack and build": the commands that take the options of `group`.
std::string groupCommands(Group group) {
  // Collected before joining, because the last separator differs and the number of names has to be
  // known: two give "pack and build", three would give "a, b and c".
  std::vector<const char*> names;
  for (const CommandSpec& command : kCommands)
    if (hasGroup(command.bit, group)) names.push_back(command.name);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += std::string(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

}  // namespace

bool isCommand(const std::string& command) { return commandSpec(command) != nullptr; }

std::string commandNames() {
  std::string names;
  // Joined in table order for messages: "pack, list, link, build, version, help".
  for (const CommandSpec& command : kCommands) names += (names.empty() ? "" : ", ") + std::string(command.name);
  return names;
}

// Fills `line` by adding to it, so the caller passes an empty one; left-over options would be
// reported as given twice. After a false return it may be partly filled and only `error` is of
// use.
bool parseCommandLine(const std::string& name, const std::vector<std::string>& args, CommandLine* line,
                      std::string* error) {
  const CommandSpec* command = commandSpec(name);
  if (!command) {
    *error = "unknown command '" + name + "'";
    return false;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as operands. Options and operands may come in any
    // order, since each argument is judged by itself.
    if (arg.size() < 2 || arg[0] != '-') {
      line->positional.push_back(arg);
      continue;
    }
    // Compared with the whole argument, so "--level=12" matches no row: a value has to be an
    // argument of its own.
    const OptionSpec* found = nullptr;
    for (const OptionSpec& option : kOptions)
      if ((option.commands & command->bit) && (arg == option.name || (option.shortName && arg == option.shortName)))
        found = &option;
    if (!found) {
      // The message lists what this command takes, not every option of the tool: for list that is
      // "--json", while help has no rows and gets the other wording.
      std::string names;
      for (const OptionSpec& option : kOptions)
        if (option.commands & command->bit) names += (names.empty() ? "" : ", ") + spellings(option);
      *error = "unknown option '" + arg + "'" +
               (names.empty() ? std::string("; this command takes no options") : "; the options here are " + names);
      return false;
    }
    // Checked before the value is read, which keeps both ++i below inside `args`. The value itself
    // may begin with a dash: "--entry --level" takes "--level" as the entry's name.
    if (found->value && i + 1 >= args.size()) {
      *error = "option '" + arg + "' needs a value";
      return false;
    }
    // Built from the row's long name, not from what was typed, so "-o a --output b" meets the same
    // key and is caught as given twice.
    const std::string key = found->name + 2;
    if (found->repeatable) {
      // The ++i steps over the value, so that the loop does not take it for an operand or an
      // option.
      line->lists[key].push_back(args[++i]);
      continue;
    }
    // emplace leaves an existing key alone and reports it in `second`, which is how a repeated
    // option is noticed. A switch gets an empty value, so callers test for the key, not for its
    // text.
    if (!line->options.emplace(key, found->value ? args[++i] : std::string()).second) {
      *error = "option '" + arg + "' given twice";
      return false;
    }
  }
  // The required operands come from the same text that the synopsis prints; the bracketed words
  // are left out.
  std::vector<std::string> operands;
  for (const std::string& word : splitWords(command->operands))
    if (word[0] != '[') operands.push_back(word);
  // Names the first operand not supplied: pack without arguments has 0 of 1 and says "missing
  // DIR".
  if (line->positional.size() < operands.size()) {
    *error = "missing " + operands[line->positional.size()];
    return false;
  }
  // The first surplus argument sits at the index equal to the number of operands, which the
  // comparison has just shown to exist.
  if (line->positional.size() > operands.size()) {
    *error = "unexpected argument '" + line->positional[operands.size()] + "'";
    return false;
  }
  // Runs last, so a missing operand is reported before a missing option, and of several missing
  // options the first in table order is named.
  for (const OptionSpec& option : kOptions) {
    if ((option.required & command->bit) && !line->options.count(option.name + 2)) {
      *error = "missing " + synopsisWord(option, command->bit);
      return false;
    }
  }
  return true;
}

// Walks the arguments as the parser would, but without judging them: unknown options are passed
// over, so a request for help is honoured on an otherwise wrong line. Values are skipped, so
// "--product-name -h" sets a name and does not ask for help.
bool asksForHelp(const std::string& name, const std::vector<std::string>& args) {
  const CommandSpec* command = commandSpec(name);
  if (!command) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return true;
    for (const OptionSpec& option : kOptions) {
      // The value is skipped only for options this command takes. The break ends the search of the
      // table, so that one option cannot skip two arguments.
      if ((option.commands & command->bit) && option.value &&
          (args[i] == option.name || (option.shortName && args[i] == option.shortName))) {
        ++i;  // its value, whatever it reads
        break;
      }
    }
  }
  return false;
}

// For every command its synopsis and summary, then the shared groups once each under the commands
// that take them. The commands' own options appear only in their synopses here.
void printUsage(std::ostream& out) {
  out << "usage:\n";
  for (const CommandSpec& command : kCommands) {
    out << "  ";
    // The first number is the column already reached, the second the indent of further lines,
    // which puts them under the first operand: for pack 2 + 7 + 4 + 1 = 14.
    putWrapped(synopsis(command), 2, 2 + std::strlen("tarvex ") + std::strlen(command.name) + 1, out);
    out << "      ";
    putWrapped(splitWords(command.summary), 6, 6, out);
  }
  for (const GroupSpec& group : kGroups) {
    if (group.group == Group::kOwn) continue;
    std::string heading = std::string(group.heading) + " (" + groupCommands(group.group);
    if (*group.note) heading += std::string("; ") + group.note;
    // With all bits set, an option shared by link and build is still printed once, because the
    // table has one row for both. The heading gets its closing bracket here, after the optional
    // note.
    putOptions(~0u, group.group, heading + ")", out);
  }
  putWrapped(splitWords(kUsageNote), 0, 0, out);
}

// Prints nothing for an unknown name, so the caller has to check it with isCommand if it wants a
// message.
void printCommandHelp(const std::string& name, std::ostream& out) {
  const CommandSpec* command = commandSpec(name);
  if (!command) return;
  out << "usage: ";
  // "usage: " has already taken 7 columns, so for pack further lines are indented by 7 + 7 + 4 + 1
  // = 19, again under the first operand.
  putWrapped(synopsis(*command), 7, 7 + std::strlen("tarvex ") + std::strlen(command->name) + 1, out);
  putWrapped(splitWords(command->description), 0, 0, out);
  // Includes the command's own options, which printUsage leaves out. putOptions prints no heading
  // for a group the command lacks, so list shows "options" alone.
  for (const GroupSpec& group : kGroups) putOptions(command->bit, group.group, group.heading, out);
  out << "example:\n  " << command->example << "\n";
}

}  // namespace tarvex
