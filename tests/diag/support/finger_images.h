// Images for the image analysis's tests: captures of the virtual sensor
// (a model finger, the same plate empty) and the ways a capture goes bad,
// each a small function with a strength: blur, low contrast, a partial
// finger, noise, a smudge, dry skin.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/analysis.h"
#include "sim/sensor/defects.h"

namespace sn::testing {

struct TestCapture {
  std::vector<std::uint8_t> pixels;
  int width = sim::kImageColumns;
  int height = sim::kImageRows;
  GreyImage grey() const { return {pixels.data(), width, height}; }
};

// A finger of `fingerSeed` (none when 0) at placement `placement` (0 the
// centred one) on a plate with `defects`, at a background level.
TestCapture modelCapture(std::uint64_t fingerSeed, std::uint64_t placement = 0, const sim::DefectPlan& defects = {},
                         double backgroundLevel = 220, std::uint64_t captureNumber = 1);
// The same plate and capture without the finger: the local level under it.
TestCapture modelBackground(const sim::DefectPlan& defects = {}, double backgroundLevel = 220,
                            std::uint64_t captureNumber = 1);

// Gaussian blur of `sigma` pixels.
TestCapture blurred(const TestCapture& image, double sigma);
// The finger's departure from the background kept at `share` (1 unchanged).
TestCapture withContrast(const TestCapture& finger, const TestCapture& background, double share);
// Only a centred square covering `share` of the sensor keeps the finger; the
// rest reads the empty background.
TestCapture fragment(const TestCapture& finger, const TestCapture& background, double share);
// Gaussian noise of `sigma` grey levels.
TestCapture noisy(const TestCapture& image, double sigma, std::uint32_t seed = 1);
// A smear over `share` of the sensor, in soft blotches: the ridges there
// run together into a dark film.
TestCapture smudged(const TestCapture& finger, double share, std::uint32_t seed = 1);
// Dry skin: `share` of the ridge pixels, in small dots, barely touch.
TestCapture dried(const TestCapture& finger, const TestCapture& background, double share, std::uint32_t seed = 1);

// Straight stripes over the sensor: `period` pixels, ridges running at
// `angleDegrees` from the rows, between `dark` and `light`.
TestCapture stripes(double period, double angleDegrees, int dark = 60, int light = 210);

}  // namespace sn::testing
