// One program per sensor, as a technician meets it: two sndiag-cli runs on
// one sensor of the demo machine, the virtual Super I/O sensor behind its
// port driver and a stand-in USB sensor behind its driver library. The one
// that has the sensor runs undisturbed; the other is refused in words.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_locks.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_sensor.h"
#include "tests/tools/support/cli_runner.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;


std::string machineScript(const std::string& name) {
  const char* source = std::getenv("SN_SOURCE_DIR");
  return std::string(source != nullptr ? source : SN_SOURCE_ROOT) + "/sim/machine/" + name;
}

// The pixels of an 8-bit PGM file; empty when it is not one.
std::vector<std::uint8_t> pgmPixels(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxValue = 0;
  in >> magic >> width >> height >> maxValue;
  in.get();
  if (magic != "P5" || maxValue != 255 || width <= 0 || height <= 0) return {};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return in ? pixels : std::vector<std::uint8_t>{};
}

double meanAbsoluteDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

struct CliRun {
  ChildExit exit;
  std::string out;
  std::string err;
};

class SensorInUse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runChild({machineScript("provision.sh"), TempMachine::binDir()}).exitedWith(0));
    // The test's child: it ends with the test, even a killed one.
    sensor_ = std::make_unique<DemoSensor>();
    ASSERT_TRUE(sensor_->started()) << sensor_->log();
  }
  void TearDown() override { sensor_.reset(); }

  std::vector<std::string> cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TempMachine::binDir() + "/sndiag-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  CliRun run(const std::vector<std::string>& args) {
    ChildOptions options;
    options.stdoutPath = machine_.path("out.txt");
    options.stderrPath = machine_.path("err.txt");
    CliRun r;
    r.exit = runChild(cli(args), options);
    r.out = readText(options.stdoutPath);
    r.err = readText(options.stderrPath);
    return r;
  }

  static bool heldBy(const std::string& lock, pid_t pid) {
    const platform::LockHolder holder = platform::deviceLocks().holder(lock);
    return holder.held && holder.pid == pid;
  }

  // Starts `args` with its standard output into a pipe that is already
  // full, so the program stands still at its first printed line: the Test's
  // first panel, drawn once its sensor is open. It is then stopped (SIGSTOP)
  // while it holds device lock `lock`, wherever it was seen holding it.
  // Returns its pid, or -1 when it was not seen holding the lock within a
  // few seconds; *output is the pipe's read end, to be drained.
  pid_t startAndStopWhileHolding(const std::vector<std::string>& args, const std::string& lock, int* output) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(pipe[1], F_GETFL);
    ::fcntl(pipe[1], F_SETFL, flags | O_NONBLOCK);
    const char filler[512] = {};
    while (::write(pipe[1], filler, sizeof filler) > 0) {
    }
    ::fcntl(pipe[1], F_SETFL, flags);
    ChildOptions options;
    options.stdoutFd = pipe[1];
    options.stderrPath = machine_.path("first-err.txt");
    const pid_t pid = spawnChild(cli(args), options);
    ::close(pipe[1]);
    *output = pipe[0];
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!heldBy(lock, pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ::kill(pid, SIGSTOP);
      // The stop takes effect a moment later; only then is the lock checked.
      int status = 0;
      if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return -1;
      if (heldBy(lock, pid)) return pid;
      ::kill(pid, SIGCONT);
    }
    ::kill(pid, SIGKILL);
    waitForChild(pid);
    return -1;
  }

  // Reads the pipe to its end, so its writer can go on and finish.
  static void drain(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }

  TempMachine machine_;
  std::unique_ptr<DemoSensor> sensor_;
};

struct SensorCase {
  const char* name;
  const char* row;   // list row of the sensor on the demo machine
  const char* lock;  // its device lock
};
void PrintTo(const SensorCase& c, std::ostream* os) { *os << c.name; }

class TwoProgramsOnOneSensor : public SensorInUse, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(TwoProgramsOnOneSensor, OneRunsTheOtherIsRefusedInWords) {
  const SensorCase& c = GetParam();
  const std::string solo = machine_.path("solo.pgm");
  const CliRun soloRun = run({"test", "--sensor", c.row, "--save", solo});
  ASSERT_TRUE(soloRun.exit.exitedWith(0)) << soloRun.exit.describe() << soloRun.err;

  // The first program is held still while it has the sensor, so the second
  // one certainly comes while the sensor is taken.
  const std::string firstImage = machine_.path("first.pgm");
  int firstOutput = -1;
  const pid_t first = startAndStopWhileHolding({"test", "--sensor", c.row, "--save", firstImage}, c.lock, &firstOutput);
  ASSERT_GT(first, 0) << "the first program was never seen holding " << c.lock;

  const CliRun second = run({"test", "--sensor", c.row});
  const CliRun list = run({"list", "--json"});
  ::kill(first, SIGCONT);
  drain(firstOutput);
  const ChildExit firstExit = waitForChild(first);

  EXPECT_TRUE(second.exit.exitedWith(1)) << second.exit.describe();
  EXPECT_NE(second.err.find("The sensor is in use by another program (process " + std::to_string(first) + ")."),
            std::string::npos)
      << second.err;
  EXPECT_NE(list.out.find("\"status\":\"in use\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"holderPid\":" + std::to_string(first)), std::string::npos) << list.out;

  EXPECT_TRUE(firstExit.exitedWith(0)) << firstExit.describe() << readText(machine_.path("first-err.txt"));
  const std::vector<std::uint8_t> soloPixels = pgmPixels(solo);
  const std::vector<std::uint8_t> firstPixels = pgmPixels(firstImage);
  ASSERT_EQ(soloPixels.size(), 90000u);
  ASSERT_EQ(firstPixels.size(), soloPixels.size());
  // Two captures of one sensor differ by its pixel noise only.
  EXPECT_LT(meanAbsoluteDifference(firstPixels, soloPixels), 3.0) << "the first program's image is a solo capture";

  const CliRun later = run({"test", "--sensor", c.row});
  EXPECT_TRUE(later.exit.exitedWith(0)) << "opens once the other program let go: " << later.err;
}

INSTANTIATE_TEST_SUITE_P(DemoMachine, TwoProgramsOnOneSensor,
                         ::testing::Values(SensorCase{"SuperIoBehindThePortDriver", "1", "SNPORT"},
                                           SensorCase{"UsbStandIn", "2", "SNUSB.dll#0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sn::testing
