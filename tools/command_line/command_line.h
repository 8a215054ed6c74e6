// The command lines of the system's programs, read the way Linux programs
// read theirs: --name=value and --name value, a program's global options
// before or after its command, -- ending the options, --help (also after a
// command, for that command's own help) and --version, and an unknown option
// or command refused with the closest known one suggested.
//
// A program describes itself in one table (Program: its options, its
// commands, each command's options, operands, help text and example); the
// parser and both help texts are made from that table, so adding a command
// or an option is adding an entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sn::cmdline {

struct Option {
  std::string name;       // the long name without its dashes: "sensor"
  std::string valueName;  // "ROW"; empty for a switch, which takes no value
  // The help text, lines separated by '\n' without indentation.
  std::string help;
  // The value names a file the command will write: the program checks it
  // can be written before it starts the work.
  bool writesFile = false;
};

struct Command {
  std::string name;
  // What follows "PROGRAM COMMAND" on each synopsis line: "[--sensor ROW] [--json]".
  std::vector<std::string> synopses;
  // The command's paragraph in the program's help and its own help, lines
  // separated by '\n' without indentation.
  std::string help;
  std::vector<std::string> options;  // the names of the command's own options
  std::string operandName;           // "FILE"; empty when it takes none
  int minOperands = 0;
  int maxOperands = 0;
  std::string example;  // one or more whole command lines
};

struct Program {
  std::string name;
  std::string version;  // "1.0.0.8"
  std::string summary;  // the NAME line's text after the dash
  std::vector<Option> options;             // every option of every command
  std::vector<std::string> globalOptions;  // options every command takes, anywhere on the line
  std::vector<Command> commands;           // empty: the program takes no command
  // Verbatim blocks of the whole help: after SYNOPSIS, after the command
  // paragraphs, and the sections after OPTIONS (EXIT STATUS and on).
  std::string description;
  std::string afterCommands;
  std::string trailer;

  const Option* option(std::string_view name) const;
  const Command* command(std::string_view name) const;
  bool isGlobal(std::string_view optionName) const;
};

// What a command line asks for.
struct ParsedLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  const Command* command = nullptr;            // Run; Help for a command's own help
  std::map<std::string, std::string> values;   // given options: name -> value ("" for a switch)
  std::vector<std::string> operands;
  std::string error;  // UsageError: one sentence, "unknown option '--sensr'; did you mean '--sensor'?"

  bool has(std::string_view name) const { return values.count(std::string(name)) != 0; }
  std::optional<std::string> value(std::string_view name) const;
};

// Reads `args` (the arguments after the program's name). Options the line
// gives correctly are in `values` even when another part of it is wrong, so
// that a usage error can still be reported the way the line asked (--json).
ParsedLine parse(const Program& program, const std::vector<std::string>& args);

// The candidate nearest to `word` (edit distance, a swapped pair counting
// as one edit; or the only candidate that `word` begins), when it is near
// enough to be what was meant; nothing otherwise.
std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates);

// "PROGRAM VERSION\n".
std::string versionText(const Program& program);
// The whole help: NAME, SYNOPSIS, DESCRIPTION, COMMANDS, OPTIONS, then the trailer.
std::string programHelp(const Program& program);
// One command's help: its usage lines, its paragraph, its options (the
// global ones included) and its example.
std::string commandHelp(const Program& program, const Command& command);

}  // namespace sn::cmdline
