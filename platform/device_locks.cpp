#include "platform/device_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

using internal::recordError;

bool acceptableName(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string lockPath(std::string_view name) {
  std::string path = machineRoot() + "/locks/";
  for (char c : name) path += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return path;
}

// The process id written in a lock file; 0 when there is none yet.
std::int64_t readHolderPid(int fd) {
  char text[24] = {};
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long long pid = std::strtoll(text, &end, 10);
  return end != text && pid > 0 ? pid : 0;
}

// Whether another open file description holds a lock on the file; an error
// counts as not held.
bool lockedElsewhere(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

LockHolder holderOf(int fd) {
  LockHolder holder;
  holder.held = lockedElsewhere(fd);
  if (holder.held) {
    holder.pid = readHolderPid(fd);
    holder.thisProcess = holder.pid == ::getpid();
  }
  return holder;
}

class PosixDeviceLocks final : public DeviceLocks {
 public:
  LockHandle acquire(std::string_view name, std::int64_t holderPid, LockHolder* holder) override {
    if (holder != nullptr) *holder = LockHolder{};
    if (!acceptableName(name)) {
      recordError("lock", name, EINVAL);
      return kNoLock;
    }
    const std::string folder = machineRoot() + "/locks";
    ::mkdir(folder.c_str(), 0777);
    const std::string path = lockPath(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      recordError("open", path, errno);
      return kNoLock;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      if (holder != nullptr && (error == EAGAIN || error == EACCES)) *holder = holderOf(fd);
      recordError("lock", path, error);
      ::close(fd);
      return kNoLock;
    }
    // Between the lock and this write a reader finds no pid: "not known".
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%lld\n",
                                     static_cast<long long>(holderPid > 0 ? holderPid : ::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(length), 0) != length) {
      recordError("write", path, errno);
    }
    std::lock_guard guard(mutex_);
    if (count_ == kMaxLocks) {
      ::close(fd);
      recordError("lock", path, EMFILE);
      return kNoLock;
    }
    held_[count_++] = fd;
    return fd;
  }

  void release(LockHandle lock) override {
    {
      std::lock_guard guard(mutex_);
      int* end = held_ + count_;
      int* it = std::find(held_, end, lock);
      if (it == end) return;
      *it = held_[--count_];
    }
    // Closing the only descriptor of the description ends its lock.
    ::close(static_cast<int>(lock));
  }

  LockHolder holder(std::string_view name) override {
    if (!acceptableName(name)) return {};
    const std::string path = lockPath(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    const LockHolder found = holderOf(fd);
    ::close(fd);
    return found;
  }

 private:
  static constexpr std::size_t kMaxLocks = 256;
  std::mutex mutex_;
  int held_[kMaxLocks] = {};  // guarded by mutex_
  std::size_t count_ = 0;     // guarded by mutex_
};

std::atomic<DeviceLocks*> gDeviceLocks{nullptr};

}  // namespace

DeviceLocks& deviceLocks() {
  DeviceLocks* replacement = gDeviceLocks.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixDeviceLocks>();
}

void setDeviceLocks(DeviceLocks* replacement) { gDeviceLocks.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
