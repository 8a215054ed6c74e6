// SensorDriver over the real SNPORT.dll and the virtual Super I/O sensor
// (snport-sim) serving the machine root's device socket.
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "diag/sensor_driver.h"
#include "tests/diag/support/driver_package.h"
#include "tests/support/child_process.h"
#include "tests/support/sensor_holder.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace sn {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using testing::install;
using testing::TempMachine;

// snport-sim serving the current machine root until destroyed.
class VirtualSensor {
 public:
  VirtualSensor() {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    const std::string program = TempMachine::binDir() + "/snport-sim";
    std::vector<std::string> args = {program, "--device", "SNPORT", "--seed", "3"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // Ready once it announces its socket; a program that never does fails
    // the test after the bound instead of hanging it.
    std::string output;
    char c;
    pollfd ready{pipe[0], POLLIN, 0};
    while (pid_ > 0 && (output.empty() || output.back() != '\n') && ::poll(&ready, 1, 20000) == 1 &&
           ::read(pipe[0], &c, 1) == 1) {
      output += c;
    }
    listening_ = output.find("listening on") != std::string::npos;
    output_ = pipe[0];
  }
  ~VirtualSensor() { stop(); }
  VirtualSensor(const VirtualSensor&) = delete;
  VirtualSensor& operator=(const VirtualSensor&) = delete;

  bool listening() const { return listening_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const testing::ChildExit end = testing::waitForChild(pid_);
      EXPECT_FALSE(end.timedOut) << "snport-sim did not end on SIGTERM";
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool listening_ = false;
};

class SnportBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package as installed: the kernel driver file and the library in
    // the system directory; the library search loads the build's own copy
    // beside the test program first, which is the same file.
    install(machine_, {std::string(testing::kSystemDir) + "/SNPORT.sys", std::string(testing::kSystemDir) + "/SNPORT.dll",
                       "SNPORT.dll", ""});
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioAddress", 0x2E0);
  }

  TempMachine machine_;
};

TEST_F(SnportBindingTest, WrappersPassHandleAndArgumentsAndStatusesThrough) {
  VirtualSensor sensor;
  ASSERT_TRUE(sensor.listening());
  SensorDriver driver(kSuperIoKind);
  ASSERT_EQ(driver.initError(), 0);
  EXPECT_EQ(driver.deviceCount(), 1u);

  ASSERT_EQ(driver.openSensor(0), 0);
  EXPECT_EQ(driver.sensorHandle(), 0x2E0);
  std::int32_t value = -5;
  EXPECT_EQ(driver.setDischargeTime(128), -12);
  EXPECT_EQ(driver.setDischargeTime(90), 0);
  EXPECT_EQ(driver.getDischargeTime(value), 0);
  EXPECT_EQ(value, 90);
  EXPECT_EQ(driver.setDischargeCurrent(32), -10);
  EXPECT_EQ(driver.setDischargeCurrent(3), 0);
  EXPECT_EQ(driver.getDischargeCurrent(value), 0);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(driver.getClockRate(value), 0);
  EXPECT_EQ(value, 15);
  EXPECT_EQ(driver.getOperatingMode(value), 0);
  EXPECT_EQ(value, -1);
  char text[256];
  EXPECT_EQ(driver.productId(text, sizeof text), 0);
  EXPECT_THAT(text, StrEq("Vendor: Orvo\n Product ID: Orvo512\n Chip Rev: 2.0"));
  EXPECT_EQ(driver.productId(text, 8), 0);
  EXPECT_THAT(text, StrEq("Vendor:"));
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(driver.getRow(10, 300, image.data()), 0);
  EXPECT_EQ(driver.getWholeImage(image.data(), kImageBytes), 0);
  EXPECT_EQ(driver.resetDevice(), 0);
  EXPECT_THAT(driver.errorText(-12), StrEq("Error text not supported by this driver"));

  // Without the port driver every sensor access fails, and the library's
  // status comes back as it is.
  sensor.stop();
  EXPECT_EQ(driver.resetDevice(), -8);
  EXPECT_EQ(driver.getRow(10, 300, image.data()), -8);
  EXPECT_EQ(driver.getWholeImage(image.data(), kImageBytes), -8);
  EXPECT_EQ(driver.closeSensor(), 0);
  EXPECT_EQ(driver.closeSensor(), kAppErrorNotOpen);
  EXPECT_EQ(driver.openSensor(0), -1);
  EXPECT_EQ(driver.getRow(10, 300, image.data()), -1);
  driver.shutdown();
}

TEST_F(SnportBindingTest, SensorOfAnotherProgramIsInUseUntilThatProgramEnds) {
  VirtualSensor sensor;
  ASSERT_TRUE(sensor.listening());
  testing::SensorHolder holder(TempMachine::binDir() + "/SNPORT.dll", 0);
  ASSERT_EQ(holder.openResult(), 0x2E0);
  SensorDriver driver(kSuperIoKind);
  EXPECT_THAT(driver.deviceLockNames(0), ElementsAre("SNPORT", "SNPORT.dll#0"));
  EXPECT_EQ(driver.deviceCount(), 1u) << "a sensor in use is still a sensor";
  EXPECT_EQ(driver.openSensor(0), -1) << "the port driver refused the channel";
  EXPECT_EQ(driver.lastOpenAccess().availability, SensorAvailability::kInUse);
  EXPECT_EQ(driver.lastOpenAccess().holderPid, holder.pid());

  holder.kill();  // however it ends, its sensor is free again
  EXPECT_EQ(driver.openSensor(0), 0);
  EXPECT_EQ(driver.lastOpenAccess().availability, SensorAvailability::kOpened);
  const platform::LockHolder own = driver.deviceHolder(0);
  EXPECT_TRUE(own.held && own.thisProcess);
  EXPECT_EQ(driver.closeSensor(), 0);

  sensor.stop();
  EXPECT_EQ(driver.openSensor(0), -1);
  EXPECT_EQ(driver.lastOpenAccess().availability, SensorAvailability::kAbsent);
  driver.shutdown();
}

TEST_F(SnportBindingTest, ReportShowsTheInstalledFiles) {
  SensorDriver driver(kSuperIoKind);
  ASSERT_EQ(driver.initError(), 0);
  EXPECT_EQ(driver.deviceCount(), 0u);
  char report[256];
  ASSERT_EQ(driver.driverFilesText(report, sizeof report), 0);
  const std::string text = report;
  EXPECT_EQ(text.rfind("C:\\WINDOWS\\system32\\SNPORT.sys\nVersion 0.0.0.0\n\nC:\\WINDOWS\\system32\\SNPORT.dll\n"
                       "Version ",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find("Version 0.0.0.0", text.find("SNPORT.dll")), std::string::npos) << "the library carries its stamped version";
  driver.shutdown();
}

TEST_F(SnportBindingTest, CalibrationOnTheVirtualSensorLeavesAUsableBackground) {
  VirtualSensor sensor;
  ASSERT_TRUE(sensor.listening());
  SensorDriver driver(kSuperIoKind);
  ASSERT_EQ(driver.openSensor(0), 0);
  std::int32_t time = -1, current = -1;
  ASSERT_EQ(driver.autoCalibrate(time, current), 0);
  EXPECT_EQ(current, 1);
  EXPECT_GE(time, 80);
  std::vector<std::uint8_t> image(kImageBytes);
  ASSERT_EQ(driver.getWholeImage(image.data(), kImageBytes), 0);
  const long mean = std::accumulate(image.begin(), image.end(), 0L) / static_cast<long>(image.size());
  EXPECT_GE(mean, 50) << "dark";
  EXPECT_LT(mean, 238) << "near white";
  driver.shutdown();
}

}  // namespace
}  // namespace sn
