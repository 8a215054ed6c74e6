#include "tests/support/demo_sensor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/folder_watch.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

// Only against a sensor that hangs; no test waits this long when it passes.
constexpr auto kGuard = std::chrono::seconds(60);

// Waits until `ready` holds, looking again each time a file of `folder`
// (the machine root, where the sensor's log and pid files lie) changes.
bool waitForChange(const std::string& folder, const std::function<bool()>& ready) {
  return waitForFolderChange(folder, ready, kGuard);
}

}  // namespace

DemoSensor::DemoSensor() {
  const char* root = std::getenv("SN_MACHINE");
  if (root == nullptr || *root == '\0') return;
  folder_ = root;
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
  if (!waitForChange(folder_, [this] { return !readWholeFile(pidFile_).empty(); })) return;
  sensor_ = static_cast<pid_t>(std::atoi(readWholeFile(pidFile_).c_str()));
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
  return waitForChange(folder_, [&] {
    const std::string text = readWholeFile(logFile_);
    if (text.size() <= from) return false;
    std::istringstream lines(text.substr(from));
    for (std::string seen; std::getline(lines, seen);) {
      if (seen.rfind(line, 0) == 0) return true;
    }
    return false;
  });
}

std::string DemoSensor::log() const { return readWholeFile(logFile_); }

}  // namespace sn::testing
