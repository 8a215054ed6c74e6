// A calibration killed at any moment of its store: afterwards every reader
// (the store's own reader, and SNPORT.dll's getStoredBackgroundData in a
// process of its own) sees one calibration whole, never an older one than
// before, and the next calibration is stored.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/hwsetting.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn {
namespace {

using GetStoredBackgroundData = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*);

constexpr int kSuperIoKind = 7;
constexpr int kKills = 40;
// Kills land from before the writer's first store to well into a series.
constexpr int kLongestRunMicroseconds = 40000;
constexpr std::size_t kPixelOffset = 1078;
constexpr std::size_t kImageBytes = 90000;

pid_t startWriter(const char* mode) {
  const std::string program = testing::TempMachine::binDir() + "/sn-calibration-writer";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The calibration number n that every part of the stored calibration
// carries (see the writer), or -1 when nothing is stored; fails the test
// when the parts disagree.
std::int64_t wholeCalibrationNumber() {
  const CalibrationRecord stored = readStoredCalibration(kSuperIoKind, 0, true);
  if (!stored.optimalDT) {
    EXPECT_FALSE(stored.optimalDC || stored.oneToOneDT || stored.oneToOneDC || stored.backgroundImage)
        << "some values stored without the others";
    return -1;
  }
  const std::uint32_t n = *stored.optimalDT - 100;
  EXPECT_EQ(stored.optimalDC, n);
  EXPECT_EQ(stored.oneToOneDT, 1000 + n);
  EXPECT_EQ(stored.oneToOneDC, 2000 + n);
  EXPECT_EQ(stored.backgroundImage, "C:\\WINDOWS\\Talpenic\\Default.bmp");
  EXPECT_TRUE(stored.backgroundFile.has_value());
  if (stored.backgroundFile) {
    const std::vector<std::uint8_t>& file = *stored.backgroundFile;
    EXPECT_EQ(file.size(), kPixelOffset + kImageBytes);
    EXPECT_EQ(std::count(file.begin() + 2, file.end(), static_cast<std::uint8_t>(n & 0xFF)),
              static_cast<std::ptrdiff_t>(file.size() - 2))
        << "the background file of calibration " << n << " is not its own";
  }
  return n;
}

TEST(InterruptedCalibration, KilledAtRandomMomentsLeavesTheOldOrTheNewCalibrationWhole) {
  testing::TempMachine machine;
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> runFor(0, kLongestRunMicroseconds);
  std::int64_t last = -1;
  int changed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t writer = startWriter("forever");
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(runFor(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own, status " << status;

    const std::int64_t now = wholeCalibrationNumber();
    EXPECT_GE(now, last) << "after kill " << kill << " an older calibration came back";
    if (now != last) ++changed;
    last = now;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(changed, 0) << "no kill came late enough to store anything";

  const pid_t next = startWriter("once");
  ASSERT_GT(next, 0);
  int status = 0;
  ASSERT_EQ(waitpid(next, &status, 0), next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next calibration failed, status " << status;
  EXPECT_EQ(wholeCalibrationNumber(), last + 1);
  EXPECT_FALSE(std::filesystem::exists(machine.path("drive_c/WINDOWS/Talpenic/Default.bmp.pending")));
}

// The driver library's reader, in this process, after a store that was cut
// off between its commit and its rename: it completes the replacement and
// hands out the new values with the new image.
TEST(InterruptedCalibration, DriverLibraryReaderCompletesACommittedStore) {
  testing::TempMachine machine;
  const pid_t first = startWriter("once");
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Calibration 1 committed, its file still beside the old one: the state a
  // kill right after the commit leaves.
  std::vector<std::uint8_t> newFile(kPixelOffset + kImageBytes, 1);
  machine.writeFile("drive_c/WINDOWS/Talpenic/Default.bmp.pending", std::string(newFile.begin(), newFile.end()));
  ASSERT_EQ(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, "System\\CurrentControlSet\\Services\\Talpenic\\HWSetting\\Device0",
                               "OptimalDT", 101), 1);
  ASSERT_EQ(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, "System\\CurrentControlSet\\Services\\Talpenic\\HWSetting\\Device0",
                               "OptimalDC", 1), 1);
  ASSERT_EQ(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Pending",
                                "C:\\WINDOWS\\Talpenic\\Default.bmp.pending"), 1);

  const std::string library = testing::TempMachine::binDir() + "/SNPORT.dll";
  // Kept loaded: the library's platform services are never destroyed.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto read = reinterpret_cast<GetStoredBackgroundData>(dlsym(handle, "getStoredBackgroundData"));
  ASSERT_NE(read, nullptr);
  std::vector<std::uint8_t> image(kImageBytes, 0);
  std::int32_t time = 0;
  std::int32_t current = 0;
  ASSERT_EQ(read(0, image.data(), &time, &current), 0);
  EXPECT_EQ(time, 101);
  EXPECT_EQ(current, 1);
  EXPECT_EQ(std::count(image.begin(), image.end(), 1), static_cast<std::ptrdiff_t>(kImageBytes));
  EXPECT_FALSE(std::filesystem::exists(machine.path("drive_c/WINDOWS/Talpenic/Default.bmp.pending")));
  char pending[256];
  EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "Device0 Pending", pending, 256));
}

}  // namespace
}  // namespace sn
