// The calibration search: the discharge time at which the empty sensor's
// background reads just below white, with discharge current 1.
#include <algorithm>
#include <cstdint>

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
  const std::int32_t p = clockRate;
  const std::int32_t failureTime = kFailureTimeAtReferenceClock * p / kReferenceClock;
  // A clock below 1 would divide by zero at the jump; no time can be found.
  if (p < 1) {
    dischargeTime = failureTime;
    dischargeCurrent = kSearchCurrent;
    return -1;
  }

  std::int32_t firstRow = kFirstSampleRowStart;
  std::int32_t secondRow = kSecondSampleRowStart;
  std::int32_t rowMoves = 0;
  driver.setDischargeCurrent(kSearchCurrent);

  const std::int32_t start = p >= kReferenceClock ? kStartTimeFastClock : kStartTimeSlowClock;
  // Clocks below 4 would give a step of 0 and never reach the floor.
  const std::int32_t step = std::max(1, kStepAtReferenceClock * p / kReferenceClock);
  std::int32_t t = start;
  std::int32_t a = kNoMeasurement;
  std::int32_t b = kNoMeasurement;

  while (rowMoves < kMaxRowMoves) {
    const std::int32_t g = t * p / kReferenceClock;
    if (g <= kDeviceTimeCeiling) {
      if (driver.setDischargeTime(g) != 0 && driver.setDischargeTime(g) != 0) return -1;
      a = averageRow(driver, firstRow, kSampleRowLength);
      b = averageRow(driver, secondRow, kSampleRowLength);
      if (a < kDarkRowMean) {
        firstRow += kSampleRowMove;
        ++rowMoves;
      } else if (b < kDarkRowMean) {
        secondRow -= kSampleRowMove;
        ++rowMoves;
      } else if ((a + b) / 2 < kNearWhiteMean) {
        if (t != start || p >= kReferenceClock) break;
        t = kJumpNumerator / p;
      }
    }
    t -= step;
    if (t < kTimeFloor) break;
  }

  dischargeCurrent = kSearchCurrent;
  if ((a + b) / 2 >= kAcceptedMean) {
    dischargeTime = t;
    return 0;
  }
  dischargeTime = failureTime;
  return -1;
}

}  // namespace sn
