#include "tools/sndiag-cli/analysis_report.h"

#include <iostream>
#include <vector>

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/dialog.h"
#include "diag/image_analysis.h"
#include "platform/files.h"
#include "platform/write_check.h"
#include "tools/sndiag-cli/console_view.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::cli {

namespace {

// The file to analyse cannot be used (not a regular file, not an image, far
// larger than a sensor's), or the overlay would replace it: as bad usage.
constexpr int kExitUnusableInput = 2;

const char* boundName(AnalysisCheck::Bound bound) {
  switch (bound) {
    case AnalysisCheck::Bound::AtMost: return "at most";
    case AnalysisCheck::Bound::AtLeast: return "at least";
    case AnalysisCheck::Bound::Within: return "within";
  }
  return "";
}

const char* kindName(const ImageAnalysis& analysis) {
  return analysis.check("sensor_empty") != nullptr ? "empty sensor" : "finger";
}

// The image the functional test just captured, or nothing when it failed.
std::optional<std::vector<std::uint8_t>> captureThroughTest(DiagnosticDialog& dialog) {
  dialog.onTest();
  if (dialog.statusState() != kStatusTestPassed || dialog.image() == nullptr) return std::nullopt;
  const FingerprintBitmap& image = *dialog.image();
  return std::vector<std::uint8_t>(image.pixels(), image.pixels() + image.pixelBytes());
}

// The stored background bitmap of the selected sensor, of the calibration
// the store's one reader hands out.
std::optional<GreyImageFile> storedBackground(const DiagnosticDialog& dialog) {
  const SensorEntry& entry = dialog.sensorTable()[dialog.selectedRow()];
  const CalibrationRecord stored = readStoredCalibration(entry.driver->kind(), entry.deviceIndex, true);
  if (!stored.backgroundImage) return std::nullopt;
  GreyImageFile file;
  if (stored.backgroundFile) {
    file = readGreyBitmap(*stored.backgroundFile);
  } else {
    file.error = "cannot open the file";
  }
  if (!file.error.empty()) file.error = *stored.backgroundImage + ": " + file.error;
  return file;
}

// What the technician does when an empty-sensor stage found something on
// the sensor: its defect figures would measure that, not the sensor.
constexpr const char* kLiftFingerText =
    "Something lies on the sensor: lift the finger (or remove the object) and run check again.";
constexpr const char* kBackgroundCoveredText =
    "The stored background shows something on the sensor: calibrate again with the sensor empty.";

void waitForTechnician(std::istream& in, bool interactive, bool json, const char* instruction) {
  if (!json) std::cout << instruction << (interactive ? " Then press Enter." : "") << std::endl;
  if (interactive) {
    std::string line;
    std::getline(in, line);
  }
}

}  // namespace

void printAnalysis(std::ostream& out, const std::string& heading, const ImageAnalysis& analysis) {
  out << heading << "\n";
  for (const AnalysisCheck& check : analysis.checks) {
    out << "  " << (check.passed ? "pass" : "FAIL") << "  " << check.title << ": " << formatFigure(check) << " ("
        << formatLimit(check) << ")";
    if (!check.detail.empty()) out << " - " << check.detail;
    out << "\n";
  }
  out << std::flush;
}

void writeAnalysis(JsonWriter& json, const ImageAnalysis& analysis) {
  json.beginObject().key("kind").value(kindName(analysis));
  json.key("fingerPresent").value(analysis.fingerPresent).key("coverage").value(analysis.coverage);
  json.key("quality").value(std::int64_t{analysis.quality}).key("passed").value(analysis.allPassed());
  // Every position, where a check's detail names the first few.
  json.key("defectRows").beginArray();
  for (int row : analysis.defectRows) json.value(std::int64_t{row});
  json.endArray().key("defectColumns").beginArray();
  for (int column : analysis.defectColumns) json.value(std::int64_t{column});
  json.endArray().key("defectPixels").beginArray();
  for (const PixelPosition& p : analysis.defectPixels) {
    json.beginObject().key("row").value(std::int64_t{p.row}).key("column").value(std::int64_t{p.column}).endObject();
  }
  json.endArray();
  json.key("checks").beginArray();
  for (const AnalysisCheck& check : analysis.checks) {
    json.beginObject().key("key").value(check.key).key("title").value(check.title);
    json.key("figure").value(check.figure).key("bound").value(boundName(check.bound)).key("limit").value(check.limit);
    if (check.bound == AnalysisCheck::Bound::Within) json.key("upperLimit").value(check.upperLimit);
    json.key("unit").value(check.unit).key("passed").value(check.passed).key("detail").value(check.detail);
    json.endObject();
  }
  json.endArray().endObject();
}

int runAnalyse(const AnalyseOptions& options) {
  // An overlay named like its input would replace the image it shows.
  if (options.overlay && (*options.overlay == options.file || sameFile(*options.overlay, options.file))) {
    const std::string message = "--overlay " + *options.overlay + " names the image to analyse; choose another file";
    if (options.json) std::cout << errorDocument("analyse", "overlay-names-input", message, kExitUnusableInput) << std::endl;
    else std::cerr << "sndiag-cli: " << message << std::endl;
    return kExitUnusableInput;
  }
  const GreyImageFile file = readGreyImage(options.file);
  if (!file.error.empty()) {
    const std::string message = options.file + ": " + file.error;
    if (options.json) std::cout << errorDocument("analyse", "unreadable-image", message, kExitUnusableInput) << std::endl;
    else std::cerr << "sndiag-cli: " << message << std::endl;
    return kExitUnusableInput;
  }
  const GreyImage image{file.pixels.data(), static_cast<int>(file.width), static_cast<int>(file.height)};
  const ImageAnalysis analysis = analyseImage(image, loadAnalysisLimits());
  bool overlayWritten = true;
  if (options.overlay) {
    const std::vector<std::uint8_t> rgb = renderOverlay(image, analysis);
    overlayWritten = writeFileWhole(*options.overlay, encodeRgbPng(rgb.data(), file.width, file.height));
    if (!overlayWritten) {
      const std::string reason = platform::writeTargetProblem(*options.overlay);
      std::cerr << "sndiag-cli: the overlay could not be written to " << *options.overlay << ": "
                << (reason.empty() ? "the file could not be written whole" : reason) << std::endl;
    }
  }
  if (options.json) {
    JsonWriter json;
    json.beginObject().key("command").value("analyse").key("file").value(options.file);
    json.key("width").value(std::int64_t{file.width}).key("height").value(std::int64_t{file.height});
    json.key("analysis");
    writeAnalysis(json, analysis);
    if (options.overlay) {
      json.key("overlay");
      if (overlayWritten) json.value(*options.overlay); else json.null();
    }
    json.key("exitCode").value(std::int64_t{analysis.allPassed() && overlayWritten ? 0 : 1}).endObject();
    std::cout << json.text() << std::endl;
  } else {
    printAnalysis(std::cout, options.file + " (" + std::to_string(file.width) + " x " + std::to_string(file.height) +
                                 ", " + kindName(analysis) + "):", analysis);
    if (options.overlay && overlayWritten) std::cout << "Overlay written to " << *options.overlay << std::endl;
    std::cout << "Verdict: " << (analysis.allPassed() ? "all checks passed" : "a check failed") << std::endl;
  }
  return analysis.allPassed() && overlayWritten ? 0 : 1;
}

bool runCheck(DiagnosticDialog& dialog, ConsoleView& view, JsonWriter& json, const CheckOptions& options,
              std::istream& in, bool interactive) {
  const AnalysisLimits limits = loadAnalysisLimits();
  bool allPassed = true;
  json.key("stages").beginArray();
  // An empty-sensor stage with something on the sensor stops at "Nothing
  // on the sensor" and says what to do instead.
  const auto stage = [&](const char* name, const char* heading, ImageAnalysis analysis,
                         const char* whenCovered = nullptr) {
    const bool covered = whenCovered != nullptr && stopAtSomethingOnSensor(analysis);
    allPassed = allPassed && analysis.allPassed();
    if (!options.json) {
      printAnalysis(std::cout, heading, analysis);
      if (covered) std::cout << whenCovered << std::endl;
    }
    json.beginObject().key("stage").value(name).key("analysis");
    writeAnalysis(json, analysis);
    if (covered) json.key("advice").value(whenCovered);
    json.endObject();
  };
  const auto captureFailed = [&](const char* name, const char* heading) {
    allPassed = false;
    if (!options.json) std::cout << heading << " the capture failed: " << dialog.statusText() << std::endl;
    json.beginObject().key("stage").value(name).key("error").value(dialog.statusText()).endObject();
  };

  view.printPanels = false;
  waitForTechnician(in, interactive, options.json, "Lift the finger from the sensor.");
  const auto first = captureThroughTest(dialog);
  const auto second = first ? captureThroughTest(dialog) : std::nullopt;
  const int width = dialog.image() ? dialog.image()->width() : 0;
  const int height = dialog.image() ? dialog.image()->height() : 0;
  if (first && second) {
    const GreyImage a{first->data(), width, height}, b{second->data(), width, height};
    stage("empty", "Empty sensor:", analyseBlankImage(a, limits, &b), kLiftFingerText);
  } else {
    captureFailed("empty", "Empty sensor:");
  }

  if (const std::optional<GreyImageFile> background = storedBackground(dialog)) {
    if (background->error.empty()) {
      const GreyImage image{background->pixels.data(), static_cast<int>(background->width),
                            static_cast<int>(background->height)};
      stage("background", "Stored background:", analyseBlankImage(image, limits), kBackgroundCoveredText);
    } else {
      allPassed = false;
      if (!options.json) std::cout << "Stored background: " << background->error << std::endl;
      json.beginObject().key("stage").value("background").key("error").value(background->error).endObject();
    }
  }

  if (!options.blankOnly) {
    waitForTechnician(in, interactive, options.json, "Place a finger on the sensor.");
    if (const auto finger = captureThroughTest(dialog)) {
      stage("finger", "Finger:", analyseFingerImage({finger->data(), width, height}, limits));
    } else {
      captureFailed("finger", "Finger:");
    }
  }
  json.endArray().key("passed").value(allPassed);
  if (!options.json) std::cout << "Verdict: " << (allPassed ? "all checks passed" : "a check failed") << std::endl;
  return allPassed;
}

}  // namespace sn::cli
