// The calibration keeps no background with something on the sensor: on the
// Super I/O driver library and the virtual sensor, a calibration with the
// finger placed (the demo's default) stores nothing and says why; an empty
// sensor is calibrated and stored as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/diag/dialog_fixture.h"
// The diag tests compile only their own support folder; the process helper
// of the virtual-sensor tests is taken in whole.
#include "tests/sim/support/sim_process.cpp"

namespace sn::testing {
namespace {

struct GuardCase {
  const char* name;
  bool fingerPlaced;
  bool startUpPass;  // else the button
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class CalibrationGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  void SetUp() override {
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
    std::filesystem::copy_file(TempMachine::binDir() + "/SNPORT.dll",
                               machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
    sim = std::make_unique<SimProcess>(
        std::vector<std::string>{"--seed", "7", "--finger", GetParam().fingerPlaced ? "on" : "off"});
    ASSERT_TRUE(sim->started());
  }

  DialogMachine machine;
  std::unique_ptr<SimProcess> sim;
  RunningDialog run;
};

TEST_P(CalibrationGuard, StoresNothingWithAFingerOnTheSensor) {
  const GuardCase& c = GetParam();
  if (c.startUpPass) {
    run.start();
  } else {
    run.startWithoutCalibrationPass();
    ASSERT_EQ(run.dialog->selectedRow(), 1) << "the Super I/O sensor answered";
    run.view.clearRecords();
    run.view.promptAnswers = {1};
    run.dialog->onCalibrate();
  }

  const StoredCalibration stored = StoredCalibration::read(kSuperIoKind, 0);
  const bool background = std::filesystem::exists(machine.path("drive_c/WINDOWS/Talpenic/Default.bmp"));
  if (c.fingerPlaced) {
    EXPECT_FALSE(stored.optimalDT || stored.optimalDC || stored.oneToOneDT || stored.oneToOneDC ||
                 stored.backgroundImage);
    EXPECT_FALSE(background);
  } else {
    EXPECT_TRUE(stored.optimalDT && stored.optimalDC && stored.oneToOneDT && stored.oneToOneDC &&
                stored.backgroundImage);
    EXPECT_TRUE(background);
  }
  if (c.startUpPass) {
    EXPECT_TRUE(run.view.boxes.empty()) << "the start-up pass shows nothing";
    return;
  }
  if (c.fingerPlaced) {
    EXPECT_EQ(run.view.boxes, (std::vector<MessageBoxShown>{{kObjectOnSensorText, "Sensor Calibration"}}));
    EXPECT_EQ(std::string(kObjectOnSensorText),
              "An object was detected on the sensor. Remove it, clean the surface and calibrate again.");
    EXPECT_EQ(run.dialog->statusState(), kStatusFailed);
    EXPECT_EQ(run.view.panels.back().message, "Operation is failed.");
  } else {
    EXPECT_TRUE(run.view.boxes.empty());
    EXPECT_EQ(run.dialog->statusState(), kStatusCalibrated);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CalibrationGuard,
                         ::testing::Values(GuardCase{"ButtonFingerPlaced", true, false},
                                           GuardCase{"ButtonEmptySensor", false, false},
                                           GuardCase{"StartUpFingerPlaced", true, true},
                                           GuardCase{"StartUpEmptySensor", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An uneven background is what calibration is for: a gradient or a soft
// patch within the limits is calibrated and stored, with a warning in the
// debug output; an object on the same sensor stores nothing.
TEST(CalibrationGuardOnAnUnevenSensor, CalibratesWithAWarningWhileAnObjectStoresNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> defect;
    bool stored;
    bool warned;
  };
  const Case cases[] = {
      {"gradient", {"--gradient", "60"}, true, true},
      {"patch", {"--patch", "40"}, true, true},
      {"object", {"--object", "20"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogMachine machine;
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
    std::filesystem::copy_file(TempMachine::binDir() + "/SNPORT.dll",
                               machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
    std::vector<std::string> args{"--seed", "7", "--finger", "off"};
    args.insert(args.end(), c.defect.begin(), c.defect.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.started());
    RunningDialog run;
    run.start();
    EXPECT_EQ(StoredCalibration::read(kSuperIoKind, 0).backgroundImage.has_value(), c.stored);
    std::ifstream in(machine.path("debug.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("the background is uneven") != std::string::npos, c.warned) << log;
  }
}

}  // namespace
}  // namespace sn::testing
