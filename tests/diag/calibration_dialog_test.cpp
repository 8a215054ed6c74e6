// Calibration from the button and from the start-up pass: the prompts and
// their answers, what is stored and in which order, the background file,
// and what each failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/calibration_history.h"

#include "tests/diag/dialog_fixture.h"

namespace sn::testing {
namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

// Clock 15 makes the stored optimal time (normalised, 157) differ from the
// device time the driver reports afterwards (117).
constexpr const char* kClock15 = "clock_rate = 15\nrow_mean = 200\n";
// kOptimalTime is what is stored as the optimal time and kDeviceTime what is stored as the
// one-to-one time after a calibration with kClock15.
constexpr std::uint32_t kOptimalTime = 157;
constexpr std::uint32_t kDeviceTime = 117;

// Shown only when both optimal values are already stored; a prompt answer of 1 takes the first
// button and 2 the second, as the cases below use them.
const CalibrationPromptTexts kQuestion{"Your sensor has already been calibrated. Do you want to re-calibrate?",
                                       "&Yes", "&No"};
// Shown before every calibration; answering with the second button ends it with nothing stored.
const CalibrationPromptTexts kInstructions{
    "For an accurate calibration, please DO NOT put any object on the sensor during the calibration "
    "process. If the surface of the sensor is dirty, clean it with a dry tissue ( or a clean cloth with "
    "alcohol ) before starting.",
    "&Start", "&Cancel"};

std::vector<std::uint8_t> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prefix of the journal entries written during a commit; the entry named after the device with
// Pending is gone once the replacement completes.
const std::string kJournal = "CalibrationJournal\\";

// Windows path of a USB device's background file, so device 1 gives ...\USB1.bmp; the host copy is
// the same path under drive_c.
std::string usbBackground(int device) { return "C:\\WINDOWS\\Talpenic\\USB" + std::to_string(device) + ".bmp"; }

// Checks a calibrated sensor's stored values and its background file.
void expectCalibrated(const DialogMachine& machine, SensorKind kind, int device, const std::string& drivePath,
                      const std::string& hostRelative, std::uint8_t background) {
  // Every field read back is optional, so each check also fails when the value is absent.
  const StoredCalibration stored = StoredCalibration::read(kind, device);
  EXPECT_EQ(stored.optimalDT, kOptimalTime);
  EXPECT_EQ(stored.optimalDC, 1u);
  EXPECT_EQ(stored.oneToOneDT, kDeviceTime);
  EXPECT_EQ(stored.oneToOneDC, 1u);
  EXPECT_EQ(stored.backgroundImage, drivePath);
  const std::vector<std::uint8_t> file = readHostFile(machine.path(hostRelative));
  // 91078 is a whole 300 by 300 8-bit bitmap; bytes 1078 and 91077 are its first and last pixel,
  // both expected at the captured grey level.
  ASSERT_EQ(file.size(), 91078u);
  EXPECT_EQ(file[1078], background);
  EXPECT_EQ(file[91077], background);
}

// The device's calibration history holds exactly the records of `stores`
// calibrations, each of the values of this file's calibrations over a
// background of grey level `background`, stored by SNDIAG.
void expectHistory(const std::string& device, std::size_t stores, std::uint8_t background = 200) {
  // Records must be numbered from 1 in order and stamped as UTC text to the second; the default
  // grey level 200 is the row_mean that kClock15 sets.
  const std::vector<CalibrationHistoryRecord> history = readCalibrationHistory(device);
  ASSERT_EQ(history.size(), stores) << device;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const CalibrationHistoryRecord& record = history[i];
    EXPECT_EQ(record.number, i + 1);
    EXPECT_TRUE(std::regex_match(record.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << record.time;
    EXPECT_EQ(record.optimalDT, kOptimalTime);
    EXPECT_EQ(record.optimalDC, 1u);
    EXPECT_EQ(record.oneToOneDT, kDeviceTime);
    EXPECT_EQ(record.oneToOneDC, 1u);
    EXPECT_EQ(record.backgroundMean, background);
    EXPECT_EQ(record.backgroundSpread, 0.0);
    EXPECT_EQ(record.backgroundDefects, 0u);
    EXPECT_EQ(record.program, "SNDIAG");
  }
}

// One USB sensor, selected and open, without the start-up pass.
class CalibrationButton : public ::testing::Test {
 protected:
  // Installs device 0 of the USB package with the given settings, starts without the start-up
  // pass, then clears the call logs and view records so a test sees only what its own action
  // causes. Row 2 is the USB row; an ASSERT here ends only this helper, not the test.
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

// answers are consumed in order as prompts appear; prompts is the exact sequence expected;
// calibrates says whether new values end up stored.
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
  // The earlier values 100 and 3 differ from what a calibration stores, so the branch without
  // calibration can tell they were left alone.
  if (c.storedDT) writeOptimalDT(kUsbKind, 0, 100);
  if (c.storedDC) writeOptimalDC(kUsbKind, 0, 3);
  start(kClock15);
  run.view.promptAnswers.assign(c.answers.begin(), c.answers.end());
  run.dialog->onCalibrate();

  EXPECT_EQ(run.view.prompts, c.prompts);
  // Every queued answer must be used, so a prompt that never appeared leaves an answer behind and
  // fails here.
  EXPECT_TRUE(run.view.promptAnswers.empty());
  if (c.calibrates) {
    expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
    ASSERT_FALSE(run.view.panels.empty());
    EXPECT_EQ(run.view.panels.front().message, "Calibrating.....");
    EXPECT_EQ(run.view.panels.back().message, "Calibration is done");
    // Exactly one paint happens, of the stored background whose first pixel is the row_mean 200.
    EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{200}) << "the stored image is shown";
    expectHistory("USB0", 1);
  } else {
    expectHistory("USB0", 0);
    // start() cleared the package call log, so an empty log means the driver was never touched.
    EXPECT_TRUE(machine.calls(Package::Usb).empty());
    EXPECT_TRUE(run.view.panels.empty());
    const StoredCalibration stored = StoredCalibration::read(kUsbKind, 0);
    EXPECT_EQ(stored.optimalDT, c.storedDT ? std::optional<std::uint32_t>(100) : std::nullopt);
    EXPECT_FALSE(stored.oneToOneDT);
  }
}

// OnlyOptimalTimeStored shows that the re-calibration question needs both optimal values: with
// only the time stored, the instructions come straight away.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationPrompts,
    ::testing::Values(PromptCase{"CalibratedAnsweredNo", true, true, {2}, {kQuestion}, false},
                      PromptCase{"CalibratedYesThenCancel", true, true, {1, 2}, {kQuestion, kInstructions}, false},
                      PromptCase{"CalibratedYesThenStart", true, true, {1, 1}, {kQuestion, kInstructions}, true},
                      PromptCase{"NotCalibratedCancel", false, false, {2}, {kInstructions}, false},
                      PromptCase{"NotCalibratedStart", false, false, {1}, {kInstructions}, true},
                      PromptCase{"OnlyOptimalTimeStored", true, false, {1}, {kInstructions}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// RegistryWriteOrder records each settings write and, at the background path write, whether the
// file already exists on disk.
TEST_F(CalibrationButton, WritesTheFileBesideThenCommitsValuesPathAndRecordThenRenames) {
  start(kClock15);
  RegistryWriteOrder writes;
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();

  // The four values and the path come first, then the journal's pending entries and serial, then
  // the device's first history record, named 0000000001, then the pending history entry.
  EXPECT_EQ(writes.writes, (Calls{"USB0\\OptimalDT", "USB0\\OptimalDC", "USB0\\OneToOneDT", "USB0\\OneToOneDC",
                                  "USB0\\BackgroundImage", kJournal + "USB0 Pending", kJournal + "USB0 Pending Bytes",
                                  kJournal + "USB0 Pending Checksum", kJournal + "USB0 Serial", "USB0\\0000000001",
                                  kJournal + "USB0 Pending History"}))
      << "the history record is part of the commit";
  EXPECT_EQ(writes.backgroundFileExisted, std::vector<bool>{true}) << "the file is written before its path";
  EXPECT_TRUE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")));
  // The pending copy written beside the target must be gone, renamed over USB0.bmp.
  EXPECT_FALSE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp.1.pending")));
  char pending[256];
  EXPECT_FALSE(readRegistryString(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, "USB0 Pending", pending, 256))
      << "the replacement is complete";
  EXPECT_EQ(run.dialog->statusState(), kStatusCalibrated);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
  EXPECT_TRUE(run.view.boxes.empty());
  // The button leaves the sensor handle open; the start-up pass below closes each sensor it
  // calibrates.
  EXPECT_NE(run.dialog->selectedDriver()->sensorHandle(), -1) << "the sensor stays open";
}

using GetStoredBackgroundDataFn = std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*);

// The second row_mean line sets the background to 123, the value checked here, and a Super I/O
// sensor's file is Default.bmp rather than a per-device name.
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
  // 300 by 300 pixels, zeroed so that bytes the driver library does not fill would differ from the
  // image.
  std::vector<std::uint8_t> image(90000, 0);
  std::int32_t time = 0;
  std::int32_t current = 0;
  // The driver library's own reader returns status 0, the stored optimal time, a current of 1 and
  // the pixels the dialog holds, so what calibration stored reads back through that library.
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
  bool readOnlyStore;    // the settings store cannot be written
  // boxes lists each message box expected as text and title; status is the dialog's end state; the
  // last two flags say which one-to-one values the new calibration holds.
  std::vector<MessageBoxShown> boxes;
  std::int32_t status;
  bool newStored;  // else the old calibration stays whole
  bool oneToOneDTStored;
  bool oneToOneDCStored;
};
// Names the case in test listings.
void PrintTo(const ButtonFailure& c, std::ostream* os) { *os << c.name; }

class CalibrationButtonFailure : public CalibrationButton,
                                 public ::testing::WithParamInterface<ButtonFailure> {};

constexpr const char* kOldBackground = "old background";

TEST_P(CalibrationButtonFailure, StoresTheNewCalibrationWholeOrKeepsTheOldOneAndSaysSo) {
  const ButtonFailure& c = GetParam();
  // An earlier calibration, whole: values, path and file.
  writeOptimalDT(kUsbKind, 0, 100);
  writeOptimalDC(kUsbKind, 0, 3);
  writeOneToOneDT(kUsbKind, 0, 50);
  writeOneToOneDC(kUsbKind, 0, 2);
  writeBackgroundImage(kUsbKind, 0, usbBackground(0).c_str());
  // A plain file where the directory should be stops the background file from being created;
  // otherwise the old file gets known text so the test can tell whether it was replaced.
  if (c.talpenicIsAFile) {
    machine.writeFile("drive_c/WINDOWS/Talpenic", "not a directory");
  } else {
    machine.writeFile("drive_c/WINDOWS/Talpenic/USB0.bmp", kOldBackground);
  }
  start(kClock15 + c.settings);
  if (c.readOnlyStore) {
    // The settings file is read-only only around the calibration and is made writable again so the
    // checks below and cleanup can use the store.
    ASSERT_EQ(chmod(machine.path("registry.db").c_str(), 0444), 0);
  }
  // Two answers are needed because old values are stored: 1 for the re-calibration question and 1
  // for Start.
  run.view.promptAnswers = {1, 1};
  run.dialog->onCalibrate();
  if (c.readOnlyStore) chmod(machine.path("registry.db").c_str(), 0644);

  EXPECT_EQ(run.view.boxes, c.boxes);
  EXPECT_EQ(run.dialog->statusState(), c.status);
  ASSERT_FALSE(run.view.panels.empty());
  // statusTextFor maps the end status to the text the panel must show last.
  EXPECT_EQ(run.view.panels.back().message, statusTextFor(c.status)) << "the panel shows the end state";
  const StoredCalibration stored = StoredCalibration::read(kUsbKind, 0);
  // The path is the same for the old and new calibration, so it matches in every case.
  EXPECT_EQ(stored.backgroundImage, usbBackground(0));
  EXPECT_FALSE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp.1.pending")));
  if (c.newStored) {
    EXPECT_EQ(stored.optimalDT, kOptimalTime);
    EXPECT_EQ(stored.optimalDC, 1u);
    EXPECT_EQ(stored.oneToOneDT, c.oneToOneDTStored ? std::optional(kDeviceTime) : std::nullopt)
        << "a value the driver did not report is not left from the old calibration";
    EXPECT_EQ(stored.oneToOneDC, c.oneToOneDCStored ? std::optional(1u) : std::nullopt);
    EXPECT_EQ(readHostFile(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")).size(), 91078u);
    ASSERT_EQ(readCalibrationHistory("USB0").size(), 1u);
    EXPECT_EQ(readCalibrationHistory("USB0").front().oneToOneDT,
              c.oneToOneDTStored ? std::optional(kDeviceTime) : std::nullopt);
  } else {
    EXPECT_TRUE(readCalibrationHistory("USB0").empty()) << "no record of a calibration that was not stored";
    EXPECT_EQ(stored.optimalDT, 100u);
    EXPECT_EQ(stored.optimalDC, 3u);
    EXPECT_EQ(stored.oneToOneDT, 50u);
    EXPECT_EQ(stored.oneToOneDC, 2u);
    // When the directory was a file, that file must stay unchanged; otherwise the old background
    // file must.
    const std::string kept = c.talpenicIsAFile ? "drive_c/WINDOWS/Talpenic" : "drive_c/WINDOWS/Talpenic/USB0.bmp";
    const std::vector<std::uint8_t> file = readHostFile(machine.path(kept));
    EXPECT_EQ(std::string(file.begin(), file.end()), c.talpenicIsAFile ? "not a directory" : kOldBackground);
  }
}

const std::string kFileNotWritten =
    "The background image file could not be written:\nC:\\WINDOWS\\Talpenic\\USB0.bmp";
const std::string kStoreReadOnly = "The settings store cannot be written. The calibration was not stored.";

// row_mean 10 makes the search fail with status -1; after 1 lets the first capture succeed and
// fails later ones. A failed getDischargeTime or getDischargeCurrent still stores the calibration,
// only without that one value and with no box.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationButtonFailure,
    ::testing::Values(
        ButtonFailure{"SearchFails", "row_mean = 10\n", false, false, {{"Stand-in driver status -1", "Error"}},
                      kStatusFailed, false, false, false},
        ButtonFailure{"FirstCaptureFails", "fail.getWholeImage = -8\n", false, false,
                      {{"Stand-in driver status -8", "Error"}}, kStatusFailed, false, false, false},
        ButtonFailure{"SecondCaptureFails", "fail.getWholeImage = -8 after 1\n", false, false,
                      {{"Stand-in driver status -8", "Error"}}, kStatusFailed, false, false, false},
        ButtonFailure{"FileCannotBeWritten", "", true, false, {{kFileNotWritten, "Error"}}, kStatusFailed, false,
                      false, false},
        ButtonFailure{"StoreReadOnly", "", false, true, {{kStoreReadOnly, "Error"}}, kStatusFailed, false, false,
                      false},
        ButtonFailure{"Succeeds", "", false, false, {}, kStatusCalibrated, true, true, true},
        ButtonFailure{"DeviceTimeNotReported", "fail.getDischargeTime = -3\n", false, false, {}, kStatusCalibrated,
                      true, false, true},
        ButtonFailure{"DeviceCurrentNotReported", "fail.getDischargeCurrent = -3\n", false, false, {},
                      kStatusCalibrated, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows 98 with a Windows directory so long that no background path fits.
std::string longWindowsDirectoryConf() {
  // Only the Windows directory is long; the system directory stays short.
  return "windows_dir = C:\\" + std::string(237, 'W') + "\nsystem_dir = C:\\WINDOWS\\system32\n";
}

// The missing path ends the calibration with the failed status and its panel text but no message
// box, and nothing is stored, not even the path.
TEST(CalibrationWithoutBackgroundPath, ButtonFailsWithoutBoxAndStoresNothing) {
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
  EXPECT_FALSE(stored.optimalDT);
  EXPECT_FALSE(stored.oneToOneDC);
  EXPECT_FALSE(stored.backgroundImage);
}

// Reads the machine's debug output, where the silent start-up pass reports what it could not
// store.
std::string debugLog(const DialogMachine& machine) {
  std::ifstream in(machine.path("debug.log"));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// run.start() includes the start-up pass, which finds the parallel sensor uncalibrated; the debug
// line names the sensor's settings key and the reason.
TEST(CalibrationWithoutBackgroundPath, StartUpPassStoresNothingAndSaysSoInTheDebugOutput) {
  DialogMachine machine("98", longWindowsDirectoryConf());
  machine.install(Package::Parallel, std::string("devices = 0\n") + kClock15);
  RunningDialog run;
  run.start();
  const StoredCalibration stored = StoredCalibration::read(kParallelKind, 0);
  EXPECT_FALSE(stored.optimalDT);
  EXPECT_FALSE(stored.oneToOneDT);
  EXPECT_FALSE(stored.backgroundImage);
  EXPECT_NE(debugLog(machine).find("Calibration not stored for System\\CurrentControlSet\\Services\\Talpenic\\"
                                   "HWSetting\\Parallel0: there is no path for the background image"),
            std::string::npos)
      << debugLog(machine);
}

// Super I/O whose search fails (a dark background) and two uncalibrated USB
// sensors; the Super I/O row is the default selection.
class StartUpPass : public ::testing::Test {
 protected:
  // `readOnlyStore`: the settings store cannot be written during the pass.
  void start(const std::string& usbSettings, bool readOnlyStore = false) {
    // The Super I/O with row_mean 10 fails its search; USB devices 0 and 1 get kClock15 plus the
    // test's settings.
    machine.install(Package::SuperIo, "devices = 0\nrow_mean = 10\n");
    machine.install(Package::Usb, "devices = 0,1\n" + std::string(kClock15) + usbSettings);
    run.startWithoutCalibrationPass();
    // Row 1 is the Super I/O row, the default selection.
    ASSERT_EQ(run.dialog->selectedRow(), 1);
    // All logs are cleared here so that only the pass itself is recorded.
    machine.clearAllCalls();
    run.view.clearRecords();
    libraries.calls.clear();
    writes.writes.clear();
    if (readOnlyStore) {
      ASSERT_EQ(chmod(machine.path("registry.db").c_str(), 0444), 0);
    }
    run.dialog->calibrateMissingSensors();
    if (readOnlyStore) chmod(machine.path("registry.db").c_str(), 0644);
  }

  // Keeps only the open and close calls from the library log, in order, each tagged with its
  // library file.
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

  // The selected Super I/O is closed before the pass, opened and closed for its failed attempt,
  // each USB device is opened and closed in turn, and the Super I/O is opened again last.
  EXPECT_EQ(opensAndCloses(),
            (Calls{"SNSIO.dll:closeSensor",                          // room for the pass
                   "SNSIO.dll:openSensor", "SNSIO.dll:closeSensor",  // search failed: closed again
                   "SNUSB.dll:openSensor", "SNUSB.dll:closeSensor", "SNUSB.dll:openSensor",
                   "SNUSB.dll:closeSensor", "SNSIO.dll:openSensor"}));
  const Calls usb = machine.calls(Package::Usb);
  // Each USB device is opened exactly once during the pass.
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "openSensor(0)"), 1);
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "openSensor(1)"), 1);
  // Each device's whole commit, the same sequence the button writes, finishes before the next
  // device starts.
  EXPECT_EQ(writes.writes,
            (Calls{"USB0\\OptimalDT", "USB0\\OptimalDC", "USB0\\OneToOneDT", "USB0\\OneToOneDC",
                   "USB0\\BackgroundImage", kJournal + "USB0 Pending", kJournal + "USB0 Pending Bytes",
                   kJournal + "USB0 Pending Checksum", kJournal + "USB0 Serial", "USB0\\0000000001", kJournal + "USB0 Pending History",
                   "USB1\\OptimalDT",
                   "USB1\\OptimalDC", "USB1\\OneToOneDT", "USB1\\OneToOneDC", "USB1\\BackgroundImage",
                   kJournal + "USB1 Pending", kJournal + "USB1 Pending Bytes", kJournal + "USB1 Pending Checksum",
                   kJournal + "USB1 Serial", "USB1\\0000000001",
                   kJournal + "USB1 Pending History"}));
  expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
  expectCalibrated(machine, kUsbKind, 1, usbBackground(1), "drive_c/WINDOWS/Talpenic/USB1.bmp", 200);
  // The Super I/O search failed, so nothing is stored or recorded for it; its history is kept
  // under Device0.
  EXPECT_FALSE(StoredCalibration::read(kSuperIoKind, 0).optimalDT);
  expectHistory("USB0", 1);
  expectHistory("USB1", 1);
  expectHistory("Device0", 0);

  EXPECT_TRUE(run.view.panels.empty());
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_TRUE(run.view.prompts.empty());
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());
  // The screen copy stays white (255), so none of the pass's captures reach the screen.
  EXPECT_EQ(run.dialog->image()->screenPixels()[0], 255) << "the captures are not shown";
  EXPECT_EQ(run.dialog->statusState(), kStatusReady);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
  EXPECT_NE(run.dialog->superIoDriver()->sensorHandle(), -1) << "the selected sensor is open again";
}

TEST_F(StartUpPass, ASensorWhoseResetFailsIsClosedBeforeThePassGoesOn) {
  // The count's two resets succeed; device 0's reset in the pass fails.
  start("handle_base = 10\nfail.resetDevice = -8 after 2 times 1\n");
  const Calls usb = machine.calls(Package::Usb);
  const auto position = [&](const std::string& call) { return std::find(usb.begin(), usb.end(), call) - usb.begin(); };
  // handle_base 10 gives device 0 handle 10 and device 1 handle 11; device 0's handle must be
  // closed before device 1 is opened, and no measurement uses handle 10.
  EXPECT_LT(position("closeSensor(10)"), position("openSensor(1)")) << "device 0 closed, device 1 opened by the library";
  EXPECT_NE(std::find(usb.begin(), usb.end(), "getClockRate(11)"), usb.end()) << "device 1 measured on its own handle";
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "getClockRate(10)"), 0);
  EXPECT_FALSE(StoredCalibration::read(kUsbKind, 0).optimalDT) << "not calibrated after its failed reset";
  EXPECT_EQ(StoredCalibration::read(kUsbKind, 1).optimalDT, kOptimalTime);
  // -1 is the closed handle, so the USB driver keeps no handle to the failed device.
  EXPECT_EQ(run.dialog->usbDriver()->sensorHandle(), -1) << "nothing left bound to device 0";
}

struct PassFailure {
  const char* name;
  std::string usbSettings;
  bool talpenicIsAFile;
  bool readOnlyStore;
  // debugText is the reason expected after the sensor's settings key in the debug output.
  const char* debugText;
};
void PrintTo(const PassFailure& c, std::ostream* os) { *os << c.name; }

class StartUpPassFailure : public StartUpPass, public ::testing::WithParamInterface<PassFailure> {};

TEST_P(StartUpPassFailure, StoresNothingForTheSensorSaysSoInTheDebugOutputAndGoesOn) {
  const PassFailure& c = GetParam();
  if (c.talpenicIsAFile) machine.writeFile("drive_c/WINDOWS/Talpenic", "not a directory");
  start(c.usbSettings, c.readOnlyStore);
  // Both devices fail the same way, and the pass still goes on to device 1 after device 0 fails.
  for (int device : {0, 1}) {
    const StoredCalibration stored = StoredCalibration::read(kUsbKind, device);
    EXPECT_FALSE(stored.optimalDT) << device;
    EXPECT_FALSE(stored.oneToOneDT) << device;
    EXPECT_FALSE(stored.backgroundImage) << device;
    const std::string line = std::string("Calibration not stored for System\\CurrentControlSet\\Services\\"
                                         "Talpenic\\HWSetting\\USB") + std::to_string(device) + ": " + c.debugText;
    EXPECT_NE(debugLog(machine).find(line), std::string::npos) << line << "\n" << debugLog(machine);
    expectHistory("USB" + std::to_string(device), 0);
  }
  // No background file is left for device 0 in any of these cases.
  EXPECT_FALSE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")));
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_NE(run.dialog->superIoDriver()->sensorHandle(), -1) << "the selected sensor is open again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpPassFailure,
    ::testing::Values(
        // Device 0's first capture succeeds, every later one fails.
        PassFailure{"StoredCaptureFails", "fail.getWholeImage = -8 after 1\n", false, false,
                    "the background image could not be captured"},
        PassFailure{"FileCannotBeWritten", "", true, false, "the background image file could not be written"},
        PassFailure{"StoreReadOnly", "", false, true, "the settings store cannot be written"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sensor with only one of its two optimal values stored counts as not
// calibrated and is calibrated; one with both is left alone.
TEST_F(StartUpPass, CalibratesASensorMissingEitherOptimalValue) {
  writeOptimalDT(kUsbKind, 0, 100);  // the time only
  writeOptimalDC(kUsbKind, 1, 3);    // the current only
  // With both values stored the Super I/O is skipped by the pass: its only calls are the close
  // before and the open after.
  writeOptimalDT(kSuperIoKind, 0, 90);
  writeOptimalDC(kSuperIoKind, 0, 2);
  start("");

  EXPECT_EQ(opensAndCloses(),
            (Calls{"SNSIO.dll:closeSensor", "SNUSB.dll:openSensor", "SNUSB.dll:closeSensor", "SNUSB.dll:openSensor",
                   "SNUSB.dll:closeSensor", "SNSIO.dll:openSensor"}));
  expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
  expectCalibrated(machine, kUsbKind, 1, usbBackground(1), "drive_c/WINDOWS/Talpenic/USB1.bmp", 200);
  const StoredCalibration superIo = StoredCalibration::read(kSuperIoKind, 0);
  EXPECT_EQ(superIo.optimalDT, 90u);
  EXPECT_EQ(superIo.optimalDC, 2u);
}

// The button captures twice; the second image is the one shown and stored.
TEST_F(CalibrationButton, ShowsAndStoresTheSecondCapture) {
  // image_means 60,200 sets the means of the first and second capture; only the second (200) is
  // painted, shown and written.
  start(std::string(kClock15) + "image_means = 60,200\n");
  run.view.promptAnswers = {1};
  run.dialog->onCalibrate();

  const Calls usb = machine.calls(Package::Usb);
  EXPECT_EQ(std::count(usb.begin(), usb.end(), "getWholeImage(0,300,300)"), 2);
  EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{200});
  EXPECT_EQ(run.dialog->image()->screenPixels()[0], 200);
  expectCalibrated(machine, kUsbKind, 0, usbBackground(0), "drive_c/WINDOWS/Talpenic/USB0.bmp", 200);
}

}  // namespace
}  // namespace sn::testing
