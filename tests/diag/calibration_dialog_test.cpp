// Calibration from the button and from the start-up pass: the prompts and
// their answers, what is stored and in which order, the background file,
// and what each failure leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/diag/dialog_fixture.h"

namespace sn::testing {
namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

// Clock 15 makes the stored optimal time (normalised, 157) differ from the
// device time the driver reports afterwards (117).
constexpr const char* kClock15 = "clock_rate = 15\nrow_mean = 200\n";
constexpr std::uint32_t kOptimalTime = 157;
constexpr std::uint32_t kDeviceTime = 117;

const CalibrationPromptTexts kQuestion{"Your sensor has already been calibrated. Do you want to re-calibrate?",
                                       "&Yes", "&No"};
const CalibrationPromptTexts kInstructions{
    "For an accurate calibration, please DO NOT put any object on the sensor during the calibration "
    "process. If the surface of the sensor is dirty, clean it with a dry tissue ( or a clean cloth with "
    "alcohol ) before starting.",
    "&Start", "&Cancel"};

std::vector<std::uint8_t> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string usbBackground(int device) { return "C:\\WINDOWS\\Talpenic\\USB" + std::to_string(device) + ".bmp"; }

// Checks a calibrated sensor's stored values and its background file.
void expectCalibrated(const DialogMachine& machine, SensorKind kind, int device, const std::string& drivePath,
                      const std::string& hostRelative, std::uint8_t background) {
  const StoredCalibration stored = StoredCalibration::read(kind, device);
  EXPECT_EQ(stored.optimalDT, kOptimalTime);
  EXPECT_EQ(stored.optimalDC, 1u);
  EXPECT_EQ(stored.oneToOneDT, kDeviceTime);
  EXPECT_EQ(stored.oneToOneDC, 1u);
  EXPECT_EQ(stored.backgroundImage, drivePath);
  const std::vector<std::uint8_t> file = readHostFile(machine.path(hostRelative));
  ASSERT_EQ(file.size(), 91078u);
  EXPECT_EQ(file[1078], background);
  EXPECT_EQ(file[91077], background);
}

// One USB sensor, selected and open, without the start-up pass.
class CalibrationButton : public ::testing::Test {
 protected:
  void start(const std::string& settings) {
    machine.install(Package::Usb, "devices = 0\n" + settings);
    run.startWithoutCalibrationPass();
    ASSERT_EQ(run.dialog->selectedRow(), 2);
    machine.clearAllCalls();
    run.view.clearRecords();
  }

  DialogMachine machine;
  RunningDialog run;
};

struct PromptCase {
  const char* name;
  bool storedDT;
  bool storedDC;
  std::vector<int> answers;
  std::vector<CalibrationPromptTexts> prompts;
  bool calibrates;
};
// Names the case in test listings.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class CalibrationPrompts : public CalibrationButton, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(CalibrationPrompts, AskWhatTheStoredValuesCallForAndCalibrateOnlyWhenAllAgree) {
  const PromptCase& c = GetParam();
  if (c.storedDT) writeOptimalDT(kUsbKind, 0, 100);
  if (c.storedDC) writeOptimalDC(kUsbKind, 0, 3);
  start(kClock15);
  run.view.promptAnswers.assign(c.answers.begin(), c.answers.end());
  run.dialog->onCalibrate();

  EXPECT_EQ(run.view.prompts, c.prompts);
  EXPECT_TRUE(run.view.promptAnswers.empty());
  if (c.calibrates) {
    expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
    ASSERT_FALSE(run.view.panels.empty());
    EXPECT_EQ(run.view.panels.front().message, "Calibrating.....");
    EXPECT_EQ(run.view.panels.back().message, "Calibration is done");
    EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{200}) << "the stored image is shown";
  } else {
    EXPECT_TRUE(machine.calls(Package::Usb).empty());
    EXPECT_TRUE(run.view.panels.empty());
    const StoredCalibration stored = StoredCalibration::read(kUsbKind, 0);
    EXPECT_EQ(stored.optimalDT, c.storedDT ? std::optional<std::uint32_t>(100) : std::nullopt);
    EXPECT_FALSE(stored.oneToOneDT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationPrompts,
    ::testing::Values(PromptCase{"CalibratedAnsweredNo", true, true, {2}, {kQuestion}, false},
                      PromptCase{"CalibratedYesThenCancel", true, true, {1, 2}, {kQuestion, kInstructions}, false},
                      PromptCase{"CalibratedYesThenStart", true, true, {1, 1}, {kQuestion, kInstructions}, true},
                      PromptCase{"NotCalibratedCancel", false, false, {2}, {kInstructions}, false},
                      PromptCase{"NotCalibratedStart", false, false, {1}, {kInstructions}, true},
                      PromptCase{"OnlyOptimalTimeStored", true, false, {1}, {kInstructions}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibrationButton, StoresValuesThenFileThenItsPathInThatOrder) {
  start(kClock15);
  RegistryWriteOrder writes;
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();

  EXPECT_EQ(writes.writes, (Calls{"USB0\\OptimalDT", "USB0\\OptimalDC", "USB0\\OneToOneDT", "USB0\\OneToOneDC",
                                  "USB0\\BackgroundImage"}));
  EXPECT_EQ(writes.backgroundFileExisted, std::vector<bool>{true}) << "the file is written before its path";
  EXPECT_EQ(run.dialog->statusState(), kStatusCalibrated);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_NE(run.dialog->selectedDriver()->sensorHandle(), -1) << "the sensor stays open";
}

using GetStoredBackgroundDataFn = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*);

TEST(CalibrationRoundTrip, SuperIoBackgroundComesBackThroughTheDriverLibrary) {
  DialogMachine machine;
  machine.install(Package::SuperIo, std::string("devices = 0\n") + kClock15 + "row_mean = 123\n");
  RunningDialog run;
  run.startWithoutCalibrationPass();
  ASSERT_EQ(run.dialog->selectedRow(), 1);
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();
  expectCalibrated(machine, kSuperIoKind, 0, "C:\\WINDOWS\\Talpenic\\Default.bmp",
                   "drive_c/WINDOWS/Talpenic/Default.bmp", 123);

  // Stays loaded for the rest of the process: unloading SNPORT.dll loses the
  // platform services it created, which the leak checker reports against
  // this test.
  platform::LibraryHandle snport = platform::libraries().load("SNPORT.dll");
  ASSERT_NE(snport, nullptr) << platform::libraries().lastError();
  auto getStoredBackgroundData =
      reinterpret_cast<GetStoredBackgroundDataFn>(platform::libraries().findExport(snport, "getStoredBackgroundData"));
  ASSERT_NE(getStoredBackgroundData, nullptr);
  std::vector<std::uint8_t> image(90000, 0);
  std::int32_t time = 0;
  std::int32_t current = 0;
  EXPECT_EQ(getStoredBackgroundData(0, image.data(), &time, &current), 0);
  EXPECT_EQ(time, static_cast<std::int32_t>(kOptimalTime));
  EXPECT_EQ(current, 1);
  EXPECT_EQ(image, std::vector<std::uint8_t>(run.dialog->image()->pixels(), run.dialog->image()->pixels() + 90000));
  EXPECT_EQ(image[0], 123);
}

struct ButtonFailure {
  const char* name;
  std::string settings;
  bool talpenicIsAFile;  // the background file cannot be created
  std::vector<MessageBoxShown> boxes;
  std::int32_t status;
  bool optimalStored;
  bool oneToOneDTStored;
  bool oneToOneDCStored;
  bool backgroundStored;
};
// Names the case in test listings.
void PrintTo(const ButtonFailure& c, std::ostream* os) { *os << c.name; }

class CalibrationButtonFailure : public CalibrationButton,
                                 public ::testing::WithParamInterface<ButtonFailure> {};

TEST_P(CalibrationButtonFailure, StoresOnlyWhatSucceededAndSaysSo) {
  const ButtonFailure& c = GetParam();
  if (c.talpenicIsAFile) machine.writeFile("drive_c/WINDOWS/Talpenic", "not a directory");
  start(kClock15 + c.settings);
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();

  EXPECT_EQ(run.view.boxes, c.boxes);
  EXPECT_EQ(run.dialog->statusState(), c.status);
  ASSERT_FALSE(run.view.panels.empty());
  EXPECT_EQ(run.view.panels.back().message, statusTextFor(c.status)) << "the panel shows the end state";
  const StoredCalibration stored = StoredCalibration::read(kUsbKind, 0);
  EXPECT_EQ(stored.optimalDT.has_value(), c.optimalStored);
  EXPECT_EQ(stored.optimalDC.has_value(), c.optimalStored);
  EXPECT_EQ(stored.oneToOneDT.has_value(), c.oneToOneDTStored);
  EXPECT_EQ(stored.oneToOneDC.has_value(), c.oneToOneDCStored);
  EXPECT_EQ(stored.backgroundImage.has_value(), c.backgroundStored);
  EXPECT_EQ(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")), c.backgroundStored);
  if (c.talpenicIsAFile) {
    const std::vector<std::uint8_t> blocker = readHostFile(machine.path("drive_c/WINDOWS/Talpenic"));
    EXPECT_EQ(std::string(blocker.begin(), blocker.end()), "not a directory");
  }
}

const std::string kFileNotWritten =
    "The background image file could not be written:\nC:\\WINDOWS\\Talpenic\\USB0.bmp";

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationButtonFailure,
    ::testing::Values(
        ButtonFailure{"SearchFails", "row_mean = 10\n", false, {{"Stand-in driver status -1", "Error"}},
                      kStatusFailed, false, false, false, false},
        ButtonFailure{"FirstCaptureFails", "fail.getWholeImage = -8\n", false,
                      {{"Stand-in driver status -8", "Error"}}, kStatusFailed, true, true, true, false},
        ButtonFailure{"SecondCaptureFails", "fail.getWholeImage = -8 after 1\n", false,
                      {{"Stand-in driver status -8", "Error"}}, kStatusFailed, true, true, true, false},
        ButtonFailure{"FileCannotBeWritten", "", true, {{kFileNotWritten, "Error"}}, kStatusFailed, true, true, true,
                      false},
        ButtonFailure{"DeviceTimeNotReported", "fail.getDischargeTime = -3\n", false, {}, kStatusCalibrated, true,
                      false, true, true},
        ButtonFailure{"DeviceCurrentNotReported", "fail.getDischargeCurrent = -3\n", false, {}, kStatusCalibrated,
                      true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows 98 with a Windows directory so long that no background path fits.
std::string longWindowsDirectoryConf() {
  return "windows_dir = C:\\" + std::string(237, 'W') + "\nsystem_dir = C:\\WINDOWS\\system32\n";
}

TEST(CalibrationWithoutBackgroundPath, ButtonFailsWithoutBoxAndKeepsTheValues) {
  DialogMachine machine("98", longWindowsDirectoryConf());
  machine.install(Package::Parallel, std::string("devices = 0\n") + kClock15);
  RunningDialog run;
  run.startWithoutCalibrationPass();
  ASSERT_EQ(run.dialog->selectedRow(), 0);
  run.view.clearRecords();
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();

  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_EQ(run.dialog->statusState(), kStatusFailed);
  EXPECT_EQ(run.view.panels.back().message, "Operation is failed.");
  const StoredCalibration stored = StoredCalibration::read(kParallelKind, 0);
  EXPECT_EQ(stored.optimalDT, kOptimalTime);
  EXPECT_EQ(stored.oneToOneDC, 1u);
  EXPECT_FALSE(stored.backgroundImage);
}

TEST(CalibrationWithoutBackgroundPath, StartUpPassStoresValuesButNoBackground) {
  DialogMachine machine("98", longWindowsDirectoryConf());
  machine.install(Package::Parallel, std::string("devices = 0\n") + kClock15);
  RunningDialog run;
  run.start();
  const StoredCalibration stored = StoredCalibration::read(kParallelKind, 0);
  EXPECT_EQ(stored.optimalDT, kOptimalTime);
  EXPECT_EQ(stored.oneToOneDT, kDeviceTime);
  EXPECT_FALSE(stored.backgroundImage);
}

// Super I/O whose search fails (a dark background) and two uncalibrated USB
// sensors; the Super I/O row is the default selection.
class StartUpPass : public ::testing::Test {
 protected:
  void start(const std::string& usbSettings) {
    machine.install(Package::SuperIo, "devices = 0\nrow_mean = 10\n");
    machine.install(Package::Usb, "devices = 0,1\n" + std::string(kClock15) + usbSettings);
    run.startWithoutCalibrationPass();
    ASSERT_EQ(run.dialog->selectedRow(), 1);
    machine.clearAllCalls();
    run.view.clearRecords();
    libraries.calls.clear();
    writes.writes.clear();
    run.dialog->calibrateMissingSensors();
  }

  std::vector<std::string> opensAndCloses() const {
    std::vector<std::string> found;
    for (const std::string& call : libraries.calls) {
      if (call.ends_with(":openSensor") || call.ends_with(":closeSensor")) found.push_back(call);
    }
    return found;
  }

  DialogMachine machine;
  LibraryCallOrder libraries;
  RegistryWriteOrder writes;
  RunningDialog run;
};

TEST_F(StartUpPass, CalibratesEachUncalibratedSensorInTurnSilentlyAndReopensTheSelection) {
  start("");

  EXPECT_EQ(opensAndCloses(),
            (Calls{"SNSIO.dll:closeSensor",                          // room for the pass
                   "SNSIO.dll:openSensor", "SNSIO.dll:closeSensor",  // search failed: closed again
                   "SNUSB.dll:openSensor", "SNUSB.dll:closeSensor", "SNUSB.dll:openSensor",
                   "SNUSB.dll:closeSensor", "SNSIO.dll:openSensor"}));
  const Calls usb = machine.calls(Package::Usb);
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "openSensor(0)"), 1);
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "openSensor(1)"), 1);
  EXPECT_EQ(writes.writes,
            (Calls{"USB0\\OptimalDT", "USB0\\OptimalDC", "USB0\\OneToOneDT", "USB0\\OneToOneDC",
                   "USB0\\BackgroundImage", "USB1\\OptimalDT", "USB1\\OptimalDC", "USB1\\OneToOneDT",
                   "USB1\\OneToOneDC", "USB1\\BackgroundImage"}));
  expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
  expectCalibrated(machine, kUsbKind, 1, usbBackground(1), "drive_c/WINDOWS/Talpenic/USB1.bmp", 200);
  EXPECT_FALSE(StoredCalibration::read(kSuperIoKind, 0).optimalDT);

  EXPECT_TRUE(run.view.panels.empty());
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_TRUE(run.view.prompts.empty());
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());
  EXPECT_EQ(run.dialog->image()->screenPixels()[0], 255) << "the captures are not shown";
  EXPECT_EQ(run.dialog->statusState(), kStatusReady);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
  EXPECT_NE(run.dialog->superIoDriver()->sensorHandle(), -1) << "the selected sensor is open again";
}

TEST_F(StartUpPass, FailedStoredCaptureStoresNoBackground) {
  // Device 0's first capture succeeds, every later one fails.
  start("fail.getWholeImage = -8 after 1\n");
  for (int device : {0, 1}) {
    const StoredCalibration stored = StoredCalibration::read(kUsbKind, device);
    EXPECT_EQ(stored.optimalDT, kOptimalTime) << device;
    EXPECT_EQ(stored.oneToOneDT, kDeviceTime) << device;
    EXPECT_FALSE(stored.backgroundImage) << device;
  }
  EXPECT_FALSE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")));
  EXPECT_TRUE(run.view.boxes.empty());
}

TEST_F(StartUpPass, UnwritableFileSkipsThatBackgroundAndGoesOn) {
  machine.writeFile("drive_c/WINDOWS/Talpenic", "not a directory");
  start("");
  for (int device : {0, 1}) {
    const StoredCalibration stored = StoredCalibration::read(kUsbKind, device);
    EXPECT_EQ(stored.optimalDT, kOptimalTime) << device;
    EXPECT_EQ(stored.oneToOneDC, 1u) << device;
    EXPECT_FALSE(stored.backgroundImage) << device;
  }
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_NE(run.dialog->superIoDriver()->sensorHandle(), -1);
}

}  // namespace
}  // namespace sn::testing
