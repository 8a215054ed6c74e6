// Another program holding a sensor, for tests of one program per sensor: a
// sn-sensor-holder process started from the build with the caller's
// environment (so it works in the current machine root).
#pragma once

#include <sys/types.h>

#include <string>

namespace sn::testing {

class SensorHolder {
 public:
  // Starts sn-sensor-holder on the library at host path `library` and waits
  // (a few seconds at most) for its "opened R" line; openResult() is R, or
  // a value below -1000 when the line did not come.
  SensorHolder(const std::string& library, int deviceIndex);
  // Lets the sensor go (if not done yet) and reaps the process.
  ~SensorHolder();
  SensorHolder(const SensorHolder&) = delete;
  SensorHolder& operator=(const SensorHolder&) = delete;

  pid_t pid() const { return pid_; }
  int openResult() const { return openResult_; }
  bool holds() const { return openResult_ >= 0; }
  // Closes the sensor the way the program does and waits for its end.
  void release();
  // Ends the program by SIGKILL, so it cannot close anything itself.
  void kill();

 private:
  void reap();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int openResult_ = -10000;
  bool reaped_ = false;
};

}  // namespace sn::testing
