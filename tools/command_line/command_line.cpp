#include "tools/command_line/command_line.h"

#include <algorithm>
#include <numeric>

namespace sn::cmdline {
namespace {

constexpr std::size_t kLineWidth = 79;
constexpr std::size_t kSectionIndent = 4;
constexpr std::size_t kCommandColumn = 15;  // "    calibrate  " then the paragraph
constexpr std::size_t kOptionColumn = 18;   // "    --sensor ROW  " then the text

const Option kHelpOption{"help", "", "Shows this text; after a command, that command's own help."};
const Option kVersionOption{"version", "", "Shows the program's name and version."};

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each count one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// `text` folded at word boundaries to lines of at most kLineWidth, the first
// starting at `firstColumn` (its indentation already written by the caller),
// the others indented to `indent`. A '\n' in the text keeps its break.
std::string wrap(const std::string& text, std::size_t firstColumn, std::size_t indent) {
  std::string out;
  std::size_t column = firstColumn;
  bool lineStart = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    std::size_t wordStart = 0;
    while (wordStart < line.size()) {
      std::size_t wordEnd = line.find(' ', wordStart);
      if (wordEnd == std::string::npos) wordEnd = line.size();
      const std::string word = line.substr(wordStart, wordEnd - wordStart);
      if (!lineStart && column + 1 + word.size() > kLineWidth) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
        lineStart = true;
      }
      if (!lineStart) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      lineStart = false;
      wordStart = wordEnd + 1;
    }
    if (end == text.size()) break;
    out += "\n" + std::string(indent, ' ');
    column = indent;
    lineStart = true;
    pos = end + 1;
  }
  return out + "\n";
}

// "    head  text...", the text in its column, or below the head when the
// head reaches into it.
std::string item(const std::string& head, const std::string& text, std::size_t column) {
  std::string out = std::string(kSectionIndent, ' ') + head;
  if (out.size() + 2 <= column) {
    out.resize(column, ' ');
  } else {
    out += "\n" + std::string(column, ' ');
  }
  return out + wrap(text, column, column);
}

std::string optionHead(const Option& option) {
  return "--" + option.name + (option.valueName.empty() ? "" : " " + option.valueName);
}

// The commands that take an option, by name.
std::vector<std::string> takers(const Program& program, const std::string& optionName) {
  std::vector<std::string> names;
  for (const Command& command : program.commands) {
    if (std::find(command.options.begin(), command.options.end(), optionName) != command.options.end()) {
      names.push_back(command.name);
    }
  }
  return names;
}

std::string quotedOption(const std::string& text) { return "'" + text + "'"; }

std::string suggestion(std::string_view word, const std::vector<std::string>& candidates, const std::string& prefix) {
  const std::optional<std::string> match = closestMatch(word, candidates);
  return match ? "; did you mean '" + prefix + *match + "'?" : "";
}

std::string countWord(int count) {
  static const char* const kWords[] = {"no", "one", "two", "three", "four"};
  return count >= 0 && count < 5 ? kWords[count] : std::to_string(count);
}

}  // namespace

const Option* Program::option(std::string_view name) const {
  for (const Option& entry : options) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

const Command* Program::command(std::string_view name) const {
  for (const Command& entry : commands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool Program::isGlobal(std::string_view optionName) const {
  return std::find(globalOptions.begin(), globalOptions.end(), optionName) != globalOptions.end();
}

std::optional<std::string> ParsedLine::value(std::string_view name) const {
  const auto found = values.find(std::string(name));
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates) {
  const std::string* best = nullptr;
  std::size_t bestDistance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = editDistance(word, candidate);
    if (best == nullptr || distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  // Near: at most two edits, and fewer than half the candidate's letters.
  if (best != nullptr && bestDistance <= 2 && bestDistance * 2 < best->size()) return *best;
  if (word.size() >= 2) {
    std::vector<const std::string*> begun;
    for (const std::string& candidate : candidates) {
      if (candidate.starts_with(word)) begun.push_back(&candidate);
    }
    if (begun.size() == 1) return *begun.front();
  }
  return std::nullopt;
}

ParsedLine parse(const Program& program, const std::vector<std::string>& args) {
  ParsedLine line;
  bool wantsHelp = false;
  bool wantsVersion = false;
  bool optionsEnded = false;
  std::string firstError;
  std::vector<std::string> unknownOptions;  // as written, resolved once the command is known
  std::vector<std::string> givenOrder;      // options given, in order, for the command check
  std::vector<std::string> strayWords;      // operands that should have been a command
  const auto error = [&](const std::string& message) {
    if (firstError.empty()) firstError = message;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (arg == "-h") {
        wantsHelp = true;
        continue;
      }
      if (!arg.starts_with("--")) {
        unknownOptions.push_back(arg);
        continue;
      }
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const std::optional<std::string> inlineValue =
          equals == std::string::npos ? std::nullopt : std::optional(arg.substr(equals + 1));
      if (name == kHelpOption.name || name == kVersionOption.name) {
        if (inlineValue) error("option '--" + name + "' takes no value");
        (name == kHelpOption.name ? wantsHelp : wantsVersion) = true;
        continue;
      }
      const Option* option = program.option(name);
      if (option == nullptr) {
        unknownOptions.push_back("--" + name);
        continue;
      }
      if (option->valueName.empty()) {
        if (inlineValue) {
          error("option '--" + name + "' takes no value");
          continue;
        }
        line.values[name] = "";
      } else if (inlineValue) {
        line.values[name] = *inlineValue;
      } else if (i + 1 < args.size()) {
        line.values[name] = args[++i];
      } else {
        error("option '--" + name + "' needs a value (" + option->valueName + ")");
        continue;
      }
      givenOrder.push_back(name);
      continue;
    }
    if (!program.commands.empty() && line.command == nullptr) {
      line.command = program.command(arg);
      if (line.command == nullptr) strayWords.push_back(arg);
      if (line.command == nullptr && strayWords.size() == 1) {
        std::vector<std::string> names;
        for (const Command& command : program.commands) names.push_back(command.name);
        error("unknown command '" + arg + "'" + suggestion(arg, names, ""));
      }
      continue;
    }
    line.operands.push_back(arg);
  }

  // Unknown options are named against what this command takes first.
  for (const std::string& written : unknownOptions) {
    std::vector<std::string> near;
    std::vector<std::string> all;
    for (const Option& option : program.options) {
      all.push_back(option.name);
      const bool taken = line.command == nullptr || program.isGlobal(option.name) ||
                         std::count(line.command->options.begin(), line.command->options.end(), option.name) != 0;
      if (taken) near.push_back(option.name);
    }
    near.push_back(kHelpOption.name);
    near.push_back(kVersionOption.name);
    const std::string_view bare = std::string_view(written).substr(written.starts_with("--") ? 2 : 1);
    std::string hint = suggestion(bare, near, "--");
    if (hint.empty()) hint = suggestion(bare, all, "--");
    error("unknown option '" + written + "'" + hint);
  }

  if (wantsHelp && strayWords.empty()) {
    line.action = ParsedLine::Action::Help;
    return line;
  }
  if (wantsVersion && strayWords.empty()) {
    line.action = ParsedLine::Action::Version;
    return line;
  }
  if (firstError.empty() && !program.commands.empty() && line.command == nullptr) {
    std::string names;
    for (std::size_t i = 0; i < program.commands.size(); ++i) {
      if (i > 0) names += i + 1 == program.commands.size() ? " or " : ", ";
      names += program.commands[i].name;
    }
    error("a command is required: " + names);
  }
  if (firstError.empty() && line.command != nullptr) {
    const Command& command = *line.command;
    for (const std::string& name : givenOrder) {
      if (program.isGlobal(name) ||
          std::find(command.options.begin(), command.options.end(), name) != command.options.end()) {
        continue;
      }
      const std::vector<std::string> owners = takers(program, name);
      std::string owner;
      for (std::size_t i = 0; i < owners.size(); ++i) owner += (i > 0 ? (i + 1 == owners.size() ? " and " : ", ") : "") + owners[i];
      error(quotedOption("--" + name) + " is not an option of " + command.name + "." +
            (owner.empty() ? "" : " It belongs to " + owner + "."));
      break;
    }
    const int given = static_cast<int>(line.operands.size());
    if (firstError.empty() && given > command.maxOperands) {
      const std::string& extra = line.operands[static_cast<std::size_t>(command.maxOperands)];
      if (command.maxOperands == 0) {
        error(command.name + " takes no " + (command.operandName.empty() ? "arguments" : command.operandName) +
              ": '" + extra + "'");
      } else {
        error(command.name + " takes " + countWord(command.maxOperands) + " " + command.operandName + ", and '" +
              extra + "' is one more: run " + command.name + " once for each");
      }
    } else if (firstError.empty() && given < command.minOperands) {
      error(command.name + " needs " + command.operandName);
    }
  }
  if (firstError.empty() && program.commands.empty() && !line.operands.empty()) {
    error("unexpected argument '" + line.operands.front() + "'");
  }
  if (!firstError.empty()) {
    line.action = ParsedLine::Action::UsageError;
    line.error = firstError;
  }
  return line;
}

std::string versionText(const Program& program) { return program.name + " " + program.version + "\n"; }

std::string programHelp(const Program& program) {
  const std::string indent(kSectionIndent, ' ');
  std::string out = "NAME\n" + indent + program.name + " - " + program.summary + "\n\nSYNOPSIS\n";
  for (const Command& command : program.commands) {
    if (command.synopses.empty()) out += indent + program.name + " " + command.name + "\n";
    for (const std::string& synopsis : command.synopses) {
      out += indent + program.name + " " + command.name + (synopsis.empty() ? "" : " " + synopsis) + "\n";
    }
  }
  if (!program.commands.empty()) out += indent + program.name + " COMMAND --help\n";
  out += indent + program.name + " --help\n" + indent + program.name + " --version\n";
  if (!program.description.empty()) out += "\nDESCRIPTION\n" + program.description;
  if (!program.commands.empty()) {
    out += "\nCOMMANDS\n";
    for (const Command& command : program.commands) out += item(command.name, command.help, kCommandColumn);
    if (!program.afterCommands.empty()) out += "\n" + program.afterCommands;
  }
  out += "\nOPTIONS\n";
  for (const Option& option : program.options) {
    const std::vector<std::string> owners = takers(program, option.name);
    std::string text = option.help;
    // An option of one command says which.
    if (!program.isGlobal(option.name) && owners.size() == 1 && !text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      text = "With " + owners.front() + ": " + text;
    }
    out += item(optionHead(option), text, kOptionColumn);
  }
  out += item(optionHead(kHelpOption), kHelpOption.help, kOptionColumn);
  out += item(optionHead(kVersionOption), kVersionOption.help, kOptionColumn);
  return out + program.trailer;
}

std::string commandHelp(const Program& program, const Command& command) {
  const std::string usage = "Usage: ";
  std::string out;
  std::vector<std::string> synopses = command.synopses;
  if (synopses.empty()) synopses.push_back("");
  for (std::size_t i = 0; i < synopses.size(); ++i) {
    out += (i == 0 ? usage : std::string(usage.size(), ' ')) + program.name + " " + command.name +
           (synopses[i].empty() ? "" : " " + synopses[i]) + "\n";
  }
  out += "\n" + std::string(kSectionIndent, ' ') + wrap(command.help, kSectionIndent, kSectionIndent);
  out += "\nOptions:\n";
  for (const std::string& name : command.options) {
    if (const Option* option = program.option(name)) out += item(optionHead(*option), option->help, kOptionColumn);
  }
  for (const std::string& name : program.globalOptions) {
    if (const Option* option = program.option(name)) out += item(optionHead(*option), option->help, kOptionColumn);
  }
  out += item(optionHead(kHelpOption), "Shows this text.", kOptionColumn);
  if (!command.example.empty()) {
    out += "\nExample:\n";
    std::size_t pos = 0;
    while (pos < command.example.size()) {
      std::size_t end = command.example.find('\n', pos);
      if (end == std::string::npos) end = command.example.size();
      out += std::string(kSectionIndent, ' ') + command.example.substr(pos, end - pos) + "\n";
      pos = end + 1;
    }
  }
  return out;
}

}  // namespace sn::cmdline
