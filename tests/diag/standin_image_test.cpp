// The stand-in libraries' images: a finger and defects chosen in their
// settings file come back through SensorDriver exactly as the virtual
// sensor's plate forms them in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diag/sensor_driver.h"
#include "sim/sensor/defects.h"
#include "sim/sensor/finger_drift.h"
#include "tests/diag/support/driver_package.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using testing::install;
using testing::TempMachine;
using testing::usbPackage;

struct ImageCase {
  const char* name;
  const char* settings;
  sim::CaptureScene scene;  // the same sensor, formed in-process
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

sim::CaptureScene sceneOf(std::uint64_t fingerSeed, std::uint64_t placement, double level,
                          std::vector<std::pair<const char*, const char*>> defects = {}) {
  sim::CaptureScene scene;
  scene.fingerSeed = fingerSeed;
  scene.placementNumber = placement;
  scene.backgroundLevel = level;
  for (auto [name, value] : defects) EXPECT_TRUE(sim::setDefect(scene.defects, name, value)) << name;
  return scene;
}

class StandInImage : public ::testing::TestWithParam<ImageCase> {
 protected:
  void TearDown() override {
    if (driver_) driver_->shutdown();
  }
  SensorDriver& open(const std::string& settings) {
    install(machine_, usbPackage("sn-standin.dll", settings));
    driver_ = std::make_unique<SensorDriver>(kUsbKind);
    EXPECT_EQ(driver_->openSensor(0), 0);
    return *driver_;
  }
  TempMachine machine_;
  std::unique_ptr<SensorDriver> driver_;
};

TEST_P(StandInImage, IsThePlateOfItsSettingsWithFreshNoiseEachCapture) {
  const ImageCase& c = GetParam();
  SensorDriver& driver = open(c.settings);
  std::vector<std::uint8_t> first(kImageBytes), second(kImageBytes);
  ASSERT_EQ(driver.getWholeImage(first.data(), kImageBytes), 0);
  ASSERT_EQ(driver.getWholeImage(second.data(), kImageBytes), 0);
  sim::CaptureScene scene = c.scene;
  EXPECT_EQ(first, sim::renderCapture(scene));
  scene.captureNumber = 2;
  EXPECT_EQ(second, sim::renderCapture(scene));

  // A row is row r of the image, from a capture of its own.
  std::vector<std::uint8_t> row(300);
  ASSERT_EQ(driver.getRow(120, 300, row.data()), 0);
  scene.captureNumber = 3;
  const auto third = sim::renderCapture(scene);
  EXPECT_EQ(0, std::memcmp(row.data(), third.data() + 120 * 300, 300));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StandInImage,
    ::testing::Values(
        ImageCase{"Finger", "finger = on\nrow_mean = 200\n", sceneOf(1, 1, 200)},
        ImageCase{"ChosenFingerCentred", "finger = on\nfinger_seed = 3\nplacement = 0\nrow_mean = 180\n",
                  sceneOf(3, 0, 180)},
        ImageCase{"DefectsWithoutFinger", "dead_rows = 2\nstuck_bright = 4\ngradient = 20\nrow_mean = 210\n",
                  sceneOf(0, 1, 210, {{"dead-rows", "2"}, {"stuck-bright", "4"}, {"gradient", "20"}})},
        ImageCase{"FingerOverAnObject", "finger = on\nfinger_seed = 2\nobject = 25\ndefect_seed = 4\n",
                  sceneOf(2, 1, 200, {{"object", "25"}, {"defect-seed", "4"}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInImage, WithoutFingerOrDefectEveryPixelReadsTheMean) {
  SensorDriver& driver = open("row_mean = 123\nsensor_seed = 9\n");
  std::vector<std::uint8_t> image(kImageBytes);
  ASSERT_EQ(driver.getWholeImage(image.data(), kImageBytes), 0);
  EXPECT_EQ(image, std::vector<std::uint8_t>(kImageBytes, 123));
}

TEST_F(StandInImage, DriftingFingerMovesFromOneWholeImageToTheNext) {
  SensorDriver& driver = open("finger = on\ndrift = on\nrow_mean = 200\n");
  sim::SensorPlate plate(1);
  const sim::Placement placed = sim::placementOf(1, 1);
  std::vector<std::uint8_t> image(kImageBytes);
  for (std::uint64_t capture = 1; capture <= 2; ++capture) {
    SCOPED_TRACE(capture);
    ASSERT_EQ(driver.getWholeImage(image.data(), kImageBytes), 0);
    plate.press(sim::sharedFinger(1)->impression(sim::driftedPlacement(placed, capture)));
    EXPECT_EQ(image, plate.capture(200, capture)) << "the finger where the drift has taken it";
  }
}

}  // namespace
}  // namespace sn
