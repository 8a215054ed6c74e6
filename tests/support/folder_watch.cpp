#include "tests/support/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace sn::testing {

bool waitForFolderChange(const std::string& folder, const std::function<bool()>& ready,
                         std::chrono::milliseconds guard) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return ready();
  // Watched before the first look, so no change between look and wait is missed.
  constexpr std::uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
  const bool watching = ::inotify_add_watch(watch, folder.c_str(), kChanges) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  bool done = ready();
  while (!done && watching) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd event{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&event, 1, static_cast<int>(left.count())) <= 0) break;
    char drained[4096];
    while (::read(watch, drained, sizeof drained) > 0) {
    }
    done = ready();
  }
  ::close(watch);
  return done;
}

}  // namespace sn::testing
