// Sensor calibration from the button and the silent start-up pass. Both store
// a calibrated sensor's results in one order: OptimalDT, OptimalDC,
// OneToOneDT, OneToOneDC, the background bitmap file, BackgroundImage.
#include <string>

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/dialog.h"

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

bool isCalibrated(SensorKind kind, int deviceIndex) {
  std::uint32_t value = 0;
  return readOptimalDT(kind, deviceIndex, &value) && readOptimalDC(kind, deviceIndex, &value);
}

}  // namespace

DiagnosticDialog::DischargeValues DiagnosticDialog::readDischargeValues(SensorDriver& driver,
                                                                       std::int32_t dischargeTime,
                                                                       std::int32_t dischargeCurrent) {
  DischargeValues values;
  values.optimalTime = dischargeTime;
  values.optimalCurrent = dischargeCurrent;
  values.timeRead = driver.getDischargeTime(values.deviceTime) == 0;
  values.currentRead = driver.getDischargeCurrent(values.deviceCurrent) == 0;
  return values;
}

void DiagnosticDialog::storeDischargeValues(SensorKind kind, int deviceIndex, const DischargeValues& values) {
  writeOptimalDT(kind, deviceIndex, static_cast<std::uint32_t>(values.optimalTime));
  writeOptimalDC(kind, deviceIndex, static_cast<std::uint32_t>(values.optimalCurrent));
  // A value the driver could not report is not stored: the functional test
  // would otherwise apply a made-up register value.
  if (values.timeRead) writeOneToOneDT(kind, deviceIndex, static_cast<std::uint32_t>(values.deviceTime));
  if (values.currentRead) writeOneToOneDC(kind, deviceIndex, static_cast<std::uint32_t>(values.deviceCurrent));
}

bool DiagnosticDialog::backgroundObstructed() const {
  return objectOnSensor({image_->pixels(), image_->width(), image_->height()}, loadAnalysisLimits());
}

DiagnosticDialog::BackgroundResult DiagnosticDialog::storeBackground(SensorKind kind, int deviceIndex,
                                                                     std::string* path) {
  char buffer[kPathBufferSize] = {};
  if (!backgroundBitmapPath(kind, deviceIndex, buffer, kPathBufferSize)) {
    return BackgroundResult::NoPath;
  }
  *path = buffer;
  // BackgroundImage names only a file that was written whole.
  if (!image_->saveBitmapFile(buffer)) return BackgroundResult::WriteFailed;
  writeBackgroundImage(kind, deviceIndex, buffer);
  return BackgroundResult::Stored;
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
    showError(code);
    return;
  }
  const DischargeValues values = readDischargeValues(*driver, dischargeTime, dischargeCurrent);

  // The second image is the one shown and stored; a background is kept only
  // from a capture that succeeded.
  const auto imageBytes = static_cast<std::uint32_t>(image_->pixelBytes());
  code = driver->getWholeImage(image_->pixels(), imageBytes);
  if (code == 0) code = driver->getWholeImage(image_->pixels(), imageBytes);
  if (code != 0) {
    storeDischargeValues(kind, deviceIndex, values);
    statusState_ = kStatusFailed;
    showError(code);
    return;
  }
  image_->refresh();
  paintImage();

  // The single point before anything of this calibration is stored.
  if (backgroundObstructed()) {
    statusState_ = kStatusFailed;
    view_.messageBox(kObjectOnSensorText, kCalibrationCaption);
    refreshStatusPanel();
    return;
  }
  storeDischargeValues(kind, deviceIndex, values);

  std::string path;
  switch (storeBackground(kind, deviceIndex, &path)) {
    case BackgroundResult::NoPath:
      statusState_ = kStatusFailed;
      refreshStatusPanel();
      return;
    case BackgroundResult::WriteFailed:
      statusState_ = kStatusFailed;
      view_.messageBox("The background image file could not be written:\n" + path, kErrorCaption);
      refreshStatusPanel();
      return;
    case BackgroundResult::Stored:
      break;
  }
  statusState_ = kStatusCalibrated;
  refreshStatusPanel();
  hideOptimalCheckBox();
}

void DiagnosticDialog::calibrateMissingSensors() {
  if (image_ == nullptr) return;
  // Each driver holds one open sensor: the selected one makes room.
  if (SensorDriver* selected = selectedDriver()) selected->closeSensor();

  for (int row = 0; row < listedRows(); ++row) {
    SensorDriver& driver = *sensorTable_[row].driver;
    const int deviceIndex = sensorTable_[row].deviceIndex;
    const SensorKind kind = driver.kind();
    if (isCalibrated(kind, deviceIndex)) continue;
    if (driver.openSensor(deviceIndex) != 0) continue;

    std::int32_t dischargeTime = 0;
    std::int32_t dischargeCurrent = 0;
    if (driver.autoCalibrate(dischargeTime, dischargeCurrent) == 0) {
      const DischargeValues values = readDischargeValues(driver, dischargeTime, dischargeCurrent);
      const auto imageBytes = static_cast<std::uint32_t>(image_->pixelBytes());
      driver.getWholeImage(image_->pixels(), imageBytes);
      // Only the second, stored capture decides; a file that cannot be
      // written skips this sensor's background and the pass goes on. With
      // something on the sensor nothing is stored, silently, as the pass is.
      if (driver.getWholeImage(image_->pixels(), imageBytes) != 0) {
        storeDischargeValues(kind, deviceIndex, values);
      } else if (!backgroundObstructed()) {
        storeDischargeValues(kind, deviceIndex, values);
        std::string path;
        storeBackground(kind, deviceIndex, &path);
      }
    }
    driver.closeSensor();
  }

  if (SensorDriver* selected = selectedDriver()) {
    selected->openSensor(sensorTable_[selectedRow_].deviceIndex);
  }
  hideOptimalCheckBox();
}

}  // namespace sn
