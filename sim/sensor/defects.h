// The sensor's plate as the virtual sensor images it: the fixed pattern of
// the sensor, the defects injected into it, and a finger pressed on it.
//
// Everything is in image coordinates: kImageRows x kImageColumns, row 0 at
// the top, as the library delivers an image (image row r is sensor row
// 299 - r). A pixel reads
//
//   background level x fixed pattern x unevenness x what lies on the plate
//   x what the finger leaves, plus noise
//
// where the background level is what the discharge time and current give
// the empty sensor. Stuck pixels and dead rows and columns read their fixed
// value whatever the plate holds and without noise.
//
// A DefectPlan says how many of each defect or how strong; layoutDefects()
// places them, fixed by the plan's seed, and tells where each one lies so a
// test can hold an analysis to the right count and place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sensor/finger_model.h"

namespace sn::sim {

struct DefectPlan {
  int stuckDarkPixels = 0;    // pixels that always read black (0)
  int stuckBrightPixels = 0;  // pixels that always read white (255)
  int deadRows = 0;           // rows that read black (0 to 8) from end to end
  int deadColumns = 0;        // columns likewise
  double noise = 0;           // grey levels of noise added to the sensor's own, either way
  double gradient = 0;        // percent the background falls from one edge to the opposite one
  double patch = 0;           // percent a soft round patch is darker than the background around it
  double latentPrint = 0;     // percent of the background a print left on the surface takes on its ridges
  int dirtSpecks = 0;         // specks of dirt, 3 to 12 pixels across
  double object = 0;          // percent of the sensor's area an object lying on it covers (at most 60)
  std::uint64_t seed = 1;     // where the defects lie

  bool any() const;
};

// The option names of the defects, with the kind of value each takes, in the
// order the help lists them: "stuck-dark", "stuck-bright", "dead-rows",
// "dead-columns", "noise", "gradient", "patch", "latent-print", "dirt",
// "object", "defect-seed".
struct DefectOption {
  std::string_view name;
  std::string_view value;  // "N" (a count) or "PCT" (percent) or "LEVELS"
  std::string_view help;
};
const std::vector<DefectOption>& defectOptions();

// Sets the defect named `name` ('-' and '_' alike, so settings files can
// write "dead_rows") from its value. False, leaving the plan as it was, for
// an unknown name or a value that is not a number in range (counts 0 to
// 1000, percentages 0 to 100, object at most 60, noise 0 to 100).
bool setDefect(DefectPlan& plan, std::string_view name, std::string_view value);

struct PixelPosition {
  int row = 0;
  int column = 0;
  bool operator==(const PixelPosition&) const = default;
};

// A round area in image coordinates; radius 0 when the defect is absent.
struct Disc {
  double row = 0;
  double column = 0;
  double radius = 0;
};

// Where the defects of a plan lie.
struct DefectLayout {
  // Sorted by row, then column; each at least 3 pixels from every other and
  // off the dead rows and columns and their neighbours.
  std::vector<PixelPosition> stuckDark;
  std::vector<PixelPosition> stuckBright;
  // Sorted; none at the image's edges, no two within 3 of each other.
  std::vector<int> deadRows;
  std::vector<int> deadColumns;
  double noiseAmplitude = 0;  // grey levels either way, the sensor's own included
  // Radians: the direction the background falls towards, cos along the
  // columns (right) and sin along the rows (down).
  double gradientAngle = 0;
  Disc patch;
  Disc latentPrint;           // the area the left print covers (by the finger of the defect seed)
  std::vector<Disc> dirt;
  Disc object;
};

DefectLayout layoutDefects(const DefectPlan& plan);

class SensorPlate {
 public:
  // The sensor's own noise, grey levels either way.
  static constexpr double kSensorNoise = 3.0;

  // The fixed pattern comes from the sensor seed (a slow swell down the rows
  // and small steps between rows and columns, about 2% either way).
  explicit SensorPlate(std::uint64_t sensorSeed, const DefectPlan& defects = {});

  const DefectPlan& plan() const { return plan_; }
  const DefectLayout& layout() const { return layout_; }
  double noiseAmplitude() const { return layout_.noiseAmplitude; }

  // Presses a finger's impression (VirtualFinger::impression) on the plate,
  // in place of any before. REQUIRES: kImageRows x kImageColumns values.
  void press(const std::vector<float>& impression);
  void lift();
  bool fingerPlaced() const { return fingerPlaced_; }

  // What pixel (image row, column) reads at a background level, `noise` in
  // -1..1 scaled by the noise amplitude. REQUIRES: the pixel is inside.
  std::uint8_t read(int imageRow, int column, double backgroundLevel, double noise) const {
    const std::size_t i = static_cast<std::size_t>(imageRow) * kImageColumns + column;
    if (fixed_[i] >= 0) return static_cast<std::uint8_t>(fixed_[i]);
    const double v = backgroundLevel * gain_[i] * contact_[i] + noise * layout_.noiseAmplitude;
    return static_cast<std::uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v + 0.5));
  }

  // A whole capture at a background level, in image order, with noise of
  // its own for every capture number.
  std::vector<std::uint8_t> capture(double backgroundLevel, std::uint64_t captureNumber) const;
  // Noise in -1..1 of one pixel of one capture (the sum of two uniform
  // values, so small deviations are likelier than large ones).
  double captureNoise(std::uint64_t captureNumber, int imageRow, int column) const;

 private:
  std::uint64_t sensorSeed_;
  DefectPlan plan_;
  DefectLayout layout_;
  std::vector<float> gain_;          // fixed pattern x unevenness x what lies on the plate
  std::vector<float> contact_;       // 1 - the finger's impression, all 1 when lifted
  std::vector<std::int16_t> fixed_;  // the value a stuck pixel or dead line reads, else -1
  bool fingerPlaced_ = false;
};

// One capture of a virtual sensor, in-process: the plate of `sensorSeed`
// with `defects`, a finger of `fingerSeed` (none when 0) at its placement
// number (0 the centred placement), at a background level. The same scene
// always gives the same image.
struct CaptureScene {
  std::uint64_t sensorSeed = 1;
  DefectPlan defects;
  std::uint64_t fingerSeed = 0;
  std::uint64_t placementNumber = 0;
  double backgroundLevel = 220;
  std::uint64_t captureNumber = 1;
};
std::vector<std::uint8_t> renderCapture(const CaptureScene& scene);

}  // namespace sn::sim
