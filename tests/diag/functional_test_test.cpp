// The Test button: the calls the library sees, the lights and message line
// at each step, the image, and the error box of each way it fails.
#include <gtest/gtest.h>

#include "tests/diag/dialog_fixture.h"

namespace sn::testing {
namespace {

using Calls = std::vector<std::string>;

// Colours the status lights are drawn in, as red, green and blue components.
constexpr LightColour kGreen{0, 255, 0};
constexpr LightColour kRed{255, 0, 0};

// Builds one expected status panel drawing: the message line, the colour of each light by control
// id, and the mode text. Per the main dialog template, 1013, 1017, 1014 and 1019 are the small
// bordered boxes beside Open Sensor, Reset Sensor, Get Fingerprint and Close Sensor. A sensor that
// never opened shows an empty mode.
StatusPanelDrawing panel(const char* message, LightColour open, LightColour reset, LightColour fingerprint,
                         LightColour close, const char* mode = "(ECP witout DMA)") {
  return {message, {{{1013, open}, {1017, reset}, {1014, fingerprint}, {1019, close}}}, mode};
}

// First drawing of a press on an opened sensor: all four lights red before any step has answered.
const StatusPanelDrawing kTesting = panel("Test.....", kRed, kRed, kRed, kRed);
// Open stays red as well, because the success test shows open and reset turning green together
// only once reset has succeeded.
const StatusPanelDrawing kFailedAtReset = panel("Operation is failed.", kRed, kRed, kRed, kRed);

// Replaces the library's resetDevice through libraries.overrides, so the reset returns status -5.
// It has C linkage so that it can be stored in the override table as a plain function pointer.
extern "C" std::int32_t resetFailingWithMinus5(std::int32_t) { return -5; }

// One USB sensor, calibrated so that the start-up pass leaves it alone,
// selected and open; the records start empty.
class FunctionalTest : public ::testing::Test {
 protected:
  // Installs the USB package with device 0 plus the test's own settings. A calibration is stored
  // for device 0 so the start-up pass leaves it alone. Calls and drawings are cleared afterwards,
  // so each test records only what its own onTest does.
  void start(const std::string& settings) {
    machine.install(Package::Usb, "devices = 0\n" + settings);
    DialogMachine::storeCalibration(Package::Usb, 0);
    run.start();
    // The tests press Test on row 2 of the sensor list, which start-up must have selected.
    ASSERT_EQ(run.dialog->selectedRow(), 2);
    machine.clearAllCalls();
    run.view.clearRecords();
  }

  // machine records each package's library calls, libraries lets a test swap a library function,
  // and run owns the dialog and the view that records panels, boxes and painted images.
  DialogMachine machine;
  LibraryCallOrder libraries;
  RunningDialog run;
};

// An empty optional means that value is never written, so the library must receive no matching set
// call.
struct StoredValuesCase {
  const char* name;
  std::optional<std::uint32_t> oneToOneDT;
  std::optional<std::uint32_t> oneToOneDC;
  Calls expected;
};
// Names the case in test listings.
void PrintTo(const StoredValuesCase& c, std::ostream* os) { *os << c.name; }

class StoredValues : public FunctionalTest, public ::testing::WithParamInterface<StoredValuesCase> {};

// Every expected list keeps one order: reset first, then discharge time before discharge current,
// then a single 300 by 300 capture. The optimal value 111 appears in none of them.
TEST_P(StoredValues, LibrarySeesResetThenStoredOneToOneValuesThenOneCapture) {
  const StoredValuesCase& c = GetParam();
  if (c.oneToOneDT) writeOneToOneDT(kUsbKind, 0, *c.oneToOneDT);
  if (c.oneToOneDC) writeOneToOneDC(kUsbKind, 0, *c.oneToOneDC);
  writeOptimalDT(kUsbKind, 0, 111);  // the optimal values are never applied
  start("");
  run.dialog->onTest();
  EXPECT_EQ(machine.calls(Package::Usb), c.expected);
}

// Each case's name becomes its test name, so it must be a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredValues,
    ::testing::Values(
        StoredValuesCase{"None", {}, {}, {"resetDevice(0)", "getWholeImage(0,300,300)"}},
        StoredValuesCase{"Both", 33, 4,
                         {"resetDevice(0)", "setDischargeTime(0,33)", "setDischargeCurrent(0,4)",
                          "getWholeImage(0,300,300)"}},
        StoredValuesCase{"CurrentOnly", {}, 4,
                         {"resetDevice(0)", "setDischargeCurrent(0,4)", "getWholeImage(0,300,300)"}},
        StoredValuesCase{"TimeOnly", 33, {},
                         {"resetDevice(0)", "setDischargeTime(0,33)", "getWholeImage(0,300,300)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FunctionalTest, SuccessTurnsTheLightsGreenStepByStepAndShowsTheImage) {
  // row_mean = 77 makes the capture's first pixel 77, which is the value the painted image must
  // show. setDischargeTime failing with -2 must neither stop the test nor raise a box.
  start("row_mean = 77\nfail.setDischargeTime = -2");
  writeOneToOneDT(kUsbKind, 0, 33);  // a failing set is not reported
  run.dialog->onTest();

  // Three drawings: all red; then open and reset green once reset succeeds; then all green with
  // the pass message after the capture.
  EXPECT_EQ(run.view.panels,
            (std::vector<StatusPanelDrawing>{
                kTesting, panel("Test.....", kGreen, kGreen, kRed, kRed),
                panel("Functional tests are passed. Please examine fingerprint visually.", kGreen, kGreen,
                      kGreen, kGreen)}));
  EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{77});
  EXPECT_TRUE(run.view.boxes.empty());

  // Clearing makes the second press's first drawing land at index 0.
  run.view.clearRecords();
  run.dialog->onTest();
  ASSERT_FALSE(run.view.panels.empty());
  EXPECT_EQ(run.view.panels[0], kTesting) << "a second press starts again from red";
}

TEST_F(FunctionalTest, FailedResetStopsBeforeAnythingElse) {
  start("row_mean = 77");
  // The override is set after start(), so start-up's own reset is unaffected and only the Test
  // press sees -5.
  libraries.overrides["resetDevice"] = reinterpret_cast<void*>(&resetFailingWithMinus5);
  run.dialog->onTest();

  // Only two drawings, because the capture step is never reached.
  EXPECT_EQ(run.view.panels, (std::vector<StatusPanelDrawing>{kTesting, kFailedAtReset}));
  EXPECT_EQ(run.view.boxes, (std::vector<MessageBoxShown>{{"Stand-in driver status -5", "Error"}}));
  EXPECT_TRUE(libraries.matching("SNUSB.dll:getWholeImage").empty());
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());
  EXPECT_EQ(run.dialog->image()->pixels()[0], 255) << "the image keeps its content";
}

TEST_F(FunctionalTest, FailedCaptureLeavesOpenAndResetGreenAndTheOldImageOnScreen) {
  // The capture fails with -6 after open and reset have succeeded, so those two lights stay green
  // in the failure drawing.
  start("row_mean = 77\nfail.getWholeImage = -6");
  run.dialog->onTest();

  EXPECT_EQ(run.view.panels,
            (std::vector<StatusPanelDrawing>{kTesting, panel("Test.....", kGreen, kGreen, kRed, kRed),
                                             panel("Operation is failed.", kGreen, kGreen, kRed, kRed)}));
  EXPECT_EQ(run.view.boxes, (std::vector<MessageBoxShown>{{"Stand-in driver status -6", "Error"}}));
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());
  // Checks screenPixels rather than pixels: the screen must still show the earlier image.
  EXPECT_EQ(run.dialog->image()->screenPixels()[0], 255);
}

TEST(FunctionalTestUnopened, SensorThatFailedToOpenReportsTheOpenFailure) {
  DialogMachine machine;
  // Device 0 opens for the count; the opens of the selection fail.
  machine.install(Package::Usb, "devices = 0\nfail.openSensor = -9 after 2");
  DialogMachine::storeCalibration(Package::Usb, 0);
  RunningDialog run;
  run.start();
  machine.clearAllCalls();
  run.view.clearRecords();
  run.dialog->onTest();

  // The open failure stays recorded, so Test only asks the library for the text of -9 and opens
  // nothing again. The mode text is empty because no sensor ever opened.
  EXPECT_EQ(machine.calls(Package::Usb), Calls{"getStatusCodeText(0,-9)"}) << "only the error text is asked";
  EXPECT_EQ(run.view.panels, (std::vector<StatusPanelDrawing>{panel("Test.....", kRed, kRed, kRed, kRed, ""),
                                                              panel("Operation is failed.", kRed, kRed, kRed,
                                                                    kRed, "")}));
  EXPECT_EQ(run.view.boxes, (std::vector<MessageBoxShown>{{"Stand-in driver status -9", "Error"}}));
}

// Before the start-up has built the sensor table there is no sensor to test:
// the button changes nothing, no "Test.....", no red lights, no box.
TEST(FunctionalTestBeforeStartUp, DoesNothingAtAll) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\n");
  RunningDialog run;
  // Test is pressed before run.start(), so the sensor table has not been built.
  run.dialog->onTest();
  EXPECT_TRUE(run.view.panels.empty());
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_EQ(run.dialog->statusState(), kStatusReady);
  // A value-initialised array is all zeros, so every light value must still be zero.
  EXPECT_EQ(run.dialog->lights(), (std::array<std::int32_t, 4>{}));
  EXPECT_TRUE(machine.calls(Package::Usb).empty());
}

TEST_F(FunctionalTest, ClosedSensorWithoutFailedOpenReportsNotYetOpened) {
  start("");
  // Closing through the driver leaves no recorded open failure, so Test reports the application's
  // own not-opened error instead of a library status text, and the status becomes failed.
  run.dialog->selectedDriver()->closeSensor();
  run.dialog->onTest();
  EXPECT_EQ(run.view.boxes,
            (std::vector<MessageBoxShown>{{"Application Error: Device has not yet opened", "Error"}}));
  EXPECT_EQ(run.dialog->statusState(), kStatusFailed);
}

}  // namespace
}  // namespace sn::testing
