// Sensor calibration from the button and the silent start-up pass. Both store
// a calibrated sensor's results whole, after the captures, in one order:
// the background bitmap file beside the old one, then OptimalDT, OptimalDC,
// OneToOneDT, OneToOneDC and BackgroundImage committed together with the
// calibration's history record.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/diagnosis.h"
#include "diag/dialog.h"
#include "platform/debug_output.h"
#include "platform/termination.h"

namespace sn {

namespace {

// Paths of the background file, in characters including the terminator.
constexpr int kPathBufferSize = 256;

const CalibrationPromptTexts kRecalibrateQuestion{
    "Your sensor has already been calibrated. Do you want to re-calibrate?", "&Yes", "&No"};
const CalibrationPromptTexts kCalibrationInstructions{
    "For an accurate calibration, please DO NOT put any object on the sensor during the calibration "
    "process. If the surface of the sensor is dirty, clean it with a dry tissue ( or a clean cloth "
    "with alcohol ) before starting.",
    "&Start", "&Cancel"};

const std::string kBackgroundNotWrittenText = "The background image file could not be written:\n";
constexpr const char* kSettingsStoreReadOnlyText =
    "The settings store cannot be written. The calibration was not stored.";
constexpr const char* kCalibrationNotStoredText =
    "The calibration could not be stored in the settings store. The previous calibration is kept.";

constexpr const char* kObstructedText = "an object is on the sensor";

// The history record of a calibration whose background is `image`: now,
// the values, and the figures a technician compares between calibrations.
CalibrationHistoryRecord historyRecordOf(const FingerprintBitmap& image, const CalibrationValues& values) {
  CalibrationHistoryRecord record;
  record.time = utcTimeNow();
  record.optimalDT = values.optimalDT;
  record.optimalDC = values.optimalDC;
  record.oneToOneDT = values.oneToOneDT;
  record.oneToOneDC = values.oneToOneDC;
  const std::uint8_t* pixels = image.pixels();
  const std::size_t count = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
  if (count == 0 || pixels == nullptr) return record;
  double sum = 0;
  double squares = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += pixels[i];
    squares += static_cast<double>(pixels[i]) * pixels[i];
  }
  record.backgroundMean = sum / static_cast<double>(count);
  record.backgroundSpread =
      std::sqrt(std::max(0.0, squares / static_cast<double>(count) - record.backgroundMean * record.backgroundMean));
  const ImageAnalysis blank = analyseBlankImage({pixels, image.width(), image.height()}, loadAnalysisLimits());
  record.backgroundDefects =
      static_cast<std::uint32_t>(blank.defectPixels.size() + blank.defectRows.size() + blank.defectColumns.size());
  return record;
}

bool isCalibrated(SensorKind kind, int deviceIndex) {
  const CalibrationRecord stored = readStoredCalibration(kind, deviceIndex, false);
  return stored.optimalDT && stored.optimalDC;
}

}  // namespace

CalibrationValues DiagnosticDialog::calibrationValues(SensorDriver& driver, std::int32_t dischargeTime,
                                                      std::int32_t dischargeCurrent) {
  CalibrationValues values;
  values.optimalDT = static_cast<std::uint32_t>(dischargeTime);
  values.optimalDC = static_cast<std::uint32_t>(dischargeCurrent);
  // A value the driver could not report is not stored, and an earlier
  // calibration's is removed: the functional test would otherwise apply a
  // made-up register value, or one of another calibration.
  std::int32_t time = 0;
  std::int32_t current = 0;
  if (driver.getDischargeTime(time) == 0) values.oneToOneDT = static_cast<std::uint32_t>(time);
  if (driver.getDischargeCurrent(current) == 0) values.oneToOneDC = static_cast<std::uint32_t>(current);
  return values;
}

bool DiagnosticDialog::backgroundObstructed() const {
  const SurfaceFinding surface =
      inspectSurface({image_->pixels(), image_->width(), image_->height()}, loadAnalysisLimits());
  // An uneven background is what calibration is for; the technician finds
  // the warning in the debug output and in the empty-sensor checks.
  if (!surface.covered && surface.uneven) {
    platform::debugOutput().write("Calibration: the background is uneven (a dark area without an outline), not an object");
  }
  return surface.covered;
}

CalibrationStoreResult DiagnosticDialog::storeCalibrationOf(SensorKind kind, int deviceIndex,
                                                            const CalibrationValues& values, std::string* path) {
  CalibrationHistoryRecord history = historyRecordOf(*image_, values);
  history.program = programName_;
  return storeCalibration(
      kind, deviceIndex, values, [this](platform::File& file) { return image_->writeBitmapFile(file); }, path,
      &history);
}

void DiagnosticDialog::onCalibrate() {
  SensorDriver* driver = selectedDriver();
  if (driver == nullptr || image_ == nullptr) return;
  const int deviceIndex = sensorTable_[selectedRow_].deviceIndex;
  const SensorKind kind = driver->kind();

  if (isCalibrated(kind, deviceIndex) &&
      view_.calibrationPrompt(kRecalibrateQuestion) == kPromptDeclined) {
    return;
  }
  if (view_.calibrationPrompt(kCalibrationInstructions) == kPromptDeclined) return;

  statusState_ = kStatusCalibrating;
  refreshStatusPanel();

  std::int32_t dischargeTime = 0;
  std::int32_t dischargeCurrent = 0;
  std::int32_t code = driver->autoCalibrate(dischargeTime, dischargeCurrent);
  if (code != 0) {
    statusState_ = kStatusFailed;
    showError(code, FailedStep::Calibrate);
    return;
  }
  const CalibrationValues values = calibrationValues(*driver, dischargeTime, dischargeCurrent);

  // The second image is the one shown and stored; a calibration is stored
  // only with a background from a capture that succeeded.
  const auto imageBytes = static_cast<std::uint32_t>(image_->pixelBytes());
  code = driver->getWholeImage(image_->pixels(), imageBytes);
  if (code == 0) code = driver->getWholeImage(image_->pixels(), imageBytes);
  if (code != 0) {
    statusState_ = kStatusFailed;
    showError(code, FailedStep::Capture);
    return;
  }
  image_->refresh();
  paintImage();

  // Everything of the calibration is stored here, at once, or nothing is. A
  // program ended by a signal before this point stores nothing; once the
  // store has begun, it completes.
  if (platform::terminationSignal() != 0) {
    statusState_ = kStatusFailed;
    refreshStatusPanel();
    return;
  }
  if (backgroundObstructed()) {
    statusState_ = kStatusFailed;
    view_.messageBox(kObjectOnSensorText, kCalibrationCaption);
    refreshStatusPanel();
    return;
  }
  std::string path;
  switch (storeCalibrationOf(kind, deviceIndex, values, &path)) {
    case CalibrationStoreResult::Stored:
      break;
    case CalibrationStoreResult::NoBackgroundPath:
      statusState_ = kStatusFailed;
      refreshStatusPanel();
      return;
    case CalibrationStoreResult::FileNotWritten:
      statusState_ = kStatusFailed;
      view_.messageBox(kBackgroundNotWrittenText + path, kErrorCaption);
      refreshStatusPanel();
      return;
    case CalibrationStoreResult::StoreNotWritable:
      statusState_ = kStatusFailed;
      view_.errorBox(kSettingsStoreReadOnlyText, kErrorCaption, likelyCauseOfFailure(*this, FailedStep::Store, 0));
      refreshStatusPanel();
      return;
    case CalibrationStoreResult::StoreFailed:
      statusState_ = kStatusFailed;
      view_.errorBox(kCalibrationNotStoredText, kErrorCaption, likelyCauseOfFailure(*this, FailedStep::Store, 0));
      refreshStatusPanel();
      return;
  }
  statusState_ = kStatusCalibrated;
  refreshStatusPanel();
  hideOptimalCheckBox();
}

void DiagnosticDialog::calibrateMissingSensors() {
  if (image_ == nullptr) return;
  // Each driver holds one open sensor: the selected one makes room.
  if (SensorDriver* selected = selectedDriver()) selected->closeSensor();
  startupCalibrations_.clear();

  for (int row = 0; row < listedRows(); ++row) {
    SensorDriver& driver = *sensorTable_[row].driver;
    const int deviceIndex = sensorTable_[row].deviceIndex;
    const SensorKind kind = driver.kind();
    if (isCalibrated(kind, deviceIndex)) continue;
    // Kept so that the dialog can say afterwards what the pass could not do.
    StartupCalibration& attempt = startupCalibrations_.emplace_back();
    attempt.row = row;
    attempt.answered = static_cast<std::uint32_t>(deviceIndex) < driver.deviceCount();
    if (const std::int32_t opened = driver.openSensor(deviceIndex); opened != 0) {
      attempt.code = opened;
      attempt.access = driver.lastOpenAccess();
      attempt.failure = attempt.access.availability == SensorAvailability::kInUse
                            ? "the sensor is in use by another program"
                            : driver.sensorHandle() != -1 ? "the sensor did not answer its reset"
                                                          : "the sensor did not open";
      // A failed reset leaves the sensor open; the next row of this kind
      // would otherwise be answered with this device's handle.
      if (driver.sensorHandle() != -1) driver.closeSensor();
      continue;
    }

    std::int32_t dischargeTime = 0;
    std::int32_t dischargeCurrent = 0;
    if (const std::int32_t searched = driver.autoCalibrate(dischargeTime, dischargeCurrent); searched != 0) {
      attempt.code = searched;
      // The search fails when the empty sensor never reads as a background:
      // what lies on it darkens every capture.
      attempt.failure = searched == -1 ? "no discharge time gave an empty background (a finger or an object on the "
                                         "sensor, or a dirty surface)"
                                       : "the calibration search failed";
    } else {
      const CalibrationValues values = calibrationValues(driver, dischargeTime, dischargeCurrent);
      const auto imageBytes = static_cast<std::uint32_t>(image_->pixelBytes());
      driver.getWholeImage(image_->pixels(), imageBytes);
      // Only the second, stored capture decides. A sensor whose calibration
      // cannot be stored keeps its old one (none) and the pass goes on.
      std::string path;
      const char* failure = nullptr;
      if (driver.getWholeImage(image_->pixels(), imageBytes) != 0) {
        failure = "the background image could not be captured";
      } else if (platform::terminationSignal() != 0) {
        failure = "the program is ending";
      } else if (backgroundObstructed()) {
        failure = kObstructedText;
      } else {
        switch (storeCalibrationOf(kind, deviceIndex, values, &path)) {
          case CalibrationStoreResult::Stored: break;
          case CalibrationStoreResult::NoBackgroundPath: failure = "there is no path for the background image"; break;
          case CalibrationStoreResult::FileNotWritten: failure = "the background image file could not be written"; break;
          case CalibrationStoreResult::StoreNotWritable: failure = "the settings store cannot be written"; break;
          case CalibrationStoreResult::StoreFailed: failure = "the settings store failed"; break;
        }
      }
      if (failure != nullptr) {
        char key[kPathBufferSize] = {};
        buildHwSettingKey(kind, deviceIndex, key, kPathBufferSize);
        platform::debugOutput().write(std::string("Calibration not stored for ") + key + ": " + failure);
        // The debug line keeps its words; the dialog's own names the finger too.
        attempt.failure = failure == kObstructedText ? "a finger or an object is on the sensor" : failure;
      }
    }
    attempt.calibrated = attempt.failure.empty();
    driver.closeSensor();
  }

  if (SensorDriver* selected = selectedDriver()) {
    selected->openSensor(sensorTable_[selectedRow_].deviceIndex);
  }
  hideOptimalCheckBox();
}

}  // namespace sn
