// The service report as one HTML page. Everything the page shows is inside
// it: the styles, the images as data: URLs of PNG files and the history's
// plot as inline SVG. It has no script and refers to nothing outside itself,
// so it opens offline, in a ticket system's viewer or on paper alike.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "report/service_report.h"

namespace sn {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control bytes a log line may carry would make the page invalid.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += "&#xFFFD;";
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string number(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 10.5pt; color: #1b1b1b; margin: 2em auto;
       max-width: 62em; padding: 0 1.5em; line-height: 1.4; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; border-bottom: 2px solid #3a5a80; padding-bottom: 0.15em; margin-top: 1.8em; }
h3 { font-size: 1em; margin: 1em 0 0.4em; }
table { border-collapse: collapse; margin: 0.4em 0 0.8em; }
th, td { border: 1px solid #c8ccd2; padding: 0.25em 0.55em; text-align: left; vertical-align: top; }
th { background: #eef1f5; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
pre { background: #f6f7f9; border: 1px solid #d9dde3; padding: 0.6em 0.8em; white-space: pre-wrap;
      word-break: break-word; font-size: 0.88em; }
.meta td:first-child { font-weight: 600; background: #f6f7f9; }
.ok { color: #176c2c; font-weight: 600; }
.bad { color: #b3261e; font-weight: 600; }
.warn { color: #8a5a00; font-weight: 600; }
.note { background: #fff8e1; border-left: 4px solid #e0a800; padding: 0.45em 0.8em; margin: 0.5em 0; }
.missing { background: #fdecea; border-left: 4px solid #b3261e; padding: 0.45em 0.8em; margin: 0.5em 0; }
.cause { background: #eef4fb; border-left: 4px solid #3a5a80; padding: 0.45em 0.8em; margin: 0.5em 0;
         white-space: pre-wrap; }
figure { display: inline-block; margin: 0.3em 1.2em 0.6em 0; vertical-align: top; }
figure img { border: 1px solid #9aa3ad; image-rendering: pixelated; }
figcaption { font-size: 0.85em; color: #4a4f57; max-width: 300px; }
svg text { font-family: "DejaVu Sans", Arial, sans-serif; }
.plots { display: flex; flex-wrap: wrap; gap: 0.8em 1.4em; margin: 0.6em 0; }
.plots svg { border: 1px solid #d9dde3; }
table.history { font-size: 0.85em; }
table.checks td:nth-child(3), table.checks td:nth-child(4) { white-space: nowrap; }
table.history td:nth-child(2) { white-space: nowrap; }
footer { margin-top: 2.5em; font-size: 0.85em; color: #5a6068; }
@media print {
  body { margin: 0; max-width: none; font-size: 9.5pt; }
  section { break-inside: avoid-page; }
  h2 { break-after: avoid; }
  pre { white-space: pre-wrap; }
}
)";

class Page {
 public:
  std::ostringstream out;

  void missing(const std::string& why) { out << "<p class=\"missing\">" << escaped(why) << "</p>\n"; }
  void note(const std::string& text) { out << "<p class=\"note\">" << escaped(text) << "</p>\n"; }
  void cause(const std::string& text) {
    // The text says "Likely cause: ..." and "What to do: ..." itself.
    if (!text.empty()) out << "<div class=\"cause\">" << escaped(text) << "</div>\n";
  }
  void image(const ReportImage& image, const std::string& caption) {
    out << "<figure><img alt=\"" << escaped(caption) << "\" width=\"" << image.width << "\" height=\"" << image.height
        << "\" src=\"data:image/png;base64," << base64Text(reportImagePng(image)) << "\"><figcaption>"
        << escaped(caption) << "</figcaption></figure>\n";
  }
  void verdict(bool passed, const char* good, const char* bad) {
    out << "<span class=\"" << (passed ? "ok" : "bad") << "\">" << (passed ? good : bad) << "</span>";
  }
  void checks(const ImageAnalysis& analysis) {
    if (analysis.checks.empty()) return;
    out << "<table class=\"checks\"><tr><th>Check</th><th>Result</th><th>Figure</th><th>Limit</th><th>Detail</th></tr>\n";
    for (const AnalysisCheck& check : analysis.checks) {
      out << "<tr><td>" << escaped(check.title) << "</td><td>";
      verdict(check.passed, "pass", "FAIL");
      out << "</td><td class=\"num\">" << escaped(formatFigure(check)) << "</td><td>" << escaped(formatLimit(check))
          << "</td><td>" << escaped(check.detail) << "</td></tr>\n";
    }
    out << "</table>\n";
  }
};

const char* severityClass(Severity severity) {
  switch (severity) {
    case Severity::Problem: return "bad";
    case Severity::Warning: return "warn";
    case Severity::Info: return "";
  }
  return "";
}

void findingRows(Page& page, const std::string& scope, const std::vector<Finding>& findings, bool& any) {
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Info) continue;
    any = true;
    page.out << "<tr><td>" << escaped(scope) << "</td><td class=\"" << severityClass(finding.severity) << "\">"
             << severityName(finding.severity) << "</td><td><code>" << escaped(finding.code) << "</code></td><td>"
             << escaped(finding.text) << "</td><td>" << escaped(finding.advice) << "</td></tr>\n";
  }
}

void summary(Page& page, const ServiceReport& r) {
  page.out << "<section><h2>Summary</h2><table>\n";
  for (const ReportSummaryLine& line : serviceReportSummary(r)) {
    const char* style = line.state == ReportSummaryLine::State::Good  ? "ok"
                        : line.state == ReportSummaryLine::State::Bad ? "bad"
                        : line.state == ReportSummaryLine::State::NotJudged ? "warn"
                                                                            : "";
    page.out << "<tr><th>" << line.part << "</th><td class=\"" << style << "\">" << escaped(line.text)
             << "</td></tr>\n";
  }
  page.out << "</table></section>\n";
}

void diagnosisSection(Page& page, const ServiceReport& r) {
  page.out << "<section><h2>Diagnosis</h2>\n";
  page.out << "<table><tr><th>Scope</th><th>Severity</th><th>Code</"
              "th><th>Finding</th><th>What to do</th></tr>\n";
  bool any = false;
  findingRows(page, "machine", r.diagnosis.machine.findings, any);
  for (const KindReport& kind : r.diagnosis.kinds) findingRows(page, kind.name, kind.findings, any);
  findingRows(page, "default row", r.diagnosis.selection, any);
  findingRows(page, "dialog", r.diagnosis.dialog, any);
  if (!any) page.out << "<tr><td colspan=\"5\">No problem and no warning.</td></tr>\n";
  page.out << "</table>\n<h3>The whole diagnosis</h3>\n<pre>" << escaped(r.diagnosisText) << "</pre></section>\n";
}

void driverTextSection(Page& page, const char* title, const DriverText& text) {
  page.out << "<h3>" << title << "</h3>\n";
  if (!text.gathered()) return page.missing(text.missing);
  if (text.code == 0) {
    page.out << "<pre>" << escaped(text.text) << "</pre>\n";
    return;
  }
  page.missing("The driver reported a failure (code " + std::to_string(text.code) + "): " + text.text);
  page.cause(text.likelyCause);
}

void testSection(Page& page, const ServiceReport& r) {
  page.out << "<section><h2>Test</h2>\n";
  const ReportTest& test = r.test;
  if (!test.gathered()) {
    page.missing(test.missing);
  } else if (!test.passed) {
    page.out << "<p>";
    page.verdict(false, "", "Failed");
    page.out << " at the " << escaped(test.failedStep) << " (code " << test.code << "): " << escaped(test.error)
             << "</p>\n";
    page.cause(test.likelyCause);
  } else {
    page.out << "<p>";
    page.verdict(true, "Passed", "");
    page.out << ": reset, the stored one-to-one values and one whole image of " << test.analysis.width << " x "
             << test.analysis.height << " pixels. "
             << (test.fingerPresent ? "A finger lay on the sensor" : "Nothing lay on the sensor") << "; coverage "
             << number(test.analysis.coverage * 100, 0) << " %";
    if (test.fingerPresent) page.out << ", quality score " << test.analysis.quality;
    page.out << ".</p>\n";
    page.checks(test.analysis);
    if (test.image) page.image(*test.image, "The captured image");
    if (test.overlay) page.image(*test.overlay, "Defects in red, the finger area tinted blue");
    if (!test.imageWithheld.empty()) page.note(test.imageWithheld);
  }
  page.out << "<h3>Blank captures</h3>\n";
  if (!r.blank.gathered()) {
    page.missing(r.blank.missing);
  } else {
    page.out << "<p>Two captures of the empty sensor, judged by the "
                "empty-sensor checks.</p>\n";
    page.checks(r.blank.analysis);
    if (r.blank.image) page.image(*r.blank.image, "The first blank capture");
    if (r.blank.overlay) page.image(*r.blank.overlay, "Its defect pixels, rows and columns in red");
  }
  page.out << "</section>\n";
}

void backgroundSection(Page& page, const ServiceReport& r) {
  const ReportBackground& b = r.background;
  page.out << "<section><h2>Stored calibration and background</h2>\n";
  if (!b.gathered()) {
    page.missing(b.missing);
    page.out << "</section>\n";
    return;
  }
  const auto value = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "(not stored)"; };
  page.out << "<table class=\"meta\"><tr><td>OptimalDT</td><td>" << value(b.optimalDT)
           << "</td></tr><tr><td>OptimalDC</td><td>" << value(b.optimalDC) << "</td></tr><tr><td>OneToOneDT</td><td>"
           << value(b.oneToOneDT) << "</td></tr><tr><td>OneToOneDC</td><td>" << value(b.oneToOneDC)
           << "</td></tr><tr><td>BackgroundImage</td><td>" << escaped(b.file.empty() ? "(not stored)" : b.file)
           << "</td></tr></table>\n";
  if (!b.fileProblem.empty()) {
    page.missing(b.fileProblem);
  } else {
    page.checks(b.analysis);
    if (b.image) page.image(*b.image, "The stored background");
    if (b.overlay) page.image(*b.overlay, "Its defect pixels, rows and columns in red");
    if (!b.imageWithheld.empty()) page.note(b.imageWithheld);
  }
  page.out << "</section>\n";
}

// One small plot per figure over the records, in order; a drifted record's
// point is red and larger.
void plot(Page& page, const ReportHistory& h, const char* title, const char* figureName, int decimals,
          double (*figure)(const CalibrationHistoryRecord&)) {
  constexpr int kWidth = 360, kHeight = 150, kLeft = 48, kRight = 12, kTop = 22, kBottom = 26;
  const std::size_t n = h.records.size();
  double low = figure(h.records.front()), high = low;
  for (const CalibrationHistoryRecord& r : h.records) {
    low = std::min(low, figure(r));
    high = std::max(high, figure(r));
  }
  const double pad = std::max((high - low) * 0.1, 1.0);
  // Every figure is a count or a level: the axis does not go below zero.
  low = std::max(low - pad, 0.0);
  high += pad;
  // A whole-number axis keeps whole numbers at its middle tick too.
  if (decimals == 0 && std::fmod(high - low, 2.0) == 1.0) high += 1;
  const auto x = [&](std::size_t i) {
    return kLeft + (n == 1 ? (kWidth - kLeft - kRight) / 2.0
                           : static_cast<double>(i) * (kWidth - kLeft - kRight) / static_cast<double>(n - 1));
  };
  const auto y = [&](double v) { return kTop + (high - v) * (kHeight - kTop - kBottom) / (high - low); };
  std::ostringstream& o = page.out;
  o << "<svg width=\"" << kWidth << "\" height=\"" << kHeight << "\" viewBox=\"0 0 " << kWidth << " " << kHeight
    << "\" role=\"img\" aria-label=\"" << title << "\">\n";
  o << "<rect x=\"0\" y=\"0\" width=\"" << kWidth << "\" height=\"" << kHeight << "\" fill=\"#ffffff\"/>\n";
  o << "<text x=\"" << kLeft << "\" y=\"14\" font-size=\"12\" font-weight=\"bold\">" << title << "</text>\n";
  for (int tick = 0; tick <= 2; ++tick) {
    const double v = low + (high - low) * tick / 2.0;
    o << "<line x1=\"" << kLeft << "\" x2=\"" << kWidth - kRight << "\" y1=\"" << number(y(v)) << "\" y2=\""
      << number(y(v)) << "\" stroke=\"#dde1e6\"/>\n";
    o << "<text x=\"" << kLeft - 4 << "\" y=\"" << number(y(v) + 4) << "\" font-size=\"10\" text-anchor=\"end\">"
      << number(v, decimals) << "</text>\n";
  }
  // The first and the last record, by number and day.
  const auto label = [](const CalibrationHistoryRecord& c) {
    return "No. " + std::to_string(c.number) + ", " + escaped(c.time.substr(0, 10));
  };
  if (n == 1) {
    o << "<text x=\"" << number(x(0)) << "\" y=\"" << kHeight - 6 << "\" font-size=\"10\" text-anchor=\"middle\">"
      << label(h.records.front()) << "</text>\n";
  } else {
    o << "<text x=\"" << kLeft << "\" y=\"" << kHeight - 6 << "\" font-size=\"10\">" << label(h.records.front())
      << "</text><text x=\"" << kWidth - kRight << "\" y=\"" << kHeight - 6
      << "\" font-size=\"10\" text-anchor=\"end\">" << label(h.records.back()) << "</text>\n";
  }
  o << "<polyline fill=\"none\" stroke=\"#3a5a80\" stroke-width=\"1.5\" "
       "points=\"";
  for (std::size_t i = 0; i < n; ++i) o << (i ? " " : "") << number(x(i)) << "," << number(y(figure(h.records[i])));
  o << "\"/>\n";
  for (std::size_t i = 0; i < n; ++i) {
    const bool drifted =
        std::any_of(h.drift[i].begin(), h.drift[i].end(), [&](const DriftedFigure& d) { return d.name == figureName; });
    o << "<circle cx=\"" << number(x(i)) << "\" cy=\"" << number(y(figure(h.records[i]))) << "\" r=\""
      << (drifted ? 4.5 : 2.5) << "\" fill=\"" << (drifted ? "#b3261e" : "#3a5a80") << "\"><title>No. "
      << h.records[i].number << ", " << escaped(h.records[i].time) << ": " << number(figure(h.records[i]))
      << (drifted ? " (drift)" : "") << "</title></circle>\n";
  }
  o << "</svg>\n";
}

void historySection(Page& page, const ServiceReport& r) {
  const ReportHistory& h = r.history;
  page.out << "<section><h2>Calibration history</h2>\n";
  if (!h.gathered()) {
    page.missing(h.missing);
    page.out << "</section>\n";
    return;
  }
  page.out << "<p>" << h.records.size() << " calibration" << (h.records.size() == 1 ? "" : "s") << " of "
           << escaped(h.device)
           << ", oldest first. A record drifts when a figure lies further than "
              "its limit from "
           << "the median of at least " << kDriftMinimumEarlierRecords << " earlier records (limits: OptimalDT "
           << h.limits.dischargeTime << ", OptimalDC " << h.limits.dischargeCurrent << ", background mean "
           << h.limits.backgroundMean << ", defects " << h.limits.defects
           << "). Drifted points are red.</p>\n<div class=\"plots\">";
  plot(page, h, "OptimalDT", "OptimalDT", 0, [](const CalibrationHistoryRecord& c) { return double(c.optimalDT); });
  plot(page, h, "OptimalDC", "OptimalDC", 0, [](const CalibrationHistoryRecord& c) { return double(c.optimalDC); });
  plot(page, h, "Background mean (grey levels)", "BackgroundMean", 1,
       [](const CalibrationHistoryRecord& c) { return c.backgroundMean; });
  plot(page, h, "Background defects", "BackgroundDefects", 0,
       [](const CalibrationHistoryRecord& c) { return double(c.backgroundDefects); });
  page.out << "</div>\n<table class=\"history\"><tr><th>No.</th><th>Time "
              "(UTC)</th><th>OptimalDT</th><th>OptimalDC</th>"
              "<th>OneToOneDT</th><th>OneToOneDC</th><th>Mean</th><th>Spread</"
              "th><th>Defects</th><th>Program</th>"
              "<th>Drift</th></tr>\n";
  const auto optional = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; };
  for (std::size_t i = 0; i < h.records.size(); ++i) {
    const CalibrationHistoryRecord& c = h.records[i];
    page.out << "<tr><td class=\"num\">" << c.number << "</td><td>" << escaped(c.time) << "</td><td class=\"num\">"
             << c.optimalDT << "</td><td class=\"num\">" << c.optimalDC << "</td><td class=\"num\">"
             << optional(c.oneToOneDT) << "</td><td class=\"num\">" << optional(c.oneToOneDC)
             << "</td><td class=\"num\">" << number(c.backgroundMean) << "</td><td class=\"num\">"
             << number(c.backgroundSpread) << "</td><td class=\"num\">" << c.backgroundDefects << "</td><td>"
             << escaped(c.program) << "</td><td" << (h.drift[i].empty() ? ">-" : " class=\"warn\">")
             << escaped(driftText(h.drift[i])) << "</td></tr>\n";
  }
  page.out << "</table></section>\n";
}

void versionsSection(Page& page, const ServiceReport& r) {
  page.out << "<section><h2>Machine and versions</h2>\n<table class=\"meta\">\n";
  page.out << "<tr><td>Windows</td><td>" << escaped(r.windows) << "</td></tr>\n";
  page.out << "<tr><td>Machine root</td><td>" << escaped(r.machineRoot) << "</td></tr>\n";
  page.out << "<tr><td>" << escaped(r.program) << "</td><td>" << escaped(r.programVersion) << "</td></tr>\n</table>\n";
  if (r.versions.empty()) {
    page.missing("No driver package is installed.");
  } else {
    page.out << "<table><tr><th>Package</th><th>File</th><th>Path</"
                "th><th>Version</th></tr>\n";
    for (const ReportFileVersion& v : r.versions) {
      page.out << "<tr><td>" << escaped(v.kind) << "</td><td>" << escaped(v.role) << "</td><td>" << escaped(v.file)
               << "</td><td>" << escaped(v.version.empty() ? "-" : v.version) << "</td></tr>\n";
    }
    page.out << "</table>\n";
  }
  page.out << "</section>\n";
}

void debugLogSection(Page& page, const ServiceReport& r) {
  const ReportDebugLog& log = r.debugLog;
  page.out << "<section><h2>debug.log</h2>\n";
  if (!log.gathered()) {
    page.missing(log.missing);
  } else {
    page.out << "<p>The last " << log.lines.size() << " lines of " << escaped(log.path)
             << (log.truncated ? " (earlier lines left out)" : "") << ".</p>\n<pre>";
    for (const std::string& line : log.lines) page.out << escaped(line) << "\n";
    page.out << "</pre>\n";
  }
  page.out << "</section>\n";
}

}  // namespace

std::string serviceReportHtml(const ServiceReport& r) {
  Page page;
  const std::string title = "Service report" + (r.sensor.empty() ? std::string() : ": " + r.sensor);
  page.out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
              "charset=\"utf-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, "
              "initial-scale=1\">\n"
           << "<title>" << escaped(title) << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n";
  page.out << "<h1>" << escaped(title) << "</h1>\n<table class=\"meta\">\n";
  page.out << "<tr><td>Made</td><td>" << escaped(r.createdUtc) << " (UTC) by " << escaped(r.program) << " "
           << escaped(r.programVersion) << "</td></tr>\n";
  if (r.sensorMissing.empty()) {
    page.out << "<tr><td>Sensor</td><td>row " << r.row << ", " << escaped(r.sensor) << " (" << escaped(r.kindName)
             << ", device " << r.deviceIndex << ")</td></tr>\n";
  }
  page.out << "<tr><td>Fingerprint image</td><td>"
           << (r.withFinger ? "included where the sensor showed one" : "not included (personal data)")
           << "</td></tr>\n</table>\n";
  summary(page, r);
  diagnosisSection(page, r);
  page.out << "<section><h2>Driver reports</h2>\n";
  driverTextSection(page, "Driver Files", r.driverFiles);
  driverTextSection(page, "Product ID", r.productId);
  page.out << "</section>\n";
  testSection(page, r);
  backgroundSection(page, r);
  historySection(page, r);
  versionsSection(page, r);
  debugLogSection(page, r);
  page.out << "<footer>Gathered in " << number(r.gatherSeconds, 2) << " s.</footer>\n</body>\n</html>\n";
  return page.out.str();
}

}  // namespace sn
