// The Test button: reset the selected sensor, apply its stored one-to-one
// discharge values, capture one image and show it with the verdict.
#include "common/hwsetting.h"
#include "diag/dialog.h"

namespace sn {

void DiagnosticDialog::onTest() {
  // Before the start-up has built the table there is nothing to test, and
  // the panel must not claim a test has begun.
  SensorDriver* driver = selectedDriver();
  if (driver == nullptr || image_ == nullptr) return;

  statusState_ = kStatusTesting;
  setAllLights(kLightPendingOrFailed);
  refreshStatusPanel();
  const int deviceIndex = sensorTable_[selectedRow_].deviceIndex;
  const SensorKind kind = driver->kind();

  std::int32_t code = driver->resetDevice();
  FailedStep step = FailedStep::Reset;
  if (code == 0) {
    step = FailedStep::Capture;
    lightOpen_ = lightReset_ = kLightPassed;
    refreshStatusPanel();

    // Missing values are no error, and a failing set is not reported. Both
    // come from one calibration, read as a whole.
    const CalibrationRecord stored = readStoredCalibration(kind, deviceIndex, false);
    if (stored.oneToOneDT) driver->setDischargeTime(static_cast<std::int32_t>(*stored.oneToOneDT));
    if (stored.oneToOneDC) driver->setDischargeCurrent(static_cast<std::int32_t>(*stored.oneToOneDC));

    code = driver->getWholeImage(image_->pixels(), static_cast<std::uint32_t>(image_->pixelBytes()));
    if (code == 0) {
      lightGetFingerprint_ = lightClose_ = kLightPassed;
      statusState_ = kStatusTestPassed;
      refreshStatusPanel();
      image_->refresh();
      paintImage();
      return;
    }
  }
  // The lights keep the colours they had when the step failed.
  statusState_ = kStatusFailed;
  showError(code, step);
}

}  // namespace sn
