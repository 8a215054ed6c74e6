#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

class LogFileDebugOutput final : public DebugOutput {
 public:
  // One write(2) per line on an O_APPEND descriptor, so lines of several
  // processes never interleave. A trace text's own line end is not doubled.
  void write(std::string_view text) override {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line(text);
    line += '\n';
    std::string path = machineRoot() + "/debug.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      internal::recordError("open", path, errno);
      return;
    }
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) internal::recordError("write", path, n < 0 ? errno : EIO);
    ::close(fd);
  }
};

std::atomic<DebugOutput*> gDebugOutput{nullptr};

}  // namespace

DebugOutput& debugOutput() {
  DebugOutput* replacement = gDebugOutput.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<LogFileDebugOutput>();
}

void setDebugOutput(DebugOutput* replacement) { gDebugOutput.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
