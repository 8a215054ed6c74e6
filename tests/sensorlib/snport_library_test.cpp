// The built SNPORT.dll as clients get it: exactly the interface's names in
// its dynamic symbol table, and the unload code that closes a sensor left
// open, against a port driver on the machine root's device socket.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/sensorlib/support/socket_port_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace sn::snport::testing {
namespace {

using OpenSensorFn = std::int32_t (*)(std::int32_t);
using CloseSensorFn = std::int32_t (*)(std::int32_t);

const std::set<std::string> kInterface = {
    "openSensor",       "closeSensor",      "getSensorGeometry", "getRow",
    "getWholeImage",    "setDischargeCurrent", "getDischargeCurrent", "setDischargeTime",
    "getDischargeTime", "getTemperature",   "getResistance",     "setLED",
    "getLED",           "getVersionID",     "resetDevice",       "setDeviceMode",
    "getDeviceMode",    "setResistanceReg", "getResistanceReg",  "setExtOscillator",
    "getExtOscillator", "getClockRate",     "getStatusCodeText", "getStoredBackgroundData",
    "setVLP",           "setVLN",           "getVLP",            "getVLN",
};
// Beside the interface: the reason of a refused open.
const std::set<std::string> kExtraExports = {"getOpenRefusal"};

// Requests of the close-down sequence: six read-modify-writes and the strobe write.
constexpr std::uint64_t kCloseDownRequests = 13;

std::string libraryPath() { return sn::testing::TempMachine::binDir() + "/SNPORT.dll"; }

TEST(SnportExportsTest, DynamicSymbolTableHoldsExactlyTheInterfaceAndTheRefusalQuery) {
  ASSERT_EQ(kInterface.size(), 28u);
  const std::string command = "nm -D --defined-only '" + libraryPath() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    names.insert(name);
    EXPECT_EQ(type, "T") << name << " is not a function";
  }
  ASSERT_EQ(::pclose(pipe), 0) << command;
  std::set<std::string> expected = kInterface;
  expected.insert(kExtraExports.begin(), kExtraExports.end());
  EXPECT_EQ(names, expected);
}

TEST(SnportExportsTest, EveryNameResolvesInTheLoadedLibrary) {
  void* library = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const std::string& name : kInterface) EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
  ::dlclose(library);
}

class SnportUnloadTest : public ::testing::Test {
 protected:
  SnportUnloadTest() {
    sim::SensorConfig config;
    config.flavour = sim::PortFlavour::Vxd;  // no Drivers key: the default VxD device
    driver_ = std::make_unique<SocketPortDriver>(machine_.path("dev/SNPORT.VXD"), config);
  }

  void load() {
    library_ = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
  }
  template <typename Fn>
  Fn entry(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library_, name));
  }
  // Releases the library and expects it gone from the process: its unload
  // code has run then.
  void release() {
    ASSERT_EQ(::dlclose(library_), 0);
    void* still = ::dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) ::dlclose(still);
    // A thread_local object with a destructor anywhere in the library (its
    // static platform included) would make the loader keep it.
    ASSERT_EQ(still, nullptr) << "SNPORT.dll stayed loaded after its release";
  }

  sn::testing::TempMachine machine_;
  std::unique_ptr<SocketPortDriver> driver_;
  void* library_ = nullptr;
};

TEST_F(SnportUnloadTest, ReleasingWithASensorOpenRunsTheCloseDownOnce) {
  load();
  ASSERT_EQ(entry<OpenSensorFn>("openSensor")(0), 768);
  ASSERT_EQ(driver_->registerValue(4), 0x14) << "the open reset the sensor";
  const std::uint64_t before = driver_->requestCount();
  ASSERT_NO_FATAL_FAILURE(release());
  ASSERT_TRUE(driver_->waitUntilDisconnected()) << "the port channel was closed";
  EXPECT_EQ(driver_->requestCount() - before, kCloseDownRequests);
  EXPECT_EQ(driver_->registerValue(4), 0x80);
  EXPECT_EQ(driver_->registerValue(5), 0x20);
  EXPECT_EQ(driver_->connectionsAccepted(), 1);
}

TEST_F(SnportUnloadTest, ReleasingWithNoSensorOpenTouchesNoHardware) {
  load();
  ASSERT_NO_FATAL_FAILURE(release());
  EXPECT_EQ(driver_->connectionsAccepted(), 0);

  load();
  ASSERT_EQ(entry<OpenSensorFn>("openSensor")(0), 768);
  ASSERT_EQ(entry<CloseSensorFn>("closeSensor")(768), 0);
  ASSERT_TRUE(driver_->waitUntilDisconnected());
  const std::uint64_t before = driver_->requestCount();
  ASSERT_NO_FATAL_FAILURE(release());
  EXPECT_EQ(driver_->requestCount(), before);
  EXPECT_EQ(driver_->connectionsAccepted(), 1);
}

TEST_F(SnportUnloadTest, ProcessEndWithASensorOpenRunsTheCloseDown) {
  // A fresh client process: this test's port driver runs a thread, which a
  // forked child would inherit only as the locks it held.
  const sn::testing::ChildExit end =
      sn::testing::runChild({sn::testing::TempMachine::binDir() + "/snport_open_and_exit", libraryPath(), "768"});
  ASSERT_TRUE(end.exitedWith(0)) << "client: " << end.describe();
  ASSERT_TRUE(driver_->waitUntilDisconnected());
  EXPECT_EQ(driver_->registerValue(4), 0x80);
  EXPECT_EQ(driver_->registerValue(5), 0x20);
}

// Calls and release on another thread than the one that loaded: the unload
// must not depend on which thread last used the library.
TEST_F(SnportUnloadTest, ReleasingAfterCallsOnAnEndedThreadUnloadsTheLibrary) {
  load();
  std::int32_t handle = 0;
  std::thread([&] { handle = entry<OpenSensorFn>("openSensor")(0); }).join();
  ASSERT_EQ(handle, 768);
  ASSERT_NO_FATAL_FAILURE(release());
  ASSERT_TRUE(driver_->waitUntilDisconnected());
  EXPECT_EQ(driver_->registerValue(4), 0x80);
}

}  // namespace
}  // namespace sn::snport::testing
