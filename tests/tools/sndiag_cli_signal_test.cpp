// sndiag-cli ended by Ctrl-C, SIGTERM or SIGHUP in the middle of `calibrate`,
// `test` and `live` on the Super I/O sensor behind snport-sim: it says
// "Cancelled.", the sensor gets its close-down sequence and nothing else once
// the call in progress is done, the stored calibration is the old one or the
// new one whole, and the program ends by the signal itself, so a shell loop
// around it stops.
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "tests/sim/support/sim_process.cpp"
#include "tests/support/child_process.h"
#include "tests/support/folder_watch.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn::testing {
namespace {

// Requests of the library's close-down sequence (six read-modify-writes and
// the strobe write).
constexpr std::size_t kCloseDownRequests = 13;
constexpr auto kBound = std::chrono::seconds(20);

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

// The requests of a trace in order: control code and buffer.
struct Traced {
  std::string code;
  std::string buffer;
};
std::vector<Traced> tracedRequests(const std::string& trace) {
  std::vector<Traced> requests;
  std::stringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t code = line.find("code=");
    const std::size_t buffer = line.find("buf=");
    if (code == std::string::npos || buffer == std::string::npos) continue;
    requests.push_back({line.substr(code, line.find(' ', code) - code),
                        line.substr(buffer + 4, line.find(' ', buffer) - buffer - 4)});
  }
  return requests;
}

constexpr const char* kWriteRegister = "code=0x220204";
constexpr const char* kReadPixelBlock = "code=0x220208";

// Whether request `at` is a write of `value` (hex) to register `index` (hex).
bool writes(const std::vector<Traced>& requests, std::size_t at, const char* indexAndValue) {
  return at < requests.size() && requests[at].code == kWriteRegister &&
         requests[at].buffer.rfind(indexAndValue, 0) == 0;
}

// Where each reset begins: the mode bit of register 4 set and cleared at once.
std::vector<std::size_t> resetStarts(const std::vector<Traced>& requests) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (writes(requests, i, "0480") && writes(requests, i + 1, "0400")) starts.push_back(i);
  }
  return starts;
}

std::vector<std::string> lastCodes(const std::vector<std::string>& codes, std::size_t count) {
  return codes.size() < count ? codes : std::vector<std::string>(codes.end() - static_cast<std::ptrdiff_t>(count), codes.end());
}

// A program of the build (sndiag-cli unless named; a path names another) with
// its standard output read as it comes; standard error goes to a file. In a
// process group of its own when asked, as a shell's job is.
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& arguments, const std::string& errFile,
             const std::string& programName = "sndiag-cli", bool ownGroup = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string program =
        programName.rfind('/', 0) == 0 ? programName : TempMachine::binDir() + "/" + programName;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ownGroup_ = ownGroup && pid_ > 0;
    close(out[1]);
    pipe_ = out[0];
  }
  ~CliProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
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

  // The status as a shell reports it (128 + N when signal N ended it), or -1
  // when it did not end within the bound.
  int waitForExit() {
    const std::optional<int> ended = waitForChildState(pid_, 0, kBound);
    if (!ended) return -1;
    const int status = *ended;
    reaped_ = true;
    endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  // The signal that ended it, 0 when it exited.
  int endSignal() const { return endSignal_; }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string output_;
  bool reaped_ = false;
  int endSignal_ = 0;
  bool ownGroup_ = false;
};

// Waits until the process `pid`, a child of the test, has stopped; false
// after the bound.
bool waitUntilStopped(pid_t pid) {
  const std::optional<int> status = waitForChildState(pid, WUNTRACED, kBound);
  return status && WIFSTOPPED(*status);
}

struct SignalCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* signalAfter;  // the output line after which the signal comes
  int signal;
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
    ASSERT_EQ(reference.waitForExit(), 0) << readWholeFile(machine.path("err"));
  }
  const std::vector<std::string> closeDown = lastCodes(tracedCodes(readWholeFile(machine.path("trace"))), kCloseDownRequests);
  ASSERT_EQ(closeDown.size(), kCloseDownRequests);

  CliProcess cli(c.arguments, machine.path("err"));
  ASSERT_GT(cli.pid(), 0);
  ASSERT_TRUE(cli.waitForOutput(c.signalAfter)) << cli.output() << readWholeFile(machine.path("err"));
  kill(cli.pid(), c.signal);
  EXPECT_EQ(cli.waitForExit(), 128 + c.signal);
  EXPECT_EQ(cli.endSignal(), c.signal) << "ended by the signal itself";
  EXPECT_EQ(readWholeFile(machine.path("err")), "Cancelled.\n");

  const std::vector<std::string> codes = tracedCodes(readWholeFile(machine.path("trace")));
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

TEST_F(SuperIoOnSim, DialogEndedByASignalClosesItsSensor) {
  // A console start-up first: the requests of a start-up that opens the
  // sensor with its calibration whole, as the dialog's does before it waits
  // for the user, and the close-down after them.
  const std::string trace = machine.path("trace");
  {
    CliProcess reference({"stored"}, machine.path("err"));
    ASSERT_EQ(reference.waitForExit(), 0) << readWholeFile(machine.path("err"));
  }
  const std::size_t before = tracedCodes(readWholeFile(trace)).size();
  ASSERT_GT(before, kCloseDownRequests);
  const std::size_t startUp = before - kCloseDownRequests;

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  CliProcess dialog({}, machine.path("err"), "SNDIAG");
  ASSERT_GT(dialog.pid(), 0);
  // The signal comes once the dialog has made its start-up's requests,
  // looked at whenever the sensor writes its trace.
  ASSERT_TRUE(waitForFolderChange(machine.root(), [&] {
    return tracedCodes(readWholeFile(trace)).size() >= before + startUp;
  })) << readWholeFile(machine.path("err"));
  const std::string started = readWholeFile(trace);
  kill(dialog.pid(), SIGTERM);
  EXPECT_EQ(dialog.waitForExit(), 128 + SIGTERM) << readWholeFile(machine.path("err"));
  EXPECT_EQ(dialog.endSignal(), SIGTERM) << "ended by the signal itself";
  const std::vector<std::string> codes = tracedCodes(readWholeFile(trace));
  ASSERT_GT(codes.size(), tracedCodes(started).size()) << "no request after the signal";

  // The close-down sequence as a whole console run ends with it.
  CliProcess reference({"list"}, machine.path("err"));
  ASSERT_EQ(reference.waitForExit(), 0) << readWholeFile(machine.path("err"));
  EXPECT_EQ(lastCodes(codes, kCloseDownRequests), lastCodes(tracedCodes(readWholeFile(trace)), kCloseDownRequests));
}

TEST_F(SuperIoOnSim, CtrlCDuringAResetSendsOnlyTheCloseDownAfterIt) {
  // A whole test first: where its reset begins among its requests.
  {
    CliProcess reference({"test"}, machine.path("err"));
    ASSERT_EQ(reference.waitForExit(), 0) << readWholeFile(machine.path("err"));
  }
  const std::vector<Traced> whole = tracedRequests(readWholeFile(machine.path("trace")));
  const std::vector<std::size_t> resets = resetStarts(whole);
  ASSERT_FALSE(resets.empty());
  const std::size_t reset = resets.back();
  std::size_t firstImageRequest = reset;
  while (firstImageRequest < whole.size() && whole[firstImageRequest].code != kReadPixelBlock) ++firstImageRequest;
  ASSERT_LT(firstImageRequest, whole.size()) << "the test's image follows its reset";
  std::vector<std::string> closeDown;
  for (std::size_t i = whole.size() - kCloseDownRequests; i < whole.size(); ++i) closeDown.push_back(whole[i].code);

  // The same test on a sensor that stops before it answers that reset's
  // first request: Ctrl-C comes while the reset is in progress.
  sim.reset();
  sim = std::make_unique<SimProcess>(std::vector<std::string>{
      "--seed", "7", "--trace", machine.path("trace"), "--stop-at", std::to_string(reset + 1)});
  ASSERT_TRUE(sim->started());
  CliProcess cli({"test"}, machine.path("err"));
  ASSERT_TRUE(waitUntilStopped(sim->pid())) << readWholeFile(machine.path("trace"));
  ASSERT_EQ(tracedRequests(readWholeFile(machine.path("trace"))).size(), reset + 1);
  kill(cli.pid(), SIGINT);
  kill(sim->pid(), SIGCONT);
  EXPECT_EQ(cli.waitForExit(), 128 + SIGINT) << readWholeFile(machine.path("err"));
  EXPECT_EQ(cli.endSignal(), SIGINT);
  EXPECT_EQ(readWholeFile(machine.path("err")), "Cancelled.\n");

  // The reset runs to its end (the call in progress); then nothing but the
  // close-down: no image request, no other step of the test.
  const std::vector<Traced> traced = tracedRequests(readWholeFile(machine.path("trace")));
  ASSERT_GE(traced.size(), reset + 1 + kCloseDownRequests);
  const std::size_t restOfReset = traced.size() - (reset + 1) - kCloseDownRequests;
  EXPECT_LT(reset + 1 + restOfReset, firstImageRequest);
  for (std::size_t i = reset + 1; i < traced.size(); ++i) {
    EXPECT_NE(traced[i].code, kReadPixelBlock) << "request " << i + 1 << " after the signal";
    if (i < reset + 1 + restOfReset) EXPECT_EQ(traced[i].code, whole[i].code) << "request " << i + 1;
    else EXPECT_EQ(traced[i].code, closeDown[i - (reset + 1 + restOfReset)]) << "request " << i + 1;
  }
}

// Ctrl-C at a terminal reaches the whole job, the shell and the program: the
// shell ends its loop only when the program ended by the signal.
TEST_F(SuperIoOnSim, ShellLoopAroundTheProgramStopsOnCtrlC) {
  struct LoopCase {
    const char* name;
    const char* loop;
  };
  for (const LoopCase c : {LoopCase{"while it succeeds", "while \"$0\" test; do :; done"},
                           LoopCase{"endless", "while :; do \"$0\" test; done"},
                           LoopCase{"over a list", "for i in 1 2 3 4 5 6 7 8; do \"$0\" test; done"}}) {
    SCOPED_TRACE(c.name);
    CliProcess shell({"-c", c.loop, TempMachine::binDir() + "/sndiag-cli"}, machine.path("err"), "/bin/bash", true);
    ASSERT_GT(shell.pid(), 0);
    ASSERT_TRUE(shell.waitForOutput("Test.....")) << shell.output() << readWholeFile(machine.path("err"));
    kill(-shell.pid(), SIGINT);
    EXPECT_EQ(shell.waitForExit(), 128 + SIGINT) << shell.output() << readWholeFile(machine.path("err"));
    EXPECT_EQ(shell.endSignal(), SIGINT) << "the loop ended by the signal";
    // At most the program running then got the signal (none when it came
    // between two runs); no later one was started.
    const std::string err = readWholeFile(machine.path("err"));
    EXPECT_TRUE(err.empty() || err == "Cancelled.\n") << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliSignals,
    ::testing::Values(
        SignalCase{"CalibrateCtrlC", {"calibrate", "--yes"}, "Calibrating.....", SIGINT},
        SignalCase{"CalibrateSigterm", {"calibrate", "--yes"}, "Calibrating.....", SIGTERM},
        SignalCase{"TestCtrlC", {"test"}, "Test.....", SIGINT},
        SignalCase{"TestSigterm", {"test"}, "Test.....", SIGTERM},
        SignalCase{"TestSighup", {"test"}, "Test.....", SIGHUP},
        // The first frame's status line is out: the stream runs.
        SignalCase{"LiveCtrlC", {"live"}, "frame 1 ", SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sn::testing
