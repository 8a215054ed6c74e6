#include "tests/sensorlib/support/socket_port_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sn::snport::testing {
namespace {

constexpr std::size_t kHeaderBytes = 8;

std::uint32_t load32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void store32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

SocketPortDriver::SocketPortDriver(std::string socketPath, const sim::SensorConfig& config)
    : socketPath_(std::move(socketPath)), model_(config) {
  listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listenFd_ < 0 || socketPath_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("cannot make the device socket " + socketPath_);
  }
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 4) != 0 || ::pipe(stopFds_) != 0) {
    throw std::runtime_error("cannot listen on " + socketPath_);
  }
  thread_ = std::thread([this] { serve(); });
}

SocketPortDriver::~SocketPortDriver() {
  const char stop = 1;
  (void)!::write(stopFds_[1], &stop, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFds_[0]);
  ::close(stopFds_[1]);
  ::unlink(socketPath_.c_str());
}

std::uint64_t SocketPortDriver::requestCount() {
  std::lock_guard lock(mutex_);
  return model_.requestCount();
}

std::uint8_t SocketPortDriver::registerValue(int index) {
  std::lock_guard lock(mutex_);
  return model_.registerValue(index);
}

int SocketPortDriver::connectionsAccepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool SocketPortDriver::waitUntilDisconnected() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !connected_; });
}

void SocketPortDriver::serve() {
  for (;;) {
    pollfd fds[2] = {{stopFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      connected_ = true;
    }
    const bool stopped = !serveConnection(fd);
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      connected_ = false;
    }
    changed_.notify_all();
    if (stopped) return;
  }
}

// Serves requests until the client closes (true) or the driver stops (false).
bool SocketPortDriver::serveConnection(int fd) {
  std::vector<std::uint8_t> message(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{stopFds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return false;
    const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
    if (got <= 0) return true;
    const auto size = static_cast<std::size_t>(got);
    if (size < kHeaderBytes || size != kHeaderBytes + load32(message.data() + 4)) return true;
    sim::Reply reply;
    {
      std::lock_guard lock(mutex_);
      reply = model_.handle(load32(message.data()),
                            std::span<const std::uint8_t>(message.data() + kHeaderBytes, size - kHeaderBytes));
    }
    if (reply.dropConnection) return true;
    std::vector<std::uint8_t> out;
    store32(out, reply.ok ? 1 : 0);
    store32(out, reply.bytesReturned);
    out.insert(out.end(), reply.out.begin(), reply.out.end());
    out.insert(out.end(), reply.payload.begin(), reply.payload.end());
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return true;
  }
}

}  // namespace sn::snport::testing
