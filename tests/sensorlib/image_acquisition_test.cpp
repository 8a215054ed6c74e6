// Image acquisition against the virtual sensor: the exact request sequences
// of a row and a whole image in both flavours and resolutions, where each
// sensor row lands, and what a failed request leaves behind.
#include "sensorlib/snport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sensorlib/support/sensor_fixture.h"

namespace sn::snport::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kImageBytes = 90000;
constexpr std::size_t kHalfImageBytes = 22500;
constexpr std::uint8_t kUntouched = 0xFF;
// Pixel noise of the model is at most 3 levels either way, plus rounding.
constexpr int kNoise = 4;
// Requests of a whole image: 3 before the rows, 11 per row, 2 more at sensor
// row 256, 4 for the closing strobe pulse.
constexpr std::size_t kWholeImageRequests = 3309;

// Register values set before each read, so that kept and cleared bits show:
// register 1 with its kept bits, register 3 with bit 0 set, register 5 with
// oscillator select 3 and current 7.
constexpr std::uint8_t kRowControl = 0xFE;
constexpr std::uint8_t kSourceControl = 0x3F;
constexpr std::uint8_t kCurrentStrobe = 0xC7;

// Every request of sampling one row whose address is programmed, placed at `row`.
std::vector<Step> rowSampling(bool half, const std::uint8_t* row) {
  return {readStep(3),  writeStep(3, kSourceControl & 0xFE), writeStep(2, 0), readStep(2), readStep(2),
          blockStep(half, row + 1),
          readStep(5),  writeStep(5, kCurrentStrobe | 0x20), readStep(5), writeStep(5, kCurrentStrobe)};
}

std::vector<Step> rowRequests(int sensorRow, bool half, const std::uint8_t* row) {
  std::vector<Step> steps = {readStep(1),
                             writeStep(1, static_cast<std::uint8_t>((kRowControl & 0xFE) | (sensorRow >> 8))),
                             writeStep(0, static_cast<std::uint8_t>(sensorRow & 0xFF))};
  for (const Step& s : rowSampling(half, row)) steps.push_back(s);
  return steps;
}

std::vector<Step> wholeImageRequests(bool half, const std::uint8_t* image) {
  std::vector<Step> steps = {readStep(1), writeStep(1, kRowControl & 0xFE), writeStep(0, 0)};
  for (int i = 0; i < 300; ++i) {
    if (i == 256) {
      steps.push_back(readStep(1));
      steps.push_back(writeStep(1, kRowControl | 0x01));
    }
    steps.push_back(writeStep(0, static_cast<std::uint8_t>(i & 0xFF)));
    const std::uint8_t* row = half ? image + (149 - i / 2) * 150 : image + (299 - i) * 300;
    for (const Step& s : rowSampling(half, row)) steps.push_back(s);
  }
  for (const Step& s : {readStep(5), writeStep(5, kCurrentStrobe | 0x20), readStep(5), writeStep(5, kCurrentStrobe)}) {
    steps.push_back(s);
  }
  return steps;
}

// The sensor as the model shows it now, without noise: sensor row i is
// bytes 300 x i to 300 x i + 299.
Bytes steadySensor(const sim::SensorModel& model) {
  Bytes pixels(kImageBytes);
  for (int i = 0; i < 300; ++i) {
    for (int c = 0; c < 300; ++c) pixels[i * 300 + c] = model.steadyPixel(i, c);
  }
  return pixels;
}

// Whether `row` holds sensor row `sensorRow` of `steady` (in half resolution
// byte j is column 2j). With `orUntouched`, bytes may also have been left
// alone.
::testing::AssertionResult holdsSensorRow(const std::uint8_t* row, const Bytes& steadyPixels, int sensorRow,
                                          bool half, bool orUntouched = false) {
  const int bytes = half ? 150 : 300;
  for (int j = 0; j < bytes; ++j) {
    const int steady = steadyPixels[sensorRow * 300 + (half ? 2 * j : j)];
    if (std::abs(row[j] - steady) <= kNoise) continue;
    if (orUntouched && row[j] == kUntouched) continue;
    return ::testing::AssertionFailure() << "byte " << j << " is " << int(row[j]) << ", sensor row " << sensorRow
                                         << " reads " << steady;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult untouchedFrom(const Bytes& buffer, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (buffer[i] != kUntouched) return ::testing::AssertionFailure() << "byte " << i << " was written";
  }
  return ::testing::AssertionSuccess();
}

struct Variant {
  const char* name;
  sim::PortFlavour flavour;
  std::uint32_t portBase;
  std::int32_t mode;
};

const Variant kVariants[] = {
    {"NT full", sim::PortFlavour::Nt, 0x300, 0},
    {"VxD full, port base above 16 bits", sim::PortFlavour::Vxd, 0x10300, 0},
    {"VxD half", sim::PortFlavour::Vxd, 0x2E0, 1},
    {"NT half", sim::PortFlavour::Nt, 0x300, 1},
};

class ImageAcquisitionTest : public SensorTest {
 protected:
  // Opens the sensor with a background well clear of black and white, so
  // that a finger shows and every row can be told from the others.
  void open(const Variant& v, bool fingerPlaced = true, bool keepTrace = true) {
    handle_ = openInstalledSensor(
        {.flavour = v.flavour, .portBase = v.portBase, .fingerPlaced = fingerPlaced, .keepTrace = keepTrace});
    ASSERT_EQ(setDischargeTime(handle_, 60), 0);
    ASSERT_EQ(setDeviceMode(handle_, v.mode), 0);
    variant_ = v;
  }
  void prepareRegisters() {
    poke(1, kRowControl);
    poke(3, kSourceControl);
    poke(5, kCurrentStrobe);
    recorder().clear();
  }
  void failRequestAhead(std::uint64_t ahead) {
    sim::FaultPlan faults;
    faults.failRequest = model().requestCount() + ahead;
    model().setFaults(faults);
  }

  std::int32_t handle_ = 0;
  Variant variant_{};
};

TEST_F(ImageAcquisitionTest, RowMakesItsThirteenRequestsInOrder) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    open(v);
    const bool half = v.mode == 1;
    for (std::int32_t row : {0, 100}) {
      const int sensorRow = half ? (149 - row) * 2 : 299 - row;
      prepareRegisters();
      Bytes buffer(300, kUntouched);
      ASSERT_EQ(getRow(handle_, row, 300, buffer.data()), 0);
      EXPECT_TRUE(requestsMatch(recorder().requests(), 0, rowRequests(sensorRow, half, buffer.data()), v.flavour,
                                v.portBase))
          << "row " << row;
    }
    closeSensor(handle_);
  }
}

TEST_F(ImageAcquisitionTest, WholeImageMakesItsRequestsInOrder) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    open(v);
    prepareRegisters();
    Bytes image(kImageBytes, kUntouched);
    ASSERT_EQ(getWholeImage(handle_, 300, 300, image.data()), 0);
    const std::vector<Step> expected = wholeImageRequests(v.mode == 1, image.data());
    ASSERT_EQ(expected.size(), kWholeImageRequests);
    EXPECT_TRUE(requestsMatch(recorder().requests(), 0, expected, v.flavour, v.portBase));
    closeSensor(handle_);
  }
}

TEST_F(ImageAcquisitionTest, RowNumberMapsToItsSensorRow) {
  struct Case {
    std::int32_t mode;
    std::int32_t row;
    int sensorRow;
  };
  const Case cases[] = {
      {0, 0, 299}, {0, 299, 0}, {0, 43, 256}, {0, 500, 0}, {0, 150, 149},
      {2, 0, 299}, {2, 43, 256}, {3, 0, 299}, {3, 500, 0},
      {1, 0, 298}, {1, 149, 0},  {1, 200, 0}, {1, 21, 256},
  };
  open(kVariants[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " row " + std::to_string(c.row));
    ASSERT_EQ(setDeviceMode(handle_, c.mode), 0);
    Bytes buffer(300, kUntouched);
    ASSERT_EQ(getRow(handle_, c.row, 300, buffer.data()), 0);
    EXPECT_EQ(reg(0), c.sensorRow & 0xFF);
    EXPECT_EQ(reg(1) & 1, c.sensorRow >> 8);
    const bool half = c.mode == 1;
    EXPECT_TRUE(holdsSensorRow(buffer.data(), steadySensor(model()), c.sensorRow, half));
    if (half) {
      EXPECT_TRUE(untouchedFrom(buffer, 150, 300));
    }
  }
}

TEST_F(ImageAcquisitionTest, NegativeRowIsRefused) {
  open(kVariants[0]);
  recorder().clear();
  Bytes buffer(300, kUntouched);
  EXPECT_EQ(getRow(handle_, -1, 300, buffer.data()), -6);
  EXPECT_EQ(getRow(handle_, 0, 300, nullptr), -6);
  EXPECT_EQ(getWholeImage(handle_, 300, 300, nullptr), -7);
  EXPECT_TRUE(recorder().requests().empty());
  EXPECT_TRUE(untouchedFrom(buffer, 0, 300));
}

TEST_F(ImageAcquisitionTest, FullImageRunsFromSensorRow299ToRow0WhateverTheSizeGiven) {
  open(kVariants[1]);
  for (std::int32_t size : {300, 10}) {
    Bytes image(kImageBytes, kUntouched);
    ASSERT_EQ(getWholeImage(handle_, size, size, image.data()), 0);
    const Bytes steady = steadySensor(model());
    for (int r = 0; r < 300; ++r) {
      ASSERT_TRUE(holdsSensorRow(image.data() + r * 300, steady, 299 - r, false)) << "buffer row " << r;
    }
  }
}

TEST_F(ImageAcquisitionTest, HalfImageKeepsToItsFirst22500Bytes) {
  open(kVariants[2]);
  Bytes image(kImageBytes, kUntouched);
  ASSERT_EQ(getWholeImage(handle_, 300, 300, image.data()), 0);
  const Bytes steady = steadySensor(model());
  for (int k = 0; k < 150; ++k) {
    ASSERT_TRUE(holdsSensorRow(image.data() + k * 150, steady, 299 - 2 * k, true)) << "buffer row " << k;
  }
  EXPECT_TRUE(untouchedFrom(image, kHalfImageBytes, kImageBytes));
  // A buffer of exactly the half image: any write past it is an overflow.
  Bytes exact(kHalfImageBytes, kUntouched);
  EXPECT_EQ(getWholeImage(handle_, 300, 300, exact.data()), 0);
}

TEST_F(ImageAcquisitionTest, StrobeFailureAtSensorRow10KeepsRows0To10Only) {
  open(kVariants[0]);
  // Sensor row 10's requests start after 3 + 10 x 11; its first strobe
  // write is the 9th of them.
  failRequestAhead(3 + 10 * 11 + 9);
  Bytes image(kImageBytes, kUntouched);
  EXPECT_EQ(getWholeImage(handle_, 300, 300, image.data()), -8);
  const Bytes steady = steadySensor(model());
  for (int i = 0; i <= 10; ++i) {
    EXPECT_TRUE(holdsSensorRow(image.data() + (299 - i) * 300, steady, i, false)) << "sensor row " << i;
  }
  EXPECT_TRUE(untouchedFrom(image, 0, 86700));
}

// A row read fails with -8 at whichever of its 13 requests fails, the
// strobe's as well as the others, and sends nothing after it.
TEST_F(ImageAcquisitionTest, RowStopsWithMinus8AtEveryFailedRequest) {
  for (const Variant& v : {kVariants[0], kVariants[2]}) {
    SCOPED_TRACE(v.name);
    open(v, /*fingerPlaced=*/false);
    for (std::size_t position = 1; position <= 13; ++position) {
      const std::uint64_t before = model().requestCount();
      failRequestAhead(position);
      Bytes buffer(300, kUntouched);
      EXPECT_EQ(getRow(handle_, 0, 300, buffer.data()), -8) << "failing request " << position;
      EXPECT_EQ(model().requestCount() - before, position) << "requests after failing request " << position;
    }
    model().setFaults({});
    Bytes buffer(300, kUntouched);
    EXPECT_EQ(getRow(handle_, 0, 300, buffer.data()), 0) << "the next row reads again";
    closeSensor(handle_);
  }
}

// Half resolution: a strobe failure at sensor row 10 leaves the buffer rows
// of sensor rows 0 to 10 written, the last one with the even row 10, and
// nothing else.
TEST_F(ImageAcquisitionTest, HalfImageStrobeFailureAtSensorRow10KeepsWhatWasRead) {
  open(kVariants[2]);
  failRequestAhead(3 + 10 * 11 + 9);
  Bytes image(kImageBytes, kUntouched);
  EXPECT_EQ(getWholeImage(handle_, 300, 300, image.data()), -8);
  const Bytes steady = steadySensor(model());
  for (int k = 145; k < 150; ++k) {
    EXPECT_TRUE(holdsSensorRow(image.data() + k * 150, steady, 299 - 2 * k, true)) << "buffer row " << k;
  }
  EXPECT_TRUE(holdsSensorRow(image.data() + 144 * 150, steady, 10, true)) << "buffer row 144";
  EXPECT_TRUE(untouchedFrom(image, 0, 144 * 150));
  EXPECT_TRUE(untouchedFrom(image, kHalfImageBytes, kImageBytes));
}

// Which sensor row a request of a whole image belongs to: -1 before the
// first row, 300 for the closing strobe pulse.
int sensorRowOfRequest(std::size_t position) {
  if (position <= 3) return -1;
  std::size_t q = position - 3;
  if (q <= 256 * 11) return static_cast<int>((q - 1) / 11);
  q -= 256 * 11;
  if (q <= 13) return 256;
  q -= 13;
  if (q <= 43 * 11) return 257 + static_cast<int>((q - 1) / 11);
  return 300;
}

TEST_F(ImageAcquisitionTest, EveryFailedRequestEndsTheImageAtOnceKeepingWhatWasRead) {
  open(kVariants[0], /*fingerPlaced=*/false, /*keepTrace=*/false);
  recorder().setRecording(false);
  const Bytes steady = steadySensor(model());
  Bytes image(kImageBytes);
  for (std::size_t position = 1; position <= kWholeImageRequests; ++position) {
    std::fill(image.begin(), image.end(), kUntouched);
    const std::uint64_t before = model().requestCount();
    failRequestAhead(position);
    ASSERT_EQ(getWholeImage(handle_, 300, 300, image.data()), -8) << "failing request " << position;
    ASSERT_EQ(model().requestCount() - before, position) << "requests after failing request " << position;
    const int failingRow = sensorRowOfRequest(position);
    for (int i = 0; i < 300; ++i) {
      const std::uint8_t* row = image.data() + (299 - i) * 300;
      if (i > failingRow) {
        ASSERT_TRUE(untouchedFrom(image, (299 - i) * 300, (300 - i) * 300))
            << "sensor row " << i << " after failing request " << position;
      } else {
        ASSERT_TRUE(holdsSensorRow(row, steady, i, false, /*orUntouched=*/i == failingRow))
            << "sensor row " << i << " after failing request " << position;
      }
    }
  }
}

// Rows of the image that cross several ridges: grey level swings of more
// than `swing` levels, counted with that much hysteresis.
int ridgeCrossings(const Bytes& image, int bufferRow, int swing) {
  const std::uint8_t* row = image.data() + bufferRow * 300;
  int crossings = 0;
  int low = row[0], high = row[0];
  bool rising = true;
  for (int c = 1; c < 300; ++c) {
    low = std::min(low, int(row[c]));
    high = std::max(high, int(row[c]));
    if (rising && row[c] - low > swing) {
      ++crossings;
      rising = false;
      high = row[c];
    } else if (!rising && high - row[c] > swing) {
      ++crossings;
      rising = true;
      low = row[c];
    }
  }
  return crossings;
}

TEST_F(ImageAcquisitionTest, FingerShowsRidgesOnTheBackground) {
  for (bool finger : {false, true}) {
    SCOPED_TRACE(finger ? "finger placed" : "empty sensor");
    open(kVariants[0], finger);
    Bytes image(kImageBytes, kUntouched);
    ASSERT_EQ(getWholeImage(handle_, 300, 300, image.data()), 0);
    const auto [low, high] = std::minmax_element(image.begin(), image.end());
    if (finger) {
      EXPECT_GT(ridgeCrossings(image, 150, 40), 20);
      EXPECT_GT(*high - *low, 100);
    } else {
      for (int r : {0, 150, 299}) EXPECT_EQ(ridgeCrossings(image, r, 40), 0) << "buffer row " << r;
      EXPECT_LT(*high - *low, 30) << "a flat background";
      EXPECT_GT(*low, 100) << "clear of black";
    }
    closeSensor(handle_);
  }
}

}  // namespace
}  // namespace sn::snport::testing
