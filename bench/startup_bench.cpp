// SNDIAG's start against an empty Qt dialog's on the same X server: the time
// from starting each program to the moment the X server maps its first
// top-level window, the median of several starts each, and their ratio.
//   startup_bench [--runs N] DIALOG_PROGRAM EMPTY_DIALOG_PROGRAM
// DISPLAY names the X server; SN_MACHINE the machine root SNDIAG runs on.
// Each program is ended with SIGTERM once its window is mapped. SNDIAG maps
// its window before its start-up (discovery, the device counts, the open)
// fills it, so this times how soon the user sees the dialog, not how soon
// the dialog is ready; a program that ends without a window counts as failed.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from the program's start to its first window's map, or a
// negative figure when it ended or failed before mapping one.
double timeToFirstWindow(xcb_connection_t* connection, const char* program) {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  const Clock::time_point started = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  // The X server's events and the program's end, whichever comes first: a
  // program that ends without a window must not leave the bench waiting.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  double elapsed = -1;
  bool done = false;
  while (!done) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
      std::free(event);
      if (mapped) {
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        done = true;
        break;
      }
    }
    if (done || xcb_connection_has_error(connection)) break;
    pollfd ready[] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {ended, POLLIN, 0}};
    if (poll(ready, ended >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0 && ended >= 0) done = true;
  }
  if (ended >= 0) close(ended);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Windows the ended program leaves unmapped are not the next one's.
  xcb_flush(connection);
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<const char*> programs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      programs.push_back(argv[i]);
    }
  }
  if (programs.size() != 2) {
    std::fprintf(stderr, "usage: startup_bench [--runs N] DIALOG_PROGRAM EMPTY_DIALOG_PROGRAM\n");
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "startup_bench: cannot reach the X server named by DISPLAY\n");
    return 2;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);

  std::vector<double> figures[2];
  // Alternating starts, so a change in the machine's load falls on both.
  for (int run = 0; run < runs; ++run) {
    for (int p = 0; p < 2; ++p) {
      const double ms = timeToFirstWindow(connection, programs[p]);
      if (ms < 0) {
        std::fprintf(stderr, "startup_bench: %s showed no window\n", programs[p]);
        return 1;
      }
      figures[p].push_back(ms);
    }
  }
  const double dialog = median(figures[0]);
  const double empty = median(figures[1]);
  std::printf("%-40s median %7.1f ms to its window (%d starts)\n", programs[0], dialog, runs);
  std::printf("%-40s median %7.1f ms to its window (%d starts)\n", programs[1], empty, runs);
  std::printf("ratio %.2f\n", dialog / empty);
  xcb_disconnect(connection);
  return 0;
}
