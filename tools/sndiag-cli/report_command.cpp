/*
 * Gathers a service report through the diagnostic dialog, writes it into the command's JSON
 * output, saves it to an HTML or JSON file when a file is chosen, and prints a console summary.
 * runReport checks that the target file can be written before gatherServiceReport runs, then hands
 * the same ServiceReport to writeReport for the shared writer and either to a second writeReport
 * or to serviceReportHtml for the file. Each section's keys are written whether or not that part
 * was gathered, with absent values becoming null and a "missing" reason. writeHistory serializes
 * the calibration history section and is called from writeReport.
 */
#include "tools/sndiag-cli/report_command.h"

#include <strings.h>

#include <cstdio>
#include <iostream>

#include "diag/dialog.h"
#include "platform/write_check.h"
#include "report/service_report.h"
#include "tools/sndiag-cli/analysis_report.h"
#include "tools/sndiag-cli/doctor.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::cli {
namespace {

// Compares the tail of text to suffix without regard to case, so "Report.HTML" matches ".html";
// the length check comes first so the tail pointer never starts before the string.
bool endsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// A gathered part gets a null reason, and a part that was not gathered carries its reason string.
void writeMissing(JsonWriter& json, const ReportPart& part) {
  json.key("missing");
  if (part.gathered()) json.null(); else json.value(part.missing);
}

// An absent image is written as null; otherwise as an object with its size and the PNG bytes
// encoded as base64 text.
void writeImage(JsonWriter& json, const char* name, const std::optional<ReportImage>& image) {
  json.key(name);
  if (!image) {
    json.null();
    return;
  }
  json.beginObject().key("width").value(std::int64_t{image->width}).key("height").value(std::int64_t{image->height});
  json.key("mediaType").value("image/png").key("base64").value(base64Text(reportImagePng(*image))).endObject();
}

// An empty string stands for "no value" and becomes null, so an empty text cannot be told apart
// from an absent one.
void writeOptionalText(JsonWriter& json, const char* name, const std::string& text) {
  json.key(name);
  if (text.empty()) json.null(); else json.value(text);
}

// An analysis with no checks counts as not run and is written as null.
void writeAnalysisOrNull(JsonWriter& json, const char* name, const ImageAnalysis& analysis) {
  json.key(name);
  if (analysis.checks.empty()) json.null(); else writeAnalysis(json, analysis);
}

void writeDriverText(JsonWriter& json, const char* name, const DriverText& text) {
  json.key(name).beginObject();
  writeMissing(json, text);
  json.key("code").value(std::int64_t{text.code});
  // The driver's text goes to "text" only on success and to "error" only on a nonzero code; for
  // example, gathered with code 5 gives text null and error set. When the part was not gathered,
  // both are null.
  writeOptionalText(json, "text", text.gathered() && text.code == 0 ? text.text : "");
  writeOptionalText(json, "error", text.gathered() && text.code != 0 ? text.text : "");
  writeOptionalText(json, "likelyCause", text.likelyCause);
  json.endObject();
}

// Writes one object whose key order is fixed; the closing endObject for the object opened here
// comes after gatherSeconds at the end.
void writeReport(JsonWriter& json, const ServiceReport& r) {
  json.beginObject().key("created").value(r.createdUtc).key("program").value(r.program);
  json.key("programVersion").value(r.programVersion).key("withFinger").value(r.withFinger);
  json.key("machineRoot").value(r.machineRoot).key("windows").value(r.windows);
  json.key("sensor");
  // The sensor object is written only when no reason for its absence is recorded; otherwise sensor
  // is null and sensorMissing carries the reason.
  if (r.sensorMissing.empty()) {
    json.beginObject().key("row").value(std::int64_t{r.row}).key("text").value(r.sensor);
    json.key("kind").value(std::int64_t{r.kind}).key("kindName").value(r.kindName);
    json.key("deviceIndex").value(std::int64_t{r.deviceIndex}).endObject();
  } else {
    json.null();
  }
  writeOptionalText(json, "sensorMissing", r.sensorMissing);
  json.key("diagnosis").beginObject();
  writeDiagnosis(json, r.diagnosis);
  json.key("text").value(r.diagnosisText).endObject();
  writeDriverText(json, "driverFiles", r.driverFiles);
  writeDriverText(json, "productId", r.productId);

  const ReportTest& t = r.test;
  json.key("test").beginObject();
  writeMissing(json, t);
  json.key("passed").value(t.passed);
  writeOptionalText(json, "failedStep", t.failedStep);
  json.key("code").value(std::int64_t{t.code});
  writeOptionalText(json, "error", t.error);
  writeOptionalText(json, "likelyCause", t.likelyCause);
  json.key("fingerPresent").value(t.fingerPresent);
  writeAnalysisOrNull(json, "analysis", t.analysis);
  writeImage(json, "image", t.image);
  writeImage(json, "overlay", t.overlay);
  writeOptionalText(json, "imageWithheld", t.imageWithheld);
  json.endObject();

  json.key("blankCaptures").beginObject();
  writeMissing(json, r.blank);
  writeAnalysisOrNull(json, "analysis", r.blank.analysis);
  writeImage(json, "image", r.blank.image);
  writeImage(json, "overlay", r.blank.overlay);
  json.endObject();

  const ReportBackground& b = r.background;
  json.key("background").beginObject();
  writeMissing(json, b);
  json.member("OptimalDT", b.optimalDT).member("OptimalDC", b.optimalDC);
  json.member("OneToOneDT", b.oneToOneDT).member("OneToOneDC", b.oneToOneDC);
  writeOptionalText(json, "BackgroundImage", b.file);
  writeOptionalText(json, "fileProblem", b.fileProblem);
  writeAnalysisOrNull(json, "analysis", b.analysis);
  writeImage(json, "image", b.image);
  writeImage(json, "overlay", b.overlay);
  writeOptionalText(json, "imageWithheld", b.imageWithheld);
  json.endObject();

  json.key("history").beginObject();
  writeMissing(json, r.history);
  // The history section shares writeHistory, and its keys sit beside "missing" in the same object.
  writeHistory(json, r.history.device, r.history.limits, r.history.records, r.history.drift);
  json.endObject();

  json.key("versions").beginArray();
  for (const ReportFileVersion& v : r.versions) {
    json.beginObject().key("package").value(v.kind).key("role").value(v.role).key("file").value(v.file);
    writeOptionalText(json, "version", v.version);
    json.endObject();
  }
  json.endArray();

  json.key("debugLog").beginObject();
  writeMissing(json, r.debugLog);
  // Log lines are written as kept in the report, and truncated tells whether more existed.
  json.key("path").value(r.debugLog.path).key("lines").beginArray();
  for (const std::string& line : r.debugLog.lines) json.value(line);
  json.endArray().key("truncated").value(r.debugLog.truncated).endObject();
  json.key("gatherSeconds").value(r.gatherSeconds).endObject();
}

// The report's summary, a line per part, and whether the finger is in it.
void printSummary(const ServiceReport& r) {
  // The fingerprint line is added after the gathered summary lines, so it always prints last.
  std::vector<ReportSummaryLine> lines = serviceReportSummary(r);
  lines.push_back({"Fingerprint image", ReportSummaryLine::State::Plain,
                   r.withFinger ? "included" : "not included (--with-finger includes it)"});
  for (const ReportSummaryLine& line : lines) {
    // A driver's text of several lines keeps its further lines under the first.
    std::string indented;
    // Each newline gains four spaces after it, so "a\nb" prints as "a" followed by "    b" beneath
    // it.
    for (const char c : line.text) indented += c == '\n' ? std::string("\n    ") : std::string(1, c);
    std::cout << "  " << line.part << ": " << indented << "\n";
  }
  std::cout << std::flush;
}

}  // namespace

// Matches without regard to case, so "out.JSON" and "page.Htm" qualify while "out.txt" does not.
bool isReportFileName(const std::string& path) {
  return endsWith(path, ".html") || endsWith(path, ".htm") || endsWith(path, ".json");
}

// Returns 2 when the default file cannot be written and nothing is gathered, 1 when the report was
// gathered but the file write failed, and 0 otherwise.
int runReport(DiagnosticDialog& dialog, JsonWriter& json, const ReportCommandOptions& options) {
  ServiceReportOptions gather;
  gather.withFinger = options.withFinger;
  gather.program = kConsoleProgramName;
#ifdef SN_PROGRAM_VERSION
  gather.programVersion = SN_PROGRAM_VERSION;
#endif
  // The default file is checked, as a given one is, before any sensor is touched.
  std::optional<std::string> output = options.output;
  // A default file is chosen only when neither an output file nor JSON mode is requested; in JSON
  // mode without a file, nothing is saved.
  if (!output && !options.json) {
    // Without --output: the working folder.
    output = serviceReportFileName(dialog, utcTimeNow());
    if (const std::string problem = platform::writeTargetProblem(*output); !problem.empty()) {
      std::cerr << "sndiag-cli: " << *output << " cannot be written: " << problem << "; nothing was done." << std::endl;
      // Both keys are still written so the JSON output has the same shape when the command stops
      // early.
      json.key("report").null().key("output").null();
      return 2;  // as a given --output that cannot be written
    }
  }
  const ServiceReport report = gatherServiceReport(dialog, gather);
  json.key("report");
  writeReport(json, report);

  bool written = true;
  std::size_t bytes = 0;
  if (output) {
    std::string text;
    // A ".json" name gets a fresh writer so the file holds only the report plus a trailing
    // newline; any other name, ".htm" included, gets HTML.
    if (endsWith(*output, ".json")) {
      JsonWriter file;
      writeReport(file, report);
      text = file.text() + "\n";
    } else {
      text = serviceReportHtml(report);
    }
    bytes = text.size();
    written = writeFileWhole(*output, std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!written) {
      // The target is checked again to explain the failure; when that finds no problem, a generic
      // reason is printed instead.
      const std::string reason = platform::writeTargetProblem(*output);
      std::cerr << "sndiag-cli: the report could not be written to " << *output << ": "
                << (reason.empty() ? "the file could not be written whole" : reason) << std::endl;
    }
  }
  json.key("output");
  if (output && written) json.value(*output); else json.null();
  // Bytes is reported as 0 whenever the file was not written.
  json.key("bytes").value(static_cast<std::int64_t>(written ? bytes : 0));
  // Outside JSON mode, output is always set at this point because a default name was chosen above.
  if (!options.json && written) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", report.gatherSeconds);
    // Sizes are rounded up to whole KiB: 1025 bytes gives (1025 + 1023) / 1024 = 2, and 0 bytes
    // gives 0.
    std::cout << "Service report written to " << *output << " (" << (bytes + 1023) / 1024 << " KiB, gathered in "
              << seconds << " s):\n";
    printSummary(report);
  }
  return written ? 0 : 1;
}

// drift is indexed in step with records, so it needs at least as many entries as records has.
void writeHistory(JsonWriter& json, const std::string& device, const DriftLimits& limits,
                  const std::vector<CalibrationHistoryRecord>& records,
                  const std::vector<std::vector<DriftedFigure>>& drift) {
  // The drift limits are written as whole numbers under the same calibration names used in the
  // background section.
  json.key("device").value(device).key("driftLimits").beginObject();
  json.key("OptimalDT").value(std::int64_t{limits.dischargeTime});
  json.key("OptimalDC").value(std::int64_t{limits.dischargeCurrent});
  json.key("BackgroundMean").value(std::int64_t{limits.backgroundMean});
  json.key("BackgroundDefects").value(std::int64_t{limits.defects});
  json.endObject().key("records").beginArray();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CalibrationHistoryRecord& r = records[i];
    json.beginObject().key("number").value(std::int64_t{r.number}).key("time").value(r.time);
    json.key("OptimalDT").value(std::int64_t{r.optimalDT}).key("OptimalDC").value(std::int64_t{r.optimalDC});
    json.member("OneToOneDT", r.oneToOneDT).member("OneToOneDC", r.oneToOneDC);
    json.key("backgroundMean").value(r.backgroundMean).key("backgroundSpread").value(r.backgroundSpread);
    json.key("backgroundDefects").value(std::int64_t{r.backgroundDefects}).key("program").value(r.program);
    // drift is true when at least one figure of that record drifted, and drifted lists each such
    // figure with its value, median and limit.
    json.key("drift").value(!drift[i].empty()).key("drifted").beginArray();
    for (const DriftedFigure& figure : drift[i]) {
      json.beginObject().key("figure").value(figure.name).key("value").value(figure.value);
      json.key("median").value(figure.median).key("limit").value(std::int64_t{figure.limit}).endObject();
    }
    json.endArray().endObject();
  }
  json.endArray();
}

}  // namespace sn::cli
