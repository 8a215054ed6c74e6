// The calibration search through SensorDriver's wrappers, against a
// stand-in USB library whose row means are scripted per call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "diag/sensor_driver.h"
#include "tests/diag/support/driver_package.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::callLog;
using testing::clearCallLog;
using testing::DriverPackage;
using testing::install;
using testing::TempMachine;
using testing::usbPackage;

constexpr std::int32_t kHandle = 7;

class SearchTest : public ::testing::Test {
 protected:
  // An open stand-in sensor with the given row settings and nothing logged.
  SensorDriver& open(const std::string& settings, const char* library = "sn-standin.dll") {
    package_ = usbPackage(library, "handle_base = 7\n" + settings);
    install(machine_, package_);
    driver_ = std::make_unique<SensorDriver>(kUsbKind);
    EXPECT_EQ(driver_->openSensor(0), 0);
    clearCallLog(machine_, package_);
    return *driver_;
  }
  std::vector<std::string> calls() { return callLog(machine_, package_); }
  // The arguments of each call to `name` after the handle, e.g. "120".
  std::vector<std::string> argumentsOf(const std::string& name) {
    std::vector<std::string> found;
    const std::string prefix = name + "(" + std::to_string(kHandle) + ",";
    for (const std::string& call : calls()) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
    }
    return found;
  }
  void TearDown() override {
    if (driver_) driver_->shutdown();
  }

  TempMachine machine_;
  DriverPackage package_;
  std::unique_ptr<SensorDriver> driver_;
};

struct SearchCase {
  const char* name;
  std::int32_t clock;
  std::string rows;  // stand-in settings of the row means
  std::int32_t result;
  std::int32_t time;
  std::vector<std::string> deviceTimes;  // setDischargeTime arguments in turn
  std::vector<std::string> rowsRead;     // getRow arguments in turn ("row,length"); empty: not checked
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> range(int from, int downTo, int step) {
  std::vector<std::string> values;
  for (int v = from; v >= downTo; v -= step) values.push_back(std::to_string(v));
  return values;
}

// Device times of a search that walks T from `start` down to `last` (the floor).
std::vector<std::string> deviceTimes(int clock, int start, int step, int last = 80) {
  std::vector<std::string> values;
  for (int t = start; t >= last; t -= step) values.push_back(std::to_string(t * clock / 20));
  return values;
}
std::vector<std::string> operator+(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Ends a search that never comes down with -1 instead of a hang: setting the
// time fails for good after this many calls.
const std::string kRunawayGuard = "fail.setDischargeTime = -12 after 2000\n";

class Search : public SearchTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheDischargeTime) {
  const SearchCase& c = GetParam();
  SensorDriver& driver = open(c.rows);
  std::int32_t time = -99, current = -99;
  EXPECT_EQ(findOptimalDischarge(driver, c.clock, time, current), c.result);
  EXPECT_EQ(time, c.time);
  EXPECT_EQ(current, 1);
  EXPECT_THAT(argumentsOf("setDischargeCurrent"), ElementsAre("1"));
  EXPECT_THAT(argumentsOf("setDischargeTime"), ElementsAreArray(c.deviceTimes));
  if (!c.rowsRead.empty()) {
    EXPECT_THAT(argumentsOf("getRow"), ElementsAreArray(c.rowsRead));
  }
}

INSTANTIATE_TEST_SUITE_P(
    CalibrationSearch, Search,
    ::testing::Values(
        SearchCase{"Clock20AcceptsTheStart", 20, "row_mean = 200\n", 0, 120, {"120"}, {"80,300", "200,300"}},
        SearchCase{"Clock15JumpsToTheTop", 15, "row_mean = 200\n", 0, 157, {"116", "117"}, {}},
        SearchCase{"Clock12JumpsToTheTop", 12, "row_mean = 200\n", 0, 197, {"93", "118"}, {}},
        SearchCase{"AlwaysNearWhiteEndsBelowTheFloor", 20, "row_mean = 250\n", 0, 75, deviceTimes(20, 120, 5), {}},
        SearchCase{"DarkRowsMoveTheFirstRowFiveTimes", 20, "row_mean = 10\n", -1, 100, range(120, 100, 5),
                   {"80,300", "200,300", "85,300", "200,300", "90,300", "200,300", "95,300", "200,300", "100,300",
                    "200,300"}},
        SearchCase{"DarkSecondRowMovesUp", 20, "row_means = 200,10,200,200\n", 0, 115, {"120", "115"},
                   {"80,300", "200,300", "80,300", "195,300"}},
        SearchCase{"DarkFirstRowInTheFirstIterationOnly", 20, "row_means = 10,200\n", 0, 115, {"120", "115"},
                   {"80,300", "200,300", "85,300", "200,300"}},
        SearchCase{"Means78And78Fail", 20, "row_mean = 78\n", -1, 100, {"120"}, {}},
        SearchCase{"Means79And79Pass", 20, "row_mean = 79\n", 0, 120, {"120"}, {}},
        SearchCase{"Means77And80Fail", 20, "row_means = 77,80\n", -1, 100, {"120"}, {}},
        SearchCase{"FailureTimeFollowsTheClock", 15, "row_mean = 60\n", -1, 75, {"116", "117"}, {}},
        // Just below white at the start and near white above it: after the
        // jump the walk comes back to the start, which it then accepts.
        SearchCase{"Clock12JumpsOnlyOnce", 12, "row_mean_base = 144\nrow_mean_per_time = 1\n" + kRunawayGuard, 0,
                   155, std::vector<std::string>{"93"} + deviceTimes(12, 197, 3, 155), {}},
        SearchCase{"Clock5JumpsOnlyOnce", 5, "row_mean_base = 199\nrow_mean_per_time = 1\n" + kRunawayGuard, 0,
                   155, std::vector<std::string>{"38"} + deviceTimes(5, 479, 1, 155), {}},
        SearchCase{"SettingTheTimeFailingOnceIsRetried", 20, "fail.setDischargeTime = -12 times 1\n", 0, 120,
                   {"120", "120"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every slow clock that measures its start jumps at most once: with a
// background just below white at the start time and near white above it, the
// search jumps to the top, walks down once and accepts the first time that is
// no longer near white, even where that walk meets the start again.
class SlowClock : public SearchTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(SlowClock, JumpsAtMostOnceAndEnds) {
  const std::int32_t clock = GetParam();
  const std::int32_t startDeviceTime = 155 * clock / 20;
  SensorDriver& driver =
      open("row_mean_base = " + std::to_string(237 - startDeviceTime) + "\nrow_mean_per_time = 1\n" + kRunawayGuard);
  std::int32_t time = 0, current = 0;
  EXPECT_EQ(findOptimalDischarge(driver, clock, time, current), 0);
  std::vector<std::int32_t> set;
  for (const std::string& value : argumentsOf("setDischargeTime")) set.push_back(std::stoi(value));
  ASSERT_GE(set.size(), 2u);
  EXPECT_EQ(set.front(), startDeviceTime);
  EXPECT_EQ(time * clock / 20, set.back()) << "the accepted time is the one measured last";
  EXPECT_LE(set.back(), startDeviceTime);
  for (std::size_t i = 1; i + 1 < set.size(); ++i) {
    EXPECT_GT(set[i], startDeviceTime) << "call " << i << ": the walk went on below white";
    EXPECT_LE(set[i + 1], set[i]) << "call " << i + 1 << ": a second jump";
  }
}

INSTANTIATE_TEST_SUITE_P(CalibrationSearch, SlowClock, ::testing::Range(4, 16));

// Clocks outside 4 to 28 set nothing in the sensor; the failure time is
// computed without overflow and held to 32 bits.
TEST_F(SearchTest, ClockOutsideTheRangeIsRefused) {
  SensorDriver& driver = open("row_mean = 200\n");
  const struct {
    std::int32_t clock;
    std::int32_t time;
  } cases[] = {{3, 15}, {0, 0}, {-20, -100}, {29, 145}, {40, 200}, {200000000, 1000000000},
               {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
               {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()}};
  for (const auto& c : cases) {
    SCOPED_TRACE("clock " + std::to_string(c.clock));
    std::int32_t time = -5, current = -5;
    EXPECT_EQ(findOptimalDischarge(driver, c.clock, time, current), -1);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(current, 1);
  }
  EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(SearchTest, Clock20CallsExactly) {
  SensorDriver& driver = open("row_mean = 200\n");
  std::int32_t time = 0, current = 0;
  ASSERT_EQ(findOptimalDischarge(driver, 20, time, current), 0);
  EXPECT_THAT(calls(), ElementsAre("setDischargeCurrent(7,1)", "setDischargeTime(7,120)", "getRow(7,80,300)",
                                   "getRow(7,200,300)"));
}

TEST_F(SearchTest, SettingTheTimeFailingTwiceEndsAtOnce) {
  SensorDriver& driver = open("fail.setDischargeTime = -12\n");
  std::int32_t time = 4242, current = 4343;
  EXPECT_EQ(findOptimalDischarge(driver, 20, time, current), -1);
  EXPECT_EQ(time, 4242);
  EXPECT_EQ(current, 4343);
  EXPECT_THAT(calls(), ElementsAre("setDischargeCurrent(7,1)", "setDischargeTime(7,120)", "setDischargeTime(7,120)"));
}

TEST_F(SearchTest, FailedRowReadCountsAsDark) {
  SensorDriver& driver = open("fail.getRow = -6\n");
  EXPECT_EQ(averageRow(driver, 80, 300), -1);
  std::int32_t time = 0, current = 0;
  EXPECT_EQ(findOptimalDischarge(driver, 20, time, current), -1);
  EXPECT_THAT(argumentsOf("setDischargeTime"), ElementsAreArray(range(120, 100, 5)));
}

TEST_F(SearchTest, AverageRowIsTheIntegerMeanOfLengthPixels) {
  SensorDriver& driver = open("row_means = 201\n");
  EXPECT_EQ(averageRow(driver, 80, 300), 201);
  EXPECT_EQ(averageRow(driver, 80, 400), 150);  // the stand-in writes 300 pixels; the rest reads 0
  EXPECT_EQ(averageRow(driver, 80, 401), -1);
  EXPECT_EQ(averageRow(driver, 80, 0), -1);
}

struct AutoCase {
  const char* name;
  const char* library;
  const char* settings;
  std::int32_t result;
  std::int32_t time;
};
void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.name; }

class AutoCalibrate : public SearchTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoCalibrate, UsesTheLibraryClockRate) {
  const AutoCase& c = GetParam();
  SensorDriver& driver = open(c.settings, c.library);
  std::int32_t time = -5, current = -5;
  EXPECT_EQ(driver.autoCalibrate(time, current), c.result);
  EXPECT_EQ(time, c.time);
}

INSTANTIATE_TEST_SUITE_P(
    CalibrationSearch, AutoCalibrate,
    ::testing::Values(AutoCase{"Clock15", "sn-standin.dll", "clock_rate = 15\nrow_mean = 200\n", 0, 157},
                      AutoCase{"UsbWithoutClockCountsAs12", "sn-standin-noclock.dll", "row_mean = 200\n", 0, 197},
                      AutoCase{"ClockFailureIsReturned", "sn-standin.dll", "fail.getClockRate = -3\n", -3, -5},
                      AutoCase{"SearchFailureIsMinusOne", "sn-standin.dll", "clock_rate = 20\nrow_mean = 20\n", -1,
                               100},
                      AutoCase{"HugeClockIsRefused", "sn-standin.dll", "clock_rate = 200000000\nrow_mean = 200\n", -1,
                               1000000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SearchTest, AutoCalibrateNeedsAnOpenSensor) {
  SensorDriver& driver = open("row_mean = 200\n");
  driver.closeSensor();
  clearCallLog(machine_, package_);
  std::int32_t time = -5, current = -5;
  EXPECT_EQ(driver.autoCalibrate(time, current), kAppErrorNotOpen);
  EXPECT_EQ(time, -5);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace sn
