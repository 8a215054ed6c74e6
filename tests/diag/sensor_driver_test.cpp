// SensorDriver against the stand-in driver libraries installed in a
// temporary machine root, held to the calls the libraries record.
#include "diag/sensor_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "platform/libraries.h"
#include "platform/registry.h"
#include "tests/diag/support/driver_package.h"
#include "tests/support/scoped_double.h"
#include "tests/support/sensor_holder.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StrEq;
using testing::callLog;
using testing::clearCallLog;
using testing::DriverPackage;
using testing::install;
using testing::parallelPackage;
using testing::SensorHolder;
using testing::TempMachine;
using testing::usbPackage;

// The Super I/O package under a configured library name, since the real
// SNPORT.dll beside the test programs would win the library search.
DriverPackage superIoPackage(std::string builtLibrary, std::string settings) {
  writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDll", "SNSTANDIN.dll");
  return {std::string(testing::kSystemDir) + "/SNPORT.sys", std::string(testing::kSystemDir) + "/SNSTANDIN.dll",
          std::move(builtLibrary), std::move(settings)};
}

DriverPackage packageFor(SensorKind kind, std::string builtLibrary, std::string settings) {
  if (kind == kParallelKind) return parallelPackage(std::move(builtLibrary), std::move(settings));
  if (kind == kSuperIoKind) return superIoPackage(std::move(builtLibrary), std::move(settings));
  return usbPackage(std::move(builtLibrary), std::move(settings));
}

std::vector<std::string> debugLines(const TempMachine& machine) {
  std::vector<std::string> lines;
  std::ifstream in(machine.path("debug.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SensorDriverTest : public ::testing::Test {
 protected:
  // Installs the package, constructs the driver and forgets what its
  // construction called.
  SensorDriver& make(SensorKind kind, std::string builtLibrary, std::string settings) {
    package_ = packageFor(kind, std::move(builtLibrary), std::move(settings));
    install(machine_, package_);
    driver_ = std::make_unique<SensorDriver>(kind);
    clearCallLog(machine_, package_);
    return *driver_;
  }
  std::vector<std::string> calls() { return callLog(machine_, package_); }

  void TearDown() override {
    if (driver_) driver_->shutdown();
  }

  TempMachine machine_;
  DriverPackage package_;
  std::unique_ptr<SensorDriver> driver_;
};

struct OpenCase {
  const char* name;
  SensorKind kind;
  const char* library;
  const char* settings;
  std::int32_t deviceIndex;
  std::int32_t result;
  std::vector<std::string> calls;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenSequence : public SensorDriverTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSequence, CallsTheLibraryInOrder) {
  const OpenCase& c = GetParam();
  SensorDriver& driver = make(c.kind, c.library, c.settings);
  EXPECT_EQ(driver.openSensor(c.deviceIndex), c.result);
  EXPECT_THAT(calls(), ElementsAreArray(c.calls));
}

INSTANTIATE_TEST_SUITE_P(
    SensorDriver, OpenSequence,
    ::testing::Values(
        OpenCase{"ParallelWithBothTimeoutEntryPoints", kParallelKind, "sn-standin.dll",
                 "devices = 0\nhandle_base = 40\ntimeout = 700\n", 5, 0,
                 {"getTimeoutParam(0)", "setTimeoutParam(0,300)", "openSensor(0)", "setTimeoutParam(40,700)",
                  "resetDevice(40)"}},
        OpenCase{"ParallelOpensAtTheAnsweringPort", kParallelKind, "sn-standin.dll",
                 "devices = 2\nhandle_base = 40\n", 0, 0,
                 {"getTimeoutParam(0)", "setTimeoutParam(0,300)", "openSensor(2)", "setTimeoutParam(42,700)",
                  "resetDevice(42)"}},
        OpenCase{"ParallelFailedOpenStillRestoresTimeout", kParallelKind, "sn-standin.dll",
                 "devices =\ntimeout = 650\n", 0, -1,
                 {"getTimeoutParam(0)", "setTimeoutParam(0,300)", "openSensor(0)", "setTimeoutParam(-1,650)"}},
        OpenCase{"ParallelWithOnlyTheSetterRestoresDefault", kParallelKind, "sn-standin-settimeoutonly.dll",
                 "handle_base = 40\n", 0, 0, {"openSensor(0)", "setTimeoutParam(40,1000)", "resetDevice(40)"}},
        OpenCase{"ParallelWithoutTimeoutEntryPoints", kParallelKind, "sn-standin-notimeout.dll",
                 "handle_base = 40\n", 0, 0, {"openSensor(0)", "resetDevice(40)"}},
        OpenCase{"UsbPassesDeviceIndexAndSkipsTimeouts", kUsbKind, "sn-standin.dll",
                 "devices = 0,3\nhandle_base = 10\n", 3, 0, {"openSensor(3)", "resetDevice(13)"}},
        OpenCase{"FailingResetIsTheResult", kUsbKind, "sn-standin.dll",
                 "handle_base = 10\nfail.resetDevice = -8 after 1\n", 0, -8, {"openSensor(0)", "resetDevice(10)"}},
        OpenCase{"MissingOpenEntryPoint", kParallelKind, "sn-standin-noopen.dll", "", 0, 4,
                 {"getTimeoutParam(0)", "setTimeoutParam(0,300)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorDriverTest, OpenWhileOpenDoesNotCallTheLibrary) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "");
  ASSERT_EQ(driver.openSensor(0), 0);
  clearCallLog(machine_, package_);
  EXPECT_EQ(driver.openSensor(0), 0);
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SensorDriverTest, FailingResetLeavesTheSensorOpen) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "handle_base = 10\nfail.resetDevice = -8 after 1\n");
  ASSERT_EQ(driver.openSensor(0), -8);
  EXPECT_EQ(driver.sensorHandle(), 10);
  EXPECT_EQ(driver.closeSensor(), 0);
  EXPECT_EQ(driver.sensorHandle(), -1);
}

TEST_F(SensorDriverTest, OperationsWithoutAnOpenSensorReportFiveWithoutCalls) {
  // The Super I/O count ends with a successful open and close, so no failed
  // open is left to report.
  SensorDriver& driver = make(kSuperIoKind, "sn-standin.dll", "");
  std::uint8_t row[300];
  EXPECT_EQ(driver.getRow(80, 300, row), kAppErrorNotOpen);
  EXPECT_EQ(driver.closeSensor(), kAppErrorNotOpen);
  std::int32_t value = 77;
  EXPECT_EQ(driver.getDischargeTime(value), kAppErrorNotOpen);
  EXPECT_EQ(value, 77);
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SensorDriverTest, AFailedOpenIsReportedUntilTheNextAttempt) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "devices = 1\nstatus_text.-1 = Stand-in: no device\n");
  ASSERT_EQ(driver.openSensor(0), -1);
  std::uint8_t row[300];
  EXPECT_EQ(driver.getRow(80, 300, row), -1);
  EXPECT_EQ(driver.closeSensor(), -1);
  EXPECT_THAT(driver.errorText(-1), StrEq("Stand-in: no device"));
  EXPECT_THAT(calls(), ElementsAre("openSensor(0)", "getStatusCodeText(0,-1)"));
  ASSERT_EQ(driver.openSensor(1), 0);
  EXPECT_EQ(driver.lastOpenError(), 0);
}

TEST_F(SensorDriverTest, WrappersPassHandleAndArgumentsAndReturnStatuses) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll",
                              "handle_base = 21\nclock_rate = 17\noperating_mode = 0\nversion_id = Stand-in 9\n"
                              "fail.setDischargeCurrent = -10\nfail.getRow = -6\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  std::int32_t time = 0, current = 5, clock = 0, mode = 9;
  char text[256];
  std::uint8_t row[300];
  EXPECT_EQ(driver.setDischargeTime(64), 0);
  EXPECT_EQ(driver.getDischargeTime(time), 0);
  EXPECT_EQ(time, 64);
  EXPECT_EQ(driver.setDischargeCurrent(40), -10);
  EXPECT_EQ(driver.getDischargeCurrent(current), 0);
  EXPECT_EQ(current, 0);
  EXPECT_EQ(driver.getClockRate(clock), 0);
  EXPECT_EQ(clock, 17);
  EXPECT_EQ(driver.getOperatingMode(mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(driver.getRow(7, 300, row), -6);
  EXPECT_EQ(driver.productId(text, sizeof text), 0);
  EXPECT_THAT(text, StrEq("Stand-in 9"));
  EXPECT_EQ(driver.closeSensor(), 0);
  EXPECT_THAT(calls(), ElementsAre("openSensor(0)", "resetDevice(21)", "setDischargeTime(21,64)",
                                   "getDischargeTime(21)", "setDischargeCurrent(21,40)", "getDischargeCurrent(21)",
                                   "getClockRate(21)", "getOperatingMode(21)", "getRow(21,7,300)",
                                   "getVersionID(21,256)", "closeSensor(21)"));
}

TEST_F(SensorDriverTest, NegativeGetterResultLeavesTheOutParameter) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "fail.getDischargeTime = -11\nfail.getClockRate = -3\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  std::int32_t time = 55, clock = 66;
  EXPECT_EQ(driver.getDischargeTime(time), -11);
  EXPECT_EQ(driver.getClockRate(clock), -3);
  EXPECT_EQ(time, 55);
  EXPECT_EQ(clock, 66);
}

TEST_F(SensorDriverTest, WholeImageNeedsABufferOfNinetyThousandBytes) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "handle_base = 3\nrow_mean = 123\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  clearCallLog(machine_, package_);
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(driver.getWholeImage(image.data(), kImageBytes - 1), kAppErrorInvalidParameters);
  EXPECT_EQ(driver.getWholeImage(nullptr, kImageBytes), kAppErrorInvalidParameters);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(driver.getWholeImage(image.data(), kImageBytes), 0);
  EXPECT_THAT(calls(), ElementsAre("getWholeImage(3,300,300)"));
  EXPECT_EQ(image.back(), 123);
}

TEST_F(SensorDriverTest, CloseHappensWhateverTheLibraryAnswers) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "fail.closeSensor = -1\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  EXPECT_EQ(driver.closeSensor(), -1);
  EXPECT_EQ(driver.sensorHandle(), -1);
  EXPECT_EQ(driver.closeSensor(), kAppErrorNotOpen);
}

// Counts releases of the libraries the driver loaded.
class CountingLibraries : public platform::LibrariesWrapper {
 public:
  CountingLibraries() : LibrariesWrapper(&platform::libraries()) {}
  void release(platform::LibraryHandle library) override {
    ++releases;
    LibrariesWrapper::release(library);
  }
  int releases = 0;
};

TEST_F(SensorDriverTest, ShutdownClosesOnceThenReleasesTheLibrary) {
  CountingLibraries counting;
  SensorDriver* driver = nullptr;
  {
    testing::ScopedDouble installed(platform::setLibraries, &counting);
    driver = &make(kUsbKind, "sn-standin.dll", "handle_base = 4\n");
    ASSERT_EQ(driver->openSensor(0), 0);
    clearCallLog(machine_, package_);
    driver->shutdown();
  }
  EXPECT_THAT(calls(), ElementsAre("closeSensor(4)"));
  EXPECT_EQ(counting.releases, 1);
  EXPECT_EQ(driver->openSensor(0), kAppErrorEntryPointMissing);
}

// Entry points that a library may lack.
struct MissingCase {
  const char* name;
  SensorKind kind;
  const char* library;
  std::int32_t clock;
  std::int32_t mode;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingEntryPoint : public SensorDriverTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingEntryPoint, FallsBackForClockAndMode) {
  const MissingCase& c = GetParam();
  SensorDriver& driver = make(c.kind, c.library, "clock_rate = 33\noperating_mode = 0\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  std::int32_t clock = -5, mode = -5;
  EXPECT_EQ(driver.getClockRate(clock), 0);
  EXPECT_EQ(driver.getOperatingMode(mode), 0);
  EXPECT_EQ(clock, c.clock);
  EXPECT_EQ(mode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(SensorDriver, MissingEntryPoint,
                         ::testing::Values(MissingCase{"UsbWithoutClock", kUsbKind, "sn-standin-noclock.dll", 12, 0},
                                           MissingCase{"ParallelWithoutClock", kParallelKind,
                                                       "sn-standin-noclock.dll", 20, 0},
                                           MissingCase{"SuperIoWithoutClock", kSuperIoKind,
                                                       "sn-standin-noclock.dll", 20, 0},
                                           MissingCase{"WithoutMode", kUsbKind, "sn-standin-nomode.dll", 33, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorDriverTest, MissingEntryPointFailsOnlyItsOperations) {
  SensorDriver& driver = make(kUsbKind, "sn-standin-noimage.dll", "handle_base = 8\n");
  ASSERT_EQ(driver.openSensor(0), 0);
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(driver.getWholeImage(image.data(), kImageBytes), kAppErrorEntryPointMissing);
  EXPECT_EQ(driver.getRow(1, 300, image.data()), kAppErrorEntryPointMissing);
  EXPECT_EQ(driver.setDischargeTime(9), 0);
  EXPECT_THAT(driver.errorText(kAppErrorEntryPointMissing),
              StrEq("Driver version is incorrect.\nPlease install the latest driver from Talpenic, Inc."));
}

TEST_F(SensorDriverTest, LibraryStatusTextWithoutTheTextEntryPoint) {
  SensorDriver& usb = make(kUsbKind, "sn-standin-nostatustext.dll", "");
  EXPECT_THAT(usb.errorText(-1), StrEq("Error: Sensor is not present or has no power."));
  EXPECT_THAT(usb.errorText(0), StrEq("Error: Sensor is not present or has no power."));
  usb.shutdown();
  SensorDriver& parallel = make(kParallelKind, "sn-standin-nostatustext.dll", "");
  EXPECT_EQ(parallel.errorText(-1), nullptr);
}

TEST_F(SensorDriverTest, FixedApplicationErrorTexts) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "");
  const std::vector<std::pair<std::int32_t, const char*>> texts = {
      {1, "Application Error: Device has not yet initialized"},
      {3, "Failed to load driver.\nPlease restart Windows and try again."},
      {4, "Driver version is incorrect.\nPlease install the latest driver from Talpenic, Inc."},
      {5, "Application Error: Device has not yet opened"},
      {6, "Application Error: Invalid parameters"},
      {7, "Unknown Error Type."},
      {100, "Unknown Error Type."},
  };
  for (const auto& [code, text] : texts) EXPECT_THAT(driver.errorText(code), StrEq(text)) << code;
  EXPECT_EQ(driver.appErrorText(0), nullptr);
  EXPECT_EQ(driver.appErrorText(-1), nullptr);
}

TEST_F(SensorDriverTest, MissingFilesNameEachMissingFile) {
  SensorDriver both(kUsbKind);
  EXPECT_EQ(both.initError(), kAppErrorDriverFileMissing);
  EXPECT_THAT(both.errorText(2), StrEq("Driver file missing: C:\\WINDOWS\\system32\\drivers\\SNUSB.sys\n"
                                       "Driver file missing: C:\\WINDOWS\\system32\\SNUSB.dll\n"));
  std::int32_t clock = 0;
  EXPECT_EQ(both.openSensor(0), kAppErrorDriverFileMissing);
  EXPECT_EQ(both.getClockRate(clock), kAppErrorDriverFileMissing);
  char report[256] = "untouched";
  EXPECT_EQ(both.driverFilesText(report, sizeof report), kAppErrorDriverFileMissing);
  EXPECT_THAT(report, StrEq("untouched"));

  install(machine_, usbPackage("", ""));
  SensorDriver libraryOnly(kUsbKind);
  EXPECT_THAT(libraryOnly.errorText(2), StrEq("Driver file missing: C:\\WINDOWS\\system32\\SNUSB.dll\n"));
}

// A library name from the Drivers key that steps out of the searched
// directories is a missing file: the report names it as configured and the
// library at the place it names is never loaded (it would leave a marker).
// The plain name proves the marker shows a load.
TEST_F(SensorDriverTest, LibraryNamesThatAreNotPlainFileNamesAreNeverLoaded) {
  struct Case {
    SensorKind kind;
    const char* valueName;
    const char* configured;
  };
  const Case cases[] = {
      {kUsbKind, "UsbDll", "..\\outside\\marker.dll"},
      {kParallelKind, "ppDll", "../outside/marker.dll"},
      {kSuperIoKind, "sioDll", "..\\outside\\marker.dll"},
      {kSuperIoKind, "sioDll", "../outside/marker.dll"},
      {kSuperIoKind, "sioDll", "marker.dll"},
  };
  const std::filesystem::path marker =
      std::filesystem::absolute(TempMachine::binDir() + "/libsn_fixture_load_marker.so");
  const std::filesystem::path previousDirectory = std::filesystem::current_path();
  machine_.makeDirs("drive_c/Work");
  machine_.makeDirs("drive_c/outside");
  std::filesystem::current_path(machine_.path("drive_c/Work"));
  for (const Case& c : cases) {
    const bool plain = std::string_view(c.configured) == "marker.dll";
    const DriverPackage package = packageFor(c.kind, "", "");
    install(machine_, package);
    for (const char* place : {"drive_c/outside/marker.dll", "drive_c/WINDOWS/system32/marker.dll"}) {
      std::filesystem::remove(machine_.path(std::string(place) + ".loaded"));
      std::filesystem::copy_file(marker, machine_.path(place),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ASSERT_EQ(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, c.valueName, c.configured), 1);
    {
      SensorDriver driver(c.kind);
      if (plain) {
        EXPECT_NE(driver.initError(), kAppErrorDriverFileMissing);
      } else {
        EXPECT_EQ(driver.initError(), kAppErrorDriverFileMissing) << c.configured;
        EXPECT_THAT(driver.errorText(kAppErrorDriverFileMissing),
                    StrEq("Driver file missing: C:\\WINDOWS\\system32\\" + std::string(c.configured) + "\n"));
      }
      driver.shutdown();
    }
    EXPECT_FALSE(std::filesystem::exists(machine_.path("drive_c/outside/marker.dll.loaded"))) << c.configured;
    EXPECT_EQ(std::filesystem::exists(machine_.path("drive_c/WINDOWS/system32/marker.dll.loaded")), plain)
        << c.configured;
  }
  std::filesystem::current_path(previousDirectory);
}

TEST_F(SensorDriverTest, LibraryThatDoesNotLoad) {
  install(machine_, usbPackage("", ""));
  machine_.writeFile(std::string(testing::kSystemDir) + "/SNUSB.dll", "not a library");
  SensorDriver driver(kUsbKind);
  EXPECT_EQ(driver.initError(), kAppErrorLoadFailed);
  EXPECT_EQ(driver.openSensor(0), kAppErrorLoadFailed);
  EXPECT_THAT(driver.errorText(driver.initError()),
              StrEq("Failed to load driver.\nPlease restart Windows and try again."));
}

// The report: kernel driver block, then library block, within the
// destination and 256-character working buffers.
TEST_F(SensorDriverTest, DriverFilesReport) {
  SensorDriver& driver = make(kUsbKind, "sn-standin.dll", "");
  const std::string block1 = "C:\\WINDOWS\\system32\\drivers\\SNUSB.sys\nVersion 0.0.0.0\n\n";
  const std::string block2 = "C:\\WINDOWS\\system32\\SNUSB.dll\nVersion 2.1.0.7";
  struct Case {
    std::uint32_t size;
    std::int32_t result;
    std::string dest;
  };
  const std::uint32_t n1 = static_cast<std::uint32_t>(block1.size());
  const std::uint32_t n2 = static_cast<std::uint32_t>(block2.size());
  for (const Case& c : {Case{n1, 6, "untouched"}, Case{n1 + 1, 6, block1}, Case{n1 + n2, 6, block1},
                        Case{n1 + n2 + 1, 0, block1 + block2}, Case{256, 0, block1 + block2}}) {
    char dest[300] = "untouched";
    EXPECT_EQ(driver.driverFilesText(dest, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(dest), c.dest) << c.size;
  }
  EXPECT_EQ(driver.driverFilesText(nullptr, 256), kAppErrorInvalidParameters);
}

TEST_F(SensorDriverTest, ReportBlockBeyondTheWorkingBufferDoesNotFit) {
  // A Windows directory long enough that the kernel driver's block, though
  // its path fits, exceeds 255 characters.
  const std::string longDir(220, 'W');
  machine_.writeConf("windows = 2000\nwindows_dir = C:\\" + longDir + "\n");
  const std::string system = "drive_c/" + longDir + "/system32";
  DriverPackage package{system + "/drivers/SNUSB.sys", system + "/SNUSB.dll", "sn-standin.dll", ""};
  install(machine_, package);
  SensorDriver driver(kUsbKind);
  ASSERT_EQ(driver.initError(), 0);
  std::vector<char> dest(2048, 'x');
  dest.back() = '\0';
  EXPECT_EQ(driver.driverFilesText(dest.data(), static_cast<std::uint32_t>(dest.size())),
            kAppErrorInvalidParameters);
  EXPECT_EQ(dest[0], 'x');
  driver.shutdown();
}

struct CountCase {
  const char* name;
  SensorKind kind;
  const char* devices;
  std::uint32_t count;
  std::uint32_t portIndex;
  std::vector<std::string> opens;  // the openSensor calls of construction
  int heldElsewhere = -1;          // a device another program holds meanwhile
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class DeviceCount : public SensorDriverTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(DeviceCount, CountsTheDevicesThatOpen) {
  const CountCase& c = GetParam();
  // Kept apart from the DMA probe, which has its own tests.
  machine_.writeConf("windows = 98\n");
  package_ = packageFor(c.kind, "sn-standin.dll", std::string("devices = ") + c.devices + "\n");
  if (c.kind == kParallelKind) package_.kernelDriver = std::string(testing::kSystemDir) + "/SNLPT.vxd";
  install(machine_, package_);
  std::unique_ptr<SensorHolder> holder;
  if (c.heldElsewhere >= 0) {
    holder = std::make_unique<SensorHolder>(machine_.path(package_.library), c.heldElsewhere);
    ASSERT_TRUE(holder->holds());
    clearCallLog(machine_, package_);
  }
  driver_ = std::make_unique<SensorDriver>(c.kind);
  EXPECT_EQ(driver_->deviceCount(), c.count);
  EXPECT_EQ(driver_->portIndex(), c.portIndex);
  EXPECT_EQ(driver_->sensorHandle(), -1);
  std::vector<std::string> opens;
  for (const std::string& call : calls()) {
    if (call.rfind("openSensor", 0) == 0) opens.push_back(call);
  }
  EXPECT_THAT(opens, ElementsAreArray(c.opens));
}

INSTANTIATE_TEST_SUITE_P(
    SensorDriver, DeviceCount,
    ::testing::Values(
        CountCase{"UsbStopsAtTheFirstMissingDevice", kUsbKind, "0,1,3", 2, 0,
                  {"openSensor(0)", "openSensor(1)", "openSensor(2)"}},
        CountCase{"UsbNone", kUsbKind, "", 0, 0, {"openSensor(0)"}},
        CountCase{"ParallelAtPortTwo", kParallelKind, "2", 1, 2, {"openSensor(0)", "openSensor(1)", "openSensor(2)"}},
        CountCase{"ParallelAtMostOne", kParallelKind, "0,1", 1, 0, {"openSensor(0)"}},
        CountCase{"ParallelNone", kParallelKind, "", 0, 0,
                  {"openSensor(0)", "openSensor(1)", "openSensor(2)", "openSensor(3)"}},
        CountCase{"SuperIoOne", kSuperIoKind, "0", 1, 0, {"openSensor(0)"}},
        CountCase{"SuperIoNone", kSuperIoKind, "1", 0, 0, {"openSensor(0)"}},
        // A sensor in use by another program is still a sensor.
        CountCase{"UsbCountsOnPastADeviceInUse", kUsbKind, "0,1,2", 3, 0,
                  {"openSensor(0)", "openSensor(1)", "openSensor(2)", "openSensor(3)"}, 1},
        CountCase{"UsbFirstDeviceInUse", kUsbKind, "0", 1, 0, {"openSensor(0)", "openSensor(1)"}, 0},
        CountCase{"ParallelInUseAtPortTwo", kParallelKind, "2", 1, 2,
                  {"openSensor(0)", "openSensor(1)", "openSensor(2)"}, 2},
        CountCase{"SuperIoInUse", kSuperIoKind, "0", 1, 0, {"openSensor(0)"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorDriverTest, DeviceInUseIsToldFromAnAbsentOneAndOpensOnceReleased) {
  package_ = usbPackage("sn-standin.dll", "devices = 0,1\nhandle_base = 10\n");
  install(machine_, package_);
  SensorHolder holder(machine_.path(package_.library), 1);
  ASSERT_TRUE(holder.holds());
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  SensorDriver& driver = *driver_;
  EXPECT_THAT(driver.deviceLockNames(1), ElementsAre("SNUSB.dll#1"));

  struct Probe {
    std::int32_t device;
    std::int32_t result;
    SensorAvailability availability;
    std::int64_t holderPid;
  };
  const Probe probes[] = {
      {1, -1, SensorAvailability::kInUse, holder.pid()},
      {2, -1, SensorAvailability::kAbsent, 0},
      {0, 0, SensorAvailability::kOpened, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.device);
    EXPECT_EQ(driver.openSensor(p.device), p.result);
    EXPECT_EQ(driver.lastOpenAccess().availability, p.availability);
    EXPECT_EQ(driver.lastOpenAccess().holderPid, p.holderPid);
    if (p.result == 0) {
      const platform::LockHolder own = driver.deviceHolder(p.device);
      EXPECT_TRUE(own.held && own.thisProcess) << "this program's own open sensor";
      driver.closeSensor();
    }
  }
  EXPECT_FALSE(driver.deviceHolder(0).held) << "released by the close";

  holder.release();
  EXPECT_FALSE(driver.deviceHolder(1).held);
  EXPECT_EQ(driver.openSensor(1), 0) << "opens once the other program let go";
  driver.closeSensor();
}

// How a refused open reaches the binding: from the library's own answer
// (getOpenRefusal), or, from a library without it, from the device's lock
// asked afterwards. Either way the device counts, the USB count goes on past
// it, and the holder is named.
struct RefusalCase {
  const char* name;
  const char* library;
  bool locksFolderUnusable;  // a file where the locks folder belongs
  SensorAvailability refused;
  bool holderNamed;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedOpen : public SensorDriverTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedOpen, ReachesTheBindingAndTheDeviceStillCounts) {
  const RefusalCase& c = GetParam();
  package_ = usbPackage(c.library, "devices = 0,1,2\nhandle_base = 10\n");
  install(machine_, package_);
  std::unique_ptr<SensorHolder> holder;
  if (c.locksFolderUnusable) {
    machine_.writeFile("locks", "not a folder");
  } else {
    holder = std::make_unique<SensorHolder>(machine_.path(package_.library), 1);
    ASSERT_TRUE(holder->holds());
  }
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  SensorDriver& driver = *driver_;
  EXPECT_EQ(driver.deviceCount(), 3u) << "the count goes on past a refused device";
  const SensorAccess counted = driver.countedAccess(1);
  EXPECT_EQ(counted.availability, c.refused);
  EXPECT_EQ(counted.holderPid, c.holderNamed ? holder->pid() : 0);
  EXPECT_EQ(driver.countedAccess(3).availability, SensorAvailability::kAbsent) << "where the count ended";
  EXPECT_EQ(driver.countedAccess(4).availability, SensorAvailability::kNotTried);

  EXPECT_EQ(driver.openSensor(1), -1);
  EXPECT_EQ(driver.lastOpenAccess().availability, c.refused);
  EXPECT_EQ(driver.lastOpenAccess().holderPid, c.holderNamed ? holder->pid() : 0);
  EXPECT_EQ(driver.openSensor(3), -1);
  EXPECT_EQ(driver.lastOpenAccess().availability, SensorAvailability::kAbsent) << "an absent device is not refused";
}

INSTANTIATE_TEST_SUITE_P(
    SensorDriver, RefusedOpen,
    ::testing::Values(RefusalCase{"InUseToldByTheLibrary", "sn-standin.dll", false, SensorAvailability::kInUse, true},
                      RefusalCase{"InUseFromTheLockWithoutTheExport", "sn-standin-norefusal.dll", false,
                                  SensorAvailability::kInUse, true},
                      RefusalCase{"LockOutOfReach", "sn-standin.dll", true, SensorAvailability::kLockUnusable, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SensorDriverTest, DeviceOfAProgramThatDiedIsFree) {
  package_ = usbPackage("sn-standin.dll", "devices = 0\n");
  install(machine_, package_);
  SensorHolder holder(machine_.path(package_.library), 0);
  ASSERT_TRUE(holder.holds());
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  EXPECT_EQ(driver_->openSensor(0), -1);
  EXPECT_EQ(driver_->lastOpenAccess().availability, SensorAvailability::kInUse);
  holder.kill();
  EXPECT_EQ(driver_->openSensor(0), 0);
  driver_->closeSensor();
}

TEST_F(SensorDriverTest, CountWithoutCloseStopsAtTheDevicesReallyOpened) {
  package_ = usbPackage("sn-standin-noclose.dll", "devices = 0,1,2\nhandle_base = 10\n");
  install(machine_, package_);
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  EXPECT_EQ(driver_->deviceCount(), 1u);
  EXPECT_EQ(driver_->sensorHandle(), -1) << "nothing bound to the handle it could not close";
  EXPECT_THAT(calls(), ElementsAre("openSensor(0)", "resetDevice(10)"));
  clearCallLog(machine_, package_);
  EXPECT_EQ(driver_->openSensor(1), 0);
  EXPECT_THAT(calls(), ElementsAre("openSensor(1)", "resetDevice(11)")) << "the library opens the next device";
}

TEST_F(SensorDriverTest, UsbCountIsBoundedForALibraryThatOpensEveryIndex) {
  std::string devices = "devices = ";
  for (int i = 0; i < 200; ++i) devices += std::to_string(i) + ",";
  package_ = usbPackage("sn-standin.dll", devices + "\n");
  install(machine_, package_);
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  EXPECT_EQ(driver_->deviceCount(), 127u);
  EXPECT_EQ(driver_->sensorHandle(), -1);
}

TEST_F(SensorDriverTest, CountClosesADeviceWhoseResetFailed) {
  package_ = usbPackage("sn-standin.dll", "devices = 0,1\nfail.resetDevice = -8 after 1\n");
  install(machine_, package_);
  driver_ = std::make_unique<SensorDriver>(kUsbKind);
  EXPECT_EQ(driver_->deviceCount(), 1u);
  EXPECT_EQ(driver_->sensorHandle(), -1);
  EXPECT_THAT(calls(), ElementsAre("openSensor(0)", "resetDevice(0)", "closeSensor(0)", "openSensor(1)",
                                   "resetDevice(1)", "closeSensor(1)"));
}

// The LPT1 DMA channel and DMA_Usage of parallel device 0 after construction.
struct DmaCase {
  const char* name;
  const char* windows;
  SensorKind kind;
  const char* settings;
  bool preset;  // LPT1 DMA 1 and DMA_Usage 10 stored beforehand
  bool channelStored;
  std::uint32_t channel;
  std::uint32_t usage;
  std::vector<std::string> debug;
};
void PrintTo(const DmaCase& c, std::ostream* os) { *os << c.name; }

class DmaProbe : public SensorDriverTest, public ::testing::WithParamInterface<DmaCase> {};

TEST_P(DmaProbe, LeavesTheRegistryAsFound) {
  const DmaCase& c = GetParam();
  machine_.writeConf(std::string("windows = ") + c.windows + "\n");
  if (c.preset) {
    writeLptDmaChannel(1);
    writeDmaUsage(kParallelKind, 0, 10);
  }
  package_ = packageFor(c.kind, "sn-standin.dll", c.settings);
  if (c.kind == kParallelKind && std::string(c.windows) == "98") {
    package_.kernelDriver = std::string(testing::kSystemDir) + "/SNLPT.vxd";
  }
  install(machine_, package_);
  driver_ = std::make_unique<SensorDriver>(c.kind);
  ASSERT_EQ(driver_->initError(), 0);
  std::uint32_t channel = 99, usage = 99;
  EXPECT_EQ(readLptDmaChannel(&channel), c.channelStored ? 1 : 0);
  readDmaUsage(kParallelKind, 0, &usage);
  EXPECT_EQ(channel, c.channel);
  EXPECT_EQ(usage, c.usage);
  EXPECT_THAT(debugLines(machine_), ElementsAreArray(c.debug));
  EXPECT_EQ(driver_->sensorHandle(), -1);
}

const std::string kEnumerate = "Enumerate DMA process";

INSTANTIATE_TEST_SUITE_P(
    SensorDriver, DmaProbe,
    ::testing::Values(
        DmaCase{"FoundOnChannelTwo", "2000", kParallelKind, "dma_mode_channel = 2\n", true, true, 2, 11,
                {kEnumerate, kEnumerate, kEnumerate, "DMA detected"}},
        DmaCase{"NeverFound", "NT4", kParallelKind, "operating_mode = 2\n", true, true, 1, 10,
                {kEnumerate, kEnumerate, kEnumerate, kEnumerate, "No DMA found"}},
        DmaCase{"NeverFoundWithNothingStored", "2000", kParallelKind, "operating_mode = 2\n", false, true, 3, 10,
                {kEnumerate, kEnumerate, kEnumerate, kEnumerate, "No DMA found"}},
        DmaCase{"OpenFailsOnChannelOne", "2000", kParallelKind, "fail.openSensor = -1 after 1\n", true, true, 1,
                10, {kEnumerate, kEnumerate}},
        DmaCase{"NineXFamilyUntouched", "98", kParallelKind, "dma_mode_channel = 2\n", false, false, 3, 11, {}},
        DmaCase{"UsbUntouched", "2000", kUsbKind, "dma_mode_channel = 2\n", false, false, 3, 11, {}},
        DmaCase{"SuperIoUntouched", "2000", kSuperIoKind, "dma_mode_channel = 2\n", true, true, 1, 10, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Refuses to set the DMA values, as a store the user may not write does.
class DmaValuesRefused : public platform::RegistryWrapper {
 public:
  DmaValuesRefused() : RegistryWrapper(&platform::registry()) { platform::setRegistry(this); }
  ~DmaValuesRefused() override { platform::setRegistry(nullptr); }
  platform::RegStatus setValue(platform::RegKey key, std::string_view name, platform::RegType type,
                               const std::uint8_t* data, std::uint32_t size) override {
    if (name == "DMA" || name == "DMA_Usage") return platform::RegStatus::AccessDenied;
    return RegistryWrapper::setValue(key, name, type, data, size);
  }
};

TEST_F(SensorDriverTest, DmaProbeGoesOnAfterAFailedWriteAndSaysSo) {
  package_ = packageFor(kParallelKind, "sn-standin.dll", "operating_mode = 2\n");
  install(machine_, package_);
  DmaValuesRefused refused;
  driver_ = std::make_unique<SensorDriver>(kParallelKind);
  ASSERT_EQ(driver_->initError(), 0);
  EXPECT_EQ(driver_->deviceCount(), 1u) << "the count went on";
  const std::string usage = "The registry value DMA_Usage could not be set to ";
  const std::string channel = "The registry value DMA could not be set to ";
  EXPECT_THAT(debugLines(machine_),
              ElementsAre(usage + "11", channel + "0", kEnumerate, channel + "1", kEnumerate, channel + "2", kEnumerate,
                          channel + "3", kEnumerate, "No DMA found", channel + "3", usage + "10"));
}

TEST_F(SensorDriverTest, ProbeOpensOnTheFirstPortAndClosesEachOpen) {
  machine_.writeConf("windows = 2000\n");
  package_ = parallelPackage("sn-standin.dll", "handle_base = 50\ndma_mode_channel = 1\ndevices = 0\n");
  install(machine_, package_);
  driver_ = std::make_unique<SensorDriver>(kParallelKind);
  const std::vector<std::string> open = {"getTimeoutParam(0)", "setTimeoutParam(0,300)", "openSensor(0)",
                                         "setTimeoutParam(50,700)", "resetDevice(50)"};
  std::vector<std::string> expected;
  for (int channel = 0; channel < 2; ++channel) {
    expected.insert(expected.end(), open.begin(), open.end());
    expected.insert(expected.end(), {"getOperatingMode(50)", "closeSensor(50)"});
  }
  expected.insert(expected.end(), open.begin(), open.end());  // the device count
  expected.push_back("closeSensor(50)");
  EXPECT_THAT(calls(), ElementsAreArray(expected));
}

// Every library load the process makes, by name.
class LoadRecorder : public platform::LibrariesWrapper {
 public:
  LoadRecorder() : LibrariesWrapper(&platform::libraries()) {}
  platform::LibraryHandle load(std::string_view name) override {
    loads.emplace_back(name);
    return LibrariesWrapper::load(name);
  }
  std::vector<std::string> loads;
};

// On NT 4 and on an unknown system (family 0) the USB kind is not searched:
// whatever lies installed, its files count as missing, the library is never
// loaded and every operation reports 2. Windows 2000 shows the same package
// is complete.
TEST_F(SensorDriverTest, UsbOnNt4AndFamily0IsMissingItsFiles) {
  const struct {
    const char* windows;
    std::int32_t initError;
  } cases[] = {{"2000", 0}, {"NT4", kAppErrorDriverFileMissing}, {"none", kAppErrorDriverFileMissing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    machine_.writeConf(std::string("windows = ") + c.windows + "\n");
    package_ = usbPackage("sn-standin.dll", "devices = 0\n");
    install(machine_, package_);
    clearCallLog(machine_, package_);
    LoadRecorder recorder;
    std::unique_ptr<SensorDriver> driver;
    {
      testing::ScopedDouble installed(platform::setLibraries, &recorder);
      driver = std::make_unique<SensorDriver>(kUsbKind);
    }
    EXPECT_EQ(driver->initError(), c.initError);
    EXPECT_EQ(recorder.loads.empty(), c.initError != 0);
    if (c.initError != 0) {
      EXPECT_EQ(driver->deviceCount(), 0u);
      EXPECT_EQ(driver->kernelDriverFile().found, 0);
      EXPECT_EQ(driver->libraryFile().found, 0);
      EXPECT_EQ(driver->openSensor(0), c.initError);
      char text[256] = "untouched";
      EXPECT_EQ(driver->driverFilesText(text, sizeof text), c.initError);
      EXPECT_STREQ(text, "untouched");
      EXPECT_TRUE(calls().empty());
    }
    driver->shutdown();
  }
}

}  // namespace
}  // namespace sn
