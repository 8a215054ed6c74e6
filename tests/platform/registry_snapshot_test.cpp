// Registry snapshots: reads that hold still while another process writes,
// on a writable store, a read-only one, none at all, and inside a
// transaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

// Passed to posix_spawn so the registry tool runs with the same environment as the test.
extern char** environ;

namespace sn::platform {
namespace {

constexpr const char* kKey = "System\\Journal";

class RegistrySnapshot : public ::testing::Test {
 protected:
  // Stores the four bytes of value in their in-memory order, creating the key when it is missing.
  void setDword(std::string_view name, std::uint32_t value) {
    RegKey key = 0;
    ASSERT_EQ(reg.createKey(kKey, &key), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, name, RegType::Dword, reinterpret_cast<const std::uint8_t*>(&value), 4),
              RegStatus::Ok);
    reg.closeKey(key);
  }

  // The value, or -1 when it cannot be read.
  std::int64_t dword(std::string_view name) {
    RegKey key = 0;
    // Each read opens the key anew, so every read inside a snapshot goes through it.
    if (reg.openKey(kKey, RegAccess::Read, &key) != RegStatus::Ok) return -1;
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    const RegStatus st = reg.queryValue(key, name, nullptr, reinterpret_cast<std::uint8_t*>(&value), &size);
    reg.closeKey(key);
    return st == RegStatus::Ok ? static_cast<std::int64_t>(value) : -1;
  }

  // Sets a value from another process through the registry tool.
  int setFromAnotherProcess(const std::string& name, std::uint32_t value) {
    const std::string program = testing::TempMachine::binDir() + "/snreg";
    const std::string keyArg = std::string("HKLM\\") + kKey;
    const std::string data = std::to_string(value);
    // Runs "snreg add" with /f, so the tool sets the value without asking.
    std::vector<const char*> argv = {program.c_str(), "add", keyArg.c_str(), "/v", name.c_str(), "/t",
                                     "REG_DWORD", "/d", data.c_str(), "/f", nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    EXPECT_EQ(spawned, 0) << program;
    if (spawned != 0) return -1;
    // Waited for in the kernel; the bound only ends a writer that hangs.
    const testing::ChildExit ended = testing::waitForChild(pid);
    EXPECT_FALSE(ended.timedOut || ended.signal != 0) << ended.describe();
    // A timeout or a signal gives -1; otherwise the result is the tool's exit code.
    return ended.timedOut || ended.signal != 0 ? -1 : ended.exitCode;
  }

  testing::TempMachine machine;
  Registry& reg = registry();
};

TEST_F(RegistrySnapshot, ReadsHoldStillWhileAnotherProcessWrites) {
  setDword("A", 1);
  std::int64_t before = 0;
  std::int64_t after = 0;
  int written = -1;
  // Inside the body, reads keep seeing the state from the first read while the spawned writer runs
  // to completion.
  const RegStatus result = reg.snapshot([&] {
    before = dword("A");
    written = setFromAnotherProcess("A", 7);
    after = dword("A");
    return RegStatus::Ok;
  });
  EXPECT_EQ(result, RegStatus::Ok);
  // The writer finishing with exit code 0 shows that a snapshot does not block writers in other
  // processes.
  ASSERT_EQ(written, 0) << "the other process waited for nothing";
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1) << "the snapshot of the first read";
  EXPECT_EQ(dword("A"), 7) << "after the snapshot";
}

TEST_F(RegistrySnapshot, ReturnsTheBodysResultAlsoOnAReadOnlyStoreAndWithoutOne) {
  // With no registry.db yet the body still runs, and its result is passed through.
  EXPECT_EQ(reg.snapshot([&] { return dword("A") == -1 ? RegStatus::NotFound : RegStatus::Ok; }),
            RegStatus::NotFound)
      << "no store yet";
  setDword("A", 1);
  // A read-only store must still allow a snapshot.
  ASSERT_EQ(chmod(machine.path("registry.db").c_str(), 0444), 0);
  EXPECT_EQ(reg.snapshot([&] { return dword("A") == 1 ? RegStatus::Ok : RegStatus::Failure; }), RegStatus::Ok);
  // Write permission comes back so the rest of the fixture's use of the store is not refused.
  chmod(machine.path("registry.db").c_str(), 0644);
}

TEST_F(RegistrySnapshot, InsideATransactionSeesItsWrites) {
  setDword("A", 1);
  std::int64_t seen = 0;
  EXPECT_EQ(reg.transact([&] {
              setDword("A", 2);
              // A snapshot opened inside a transaction sees that transaction's uncommitted write
              // of 2.
              return reg.snapshot([&] {
                seen = dword("A");
                return RegStatus::Ok;
              });
            }),
            RegStatus::Ok);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(dword("A"), 2);
}

}  // namespace
}  // namespace sn::platform
