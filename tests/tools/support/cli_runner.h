// Running the built tools as a user does: a shell command line with the
// test's environment (SN_MACHINE is the fixture's root), its exit status and
// both output streams; the demo machine's scripts; JSON read back through
// the system's Python.
#pragma once

#include <string>
#include <vector>

namespace sn::testing {

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string readText(const std::string& path);
// `text` quoted for the shell.
std::string quoted(const std::string& text);
// Standard input is empty unless given.
Outcome runShell(const std::string& commandLine, const std::string& input = "");
// A built program in the build's bin directory, quoted.
std::string bin(const std::string& program);
// A script of the demo machine (sim/machine), quoted.
std::string script(const std::string& name);
// sndiag-cli with `args`.
Outcome cli(const std::string& args, const std::string& input = "");
// The system's Python when there is one: version-manager shims start slowly.
std::string python();
// Evaluates a Python expression on the parsed JSON document `d`; fails the
// test when the text is not one JSON document.
std::string jsonQuery(const std::string& json, const std::string& expression);
std::vector<std::string> lines(const std::string& text);

}  // namespace sn::testing
