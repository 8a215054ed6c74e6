// Image analysis: what a captured grey image says about the sensor and the
// finger on it. Toolkit-free and platform-free: it takes pixels and limits and
// returns figures, so the dialog, the console, the calibration and the
// benchmark all judge an image the same way.
//
// Two sets of checks:
//   - the empty sensor (a blank capture, or the stored background): the
//     uniformity of the background, defect pixels, defect rows and columns,
//     the temporal noise between two blank captures, and that nothing lies on
//     the sensor;
//   - a finger image: finger present, the share of the area that shows
//     ridges, contrast against the local level, dynamic range, ridge clarity
//     (orientation coherence and ridge spacing), a quality score 0-100 built
//     from the ridge structure block by block, and the sensor defects a
//     finger cannot hide (stuck lines and pixels, noise).
// docs/image-analysis.md defines every figure, limit and the quality score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sn {

// 8-bit grey pixels, 0 black, 255 white, row 0 (the top row on screen)
// first, no padding between rows. Not owned.
struct GreyImage {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

// Every threshold of the analysis. The defaults are the system's own; a
// machine adjusts them in the registry (diag/analysis_limits.h).
struct AnalysisLimits {
  // Empty sensor.
  int defectPixelDeviation = 35;   // grey levels from the median of the 5 x 5 neighbourhood
  int maxDefectPixels = 10;        // a few bad pixels are tolerated, as in factory tests
  int stuckPixelMargin = 10;       // grey levels a pixel stuck at 0 or 255 in two captures lies from that median
  int defectLineDeviation = 20;    // grey levels a row or column mean departs from its neighbours'
  int maxDefectLines = 0;          // dead rows and columns together
  int maxUniformitySpread = 40;    // grey levels between the brightest and darkest block median
  int minBackgroundLevel = 100;    // median grey level of an empty, calibrated sensor
  double maxTemporalNoise = 4.0;   // grey levels RMS between two blank captures, per capture
  double maxEmptyCoverage = 0.03;  // share of blocks covered before the sensor counts as not empty

  // What counts as covered: ridges, or an object (a dark area with an outline).
  int objectDarkness = 80;         // block median this far below the clear background; its outline
                                   // falls by a quarter of that within a pixel

  // Finger image.
  double minFingerPresent = 0.05;  // share of blocks showing ridges for "finger present"
  double minCoverage = 0.40;       // share of the sensor a usable placement covers
  double minContrast = 0.25;       // ridge swing as a share of the local level (valleys)
  int minDynamicRange = 100;       // grey levels between the 1st and 99th percentile of the finger
  double minCoherence = 0.50;      // mean orientation coherence of the finger's blocks
  double spacingMinCoherence = 0.30;  // a block's coherence from which its ridges are measured
  double minRidgeSpacing = 6.0;    // pixels, 500 dpi: 0.3 mm
  double maxRidgeSpacing = 13.0;   // pixels, 500 dpi: 0.65 mm
  int minQuality = 50;             // quality score 0-100
  double maxImageNoise = 6.0;      // grey levels RMS, estimated along the ridges of a finger image
};

// Side of the square blocks the area checks work on, in pixels.
constexpr int kAnalysisBlockSize = 15;

// One check: its measured figure against its limit.
struct AnalysisCheck {
  enum class Bound { AtMost, AtLeast, Within };
  std::string key;     // stable name for scripts: "defect_pixels", "coverage", ...
  std::string title;   // "Defect pixels"
  double figure = 0;
  Bound bound = Bound::AtMost;
  double limit = 0;        // AtMost: the most; AtLeast: the least; Within: the lower end
  double upperLimit = 0;   // Within: the upper end
  std::string unit;        // "pixels", "%", "grey levels", ... (empty: a plain number)
  bool passed = false;
  std::string detail;      // where, e.g. "rows 12, 80" (empty when nothing to say)
};

// "35 grey levels", "at most 10", "6-13 pixels": how a figure and a limit read.
std::string formatFigure(const AnalysisCheck& check);
std::string formatLimit(const AnalysisCheck& check);

struct PixelPosition {
  int row = 0;
  int column = 0;
  friend bool operator==(const PixelPosition&, const PixelPosition&) = default;
};

// The parts of the quality score, each 0..1 where a good print reaches 1
// (docs/image-analysis.md says how each is measured and combined).
struct QualityParts {
  double area = 0;         // ridge area against a full placement's
  double certainty = 0;    // orientation certainty, mean over the ridge blocks
  double strength = 0;     // frequency-domain ridge strength
  double clarity = 0;      // local clarity: ridge and valley pixels apart
  double contrast = 0;     // ridge swing against the local level
  double uniformity = 0;   // ridge and valley widths alike
  double flow = 0;         // orientation continuing into the neighbouring blocks
  double local = 0;        // the local quality of the ridge blocks, combined
  double noise = 0;        // 1 without noise along the ridges, 1/2 at 30 grey levels RMS
};

// What the analysis found in one image (and, for the noise, a second one).
struct ImageAnalysis {
  int width = 0;
  int height = 0;
  // Sensor defects: on an empty sensor every kind; on a finger image the
  // lines and pixels stuck at black or white, which the finger cannot hide.
  std::vector<PixelPosition> defectPixels;  // outside the defect rows and columns
  std::vector<int> defectRows;
  std::vector<int> defectColumns;
  double uniformitySpread = 0;
  double backgroundLevel = 0;               // median of the block medians
  bool unevenBackground = false;            // a dark area without an outline: no object, but uneven
  std::optional<double> temporalNoise;      // only with a second capture
  // Covered area, by block (blockColumns x blockRows, row-major).
  int blockColumns = 0;
  int blockRows = 0;
  std::vector<std::uint8_t> coveredBlocks;  // 1: ridges or an object
  std::vector<std::uint8_t> ridgeBlocks;    // 1: ridges a spacing apart
  double coverage = 0;                      // finger: share of blocks with ridges; empty sensor: covered share
  double ridgeArea = 0;                     // share of blocks showing ridges a spacing apart, 0..1
  bool fingerPresent = false;               // ridges over enough of the sensor, not a regular pattern
  bool regularPattern = false;              // ridges of one direction and spacing everywhere: stripes, a grating
  bool residue = false;                     // faint ridges over a small area: a print left on the surface
  // Finger figures over the ridge blocks (0 when there are none).
  double contrast = 0;                      // median ridge swing, share of the local level
  double dynamicRange = 0;
  double coherence = 0;
  double ridgeSpacing = 0;                  // mean of the middle half of the blocks' spacings
  double imageNoise = 0;                    // finger image: grey levels RMS along the ridges
  QualityParts qualityParts;
  int quality = 0;
  // The checks of the kind of image this is: the empty-sensor checks when no
  // finger is present, else the finger checks.
  std::vector<AnalysisCheck> checks;

  bool allPassed() const;
  const AnalysisCheck* check(const std::string& key) const;
};

// The empty-sensor checks (with the temporal noise when `second` is given)
// when no finger is present, else the finger checks.
// REQUIRES: second, when given, has the image's size.
ImageAnalysis analyseImage(const GreyImage& image, const AnalysisLimits& limits,
                           const GreyImage* second = nullptr);
// The empty-sensor checks whatever lies on the sensor ("sensor empty" is one
// of them).
ImageAnalysis analyseBlankImage(const GreyImage& image, const AnalysisLimits& limits,
                                const GreyImage* second = nullptr);
// The finger checks whatever lies on the sensor.
ImageAnalysis analyseFingerImage(const GreyImage& image, const AnalysisLimits& limits);

// The calibration's question: does an object or a finger lie on the sensor?
// Ridges (a finger, or a print left on the surface) or an object over more
// than maxEmptyCoverage of the blocks say yes; an uneven background (a dark
// area without an outline), noise and defect pixels, rows or columns do not.
bool objectOnSensor(const GreyImage& image, const AnalysisLimits& limits);

// The same question with what the calibration may warn of: `covered` is
// objectOnSensor's answer; `uneven` says a dark area without an outline was
// seen (a gradient, a soft patch), which does not refuse a calibration.
struct SurfaceFinding {
  bool covered = false;
  bool uneven = false;
};
SurfaceFinding inspectSurface(const GreyImage& image, const AnalysisLimits& limits);

// The image as a technician looks at it: RGB, 3 bytes per pixel, same
// layout as the image; the covered (finger) area tinted blue, defect rows
// and columns red, each defect pixel red inside a red square so that it
// shows at any scale.
std::vector<std::uint8_t> renderOverlay(const GreyImage& image, const ImageAnalysis& analysis);

}  // namespace sn
