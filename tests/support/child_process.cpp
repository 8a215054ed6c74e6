#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace sn::testing {

std::string ChildExit::describe() const {
  if (timedOut) return "no end within the bound (killed)";
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit " + std::to_string(exitCode);
}

std::optional<int> waitForChildState(pid_t pid, int options, std::chrono::milliseconds bound) {
  int status = 0;
  if (bound.count() <= 0) {
    const pid_t r = ::waitpid(pid, &status, options | WNOHANG);
    if (r == pid) return status;
    if (r == 0) errno = ETIMEDOUT;
    return std::nullopt;
  }
  // The guard's signal interrupts the wait (no SA_RESTART) and does nothing else.
  struct sigaction interrupting {}, previous {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  ::sigaction(SIGALRM, &interrupting, &previous);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = ::gettid();
  timer_t guard{};
  const bool guarded = ::timer_create(CLOCK_MONOTONIC, &event, &guard) == 0;
  if (guarded) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(bound.count() / 1000);
    when.it_value.tv_nsec = static_cast<long>(bound.count() % 1000) * 1000000L;
    ::timer_settime(guard, 0, &when, nullptr);
  }
  std::optional<int> result;
  int error = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) {
      result = status;
      break;
    }
    error = r < 0 ? errno : ECHILD;
    if (error != EINTR || !guarded) break;
    itimerspec left{};
    ::timer_gettime(guard, &left);
    // Another signal interrupted the wait: go on until the guard has run out.
    if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0) {
      error = ETIMEDOUT;
      break;
    }
  }
  if (guarded) ::timer_delete(guard);
  ::sigaction(SIGALRM, &previous, nullptr);
  errno = error;
  return result;
}

ChildExit waitForChild(pid_t pid, std::chrono::milliseconds bound) {
  ChildExit result;
  if (pid <= 0) return result;
  const std::optional<int> status = waitForChildState(pid, 0, bound);
  if (status) {
    if (WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    return result;
  }
  // Not a child of ours (any more): nothing to end.
  if (errno != ETIMEDOUT) return result;
  ::kill(pid, SIGKILL);
  int killed = 0;
  while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
  }
  result.timedOut = true;
  return result;
}

pid_t spawnChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(),
                                   O_RDONLY, 0);
  if (options.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, STDOUT_FILENO);
  } else if (!options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  if (::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ChildExit runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  const pid_t pid = spawnChild(argv, options);
  if (pid < 0) {
    ChildExit failed;
    failed.exitCode = 127;
    return failed;
  }
  return waitForChild(pid, options.bound);
}

std::vector<std::string> endingWithTest(const std::vector<std::string>& argv) {
  // setpriv sets the parent-death signal and then becomes the program.
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace sn::testing
