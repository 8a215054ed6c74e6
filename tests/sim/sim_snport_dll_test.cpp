// The driver library SNPORT.dll from the build against snport-sim over the
// real device socket: what a client of the library gets from the virtual
// sensor, in both flavours of the port driver.
#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"
#include "tests/sim/support/sim_process.h"
#include "tests/support/sensor_holder.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {
namespace {

using sim::PortFlavour;

struct Snport {
  int32_t (*openSensor)(int32_t);
  int32_t (*closeSensor)(int32_t);
  int32_t (*setDischargeTime)(int32_t, int32_t);
  int32_t (*setDischargeCurrent)(int32_t, int32_t);
  int32_t (*setDeviceMode)(int32_t, int32_t);
  int32_t (*getWholeImage)(int32_t, int32_t, int32_t, uint8_t*);
  int32_t (*getOpenRefusal)(int32_t*);
};

// Loaded once: the library keeps one sensor state per process.
const Snport* snport() {
  static const Snport* loaded = [] () -> const Snport* {
    void* library = ::dlopen((TempMachine::binDir() + "/SNPORT.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Snport s;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, name));
      return fn != nullptr;
    };
    const bool all = find(s.openSensor, "openSensor") && find(s.closeSensor, "closeSensor") &&
                     find(s.setDischargeTime, "setDischargeTime") && find(s.setDischargeCurrent, "setDischargeCurrent") &&
                     find(s.setDeviceMode, "setDeviceMode") && find(s.getWholeImage, "getWholeImage") &&
                     find(s.getOpenRefusal, "getOpenRefusal");
    return all ? &s : nullptr;
  }();
  return loaded;
}

void configureDriver(const std::string& driverFile, std::uint32_t portBase) {
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  ASSERT_EQ(registry.createKey("System\\CurrentControlSet\\Services\\Talpenic\\Drivers", &key), platform::RegStatus::Ok);
  std::uint8_t base[4];
  std::memcpy(base, &portBase, 4);
  ASSERT_EQ(registry.setValue(key, "sioDrv", platform::RegType::Sz,
                              reinterpret_cast<const std::uint8_t*>(driverFile.c_str()),
                              static_cast<std::uint32_t>(driverFile.size() + 1)),
            platform::RegStatus::Ok);
  ASSERT_EQ(registry.setValue(key, "sioAddress", platform::RegType::Dword, base, 4), platform::RegStatus::Ok);
  registry.closeKey(key);
}

std::size_t lineCount(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class SnportLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = snport();
    ASSERT_NE(lib, nullptr) << "SNPORT.dll with its exports in " << TempMachine::binDir();
  }
  TempMachine machine;
  const Snport* lib = nullptr;
  std::string tracePath = machine.path("trace.txt");
};

TEST_F(SnportLibraryTest, WholeImageIsTheSensorsImageInBufferOrder) {
  configureDriver("System32\\drivers\\SNPORT.sys", 0x300);
  SimProcess sim({"--seed", "5", "--finger", "on", "--trace", tracePath});
  ASSERT_TRUE(sim.started());
  const int32_t handle = lib->openSensor(0);
  ASSERT_EQ(handle, 0x300);
  ASSERT_EQ(lib->setDischargeCurrent(handle, 1), 0);
  ASSERT_EQ(lib->setDischargeTime(handle, 100), 0);
  const std::size_t before = lineCount(tracePath);
  std::vector<std::uint8_t> image(90000, 0);
  ASSERT_EQ(lib->getWholeImage(handle, 300, 300, image.data()), 0);
  EXPECT_EQ(lineCount(tracePath) - before, 3309u);
  lib->closeSensor(handle);

  sim::SensorConfig config;
  config.seed = 5;
  config.fingerPlaced = true;
  sim::SensorModel model(config);
  sim::InProcessPortDriver driver;
  driver.attach("SNPORT", &model);
  SensorClient client(driver, driver.open("\\\\.\\SNPORT"), PortFlavour::Nt);
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  EXPECT_EQ(image, client.readWholeImage());
}

TEST_F(SnportLibraryTest, HalfResolutionThroughTheVxdFlavour) {
  configureDriver("SNPORT.VXD", 0x280);
  SimProcess sim({"--flavour", "vxd", "--device", "SNPORT.VXD", "--port-base", "0x280", "--finger", "on",
                  "--trace", tracePath});
  ASSERT_TRUE(sim.started());
  const int32_t handle = lib->openSensor(0);
  ASSERT_EQ(handle, 0x280);
  lib->setDischargeCurrent(handle, 1);
  lib->setDischargeTime(handle, 100);
  ASSERT_EQ(lib->setDeviceMode(handle, 1), 0);
  std::vector<std::uint8_t> image(90000, 0xEE);
  ASSERT_EQ(lib->getWholeImage(handle, 300, 300, image.data()), 0);
  lib->setDeviceMode(handle, 0);
  lib->closeSensor(handle);

  // The same sensor at the same settings, without noise.
  sim::SensorConfig config;
  config.flavour = PortFlavour::Vxd;
  config.portBase = 0x280;
  config.fingerPlaced = true;
  sim::SensorModel model(config);
  model.handle(sim::kVxdWriteRegister, writeRegisterRequest(PortFlavour::Vxd, 4, 100, 0x280));
  model.handle(sim::kVxdWriteRegister, writeRegisterRequest(PortFlavour::Vxd, 5, 1, 0x280));
  int worst = 0;
  for (int k = 0; k < 150; ++k) {
    for (int j = 0; j < 150; ++j) {
      worst = std::max(worst, std::abs(image[k * 150 + j] - model.steadyPixel(299 - 2 * k, 2 * j)));
    }
  }
  EXPECT_LE(worst, 4) << "row k holds sensor row 299 - 2k, every other pixel";
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 22500, image.end()), std::vector<std::uint8_t>(67500, 0xEE));
}

TEST_F(SnportLibraryTest, OpenFailsWhileAnotherProgramHasTheSensor) {
  configureDriver("SNPORT.sys", 0x300);
  SimProcess sim({"--trace", tracePath});
  ASSERT_TRUE(sim.started());
  SensorHolder holder(TempMachine::binDir() + "/SNPORT.dll", 0);
  ASSERT_EQ(holder.openResult(), 0x300);
  const std::size_t before = lineCount(tracePath);
  EXPECT_EQ(lib->openSensor(0), -1);
  EXPECT_EQ(lineCount(tracePath), before) << "no request of the refused open reached the sensor";
  EXPECT_EQ(lib->closeSensor(0x300), -1) << "no sensor open";
  // The refusal itself names the holder, whatever the device lock says later.
  int32_t holderPid = -1;
  EXPECT_EQ(lib->getOpenRefusal(&holderPid), 1);
  EXPECT_EQ(holderPid, holder.pid());
  EXPECT_EQ(lib->getOpenRefusal(nullptr), 1) << "the holder's id is optional";

  holder.release();
  const int32_t handle = lib->openSensor(0);
  EXPECT_EQ(handle, 0x300) << "opens once the other program let go";
  EXPECT_EQ(lib->getOpenRefusal(&holderPid), 0) << "a successful open was not refused";
  EXPECT_EQ(holderPid, 0);
  lib->closeSensor(handle);

  sim.signal(SIGTERM);
  sim.wait();
  EXPECT_EQ(lib->openSensor(0), -1);
  EXPECT_EQ(lib->getOpenRefusal(&holderPid), 0) << "a port driver that is not there refused nothing";
}

}  // namespace
}  // namespace sn::testing
