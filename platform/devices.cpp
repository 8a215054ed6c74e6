#include "platform/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

using internal::recordError;

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::size_t kHeaderBytes = 8;
// Reply results; anything else is a failure.
constexpr std::uint32_t kReplyOk = 1;
constexpr std::uint32_t kReplyRefused = 2;
// A last guard against a port driver that is alive but never answers.
constexpr int kReplyTimeoutSeconds = 30;

void storeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool acceptableName(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// The entry of the open directory matching `name`: exact spelling first, else
// the first case variant in byte order.
bool findDeviceEntry(int dirFd, std::string_view name, std::string* entry) {
  std::string exact(name);
  struct stat st;
  if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *entry = std::move(exact);
    return true;
  }
  int scanFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scanFd < 0) return false;
  DIR* dir = ::fdopendir(scanFd);
  if (dir == nullptr) {
    ::close(scanFd);
    return false;
  }
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view candidate(e->d_name);
    if (internal::equalsIgnoringCase(candidate, name) && (!found || candidate < *entry)) {
      *entry = std::string(candidate);
      found = true;
    }
  }
  ::closedir(dir);
  return found;
}

bool fillAddress(sockaddr_un* address, const std::string& path) {
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connection to the socket `entry` of the open dev folder; -1 with the
// cause recorded.
int connectToDevice(int dirFd, const std::string& devDir, const std::string& entry) {
  sockaddr_un address;
  std::string full = devDir + "/" + entry;
  // A socket path longer than sun_path is reached through the open dev
  // folder instead; never by a cut path, which would name another file.
  // snprintf rather than std::to_string: the latter's digit table is a
  // unique symbol that would keep every library linking this in memory.
  char viaFolder[64];
  std::snprintf(viaFolder, sizeof(viaFolder), "/proc/self/fd/%d/", dirFd);
  if (!fillAddress(&address, full) && !fillAddress(&address, viaFolder + entry)) {
    recordError("connect", full, ENAMETOOLONG);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    recordError("socket", full, errno);
    return -1;
  }
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    recordError("connect", full, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

class PosixDevices final : public Devices {
 public:
  DeviceHandle open(std::string_view path) override {
    if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix) {
      recordError("open device", path, EINVAL);
      return kInvalidDevice;
    }
    std::string_view name = path.substr(kDevicePrefix.size());
    if (!acceptableName(name)) {
      recordError("open device", path, EINVAL);
      return kInvalidDevice;
    }
    std::string devDir = machineRoot() + "/dev";
    int dirFd = ::open(devDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
      recordError("open", devDir, errno);
      return kInvalidDevice;
    }
    std::string entry;
    int fd = -1;
    if (!findDeviceEntry(dirFd, name, &entry)) {
      recordError("open device", devDir + "/" + std::string(name), ENOENT);
    } else {
      fd = connectToDevice(dirFd, devDir, entry);
    }
    ::close(dirFd);
    if (fd < 0) return kInvalidDevice;
    std::lock_guard lock(mutex_);
    if (openCount_ == kMaxOpenDevices) {
      ::close(fd);
      recordError("open device", path, EMFILE);
      return kInvalidDevice;
    }
    open_[openCount_++] = fd;
    return fd;
  }

  IoControlResult ioControl(DeviceHandle device, std::uint32_t code, std::span<std::uint8_t> buffer,
                            std::span<std::uint8_t> payload) override {
    IoControlResult result;
    int fd = static_cast<int>(device);
    if (!isOpen(device)) {
      recordError("ioControl", "handle", EBADF);
      return result;
    }
    if (buffer.size() > kMaxBuffer) {
      recordError("ioControl", "buffer", EMSGSIZE);
      return result;
    }
    const auto n = static_cast<std::uint32_t>(buffer.size());

    std::uint8_t header[kHeaderBytes];
    storeLe32(header, code);
    storeLe32(header + 4, n);
    iovec request[2] = {{header, kHeaderBytes}, {buffer.data(), buffer.size()}};
    msghdr message{};
    message.msg_iov = request;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(kHeaderBytes + buffer.size())) {
      breakConnection(fd, "send", sent < 0 ? errno : EPROTO);
      return result;
    }

    // The out buffer lands in a staging area so that a short reply leaves the
    // caller's buffer alone; payload bytes go straight to the caller, never
    // more than it has room for (the rest of the record is discarded). The
    // port driver's requests fit the stack area; only unusual sizes allocate.
    std::uint8_t reply[kHeaderBytes + kStagingBytes];
    std::uint8_t* staging = reply + kHeaderBytes;
    std::vector<std::uint8_t> largeStaging;
    if (n > kStagingBytes) {
      largeStaging.resize(n);
      staging = largeStaging.data();
    }
    iovec answer[3] = {{reply, kHeaderBytes}, {staging, n}, {payload.data(), payload.size()}};
    msghdr incoming{};
    incoming.msg_iov = answer;
    incoming.msg_iovlen = payload.empty() ? 2 : 3;
    ssize_t received;
    do {
      received = ::recvmsg(fd, &incoming, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
      // EOF: the port driver closed its end.
      breakConnection(fd, "receive", received == 0 ? ECONNRESET : errno);
      return result;
    }
    auto got = static_cast<std::size_t>(received);
    if (got < kHeaderBytes + n) {
      recordError("ioControl", "short reply", EPROTO);
      return result;
    }
    if (n > 0) std::memcpy(buffer.data(), staging, n);
    const std::uint32_t status = loadLe32(reply);
    result.ok = status == kReplyOk;
    result.refused = status == kReplyRefused;
    result.bytesReturned = loadLe32(reply + 4);
    result.payloadBytes = got - kHeaderBytes - n;
    return result;
  }

  void close(DeviceHandle device) override {
    {
      std::lock_guard lock(mutex_);
      int* end = open_ + openCount_;
      int* it = std::find(open_, end, device);
      if (it == end) return;
      *it = open_[--openCount_];
    }
    ::close(static_cast<int>(device));
  }

 private:
  static constexpr std::size_t kStagingBytes = 256;
  static constexpr std::size_t kMaxBuffer = 1u << 20;
  static constexpr std::size_t kMaxOpenDevices = 64;

  // Only descriptors this service opened are ever used or closed, so a stale
  // or made-up handle cannot reach some other file of the process.
  bool isOpen(DeviceHandle device) {
    if (device < 0 || device > INT_MAX) return false;
    std::lock_guard lock(mutex_);
    return std::find(open_, open_ + openCount_, device) != open_ + openCount_;
  }

  // After a transport failure a late reply could be taken for the answer to
  // the next request; shutting the socket makes every later call fail.
  static void breakConnection(int fd, const char* operation, int errnum) {
    ::shutdown(fd, SHUT_RDWR);
    recordError(operation, "device", errnum);
  }


  std::mutex mutex_;
  int open_[kMaxOpenDevices] = {};  // guarded by mutex_
  std::size_t openCount_ = 0;       // guarded by mutex_
};

std::atomic<Devices*> gDevices{nullptr};

}  // namespace

Devices& devices() {
  Devices* replacement = gDevices.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixDevices>();
}

void setDevices(Devices* replacement) { gDevices.store(replacement, std::memory_order_release); }

DeviceProbe probeDevice(std::string_view path) {
  DeviceProbe probe;
  if (path.substr(0, kDevicePrefix.size()) != kDevicePrefix || !acceptableName(path.substr(kDevicePrefix.size()))) {
    probe.state = DeviceState::NameRefused;
    return probe;
  }
  const std::string_view name = path.substr(kDevicePrefix.size());
  const std::string devDir = machineRoot() + "/dev";
  const int dirFd = ::open(devDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    probe.errnum = errno;
    return probe;
  }
  std::string entry;
  struct stat st;
  if (!findDeviceEntry(dirFd, name, &entry) || ::fstatat(dirFd, entry.c_str(), &st, 0) != 0) {
    ::close(dirFd);
    return probe;
  }
  probe.hostPath = devDir + "/" + entry;
  if (!S_ISSOCK(st.st_mode)) {
    probe.state = DeviceState::NotASocket;
  } else if (const int fd = connectToDevice(dirFd, devDir, entry); fd >= 0) {
    ::close(fd);
    probe.state = DeviceState::Serving;
  } else {
    probe.errnum = internal::lastError().errnum;
    probe.state = probe.errnum == ECONNREFUSED ? DeviceState::Stale : DeviceState::Refused;
  }
  ::close(dirFd);
  return probe;
}

}  // namespace sn::platform
