// The shared command-line reader on a small program table: both option
// spellings, options before and after the command, -- ending the options,
// help and version, and every usage error with its sentence and suggestion.
#include "tools/command_line/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sn::cmdline {
namespace {

Program table() {
  Program program;
  program.name = "tool";
  program.version = "1.2.3.4";
  program.summary = "a tool";
  program.globalOptions = {"json"};
  program.options = {{"sensor", "ROW", "Selects a row."},
                     {"save", "FILE", "Saves the image."},
                     {"yes", "", "Answers yes."},
                     {"json", "", "Prints JSON."}};
  program.commands = {{"test", {"[--sensor ROW] [--save FILE]"}, "Tests.", {"sensor", "save"}, "", 0, 0, "tool test"},
                      {"calibrate", {"[--sensor ROW] [--yes]"}, "Calibrates.", {"sensor", "yes"}, "", 0, 0, ""},
                      {"analyse", {"FILE"}, "Analyses one file.", {}, "FILE", 1, 1, "tool analyse a.tif"}};
  return program;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// What a parse gave, as one line: "run test json= sensor=2 | a.tif" or
// "error: <sentence>" or "help test" or "version".
std::string outcome(const ParsedLine& line) {
  switch (line.action) {
    case ParsedLine::Action::UsageError: return "error: " + line.error;
    case ParsedLine::Action::Version: return "version";
    case ParsedLine::Action::Help: return "help" + (line.command != nullptr ? " " + line.command->name : "");
    case ParsedLine::Action::Run: break;
  }
  std::string text = "run " + line.command->name;
  for (const auto& [name, value] : line.values) text += " " + name + "=" + value;
  if (!line.operands.empty()) text += " |";
  for (const std::string& operand : line.operands) text += " " + operand;
  return text;
}

struct LineCase {
  const char* name;
  const char* args;  // split at spaces
  const char* expected;
};

class CommandLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, ReadAsLinuxProgramsReadThem) {
  const Program program = table();
  EXPECT_EQ(outcome(parse(program, words(GetParam().args))), GetParam().expected) << GetParam().args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(
        LineCase{"ValueAsNextWord", "test --sensor 2", "run test sensor=2"},
        LineCase{"ValueAfterEquals", "test --sensor=2", "run test sensor=2"},
        LineCase{"EmptyValueAfterEquals", "test --save=", "run test save="},
        LineCase{"ValueThatLooksLikeAnOption", "test --save --json", "run test save=--json"},
        LineCase{"GlobalBeforeCommand", "--json test", "run test json="},
        LineCase{"GlobalAfterCommand", "test --json", "run test json="},
        LineCase{"CommandOptionBeforeCommand", "--sensor 1 calibrate --yes", "run calibrate sensor=1 yes="},
        LineCase{"LastOfARepeatedOptionCounts", "test --sensor 1 --sensor=3", "run test sensor=3"},
        LineCase{"DoubleDashEndsOptions", "analyse -- --odd.tif", "run analyse | --odd.tif"},
        LineCase{"CommandAfterDoubleDash", "--json -- analyse -x", "run analyse json= | -x"},
        LineCase{"LoneDashIsAnOperand", "analyse -", "run analyse | -"},
        LineCase{"Help", "--help", "help"},
        LineCase{"ShortHelp", "-h", "help"},
        LineCase{"CommandHelpAfter", "test --help", "help test"},
        LineCase{"CommandHelpBefore", "--help calibrate", "help calibrate"},
        LineCase{"HelpWinsOverAnOptionError", "test --yes --help", "help test"},
        LineCase{"Version", "--version", "version"},
        LineCase{"VersionAfterCommand", "test --version", "version"},
        LineCase{"NoCommand", "", "error: a command is required: test, calibrate or analyse"},
        LineCase{"OnlyGlobals", "--json", "error: a command is required: test, calibrate or analyse"},
        LineCase{"MistypedCommand", "tset", "error: unknown command 'tset'; did you mean 'test'?"},
        LineCase{"HelpOnAMistypedCommand", "calbrate --help", "error: unknown command 'calbrate'; did you mean 'calibrate'?"},
        LineCase{"StrangeCommand", "erase", "error: unknown command 'erase'"},
        LineCase{"MistypedOption", "test --sensr 2", "error: unknown option '--sensr'; did you mean '--sensor'?"},
        LineCase{"SwappedLetters", "test --jsno", "error: unknown option '--jsno'; did you mean '--json'?"},
        LineCase{"BegunOption", "calibrate --ye", "error: unknown option '--ye'; did you mean '--yes'?"},
        LineCase{"MistypedHelp", "test --hepl", "error: unknown option '--hepl'; did you mean '--help'?"},
        LineCase{"StrangeOption", "test --frobnicate", "error: unknown option '--frobnicate'"},
        LineCase{"UnknownShortOption", "test -x", "error: unknown option '-x'"},
        LineCase{"OtherCommandsOption", "test --yes",
                 "error: '--yes' is not an option of test. It belongs to calibrate."},
        LineCase{"MissingValue", "test --sensor", "error: option '--sensor' needs a value (ROW)"},
        LineCase{"ValueForASwitch", "calibrate --yes=no", "error: option '--yes' takes no value"},
        LineCase{"ValueForHelp", "--help=all", "help"},
        LineCase{"StrayOperand", "test extra", "error: test takes no arguments: 'extra'"},
        LineCase{"MissingFile", "analyse", "error: analyse needs FILE"},
        LineCase{"TwoFiles", "analyse a.tif b.tif",
                 "error: analyse takes one FILE, and 'b.tif' is one more: run analyse once for each"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, AnErrorKeepsTheOptionsGivenRightSoItCanBeReportedAsAsked) {
  const ParsedLine line = parse(table(), words("--json tset --sensor=2"));
  ASSERT_EQ(line.action, ParsedLine::Action::UsageError);
  EXPECT_TRUE(line.has("json"));
  EXPECT_EQ(line.value("sensor"), "2");
}

TEST(CommandLine, ClosestMatchNeedsToBeNearOrTheOnlyOneBegun) {
  const std::vector<std::string> names{"sensor", "serial", "save", "json", "blank-only", "id"};
  EXPECT_EQ(closestMatch("sensro", names), "sensor");
  EXPECT_EQ(closestMatch("blank_only", names), "blank-only");
  EXPECT_EQ(closestMatch("blank", names), "blank-only");  // the only one it begins
  EXPECT_EQ(closestMatch("se", names), std::nullopt);     // begins two
  EXPECT_EQ(closestMatch("ix", names), std::nullopt);     // one edit is half of "id"
  EXPECT_EQ(closestMatch("overlay", names), std::nullopt);
  EXPECT_EQ(closestMatch("x", {}), std::nullopt);
}

TEST(CommandLine, HelpTextsComeFromTheTable) {
  const Program program = table();
  EXPECT_EQ(versionText(program), "tool 1.2.3.4\n");

  const std::string whole = programHelp(program);
  for (const char* line : {"    tool test [--sensor ROW] [--save FILE]\n", "    tool analyse FILE\n",
                           "    tool COMMAND --help\n", "    tool --version\n",
                           "    --yes         With calibrate: answers yes.\n", "    --sensor ROW  Selects a row.\n"}) {
    EXPECT_NE(whole.find(line), std::string::npos) << line << "in:\n" << whole;
  }

  // A command's own help: its usage, its options and the global ones, its example.
  EXPECT_EQ(commandHelp(program, *program.command("test")),
            "Usage: tool test [--sensor ROW] [--save FILE]\n"
            "\n"
            "    Tests.\n"
            "\n"
            "Options:\n"
            "    --sensor ROW  Selects a row.\n"
            "    --save FILE   Saves the image.\n"
            "    --json        Prints JSON.\n"
            "    --help        Shows this text.\n"
            "\n"
            "Example:\n"
            "    tool test\n");
}

TEST(CommandLine, LongHelpTextsAreFoldedWithinTheLine) {
  Program program = table();
  program.options[0].help = std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c');
  program.options.push_back({"a-very-long-option-name", "VALUE", "Goes below its name."});
  program.commands[0].options.push_back("a-very-long-option-name");
  const std::string help = commandHelp(program, program.commands[0]);
  EXPECT_NE(help.find("    --sensor ROW  " + std::string(30, 'a') + " " + std::string(30, 'b') + "\n" +
                      std::string(18, ' ') + std::string(30, 'c') + "\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("    --a-very-long-option-name VALUE\n" + std::string(18, ' ') + "Goes below its name.\n"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace sn::cmdline
