#include "sim/sensor/finger_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

#include "sim/sensor/seeded_noise.h"

namespace sn::sim {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kImageCentre = (kImageRows - 1) / 2.0;

// Streams of the finger seed.
enum Stream : std::uint64_t {
  kSingularJitter = 1,
  kPeriodField,
  kGrowthNoise,
  kContactEdge,
  kPlacement,
  kDryBreaks,
  kWetBlots,
  kArchShape,
};

// The growth filter: kernels for quantised orientations and periods, each
// (2 * kKernelRadius + 1) squared taps.
constexpr int kKernelRadius = 5;
constexpr int kKernelSide = 2 * kKernelRadius + 1;
constexpr int kOrientationBins = 36;
constexpr int kPeriodBins = 6;
constexpr double kPeriodLow = 8.4;
constexpr double kPeriodHigh = 10.8;
constexpr int kGrowthIterations = 8;
// Filter output is amplified before clipping: gently at first, so the
// pattern lines up along the field over long stretches, then firmly, so the
// ridges settle at full strength.
constexpr int kGentleIterations = 4;
constexpr double kGentleGain = 1.3;
constexpr double kFirmGain = 2.2;

using Kernel = std::array<float, kKernelSide * kKernelSide>;

// An even Gabor filter across the ridges: a cosine of the period across,
// under a Gaussian envelope, with its mean taken out so a flat area stays
// flat, scaled so a ridge pattern that fits it comes back at its strength.
Kernel gaborKernel(double orientation, double period) {
  const double sigmaAcross = 0.42 * period;
  const double sigmaAlong = 0.5 * period;
  const double c = std::cos(orientation), s = std::sin(orientation);
  std::array<double, kKernelSide * kKernelSide> wave{}, envelope{};
  double waveSum = 0, envelopeSum = 0;
  for (int v = -kKernelRadius; v <= kKernelRadius; ++v) {
    for (int u = -kKernelRadius; u <= kKernelRadius; ++u) {
      const double across = -u * s + v * c;
      const double along = u * c + v * s;
      const double e = std::exp(-across * across / (2 * sigmaAcross * sigmaAcross) -
                                along * along / (2 * sigmaAlong * sigmaAlong));
      const int i = (v + kKernelRadius) * kKernelSide + (u + kKernelRadius);
      envelope[i] = e;
      wave[i] = e * std::cos(2 * kPi * across / period);
      waveSum += wave[i];
      envelopeSum += e;
    }
  }
  double response = 0;
  std::array<double, kKernelSide * kKernelSide> taps{};
  for (int v = -kKernelRadius; v <= kKernelRadius; ++v) {
    for (int u = -kKernelRadius; u <= kKernelRadius; ++u) {
      const int i = (v + kKernelRadius) * kKernelSide + (u + kKernelRadius);
      taps[i] = wave[i] - envelope[i] * waveSum / envelopeSum;
      const double across = -u * s + v * c;
      response += taps[i] * std::cos(2 * kPi * across / period);
    }
  }
  Kernel kernel{};
  for (std::size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<float>(taps[i] / response);
  return kernel;
}

// One row of one growth step: `source` is the row's top-left tap on the
// padded canvas (`stride` wide), `bins` the row's kernels, `out` its output.
// Neighbours share a kernel over long runs of a row (the field varies
// slowly), so each run is filtered tap by tap across its whole length.
//
// The sanitizers leave this loop alone: every tap lies inside the padded
// canvas by construction (the pad is the kernel radius on every side, which
// the caller's layout guarantees), and instrumented it would take seconds per
// finger in the checking build.
__attribute__((no_sanitize("address", "undefined"))) void filterRow(const float* source, int stride,
                                                                    const std::uint16_t* bins, int side,
                                                                    const std::vector<Kernel>& kernels, float gain,
                                                                    float* out) {
  constexpr int kLongestRun = 64;
  float sums[kLongestRun];
  for (int c = 0; c < side;) {
    int length = 1;
    while (c + length < side && length < kLongestRun && bins[c + length] == bins[c]) ++length;
    const float* taps = kernels[bins[c]].data();
    std::fill(sums, sums + length, 0.0f);
    for (int v = 0; v < kKernelSide; ++v) {
      const float* line = source + static_cast<std::ptrdiff_t>(v) * stride + c;
      for (int u = 0; u < kKernelSide; ++u) {
        const float tap = taps[v * kKernelSide + u];
        for (int i = 0; i < length; ++i) sums[i] += tap * line[u + i];
      }
    }
    for (int i = 0; i < length; ++i) out[c + i] = std::clamp(gain * sums[i], -1.0f, 1.0f);
    c += length;
  }
}

// Zero-pole orientation in mathematical axes (x right, y up): half the sum
// of the angles seen from the cores minus half that from the deltas.
double zeroPoleAngle(const std::vector<SingularPoint>& points, double row, double column) {
  double angle = 0;
  for (const SingularPoint& p : points) {
    const double a = std::atan2(-(row - p.row), column - p.column);
    angle += p.kind == SingularPoint::Kind::Core ? a / 2 : -a / 2;
  }
  return angle;
}

double wrapOrientation(double angle) {
  angle = std::fmod(angle, kPi);
  return angle < 0 ? angle + kPi : angle;
}

double smoothStep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

}  // namespace

std::string_view patternClassName(PatternClass patternClass) {
  switch (patternClass) {
    case PatternClass::Arch: return "arch";
    case PatternClass::LeftLoop: return "left loop";
    case PatternClass::RightLoop: return "right loop";
    case PatternClass::Whorl: return "whorl";
  }
  return "arch";
}

PatternClass patternClassOf(std::uint64_t fingerSeed) {
  static constexpr PatternClass kInTurn[] = {PatternClass::LeftLoop, PatternClass::RightLoop, PatternClass::Whorl,
                                             PatternClass::Arch};
  return kInTurn[fingerSeed % 4];
}

Placement centredPlacement() { return Placement{}; }

Placement placementOf(std::uint64_t fingerSeed, std::uint64_t placementNumber) {
  auto u = [&](std::uint64_t what) { return unitHash(fingerSeed, kPlacement, placementNumber, what); };
  Placement p;
  p.shiftRows = 20 * (u(1) - 0.5);
  p.shiftColumns = 20 * (u(2) - 0.5);
  p.rotationDegrees = 12 * (u(3) - 0.5);
  p.pressure = 0.6 + 0.4 * u(4);
  p.moisture = 1.2 * (u(5) - 0.5);
  return p;
}

VirtualFinger::VirtualFinger(std::uint64_t fingerSeed)
    : seed_(fingerSeed), patternClass_(patternClassOf(fingerSeed)) {
  using Kind = SingularPoint::Kind;
  auto jitter = [&](std::uint64_t what, double amount) {
    return amount * (2 * unitHash(seed_, kSingularJitter, what) - 1);
  };
  const double coreRow = 125 + jitter(1, 12), coreColumn = kImageCentre + jitter(2, 12);
  switch (patternClass_) {
    case PatternClass::RightLoop:
      singular_ = {{Kind::Core, coreRow, coreColumn + 10}, {Kind::Delta, coreRow + 95 + jitter(3, 10), 85 + jitter(4, 12)}};
      break;
    case PatternClass::LeftLoop:
      singular_ = {{Kind::Core, coreRow, coreColumn - 10},
                   {Kind::Delta, coreRow + 95 + jitter(3, 10), kImageColumns - 85 + jitter(4, 12)}};
      break;
    case PatternClass::Whorl:
      singular_ = {{Kind::Core, coreRow + 5, coreColumn - 8 + jitter(5, 6)},
                   {Kind::Core, coreRow + 40, coreColumn + 8 + jitter(6, 6)},
                   {Kind::Delta, coreRow + 120 + jitter(3, 10), 40 + jitter(4, 10)},
                   {Kind::Delta, coreRow + 120 + jitter(7, 10), kImageColumns - 40 + jitter(8, 10)}};
      break;
    case PatternClass::Arch:
      break;
  }
  periodBase_ = 9.2 + 0.6 * unitHash(seed_, kPeriodField, 0);

  // Orientation and period of every canvas pixel, as kernel bins.
  const int side = kCanvas;
  std::vector<std::uint16_t> bin(static_cast<std::size_t>(side) * side);
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      const double row = r - kMargin, column = c - kMargin;
      const int o = static_cast<int>(std::lround(ridgeOrientation(row, column) / kPi * kOrientationBins)) %
                    kOrientationBins;
      const double t = (ridgePeriod(row, column) - kPeriodLow) / (kPeriodHigh - kPeriodLow);
      const int p = std::clamp(static_cast<int>(std::lround(t * (kPeriodBins - 1))), 0, kPeriodBins - 1);
      bin[static_cast<std::size_t>(r) * side + c] = static_cast<std::uint16_t>(o * kPeriodBins + p);
    }
  }
  std::vector<Kernel> kernels;
  kernels.reserve(kOrientationBins * kPeriodBins);
  for (int o = 0; o < kOrientationBins; ++o) {
    for (int p = 0; p < kPeriodBins; ++p) {
      kernels.push_back(gaborKernel(o * kPi / kOrientationBins,
                                    kPeriodLow + (kPeriodHigh - kPeriodLow) * p / (kPeriodBins - 1)));
    }
  }

  // Grown on a padded canvas: the pad stays 0, so no tap needs a bounds test.
  const int padded = side + 2 * kKernelRadius;
  std::vector<float> current(static_cast<std::size_t>(padded) * padded, 0.0f), next = current;
  auto at = [padded](int r, int c) { return static_cast<std::size_t>(r + kKernelRadius) * padded + c + kKernelRadius; };
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      current[at(r, c)] = static_cast<float>(smoothNoise(seed_, kGrowthNoise, r, c, 7));
    }
  }
  for (int iteration = 0; iteration < kGrowthIterations; ++iteration) {
    const float gain = static_cast<float>(iteration < kGentleIterations ? kGentleGain : kFirmGain);
    for (int r = 0; r < side; ++r) {
      filterRow(&current[at(r - kKernelRadius, -kKernelRadius)], padded, &bin[static_cast<std::size_t>(r) * side],
                side, kernels, gain, &next[at(r, 0)]);
    }
    current.swap(next);
  }
  master_.resize(static_cast<std::size_t>(side) * side);
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) master_[static_cast<std::size_t>(r) * side + c] = current[at(r, c)];
  }
}

double VirtualFinger::ridgeOrientation(double row, double column) const {
  double angle;
  if (patternClass_ == PatternClass::Arch) {
    // Ridges over a hump: highest in the middle, flat towards the sides and
    // towards the crease, a little asymmetric per finger.
    const double x = (column - kImageCentre - 12 * (unitHash(seed_, kArchShape, 1) - 0.5)) / 70;
    const double height = 1.1 * std::exp(-std::pow((row - 150) / 120, 2));
    angle = std::atan(-height * x * std::exp(-x * x / 2));
  } else {
    angle = zeroPoleAngle(singular_, row, column);
  }
  // Mathematical axes have y up; image rows run down.
  return wrapOrientation(-angle);
}

double VirtualFinger::ridgePeriod(double row, double column) const {
  // Finer towards the tip, wider towards the crease, with a slow wander.
  const double wander = smoothNoise(seed_, kPeriodField, row, column, 90);
  return std::clamp(periodBase_ + 0.5 * (row - 150) / 150 + 0.5 * wander, kPeriodLow, kPeriodHigh);
}

double VirtualFinger::masterAt(double canvasRow, double canvasColumn) const {
  const double r = std::clamp(canvasRow, 0.0, kCanvas - 1.001);
  const double c = std::clamp(canvasColumn, 0.0, kCanvas - 1.001);
  const int r0 = static_cast<int>(r), c0 = static_cast<int>(c);
  const double fr = r - r0, fc = c - c0;
  const float* p = &master_[static_cast<std::size_t>(r0) * kCanvas + c0];
  const double top = p[0] + fc * (p[1] - p[0]);
  const double bottom = p[kCanvas] + fc * (p[kCanvas + 1] - p[kCanvas]);
  return top + fr * (bottom - top);
}

std::vector<float> VirtualFinger::ridgeMap() const {
  std::vector<float> map(static_cast<std::size_t>(kImageRows) * kImageColumns);
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      map[static_cast<std::size_t>(r) * kImageColumns + c] =
          master_[static_cast<std::size_t>(r + kMargin) * kCanvas + c + kMargin];
    }
  }
  return map;
}

std::vector<float> VirtualFinger::impression(const Placement& placement) const {
  std::vector<float> shade(static_cast<std::size_t>(kImageRows) * kImageColumns);
  const double angle = placement.rotationDegrees * kPi / 180;
  const double cosA = std::cos(angle), sinA = std::sin(angle);
  const double pressure = std::clamp(placement.pressure, 0.0, 1.0);
  const double moisture = std::clamp(placement.moisture, -1.0, 1.0);
  // The contact area: an ellipse a little below the middle of the finger,
  // growing with the pressure until it covers the sensor, with a ragged rim.
  const double halfWidth = 95 + 75 * pressure;
  const double halfHeight = 1.25 * halfWidth;
  const double contactRow = kImageCentre + 12, contactColumn = kImageCentre;
  // A wet or firmly pressed finger spreads its ridges into the valleys.
  const double bias = 0.45 * moisture + 0.25 * (pressure - 0.8);
  const std::uint64_t blotches = static_cast<std::uint64_t>(std::llround((moisture + 2) * 1000));
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      // The finger point under this pixel: the placement undone.
      const double dr = r - kImageCentre - placement.shiftRows;
      const double dc = c - kImageCentre - placement.shiftColumns;
      const double fingerRow = kImageCentre + cosA * dr - sinA * dc;
      const double fingerColumn = kImageCentre + sinA * dr + cosA * dc;
      const double er = (fingerRow - contactRow) / halfHeight, ec = (fingerColumn - contactColumn) / halfWidth;
      const double rim = std::sqrt(er * er + ec * ec) *
                         (1 + 0.05 * smoothNoise(seed_, kContactEdge, fingerRow, fingerColumn, 35));
      const double contact = std::clamp((1 - rim) / 0.06, 0.0, 1.0);
      if (contact <= 0) continue;
      const double ridgeValue = masterAt(fingerRow + kMargin, fingerColumn + kMargin);
      double ridge = smoothStep(-0.7, 0.7, ridgeValue + bias);
      if (moisture < 0) {
        // Dry skin touches in patches: ridges break up into islands.
        const double patch = smoothNoise(seed_, kDryBreaks, fingerRow, fingerColumn, 6);
        ridge *= 1 - std::clamp(-moisture * 1.5 * (patch + 0.1), 0.0, 1.0);
      } else {
        // Moisture lies in blots that darken the valleys.
        const double blot = smoothNoise(seed_ ^ blotches, kWetBlots, fingerRow, fingerColumn, 18);
        ridge += (1 - ridge) * std::clamp(moisture * 0.5 * (blot + 0.4), 0.0, 0.6);
      }
      // Near the rim the skin presses less.
      const double press = 1 - 0.45 * smoothStep(0.8, 1.0, rim);
      shade[static_cast<std::size_t>(r) * kImageColumns + c] =
          static_cast<float>(contact * press * (0.10 + 0.65 * ridge));
    }
  }
  return shade;
}

std::shared_ptr<const VirtualFinger> sharedFinger(std::uint64_t fingerSeed) {
  static std::mutex lock;
  static std::map<std::uint64_t, std::shared_ptr<const VirtualFinger>> grown;
  const std::lock_guard<std::mutex> hold(lock);
  auto& finger = grown[fingerSeed];
  if (!finger) finger = std::make_shared<const VirtualFinger>(fingerSeed);
  return finger;
}

}  // namespace sn::sim
