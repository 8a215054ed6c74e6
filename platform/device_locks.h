// Device locks: which program holds a sensor, kept in <machine root>/locks/NAME
// so that every process of the machine sees it. A sensor belongs to one
// program at a time, as a device opened exclusively does on the original
// platform: its driver takes the lock when it hands the sensor out, and
// anyone may ask who holds it.
//
// A lock is an open-file-description lock on its file, so it ends with the
// descriptor: when the holder releases it, or dies, however it dies. Nothing
// waits for a lock. The file keeps the holder's process id in decimal for
// whoever asks; the file itself stays when the lock ends.
//
// NAME is matched case-insensitively (kept in lower case); a name with "/",
// "\", a NUL or ".." is refused.
#pragma once

#include <cstdint>
#include <string_view>

namespace sn::platform {

using LockHandle = std::int64_t;
constexpr LockHandle kNoLock = -1;

// Who holds a lock, as far as can be known.
struct LockHolder {
  bool held = false;             // somebody holds the lock now
  std::int64_t pid = 0;          // the holding process; 0 when not known
  bool thisProcess = false;      // the holder is the calling process
};

class DeviceLocks {
 public:
  virtual ~DeviceLocks() = default;
  // Takes lock NAME for process `holderPid` (0: the calling process) without
  // waiting. On success returns the lock. kNoLock when somebody holds it
  // already (*holder, when given, then says who: another lock of the same
  // process counts as somebody) or the name is refused or the locks folder
  // cannot be written (*holder then says not held).
  virtual LockHandle acquire(std::string_view name, std::int64_t holderPid, LockHolder* holder) = 0;
  // Ends the lock; nothing for kNoLock or a handle this service did not give.
  virtual void release(LockHandle lock) = 0;
  // Who holds lock NAME now.
  virtual LockHolder holder(std::string_view name) = 0;
};

DeviceLocks& deviceLocks();
void setDeviceLocks(DeviceLocks* replacement);

}  // namespace sn::platform
