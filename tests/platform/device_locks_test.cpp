// Device locks in the machine root: taken without waiting, refused while
// held, told apart by holder, ended by release.
#include "platform/device_locks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

using testing::TempMachine;

TEST(DeviceLocks, HeldUntilReleasedAndRefusedMeanwhile) {
  TempMachine machine;
  DeviceLocks& locks = deviceLocks();
  EXPECT_FALSE(locks.holder("SNPORT").held) << "never taken";

  const LockHandle lock = locks.acquire("SNPORT", 4242, nullptr);
  ASSERT_NE(lock, kNoLock);
  const LockHolder held = locks.holder("snport");
  EXPECT_TRUE(held.held) << "names are matched without regard to case";
  EXPECT_EQ(held.pid, 4242) << "the process the lock was taken for";
  EXPECT_FALSE(held.thisProcess);

  LockHolder refusedBy;
  EXPECT_EQ(locks.acquire("Snport", 0, &refusedBy), kNoLock) << "another lock of this process counts";
  EXPECT_TRUE(refusedBy.held);
  EXPECT_EQ(refusedBy.pid, 4242);

  locks.release(lock);
  EXPECT_FALSE(locks.holder("SNPORT").held);
  const LockHandle again = locks.acquire("SNPORT", 0, nullptr);
  ASSERT_NE(again, kNoLock);
  const LockHolder own = locks.holder("SNPORT");
  EXPECT_TRUE(own.held && own.thisProcess);
  EXPECT_EQ(own.pid, ::getpid());
  locks.release(again);
  locks.release(again);  // a second release of the same handle does nothing
}

TEST(DeviceLocks, RefusedNamesTakeNoLock) {
  TempMachine machine;
  for (const std::string& name : std::vector<std::string>{"", ".", "a/b", "a\\b", "..x", std::string("a\0b", 3)}) {
    LockHolder holder{true, 1, true};
    EXPECT_EQ(deviceLocks().acquire(name, 0, &holder), kNoLock) << name;
    EXPECT_FALSE(holder.held);
    EXPECT_FALSE(deviceLocks().holder(name).held);
  }
}

}  // namespace
}  // namespace sn::platform
