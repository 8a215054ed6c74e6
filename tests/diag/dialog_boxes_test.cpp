// The dialog's boxes and tables: error box, Product ID, Driver Files, Save
// Image, help lookup, status and mode texts, light colours, the
// administrators test, and the end of the dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/diag/dialog_fixture.h"

namespace sn::testing {
namespace {

using Calls = std::vector<std::string>;
using Boxes = std::vector<MessageBoxShown>;

// One USB sensor, selected and open; the records start empty.
class DialogBoxes : public ::testing::Test {
 protected:
  void start(const std::string& settings = "", std::string_view variant = "sn-standin") {
    machine.install(Package::Usb, "devices = 0\n" + settings, variant);
    DialogMachine::storeCalibration(Package::Usb, 0);
    run.start();
    ASSERT_EQ(run.dialog->selectedRow(), 2);
    machine.clearAllCalls();
    run.view.clearRecords();
    libraries.calls.clear();
  }

  DialogMachine machine;
  LibraryCallOrder libraries;
  RunningDialog run;
};

struct ErrorCase {
  std::int32_t code;
  const char* text;
};
// Names the case in test listings.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.code; }

class ErrorBox : public DialogBoxes, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorBox, ShowsTheSelectedDriversTextCaptionedErrorThenRefreshesThePanel) {
  start();
  run.dialog->showError(GetParam().code);
  EXPECT_EQ(run.view.boxes, (Boxes{{GetParam().text, "Error"}}));
  EXPECT_EQ(run.view.panels.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorBox,
    ::testing::Values(ErrorCase{1, "Application Error: Device has not yet initialized"},
                      ErrorCase{3, "Failed to load driver.\nPlease restart Windows and try again."},
                      ErrorCase{4, "Driver version is incorrect.\nPlease install the latest driver from Talpenic, Inc."},
                      ErrorCase{5, "Application Error: Device has not yet opened"},
                      ErrorCase{6, "Application Error: Invalid parameters"},
                      ErrorCase{7, "Unknown Error Type."}, ErrorCase{100, "Unknown Error Type."},
                      ErrorCase{-4, "Stand-in driver status -4"}),
    [](const auto& info) {
      const std::int32_t code = info.param.code;
      return code < 0 ? "Status" + std::to_string(-code) : "AppError" + std::to_string(code);
    });

TEST(ErrorBoxWithoutText, SuperIoStatusWithoutLibraryTextShowsNoBoxButRefreshes) {
  DialogMachine machine;
  machine.install(Package::SuperIo, "devices = 0", "sn-standin-nostatustext");
  DialogMachine::storeCalibration(Package::SuperIo, 0);
  RunningDialog run;
  run.start();
  ASSERT_EQ(run.dialog->selectedRow(), 1);
  run.view.clearRecords();
  run.dialog->showError(-3);
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_EQ(run.view.panels.size(), 1u);
}

TEST_F(DialogBoxes, UsbStatusWithoutLibraryTextShowsTheFixedUsbText) {
  start("", "sn-standin-nostatustext");
  run.dialog->showError(-3);
  EXPECT_EQ(run.view.boxes, (Boxes{{"Error: Sensor is not present or has no power.", "Error"}}));
}

TEST(ErrorBoxMissingFiles, NamesEachMissingDriverFileKernelDriverFirst) {
  DialogMachine machine;
  machine.writeFile("drive_c/WINDOWS/system32/drivers/SNUSB.sys", "kernel driver");
  RunningDialog run;
  run.start();
  ASSERT_EQ(run.dialog->selectedRow(), 0);
  run.dialog->onProductId();
  run.select(2);
  run.dialog->onDriverFiles();
  EXPECT_EQ(run.view.boxes,
            (Boxes{{"Driver file missing: C:\\WINDOWS\\system32\\drivers\\SNLPT.sys\n"
                    "Driver file missing: C:\\WINDOWS\\system32\\SNPAR.dll\n",
                    "Error"},
                   {"Driver file missing: C:\\WINDOWS\\system32\\SNUSB.dll\n", "Error"}}));
}

TEST_F(DialogBoxes, ProductIdShowsTheLibrarysTextAndLeavesThePanel) {
  start("version_id = Stand-in sensor rev 2\n");
  run.dialog->onProductId();
  EXPECT_EQ(run.view.boxes, (Boxes{{"Stand-in sensor rev 2", "Product ID"}}));
  EXPECT_EQ(machine.calls(Package::Usb), Calls{"getVersionID(0,256)"});
  EXPECT_TRUE(run.view.panels.empty());
}

TEST_F(DialogBoxes, ProductIdWithoutOpenSensorShowsNotYetOpened) {
  start();
  run.dialog->selectedDriver()->closeSensor();
  run.dialog->onProductId();
  EXPECT_EQ(run.view.boxes, (Boxes{{"Application Error: Device has not yet opened", "Error"}}));
}

TEST(ProductIdAfterFailedOpen, ShowsTheOpenFailuresText) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\nfail.openSensor = -9 after 2");
  DialogMachine::storeCalibration(Package::Usb, 0);
  RunningDialog run;
  run.start();
  run.dialog->onProductId();
  EXPECT_EQ(run.view.boxes, (Boxes{{"Stand-in driver status -9", "Error"}}));
}

TEST_F(DialogBoxes, DriverFilesShowsBothFilesWithTheirVersions) {
  start();
  run.dialog->onDriverFiles();
  EXPECT_EQ(run.view.boxes, (Boxes{{"C:\\WINDOWS\\system32\\drivers\\SNUSB.sys\nVersion 0.0.0.0\n\n"
                                    "C:\\WINDOWS\\system32\\SNUSB.dll\nVersion 2.1.0.7",
                                    "Driver Files"}}));
  EXPECT_TRUE(run.view.panels.empty());
}

TEST_F(DialogBoxes, SaveImageHandsTheShownImageToTheImagingLibrary) {
  start();
  const std::string path = machine.path("finger");
  run.view.savePaths = {path};
  run.dialog->onSaveImage();
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(path)) << "saved under the name as typed";
  EXPECT_EQ(libraries.matching("SNIMAGE.dll"), (Calls{"SNIMAGE.dll:SaveTiffImage", "SNIMAGE.dll:release"}));
}

TEST_F(DialogBoxes, SaveImageCancelledLoadsNothing) {
  start();
  run.view.savePaths = {std::nullopt};
  run.dialog->onSaveImage();
  EXPECT_EQ(run.view.savePathRequests, 1);
  EXPECT_TRUE(libraries.matching("SNIMAGE.dll").empty());
  EXPECT_TRUE(run.view.boxes.empty());
}

TEST_F(DialogBoxes, SaveImageFailuresShowABoxCaptionedErrorInSavingImage) {
  start();
  const std::string unwritable = machine.path("no such folder/finger.tif");
  run.view.savePaths = {machine.path("a.tif"), machine.path("b.tif"), unwritable};

  libraries.refused = {"SNIMAGE.dll"};
  run.dialog->onSaveImage();
  libraries.refused.clear();
  libraries.overrides["SaveTiffImage"] = nullptr;
  run.dialog->onSaveImage();
  libraries.overrides.clear();
  run.dialog->onSaveImage();

  ASSERT_EQ(run.view.boxes.size(), 3u);
  EXPECT_EQ(run.view.boxes[0], (MessageBoxShown{"A required DLL, SNIMAGE.dll, was not found.", "Error in Saving Image"}));
  for (const MessageBoxShown& box : run.view.boxes) EXPECT_EQ(box.caption, "Error in Saving Image");
  // The box's sentence, then why: the folder that is not there, in the system's words.
  EXPECT_EQ(run.view.boxes[2].text, "The image could not be saved as " + unwritable + ".\n" +
                                        machine.path("no such folder") + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(machine.path("b.tif")));
}

// A frame the live view hands over becomes the image that is shown and
// saved, without a call to the sensor and without a verdict on the panel; a
// frame of another size is refused and changes nothing.
TEST_F(DialogBoxes, UseImageShowsTheHandedImageAndSaveImageSavesIt) {
  start();
  const std::size_t bytes = run.dialog->image()->pixelBytes();
  std::vector<std::uint8_t> frame(bytes);
  for (std::size_t i = 0; i < bytes; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::vector<std::uint8_t> before(run.dialog->image()->screenPixels(),
                                         run.dialog->image()->screenPixels() + bytes);

  EXPECT_FALSE(run.dialog->useImage(frame.data(), bytes / 4)) << "a half-resolution frame is not an image";
  EXPECT_FALSE(run.dialog->useImage(nullptr, bytes));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), run.dialog->image()->screenPixels()));
  EXPECT_TRUE(run.view.paintedFirstPixels.empty());

  ASSERT_TRUE(run.dialog->useImage(frame.data(), bytes));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), run.dialog->image()->pixels()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), run.dialog->image()->screenPixels())) << "shown at once";
  EXPECT_EQ(run.view.paintedFirstPixels, std::vector<int>{3});
  EXPECT_TRUE(run.view.panels.empty()) << "no verdict: nothing was tested";
  EXPECT_TRUE(machine.calls(Package::Usb).empty()) << "the sensor is not asked";

  const std::string path = machine.path("frame.tif");
  run.view.savePaths = {path};
  run.dialog->onSaveImage();
  EXPECT_TRUE(run.view.boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DialogEnd, ShutsDownUsbParallelSuperIoInOrderClosingTheOpenSensorOnce) {
  DialogMachine machine;
  machine.install(Package::Parallel, "devices = 0");
  machine.install(Package::SuperIo, "devices = 0");
  machine.install(Package::Usb, "devices = 0");
  for (Package p : {Package::Parallel, Package::SuperIo, Package::Usb}) DialogMachine::storeCalibration(p, 0);
  LibraryCallOrder libraries;
  RunningDialog run;
  run.start();
  ASSERT_EQ(run.dialog->selectedRow(), 1);
  libraries.calls.clear();
  machine.clearAllCalls();

  run.end();
  EXPECT_EQ(libraries.calls, (Calls{"SNUSB.dll:release", "SNPAR.dll:release", "SNSIO.dll:closeSensor",
                                    "SNSIO.dll:release"}));
  EXPECT_EQ(machine.calls(Package::SuperIo), Calls{"closeSensor(0)"});
}

struct AdministratorCase {
  const char* name;
  const char* windows;
  const char* administrator;
  bool calibrationButtonShown;  // the gate's show call, which changes nothing on screen
};
// Names the case in test listings.
void PrintTo(const AdministratorCase& c, std::ostream* os) { *os << c.name; }

class AdministratorGate : public ::testing::TestWithParam<AdministratorCase> {};

TEST_P(AdministratorGate, KeepsCalibrationOfferedToEveryUser) {
  const AdministratorCase& c = GetParam();
  DialogMachine machine(c.windows, std::string("administrator = ") + c.administrator + "\n");
  RunningDialog run;
  run.start();
  EXPECT_EQ(run.view.visible.count(control_id::kCalibration) != 0, c.calibrationButtonShown);
  if (c.calibrationButtonShown) {
    EXPECT_TRUE(run.view.visible.at(control_id::kCalibration));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdministratorGate,
                         ::testing::Values(AdministratorCase{"Win2000User", "2000", "no", true},
                                           AdministratorCase{"Win2000Administrator", "2000", "yes", false},
                                           AdministratorCase{"Nt4User", "NT4", "no", true},
                                           AdministratorCase{"Win98User", "98", "no", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DialogTables, HelpContextOfEachControl) {
  const std::pair<int, int> cases[] = {{1, 4097},    {1001, 4098}, {1010, 4099}, {1022, 4099}, {1015, 4100},
                                       {1005, 4101}, {1024, 4102}, {1003, 4103}, {1002, 4104}, {1018, 4105},
                                       {1013, 4106}, {1011, 4107}, {1009, 4108}, {1026, 4109}, {1004, 4110},
                                       {1006, 4111}, {1028, 4112}, {1007, 4113}, {1027, 0},    {1020, 0},
                                       {1025, 0},    {-1, 0},      {0, 0}};
  for (const auto& [control, context] : cases) EXPECT_EQ(helpContextFor(control), context) << control;
}

TEST(DialogTables, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "Press the Test button to start test."},
      {1, "Operation is failed."},
      {2, "Test....."},
      {3, "Functional tests are passed. Please examine fingerprint visually."},
      {4, "Calibrating....."},
      {5, "Calibration is done"},
      {6, "Press the Test button to start test."},
      {-1, "Press the Test button to start test."}};
  for (const auto& [state, text] : cases) EXPECT_STREQ(statusTextFor(state), text) << state;
}

TEST(DialogTables, ModeTexts) {
  const std::pair<int, const char*> cases[] = {{-1, ""}, {0, "(BYTE mode)"},     {1, ""},
                                               {2, "(ECP witout DMA)"}, {3, "(ECP with DMA)"}, {4, ""}};
  for (const auto& [mode, text] : cases) EXPECT_STREQ(modeTextFor(mode), text) << mode;
}

TEST(DialogTables, LightColours) {
  const std::pair<int, LightColour> cases[] = {
      {0, {127, 127, 127}}, {1, {0, 255, 0}}, {2, {255, 0, 0}}, {3, {127, 127, 127}}, {-1, {127, 127, 127}}};
  for (const auto& [state, colour] : cases) EXPECT_EQ(lightColour(state), colour) << state;
}

}  // namespace
}  // namespace sn::testing
