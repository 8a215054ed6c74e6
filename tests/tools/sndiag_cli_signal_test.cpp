// sndiag-cli ended by Ctrl-C, SIGTERM or SIGHUP in the middle of `calibrate`
// and `test` on the Super I/O sensor behind snport-sim: it says
// "Cancelled.", exits 130 (143 for SIGTERM), the sensor gets its close-down
// sequence, and the stored calibration is the old one or the new one whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "tests/sim/support/sim_process.cpp"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn::testing {
namespace {

// Requests of the library's close-down sequence (six read-modify-writes and
// the strobe write).
constexpr std::size_t kCloseDownRequests = 13;
constexpr auto kBound = std::chrono::seconds(20);

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The control codes of the trace's requests, in order.
std::vector<std::string> tracedCodes(const std::string& trace) {
  std::vector<std::string> codes;
  std::stringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("code=");
    if (at != std::string::npos) codes.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return codes;
}

std::vector<std::string> lastCodes(const std::vector<std::string>& codes, std::size_t count) {
  return codes.size() < count ? codes : std::vector<std::string>(codes.end() - static_cast<std::ptrdiff_t>(count), codes.end());
}

// A program of the build (sndiag-cli unless named) with its standard output
// read as it comes; standard error goes to a file.
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& arguments, const std::string& errFile,
             const std::string& programName = "sndiag-cli") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string program = TempMachine::binDir() + "/" + programName;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pipe_ = out[0];
  }
  ~CliProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) close(pipe_);
  }
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  // Reads standard output until `text` appeared; false after the bound or
  // when the output ended first.
  bool waitForOutput(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{pipe_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t got = read(pipe_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The exit status, or -1 when it did not exit within the bound.
  int waitForExit() {
    const auto end = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string output_;
  bool reaped_ = false;
};

struct SignalCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* signalAfter;  // the output line after which the signal comes
  int signal;
  int exitCode;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// The Super I/O sensor on a slow snport-sim with a trace, and a calibration
// stored before.
class SuperIoOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The NT port driver \\.\SNPORT, served by snport-sim with a trace.
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
    std::filesystem::copy_file(TempMachine::binDir() + "/SNPORT.dll", machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
    // An earlier calibration, whole.
    writeOptimalDT(kSuperIo, 0, 1);
    writeOptimalDC(kSuperIo, 0, 2);
    writeOneToOneDT(kSuperIo, 0, 3);
    writeOneToOneDC(kSuperIo, 0, 4);
    writeBackgroundImage(kSuperIo, 0, "C:\\WINDOWS\\Talpenic\\Default.bmp");
    machine.writeFile("drive_c/WINDOWS/Talpenic/Default.bmp", "old");
    // A slow sensor, so that the signal surely comes while requests remain.
    sim = std::make_unique<SimProcess>(
        std::vector<std::string>{"--seed", "7", "--delay-us", "200", "--trace", machine.path("trace")});
    ASSERT_TRUE(sim->started());
  }

  static constexpr int kSuperIo = 7;
  TempMachine machine;
  std::unique_ptr<SimProcess> sim;
};

class CliSignals : public SuperIoOnSim, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CliSignals, EndCleanlyWithTheSensorClosedAndNothingMixedStored) {
  const SignalCase& c = GetParam();
  // The close-down sequence as a whole run ends with it.
  {
    CliProcess reference({"list"}, machine.path("err"));
    ASSERT_EQ(reference.waitForExit(), 0) << readText(machine.path("err"));
  }
  const std::vector<std::string> closeDown = lastCodes(tracedCodes(readText(machine.path("trace"))), kCloseDownRequests);
  ASSERT_EQ(closeDown.size(), kCloseDownRequests);

  CliProcess cli(c.arguments, machine.path("err"));
  ASSERT_GT(cli.pid(), 0);
  ASSERT_TRUE(cli.waitForOutput(c.signalAfter)) << cli.output() << readText(machine.path("err"));
  kill(cli.pid(), c.signal);
  EXPECT_EQ(cli.waitForExit(), c.exitCode);
  EXPECT_EQ(readText(machine.path("err")), "Cancelled.\n");

  const std::vector<std::string> codes = tracedCodes(readText(machine.path("trace")));
  EXPECT_EQ(lastCodes(codes, kCloseDownRequests), closeDown) << "the sensor got its close-down sequence";

  const CalibrationRecord stored = readStoredCalibration(kSuperIo, 0, true);
  ASSERT_TRUE(stored.optimalDT && stored.backgroundFile);
  if (*stored.optimalDT == 1) {
    EXPECT_EQ(stored.optimalDC, 2u);
    EXPECT_EQ(stored.oneToOneDT, 3u);
    EXPECT_EQ(stored.oneToOneDC, 4u);
    EXPECT_EQ(std::string(stored.backgroundFile->begin(), stored.backgroundFile->end()), "old");
  } else {
    EXPECT_EQ(stored.optimalDC, 1u);
    EXPECT_NE(stored.oneToOneDT, 3u);
    EXPECT_EQ(stored.backgroundFile->size(), 91078u) << "the new values beside the old file";
  }
}

// The trace once it has stopped growing for a while: the program waits for
// the user, its start-up done.
std::string settledTrace(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  std::string last = readText(path);
  int quiet = 0;
  while (quiet < 5 && std::chrono::steady_clock::now() < end) {
    usleep(100000);
    const std::string now = readText(path);
    quiet = !now.empty() && now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(SuperIoOnSim, DialogEndedByASignalClosesItsSensor) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  CliProcess dialog({}, machine.path("err"), "SNDIAG");
  ASSERT_GT(dialog.pid(), 0);
  const std::string started = settledTrace(machine.path("trace"));
  ASSERT_FALSE(started.empty()) << readText(machine.path("err"));
  kill(dialog.pid(), SIGTERM);
  EXPECT_EQ(dialog.waitForExit(), 143) << readText(machine.path("err"));
  const std::vector<std::string> codes = tracedCodes(readText(machine.path("trace")));
  ASSERT_GT(codes.size(), tracedCodes(started).size()) << "no request after the signal";

  // The close-down sequence as a whole console run ends with it.
  CliProcess reference({"list"}, machine.path("err"));
  ASSERT_EQ(reference.waitForExit(), 0) << readText(machine.path("err"));
  EXPECT_EQ(lastCodes(codes, kCloseDownRequests),
            lastCodes(tracedCodes(readText(machine.path("trace"))), kCloseDownRequests));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliSignals,
    ::testing::Values(
        SignalCase{"CalibrateCtrlC", {"calibrate", "--yes"}, "Calibrating.....", SIGINT, 130},
        SignalCase{"CalibrateSigterm", {"calibrate", "--yes"}, "Calibrating.....", SIGTERM, 143},
        SignalCase{"TestCtrlC", {"test"}, "Test.....", SIGINT, 130},
        SignalCase{"TestSigterm", {"test"}, "Test.....", SIGTERM, 143},
        SignalCase{"TestSighup", {"test"}, "Test.....", SIGHUP, 130}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sn::testing
