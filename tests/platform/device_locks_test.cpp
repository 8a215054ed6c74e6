// Device locks in the machine root: taken without waiting, refused while
// held, told apart by holder, ended by release.
#include "platform/device_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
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

// Whoever asks while a lock changes hands sees it free or held by the
// process it is being taken for: never a holder without an id, never the
// previous holder.
TEST(DeviceLocks, AskersNeverSeeAMissingOrEarlierHolder) {
  TempMachine machine;
  DeviceLocks& locks = deviceLocks();
  constexpr int kHandOvers = 20000;
  constexpr std::int64_t kFirstPid = 100000;
  std::atomic<int> taking{0};  // the hand-over under way: lock taken for kFirstPid + taking
  std::atomic<bool> done{false};
  std::thread holders([&] {
    for (int k = 1; k <= kHandOvers; ++k) {
      taking.store(k);
      const LockHandle lock = locks.acquire("SNPORT", kFirstPid + k, nullptr);
      locks.release(lock);
    }
    done.store(true);
  });
  long asked = 0, seenHeld = 0, wrong = 0;
  std::string firstWrong;
  while (!done.load()) {
    const int before = taking.load();
    const LockHolder holder = locks.holder("SNPORT");
    const int after = taking.load();
    ++asked;
    if (!holder.held || before != after) continue;
    ++seenHeld;
    if (holder.pid != kFirstPid + before) {
      if (wrong++ == 0) firstWrong = std::to_string(holder.pid) + " while taken for " + std::to_string(kFirstPid + before);
    }
  }
  holders.join();
  EXPECT_EQ(wrong, 0) << "of " << seenHeld << " held answers; first: " << firstWrong;
  EXPECT_GT(asked, 0);
}

// Two takers of one lock, each taking and letting go in turn: every refusal
// names the other as holder. A holder that lets go between the refused lock
// and the question who holds it must not make the lock read as unusable.
TEST(DeviceLocks, TakersOfOneLockAreRefusedOnlyByTheOther) {
  TempMachine machine;
  DeviceLocks& locks = deviceLocks();
  constexpr int kRounds = 20000;
  constexpr std::int64_t kPids[2] = {100001, 100002};
  struct Tally {
    long taken = 0, refusedByOther = 0, wrong = 0;
    std::string firstWrong;
  };
  auto take = [&](int me, Tally* tally) {
    for (int round = 0; round < kRounds; ++round) {
      LockHolder refused;
      const LockHandle lock = locks.acquire("SNPORT", kPids[me], &refused);
      if (lock != kNoLock) {
        ++tally->taken;
        locks.release(lock);
      } else if (refused.held && refused.pid == kPids[1 - me] && refused.problem == LockProblem::kNone) {
        ++tally->refusedByOther;
      } else if (tally->wrong++ == 0) {
        tally->firstWrong = "held " + std::to_string(refused.held) + " pid " + std::to_string(refused.pid) + " (" +
                            lockProblemText(refused.problem) + ")";
      }
    }
  };
  Tally tallies[2];
  std::thread other(take, 1, &tallies[1]);
  take(0, &tallies[0]);
  other.join();
  for (const Tally& tally : tallies) {
    EXPECT_EQ(tally.wrong, 0) << "first: " << tally.firstWrong << "; taken " << tally.taken << ", refused by the other "
                              << tally.refusedByOther;
    EXPECT_GT(tally.taken, 0);
  }
}

// Files planted where a lock file or the locks folder belongs: each is
// refused without being followed, written or waited on, and said why.
TEST(DeviceLocks, LeftoverOfAKilledProcessWithThisNumberDoesNotBlockTheLock) {
  // A process killed while it made a lock file leaves the file's temporary
  // name behind; a later process with the same number (this one) and thread
  // still takes its locks, and the leftover is gone.
  TempMachine machine;
  const std::string leftover =
      "locks/.new." + std::to_string(::getpid()) + "." + std::to_string(static_cast<long>(::gettid()));
  machine.writeFile(leftover, "");
  const LockHandle lock = deviceLocks().acquire("SNPORT", 0, nullptr);
  ASSERT_NE(lock, kNoLock);
  EXPECT_TRUE(deviceLocks().holder("SNPORT").held);
  EXPECT_FALSE(std::filesystem::exists(machine.path(leftover)));
  deviceLocks().release(lock);
}

TEST(DeviceLocks, PlantedFilesAreRefusedAndLeftAlone) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const TempMachine&)> plant;
    LockProblem problem;
  };
  const auto outside = [](const TempMachine& m) { return m.path("outside.txt"); };
  const std::vector<Case> cases = {
      {"link to an outside file",
       [&](const TempMachine& m) {
         m.writeFile("outside.txt", "keep\n");
         fs::create_directories(m.path("locks"));
         fs::create_symlink(outside(m), m.path("locks/snport"));
       },
       LockProblem::kNotARegularFile},
      {"dangling link",
       [&](const TempMachine& m) {
         fs::create_directories(m.path("locks"));
         fs::create_symlink(outside(m), m.path("locks/snport"));
       },
       LockProblem::kNotARegularFile},
      {"FIFO",
       [](const TempMachine& m) {
         fs::create_directories(m.path("locks"));
         ASSERT_EQ(::mkfifo(m.path("locks/snport").c_str(), 0666), 0);
       },
       LockProblem::kNotARegularFile},
      {"directory",
       [](const TempMachine& m) { fs::create_directories(m.path("locks/snport")); },
       LockProblem::kNotARegularFile},
      {"folder is a file", [](const TempMachine& m) { m.writeFile("locks", "x"); }, LockProblem::kFolderUnusable},
      {"folder is a link",
       [](const TempMachine& m) {
         fs::create_directories(m.path("elsewhere"));
         fs::create_symlink(m.path("elsewhere"), m.path("locks"));
       },
       LockProblem::kFolderUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempMachine machine;
    c.plant(machine);
    LockHolder refused;
    // A hung open would never come back: asked on a thread, within a guard.
    auto asked = std::async(std::launch::async, [&] {
      const LockHandle lock = deviceLocks().acquire("SNPORT", 0, &refused);
      return std::make_pair(lock, deviceLocks().holder("SNPORT"));
    });
    if (asked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let a reader blocked on the FIFO go, so that the test can end.
      const int writer = ::open(machine.path("locks/snport").c_str(), O_WRONLY | O_NONBLOCK);
      asked.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the lock waited on the planted file";
      continue;
    }
    const auto [lock, holder] = asked.get();
    EXPECT_EQ(lock, kNoLock);
    EXPECT_FALSE(refused.held);
    EXPECT_EQ(refused.problem, c.problem);
    EXPECT_FALSE(holder.held);
    EXPECT_TRUE(holder.problem == c.problem || c.problem == LockProblem::kFolderUnusable) << "asking finds it too";
    std::ifstream kept(outside(machine));
    std::stringstream text;
    text << kept.rdbuf();
    if (fs::exists(outside(machine))) {
      EXPECT_EQ(text.str(), "keep\n") << "the outside file is untouched";
    }
    EXPECT_FALSE(fs::exists(machine.path("elsewhere/snport"))) << "nothing made through a linked folder";
    EXPECT_EQ(locksFolderState().problem == LockProblem::kFolderUnusable, c.problem == LockProblem::kFolderUnusable);
  }
}

// Runs `body` in a child process as user `uid` with a narrow umask; its
// result is the child's exit code. Forks, so only while this test has no
// other thread.
int asUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(077);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One root, two users: whoever comes first makes the folder and the lock
// file, the other takes the free lock all the same, sees the first user's
// lock while it is held, and can remove neither the file nor the lock.
TEST(DeviceLocks, UsersOfOneRootShareTheLocksAndCannotRemoveEachOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  // The threads of the tests above have ended, so forking is safe here.
  TempMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0777), 0);
  constexpr uid_t kFirstUser = 61001;
  constexpr uid_t kSecondUser = 61002;
  const std::string root = machine.root();
  if (asUser(kFirstUser, [&root] { return ::access(root.c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "another user cannot reach " << root << " (a private temporary folder)";
  }

  EXPECT_EQ(asUser(kFirstUser, [] {
              const LockHandle lock = deviceLocks().acquire("SNUSB.dll#0", 0, nullptr);
              if (lock == kNoLock) return 1;
              deviceLocks().release(lock);
              return 0;
            }),
            0)
      << "the first user takes and lets go";
  struct stat folder {};
  ASSERT_EQ(::stat(machine.path("locks").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 01777u) << "shared, whatever the umask";
  struct stat file {};
  ASSERT_EQ(::stat(machine.path("locks/snusb.dll#0").c_str(), &file), 0);
  EXPECT_EQ(file.st_uid, kFirstUser);
  EXPECT_EQ(file.st_mode & 0777, 0666u);

  // The second user holds the first user's lock file while this process asks.
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::close(held[0]);
    ::close(go[1]);
    if (::setgid(kSecondUser) != 0 || ::setuid(kSecondUser) != 0) ::_exit(100);
    const LockHandle lock = deviceLocks().acquire("SNUSB.dll#0", 0, nullptr);
    const bool removed = ::unlink(machine.path("locks/snusb.dll#0").c_str()) == 0;
    const char result = lock == kNoLock ? 'n' : removed ? 'r' : 'y';
    if (::write(held[1], &result, 1) != 1) ::_exit(101);
    char c;
    while (::read(go[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(go[0]);
  char result = 0;
  ASSERT_EQ(::read(held[0], &result, 1), 1);
  EXPECT_EQ(result, 'y') << "n: the free lock was refused; r: another user's lock file was removed";
  const LockHolder holder = deviceLocks().holder("SNUSB.dll#0");
  EXPECT_TRUE(holder.held);
  EXPECT_EQ(holder.pid, second);
  LockHolder refused;
  EXPECT_EQ(deviceLocks().acquire("snusb.dll#0", 0, &refused), kNoLock);
  EXPECT_EQ(refused.pid, second);
  ::close(go[1]);
  ::close(held[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A lock file the second user may not write (as an older release left
  // them, 0644): refused in words when free, its holder named when held.
  ASSERT_EQ(::chmod(machine.path("locks/snusb.dll#0").c_str(), 0644), 0);
  EXPECT_EQ(asUser(kSecondUser,
                   [] {
                     LockHolder why;
                     return deviceLocks().acquire("SNUSB.dll#0", 0, &why) == kNoLock && !why.held &&
                                    why.problem == LockProblem::kNoAccess
                                ? 0
                                : 1;
                   }),
            0);
  const LockHandle mine = deviceLocks().acquire("SNUSB.dll#0", 0, nullptr);
  ASSERT_NE(mine, kNoLock);
  const std::int64_t self = ::getpid();
  EXPECT_EQ(asUser(kSecondUser,
                   [self] {
                     LockHolder why;
                     return deviceLocks().acquire("SNUSB.dll#0", 0, &why) == kNoLock && why.held && why.pid == self
                                ? 0
                                : 1;
                   }),
            0);
  deviceLocks().release(mine);
}

}  // namespace
}  // namespace sn::platform
