// `sndiag-cli report`: the service report of the selected sensor, written as
// one HTML page (or its JSON) and summed up on the console; and the JSON of
// a calibration history, which `history` prints too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "tools/sndiag-cli/json_writer.h"

namespace sn {
class DiagnosticDialog;
}

namespace sn::cli {

struct ReportCommandOptions {
  std::optional<std::string> output;  // .html/.htm or .json; none: the default name, or only --json
  bool json = false;
  bool withFinger = false;
};

// Whether `path` names a report file the command can write: .html, .htm or .json.
bool isReportFileName(const std::string& path);

// Gathers and writes the report; its members go into `json` (an open
// object): "report", "output", "bytes". 0 when the report was written (or,
// with --json and no --output, printed), 1 when its file could not be, 2
// when the default file's folder takes no new file (nothing is gathered).
int runReport(DiagnosticDialog& dialog, JsonWriter& json, const ReportCommandOptions& options);

// "device", "driftLimits" and "records" of a history, each record with its
// drift, into an open object.
void writeHistory(JsonWriter& json, const std::string& device, const DriftLimits& limits,
                  const std::vector<CalibrationHistoryRecord>& records,
                  const std::vector<std::vector<DriftedFigure>>& drift);

}  // namespace sn::cli
