#include "tests/tools/support/cli_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_machine.h"

namespace sn::testing {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr int kCommandBoundSeconds = 90;

Outcome runShell(const std::string& commandLine, const std::string& input) {
  const std::string dir = fs::temp_directory_path() / ("sndiag_cli_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir + "/in") << input;
  // Bounded: a command that hangs fails its test instead of the whole run.
  const int status = std::system(("timeout -k 5 " + std::to_string(kCommandBoundSeconds) + " sh -c " +
                                  quoted(commandLine) + " < " + dir + "/in > " + dir + "/out 2> " + dir + "/err")
                                     .c_str());
  Outcome run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_NE(run.exitCode, 124) << "no end within " << kCommandBoundSeconds << " s: " << commandLine;
  run.out = readText(dir + "/out");
  run.err = readText(dir + "/err");
  fs::remove_all(dir);
  return run;
}

std::string bin(const std::string& program) { return quoted(TempMachine::binDir() + "/" + program); }
std::string script(const std::string& name) {
  const char* source = std::getenv("SN_SOURCE_DIR");
  return quoted(std::string(source != nullptr ? source : SN_SOURCE_ROOT) + "/sim/machine/" + name);
}

Outcome cli(const std::string& args, const std::string& input) {
  return runShell(bin("sndiag-cli") + " " + args, input);
}

// The system's Python when there is one: version-manager shims start slowly.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Evaluates a Python expression on the parsed JSON document `d`; fails the
// test when the text is not one JSON document.
std::string jsonQuery(const std::string& json, const std::string& expression) {
  const std::string file = fs::temp_directory_path() / ("sndiag_cli_json." + std::to_string(getpid()));
  std::ofstream(file) << json;
  const Outcome run = runShell(python() + " -c " + quoted("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" +
                                                   expression + ")") + " " + quoted(file));
  fs::remove(file);
  EXPECT_EQ(run.exitCode, 0) << run.err << "\nin: " << json;
  std::string value = run.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

}  // namespace sn::testing
