// The demo machine's virtual Super I/O sensor as the machine scripts run it
// (snport-sim serving dev/SNPORT in the NT flavour; its process id in
// ROOT/snport-sim.pid and its output in ROOT/snport-sim.log, so sensors.sh
// status, finger and stop see it), but started by the test so that it ends
// with the test however the test ends, even when CTest kills it.
#pragma once

#include <sys/types.h>

#include <string>

namespace sn::testing {

class DemoSensor {
 public:
  // Starts it in the current machine root (SN_MACHINE) with the finger
  // placed and waits until it listens; started() tells whether it did.
  DemoSensor();
  // Stops it unless something else did.
  ~DemoSensor();
  DemoSensor(const DemoSensor&) = delete;
  DemoSensor& operator=(const DemoSensor&) = delete;

  bool started() const { return sensor_ > 0; }
  // Places or lifts the finger; true once the sensor has said so.
  bool finger(bool placed);
  // Stops it and waits for its end.
  void stop();
  // Its output so far, for messages.
  std::string log() const;

 private:
  // Waits until the output after `from` holds `line`; false after a guard
  // against a hung sensor.
  bool waitForLine(std::size_t from, const std::string& line) const;

  std::string folder_;  // the machine root, which holds both files
  std::string pidFile_;
  std::string logFile_;
  pid_t keeper_ = -1;  // the shell whose child the sensor is
  pid_t sensor_ = -1;
};

}  // namespace sn::testing
