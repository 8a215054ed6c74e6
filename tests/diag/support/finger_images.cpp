#include "tests/diag/support/finger_images.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace sn::testing {

namespace {

std::uint8_t level(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Separable Gaussian blur of a field of doubles, edges clamped.
std::vector<double> gaussian(const std::vector<double>& in, int w, int h, double sigma) {
  if (sigma <= 0) return in;
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& k : kernel) k /= sum;
  std::vector<double> across(in.size()), out(in.size());
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      double v = 0;
      for (int i = -radius; i <= radius; ++i) v += kernel[i + radius] * in[static_cast<std::size_t>(r) * w + std::clamp(c + i, 0, w - 1)];
      across[static_cast<std::size_t>(r) * w + c] = v;
    }
  }
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      double v = 0;
      for (int i = -radius; i <= radius; ++i) v += kernel[i + radius] * across[static_cast<std::size_t>(std::clamp(r + i, 0, h - 1)) * w + c];
      out[static_cast<std::size_t>(r) * w + c] = v;
    }
  }
  return out;
}

std::vector<double> values(const TestCapture& image) { return {image.pixels.begin(), image.pixels.end()}; }

TestCapture fromValues(const TestCapture& like, const std::vector<double>& v) {
  TestCapture out = like;
  for (std::size_t i = 0; i < v.size(); ++i) out.pixels[i] = level(v[i]);
  return out;
}

// A smooth random field over the sensor, turned into ranks 0..1: the pixels
// below `share` of it make an area of that share in soft blotches of about
// `scale` pixels.
std::vector<double> rankedField(int w, int h, double scale, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::vector<double> noise(static_cast<std::size_t>(w) * h);
  for (double& v : noise) v = uniform(random);
  std::vector<double> field = gaussian(noise, w, h, scale);
  std::vector<double> sorted = field;
  std::sort(sorted.begin(), sorted.end());
  for (double& v : field) {
    v = static_cast<double>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin()) /
        static_cast<double>(sorted.size());
  }
  return field;
}

}  // namespace

TestCapture modelCapture(std::uint64_t fingerSeed, std::uint64_t placement, const sim::DefectPlan& defects,
                         double backgroundLevel, std::uint64_t captureNumber) {
  sim::CaptureScene scene;
  scene.defects = defects;
  scene.fingerSeed = fingerSeed;
  scene.placementNumber = placement;
  scene.backgroundLevel = backgroundLevel;
  scene.captureNumber = captureNumber;
  return {sim::renderCapture(scene)};
}

TestCapture modelBackground(const sim::DefectPlan& defects, double backgroundLevel, std::uint64_t captureNumber) {
  return modelCapture(0, 0, defects, backgroundLevel, captureNumber);
}

TestCapture blurred(const TestCapture& image, double sigma) {
  return fromValues(image, gaussian(values(image), image.width, image.height, sigma));
}

TestCapture withContrast(const TestCapture& finger, const TestCapture& background, double share) {
  TestCapture out = finger;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    out.pixels[i] = level(background.pixels[i] - share * (background.pixels[i] - finger.pixels[i]));
  }
  return out;
}

TestCapture fragment(const TestCapture& finger, const TestCapture& background, double share) {
  TestCapture out = background;
  const double side = std::sqrt(share) * finger.width;
  const int from = static_cast<int>(std::lround((finger.width - side) / 2));
  const int to = static_cast<int>(std::lround((finger.width + side) / 2));
  for (int r = from; r < to; ++r) {
    for (int c = from; c < to; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) * finger.width + c;
      out.pixels[at] = finger.pixels[at];
    }
  }
  return out;
}

TestCapture noisy(const TestCapture& image, double sigma, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0, sigma);
  TestCapture out = image;
  for (std::uint8_t& v : out.pixels) v = level(v + gauss(random));
  return out;
}

TestCapture smudged(const TestCapture& finger, double share, std::uint32_t seed) {
  const std::vector<double> field = rankedField(finger.width, finger.height, 12, seed);
  const std::vector<double> film = gaussian(values(finger), finger.width, finger.height, 5);
  TestCapture out = finger;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    // Fully smeared inside the blotch, fading out over a little of the rank.
    const double smear = std::clamp((share - field[i]) / 0.05 + 0.5, 0.0, 1.0);
    out.pixels[i] = level((1 - smear) * finger.pixels[i] + smear * 0.75 * film[i]);
  }
  return out;
}

TestCapture dried(const TestCapture& finger, const TestCapture& background, double share, std::uint32_t seed) {
  const std::vector<double> field = rankedField(finger.width, finger.height, 1.5, seed);
  TestCapture out = finger;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    if (field[i] >= share) continue;
    // Where the skin barely touches the ridge keeps a fifth of its darkness.
    out.pixels[i] = level(background.pixels[i] - 0.2 * (background.pixels[i] - finger.pixels[i]));
  }
  return out;
}

TestCapture stripes(double period, double angleDegrees, int dark, int light) {
  TestCapture out;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  const double angle = angleDegrees * std::numbers::pi / 180;
  for (int r = 0; r < out.height; ++r) {
    for (int c = 0; c < out.width; ++c) {
      const double across = -c * std::sin(angle) + r * std::cos(angle);
      const double wave = 0.5 + 0.5 * std::cos(2 * std::numbers::pi * across / period);
      out.pixels[static_cast<std::size_t>(r) * out.width + c] = level(dark + (light - dark) * wave);
    }
  }
  return out;
}

}  // namespace sn::testing
