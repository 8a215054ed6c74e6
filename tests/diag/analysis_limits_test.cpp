// The analysis limits of a machine: defaults without an Analysis key, each
// stored DWORD replacing its limit in its unit, anything else ignored.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "platform/registry.h"
#include "tests/support/temp_machine.h"

namespace sn {
namespace {

TEST(AnalysisLimitsTest, DefaultsWithoutTheKey) {
  testing::TempMachine machine;
  const AnalysisLimits loaded = loadAnalysisLimits();
  const AnalysisLimits defaults;
  EXPECT_EQ(loaded.defectPixelDeviation, 35);
  EXPECT_EQ(loaded.maxDefectPixels, defaults.maxDefectPixels);
  EXPECT_EQ(loaded.minCoverage, defaults.minCoverage);
  EXPECT_EQ(loaded.maxTemporalNoise, defaults.maxTemporalNoise);
}

TEST(AnalysisLimitsTest, StoredValuesReplaceTheirLimitsInTheirUnits) {
  testing::TempMachine machine;
  struct Case {
    const char* valueName;
    std::uint32_t stored;
    double AnalysisLimits::*fraction;
    int AnalysisLimits::*whole;
    double expected;
  };
  const Case cases[] = {
      {"MaxDefectPixels", 3, nullptr, &AnalysisLimits::maxDefectPixels, 3},
      {"DefectPixelDeviation", 50, nullptr, &AnalysisLimits::defectPixelDeviation, 50},
      {"MinCoveragePercent", 65, &AnalysisLimits::minCoverage, nullptr, 0.65},
      {"MaxTemporalNoiseTenths", 25, &AnalysisLimits::maxTemporalNoise, nullptr, 2.5},
      {"MinRidgeSpacingTenths", 70, &AnalysisLimits::minRidgeSpacing, nullptr, 7.0},
      {"MinQuality", 70, nullptr, &AnalysisLimits::minQuality, 70},
  };
  for (const Case& c : cases) ASSERT_TRUE(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kAnalysisKey, c.valueName, c.stored));
  // A string where a DWORD belongs keeps the default.
  ASSERT_TRUE(writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kAnalysisKey, "MaxDefectLines", "7"));

  const AnalysisLimits loaded = loadAnalysisLimits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueName);
    if (c.whole != nullptr) EXPECT_EQ(loaded.*c.whole, c.expected);
    else EXPECT_DOUBLE_EQ(loaded.*c.fraction, c.expected);
  }
  EXPECT_EQ(loaded.maxDefectLines, AnalysisLimits{}.maxDefectLines);
}

TEST(AnalysisLimitsTest, EveryListedValueStoredAsItsDefaultChangesNothing) {
  testing::TempMachine machine;
  std::set<std::string> names;
  for (const AnalysisLimitValue& value : analysisLimitValues()) {
    EXPECT_TRUE(names.insert(value.valueName).second) << value.valueName << " listed twice";
    ASSERT_TRUE(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kAnalysisKey, value.valueName, value.defaultValue));
  }
  EXPECT_TRUE(names.count("MinCoveragePercent"));
  const AnalysisLimits loaded = loadAnalysisLimits();
  const AnalysisLimits defaults;
  EXPECT_EQ(loaded.defectPixelDeviation, defaults.defectPixelDeviation);
  EXPECT_DOUBLE_EQ(loaded.maxTemporalNoise, defaults.maxTemporalNoise);
  EXPECT_DOUBLE_EQ(loaded.minCoherence, defaults.minCoherence);
  EXPECT_DOUBLE_EQ(loaded.maxRidgeSpacing, defaults.maxRidgeSpacing);
  EXPECT_DOUBLE_EQ(loaded.maxEmptyCoverage, defaults.maxEmptyCoverage);
}

}  // namespace
}  // namespace sn
