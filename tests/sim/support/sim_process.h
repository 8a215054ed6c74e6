// A snport-sim process for tests and benchmarks: started from the build's
// bin directory with the caller's environment (so it serves the current
// machine root), its standard output read line by line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sn::testing {

class SimProcess {
 public:
  // Starts build/bin/snport-sim with `arguments` and waits for its
  // "listening on <path>" line; started() tells whether it came.
  explicit SimProcess(const std::vector<std::string>& arguments, bool waitForListening = true);
  // Ends the process (SIGTERM) if it still runs.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool started() const { return !socketPath_.empty(); }
  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }

  // Waits for the next output line; empty when the output ended (or after a
  // generous guard against a hung process).
  std::string nextLine();
  // Everything the process still writes until it closes its output.
  std::string remainingOutput();
  void signal(int signo);
  // Waits for the process to end; its exit code, or -1 when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string socketPath_;
  bool reaped_ = false;
};

}  // namespace sn::testing
