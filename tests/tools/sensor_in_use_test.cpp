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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_locks.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/demo_sensor.h"
#include "tests/support/sensor_holder.h"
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
    // Only against a program that never takes the lock: on a loaded machine its
    // start-up may take many seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

// Several programs started at once on the demo machine. Each one that
// starts while another has a sensor must say so from the refusal itself:
// the count never loses a held sensor, the default row never moves to
// another sensor, and "in use" always names the holder.
class ProgramsAtOnce : public SensorInUse {
 protected:
  struct Started {
    pid_t pid = -1;
    std::string out;
    std::string err;
  };

  // Starts one sndiag-cli per argument list at once and waits for all.
  std::vector<std::pair<Started, ChildExit>> runAtOnce(const std::vector<std::vector<std::string>>& runs) {
    std::vector<Started> started(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ChildOptions options;
      options.stdoutPath = machine_.path("out" + std::to_string(i) + ".txt");
      options.stderrPath = machine_.path("err" + std::to_string(i) + ".txt");
      started[i].pid = spawnChild(cli(runs[i]), options);
    }
    std::vector<std::pair<Started, ChildExit>> ended;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ChildExit exit = started[i].pid > 0 ? waitForChild(started[i].pid) : ChildExit{127, 0, false};
      started[i].out = readText(machine_.path("out" + std::to_string(i) + ".txt"));
      started[i].err = readText(machine_.path("err" + std::to_string(i) + ".txt"));
      ended.emplace_back(started[i], exit);
    }
    return ended;
  }

  // The pids of the other runs of a batch.
  static std::vector<pid_t> others(const std::vector<std::pair<Started, ChildExit>>& runs, std::size_t self) {
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i != self) pids.push_back(runs[i].first.pid);
    }
    return pids;
  }

  // "in use" rows of a `list --json` output each naming one of `holders`;
  // empty when they all do, else what is wrong.
  static std::string unnamedHolders(const std::string& out, const std::vector<pid_t>& holders) {
    const std::string marker = "\"inUse\":true,\"holderPid\":";
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      const std::string pid = out.substr(at + marker.size(), out.find_first_of(",}", at + marker.size()) - at - marker.size());
      bool known = false;
      for (pid_t holder : holders) known = known || pid == std::to_string(holder);
      if (!known) return "a row in use by " + pid;
    }
    return "";
  }

  static bool hwSettingKeyExists(const std::string& device) {
    platform::RegKey key = 0;
    const std::string path = "System\\CurrentControlSet\\Services\\Talpenic\\HWSetting\\" + device;
    if (platform::registry().openKey(path, platform::RegAccess::Read, &key) != platform::RegStatus::Ok) return false;
    platform::registry().closeKey(key);
    return true;
  }
};

// Windows 98 spares every start-up the parallel package's DMA probe and
// its registry writes: the runs do little but count and open sensors.
void useWindows98(const TempMachine& machine) {
  std::string conf = readText(machine.path("machine.conf"));
  const std::string windows2000 = "windows = 2000";
  const std::size_t at = conf.find(windows2000);
  ASSERT_NE(at, std::string::npos) << conf;
  conf.replace(at, windows2000.size(), "windows = 98");
  machine.writeConf(conf);
}

// Two programs starting up over and over at once, each round the start-up
// count of `list` (count, table, default row) without a program start:
// whatever the other has at the moment, the count is whole, the default row
// stays and every refused row names the other program.
TEST_F(ProgramsAtOnce, StartUpsInPairsNeverLoseAHeldSensorAndNameItsHolder) {
  useWindows98(machine_);
  constexpr int kRounds = 200;
  std::vector<pid_t> loops;
  for (int i = 0; i < 2; ++i) {
    ChildOptions options;
    options.stdoutPath = machine_.path("loop" + std::to_string(i) + ".txt");
    options.stderrPath = machine_.path("loop-err" + std::to_string(i) + ".txt");
    loops.push_back(spawnChild({TempMachine::binDir() + "/sn-list-loop", std::to_string(kRounds)}, options));
    ASSERT_GT(loops.back(), 0);
  }
  int metInUse = 0;
  for (int i = 0; i < 2; ++i) {
    const ChildExit exit = waitForChild(loops[i], std::chrono::minutes(5));
    ASSERT_TRUE(exit.exitedWith(0)) << exit.describe() << readText(machine_.path("loop-err" + std::to_string(i) + ".txt"));
    const std::vector<std::string> rounds = lines(readText(machine_.path("loop" + std::to_string(i) + ".txt")));
    ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds));
    const std::string other = std::to_string(loops[1 - i]);
    for (const std::string& round : rounds) {
      SCOPED_TRACE("program " + std::to_string(i));
      // Rows: parallel (unavailable on 98), Super I/O, USB #1, USB #2.
      ASSERT_EQ(round.rfind("superio=1 usb=2 default=1 rows=", 0), 0u) << round;
      std::stringstream rows(round.substr(round.find("rows=") + 5));
      for (std::string row; std::getline(rows, row, ';');) {
        ASSERT_TRUE(row == "-" || row == "in-use:" + other) << round;
        if (row != "-") ++metInUse;
      }
    }
  }
  // Not asserted: how often the two met depends on the machine.
  std::printf("rows found in use by the other program: %d\n", metInUse);
}

// The same end to end through `sndiag-cli list --json`, two pairs at a time.
TEST_F(ProgramsAtOnce, ListsInPairsNeverLoseAHeldSensorAndNameItsHolder) {
  useWindows98(machine_);
  constexpr int kPairs = 10;
  constexpr int kPairsAtOnce = 2;
  const std::vector<std::string> list{"list", "--json"};
  int sawInUse = 0;
  for (int batch = 0; batch < kPairs / kPairsAtOnce; ++batch) {
    const auto runs = runAtOnce(std::vector<std::vector<std::string>>(2 * kPairsAtOnce, list));
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto& [run, exit] = runs[i];
      SCOPED_TRACE("batch " + std::to_string(batch) + ", run " + std::to_string(i));
      ASSERT_TRUE(exit.exitedWith(0)) << exit.describe() << run.err;
      // The demo machine: one Super I/O sensor, two USB sensors; held or not.
      ASSERT_NE(run.out.find("\"superIoDevices\":1"), std::string::npos) << run.out;
      ASSERT_NE(run.out.find("\"usbDevices\":2"), std::string::npos) << run.out;
      ASSERT_NE(run.out.find("\"defaultRow\":1"), std::string::npos) << run.out;
      ASSERT_EQ(run.out.find("\"inUse\":true,\"holderPid\":null"), std::string::npos) << run.out;
      ASSERT_EQ(unnamedHolders(run.out, others(runs, i)), "") << run.out;
      if (run.out.find("\"inUse\":true") != std::string::npos) ++sawInUse;
    }
  }
  std::printf("runs that met a sensor in use: %d of %d\n", sawInUse, 2 * kPairs);
}

TEST_F(ProgramsAtOnce, TestsAndCalibrationsUseOnlyTheDefaultSensorOrSayItIsInUse) {
  struct Batch {
    const char* what;
    std::vector<std::string> args;
    int programs;
    int rounds;
  };
  ASSERT_TRUE(runChild({machineScript("sensors.sh"), "finger", "off", TempMachine::binDir()}).exitedWith(0));
  const Batch batches[] = {
      {"test", {"test"}, 4, 2},
      {"test", {"test"}, 3, 2},
      {"test", {"test"}, 2, 2},
      {"calibrate", {"calibrate", "--yes"}, 3, 1},
      {"calibrate", {"calibrate", "--yes"}, 2, 1},
  };
  for (const Batch& batch : batches) {
    for (int round = 0; round < batch.rounds; ++round) {
      const auto runs = runAtOnce(std::vector<std::vector<std::string>>(static_cast<std::size_t>(batch.programs), batch.args));
      for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& [run, exit] = runs[i];
        SCOPED_TRACE(std::string(batch.what) + " x" + std::to_string(batch.programs) + ", round " +
                     std::to_string(round) + ", run " + std::to_string(i));
        if (exit.exitedWith(1) && run.err.find("The sensor is in use by another program (process ") != std::string::npos) {
          bool named = false;
          for (pid_t other : others(runs, i)) {
            named = named || run.err.find("(process " + std::to_string(other) + ").") != std::string::npos;
          }
          EXPECT_TRUE(named) << "the holder is one of the others: " << run.err;
          continue;
        }
        EXPECT_TRUE(exit.exitedWith(0)) << exit.describe() << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("Sensor: row 1, Super I/O Sensor"), std::string::npos) << run.out;
      }
    }
  }
  EXPECT_FALSE(hwSettingKeyExists("USB0")) << "a calibration went to the USB sensor";
  EXPECT_FALSE(hwSettingKeyExists("USB1"));
}

// With the locks folder out of reach the port driver still gives its sensor
// to one program at a time, and says who has it; the stand-in packages
// refuse their sensors. Nothing reads as absent, nothing moves to another
// sensor, and the diagnosis names the folder.
TEST_F(SensorInUse, UnusableLocksFolderIsReportedAsSuchNotAsAbsentSensors) {
  sensor_.reset();
  fs::remove_all(machine_.path("locks"));
  machine_.writeFile("locks", "not a folder");
  sensor_ = std::make_unique<DemoSensor>();
  ASSERT_TRUE(sensor_->started()) << sensor_->log();

  SensorHolder first(TempMachine::binDir() + "/SNPORT.dll", 0);
  ASSERT_TRUE(first.holds());
  const CliRun second = run({"test"});
  const CliRun list = run({"list"});
  const CliRun doctor = run({"doctor", "--json"});
  // What scripts get: documents their schemas allow.
  std::string documents;
  for (const char* command : {"list", "test"}) {
    const std::string file = machine_.path(std::string(command) + ".json");
    std::ofstream(file) << run({command, "--json"}).out;
    documents += " " + quoted(file);
  }
  first.release();
  const Outcome schemas = runShell(python() + " " + quoted(machineScript("../../tests/tools/support/check_json_schema.py")) +
                                   " " + quoted(machineScript("../../docs/json")) + documents);
  EXPECT_EQ(schemas.exitCode, 0) << schemas.out << schemas.err;

  EXPECT_TRUE(second.exit.exitedWith(1)) << second.exit.describe() << second.out;
  EXPECT_NE(second.err.find("The sensor is in use by another program (process " + std::to_string(first.pid()) + ")."),
            std::string::npos)
      << second.err;
  const auto rowLine = [&](const std::string& entry) {
    for (const std::string& line : lines(list.out)) {
      if (line.find(entry) != std::string::npos) return line;
    }
    return std::string();
  };
  EXPECT_NE(rowLine("Super I/O Sensor").find("in use (process " + std::to_string(first.pid()) + ")"), std::string::npos)
      << list.out;
  EXPECT_NE(rowLine("USB Sensor # 1").find("lock unusable"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Default row: 1 (Super I/O Sensor)"), std::string::npos) << list.out;
  EXPECT_NE(doctor.out.find("machine:locks-unusable"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("usb:sensor-lock-unusable"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("no-sensor-answered"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("sensor-not-answering"), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace sn::testing
