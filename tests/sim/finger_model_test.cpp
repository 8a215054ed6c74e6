// The virtual finger read back the way a fingerprint examiner's tools read a
// print: ridge endings and forks by the crossing number on the thinned
// ridges, cores and deltas by the Poincare index of the orientation
// measured from the image, the ridge spacing across the ridges, and the
// figures that tell a real capture from a drawn one: minutiae per square
// millimetre, grey levels piled on two values, ridge width wandering, the
// fade at the print's border.
#include "sim/sensor/finger_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "sim/sensor/defects.h"
#include "tests/sim/support/print_readers.h"
#include "tools/sndiag-cli/image_files.h"

namespace sn::sim {
namespace {

constexpr double kPi = std::numbers::pi;
using namespace sn::testing::prints;

// A capture of the sensor with the finger centred and pressed firmly.
Image captureOf(std::uint64_t fingerSeed, std::uint64_t placementNumber = 0) {
  CaptureScene scene;
  scene.fingerSeed = fingerSeed;
  scene.placementNumber = placementNumber;
  return renderCapture(scene);
}

// A capture of a finger laid as `placement` says, at the usual background.
Image captureAt(std::uint64_t fingerSeed, const Placement& placement) {
  SensorPlate plate(1);
  plate.press(sharedFinger(fingerSeed)->impression(placement));
  return plate.capture(220, 1);
}

// Orientation of blocks of kBlock pixels from the image's gradients (the
// doubled-angle average of the structure tensor, smoothed over neighbouring
// blocks): radians 0..pi, 0 along the rows.
constexpr int kBlock = 6;
constexpr int kBlocks = kW / kBlock;

std::vector<double> blockOrientation(const Image& image) {
  std::vector<double> gxx(kBlocks * kBlocks), gyy(kBlocks * kBlocks), gxy(kBlocks * kBlocks);
  for (int r = 1; r < kH - 1; ++r) {
    for (int c = 1; c < kW - 1; ++c) {
      auto v = [&](int y, int x) { return static_cast<double>(image[index(y, x)]); };
      const double gx = v(r - 1, c + 1) + 2 * v(r, c + 1) + v(r + 1, c + 1) - v(r - 1, c - 1) - 2 * v(r, c - 1) -
                        v(r + 1, c - 1);
      const double gy = v(r + 1, c - 1) + 2 * v(r + 1, c) + v(r + 1, c + 1) - v(r - 1, c - 1) - 2 * v(r - 1, c) -
                        v(r - 1, c + 1);
      const int b = (r / kBlock) * kBlocks + c / kBlock;
      gxx[b] += gx * gx;
      gyy[b] += gy * gy;
      gxy[b] += gx * gy;
    }
  }
  std::vector<double> orientation(kBlocks * kBlocks);
  for (int br = 0; br < kBlocks; ++br) {
    for (int bc = 0; bc < kBlocks; ++bc) {
      double cos2 = 0, sin2 = 0;
      for (int y = std::max(0, br - 2); y <= std::min(kBlocks - 1, br + 2); ++y) {
        for (int x = std::max(0, bc - 2); x <= std::min(kBlocks - 1, bc + 2); ++x) {
          const int b = y * kBlocks + x;
          cos2 += gxx[b] - gyy[b];
          sin2 += 2 * gxy[b];
        }
      }
      // The gradient runs across the ridges; the ridges run at right angles.
      double angle = 0.5 * std::atan2(sin2, cos2) + kPi / 2;
      orientation[br * kBlocks + bc] = std::fmod(angle + kPi, kPi);
    }
  }
  return orientation;
}

struct Singularity {
  double row, column;
  int sign;  // +1 core, -1 delta
};

// Poincare index round a ring of blocks: the orientation's turns summed
// counterclockwise on screen, each step wrapped into (-pi/2, pi/2]. A core
// turns the orientation by +pi, a delta by -pi. Neighbouring hits of one
// singular point are merged.
std::vector<Singularity> singularitiesOf(const Image& image, const Mask& area) {
  const auto o = blockOrientation(image);
  // Ring of radius 2 blocks, counterclockwise with rows running down.
  std::vector<std::array<int, 2>> ring;
  for (int x = 2; x >= -2; --x) ring.push_back({-2, x});
  for (int y = -1; y <= 2; ++y) ring.push_back({y, -2});
  for (int x = -1; x <= 2; ++x) ring.push_back({2, x});
  for (int y = 1; y >= -2; --y) ring.push_back({y, 2});
  ring.pop_back();
  std::vector<Singularity> hits;
  for (int br = 2; br < kBlocks - 2; ++br) {
    for (int bc = 2; bc < kBlocks - 2; ++bc) {
      const int cr = br * kBlock + kBlock / 2, cc = bc * kBlock + kBlock / 2;
      if (!area[index(cr, cc)]) continue;
      double total = 0;
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const auto a = ring[i], b = ring[(i + 1) % ring.size()];
        // Orientation angles are measured with rows running down; turning
        // them into counterclockwise-on-screen turns flips their sign.
        double d = -(o[(br + b[0]) * kBlocks + bc + b[1]] - o[(br + a[0]) * kBlocks + bc + a[1]]);
        while (d > kPi / 2) d -= kPi;
        while (d <= -kPi / 2) d += kPi;
        total += d;
      }
      if (std::abs(std::abs(total) - kPi) < 0.5) hits.push_back({double(cr), double(cc), total > 0 ? 1 : -1});
    }
  }
  // Every ring that encloses a singular point sees it: the hits of one
  // point are merged into their centre.
  std::vector<Singularity> merged;
  std::vector<int> members;
  for (const Singularity& h : hits) {
    std::size_t i = 0;
    while (i < merged.size() &&
           (merged[i].sign != h.sign || std::hypot(merged[i].row - h.row, merged[i].column - h.column) >= 20)) {
      ++i;
    }
    if (i == merged.size()) {
      merged.push_back(h);
      members.push_back(1);
      continue;
    }
    const int n = ++members[i];
    merged[i].row += (h.row - merged[i].row) / n;
    merged[i].column += (h.column - merged[i].column) / n;
  }
  return merged;
}

// Ridge spacing of each area block: the grey profile across the ridges
// through the block's centre, its dark runs' centres averaged apart.
std::vector<double> ridgeSpacings(const Image& image, const Mask& area) {
  const auto o = blockOrientation(image);
  std::vector<double> spacings;
  for (int br = 0; br < kBlocks; br += 2) {
    for (int bc = 0; bc < kBlocks; bc += 2) {
      const int cr = br * kBlock + kBlock / 2, cc = bc * kBlock + kBlock / 2;
      if (!area[index(cr, cc)]) continue;
      const double across = o[br * kBlocks + bc] + kPi / 2;
      std::vector<double> profile;
      for (int t = -20; t <= 20; ++t) {
        const int r = static_cast<int>(std::lround(cr + t * std::sin(across)));
        const int c = static_cast<int>(std::lround(cc + t * std::cos(across)));
        if (r < 0 || r >= kH || c < 0 || c >= kW) break;
        profile.push_back(image[index(r, c)]);
      }
      if (profile.size() < 41) continue;
      double mean = 0;
      for (double v : profile) mean += v / profile.size();
      std::vector<double> centres;
      for (std::size_t i = 1; i < profile.size(); ++i) {
        if (profile[i - 1] >= mean && profile[i] < mean) {
          std::size_t j = i;
          while (j < profile.size() && profile[j] < mean) ++j;
          if (j < profile.size()) centres.push_back((i + j - 1) / 2.0);
          i = j;
        }
      }
      if (centres.size() >= 3) spacings.push_back((centres.back() - centres.front()) / (centres.size() - 1));
    }
  }
  return spacings;
}

void saveImage(const Image& image, const std::string& name) {
  std::filesystem::create_directories(SN_SCREENSHOT_DIR);
  ASSERT_TRUE(cli::writeFileWhole(std::string(SN_SCREENSHOT_DIR) + "/" + name, cli::encodePng(image.data(), kW, kH)));
}

struct FingerCase {
  std::uint64_t seed;
  PatternClass patternClass;
  const char* file;
};

class ReadyFinger : public ::testing::TestWithParam<FingerCase> {};

TEST_P(ReadyFinger, HasRidgeEndingsAndForksAsAPrintOfItsSizeDoes) {
  const Image image = captureOf(GetParam().seed);
  saveImage(image, GetParam().file);
  const Mask area = fingerArea(image, 12);
  const Minutiae m = minutiaeOf(image, area);
  const double density = minutiaeDensity(m, area);
  EXPECT_GE(density, 0.12) << m.endings.size() << " endings, " << m.forks.size() << " forks";
  EXPECT_LE(density, 0.4) << m.endings.size() << " endings, " << m.forks.size() << " forks";
  EXPECT_GE(m.endings.size(), 5u);
  EXPECT_GE(m.forks.size(), 5u);
}

TEST_P(ReadyFinger, HasItsCoresAndDeltasWhereItsClassPutsThem) {
  auto finger = sharedFinger(GetParam().seed);
  EXPECT_EQ(finger->patternClass(), GetParam().patternClass);
  const Image image = captureOf(GetParam().seed);
  const Mask area = fingerArea(image, 15);
  const auto found = singularitiesOf(image, area);

  std::vector<SingularPoint> expected;
  for (const SingularPoint& p : finger->singularPoints()) {
    const int r = static_cast<int>(p.row), c = static_cast<int>(p.column);
    if (r >= 0 && r < kH && c >= 0 && c < kW && area[index(r, c)]) expected.push_back(p);
  }
  const std::size_t cores = std::count_if(expected.begin(), expected.end(),
                                          [](const SingularPoint& p) { return p.kind == SingularPoint::Kind::Core; });
  switch (GetParam().patternClass) {
    case PatternClass::Arch: EXPECT_TRUE(expected.empty()); break;
    case PatternClass::LeftLoop:
    case PatternClass::RightLoop: EXPECT_EQ(cores, 1u); EXPECT_EQ(expected.size(), 2u) << "core and delta"; break;
    case PatternClass::Whorl: EXPECT_EQ(cores, 2u); break;
  }
  for (const SingularPoint& p : expected) {
    const int sign = p.kind == SingularPoint::Kind::Core ? 1 : -1;
    const bool seen = std::any_of(found.begin(), found.end(), [&](const Singularity& s) {
      return s.sign == sign && std::hypot(s.row - p.row, s.column - p.column) < 12;
    });
    EXPECT_TRUE(seen) << (sign > 0 ? "core" : "delta") << " at " << p.row << "," << p.column;
  }
  for (const Singularity& s : found) {
    const bool modelled = std::any_of(expected.begin(), expected.end(), [&](const SingularPoint& p) {
      return (p.kind == SingularPoint::Kind::Core ? 1 : -1) == s.sign && std::hypot(s.row - p.row, s.column - p.column) < 12;
    });
    EXPECT_TRUE(modelled) << "no " << (s.sign > 0 ? "core" : "delta") << " belongs at " << s.row << "," << s.column;
  }
}

TEST_P(ReadyFinger, RidgeSpacingIsThatOfA500DpiSensor) {
  const Image image = captureOf(GetParam().seed);
  const auto spacings = ridgeSpacings(image, fingerArea(image, 12));
  ASSERT_GT(spacings.size(), 50u);
  std::vector<double> sorted = spacings;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_GE(median, 8.0);
  EXPECT_LE(median, 11.0);
  const auto inRange = std::count_if(sorted.begin(), sorted.end(), [](double s) { return s >= 7 && s <= 12.5; });
  EXPECT_GE(inRange, static_cast<long>(sorted.size() * 9 / 10)) << "median " << median;
}

INSTANTIATE_TEST_SUITE_P(Fingers, ReadyFinger,
                         ::testing::Values(FingerCase{1, PatternClass::RightLoop, "finger-1-right-loop.png"},
                                           FingerCase{2, PatternClass::Whorl, "finger-2-whorl.png"},
                                           FingerCase{3, PatternClass::Arch, "finger-3-arch.png"},
                                           FingerCase{4, PatternClass::LeftLoop, "finger-4-left-loop.png"}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

TEST(VirtualFinger, IsTheSameForASeedAndDiffersBetweenSeeds) {
  const VirtualFinger a(7), b(7), c(11);
  EXPECT_EQ(a.ridgeMap(), b.ridgeMap());
  EXPECT_NE(a.ridgeMap(), c.ridgeMap());
  EXPECT_EQ(sharedFinger(7)->ridgeMap(), a.ridgeMap());
  EXPECT_EQ(sharedFinger(7), sharedFinger(7)) << "grown once per process";
}

// Placements differ in where the print lies, how much of it touches and how
// dark its ridges are, within the ranges a technician sees.
TEST(VirtualFinger, EachPlacementLiesAndPressesDifferently) {
  auto finger = sharedFinger(1);
  auto coverage = [](const std::vector<float>& shade) {
    return std::count_if(shade.begin(), shade.end(), [](float s) { return s > 0.05f; }) / double(kPixels);
  };
  const auto centred = finger->impression(centredPlacement());
  EXPECT_GT(coverage(centred), 0.85);
  std::vector<std::vector<float>> seen = {centred};
  for (std::uint64_t n = 1; n <= 6; ++n) {
    const auto shade = finger->impression(placementOf(1, n));
    EXPECT_GT(coverage(shade), 0.45) << "placement " << n;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), shade), 0) << "placement " << n;
    seen.push_back(shade);
  }
  Placement light = centredPlacement();
  light.pressure = 0;
  EXPECT_LT(coverage(finger->impression(light)), coverage(centred) - 0.2) << "a light touch covers less";
}

// Placements over the range a technician sees: most near the middle, now
// and then one far off, turned or pressed lightly; never off the sensor.
TEST(VirtualFinger, PlacementsSpanARealisticRange) {
  double widestShift = 0, widestTurn = 0, lightest = 1, firmest = 0, driest = 0, wettest = 0;
  int nearTheMiddle = 0;
  constexpr int kPlacements = 200;
  for (std::uint64_t seed : {1u, 2u}) {
    for (std::uint64_t n = 1; n <= kPlacements / 2; ++n) {
      const Placement p = placementOf(seed, n);
      EXPECT_LE(std::abs(p.shiftRows), 40);
      EXPECT_LE(std::abs(p.shiftColumns), 40);
      EXPECT_LE(std::abs(p.rotationDegrees), 22);
      EXPECT_GE(p.pressure, 0.5);
      EXPECT_LE(p.pressure, 1);
      EXPECT_LE(std::abs(p.moisture), 0.5);
      widestShift = std::max({widestShift, std::abs(p.shiftRows), std::abs(p.shiftColumns)});
      widestTurn = std::max(widestTurn, std::abs(p.rotationDegrees));
      lightest = std::min(lightest, p.pressure);
      firmest = std::max(firmest, p.pressure);
      driest = std::min(driest, p.moisture);
      wettest = std::max(wettest, p.moisture);
      nearTheMiddle += std::abs(p.shiftRows) < 20 && std::abs(p.shiftColumns) < 20 && std::abs(p.rotationDegrees) < 11;
    }
  }
  EXPECT_GT(widestShift, 30);
  EXPECT_GT(widestTurn, 16);
  EXPECT_LT(lightest, 0.55);
  EXPECT_GT(firmest, 0.9);
  EXPECT_LT(driest, -0.3);
  EXPECT_GT(wettest, 0.3);
  EXPECT_GT(nearTheMiddle, kPlacements / 3) << "most placements lie near the middle";
}

// What tells a real capture from a drawn one, read over eight fingers with
// the readers above; the comments give what real 500 ppi captures read.
TEST(VirtualFinger, ReadsLikeARealCaptureNotADrawing) {
  double densities = 0;
  std::size_t endings = 0, forks = 0;
  constexpr int kFingers = 8;
  for (std::uint64_t seed = 1; seed <= kFingers; ++seed) {
    SCOPED_TRACE("finger " + std::to_string(seed));
    const Image image = captureOf(seed);
    const Mask area = fingerArea(image, 12);
    const Minutiae m = minutiaeOf(image, area);
    densities += minutiaeDensity(m, area);
    endings += m.endings.size();
    forks += m.forks.size();
    // Real: 12-16 % of the pixels within 6 grey levels of two values; a
    // print clipped to two levels piles up 50 % or more there.
    EXPECT_LT(plateauShare(image, area), 0.25);
    // Ridges of one width everywhere read about 0.1.
    EXPECT_GT(ridgeWidthSpread(image, area), 0.15);
    // Pores some 0.3 to 0.5 mm apart along the ridges; fewer show through
    // the binarising, none on a print without them.
    const double perPore = ridgeLengthPerPore(image, area);
    EXPECT_GT(perPore, 0.2);
    EXPECT_LT(perPore, 2.0);
  }
  // About 0.2 minutiae per square millimetre to an examiner; this reader,
  // which also counts some that an examiner would not, reads real-like
  // fingers somewhat higher.
  EXPECT_GT(densities / kFingers, 0.18);
  EXPECT_LT(densities / kFingers, 0.32);
  EXPECT_GT(endings, forks + forks / 8) << endings << " endings, " << forks << " forks";
}

// Dry skin touches only in the grain of its ridges, which break up into
// dots; wet skin spreads its ridges until they run together in blots.
TEST(VirtualFinger, DryContactLeavesDotsAndWetContactRunsRidgesTogether) {
  for (std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("finger " + std::to_string(seed));
    auto at = [&](double moisture) {
      Placement p = centredPlacement();
      p.moisture = moisture;
      return captureAt(seed, p);
    };
    const Image normal = at(0), dry = at(-1), wet = at(1);
    const Mask area = fingerArea(normal, 12);
    EXPECT_GT(ridgeDotDensity(dry, area), 3 * ridgeDotDensity(normal, area) + 0.5);
    EXPECT_LT(mergedShare(normal, area, 120), 0.01);
    EXPECT_GT(mergedShare(wet, area, 120), 0.05);
    EXPECT_LT(mergedShare(dry, area, 120), 0.01);
  }
}

// The print's rim is ragged and fades over about 11 pixels, as a real
// finger's does.
TEST(VirtualFinger, BorderFadesOverAFewPixels) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Placement light = centredPlacement();
    light.pressure = 0.3;
    const double fade = borderFade(captureAt(seed, light));
    EXPECT_GE(fade, 4) << "finger " << seed;
    EXPECT_LE(fade, 14) << "finger " << seed;
  }
}

TEST(VirtualFinger, ShowsEveryPlacementOfTheReadyFingers) {
  // One picture per ready finger and three of its placements, for the eye.
  constexpr int kAcross = 4;
  Image sheet(kPixels * 4 * kAcross);
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (std::uint64_t n = 0; n < kAcross; ++n) {
      const Image image = captureOf(seed, n);
      for (int r = 0; r < kH; ++r) {
        std::copy_n(&image[index(r, 0)], kW,
                    &sheet[(static_cast<std::size_t>(seed - 1) * kH + r) * kW * kAcross + n * kW]);
      }
    }
  }
  std::filesystem::create_directories(SN_SCREENSHOT_DIR);
  EXPECT_TRUE(cli::writeFileWhole(std::string(SN_SCREENSHOT_DIR) + "/fingers-and-placements.png",
                                  cli::encodePng(sheet.data(), kW * kAcross, kH * 4)));
}

}  // namespace
}  // namespace sn::sim
