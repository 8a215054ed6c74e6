#include "tests/sim/support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

// Only against a process that hangs; no test waits this long when it passes.
constexpr int kGuardMilliseconds = 30000;

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& arguments, bool waitForListening) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string program = TempMachine::binDir() + "/snport-sim";
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), program);
  ChildOptions options;
  options.stdoutFd = fds[1];
  // The sensor ends with the test however the test ends.
  pid_ = spawnChild(endingWithTest(args), options);
  ::close(fds[1]);
  output_ = fds[0];
  if (!waitForListening) return;
  const std::string line = nextLine();
  const std::string prefix = "listening on ";
  if (line.rfind(prefix, 0) == 0) socketPath_ = line.substr(prefix.size());
}

SimProcess::~SimProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    wait();
  }
  if (output_ >= 0) ::close(output_);
}

std::string SimProcess::nextLine() {
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd p{output_, POLLIN, 0};
    if (output_ < 0 || ::poll(&p, 1, kGuardMilliseconds) <= 0) return {};
    char chunk[256];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string SimProcess::remainingOutput() {
  std::string all;
  for (;;) {
    pollfd p{output_, POLLIN, 0};
    if (output_ < 0 || ::poll(&p, 1, kGuardMilliseconds) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) break;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  all.swap(pending_);
  return all;
}

void SimProcess::signal(int signo) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

int SimProcess::wait() {
  if (pid_ <= 0 || reaped_) return -1;
  const ChildExit end = waitForChild(pid_, std::chrono::milliseconds(kGuardMilliseconds));
  reaped_ = true;
  return end.timedOut || end.signal != 0 ? -1 : end.exitCode;
}

}  // namespace sn::testing
