#pragma once
// The command line of `tarvex`: one table of commands and one of options, from which the
// arguments are parsed and every usage text, per-command help and option message is written.
// Nothing here touches a file: parsing takes the arguments and returns a result or a message.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tarvex {

// The arguments after the command, split by the command's options.
struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;             // by name without dashes: entry, output, ...
  std::map<std::string, std::vector<std::string>> lists;  // the repeatable ones, in order
};

// True when `command` is one of the table's commands.
bool isCommand(const std::string& command);

// The commands, as "pack, list, link, ..." in the table's order.
std::string commandNames();

// Splits `args` (after `command`) by the options that `command` takes and checks the
// operands and the required options. False with one line in `error` for an unknown,
// repeated or value-less option, a missing or unexpected operand or a missing option.
bool parseCommandLine(const std::string& command, const std::vector<std::string>& args, CommandLine* line,
                      std::string* error);

// Whether `args` (after `command`) ask for the command's help: "-h" or "--help" where an
// option may stand, never as an option's value ("--description -h" sets the description).
bool asksForHelp(const std::string& command, const std::vector<std::string>& args);

// The usage of every command, the option groups they share and where to find more.
void printUsage(std::ostream& out);

// One command's usage, description, options and example; `command` must be a command.
void printCommandHelp(const std::string& command, std::ostream& out);

}  // namespace tarvex
