// The drifting finger: it stays within its few pixels, degrees and pressure
// of the placement, comes back round after a cycle without making a step's
// impression twice, moves the image from one whole capture to the next in
// the register-level model, and a lifted finger stays lifted however many
// captures follow.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sensor/finger_drift.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"

namespace sn::sim {
namespace {

using sn::testing::writeRegisterRequest;

TEST(FingerDrift, StaysNearThePlacementAndClosesItsCycle) {
  const Placement base = placementOf(2, 3);
  for (std::uint64_t capture = 0; capture < 2 * kDriftCycle; ++capture) {
    SCOPED_TRACE(capture);
    const Placement p = driftedPlacement(base, capture);
    EXPECT_LE(std::abs(p.shiftRows - base.shiftRows), 6.0);
    EXPECT_LE(std::abs(p.shiftColumns - base.shiftColumns), 6.0);
    EXPECT_LE(std::abs(p.rotationDegrees - base.rotationDegrees), 3.0);
    EXPECT_LE(p.pressure, base.pressure);
    EXPECT_GE(p.pressure, std::max(0.35, base.pressure - 0.2) - 1e-9);
    EXPECT_EQ(p.moisture, base.moisture);
    // Slowly: one capture moves the finger by well under a ridge period.
    const Placement next = driftedPlacement(base, capture + 1);
    EXPECT_LT(std::hypot(next.shiftRows - p.shiftRows, next.shiftColumns - p.shiftColumns), 1.5);
  }
  const Placement start = driftedPlacement(base, 0);
  EXPECT_EQ(start.shiftRows, base.shiftRows);
  EXPECT_EQ(start.rotationDegrees, base.rotationDegrees);
  EXPECT_EQ(start.pressure, base.pressure);
}

TEST(FingerDrift, MakesEachStepsImpressionOnce) {
  DriftingFinger finger(sharedFinger(1), centredPlacement());
  const std::vector<float>& first = finger.impressionAt(5);
  EXPECT_EQ(finger.madeSteps(), 1u);
  EXPECT_EQ(&finger.impressionAt(5 + kDriftCycle), &first) << "the same step a cycle later is kept, not made again";
  EXPECT_EQ(finger.madeSteps(), 1u);
  EXPECT_EQ(first, sharedFinger(1)->impression(driftedPlacement(centredPlacement(), 5)));
  EXPECT_NE(finger.impressionAt(6), first);
  EXPECT_EQ(finger.madeSteps(), 2u);
}

// The model's image without noise, as the next capture would read it.
std::vector<std::uint8_t> steadyImage(const SensorModel& model) {
  std::vector<std::uint8_t> image;
  for (int row = 0; row < kSensorRows; ++row) {
    for (int column = 0; column < kSensorColumns; ++column) image.push_back(model.steadyPixel(row, column));
  }
  return image;
}

// A capture's first row as the library begins a whole image: row address 0
// and a pixel sampling start.
void beginWholeImage(SensorModel& model) {
  for (const auto& [index, value] : {std::pair{3, 0}, {1, 0}, {0, 0}, {2, 0}}) {
    ASSERT_TRUE(model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, index, static_cast<std::uint8_t>(value))).ok);
  }
}

// A pixel sampling start of another row, as getRow makes one.
void sampleRow(SensorModel& model, int row) {
  for (const auto& [index, value] : {std::pair{3, 0}, {1, 0}, {0, row}, {2, 0}}) {
    ASSERT_TRUE(model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, index, static_cast<std::uint8_t>(value))).ok);
  }
}

TEST(FingerDrift, MovesTheImageFromOneWholeCaptureToTheNextWhileTheFingerLies) {
  SensorConfig config;
  config.fingerPlaced = true;
  config.fingerDrift = true;
  config.keepTrace = false;
  SensorModel model(config);
  ASSERT_TRUE(model.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 4, 100)).ok);
  const std::vector<std::uint8_t> placed = steadyImage(model);

  sampleRow(model, 120);
  EXPECT_EQ(steadyImage(model), placed) << "a row inside an image is no new capture";
  beginWholeImage(model);
  const std::vector<std::uint8_t> moved = steadyImage(model);
  EXPECT_NE(moved, placed) << "the finger moved with the capture";

  // Lifted while the stream runs: later captures find the sensor empty.
  model.setFingerPlaced(false);
  const std::vector<std::uint8_t> empty = steadyImage(model);
  beginWholeImage(model);
  beginWholeImage(model);
  EXPECT_FALSE(model.fingerPlaced());
  EXPECT_EQ(steadyImage(model), empty) << "a lifted finger stays lifted";

  // Placed again: a new placement, and it drifts from there.
  model.setFingerPlaced(true);
  const std::vector<std::uint8_t> replaced = steadyImage(model);
  beginWholeImage(model);
  EXPECT_NE(steadyImage(model), replaced);

  // Without the option the finger lies still capture after capture.
  config.fingerDrift = false;
  SensorModel still(config);
  ASSERT_TRUE(still.handle(kNtWriteRegister, writeRegisterRequest(PortFlavour::Nt, 4, 100)).ok);
  const std::vector<std::uint8_t> before = steadyImage(still);
  beginWholeImage(still);
  EXPECT_EQ(steadyImage(still), before);
}

}  // namespace
}  // namespace sn::sim
