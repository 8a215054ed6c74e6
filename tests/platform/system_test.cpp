// The version query, the administrators test and debug output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/os_version.h"
#include "platform/security.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

using testing::TempMachine;

// Reads the temporary machine's debug.log line by line with the newlines dropped; when the file
// does not exist the stream fails at once and the result is empty.
std::vector<std::string> logLines(const TempMachine& machine) {
  std::ifstream in(machine.path("debug.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty configuration and the unlisted release 3.11 both expect the record that 2000 gives,
// while none expects all zeros.
TEST(OsVersionTest, TheConfiguredReleaseGivesItsVersionRecord) {
  struct Case {
    std::string conf;
    OsVersionInfo expected;
  };
  const std::vector<Case> cases = {
      {"windows = 95\n", {1, 4, 0}},   {"windows = 98\n", {1, 4, 10}},  {"windows = ME\n", {1, 4, 90}},
      {"windows = nt4\n", {2, 4, 0}},  {"windows = 2000\n", {2, 5, 0}}, {"windows = XP\n", {2, 5, 1}},
      {"windows = none\n", {0, 0, 0}}, {"", {2, 5, 0}},                 {"windows = 3.11\n", {2, 5, 0}},
  };
  for (const auto& tc : cases) {
    TempMachine machine(tc.conf);
    OsVersionInfo info = osVersion().query();
    EXPECT_EQ(info.platformId, tc.expected.platformId) << tc.conf;
    EXPECT_EQ(info.majorVersion, tc.expected.majorVersion) << tc.conf;
    EXPECT_EQ(info.minorVersion, tc.expected.minorVersion) << tc.conf;
  }
}

TEST(SecurityTest, TheConfiguredAnswerWins) {
  {
    // Each block ends its machine before the next begins, so the no case cannot inherit the yes
    // answer.
    TempMachine machine("administrator = yes\n");
    EXPECT_TRUE(security().isAdministrator());
  }
  {
    TempMachine machine("administrator = no\n");
    EXPECT_FALSE(security().isAdministrator());
  }
}

TEST(SecurityTest, AutoCountsTheSuperuserAsAdministrator) {
  // Auto has to consult the real process, so the test only means something when the effective user
  // id is 0 and is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  TempMachine machine("administrator = auto\n");
  EXPECT_TRUE(security().isAdministrator());
}

TEST(DebugOutputTest, EachTextBecomesOneLineAppended) {
  TempMachine machine;
  // The earlier line must survive, with the three texts appended after it.
  machine.writeFile("debug.log", "earlier\n");
  debugOutput().write("Enumerate DMA process");
  debugOutput().write("DMA detected\n");
  debugOutput().write("");
  // The newline already ending the second text is not doubled, so no extra empty line follows it,
  // while the empty third text still gives one empty line.
  EXPECT_EQ(logLines(machine), (std::vector<std::string>{"earlier", "Enumerate DMA process", "DMA detected", ""}));
}

TEST(DebugOutputTest, LinesFromSeveralWritersNeverInterleave) {
  TempMachine machine;
  std::vector<std::thread> writers;
  // Four writers of 200 texts give 800 lines, each unique by writer and index and ending in 300
  // copies of its writer's letter, a to d.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 200; ++i) {
        std::ostringstream text;
        text << "writer " << w << " line " << i << ' ' << std::string(300, static_cast<char>('a' + w));
        debugOutput().write(text.str());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto lines = logLines(machine);
  ASSERT_EQ(lines.size(), 800u);
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), 800u);
  for (const auto& line : lines) {
    // The last character names the writer, so a line spliced from two writers shows a foreign
    // character within its last 300.
    char fill = line.back();
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, fill)) << line;
  }
}

TEST(DebugOutputTest, AMissingMachineRootIsNoFault) {
  TempMachine machine;
  // The root points at a directory that does not exist; the write must neither fail the test nor
  // create it.
  setenv("SN_MACHINE", machine.path("missing/root").c_str(), 1);  // TempMachine restores it
  debugOutput().write("nowhere to go");
  EXPECT_FALSE(std::filesystem::exists(machine.path("missing"))) << "the root is not invented";
}

class CountingDebugOutput : public DebugOutput {
 public:
  void write(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

TEST(DebugOutputTest, AReplacementServesTheProcessUntilTheDefaultIsRestored) {
  TempMachine machine;
  CountingDebugOutput counting;
  // The replacement is a local, so the default is restored with nullptr while it still exists;
  // only the text written in between reaches it.
  setDebugOutput(&counting);
  debugOutput().write("No DMA found");
  setDebugOutput(nullptr);
  debugOutput().write("to the log");
  EXPECT_EQ(counting.texts, std::vector<std::string>{"No DMA found"});
  EXPECT_EQ(logLines(machine), std::vector<std::string>{"to the log"});
}

}  // namespace
}  // namespace sn::platform
