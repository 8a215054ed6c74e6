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
  kRidgeWidth,
  kRidgeTone,
  kSkinGrain,
  kPores,
  kRidgeBreaks,
  kContactRag,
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
// Growing with valleys a little favoured makes a ridge that ends likelier
// than two that join: endings outnumber forks, as on real fingers.
constexpr double kGrowthOffset = -0.4;
// The last pass's gain: a full-strength ridge pattern comes out a little
// under the clipping level.
constexpr double kSmoothingGain = 0.7;
// The skin's irregularities: ridge breaks per million canvas pixels, and how
// far ridge width (as the log of an exponent that bends the ridge profile)
// and ridge darkness (a share) wander along the ridges.
constexpr double kBreaksPerMegapixel = 20;
constexpr double kWidthWander = 0.75;
constexpr double kToneWander = 0.2;
// The print fades out over this many pixels at its border; over a little
// more, its ridges thin to their crests first.
constexpr double kBorderFade = 7;
constexpr double kBorderThinning = 10.5;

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
                                                                    const std::vector<Kernel>& kernels, float gain, float offset,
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
    for (int i = 0; i < length; ++i) out[c + i] = std::clamp(gain * sums[i] + offset, -1.0f, 1.0f);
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
  // Shift, rotation and moisture: the sum of two uniform values, so most
  // placements lie near the middle and now and then one lies far off; shift
  // and rotation squared on top (sign kept), for the technician who mostly
  // lays the finger well.
  auto spread = [&](std::uint64_t what) { return u(what) + u(what + 10) - 1; };
  auto mostlyNear = [&](std::uint64_t what) {
    const double t = spread(what);
    return t * std::abs(t);
  };
  Placement p;
  p.shiftRows = 40 * mostlyNear(1);
  p.shiftColumns = 40 * mostlyNear(2);
  p.rotationDegrees = 22 * mostlyNear(3);
  p.pressure = 0.5 + 0.5 * u(4);
  p.moisture = 0.5 * spread(5);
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
                side, kernels, gain, static_cast<float>(kGrowthOffset), &next[at(r, 0)]);
    }
    current.swap(next);
  }
  // One last pass without clipping rounds the grown ridges into a smooth
  // profile across them, as skin is: no flat tops, no flat valley floors.
  for (int r = 0; r < side; ++r) {
    filterRow(&current[at(r - kKernelRadius, -kKernelRadius)], padded, &bin[static_cast<std::size_t>(r) * side], side,
              kernels, static_cast<float>(kSmoothingGain), 0.0f, &next[at(r, 0)]);
  }
  current.swap(next);
  master_.resize(static_cast<std::size_t>(side) * side);
  double meanMagnitude = 0;
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      const float v = current[at(r, c)];
      master_[static_cast<std::size_t>(r) * side + c] = v;
      meanMagnitude += std::abs(v);
    }
  }
  // Crests at about 0.95 (a wave's mean magnitude is 2 / pi of its peak).
  meanMagnitude /= static_cast<double>(side) * side;
  const float scale = static_cast<float>(meanMagnitude > 0 ? 0.95 * 2 / kPi / meanMagnitude : 1);
  for (float& v : master_) v = std::clamp(v * scale, -1.0f, 1.0f);
  growSkin();
}

// The skin's own irregularities, fixed for the finger: ridge width and
// darkness wandering along each ridge, the fine grain dry skin touches in,
// sweat pores on the ridges, and breaks where a ridge stops for a moment.
void VirtualFinger::growSkin() {
  const int side = kCanvas;
  auto masterAtCell = [&](int r, int c) { return master_[static_cast<std::size_t>(r) * side + c]; };
  skin_.assign(static_cast<std::size_t>(side) * side, Skin{});
  std::vector<float> height = master_;

  // Breaks: a short gap across one ridge, at a crest, as long as about one
  // ridge period; each leaves two ridge endings.
  const double breaksPerPixel = kBreaksPerMegapixel / 1e6;
  const int breaks = static_cast<int>(std::lround(breaksPerPixel * side * side));
  for (int b = 0, attempt = 0; b < breaks && attempt < 50 * breaks; ++attempt) {
    const int r = static_cast<int>(unitHash(seed_, kRidgeBreaks, attempt, 1) * side);
    const int c = static_cast<int>(unitHash(seed_, kRidgeBreaks, attempt, 2) * side);
    if (masterAtCell(r, c) < 0.6f) continue;
    ++b;
    const double along = ridgeOrientation(r - kMargin, c - kMargin);
    const double ca = std::cos(along), sa = std::sin(along);
    const double halfLength = 4.5 + 2.5 * unitHash(seed_, kRidgeBreaks, attempt, 3);
    constexpr int kReach = 12;
    for (int y = std::max(0, r - kReach); y <= std::min(side - 1, r + kReach); ++y) {
      for (int x = std::max(0, c - kReach); x <= std::min(side - 1, c + kReach); ++x) {
        const double u = (x - c) * ca + (y - r) * sa;    // along the ridge
        const double v = -(x - c) * sa + (y - r) * ca;   // across it
        const double w = std::exp(-std::pow(u / halfLength, 4) - v * v / (2 * 3.0 * 3.0));
        float& h = height[static_cast<std::size_t>(y) * side + x];
        h = static_cast<float>(h - w * (h + 0.9));
      }
    }
  }

  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      Skin& s = skin_[static_cast<std::size_t>(r) * side + c];
      s.height = height[static_cast<std::size_t>(r) * side + c];
      s.width = static_cast<float>(std::clamp(std::exp(0.1 - kWidthWander * (smoothNoise(seed_, kRidgeWidth, r, c, 13) +
                                                                         0.5 * smoothNoise(seed_, kRidgeWidth, r + 7919, c, 41))),
                                              0.5, 2.2));
      s.tone = static_cast<float>(1 + kToneWander * smoothNoise(seed_, kRidgeTone, r, c, 11) +
                                  0.5 * kToneWander * smoothNoise(seed_, kRidgeTone, r + 7919, c, 47));
      s.grain = static_cast<float>(smoothNoise(seed_, kSkinGrain, r, c, 3.5));
    }
  }

  // Pores: one chance in every small cell, kept where it falls on a crest,
  // so they lie along the ridges some 0.3 to 0.5 mm apart.
  constexpr int kPoreCell = 5;
  for (int cr = 0; cr < side; cr += kPoreCell) {
    for (int cc = 0; cc < side; cc += kPoreCell) {
      const double pr = cr + kPoreCell * unitHash(seed_, kPores, cr, cc);
      const double pc = cc + kPoreCell * unitHash(seed_, kPores, cc, cr + 1);
      const int ir = static_cast<int>(pr), ic = static_cast<int>(pc);
      if (ir >= side || ic >= side || masterAtCell(ir, ic) < 0.5f) continue;
      const double radius = 0.8 + 0.4 * unitHash(seed_, kPores, cr, cc + 2);
      for (int y = std::max(0, ir - 2); y <= std::min(side - 1, ir + 2); ++y) {
        for (int x = std::max(0, ic - 2); x <= std::min(side - 1, ic + 2); ++x) {
          const double d2 = (y - pr) * (y - pr) + (x - pc) * (x - pc);
          float& pore = skin_[static_cast<std::size_t>(y) * side + x].pore;
          pore = std::max(pore, static_cast<float>(std::exp(-d2 / (2 * radius * radius))));
        }
      }
    }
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

VirtualFinger::Skin VirtualFinger::skinAt(double canvasRow, double canvasColumn) const {
  const double r = std::clamp(canvasRow, 0.0, kCanvas - 1.001);
  const double c = std::clamp(canvasColumn, 0.0, kCanvas - 1.001);
  const int r0 = static_cast<int>(r), c0 = static_cast<int>(c);
  const float fr = static_cast<float>(r - r0), fc = static_cast<float>(c - c0);
  const Skin* p = &skin_[static_cast<std::size_t>(r0) * kCanvas + c0];
  const float w00 = (1 - fr) * (1 - fc), w01 = (1 - fr) * fc, w10 = fr * (1 - fc), w11 = fr * fc;
  auto mix = [&](float Skin::*field) {
    return w00 * p[0].*field + w01 * p[1].*field + w10 * p[kCanvas].*field + w11 * p[kCanvas + 1].*field;
  };
  return Skin{mix(&Skin::height), mix(&Skin::width), mix(&Skin::tone), mix(&Skin::grain), mix(&Skin::pore)};
}

std::vector<float> VirtualFinger::impression(const Placement& placement) const {
  std::vector<float> shade(static_cast<std::size_t>(kImageRows) * kImageColumns);
  const double angle = placement.rotationDegrees * kPi / 180;
  const double cosA = std::cos(angle), sinA = std::sin(angle);
  const double pressure = std::clamp(placement.pressure, 0.0, 1.0);
  const double moisture = std::clamp(placement.moisture, -1.0, 1.0);
  const double dryness = std::max(0.0, -moisture), wetness = std::max(0.0, moisture);
  // The contact area: an ellipse a little below the middle of the finger,
  // growing with the pressure until it covers the sensor, with a ragged rim.
  // It stays inside the grown canvas wherever a placement can show it.
  const double halfWidth = 110 + 65 * pressure;
  const double halfHeight = std::min(1.25 * halfWidth, 210.0);
  const double contactRow = kImageCentre + 12, contactColumn = kImageCentre;
  // Pressing harder spreads the ridges, and so does moisture.
  const double bias = 0.3 * (pressure - 0.7);
  const double depth = 0.8 + 0.2 * pressure;  // how dark a firmly touching ridge reads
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
                         (1 + 0.06 * smoothNoise(seed_, kContactEdge, fingerRow, fingerColumn, 35) +
                          0.025 * smoothNoise(seed_, kContactRag, fingerRow, fingerColumn, 9));
      // Pixels inside the rim, roughly.
      const double inside = (1 - rim) * halfWidth;
      if (inside <= 0) continue;
      const Skin skin = skinAt(fingerRow + kMargin, fingerColumn + kMargin);
      // Towards the rim the skin presses less: only the crests touch, then
      // nothing.
      double h = skin.height + bias - 0.9 * (1 - smoothStep(0, kBorderThinning, inside));
      // Dry skin touches at the crests only, and there only where the grain
      // of the skin stands up: ridges break up into dots.
      double touch = 1;
      if (dryness > 0) {
        h -= 0.3 * dryness;
        touch = smoothStep(-0.25, 0.25, skin.grain + 0.6 - 0.8 * dryness * dryness);
      } else if (wetness > 0) {
        // Sweat lies in blots that fill the valleys: ridges thicken and run
        // together.
        const double blot = smoothNoise(seed_ ^ blotches, kWetBlots, fingerRow, fingerColumn, 18);
        h += wetness * (0.25 + 0.9 * std::max(0.0, blot + 0.1));
      }
      // A ridge's profile across it, without flat tops or floors.
      // The width exponent bends the profile: under 1 the ridge takes more
      // of the period, over 1 less, with crest and valley floor unmoved.
      double s = 0.5 + 0.47 * h;
      if (s < 0.05) s = 0.05 * std::exp((s - 0.05) / 0.05);
      if (s > 0.97) s = 1 - 0.03 * std::exp(-(s - 0.97) / 0.03);
      s = std::pow(s, skin.width) * touch;
      // Pores: light dots on the ridges, plainer on dry skin, filled on wet.
      s *= 1 - skin.pore * (0.45 + 0.35 * dryness - 0.4 * wetness);
      const double tone = skin.tone * depth * (1 - 0.3 * dryness);
      const double edge = smoothStep(0, kBorderFade, inside);
      // The darkest ridges saturate softly short of black, as a capacitive
      // pixel does, so a pixel stuck at black still stands out on them.
      double taken = 0.06 * skin.tone * skin.tone + 0.72 * s * tone;
      if (taken > 0.68) taken = 0.68 + 0.12 * (1 - std::exp(-(taken - 0.68) / 0.12));
      shade[static_cast<std::size_t>(r) * kImageColumns + c] = static_cast<float>(edge * taken);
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
