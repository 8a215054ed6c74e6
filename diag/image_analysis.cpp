#include "diag/image_analysis.h"

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/dialog.h"

namespace sn {

std::int32_t prepareCaptureAsTest(DiagnosticDialog& dialog) {
  SensorDriver* driver = dialog.selectedDriver();
  if (driver == nullptr) return kAppErrorNotOpen;
  const int deviceIndex = dialog.sensorTable()[dialog.selectedRow()].deviceIndex;
  const std::int32_t code = driver->resetDevice();
  if (code != 0) return code;
  // As the functional test: both values of one calibration, read as a whole.
  const CalibrationRecord stored = readStoredCalibration(driver->kind(), deviceIndex, false);
  if (stored.oneToOneDT) driver->setDischargeTime(static_cast<std::int32_t>(*stored.oneToOneDT));
  if (stored.oneToOneDC) driver->setDischargeCurrent(static_cast<std::int32_t>(*stored.oneToOneDC));
  return 0;
}

BlankCaptures takeBlankCaptures(DiagnosticDialog& dialog) {
  BlankCaptures captures;
  SensorDriver* driver = dialog.selectedDriver();
  const FingerprintBitmap* image = dialog.image();
  if (driver == nullptr || image == nullptr) {
    captures.code = kAppErrorNotOpen;
    return captures;
  }
  captures.width = image->width();
  captures.height = image->height();
  captures.code = prepareCaptureAsTest(dialog);
  if (captures.code != 0) return captures;
  for (std::vector<std::uint8_t>* buffer : {&captures.first, &captures.second}) {
    buffer->resize(image->pixelBytes());
    captures.code = driver->getWholeImage(buffer->data(), static_cast<std::uint32_t>(buffer->size()));
    if (captures.code != 0) return captures;
  }
  return captures;
}

ImageAnalysis analyseShownImage(const DiagnosticDialog& dialog) {
  const FingerprintBitmap* image = dialog.image();
  if (image == nullptr || image->screenPixels() == nullptr) return {};
  return analyseCapturedImage(dialog, {image->screenPixels(), image->width(), image->height()});
}

ImageAnalysis analyseCapturedImage(const DiagnosticDialog& dialog, const GreyImage& image) {
  ImageAnalysis analysis = analyseImage(image, loadAnalysisLimits());
  // An image of a sensor without calibration is taken with the driver's own
  // discharge values: its figures say little about the sensor.
  if (const SensorDriver* driver = dialog.selectedDriver(); driver != nullptr && !analysis.checks.empty()) {
    const int deviceIndex = dialog.sensorTable()[static_cast<std::size_t>(dialog.selectedRow())].deviceIndex;
    const CalibrationRecord stored = readStoredCalibration(driver->kind(), deviceIndex, false);
    if (!stored.optimalDT || !stored.optimalDC) {
      AnalysisCheck calibration;
      calibration.key = "calibration";
      calibration.title = "Calibration";
      calibration.bound = AnalysisCheck::Bound::AtLeast;
      calibration.limit = 1;
      calibration.detail = "not calibrated: the image was taken with the driver's default discharge values; "
                           "calibrate the sensor with nothing on it (Sensor Calibration)";
      analysis.checks.push_back(calibration);
    }
  }
  return analysis;
}

ImageAnalysis analyseBlankCaptures(const BlankCaptures& captures) {
  const GreyImage second{captures.second.data(), captures.width, captures.height};
  ImageAnalysis analysis =
      analyseBlankImage({captures.first.data(), captures.width, captures.height}, loadAnalysisLimits(), &second);
  stopAtSomethingOnSensor(analysis);
  return analysis;
}

bool somethingOnSensor(const ImageAnalysis& analysis) {
  const AnalysisCheck* empty = analysis.check("sensor_empty");
  return empty != nullptr && !empty->passed;
}

bool stopAtSomethingOnSensor(ImageAnalysis& analysis) {
  if (!somethingOnSensor(analysis)) return false;
  const AnalysisCheck kept = *analysis.check("sensor_empty");
  analysis.checks.assign(1, kept);
  analysis.defectPixels.clear();
  analysis.defectRows.clear();
  analysis.defectColumns.clear();
  analysis.temporalNoise.reset();
  return true;
}

}  // namespace sn
