// The analysis limits of this machine: the defaults of AnalysisLimits, each
// replaced by a DWORD value of the Analysis key where one is stored. The
// values are listed, with their units, in docs/image-analysis.md.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "imaging/analysis.h"

namespace sn {

constexpr const char* kAnalysisKey = "System\\CurrentControlSet\\Services\\Talpenic\\Analysis";

// One adjustable limit: its value name and how the stored DWORD maps onto it
// (shares and fractions are stored in hundredths, noise in tenths).
struct AnalysisLimitValue {
  const char* valueName;
  std::uint32_t defaultValue;  // as stored
};

// Every value the Analysis key may hold, with the default as it would be
// stored.
std::vector<AnalysisLimitValue> analysisLimitValues();

// Reads the key with read access; a missing key or value keeps the default,
// so a technician without write access gets the machine's limits too.
AnalysisLimits loadAnalysisLimits();

}  // namespace sn
