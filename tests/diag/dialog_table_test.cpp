// Sensor discovery and selection: the table, its labels and list, the
// default row, and what a change of selection closes and opens.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/diag/dialog_fixture.h"
#include "tests/support/sensor_holder.h"

namespace sn::testing {
namespace {

using Calls = std::vector<std::string>;

// Builds the settings line naming devices 0 to count-1. deviceList(3) gives "devices = 0,1,2\n",
// since every index but the first gets a leading comma; count 0 leaves "devices = " with no list.
std::string deviceList(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(i);
  return "devices = " + list + "\n";
}

// Builds an inclusive range of USB entry labels: usbEntries(1, 2) gives "USB Sensor # 1" and "USB
// Sensor # 2", and a first above last gives none.
std::vector<std::string> usbEntries(int first, int last) {
  std::vector<std::string> entries;
  for (int n = first; n <= last; ++n) entries.push_back("USB Sensor # " + std::to_string(n));
  return entries;
}

// a is taken by value, so a braced list passed in can be extended and returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TableCase {
  const char* name;
  const char* windows;
  // Settings of each installed package; null: not installed.
  const char* parallel;
  const char* superIo;
  // The USB package is installed in every case; "devices =" with no list installs it with no
  // device.
  std::string usb;
  std::vector<std::string> entries;
  std::string usbLabel;
  std::string parallelLabel;
  // Index into entries that start-up must select and also show as the selection.
  int defaultRow;
};
// Names the case in test listings.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

// In these cases NT4 lists no USB row and leaves the USB label empty. Other versions list at least
// one USB row even with no device, and parallel device 2 is shown as LPT3. An answering Super I/O
// sensor takes row 1 even beside USB devices, and an answering USB sensor takes row 2 ahead of a
// parallel one.
const TableCase kTableCases[] = {
    {"NoSensorOnWindows98", "98", "devices =", "devices =", "devices =",
     {"Parallel Port Sensor (LPT1)", "Super I/O Sensor", "USB Sensor # 1"},
     "Number of USB Devices: 0", "Number of Parallel Devices: 0", 0},
    {"Nt4WithSuperIo", "NT4", "devices =", "devices = 0", "devices = 0",
     {"Parallel Port Sensor (LPT1)", "Super I/O Sensor"}, "", "Number of Parallel Devices: 0", 1},
    {"Nt4WithoutSuperIo", "NT4", "devices = 0", "devices =", "devices = 0",
     {"Parallel Port Sensor (LPT1)", "Super I/O Sensor"}, "", "Number of Parallel Devices: 1", 0},
    {"ParallelOnThirdPort", "2000", "devices = 2", nullptr, "devices =",
     {"Parallel Port Sensor (LPT3)", "Super I/O Sensor", "USB Sensor # 1"},
     "Number of USB Devices: 0", "Number of Parallel Devices: 1", 0},
    {"SuperIoAndTwoUsb", "2000", nullptr, "devices = 0", "devices = 0,1",
     concat({"Parallel Port Sensor (LPT1)", "Super I/O Sensor"}, usbEntries(1, 2)),
     "Number of USB Devices: 2", "Number of Parallel Devices: 0", 1},
    {"UsbPreferredToParallel", "2000", "devices = 0", nullptr, "devices = 0",
     {"Parallel Port Sensor (LPT1)", "Super I/O Sensor", "USB Sensor # 1"},
     "Number of USB Devices: 1", "Number of Parallel Devices: 1", 2},
    {"TwelveUsb", "2000", nullptr, nullptr, deviceList(12),
     concat({"Parallel Port Sensor (LPT1)", "Super I/O Sensor"}, usbEntries(1, 12)),
     "Number of USB Devices: 12", "Number of Parallel Devices: 0", 2},
    // Twenty rows are listed and the program goes on; the label shows how
    // many devices opened.
    {"MoreSensorsThanRows", "2000", nullptr, nullptr, deviceList(25),
     concat({"Parallel Port Sensor (LPT1)", "Super I/O Sensor"}, usbEntries(1, 18)),
     "Number of USB Devices: 25", "Number of Parallel Devices: 0", 2},
};

// Parameterised so each entry of kTableCases runs as its own test.
class SensorTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SensorTable, ListsRowsLabelsAndOpensTheDefaultRow) {
  const TableCase& c = GetParam();
  DialogMachine machine(c.windows);
  // Packages are installed before start, so discovery at start-up sees exactly this case's setup.
  if (c.parallel) machine.install(Package::Parallel, c.parallel);
  if (c.superIo) machine.install(Package::SuperIo, c.superIo);
  machine.install(Package::Usb, c.usb);
  RunningDialog run;
  run.start();

  EXPECT_EQ(run.view.sensorEntries, c.entries);
  // listedRows follows the entries, so in MoreSensorsThanRows it is 20 while the label still
  // counts 25.
  EXPECT_EQ(run.dialog->listedRows(), static_cast<int>(c.entries.size()));
  EXPECT_EQ(run.view.controlTexts[control_id::kUsbCount], c.usbLabel);
  EXPECT_EQ(run.view.controlTexts[control_id::kParallelCount], c.parallelLabel);
  EXPECT_EQ(run.dialog->selectedRow(), c.defaultRow);
  EXPECT_EQ(run.view.selection, c.defaultRow);
  // Whatever the case, start-up leaves focus on the Test button and the use-optimal check box
  // hidden.
  EXPECT_EQ(run.view.focus, control_id::kTest);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
  EXPECT_EQ(run.view.panelFonts,
            (std::vector<int>{control_id::kMessageLine, control_id::kInstructionFirstLine,
                              control_id::kInstructionSecondLine}));
}

// GoogleTest needs test names made of letters, digits and underscores, and each case name keeps to
// that.
INSTANTIATE_TEST_SUITE_P(Cases, SensorTable, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SensorSelection, ParallelRowOpensThePortThatAnswered) {
  DialogMachine machine;
  machine.install(Package::Parallel, "devices = 2");
  RunningDialog run;
  run.start();
  // The only installed package answered at device 2, so row 0 is the default.
  ASSERT_EQ(run.dialog->selectedRow(), 0);
  EXPECT_EQ(run.dialog->parallelDriver()->portIndex(), 2u);
  EXPECT_EQ(run.dialog->parallelDriver()->sensorHandle(), 2) << "the stand-in's handle of LPT3";
  const Calls calls = machine.calls(Package::Parallel);
  // Searched from the end because start-up opens the sensor more than once, and the latest open is
  // the one left in use.
  const auto lastOpen = std::find_if(calls.rbegin(), calls.rend(),
                                     [](const std::string& call) { return call.starts_with("openSensor"); });
  ASSERT_NE(lastOpen, calls.rend());
  EXPECT_EQ(*lastOpen, "openSensor(2)");
}

TEST(SensorSelection, StartUpReopensTheDefaultSensor) {
  DialogMachine machine;
  machine.install(Package::SuperIo, "devices = 0");
  DialogMachine::storeCalibration(Package::SuperIo, 0);
  RunningDialog run;
  run.start();
  // The count opens and closes; the selection closes (nothing open yet) and
  // opens; the calibration pass makes room and reopens.
  EXPECT_EQ(machine.calls(Package::SuperIo),
            (Calls{"openSensor(0)", "resetDevice(0)", "closeSensor(0)", "openSensor(0)", "resetDevice(0)",
                   "getOperatingMode(0)", "closeSensor(0)", "openSensor(0)", "resetDevice(0)"}));
}

// Each test starts with Super I/O device 0 selected at row 1 beside two USB devices, all with
// stored calibration. One Test run has been made, and the call and view records are cleared so
// only the selection change is seen.
class SelectionChange : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.install(Package::SuperIo, "devices = 0\nrow_mean = 90");
    machine.install(Package::Usb, "devices = 0,1\noperating_mode = 2");
    for (int device : {0, 1}) DialogMachine::storeCalibration(Package::Usb, device);
    DialogMachine::storeCalibration(Package::SuperIo, 0);
    run.start();
    ASSERT_EQ(run.dialog->selectedRow(), 1);
    run.dialog->onTest();  // leaves lights, message and image to be reset
    machine.clearAllCalls();
    run.view.clearRecords();
  }

  DialogMachine machine;
  RunningDialog run;
};

TEST_F(SelectionChange, ClosesTheOldSensorOpensTheNewAndResetsPanelAndImage) {
  // Rows are parallel at 0, Super I/O at 1, USB # 1 at 2 and USB # 2 at 3, so row 3 opens USB
  // device 1.
  run.select(3);

  EXPECT_EQ(machine.calls(Package::SuperIo), Calls{"closeSensor(0)"});
  // Only the newly chosen device 1 is opened; USB device 0 is not touched.
  EXPECT_EQ(machine.calls(Package::Usb), (Calls{"openSensor(1)", "resetDevice(1)", "getOperatingMode(1)"}));
  EXPECT_EQ(run.dialog->selectedRow(), 3);
  const LightColour grey{127, 127, 127};
  ASSERT_EQ(run.view.panels.size(), 1u);
  // The panel is drawn once, with the start prompt, all four lights grey at 127 in each channel,
  // and the mode text.
  EXPECT_EQ(run.view.panels[0],
            (StatusPanelDrawing{"Press the Test button to start test.",
                                {{{1013, grey}, {1017, grey}, {1014, grey}, {1019, grey}}},
                                "(ECP witout DMA)"}));
  EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{255}) << "the image is cleared and shown white";
  EXPECT_EQ(run.view.focus, control_id::kTest);
  EXPECT_FALSE(run.view.visible.at(control_id::kUseOptimalCheckBox));
}

// Choosing the row already selected makes no driver call and redraws nothing.
TEST_F(SelectionChange, SameRowDoesNothing) {
  run.select(1);
  EXPECT_TRUE(machine.calls(Package::SuperIo).empty());
  EXPECT_TRUE(machine.calls(Package::Usb).empty());
  EXPECT_TRUE(run.view.panels.empty());
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());
}

TEST_F(SelectionChange, RowOutsideTheListKeepsTheSelection) {
  // With four entries (rows 0 to 3), 4 lies past the list and -1 below it; neither moves the
  // selection nor closes the Super I/O sensor.
  run.select(4);
  run.select(-1);
  EXPECT_EQ(run.dialog->selectedRow(), 1);
  EXPECT_TRUE(machine.calls(Package::SuperIo).empty());
}

// Row 11 is the tenth USB entry because rows 0 and 1 are parallel and Super I/O. USB entry n opens
// device n - 1, so entry 10 opens device 9.
TEST(SensorSelection, TenthUsbEntryOpensUsbDeviceNine) {
  DialogMachine machine;
  machine.install(Package::Usb, deviceList(12));
  for (int device = 0; device < 12; ++device) DialogMachine::storeCalibration(Package::Usb, device);
  RunningDialog run;
  run.start();
  ASSERT_EQ(run.view.sensorEntries[11], "USB Sensor # 10");
  machine.clearAllCalls();
  run.select(11);
  // Start-up had selected row 2, USB device 0, which is closed first.
  EXPECT_EQ(machine.calls(Package::Usb),
            (Calls{"closeSensor(0)", "openSensor(9)", "resetDevice(9)", "getOperatingMode(9)"}));
}

TEST(SensorSelection, FailedOpenLeavesNoModeAndIsSilent) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\nfail.openSensor = -9 after 2");
  DialogMachine::storeCalibration(Package::Usb, 0);
  RunningDialog run;
  run.start();
  EXPECT_EQ(run.dialog->operatingMode(), -1);
  EXPECT_EQ(run.view.panels.back().modeText, "");
  EXPECT_TRUE(run.view.boxes.empty());
}

TEST(SensorSelection, SensorInUseIsListedAndItsTestFailsAsAnyFailedOpen) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0,1\nhandle_base = 10\n");
  DialogMachine::storeCalibration(Package::Usb, 0);
  DialogMachine::storeCalibration(Package::Usb, 1);
  // Opens USB device 0 through the same library before start, so the dialog finds it already held.
  SensorHolder other(machine.libraryPath(Package::Usb), 0);
  ASSERT_TRUE(other.holds());
  RunningDialog run;
  run.start();
  // The held device is still counted, giving two.
  EXPECT_EQ(run.view.controlTexts[control_id::kUsbCount], "Number of USB Devices: 2");
  ASSERT_EQ(run.dialog->selectedRow(), 2) << "USB Sensor # 1, held by the other program";
  EXPECT_TRUE(run.view.boxes.empty()) << "the failed open is silent";
  EXPECT_EQ(run.dialog->usbDriver()->lastOpenAccess().availability, SensorAvailability::kInUse);

  // Testing the held sensor fails with the same error box as any failed open.
  run.dialog->onTest();
  EXPECT_EQ(run.dialog->statusState(), kStatusFailed);
  EXPECT_EQ(run.view.boxes, (std::vector<MessageBoxShown>{{"Stand-in driver status -1", kErrorCaption}}));

  // Chosen again once the other program let go, the sensor opens.
  other.release();
  // The selection goes to row 3 and back, because choosing the row already selected does nothing;
  // the round trip makes the dialog open device 0 again.
  run.view.selection = 3;
  run.dialog->onSelectionChange();
  run.view.selection = 2;
  run.dialog->onSelectionChange();
  // 10 matches the handle_base given to the USB library when it was installed.
  EXPECT_EQ(run.dialog->usbDriver()->sensorHandle(), 10);
}

}  // namespace
}  // namespace sn::testing
