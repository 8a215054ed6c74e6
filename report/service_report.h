// The service report: everything a technician hands on about one sensor, in
// one file. It is gathered on the dialog core's selected sensor (the
// diagnosis, the two driver reports, a capture as the Test takes it with
// its analysis, blank captures, the stored background and its checks, the
// calibration history, the versions and the end of debug.log) and written
// as one self-contained HTML page; the console also prints it as JSON.
//
// Gathering never shows a box and leaves the dialog's image and status panel
// as they are: the captures go into buffers of their own. What could not be
// gathered keeps its place in the report with the reason.
//
// A fingerprint is personal data: the report holds an image of a finger only
// when the caller asks for it (withFinger). Otherwise the Test's image is
// replaced by its analysis figures and the blank captures, and an image that
// shows something on the sensor (a stored background taken over a finger)
// is left out too; the report says so in each place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "diag/diagnosis.h"
#include "imaging/analysis.h"

namespace sn {

class DiagnosticDialog;

struct ServiceReportOptions {
  bool withFinger = false;
  std::string program;         // the program making the report: "SNDIAG", "sndiag-cli"
  std::string programVersion;  // its file version, "1.0.0.8"
  std::size_t debugLogLines = 40;  // the last lines of debug.log kept
};

// An image in the report: 8-bit grey, or RGB (3 bytes a pixel) for an overlay.
struct ReportImage {
  int width = 0;
  int height = 0;
  bool rgb = false;
  std::vector<std::uint8_t> pixels;  // row 0 (the top row) first
};

// A section that may be missing: `missing` says why, in a technician's words;
// empty when the section was gathered.
struct ReportPart {
  std::string missing;
  bool gathered() const { return missing.empty(); }
};

// Driver Files or Product ID: the driver's text, or its failure.
struct DriverText : ReportPart {
  std::int32_t code = 0;    // the request's result; 0 when it succeeded
  std::string text;         // the report (code 0) or the driver's error text
  std::string likelyCause;  // after a failure, the dialog's likely cause
};

// One capture taken as the functional test takes it: reset, the stored
// one-to-one values, a whole image.
struct ReportTest : ReportPart {
  bool passed = false;
  std::string failedStep;   // "reset" or "capture" when it failed
  std::int32_t code = 0;
  std::string error;        // the driver's text for the code
  std::string likelyCause;
  ImageAnalysis analysis;   // of the captured image; empty when it failed
  bool fingerPresent = false;
  // The image and its overlay, only when the caller asked for the finger
  // (or nothing lay on the sensor and withFinger was given); otherwise
  // imageWithheld says why they are not here.
  std::optional<ReportImage> image;
  std::optional<ReportImage> overlay;
  std::string imageWithheld;
};

// Two captures of the empty sensor (the Test's own and one more), judged by
// the empty-sensor checks.
struct ReportBlank : ReportPart {
  ImageAnalysis analysis;
  std::optional<ReportImage> image;    // the first capture
  std::optional<ReportImage> overlay;  // the first capture with its defects marked
};

// The stored calibration and its background bitmap, judged by the
// empty-sensor checks.
struct ReportBackground : ReportPart {
  std::optional<std::uint32_t> optimalDT, optimalDC, oneToOneDT, oneToOneDC;
  std::string file;         // BackgroundImage as stored
  std::string fileProblem;  // why the file could not be judged; empty when it was
  ImageAnalysis analysis;
  std::optional<ReportImage> image;
  std::optional<ReportImage> overlay;
  std::string imageWithheld;
};

struct ReportHistory : ReportPart {
  std::string device;  // "Device0"
  DriftLimits limits;
  std::vector<CalibrationHistoryRecord> records;  // oldest first
  std::vector<std::vector<DriftedFigure>> drift;  // per record
};

// A file of a driver package and its version, as the diagnosis found it.
struct ReportFileVersion {
  std::string kind;     // "Super I/O"
  std::string role;     // "kernel driver", "driver library", "loaded library"
  std::string file;     // where it was found; empty when not found
  std::string version;  // "1.0.0.8"; empty when it has none
};

struct ReportDebugLog : ReportPart {
  std::string path;
  std::vector<std::string> lines;  // the last lines, oldest first
  bool truncated = false;          // earlier lines were left out
};

struct ServiceReport {
  std::string createdUtc;  // "2026-12-17T04:05:06Z"
  std::string program;
  std::string programVersion;
  bool withFinger = false;
  std::string machineRoot;
  std::string windows;     // the release machine.conf names

  // The sensor: the selected row; sensorMissing says why there is none.
  int row = -1;
  std::string sensor;      // the list's text
  std::int32_t kind = 0;
  std::string kindName;    // "usb", "parallel", "superio"
  int deviceIndex = 0;
  std::string sensorMissing;

  Diagnosis diagnosis;
  std::string diagnosisText;  // as the Diagnosis window shows it
  DriverText driverFiles;
  DriverText productId;
  ReportTest test;
  ReportBlank blank;
  ReportBackground background;
  ReportHistory history;
  std::vector<ReportFileVersion> versions;
  ReportDebugLog debugLog;

  // Seconds the gathering took.
  double gatherSeconds = 0;
};

// The report in a few lines, one per part, as the page's summary and the
// console's show it.
struct ReportSummaryLine {
  enum class State { Good, Bad, NotJudged, Plain };
  const char* part = "";  // "Diagnosis", "Test", ...
  State state = State::Plain;
  std::string text;       // "every check passed", "3 recorded, none drifted"
};
std::vector<ReportSummaryLine> serviceReportSummary(const ServiceReport& report);

// Gathers the report on the dialog's selected sensor.
// REQUIRES: the dialog's start-up has built and filled its sensor list; no
// other thread uses its sensor.
ServiceReport gatherServiceReport(DiagnosticDialog& dialog, const ServiceReportOptions& options);

// The name a report of the dialog's selected sensor goes by when the user
// gives none: "service-report-SuperIO0-20261217T040506Z.html", by its device
// and the time `createdUtc`, so that reports of several sensors and visits
// sit side by side; without a listed sensor, by the time alone.
std::string serviceReportFileName(const DiagnosticDialog& dialog, const std::string& createdUtc);

// The report as one HTML page: styles, images (PNG) and the history's plot
// (SVG) inline; no script and no reference to anything outside the file.
std::string serviceReportHtml(const ServiceReport& report);
// An image as PNG file bytes; empty when it could not be encoded.
std::vector<std::uint8_t> reportImagePng(const ReportImage& image);
// Bytes as base64 text (RFC 4648, with padding), as data: URLs and the JSON
// carry the images.
std::string base64Text(const std::vector<std::uint8_t>& bytes);

}  // namespace sn
