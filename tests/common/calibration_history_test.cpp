// The calibration history's store and its drift flag: records read back as
// written, whatever the locale, a damaged value is passed over, the last
// 100 of a device are kept, and drift is judged against the median of the
// earlier records with the machine's limits.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "platform/registry.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

CalibrationHistoryRecord recordOf(std::uint32_t dt, std::uint32_t dc, double mean, std::uint32_t defects) {
  CalibrationHistoryRecord record;
  record.time = "2026-12-17T01:30:00Z";
  record.optimalDT = dt;
  record.optimalDC = dc;
  record.backgroundMean = mean;
  record.backgroundSpread = 2.5;
  record.backgroundDefects = defects;
  record.program = "SNDIAG";
  return record;
}

bool append(const std::string& device, const CalibrationHistoryRecord& record) {
  return platform::registry().transact([&] {
    return appendCalibrationHistory(device, record) ? platform::RegStatus::Ok : platform::RegStatus::Failure;
  }) == platform::RegStatus::Ok;
}

std::string historyKey(const std::string& device) { return std::string(kCalibrationHistoryKey) + "\\" + device; }

TEST(CalibrationHistory, RecordsReadBackAsWrittenAndDamagedValuesArePassedOver) {
  testing::TempMachine machine;
  CalibrationHistoryRecord whole = recordOf(157, 1, 231.4, 2);
  whole.oneToOneDT = 117;
  whole.oneToOneDC = 1;
  whole.backgroundSpread = 3.25;
  whole.program = "sndiag-cli";
  CalibrationHistoryRecord partial = recordOf(120, 1, 200, 0);  // the driver reported no one-to-one values
  // A locale with a decimal comma must not change what is stored.
  const char* locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  ASSERT_TRUE(append("USB0", whole));
  ASSERT_TRUE(append("USB0", partial));
  if (locale != nullptr) std::setlocale(LC_NUMERIC, "C");

  // Hand-edited values beside them: none reads as a record, none stops the reader.
  const std::string key = historyKey("USB0");
  for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
           {"0000000003", "Time=2026-12-17T01:30:00Z;OptimalDT=abc;OptimalDC=1;BackgroundMean=1.0;"
                          "BackgroundSpread=0.0;BackgroundDefects=0"},
           {"0000000004", "Time=2026-12-17T01:30:00Z;OptimalDC=1;BackgroundMean=1.0;BackgroundSpread=0.0;"
                          "BackgroundDefects=0"},
           {"0000000005", "Time=2026-12-17T01:30:00Z;OptimalDT=-1;OptimalDC=1;BackgroundMean=1.0;"
                          "BackgroundSpread=0.0;BackgroundDefects=0"},
           {"0000000006", "Time=2026-12-17T01:30:00Z;OptimalDT=1;OptimalDC=1;BackgroundMean=nan;"
                          "BackgroundSpread=0.0;BackgroundDefects=0"},
           {"Notes", "Time=2026-12-17T01:30:00Z;OptimalDT=1;OptimalDC=1;BackgroundMean=1.0;"
                     "BackgroundSpread=0.0;BackgroundDefects=0"},
       }) {
    ASSERT_TRUE(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, key.c_str(), name, text));
  }
  const std::vector<CalibrationHistoryRecord> history = readCalibrationHistory("USB0");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].number, 1u);
  EXPECT_EQ(history[0].time, "2026-12-17T01:30:00Z");
  EXPECT_EQ(history[0].optimalDT, 157u);
  EXPECT_EQ(history[0].oneToOneDT, 117u);
  EXPECT_EQ(history[0].oneToOneDC, 1u);
  EXPECT_DOUBLE_EQ(history[0].backgroundMean, 231.4);
  EXPECT_DOUBLE_EQ(history[0].backgroundSpread, 3.2) << "one decimal is kept";
  EXPECT_EQ(history[0].backgroundDefects, 2u);
  EXPECT_EQ(history[0].program, "sndiag-cli");
  EXPECT_EQ(history[1].number, 2u);
  EXPECT_FALSE(history[1].oneToOneDT);
  EXPECT_FALSE(history[1].oneToOneDC);
  EXPECT_TRUE(readCalibrationHistory("USB1").empty()) << "each device has its own history";
  // The next record numbers on from the highest value, damaged ones included.
  ASSERT_TRUE(append("USB0", partial));
  EXPECT_EQ(readCalibrationHistory("USB0").back().number, 7u);
}

TEST(CalibrationHistory, KeepsTheLastHundredRecordsOfADevice) {
  testing::TempMachine machine;
  for (std::uint32_t i = 1; i <= kCalibrationHistoryLength + 5; ++i) ASSERT_TRUE(append("Device0", recordOf(i, 1, 200, 0)));
  const std::vector<CalibrationHistoryRecord> history = readCalibrationHistory("Device0");
  ASSERT_EQ(history.size(), kCalibrationHistoryLength);
  EXPECT_EQ(history.front().number, 6u) << "the oldest are dropped";
  EXPECT_EQ(history.front().optimalDT, 6u);
  EXPECT_EQ(history.back().number, kCalibrationHistoryLength + 5);
  EXPECT_EQ(history.back().optimalDT, kCalibrationHistoryLength + 5);
}

TEST(CalibrationHistory, TimeIsUtcIso8601) {
  EXPECT_EQ(utcTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utcTimeText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utcTimeText(1797471045), "2026-12-17T01:30:45Z");
}

struct DriftCase {
  const char* name;
  std::vector<CalibrationHistoryRecord> series;
  // Per record, the figures that drifted, joined by spaces.
  std::vector<std::string> drifted;
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class Drift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(Drift, FlagsWhatMovedBeyondItsLimitFromTheMedianOfTheEarlierRecords) {
  const DriftCase& c = GetParam();
  const std::vector<std::vector<DriftedFigure>> drift = calibrationDrift(c.series, DriftLimits{});
  ASSERT_EQ(drift.size(), c.series.size());
  for (std::size_t i = 0; i < drift.size(); ++i) {
    std::string names;
    for (const DriftedFigure& figure : drift[i]) names += (names.empty() ? "" : " ") + figure.name;
    EXPECT_EQ(names, c.drifted[i]) << "record " << i << ": " << driftText(drift[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Series, Drift,
    ::testing::Values(
        DriftCase{"NotJudgedBeforeThreeEarlierRecords",
                  {recordOf(100, 1, 230, 0), recordOf(160, 2, 100, 9), recordOf(40, 3, 250, 20)},
                  {"", "", ""}},
        DriftCase{"TimeAtItsLimitIsNoDriftOneMoreIs",
                  {recordOf(100, 1, 230, 0), recordOf(105, 1, 230, 0), recordOf(100, 1, 230, 0),
                   recordOf(110, 1, 230, 0), recordOf(89, 1, 230, 0)},
                  {"", "", "", "", "OptimalDT"}},
        DriftCase{"AnyChangeOfCurrent",
                  {recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 0),
                   recordOf(100, 2, 230, 0)},
                  {"", "", "", "OptimalDC"}},
        DriftCase{"BackgroundMeanAndDefects",
                  {recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 1), recordOf(100, 1, 230, 0),
                   recordOf(100, 1, 215, 3), recordOf(100, 1, 214.9, 4)},
                  {"", "", "", "", "BackgroundMean BackgroundDefects"}},
        // The median, not the mean: one drifted record does not drag the
        // reference along, and the series coming back is no drift.
        DriftCase{"OneOutlierMovesNotTheMedian",
                  {recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 0),
                   recordOf(200, 1, 100, 50), recordOf(100, 1, 230, 0)},
                  {"", "", "", "OptimalDT BackgroundMean BackgroundDefects", ""}},
        // An even number of earlier records: the median lies halfway between
        // the middle two (110 here), so 119 and 101 are both within 10.
        DriftCase{"EvenCountMedianAboveTheLowerMiddle",
                  {recordOf(100, 1, 230, 0), recordOf(120, 1, 230, 0), recordOf(100, 1, 230, 0),
                   recordOf(120, 1, 230, 0), recordOf(119, 1, 230, 0)},
                  {"", "", "", "OptimalDT", ""}},
        DriftCase{"EvenCountMedianBelowTheUpperMiddle",
                  {recordOf(100, 1, 230, 0), recordOf(120, 1, 230, 0), recordOf(100, 1, 230, 0),
                   recordOf(120, 1, 230, 0), recordOf(101, 1, 230, 0)},
                  {"", "", "", "OptimalDT", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriftLimits, TakenFromTheDialogSettingsWhereADwordIsStored) {
  testing::TempMachine machine;
  EXPECT_EQ(loadDriftLimits().dischargeTime, 10u) << "the default without the key";
  ASSERT_TRUE(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kDriftSettingsKey, "DriftDischargeTime", 30));
  ASSERT_TRUE(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kDriftSettingsKey, "DriftDefects", 0));
  ASSERT_TRUE(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriftSettingsKey, "DriftBackgroundMean", "40"));
  const DriftLimits limits = loadDriftLimits();
  EXPECT_EQ(limits.dischargeTime, 30u);
  EXPECT_EQ(limits.defects, 0u);
  EXPECT_EQ(limits.backgroundMean, 15u) << "a value that is not a DWORD keeps the default";
  EXPECT_EQ(limits.dischargeCurrent, 0u);
  const std::vector<CalibrationHistoryRecord> series{recordOf(100, 1, 230, 0), recordOf(100, 1, 230, 0),
                                                     recordOf(100, 1, 230, 0), recordOf(130, 1, 230, 1)};
  EXPECT_EQ(driftText(calibrationDrift(series, limits).back()), "BackgroundDefects 1 (median 0, limit 0)");
}

}  // namespace
}  // namespace sn
