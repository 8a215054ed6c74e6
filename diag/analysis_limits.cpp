#include "diag/analysis_limits.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/registry.h"

namespace sn {

namespace {

using platform::RegAccess;
using platform::RegKey;
using platform::RegStatus;
using platform::RegType;

// How a stored DWORD becomes a limit: whole numbers as they are, shares,
// contrast and coherence in hundredths, grey levels of noise and pixel
// spacings in tenths.
enum class Scale { Whole, Hundredths, Tenths };

struct Field {
  const char* valueName;
  Scale scale;
  int AnalysisLimits::*whole = nullptr;
  double AnalysisLimits::*fraction = nullptr;
};

constexpr Field kFields[] = {
    {"DefectPixelDeviation", Scale::Whole, &AnalysisLimits::defectPixelDeviation, nullptr},
    {"MaxDefectPixels", Scale::Whole, &AnalysisLimits::maxDefectPixels, nullptr},
    {"StuckPixelMargin", Scale::Whole, &AnalysisLimits::stuckPixelMargin, nullptr},
    {"DefectLineDeviation", Scale::Whole, &AnalysisLimits::defectLineDeviation, nullptr},
    {"MaxDefectLines", Scale::Whole, &AnalysisLimits::maxDefectLines, nullptr},
    {"MaxUniformitySpread", Scale::Whole, &AnalysisLimits::maxUniformitySpread, nullptr},
    {"MinBackgroundLevel", Scale::Whole, &AnalysisLimits::minBackgroundLevel, nullptr},
    {"MaxTemporalNoiseTenths", Scale::Tenths, nullptr, &AnalysisLimits::maxTemporalNoise},
    {"MaxEmptyCoveragePercent", Scale::Hundredths, nullptr, &AnalysisLimits::maxEmptyCoverage},
    {"ObjectDarkness", Scale::Whole, &AnalysisLimits::objectDarkness, nullptr},
    {"MinFingerPresentPercent", Scale::Hundredths, nullptr, &AnalysisLimits::minFingerPresent},
    {"MinCoveragePercent", Scale::Hundredths, nullptr, &AnalysisLimits::minCoverage},
    {"MinContrastPercent", Scale::Hundredths, nullptr, &AnalysisLimits::minContrast},
    {"MinDynamicRange", Scale::Whole, &AnalysisLimits::minDynamicRange, nullptr},
    {"MinCoherencePercent", Scale::Hundredths, nullptr, &AnalysisLimits::minCoherence},
    {"SpacingMinCoherencePercent", Scale::Hundredths, nullptr, &AnalysisLimits::spacingMinCoherence},
    {"MinRidgeSpacingTenths", Scale::Tenths, nullptr, &AnalysisLimits::minRidgeSpacing},
    {"MaxRidgeSpacingTenths", Scale::Tenths, nullptr, &AnalysisLimits::maxRidgeSpacing},
    {"MinQuality", Scale::Whole, &AnalysisLimits::minQuality, nullptr},
    {"MaxImageNoiseTenths", Scale::Tenths, nullptr, &AnalysisLimits::maxImageNoise},
};

double divisor(Scale scale) {
  switch (scale) {
    case Scale::Whole: return 1;
    case Scale::Hundredths: return 100;
    case Scale::Tenths: return 10;
  }
  return 1;
}

std::uint32_t stored(const Field& field, const AnalysisLimits& limits) {
  if (field.whole != nullptr) return static_cast<std::uint32_t>(limits.*field.whole);
  return static_cast<std::uint32_t>(std::lround(limits.*field.fraction * divisor(field.scale)));
}

}  // namespace

std::vector<AnalysisLimitValue> analysisLimitValues() {
  const AnalysisLimits defaults;
  std::vector<AnalysisLimitValue> values;
  for (const Field& field : kFields) values.push_back({field.valueName, stored(field, defaults)});
  return values;
}

AnalysisLimits loadAnalysisLimits() {
  AnalysisLimits limits;
  platform::Registry& registry = platform::registry();
  RegKey key = 0;
  if (registry.openKey(kAnalysisKey, RegAccess::Read, &key) != RegStatus::Ok) return limits;
  for (const Field& field : kFields) {
    std::uint8_t data[4] = {};
    std::uint32_t size = sizeof data;
    RegType type = RegType::None;
    if (registry.queryValue(key, field.valueName, &type, data, &size) != RegStatus::Ok) continue;
    // Only a whole DWORD is taken; anything else keeps the default.
    if (type != RegType::Dword || size != 4) continue;
    const std::uint32_t value = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    if (field.whole != nullptr) {
      limits.*field.whole = static_cast<int>(std::min<std::uint32_t>(value, 1u << 30));
    } else {
      limits.*field.fraction = value / divisor(field.scale);
    }
  }
  registry.closeKey(key);
  return limits;
}

}  // namespace sn
