#include "sim/sensor/defects.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "sim/sensor/seeded_noise.h"

namespace sn::sim {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kCentre = (kImageRows - 1) / 2.0;
constexpr std::size_t kPixels = static_cast<std::size_t>(kImageRows) * kImageColumns;
constexpr int kMostOfACount = 500;
constexpr double kLargestObject = 60;
// Stuck pixels and dead lines keep this far from each other (pixels), so
// each one stands alone in its neighbourhood.
constexpr int kDefectSpacing = 3;

// Streams of the defect seed.
enum Stream : std::uint64_t {
  kDeadRowPlace = 101,
  kDeadColumnPlace,
  kStuckDarkPlace,
  kStuckBrightPlace,
  kFixedValue,
  kGradientPlace,
  kPatchPlace,
  kLatentPlace,
  kDirtPlace,
  kObjectPlace,
  kTexture,
};

double smoothStep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

double distance(const Disc& d, int row, int column) { return std::hypot(row - d.row, column - d.column); }

// `count` lines between 2 and side - 3, none within the spacing of another.
std::vector<int> placeLines(std::uint64_t seed, Stream stream, int count, int side) {
  std::vector<int> lines;
  for (std::uint64_t attempt = 0; static_cast<int>(lines.size()) < count && attempt < 100u * count + 100; ++attempt) {
    const int line = 2 + static_cast<int>(unitHash(seed, stream, attempt) * (side - 4));
    const bool clear = std::none_of(lines.begin(), lines.end(),
                                    [&](int other) { return std::abs(other - line) <= kDefectSpacing; });
    if (clear) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool nearAny(const std::vector<int>& lines, int at) {
  return std::any_of(lines.begin(), lines.end(), [&](int line) { return std::abs(line - at) <= 1; });
}

void placePixels(std::uint64_t seed, Stream stream, int count, const DefectLayout& layout,
                 std::vector<PixelPosition>* placed, const std::vector<PixelPosition>& others) {
  auto clearOf = [](const std::vector<PixelPosition>& pixels, PixelPosition p) {
    return std::none_of(pixels.begin(), pixels.end(), [&](PixelPosition q) {
      return std::abs(q.row - p.row) <= kDefectSpacing && std::abs(q.column - p.column) <= kDefectSpacing;
    });
  };
  for (std::uint64_t attempt = 0; static_cast<int>(placed->size()) < count && attempt < 200u * count + 100;
       ++attempt) {
    const PixelPosition p{2 + static_cast<int>(unitHash(seed, stream, attempt, 1) * (kImageRows - 4)),
                          2 + static_cast<int>(unitHash(seed, stream, attempt, 2) * (kImageColumns - 4))};
    if (nearAny(layout.deadRows, p.row) || nearAny(layout.deadColumns, p.column)) continue;
    if (clearOf(*placed, p) && clearOf(others, p)) placed->push_back(p);
  }
  std::sort(placed->begin(), placed->end(),
            [](PixelPosition a, PixelPosition b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
}

template <typename Number>
bool parseValue(std::string_view text, Number* value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool DefectPlan::any() const {
  return stuckDarkPixels > 0 || stuckBrightPixels > 0 || deadRows > 0 || deadColumns > 0 || noise > 0 ||
         gradient > 0 || patch > 0 || latentPrint > 0 || dirtSpecks > 0 || object > 0;
}

const std::vector<DefectOption>& defectOptions() {
  static const std::vector<DefectOption> options = {
      {"stuck-dark", "N", "pixels stuck at black"},
      {"stuck-bright", "N", "pixels stuck at white"},
      {"dead-rows", "N", "rows that read black"},
      {"dead-columns", "N", "columns that read black"},
      {"noise", "LEVELS", "grey levels of noise added to every capture"},
      {"gradient", "PCT", "background falls by PCT percent across the sensor"},
      {"patch", "PCT", "a soft round patch PCT percent darker"},
      {"latent-print", "PCT", "a print left on the surface, ridges PCT percent darker"},
      {"dirt", "N", "specks of dirt on the surface"},
      {"object", "PCT", "an object covering PCT percent of the sensor (up to 60)"},
      {"defect-seed", "N", "where the defects lie (default 1)"},
  };
  return options;
}

bool setDefect(DefectPlan& plan, std::string_view name, std::string_view value) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '_', '-');
  auto count = [&](int* field) {
    int n = 0;
    if (!parseValue(value, &n) || n < 0 || n > kMostOfACount) return false;
    *field = n;
    return true;
  };
  auto amount = [&](double* field, double most) {
    double x = 0;
    if (!parseValue(value, &x) || !(x >= 0 && x <= most)) return false;
    *field = x;
    return true;
  };
  if (key == "stuck-dark") return count(&plan.stuckDarkPixels);
  if (key == "stuck-bright") return count(&plan.stuckBrightPixels);
  if (key == "dead-rows") return count(&plan.deadRows);
  if (key == "dead-columns") return count(&plan.deadColumns);
  if (key == "noise") return amount(&plan.noise, 100);
  if (key == "gradient") return amount(&plan.gradient, 100);
  if (key == "patch") return amount(&plan.patch, 100);
  if (key == "latent-print") return amount(&plan.latentPrint, 100);
  if (key == "dirt") return count(&plan.dirtSpecks);
  if (key == "object") return amount(&plan.object, kLargestObject);
  if (key == "defect-seed") return parseValue(value, &plan.seed);
  return false;
}

DefectLayout layoutDefects(const DefectPlan& plan) {
  const std::uint64_t seed = plan.seed;
  auto u = [&](Stream stream, std::uint64_t what) { return unitHash(seed, stream, what); };
  DefectLayout layout;
  layout.deadRows = placeLines(seed, kDeadRowPlace, std::min(plan.deadRows, kImageRows / 8), kImageRows);
  layout.deadColumns = placeLines(seed, kDeadColumnPlace, std::min(plan.deadColumns, kImageColumns / 8), kImageColumns);
  placePixels(seed, kStuckDarkPlace, plan.stuckDarkPixels, layout, &layout.stuckDark, {});
  placePixels(seed, kStuckBrightPlace, plan.stuckBrightPixels, layout, &layout.stuckBright, layout.stuckDark);
  layout.noiseAmplitude = SensorPlate::kSensorNoise + plan.noise;
  layout.gradientAngle = 2 * kPi * u(kGradientPlace, 1);
  if (plan.patch > 0) layout.patch = {60 + 180 * u(kPatchPlace, 1), 60 + 180 * u(kPatchPlace, 2), 35 + 25 * u(kPatchPlace, 3)};
  if (plan.latentPrint > 0) {
    layout.latentPrint = {90 + 120 * u(kLatentPlace, 1), 90 + 120 * u(kLatentPlace, 2), 70 + 40 * u(kLatentPlace, 3)};
  }
  for (int i = 0; i < std::min(plan.dirtSpecks, kMostOfACount); ++i) {
    const auto n = static_cast<std::uint64_t>(i) * 4;
    layout.dirt.push_back({5 + 290 * u(kDirtPlace, n), 5 + 290 * u(kDirtPlace, n + 1), 1.5 + 4.5 * u(kDirtPlace, n + 2)});
  }
  if (plan.object > 0) {
    const double radius = std::sqrt(std::min(plan.object, kLargestObject) / 100 * kPixels / kPi);
    const double room = kImageRows - 1 - 2 * radius;
    layout.object = {radius + room * u(kObjectPlace, 1), radius + room * u(kObjectPlace, 2), radius};
  }
  return layout;
}

SensorPlate::SensorPlate(std::uint64_t sensorSeed, const DefectPlan& defects)
    : sensorSeed_(sensorSeed),
      plan_(defects),
      layout_(layoutDefects(defects)),
      gain_(kPixels),
      contact_(kPixels, 1.0f),
      fixed_(kPixels, -1) {
  const std::uint64_t seed = sensorSeed;
  const double phase = unitHash(seed, 1) * 2 * kPi;
  std::vector<double> rowGain(kImageRows), columnGain(kImageColumns);
  for (int r = 0; r < kImageRows; ++r) {
    const int sensorRow = kImageRows - 1 - r;
    rowGain[r] = 1.0 + 0.01 * std::sin(phase + 2 * kPi * sensorRow / kImageRows) +
                 0.02 * (unitHash(seed, 2, sensorRow) - 0.5);
  }
  for (int c = 0; c < kImageColumns; ++c) columnGain[c] = 1.0 + 0.01 * (unitHash(seed, 3, c) - 0.5);

  const DefectPlan& p = plan_;
  const DefectLayout& l = layout_;
  // The finger of the defect seed left the latent print.
  const std::vector<float> latentRidges = p.latentPrint > 0 ? sharedFinger(p.seed)->ridgeMap() : std::vector<float>();
  const double ga = l.gradientAngle;
  const double reach = kCentre * (std::abs(std::cos(ga)) + std::abs(std::sin(ga)));
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      double g = rowGain[r] * columnGain[c];
      if (p.gradient > 0) {
        const double along = ((c - kCentre) * std::cos(ga) + (r - kCentre) * std::sin(ga)) / reach;
        g *= 1 - p.gradient / 100 * (0.5 + 0.5 * along);
      }
      if (p.patch > 0) g *= 1 - p.patch / 100 * (1 - smoothStep(0.6, 1.0, distance(l.patch, r, c) / l.patch.radius));
      if (p.latentPrint > 0) {
        // The ridges of a finger that touched here before, fading towards
        // the rim of the area it left them on.
        const double ridge = 0.5 + 0.5 * latentRidges[static_cast<std::size_t>(r) * kImageColumns + c];
        const double area = 1 - smoothStep(0.5, 1.0, distance(l.latentPrint, r, c) / l.latentPrint.radius);
        g *= 1 - p.latentPrint / 100 * ridge * area;
      }
      for (const Disc& speck : l.dirt) {
        const double d = distance(speck, r, c);
        if (d > 3 * speck.radius) continue;
        const double ragged = 1 + 0.35 * smoothNoise(seed, kTexture, r, c, 2.5);
        g *= 1 - 0.6 * std::exp(-d * d / (2 * speck.radius * speck.radius)) * ragged;
      }
      if (p.object > 0) {
        // A sharp-edged conductive object: it reads like full contact, with
        // a faint texture of its own.
        const double inside = std::clamp(l.object.radius - distance(l.object, r, c) + 0.5, 0.0, 1.0);
        g *= 1 - inside * (0.68 + 0.03 * smoothNoise(plan_.seed, kTexture, r, c, 6));
      }
      gain_[static_cast<std::size_t>(r) * kImageColumns + c] = static_cast<float>(std::max(g, 0.0));
    }
  }

  // A dead line reads near black, a little unevenly along its length.
  auto fixedValue = [&](int r, int c) {
    return static_cast<std::int16_t>(9 * unitHash(p.seed, kFixedValue, r, c));
  };
  for (int row : l.deadRows) {
    for (int c = 0; c < kImageColumns; ++c) fixed_[static_cast<std::size_t>(row) * kImageColumns + c] = fixedValue(row, c);
  }
  for (int column : l.deadColumns) {
    for (int r = 0; r < kImageRows; ++r) fixed_[static_cast<std::size_t>(r) * kImageColumns + column] = fixedValue(r, column);
  }
  // A stuck pixel is saturated: it reads full black or full white.
  for (PixelPosition q : l.stuckDark) fixed_[static_cast<std::size_t>(q.row) * kImageColumns + q.column] = 0;
  for (PixelPosition q : l.stuckBright) fixed_[static_cast<std::size_t>(q.row) * kImageColumns + q.column] = 255;
}

void SensorPlate::press(const std::vector<float>& impression) {
  for (std::size_t i = 0; i < kPixels && i < impression.size(); ++i) contact_[i] = 1.0f - impression[i];
  fingerPlaced_ = true;
}

void SensorPlate::lift() {
  std::fill(contact_.begin(), contact_.end(), 1.0f);
  fingerPlaced_ = false;
}

double SensorPlate::captureNoise(std::uint64_t captureNumber, int imageRow, int column) const {
  const auto r = static_cast<std::uint64_t>(imageRow), c = static_cast<std::uint64_t>(column);
  return unitHash(sensorSeed_, captureNumber, r, c) + unitHash(sensorSeed_, ~captureNumber, r, c) - 1;
}

std::vector<std::uint8_t> SensorPlate::capture(double backgroundLevel, std::uint64_t captureNumber) const {
  std::vector<std::uint8_t> image(kPixels);
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      image[static_cast<std::size_t>(r) * kImageColumns + c] =
          read(r, c, backgroundLevel, captureNoise(captureNumber, r, c));
    }
  }
  return image;
}

std::vector<std::uint8_t> renderCapture(const CaptureScene& scene) {
  SensorPlate plate(scene.sensorSeed, scene.defects);
  if (scene.fingerSeed != 0) {
    plate.press(sharedFinger(scene.fingerSeed)->impression(scene.placementNumber == 0 ? centredPlacement()
                                                              : placementOf(scene.fingerSeed, scene.placementNumber)));
  }
  return plate.capture(scene.backgroundLevel, scene.captureNumber);
}

}  // namespace sn::sim
