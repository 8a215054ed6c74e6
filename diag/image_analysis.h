// The image analysis as the dialog offers it: the shown image judged, and
// blank captures taken on the selected sensor for the empty-sensor checks.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/analysis.h"

namespace sn {

class DiagnosticDialog;

// Two captures of the selected sensor, taken as the functional test takes
// them (reset, then the stored one-to-one values) but into buffers of their
// own: the dialog's image and status panel stay as they are.
struct BlankCaptures {
  std::int32_t code = 0;  // 0, or the code of the step that failed
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
};
BlankCaptures takeBlankCaptures(DiagnosticDialog& dialog);
// The functional test's preparation of the selected sensor before its
// capture: the reset, then the stored one-to-one values (a missing value or
// a failing set is no error). 0, or the reset's code.
std::int32_t prepareCaptureAsTest(DiagnosticDialog& dialog);

// An image the selected sensor captured, analysed with the machine's
// limits; when the sensor has no calibration stored, a failed
// "Calibration" check says that the figures were taken with the driver's
// default discharge values.
ImageAnalysis analyseCapturedImage(const DiagnosticDialog& dialog, const GreyImage& image);

// The image the dialog shows (its screen copy), analysed with the machine's
// limits; no checks when nothing is shown.
ImageAnalysis analyseShownImage(const DiagnosticDialog& dialog);
// The two blank captures analysed with the empty-sensor checks, stopped at
// "Nothing on the sensor" when something lies on it (below).
// REQUIRES: captures.code == 0.
ImageAnalysis analyseBlankCaptures(const BlankCaptures& captures);

// Empty-sensor checks of an image with a finger or an object on the sensor
// measure what lies on it, not the sensor: ridges read as thousands of
// defect pixels. When "Nothing on the sensor" failed, the analysis stops
// there: that check alone is kept, with the covered area, and the defects
// found are dropped. True when it stopped; an analysis without that check
// (a finger image) or one that passed it is left as it is.
bool stopAtSomethingOnSensor(ImageAnalysis& analysis);
// True when an empty-sensor analysis found a finger or an object on the
// sensor ("Nothing on the sensor" failed).
bool somethingOnSensor(const ImageAnalysis& analysis);

}  // namespace sn
