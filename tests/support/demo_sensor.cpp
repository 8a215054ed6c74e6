#include "tests/support/demo_sensor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

// Only against a sensor that hangs; no test waits this long when it passes.
constexpr auto kGuard = std::chrono::seconds(60);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls a file the sensor writes until `ready` holds or the guard ends.
template <typename Ready>
bool waitFor(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  auto pause = std::chrono::microseconds(500);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return true;
}

}  // namespace

DemoSensor::DemoSensor() {
  const char* root = std::getenv("SN_MACHINE");
  if (root == nullptr || *root == '\0') return;
  pidFile_ = std::string(root) + "/snport-sim.pid";
  logFile_ = std::string(root) + "/snport-sim.log";
  std::ofstream(logFile_, std::ios::trunc).close();
  std::remove(pidFile_.c_str());
  // A small shell keeps the sensor as its child: it reaps the sensor at once
  // when the machine scripts stop it (no zombie that still answers kill -0),
  // and both end with the test through their parent-death signals.
  const std::string keeper =
      "exec >> \"$1\" 2>&1; pidfile=$2; shift 2; "
      "/usr/bin/setpriv --pdeathsig TERM -- \"$@\" & "
      "echo $! > \"$pidfile.new\" && mv \"$pidfile.new\" \"$pidfile\"; wait";
  keeper_ = spawnChild(endingWithTest({"/bin/sh", "-c", keeper, "sh", logFile_, pidFile_,
                                       TempMachine::binDir() + "/snport-sim", "--device", "SNPORT", "--flavour",
                                       "nt", "--finger", "on"}));
  if (keeper_ <= 0) return;
  if (!waitForLine(0, "listening on")) return;
  if (!waitFor([this] { return !readFile(pidFile_).empty(); })) return;
  sensor_ = static_cast<pid_t>(std::atoi(readFile(pidFile_).c_str()));
}

DemoSensor::~DemoSensor() { stop(); }

void DemoSensor::stop() {
  if (keeper_ <= 0) return;
  int status = 0;
  // The keeper has ended when the machine scripts stopped the sensor; else
  // the sensor is still the sensor's pid.
  if (::waitpid(keeper_, &status, WNOHANG) == 0) {
    if (sensor_ > 0) ::kill(sensor_, SIGTERM);
    // Kills the keeper, and through it the sensor, when the sensor hangs or
    // never started.
    waitForChild(keeper_, sensor_ > 0 ? std::chrono::milliseconds(kGuard) : std::chrono::milliseconds(0));
  }
  keeper_ = -1;
  sensor_ = -1;
}

bool DemoSensor::finger(bool placed) {
  if (sensor_ <= 0) return false;
  struct stat st {};
  const std::size_t from = ::stat(logFile_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  ::kill(sensor_, placed ? SIGUSR1 : SIGUSR2);
  return waitForLine(from, placed ? "finger placed" : "finger lifted");
}

bool DemoSensor::waitForLine(std::size_t from, const std::string& line) const {
  return waitFor([&] {
    const std::string text = readFile(logFile_);
    if (text.size() <= from) return false;
    std::istringstream lines(text.substr(from));
    for (std::string seen; std::getline(lines, seen);) {
      if (seen.rfind(line, 0) == 0) return true;
    }
    return false;
  });
}

std::string DemoSensor::log() const { return readFile(logFile_); }

}  // namespace sn::testing
