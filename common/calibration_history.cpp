#include "common/calibration_history.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/hwsetting.h"
#include "platform/registry.h"

namespace sn {

namespace {

constexpr int kPathChars = 256;
constexpr std::size_t kValueNameDigits = 10;
constexpr char kFieldSeparator = ';';

std::string historyKeyOf(const std::string& device) { return std::string(kCalibrationHistoryKey) + "\\" + device; }

// Figures are written with one decimal and a point whatever the locale, so
// a record reads back the same on every machine.
std::string decimal(double value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return std::string(text, end.ptr);
}

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const std::from_chars_result end = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end.ec != std::errc() || end.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The record numbers of the device's values, ascending; other value names
// are passed over.
std::optional<std::uint32_t> recordNumber(const std::string& valueName) {
  if (valueName.size() != kValueNameDigits) return std::nullopt;
  return number<std::uint32_t>(valueName);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

std::string historyValueName(std::uint32_t number) {
  char name[kValueNameDigits + 1];
  std::snprintf(name, sizeof name, "%010u", static_cast<unsigned>(number));
  return name;
}

std::string historyRecordText(const CalibrationHistoryRecord& record) {
  std::string text = "Time=" + record.time;
  const auto field = [&text](const char* name, const std::string& value) {
    text += kFieldSeparator;
    text += name;
    text += '=';
    text += value;
  };
  field("OptimalDT", std::to_string(record.optimalDT));
  field("OptimalDC", std::to_string(record.optimalDC));
  if (record.oneToOneDT) field("OneToOneDT", std::to_string(*record.oneToOneDT));
  if (record.oneToOneDC) field("OneToOneDC", std::to_string(*record.oneToOneDC));
  field("BackgroundMean", decimal(record.backgroundMean));
  field("BackgroundSpread", decimal(record.backgroundSpread));
  field("BackgroundDefects", std::to_string(record.backgroundDefects));
  field("Program", record.program);
  return text;
}

std::optional<CalibrationHistoryRecord> parseHistoryRecord(std::string_view text) {
  CalibrationHistoryRecord record;
  bool time = false, dt = false, dc = false, mean = false, spread = false, defects = false;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(kFieldSeparator), text.size());
    const std::string_view field = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, equals);
    const std::string_view value = field.substr(equals + 1);
    const auto whole = [&value](std::uint32_t* out) {
      const std::optional<std::uint32_t> read = number<std::uint32_t>(value);
      if (read) *out = *read;
      return read.has_value();
    };
    const auto figure = [&value](double* out) {
      const std::optional<double> read = number<double>(value);
      if (read && std::isfinite(*read)) *out = *read;
      return read.has_value() && std::isfinite(*read);
    };
    std::uint32_t oneToOne = 0;
    if (name == "Time") {
      record.time = std::string(value);
      time = !value.empty();
    } else if (name == "OptimalDT") {
      if (!(dt = whole(&record.optimalDT))) return std::nullopt;
    } else if (name == "OptimalDC") {
      if (!(dc = whole(&record.optimalDC))) return std::nullopt;
    } else if (name == "OneToOneDT") {
      if (!whole(&oneToOne)) return std::nullopt;
      record.oneToOneDT = oneToOne;
    } else if (name == "OneToOneDC") {
      if (!whole(&oneToOne)) return std::nullopt;
      record.oneToOneDC = oneToOne;
    } else if (name == "BackgroundMean") {
      if (!(mean = figure(&record.backgroundMean))) return std::nullopt;
    } else if (name == "BackgroundSpread") {
      if (!(spread = figure(&record.backgroundSpread))) return std::nullopt;
    } else if (name == "BackgroundDefects") {
      if (!(defects = whole(&record.backgroundDefects))) return std::nullopt;
    } else if (name == "Program") {
      record.program = std::string(value);
    }
  }
  if (!(time && dt && dc && mean && spread && defects)) return std::nullopt;
  return record;
}

std::optional<std::uint32_t> appendCalibrationHistory(const std::string& device,
                                                      const CalibrationHistoryRecord& record) {
  platform::Registry& registry = platform::registry();
  const std::string key = historyKeyOf(device);
  platform::RegKey handle = 0;
  if (registry.createKey(key, &handle) != platform::RegStatus::Ok) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  std::string name;
  platform::RegType type{};
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; registry.enumValue(handle, i, &name, &type, &data) == platform::RegStatus::Ok; ++i) {
    if (const std::optional<std::uint32_t> n = recordNumber(name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  // A history whose numbers ran out starts again rather than refuse the calibration.
  const std::uint32_t next = numbers.empty() || numbers.back() == UINT32_MAX ? 1 : numbers.back() + 1;
  if (next == 1) {
    for (std::uint32_t n : numbers) {
      if (registry.deleteValue(handle, historyValueName(n)) != platform::RegStatus::Ok) {
        registry.closeKey(handle);
        return std::nullopt;
      }
    }
    numbers.clear();
  }
  const std::string text = historyRecordText(record);
  bool written = registry.setValue(handle, historyValueName(next), platform::RegType::Sz,
                                   reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<std::uint32_t>(text.size())) == platform::RegStatus::Ok;
  // The oldest go once the new record is in: the kept ones are the last
  // kCalibrationHistoryLength of the device, this one included.
  const std::size_t drop = numbers.size() + 1 > kCalibrationHistoryLength ? numbers.size() + 1 - kCalibrationHistoryLength : 0;
  for (std::size_t i = 0; written && i < drop; ++i) {
    written = registry.deleteValue(handle, historyValueName(numbers[i])) == platform::RegStatus::Ok;
  }
  registry.closeKey(handle);
  return written ? std::optional(next) : std::nullopt;
}

bool removeCalibrationHistoryRecord(const std::string& device, std::uint32_t number) {
  return deleteRegistryValue(HKEY_LOCAL_MACHINE_ROOT, historyKeyOf(device).c_str(), historyValueName(number).c_str()) !=
         0;
}

std::vector<CalibrationHistoryRecord> readCalibrationHistory(const std::string& device) {
  std::vector<CalibrationHistoryRecord> history;
  if (device.empty()) return history;
  platform::Registry& registry = platform::registry();
  platform::RegKey handle = 0;
  if (registry.openKey(historyKeyOf(device), platform::RegAccess::Read, &handle) != platform::RegStatus::Ok) {
    return history;
  }
  std::string name;
  platform::RegType type{};
  std::vector<std::uint8_t> data;
  registry.snapshot([&] {
    for (std::uint32_t i = 0; registry.enumValue(handle, i, &name, &type, &data) == platform::RegStatus::Ok; ++i) {
      const std::optional<std::uint32_t> n = recordNumber(name);
      if (!n || type != platform::RegType::Sz) continue;
      std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      // A terminator, where a writer stored one, ends the text.
      text = text.substr(0, text.find('\0'));
      if (std::optional<CalibrationHistoryRecord> record = parseHistoryRecord(text)) {
        record->number = *n;
        history.push_back(std::move(*record));
      }
    }
    return platform::RegStatus::Ok;
  });
  registry.closeKey(handle);
  std::sort(history.begin(), history.end(),
            [](const CalibrationHistoryRecord& a, const CalibrationHistoryRecord& b) { return a.number < b.number; });
  return history;
}

std::string calibrationDeviceName(int kind, int deviceIndex) {
  char key[kPathChars];
  if (!buildHwSettingKey(kind, deviceIndex, key, kPathChars)) return {};
  const char* device = std::strrchr(key, '\\');
  return device != nullptr ? device + 1 : key;
}

DriftLimits loadDriftLimits() {
  DriftLimits limits;
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  if (registry.openKey(kDriftSettingsKey, platform::RegAccess::Read, &key) != platform::RegStatus::Ok) return limits;
  const std::pair<const char*, std::uint32_t*> values[] = {{"DriftDischargeTime", &limits.dischargeTime},
                                                           {"DriftDischargeCurrent", &limits.dischargeCurrent},
                                                           {"DriftBackgroundMean", &limits.backgroundMean},
                                                           {"DriftDefects", &limits.defects}};
  for (const auto& [name, limit] : values) {
    std::uint8_t data[4] = {};
    std::uint32_t size = sizeof data;
    platform::RegType type = platform::RegType::None;
    // Only a whole DWORD is taken; anything else keeps the default.
    if (registry.queryValue(key, name, &type, data, &size) != platform::RegStatus::Ok || type != platform::RegType::Dword ||
        size != 4) {
      continue;
    }
    *limit = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
             static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  }
  registry.closeKey(key);
  return limits;
}

std::vector<std::vector<DriftedFigure>> calibrationDrift(const std::vector<CalibrationHistoryRecord>& history,
                                                          const DriftLimits& limits) {
  struct Figure {
    const char* name;
    double (*of)(const CalibrationHistoryRecord&);
    std::uint32_t limit;
  };
  const Figure figures[] = {
      {"OptimalDT", [](const CalibrationHistoryRecord& r) { return double(r.optimalDT); }, limits.dischargeTime},
      {"OptimalDC", [](const CalibrationHistoryRecord& r) { return double(r.optimalDC); }, limits.dischargeCurrent},
      {"BackgroundMean", [](const CalibrationHistoryRecord& r) { return r.backgroundMean; }, limits.backgroundMean},
      {"BackgroundDefects", [](const CalibrationHistoryRecord& r) { return double(r.backgroundDefects); },
       limits.defects},
  };
  std::vector<std::vector<DriftedFigure>> drift(history.size());
  for (std::size_t i = kDriftMinimumEarlierRecords; i < history.size(); ++i) {
    for (const Figure& figure : figures) {
      std::vector<double> earlier;
      for (std::size_t j = 0; j < i; ++j) earlier.push_back(figure.of(history[j]));
      const double middle = median(std::move(earlier));
      const double value = figure.of(history[i]);
      if (std::fabs(value - middle) > figure.limit) drift[i].push_back({figure.name, value, middle, figure.limit});
    }
  }
  return drift;
}

std::string driftText(const std::vector<DriftedFigure>& drifted) {
  std::string text;
  for (const DriftedFigure& figure : drifted) {
    if (!text.empty()) text += ", ";
    const bool whole = figure.name != "BackgroundMean";
    const auto show = [whole](double value) {
      return whole && value == std::floor(value) ? std::to_string(static_cast<long long>(value)) : decimal(value);
    };
    text += figure.name + " " + show(figure.value) + " (median " + show(figure.median) + ", limit " +
            std::to_string(figure.limit) + ")";
  }
  return text;
}

std::string utcTimeText(std::int64_t secondsSinceEpoch) {
  using namespace std::chrono;
  const sys_seconds at{seconds{secondsSinceEpoch}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string utcTimeNow() {
  return utcTimeText(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace sn
