// Device locks: which program holds a sensor, kept in <machine root>/locks/NAME
// so that every process of the machine sees it. A sensor belongs to one
// program at a time, as a device opened exclusively does on the original
// platform: its driver takes the lock when it hands the sensor out, and
// anyone may ask who holds it.
//
// A lock is an open-file-description lock on its file, so it ends with the
// descriptor: when the holder releases it, or dies, however it dies. Nothing
// waits for a lock. The lock itself carries the holder's process id (as the
// length of the locked range), so whoever asks gets the holder's id together
// with the lock, never an id half written or left by an earlier holder. The
// file stays when the lock ends and has no content.
//
// The folder is shared by every user of the machine root: it is made 01777
// (anyone may add a lock file, nobody may remove another user's), and lock
// files are made 0666 whatever the umask, so a lock file one user left is
// free for the next user. Lock files are opened without following links and
// without waiting; anything but a regular file is refused.
//
// NAME is matched case-insensitively (kept in lower case); a name with "/",
// "\", a NUL or ".." is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sn::platform {

using LockHandle = std::int64_t;
constexpr LockHandle kNoLock = -1;

// Why a lock could be neither taken nor asked about.
enum class LockProblem : std::int32_t {
  kNone = 0,
  kNameRefused = 1,      // not a name a lock may have
  kFolderUnusable = 2,   // <root>/locks cannot be made, is not a directory (or is a link),
                         // or this user cannot add files to it
  kNotARegularFile = 3,  // the lock file is a link, a FIFO, a directory, a socket, ...
  kNoAccess = 4,         // the lock file exists, but this user may not open it for writing
  kOpenFailed = 5,       // any other failure of the OS (recorded as the last error)
};

// Who holds a lock, as far as can be known.
struct LockHolder {
  bool held = false;             // somebody holds the lock now
  std::int64_t pid = 0;          // the holding process; 0 when the holder did not name one
  bool thisProcess = false;      // the holder is the calling process
  LockProblem problem = LockProblem::kNone;  // not held: why the lock is out of reach
};

// "the lock file is not a regular file", ... for reports; "" for kNone.
const char* lockProblemText(LockProblem problem);

class DeviceLocks {
 public:
  virtual ~DeviceLocks() = default;
  // Takes lock NAME for process `holderPid` (0: the calling process) without
  // waiting. On success returns the lock. kNoLock when somebody holds it
  // already (*holder, when given, then says who: another lock of the same
  // process counts as somebody), or when the lock is out of reach (*holder
  // then says not held, and why in its problem).
  virtual LockHandle acquire(std::string_view name, std::int64_t holderPid, LockHolder* holder) = 0;
  // Ends the lock; nothing for kNoLock or a handle this service did not give.
  virtual void release(LockHandle lock) = 0;
  // Who holds lock NAME now.
  virtual LockHolder holder(std::string_view name) = 0;
};

DeviceLocks& deviceLocks();
void setDeviceLocks(DeviceLocks* replacement);

// Whether the machine root's locks folder can serve every user, for a
// diagnosis. Looks only: a missing folder counts as usable when the root
// lets this user make it.
struct LocksFolderState {
  std::string path;                           // <root>/locks
  LockProblem problem = LockProblem::kNone;   // kNone or kFolderUnusable
  std::string reason;                         // why it is unusable, in words
  bool shared = true;  // other users can add locks and none can remove another's (01777)
};
LocksFolderState locksFolderState();

}  // namespace sn::platform
