// Several processes on one registry.db at once: no lock failures, no torn
// values, no lost writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn::platform {
namespace {

constexpr int kWriters = 3;
constexpr int kRounds = 150;
constexpr int kSharedValues = 4;
constexpr const char* kKey = "System\\Shared";

// A value written by writer w in round r: every byte the same marker, the
// length derived from it, so a mix of two writes shows.
std::vector<std::uint8_t> pattern(int writer, int round) {
  const auto marker = static_cast<std::uint8_t>(writer * 60 + round % 60);
  return std::vector<std::uint8_t>(40u + marker, marker);
}

bool isWholePattern(const std::vector<std::uint8_t>& data) {
  if (data.empty() || data.size() != 40u + data[0]) return false;
  for (std::uint8_t b : data) {
    if (b != data[0]) return false;
  }
  return true;
}

std::string sharedName(int i) { return "Shared" + std::to_string(i); }
std::string ownName(int writer, int round) { return "W" + std::to_string(writer) + "_" + std::to_string(round); }

// Exit code of a child: 0 when every call succeeded and every read was whole.
int writeAndRead(int writer) {
  Registry& reg = registry();
  for (int round = 0; round < kRounds; ++round) {
    RegKey key = 0;
    if (reg.createKey(kKey, &key) != RegStatus::Ok) return 2;
    const auto data = pattern(writer, round);
    const auto size = static_cast<std::uint32_t>(data.size());
    if (reg.setValue(key, sharedName(round % kSharedValues), RegType::Binary, data.data(), size) != RegStatus::Ok ||
        reg.setValue(key, ownName(writer, round), RegType::Binary, data.data(), size) != RegStatus::Ok) {
      return 3;
    }
    for (int i = 0; i < kSharedValues; ++i) {
      std::vector<std::uint8_t> read(256);
      std::uint32_t readSize = static_cast<std::uint32_t>(read.size());
      const RegStatus st = reg.queryValue(key, sharedName(i), nullptr, read.data(), &readSize);
      if (st == RegStatus::NotFound) continue;  // not written by anyone yet
      if (st != RegStatus::Ok) return 4;
      read.resize(readSize);
      if (!isWholePattern(read)) return 5;
    }
    if (reg.closeKey(key) != RegStatus::Ok) return 6;
  }
  return 0;
}

TEST(RegistryProcesses, ConcurrentWritersLoseNothingAndNeverTearAValue) {
  testing::TempMachine machine;
  // The parent's connection exists before the fork; children must not share it.
  RegKey key = 0;
  ASSERT_EQ(registry().createKey(kKey, &key), RegStatus::Ok);

  // The children run registry code between fork and exit, which is sound
  // only while this process has no other thread that could hold a lock.
  ASSERT_EQ(testing::threadCount(), 1) << "fork only before any thread exists";
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(writeAndRead(writer));
    children.push_back(pid);
  }
  // The parent reads alongside.
  bool torn = false;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kSharedValues; ++i) {
      std::vector<std::uint8_t> read(256);
      std::uint32_t size = static_cast<std::uint32_t>(read.size());
      const RegStatus st = registry().queryValue(key, sharedName(i), nullptr, read.data(), &size);
      if (st == RegStatus::NotFound) continue;
      ASSERT_EQ(st, RegStatus::Ok);
      read.resize(size);
      torn = torn || !isWholePattern(read);
    }
  }
  EXPECT_FALSE(torn);
  for (pid_t pid : children) {
    const testing::ChildExit end = testing::waitForChild(pid);
    EXPECT_TRUE(end.exitedWith(0)) << "child " << pid << ": " << end.describe();
  }

  for (int writer = 0; writer < kWriters; ++writer) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::uint8_t> read(256);
      std::uint32_t size = static_cast<std::uint32_t>(read.size());
      ASSERT_EQ(registry().queryValue(key, ownName(writer, round), nullptr, read.data(), &size), RegStatus::Ok)
          << ownName(writer, round);
      read.resize(size);
      EXPECT_EQ(read, pattern(writer, round)) << ownName(writer, round);
    }
  }
  for (int i = 0; i < kSharedValues; ++i) {
    std::vector<std::uint8_t> read(256);
    std::uint32_t size = static_cast<std::uint32_t>(read.size());
    ASSERT_EQ(registry().queryValue(key, sharedName(i), nullptr, read.data(), &size), RegStatus::Ok);
    read.resize(size);
    EXPECT_TRUE(isWholePattern(read));
  }
  registry().closeKey(key);
}

}  // namespace
}  // namespace sn::platform
