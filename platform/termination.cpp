#include "platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace sn::platform {
namespace {

volatile std::sig_atomic_t g_signal = 0;
// Written by the handler, watched by event loops; both ends non-blocking.
int g_notifier[2] = {-1, -1};

// Only async-signal-safe calls here.
void recordSignal(int signal) {
  const int savedErrno = errno;
  if (g_signal == 0) g_signal = signal;
  if (g_notifier[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_notifier[1], &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

void catchTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_notifier, O_CLOEXEC | O_NONBLOCK) != 0) g_notifier[0] = g_notifier[1] = -1;
    struct sigaction action {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a prompt waiting on the terminal ends
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  });
}

int terminationSignal() { return g_signal; }

void endByTerminationSignal() {
  const int signal = g_signal;
  if (signal == 0) return;
  std::fflush(nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only when the signal could not end the process: its status as a shell
  // reports one.
  std::_Exit(128 + signal);
}

int terminationNotifier() { return g_notifier[0]; }

}  // namespace sn::platform
