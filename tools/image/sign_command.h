#pragma once
// The command that signs a PE file for the tool (--sign-command CMD): a command line with
// placeholders, split into a program and its arguments by the tool's own rules, and run
// directly, without a shell, with its output captured.
//
// Splitting: blanks (spaces, tabs) separate arguments. 'single quotes' keep everything up to
// the next single quote as it is; "double quotes" do the same, except that \" stands for a
// quote and \\ for a backslash inside them. Outside quotes every other character, a backslash
// included, is taken as it is (so C:\Tools\signtool.exe needs no quoting). "" or '' is an
// empty argument. Quotes may join parts of one argument: -in="a b" is one argument.
//
// Placeholders, anywhere inside an argument: {in} (the file to sign) and {out} (where the
// command writes the signed file, which does not exist before), or {file} alone (a file that
// the command signs in place). Either both {in} and {out}, or {file}, and nothing else in
// braces that looks like a placeholder of another name is refused.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvex {

struct SignCommand {
  std::vector<std::string> words;  // as split, placeholders still in them
  bool inPlace = false;            // {file}; else {in} and {out}
  std::string text;                // as given, for messages
};

// False with a message for an unterminated quote, an empty command or wrong placeholders.
bool parseSignCommand(const std::string& text, SignCommand* command, std::string* error);

// The program and its arguments for one file: `in` and `out` (both `in` for {file}).
std::vector<std::string> signArguments(const SignCommand& command, const std::filesystem::path& in,
                                       const std::filesystem::path& out);

// What a run of the command gave.
struct CommandRun {
  bool started = false;
  std::string startError;  // why it could not start, when !started
  int exitCode = 0;        // when started; -1 for a POSIX process ended by a signal
  std::string output;      // its standard output and standard error, interleaved
};

// Runs `arguments` (arguments[0] found through PATH) with no standard input, its output into
// the file `capture` (made anew), and waits for its end. True when it ran (whatever its exit
// code); false with a message when the capture file cannot be made or read.
bool runCommand(const std::vector<std::string>& arguments, const std::filesystem::path& capture, CommandRun* run,
                std::string* error);

}  // namespace tarvex
