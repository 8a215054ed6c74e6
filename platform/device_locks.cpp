#include "platform/device_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

using internal::recordError;

// Every lock file of the folder, whoever made it: any user may take a free lock.
constexpr mode_t kLockFileMode = 0666;
// Anyone may add a lock file; only its owner may remove it.
constexpr mode_t kFolderMode = 01777;
// Opens never follow a planted link and never wait on a planted FIFO.
constexpr int kLockOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Files made by others between two of our tries: after this many the lock is
// out of reach rather than fought over.
constexpr int kCreateTries = 8;
// Holders that let go between our refused lock and our question who holds
// it: after this many the lock counts as out of reach.
constexpr int kLockTries = 8;

bool acceptableName(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string folderPath() { return machineRoot() + "/locks"; }

std::string fileName(std::string_view name) {
  std::string file;
  for (char c : name) file += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return file;
}

// The locked range is [0, pid + 1): every lock covers byte 0, so two locks of
// one file always conflict, and the range's length names the holder.
off_t rangeFor(std::int64_t pid) { return static_cast<off_t>(std::clamp<std::int64_t>(pid, 0, INT32_MAX)) + 1; }

LockHolder holderOf(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  LockHolder holder;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    holder.problem = LockProblem::kOpenFailed;
    return holder;
  }
  if (probe.l_type == F_UNLCK) return holder;
  holder.held = true;
  holder.pid = probe.l_start == 0 && probe.l_len > 0 ? static_cast<std::int64_t>(probe.l_len) - 1 : 0;
  holder.thisProcess = holder.pid == ::getpid();
  return holder;
}

// The folder, made shared when this user makes it or owns it; -1 with
// *problem set when it cannot serve.
int openFolder(LockProblem* problem) {
  const std::string folder = folderPath();
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    // The umask took bits away.
    ::chmod(folder.c_str(), kFolderMode);
  } else if (errno != EEXIST) {
    recordError("mkdir", folder, errno);
    *problem = LockProblem::kFolderUnusable;
    return -1;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    recordError("open", folder, errno);
    *problem = LockProblem::kFolderUnusable;
    return -1;
  }
  struct stat info {};
  // A folder of this user from before the folder was shared: share it now.
  if (::fstat(dir, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != kFolderMode) {
    ::fchmod(dir, kFolderMode);
  }
  return dir;
}

bool isRegular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

LockProblem problemOf(int error) {
  switch (error) {
    case ELOOP:   // a link, refused by O_NOFOLLOW
    case ENXIO:   // a socket
    case EISDIR:
    case ENODEV:
      return LockProblem::kNotARegularFile;
    case EACCES:
    case EPERM:
    case EROFS:
      return LockProblem::kNoAccess;
    default:
      return LockProblem::kOpenFailed;
  }
}

// Makes the lock file with its final mode before it has its name, so that no
// other user ever finds it with the umask's narrower mode. -1 with errno
// EEXIST when somebody else made it meanwhile.
int createLockFile(int dir, const std::string& file) {
  // The temporary name is this thread's own among live processes; one that
  // is there already was left by a process killed while making a lock file,
  // whose number this process now has. It is removed, or it would refuse
  // every lock of this thread.
  char temporary[64];
  std::snprintf(temporary, sizeof temporary, ".new.%ld.%ld", static_cast<long>(::getpid()),
                static_cast<long>(::gettid()));
  int fd = ::openat(dir, temporary, O_RDWR | O_CREAT | O_EXCL | kLockOpenFlags, kLockFileMode);
  if (fd < 0 && errno == EEXIST && ::unlinkat(dir, temporary, 0) == 0) {
    fd = ::openat(dir, temporary, O_RDWR | O_CREAT | O_EXCL | kLockOpenFlags, kLockFileMode);
  }
  if (fd < 0) return -1;
  ::fchmod(fd, kLockFileMode);
  const int linked = ::linkat(dir, temporary, dir, file.c_str(), 0);
  const int error = errno;
  ::unlinkat(dir, temporary, 0);
  if (linked != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens lock file `file` of the folder: for writing (made when missing) to
// take the lock, else read-only to ask. -1 with *problem set otherwise.
int openLockFile(int dir, const std::string& file, bool forWriting, LockProblem* problem) {
  int fd = -1;
  int error = 0;
  bool creating = false;
  for (int attempt = 0; attempt < kCreateTries && fd < 0; ++attempt) {
    creating = false;
    fd = ::openat(dir, file.c_str(), (forWriting ? O_RDWR : O_RDONLY) | kLockOpenFlags);
    if (fd >= 0) break;
    error = errno;
    if (error != ENOENT || !forWriting) break;
    creating = true;
    fd = createLockFile(dir, file);
    error = errno;
    if (fd < 0 && error != EEXIST) break;
  }
  if (fd < 0) {
    recordError("open", folderPath() + "/" + file, error);
    if (error == ENOENT && !forWriting) *problem = LockProblem::kNone;
    // No new file may be made: the folder is at fault, not a lock file.
    else if (creating && problemOf(error) == LockProblem::kNoAccess) *problem = LockProblem::kFolderUnusable;
    else *problem = problemOf(error);
    return -1;
  }
  if (!isRegular(fd)) {
    recordError("open", folderPath() + "/" + file, EINVAL);
    ::close(fd);
    *problem = LockProblem::kNotARegularFile;
    return -1;
  }
  return fd;
}

class PosixDeviceLocks final : public DeviceLocks {
 public:
  LockHandle acquire(std::string_view name, std::int64_t holderPid, LockHolder* holder) override {
    LockHolder refused;
    const LockHandle lock = tryAcquire(name, holderPid, &refused);
    if (holder != nullptr) *holder = refused;
    return lock;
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
    LockHolder found;
    if (!acceptableName(name)) {
      found.problem = LockProblem::kNameRefused;
      return found;
    }
    const int dir = ::open(folderPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
      // No folder yet: nobody ever took a lock.
      if (errno != ENOENT) found.problem = LockProblem::kFolderUnusable;
      return found;
    }
    const int fd = openLockFile(dir, fileName(name), false, &found.problem);
    ::close(dir);
    if (fd < 0) return found;
    found = holderOf(fd);
    ::close(fd);
    return found;
  }

 private:
  LockHandle tryAcquire(std::string_view name, std::int64_t holderPid, LockHolder* refused) {
    if (!acceptableName(name)) {
      recordError("lock", name, EINVAL);
      refused->problem = LockProblem::kNameRefused;
      return kNoLock;
    }
    const int dir = openFolder(&refused->problem);
    if (dir < 0) return kNoLock;
    const std::string file = fileName(name);
    const int fd = openLockFile(dir, file, true, &refused->problem);
    if (fd < 0) {
      // A file this user may not write can still say who holds it.
      if (refused->problem == LockProblem::kNoAccess) {
        const LockProblem access = refused->problem;
        LockProblem asked = LockProblem::kNone;
        const int reader = openLockFile(dir, file, false, &asked);
        if (reader >= 0) {
          *refused = holderOf(reader);
          ::close(reader);
        }
        if (!refused->held) refused->problem = access;
      }
      ::close(dir);
      return kNoLock;
    }
    ::close(dir);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = rangeFor(holderPid > 0 ? holderPid : ::getpid());
    // A holder that lets go between the refused lock and the question who
    // holds it leaves the lock free: try again then, rather than call a lock
    // that nobody holds unusable.
    int error = 0;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
        error = 0;
        break;
      }
      error = errno;
      *refused = holderOf(fd);
      if (refused->held || refused->problem != LockProblem::kNone || (error != EAGAIN && error != EACCES)) break;
    }
    if (error != 0) {
      recordError("lock", folderPath() + "/" + file, error);
      if (!refused->held && refused->problem == LockProblem::kNone) refused->problem = LockProblem::kOpenFailed;
      ::close(fd);
      return kNoLock;
    }
    std::lock_guard guard(mutex_);
    if (count_ == kMaxLocks) {
      ::close(fd);
      recordError("lock", file, EMFILE);
      refused->problem = LockProblem::kOpenFailed;
      return kNoLock;
    }
    held_[count_++] = fd;
    return fd;
  }

  static constexpr std::size_t kMaxLocks = 256;
  std::mutex mutex_;
  int held_[kMaxLocks] = {};  // guarded by mutex_
  std::size_t count_ = 0;     // guarded by mutex_
};

std::atomic<DeviceLocks*> gDeviceLocks{nullptr};

}  // namespace

const char* lockProblemText(LockProblem problem) {
  switch (problem) {
    case LockProblem::kNone: return "";
    case LockProblem::kNameRefused: return "the lock's name is refused";
    case LockProblem::kFolderUnusable: return "the locks folder cannot be used";
    case LockProblem::kNotARegularFile: return "the lock file is not a regular file";
    case LockProblem::kNoAccess: return "the lock file may not be written by this user";
    case LockProblem::kOpenFailed: return "the lock file cannot be opened";
  }
  return "";
}

DeviceLocks& deviceLocks() {
  DeviceLocks* replacement = gDeviceLocks.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<PosixDeviceLocks>();
}

void setDeviceLocks(DeviceLocks* replacement) { gDeviceLocks.store(replacement, std::memory_order_release); }

LocksFolderState locksFolderState() {
  LocksFolderState state;
  state.path = folderPath();
  struct stat info {};
  if (::lstat(state.path.c_str(), &info) != 0) {
    if (errno == ENOENT && ::access(machineRoot().c_str(), W_OK | X_OK) == 0) return state;
    state.problem = LockProblem::kFolderUnusable;
    state.reason = errno == ENOENT ? "it is missing and this user cannot make it in the machine root"
                                   : std::string("it cannot be examined: ") + std::strerror(errno);
    return state;
  }
  if (S_ISLNK(info.st_mode)) {
    state.problem = LockProblem::kFolderUnusable;
    state.reason = "it is a symbolic link, which is not followed";
  } else if (!S_ISDIR(info.st_mode)) {
    state.problem = LockProblem::kFolderUnusable;
    state.reason = "it is not a directory";
  } else if (::access(state.path.c_str(), W_OK | X_OK) != 0) {
    state.problem = LockProblem::kFolderUnusable;
    state.reason = "this user cannot add lock files to it";
  }
  state.shared = S_ISDIR(info.st_mode) && (info.st_mode & kFolderMode) == kFolderMode;
  return state;
}

}  // namespace sn::platform
