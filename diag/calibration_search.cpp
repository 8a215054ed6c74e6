// The calibration search: the discharge time at which the empty sensor's
// background reads just below white, with discharge current 1.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "diag/sensor_driver.h"

namespace sn {
namespace {

// Pixels per sample row: the built-in sensor geometry, not the library's.
constexpr std::int32_t kSampleRowLength = 300;
constexpr std::int32_t kRowBufferBytes = 400;
constexpr std::int32_t kFirstSampleRowStart = 80;   // moves down after a dark reading
constexpr std::int32_t kSecondSampleRowStart = 200; // moves up after a dark reading
constexpr std::int32_t kSampleRowMove = 5;
constexpr std::int32_t kMaxRowMoves = 5;
// Row means (0..255) that steer the search.
constexpr std::int32_t kDarkRowMean = 50;     // below: the row is unusable and moves
constexpr std::int32_t kNearWhiteMean = 238;  // at or above: the time is still too high
constexpr std::int32_t kAcceptedMean = 79;    // at or above: the final test passes
// Discharge times are normalised to this clock rate.
constexpr std::int32_t kReferenceClock = 20;
constexpr std::int32_t kStartTimeFastClock = 120;  // clock 20 or more
constexpr std::int32_t kStartTimeSlowClock = 155;  // clock below 20
// Slow clocks jump to the normalised time whose device time is 120.
constexpr std::int32_t kJumpNumerator = 2400;
constexpr std::int32_t kStepAtReferenceClock = 5;
constexpr std::int32_t kTimeFloor = 80;
constexpr std::int32_t kDeviceTimeCeiling = 120;
constexpr std::int32_t kSearchCurrent = 1;
constexpr std::int32_t kFailureTimeAtReferenceClock = 100;
// Clocks the search is defined for: below 4 the step is 0, above 28 every
// device time lies above the ceiling. Others are refused untouched.
constexpr std::int32_t kSlowestClock = 4;
constexpr std::int32_t kFastestClock = 28;
// Guard against a walk that does not come down: the longest search, clock 4
// after its jump from 155 to 600, measures about 600 times.
constexpr std::int32_t kMaxIterations = 1000;
// Means before any measurement: they fail the final test.
constexpr std::int32_t kNoMeasurement = -1;

}  // namespace

std::int32_t averageRow(SensorDriver& driver, std::int32_t row, std::int32_t length) {
  if (length < 1 || length > kRowBufferBytes) return -1;
  std::uint8_t buffer[kRowBufferBytes] = {};
  if (driver.getRow(row, length, buffer) != 0) return -1;
  std::int32_t sum = 0;
  for (std::int32_t i = 0; i < length; ++i) sum += buffer[i];
  return sum / length;
}

std::int32_t findOptimalDischarge(SensorDriver& driver, std::int32_t clockRate, std::int32_t& dischargeTime,
                                  std::int32_t& dischargeCurrent) {
  // 64-bit: the product of a time and a library's clock rate need not fit 32 bits.
  const std::int64_t p = clockRate;
  const auto fail = [&] {
    const std::int64_t failureTime = kFailureTimeAtReferenceClock * p / kReferenceClock;
    dischargeTime = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(failureTime, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
    dischargeCurrent = kSearchCurrent;
    return -1;
  };
  if (p < kSlowestClock || p > kFastestClock) return fail();

  std::int32_t firstRow = kFirstSampleRowStart;
  std::int32_t secondRow = kSecondSampleRowStart;
  std::int32_t rowMoves = 0;
  driver.setDischargeCurrent(kSearchCurrent);

  const std::int64_t start = p >= kReferenceClock ? kStartTimeFastClock : kStartTimeSlowClock;
  const std::int64_t step = kStepAtReferenceClock * p / kReferenceClock;
  std::int64_t t = start;
  std::int32_t a = kNoMeasurement;
  std::int32_t b = kNoMeasurement;
  // The walk after the jump passes the start again; jumping there a second
  // time would repeat the same device times for ever.
  bool jumped = false;

  for (std::int32_t iteration = 0; iteration < kMaxIterations && rowMoves < kMaxRowMoves; ++iteration) {
    const std::int64_t g = t * p / kReferenceClock;
    if (g <= kDeviceTimeCeiling) {
      const auto deviceTime = static_cast<std::int32_t>(g);
      if (driver.setDischargeTime(deviceTime) != 0 && driver.setDischargeTime(deviceTime) != 0) return -1;
      a = averageRow(driver, firstRow, kSampleRowLength);
      b = averageRow(driver, secondRow, kSampleRowLength);
      if (a < kDarkRowMean) {
        firstRow += kSampleRowMove;
        ++rowMoves;
      } else if (b < kDarkRowMean) {
        secondRow -= kSampleRowMove;
        ++rowMoves;
      } else if ((a + b) / 2 < kNearWhiteMean) {
        if (t != start || p >= kReferenceClock || jumped) break;
        t = kJumpNumerator / p;
        jumped = true;
      }
    }
    t -= step;
    if (t < kTimeFloor) break;
  }

  if ((a + b) / 2 < kAcceptedMean) return fail();
  dischargeCurrent = kSearchCurrent;
  dischargeTime = static_cast<std::int32_t>(t);
  return 0;
}

}  // namespace sn
