// The image analysis on the console: `check` (blank captures, the stored
// background, a finger capture), `analyse FILE` for a saved image, and the
// analysis that `test` prints after its verdict.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "imaging/analysis.h"
#include "tools/sndiag-cli/json_writer.h"

namespace sn {
class DiagnosticDialog;
}

namespace sn::cli {

class ConsoleView;

// One line per check: "  pass  Defect pixels: 0 pixels (at most 10 pixels)",
// with the detail after a dash; under a heading line.
void printAnalysis(std::ostream& out, const std::string& heading, const ImageAnalysis& analysis);
// {"kind": "empty sensor"|"finger", "fingerPresent", "coverage", "quality",
//  "passed", "defectRows": [row...], "defectColumns": [column...],
//  "defectPixels": [{row, column}...] (every position, where the checks'
//  details name the first few), "checks": [{key, title, figure, bound,
//  limit, [upperLimit], unit, passed, detail}]}
void writeAnalysis(JsonWriter& json, const ImageAnalysis& analysis);

struct AnalyseOptions {
  std::string file;
  std::optional<std::string> overlay;  // a .png to write the marked image to
  bool json = false;
};
// Exit status: 0 every check passed, 1 a check failed or a file could not be
// read or written.
int runAnalyse(const AnalyseOptions& options);

struct CheckOptions {
  bool blankOnly = false;
  bool json = false;
};
// Walks the technician through the full check on the dialog's selected
// sensor, capturing through the functional test: lift the finger (two blank
// captures), the stored background if there is one, place a finger (one
// capture). Waits for Enter before each step when `in` is a terminal.
// An empty-sensor step with a finger or an object on the sensor reports
// only "Nothing on the sensor" and asks to clear the sensor (in JSON, the
// stage's "advice"). Writes its members into `json` (an open object). True
// when every check passed and every capture succeeded.
bool runCheck(DiagnosticDialog& dialog, ConsoleView& view, JsonWriter& json, const CheckOptions& options,
              std::istream& in, bool interactive);

}  // namespace sn::cli
