// Other processes for tests: started fresh with posix_spawn (never a bare
// fork of a process whose threads may hold locks), and waited for with a
// bound, so a hung child fails its test with a message instead of running
// into CTest's timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sn::testing {

// How a child ended: its exit code, the signal that ended it, or that it
// did not end within the bound (it was killed then).
struct ChildExit {
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;

  bool exitedWith(int code) const { return !timedOut && signal == 0 && exitCode == code; }
  // For assertion messages: "exit 3", "signal 6", "no end within the bound".
  std::string describe() const;
};

// The bound for children that are expected to end quickly.
inline constexpr std::chrono::milliseconds kChildBound{20000};

// Waits for `pid` to end for at most `bound`; kills it (SIGKILL) and reaps it
// when it does not.
ChildExit waitForChild(pid_t pid, std::chrono::milliseconds bound = kChildBound);

// Waits in the kernel until child `pid` changes state as waitpid's `options`
// ask (0: it ended; WUNTRACED: it ended or stopped) and gives its status; a
// timer of the calling thread interrupts the wait only when `bound` passes
// first (nullopt, errno ETIMEDOUT; other errors leave waitpid's errno). It
// uses SIGALRM for that while it waits.
std::optional<int> waitForChildState(pid_t pid, int options, std::chrono::milliseconds bound = kChildBound);

struct ChildOptions {
  std::string stdinPath;   // empty: /dev/null
  std::string stdoutPath;  // empty: the test's own (or stdoutFd)
  int stdoutFd = -1;       // a descriptor (a pipe's write end) for standard output
  std::string stderrPath;  // empty: the test's own
  std::chrono::milliseconds bound = kChildBound;
};

// Runs `argv` (argv[0] the program's path) with the test's environment and
// waits for it within the bound. A program that cannot be started exits 127.
ChildExit runChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Starts `argv` without waiting; -1 when it cannot be started.
pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// `argv` run so that it ends (SIGTERM) when the thread that starts it ends,
// even when the test is killed: for children that outlive a single call,
// such as a virtual sensor.
std::vector<std::string> endingWithTest(const std::vector<std::string>& argv);

// The number of threads of this process, for tests that may fork only
// before any thread exists.
int threadCount();

}  // namespace sn::testing
