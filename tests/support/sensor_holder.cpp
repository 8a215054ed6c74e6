#include "tests/support/sensor_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn::testing {
namespace {

// Only against a holder that hangs; a passing test never waits this long.
constexpr int kGuardMilliseconds = 30000;

std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kGuardMilliseconds) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

SensorHolder::SensorHolder(const std::string& library, int deviceIndex) {
  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  std::string program = TempMachine::binDir() + "/sn-sensor-holder";
  std::string libraryArg = library;
  std::string deviceArg = std::to_string(deviceIndex);
  std::vector<char*> argv{program.data(), libraryArg.data(), deviceArg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
  if (pid_ < 0) return;
  const std::string line = readLine(output_);
  if (line.rfind("opened ", 0) == 0) openResult_ = std::atoi(line.c_str() + 7);
}

SensorHolder::~SensorHolder() {
  release();
  if (output_ >= 0) ::close(output_);
}

void SensorHolder::release() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  reap();
}

void SensorHolder::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  reap();
}

void SensorHolder::reap() {
  if (pid_ <= 0 || reaped_) return;
  // Waited for in the kernel; a holder that hangs is killed at the guard.
  waitForChild(pid_, std::chrono::milliseconds(kGuardMilliseconds));
  reaped_ = true;
}

}  // namespace sn::testing
