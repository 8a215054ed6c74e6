#include "report/service_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/dialog.h"
#include "diag/image_analysis.h"
#include "platform/machine.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn {
namespace {

// What stands in place of a fingerprint image that was not asked for.
constexpr const char* kFingerWithheld =
    "Not included: a fingerprint is personal data, and this report was made without the fingerprint image. "
    "The analysis figures stand for it; the blank captures show the sensor itself.";
constexpr const char* kEmptySensorShownBelow =
    "Nothing lay on the sensor: this image is the first blank capture, shown with its overlay below.";
constexpr const char* kBackgroundWithheld =
    "Not included: the stored background shows something on the sensor, which may be a fingerprint, and this "
    "report was made without the fingerprint image.";

// Enough of debug.log's end for the lines kept, however long they are.
constexpr off_t kDebugLogTail = 64 * 1024;

ReportImage greyImage(const std::uint8_t* pixels, int width, int height) {
  return {width, height, false,
          std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
}

ReportImage overlayImage(const GreyImage& image, const ImageAnalysis& analysis) {
  return {image.width, image.height, true, renderOverlay(image, analysis)};
}

std::string driverError(SensorDriver& driver, std::int32_t code) {
  const char* text = driver.errorText(code);
  return text != nullptr ? std::string(text) : "code " + std::to_string(code);
}

// Driver Files or Product ID, as their buttons ask the driver.
DriverText driverText(const DiagnosticDialog& dialog, SensorDriver& driver, bool productId) {
  DriverText report;
  report.code = dialog.readDriverReport(productId, report.text);
  if (report.code != 0) {
    report.text = driverError(driver, report.code);
    report.likelyCause = likelyCauseOfFailure(dialog, FailedStep::Report, report.code);
  }
  return report;
}

// The Test's capture, its analysis and, when nothing lay on the sensor, a
// second capture for the empty-sensor checks.
void captureAndAnalyse(DiagnosticDialog& dialog, SensorDriver& driver, const ServiceReportOptions& options,
                       ServiceReport& report) {
  ReportTest& test = report.test;
  ReportBlank& blank = report.blank;
  const FingerprintBitmap* shown = dialog.image();
  if (shown == nullptr) {
    test.missing = blank.missing = "The dialog has no image buffer: the imaging library did not load.";
    return;
  }
  const int width = shown->width();
  const int height = shown->height();
  std::vector<std::uint8_t> first(shown->pixelBytes());
  test.code = prepareCaptureAsTest(dialog);
  test.failedStep = "reset";
  if (test.code == 0) {
    test.failedStep = "capture";
    test.code = driver.getWholeImage(first.data(), static_cast<std::uint32_t>(first.size()));
  }
  if (test.code != 0) {
    test.error = driverError(driver, test.code);
    test.likelyCause = likelyCauseOfFailure(
        dialog, test.failedStep == "reset" ? FailedStep::Reset : FailedStep::Capture, test.code);
    blank.missing = "No blank capture was taken: the Test's " + test.failedStep + " failed.";
    return;
  }
  test.passed = true;
  test.failedStep.clear();
  const GreyImage image{first.data(), width, height};
  test.analysis = analyseCapturedImage(dialog, image);
  test.fingerPresent = test.analysis.fingerPresent;
  if (options.withFinger) {
    test.image = greyImage(first.data(), width, height);
    test.overlay = overlayImage(image, test.analysis);
  } else {
    test.imageWithheld = kFingerWithheld;
  }

  if (test.fingerPresent || somethingOnSensor(test.analysis)) {
    blank.missing =
        "No blank capture was taken: a finger or an object lay on the sensor. Lift it and make the report again.";
    return;
  }
  BlankCaptures captures{0, width, height, std::move(first), std::vector<std::uint8_t>(shown->pixelBytes())};
  captures.code = driver.getWholeImage(captures.second.data(), static_cast<std::uint32_t>(captures.second.size()));
  if (captures.code != 0) {
    blank.missing = "The second blank capture failed: " + driverError(driver, captures.code);
    return;
  }
  blank.analysis = analyseBlankCaptures(captures);
  // An image of the empty sensor is no fingerprint: it is shown once, there.
  if (!options.withFinger) test.imageWithheld = kEmptySensorShownBelow;
  const GreyImage blankImage{captures.first.data(), width, height};
  blank.image = greyImage(captures.first.data(), width, height);
  blank.overlay = overlayImage(blankImage, blank.analysis);
}

void readBackground(const SensorEntry& entry, const ServiceReportOptions& options, ReportBackground& background) {
  const CalibrationRecord stored = readStoredCalibration(entry.driver->kind(), entry.deviceIndex, true);
  background.optimalDT = stored.optimalDT;
  background.optimalDC = stored.optimalDC;
  background.oneToOneDT = stored.oneToOneDT;
  background.oneToOneDC = stored.oneToOneDC;
  if (!stored.optimalDT && !stored.optimalDC && !stored.oneToOneDT && !stored.oneToOneDC && !stored.backgroundImage) {
    background.missing = "No calibration is stored for this sensor.";
    return;
  }
  if (!stored.backgroundImage) {
    background.fileProblem = "No BackgroundImage is stored.";
    return;
  }
  background.file = *stored.backgroundImage;
  if (!stored.backgroundFile) {
    background.fileProblem = "The file cannot be read.";
    return;
  }
  const cli::GreyImageFile file = cli::readGreyBitmap(*stored.backgroundFile);
  if (!file.error.empty()) {
    background.fileProblem = "The file is not a usable bitmap: " + file.error + ".";
    return;
  }
  const GreyImage image{file.pixels.data(), static_cast<int>(file.width), static_cast<int>(file.height)};
  background.analysis = analyseBlankImage(image, loadAnalysisLimits());
  if (stopAtSomethingOnSensor(background.analysis) && !options.withFinger) {
    background.imageWithheld = kBackgroundWithheld;
    return;
  }
  background.image = greyImage(file.pixels.data(), image.width, image.height);
  background.overlay = overlayImage(image, background.analysis);
}

void readHistory(const SensorEntry& entry, ReportHistory& history) {
  history.device = calibrationDeviceName(entry.driver->kind(), entry.deviceIndex);
  history.limits = loadDriftLimits();
  history.records = readCalibrationHistory(history.device);
  history.drift = calibrationDrift(history.records, history.limits);
  if (history.records.empty()) history.missing = "No calibration of " + history.device + " is recorded.";
}

std::string fileOf(const DriverFileInfo& file) {
  return file.found != 0 ? file.directory + "\\" + file.fileName : std::string();
}

std::vector<ReportFileVersion> versionsOf(const Diagnosis& diagnosis) {
  std::vector<ReportFileVersion> versions;
  for (const KindReport& kind : diagnosis.kinds) {
    if (!kind.packageInstalled) continue;
    for (const DriverFileReport* file : {&kind.kernelDriver, &kind.library}) {
      const bool found = file->file.found != 0;
      versions.push_back({kind.name, file->role, found ? fileOf(file->file) : file->file.fileName + " (missing)",
                          found ? versionText(file->file.fixedInfo) : std::string()});
    }
    if (!kind.loadedFile.empty()) versions.push_back({kind.name, "loaded library", kind.loadedFile, kind.loadedVersion});
  }
  return versions;
}

// The last lines of debug.log, from a bounded read of its end.
void readDebugLog(std::size_t lineCount, ReportDebugLog& log) {
  log.path = platform::machineRoot() + "/debug.log";
  const int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    log.missing = errno == ENOENT ? "There is no debug.log: nothing has been traced on this machine yet."
                                  : "debug.log cannot be read: " + std::string(std::strerror(errno)) + ".";
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    log.missing = "debug.log is not a regular file.";
    return;
  }
  const off_t start = info.st_size > kDebugLogTail ? info.st_size - kDebugLogTail : 0;
  std::string text(static_cast<std::size_t>(info.st_size - start), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // A read that starts inside the file starts inside a line: that part is dropped.
  if (start > 0) {
    const std::size_t newline = text.find('\n');
    begin = newline == std::string::npos ? text.size() : newline + 1;
  }
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  log.truncated = start > 0 || lines.size() > lineCount;
  if (lines.size() > lineCount) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(lineCount));
  log.lines = std::move(lines);
  if (log.lines.empty()) log.missing = "debug.log is empty.";
}

}  // namespace

ServiceReport gatherServiceReport(DiagnosticDialog& dialog, const ServiceReportOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  ServiceReport report;
  report.createdUtc = utcTimeNow();
  report.program = options.program;
  report.programVersion = options.programVersion;
  report.withFinger = options.withFinger;
  report.machineRoot = platform::machineRoot();

  report.diagnosis = diagnoseBesideDialog(dialog);
  report.diagnosisText = diagnosisText(report.diagnosis);
  report.windows = report.diagnosis.machine.windows;
  report.versions = versionsOf(report.diagnosis);
  readDebugLog(options.debugLogLines, report.debugLog);

  const int row = dialog.selectedRow();
  SensorDriver* driver = row < dialog.listedRows() ? dialog.selectedDriver() : nullptr;
  if (driver == nullptr) {
    report.sensorMissing = "No sensor is listed: the diagnosis says why.";
  } else {
    const SensorEntry& entry = dialog.sensorTable()[static_cast<std::size_t>(row)];
    report.row = row;
    report.sensor = row < static_cast<int>(dialog.sensorEntries().size()) ? dialog.sensorEntries()[row] : "";
    report.kind = driver->kind();
    if (const KindReport* kind = report.diagnosis.kindReport(driver->kind())) report.kindName = kind->key;
    report.deviceIndex = entry.deviceIndex;
    report.driverFiles = driverText(dialog, *driver, false);
    report.productId = driverText(dialog, *driver, true);
    captureAndAnalyse(dialog, *driver, options, report);
    readBackground(entry, options, report.background);
    readHistory(entry, report.history);
  }
  if (!report.sensorMissing.empty()) {
    for (ReportPart* part : std::initializer_list<ReportPart*>{&report.driverFiles, &report.productId, &report.test,
                                                               &report.blank, &report.background, &report.history}) {
      part->missing = report.sensorMissing;
    }
  }
  report.gatherSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return report;
}

std::string serviceReportFileName(const DiagnosticDialog& dialog, const std::string& createdUtc) {
  std::string stamp;
  for (const char c : createdUtc) {
    if (c != ':' && c != '-') stamp += c;
  }
  std::string device;
  if (const SensorDriver* driver = dialog.selectedDriver(); driver != nullptr && dialog.selectedRow() < dialog.listedRows()) {
    device = calibrationDeviceName(driver->kind(), dialog.sensorTable()[dialog.selectedRow()].deviceIndex);
  }
  return "service-report-" + (device.empty() ? "" : device + "-") + stamp + ".html";
}

std::vector<ReportSummaryLine> serviceReportSummary(const ServiceReport& r) {
  using State = ReportSummaryLine::State;
  std::vector<ReportSummaryLine> lines;
  lines.push_back({"Diagnosis", r.diagnosis.healthy() ? State::Good : State::Bad,
                   r.diagnosis.healthy() ? "every installed driver package reaches a sensor"
                                         : "something needs attention (see the diagnosis)"});
  if (!r.sensorMissing.empty()) {
    lines.push_back({"Sensor", State::Bad, r.sensorMissing});
    return lines;
  }
  const auto checks = [](const ImageAnalysis& analysis) {
    return analysis.allPassed() ? "every check passed" : "a check failed";
  };
  const auto judged = [](const ImageAnalysis& analysis) { return analysis.allPassed() ? State::Good : State::Bad; };
  if (r.test.passed) {
    lines.push_back({"Test", State::Good,
                     std::string("passed, ") + (r.test.fingerPresent ? "a finger on the sensor" : "nothing on the sensor")});
    lines.push_back({"Image checks", judged(r.test.analysis), checks(r.test.analysis)});
  } else {
    lines.push_back({"Test", State::Bad,
                     r.test.gathered() ? "failed at the " + r.test.failedStep + ": " + r.test.error : r.test.missing});
  }
  if (r.blank.gathered()) {
    lines.push_back({"Blank captures", judged(r.blank.analysis), checks(r.blank.analysis)});
  } else {
    lines.push_back({"Blank captures", State::NotJudged, r.blank.missing});
  }
  const ReportBackground& b = r.background;
  if (!b.gathered() || !b.fileProblem.empty()) {
    lines.push_back({"Stored background", State::NotJudged, b.gathered() ? b.fileProblem : b.missing});
  } else {
    lines.push_back({"Stored background", judged(b.analysis), checks(b.analysis)});
  }
  std::size_t drifted = 0;
  for (const auto& figures : r.history.drift) drifted += figures.empty() ? 0 : 1;
  lines.push_back({"Calibration history", drifted > 0 ? State::NotJudged : State::Plain,
                   std::to_string(r.history.records.size()) + " recorded, " +
                       (drifted == 0 ? std::string("none drifted") : std::to_string(drifted) + " drifted")});
  return lines;
}

std::vector<std::uint8_t> reportImagePng(const ReportImage& image) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  return image.rgb ? cli::encodeRgbPng(image.pixels.data(), width, height)
                   : cli::encodePng(image.pixels.data(), width, height);
}

std::string base64Text(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t n = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += two ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace sn
