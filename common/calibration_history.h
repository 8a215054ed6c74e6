// Each device's calibration history: one record per stored calibration (its
// time, the four values, the background image's figures and the program
// that stored it), kept in the registry beside the stored calibration and
// written in the same transaction, so a calibration and its record are
// stored together or not at all. The last kCalibrationHistoryLength records
// of a device are kept; docs/machine-root.md describes the layout.
//
// From the history, the drift of a sensor: a record whose discharge values,
// background mean or defect count moved from the median of the records
// before it by more than the machine's limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sn {

// One subkey per device, named as the last component of its HWSetting key
// (USB0, Parallel0, Device0); one REG_SZ value per record.
constexpr const char* kCalibrationHistoryKey = "System\\CurrentControlSet\\Services\\Talpenic\\CalibrationHistory";
constexpr std::size_t kCalibrationHistoryLength = 100;

// What the programs write as the storing program.
constexpr const char* kDialogProgramName = "SNDIAG";
constexpr const char* kConsoleProgramName = "sndiag-cli";

struct CalibrationHistoryRecord {
  std::uint32_t number = 0;  // set by the store: 1 for a device's first record, then counting up
  std::string time;          // UTC, ISO 8601: "2026-12-17T01:30:00Z"
  std::uint32_t optimalDT = 0;
  std::uint32_t optimalDC = 0;
  std::optional<std::uint32_t> oneToOneDT;
  std::optional<std::uint32_t> oneToOneDC;
  double backgroundMean = 0;    // grey levels, over every pixel
  double backgroundSpread = 0;  // grey levels, the pixels' standard deviation
  std::uint32_t backgroundDefects = 0;  // defect pixels, rows and columns of the empty-sensor checks
  std::string program;          // kDialogProgramName or kConsoleProgramName
};

// The REG_SZ text of a record (without its number, which names the value),
// and back. A text that lacks the time, OptimalDT, OptimalDC or a
// background figure, or holds a number that does not read whole, reads as
// nothing; fields it does not know are passed over.
std::string historyRecordText(const CalibrationHistoryRecord& record);
std::optional<CalibrationHistoryRecord> parseHistoryRecord(std::string_view text);

// The value name of record `number`: ten digits, so that the registry's
// name order is the records' order.
std::string historyValueName(std::uint32_t number);

// Appends the record to the device's history and drops the oldest beyond
// kCalibrationHistoryLength. Its number is one above the highest stored.
// REQUIRES: inside a registry transaction, which it leaves to the caller to
// commit or abandon. The record's number, or nothing when a write failed.
std::optional<std::uint32_t> appendCalibrationHistory(const std::string& device,
                                                      const CalibrationHistoryRecord& record);
// Removes record `number` of the device (a calibration rolled back after
// its commit); one that is not there counts as removed.
bool removeCalibrationHistoryRecord(const std::string& device, std::uint32_t number);

// The device's records, oldest first; a value that does not read as a
// record is passed over. Opens the key with read access only.
std::vector<CalibrationHistoryRecord> readCalibrationHistory(const std::string& device);
// The device name of a kind and index: the last component of its HWSetting
// key ("USB0"); empty when there is none.
std::string calibrationDeviceName(int kind, int deviceIndex);

// How far a record may lie from the median of the earlier ones before it
// counts as drift; stored as DWORD values of the dialog's settings key
// (docs/machine-root.md gives the defaults' reasons).
constexpr const char* kDriftSettingsKey = "System\\CurrentControlSet\\Services\\Talpenic\\Dialog";
struct DriftLimits {
  std::uint32_t dischargeTime = 10;    // OptimalDT: two steps of the search at the reference clock
  std::uint32_t dischargeCurrent = 0;  // OptimalDC: the search always ends at one current
  std::uint32_t backgroundMean = 15;   // grey levels
  std::uint32_t defects = 3;           // defect pixels, rows and columns
};
// Each limit from its value (DriftDischargeTime, DriftDischargeCurrent,
// DriftBackgroundMean, DriftDefects) when that is a DWORD; read access only.
DriftLimits loadDriftLimits();

// Records needed before a record's drift is judged.
constexpr std::size_t kDriftMinimumEarlierRecords = 3;

// One figure that moved beyond its limit.
struct DriftedFigure {
  std::string name;     // "OptimalDT", "OptimalDC", "BackgroundMean", "BackgroundDefects"
  double value = 0;
  double median = 0;    // of the earlier records
  std::uint32_t limit = 0;
};

// Per record, in the history's order: the figures that drifted (empty for
// none, and for a record with fewer than kDriftMinimumEarlierRecords before
// it).
std::vector<std::vector<DriftedFigure>> calibrationDrift(const std::vector<CalibrationHistoryRecord>& history,
                                                          const DriftLimits& limits);

// "OptimalDT 140 (median 120, limit 10)": one sentence part per figure.
std::string driftText(const std::vector<DriftedFigure>& drifted);

// The record's time as UTC ISO 8601 from seconds since 1970.
std::string utcTimeText(std::int64_t secondsSinceEpoch);
// The time now, as utcTimeText gives it.
std::string utcTimeNow();

}  // namespace sn
