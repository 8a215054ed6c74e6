// The dialog core on the real Super I/O driver library and the virtual
// sensor behind its port driver: start-up with its calibration pass, the
// Test, and the stored background read back through the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/diag/dialog_fixture.h"
// The diag tests compile only their own support folder; the process helper
// of the virtual-sensor tests is taken in whole.
#include "tests/sim/support/sim_process.cpp"

namespace sn::testing {
namespace {

using GetStoredBackgroundDataFn = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*);

// Each test gets a machine whose Drivers key names SNPORT.sys for the Super I/O slot, with that
// driver file and the built port library in place, and a running simulator started with seed 7.
class DialogOnSnport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The NT port driver \\.\SNPORT, served by snport-sim.
    writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDrv", "SNPORT.sys");
    machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
    // The library is copied from the build's binary directory, so the dialog and the later direct
    // load in the first test run the same built code.
    std::filesystem::copy_file(TempMachine::binDir() + "/SNPORT.dll", machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--seed", "7"});
    // An ASSERT in SetUp stops the test before its body when the simulator process did not start.
    ASSERT_TRUE(sim->started());
  }

  // Members are destroyed in reverse order: the dialog run goes first, then the simulator, then
  // the machine root.
  DialogMachine machine;
  std::unique_ptr<SimProcess> sim;
  RunningDialog run;
};

TEST_F(DialogOnSnport, StartUpCalibratesTheSuperIoSensorAndTheTestPasses) {
  run.start();
  EXPECT_EQ(run.view.sensorEntries,
            (std::vector<std::string>{"Parallel Port Sensor (LPT1)", "Super I/O Sensor", "USB Sensor # 1"}));
  // Of the three entries listed above, row 1 is the Super I/O sensor.
  ASSERT_EQ(run.dialog->selectedRow(), 1) << "the Super I/O sensor answered";
  EXPECT_EQ(run.dialog->superIoDeviceCount(), 1u);

  const StoredCalibration stored = StoredCalibration::read(kSuperIoKind, 0);
  // All four stored values must exist before the dereferences below.
  ASSERT_TRUE(stored.optimalDT && stored.optimalDC && stored.oneToOneDT && stored.oneToOneDC);
  EXPECT_EQ(*stored.optimalDC, 1u);
  EXPECT_EQ(stored.backgroundImage, "C:\\WINDOWS\\Talpenic\\Default.bmp");
  const std::string file = machine.path("drive_c/WINDOWS/Talpenic/Default.bmp");
  // Later the last 90000 bytes of this 91078-byte file are compared with the image the library
  // stored.
  ASSERT_EQ(std::filesystem::file_size(file), 91078u);
  EXPECT_TRUE(run.view.boxes.empty());

  // Start-up records are dropped, so the checks after onTest see only what the Test itself showed
  // and painted.
  run.view.clearRecords();
  run.dialog->onTest();
  EXPECT_EQ(run.dialog->statusState(), kStatusTestPassed);
  EXPECT_EQ(run.dialog->lights(), (std::array<std::int32_t, 4>{1, 1, 1, 1}));
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_EQ(run.view.paintedFirstPixels.size(), 1u);

  // The test loads the library itself to read back the background stored during the calibration
  // pass.
  platform::LibraryHandle snport = platform::libraries().load("SNPORT.dll");
  ASSERT_NE(snport, nullptr);
  auto getStoredBackgroundData = reinterpret_cast<GetStoredBackgroundDataFn>(
      platform::libraries().findExport(snport, "getStoredBackgroundData"));
  ASSERT_NE(getStoredBackgroundData, nullptr);
  std::vector<std::uint8_t> image(90000);
  // Both outputs start at -1, so an output the call leaves unwritten cannot match the stored
  // values.
  std::int32_t time = -1;
  std::int32_t current = -1;
  EXPECT_EQ(getStoredBackgroundData(0, image.data(), &time, &current), 0);
  // Released before the comparisons, since the outputs are already in the test's own variables.
  platform::libraries().release(snport);
  EXPECT_EQ(static_cast<std::uint32_t>(time), *stored.optimalDT);
  EXPECT_EQ(static_cast<std::uint32_t>(current), *stored.optimalDC);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first 1078 file bytes are skipped; 1078 plus the 90000 compared bytes is the asserted size
  // 91078, so the image must match the file's tail exactly, and the size check guarantees bytes is
  // long enough for the range.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + 1078,
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(DialogOnSnport, CalibrationButtonShowsAndStoresTheBackground) {
  DialogMachine::storeCalibration(Package::SuperIo, 0);
  run.start();
  ASSERT_EQ(run.dialog->selectedRow(), 1);
  run.view.clearRecords();
  // The two answers are used in order by the two prompts counted below.
  run.view.promptAnswers = {1, 1};
  run.dialog->onCalibrate();

  EXPECT_EQ(run.view.prompts.size(), 2u) << "re-calibrate question, then instructions";
  EXPECT_EQ(run.view.panels.back().message, "Calibration is done");
  EXPECT_TRUE(run.view.boxes.empty());
  // The button's pass writes the background file again, at the same size as the start-up pass.
  EXPECT_EQ(std::filesystem::file_size(machine.path("drive_c/WINDOWS/Talpenic/Default.bmp")), 91078u);
  EXPECT_NE(StoredCalibration::read(kSuperIoKind, 0).optimalDT, std::optional<std::uint32_t>(100));
}

}  // namespace
}  // namespace sn::testing
