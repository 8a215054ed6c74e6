// The image analysis against small synthesised sensor images: each injected
// defect is found by the check that must find it, at its place; a clean
// sensor passes every check; an empty sensor reads "no finger"; a finger
// reads present with its coverage; the calibration's object test tells a
// finger or an object from an uneven, noisy or defective background.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "imaging/analysis.h"

namespace sn {
namespace {

constexpr int kSide = 300;

struct TestImage {
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kSide * kSide);
  std::uint8_t& at(int row, int column) { return pixels[static_cast<std::size_t>(row) * kSide + column]; }
  GreyImage grey() const { return {pixels.data(), kSide, kSide}; }
};

std::uint8_t clampLevel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// An empty calibrated sensor: a level just below white, a slight swell across
// the rows, Gaussian pixel noise.
TestImage blankSensor(std::uint32_t seed, double noise = 1.5, double level = 225) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0, noise);
  TestImage image;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      image.at(r, c) = clampLevel(level * (1 + 0.01 * std::sin(2 * std::numbers::pi * r / kSide)) + gauss(random));
    }
  }
  return image;
}

// Ridges around a core: dark ridges, period `period` pixels, inside an
// ellipse of the given radii (a share of the sensor), drawn over `base`.
void placeFinger(TestImage& image, double radiusRows, double radiusColumns, double period = 9.0) {
  const double centreRow = 150, centreColumn = 150;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const double ey = (r - centreRow) / radiusRows, ex = (c - centreColumn) / radiusColumns;
      const double contact = std::clamp((1 - std::sqrt(ex * ex + ey * ey)) / 0.08, 0.0, 1.0);
      if (contact == 0) continue;
      const double radius = std::hypot(r - centreRow + 20, (c - centreColumn) * 0.9);
      const double ridge = 0.5 + 0.5 * std::cos(2 * std::numbers::pi * radius / period);
      image.at(r, c) = clampLevel(image.at(r, c) * (1 - contact * (0.10 + 0.65 * ridge)));
    }
  }
}

// A flat object (a coin, a piece of tape) darkening a disc.
void placeObject(TestImage& image, int row, int column, int radius, double darkening) {
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if (std::hypot(r - row, c - column) <= radius) image.at(r, c) = clampLevel(image.at(r, c) * (1 - darkening));
    }
  }
}

// 1 inside a disc, 0 outside, with a soft rim ten pixels wide.
double softDisc(int row, int column, int centreRow, int centreColumn, int radius) {
  return std::clamp((radius - std::hypot(row - centreRow, column - centreColumn)) / 10.0 + 0.5, 0.0, 1.0);
}

const AnalysisLimits kLimits;

TEST(BlankAnalysisTest, CleanSensorPassesEveryCheckAndReadsNoFinger) {
  const TestImage first = blankSensor(1);
  const TestImage second = blankSensor(2);
  const GreyImage secondGrey = second.grey();
  const ImageAnalysis analysis = analyseImage(first.grey(), kLimits, &secondGrey);
  EXPECT_FALSE(analysis.fingerPresent);
  ASSERT_NE(analysis.check("sensor_empty"), nullptr);
  EXPECT_EQ(analysis.check("sensor_empty")->detail, "no finger");
  for (const char* key :
       {"sensor_empty", "background_level", "uniformity", "defect_pixels", "defect_lines", "temporal_noise"}) {
    const AnalysisCheck* check = analysis.check(key);
    ASSERT_NE(check, nullptr) << key;
    EXPECT_TRUE(check->passed) << key << ": " << formatFigure(*check) << " against " << formatLimit(*check);
  }
  EXPECT_TRUE(analysis.allPassed());
  EXPECT_TRUE(analysis.defectPixels.empty());
  EXPECT_NEAR(*analysis.temporalNoise, 1.5, 0.3);
  EXPECT_FALSE(objectOnSensor(first.grey(), kLimits));

  const ImageAnalysis asFinger = analyseFingerImage(first.grey(), kLimits);
  EXPECT_EQ(asFinger.check("finger_present")->detail, "no finger");
  EXPECT_FALSE(asFinger.check("finger_present")->passed);
}

TEST(BlankAnalysisTest, ADarkEmptySensorFailsTheBackgroundLevelOnly) {
  const TestImage dark = blankSensor(13, 1.5, 20);
  const ImageAnalysis analysis = analyseImage(dark.grey(), kLimits);
  EXPECT_FALSE(analysis.fingerPresent);
  EXPECT_NEAR(analysis.backgroundLevel, 20, 1);
  EXPECT_FALSE(analysis.check("background_level")->passed);
  EXPECT_TRUE(analysis.check("sensor_empty")->passed);
  EXPECT_TRUE(analysis.check("uniformity")->passed);
}

TEST(BlankAnalysisTest, DefectPixelsAreCountedAtTheirPlaces) {
  struct Case {
    const char* name;
    std::vector<PixelPosition> pixels;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"stuck dark, spread out", {{10, 10}, {150, 42}, {299, 299}, {0, 0}}, 0},
      {"stuck bright beside darker ones", {{100, 100}, {100, 101}, {200, 5}}, 255},
      {"many", {{20, 20}, {20, 60}, {20, 100}, {60, 20}, {60, 60}, {60, 100}, {100, 20}, {100, 60},
                {100, 100}, {140, 20}, {140, 60}, {140, 100}},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image = blankSensor(3);
    for (const PixelPosition& p : c.pixels) image.at(p.row, p.column) = c.level;
    // A dark defect needs a brighter background than 255 - 35 to stand out
    // when stuck bright.
    if (c.level == 255) {
      for (auto& v : image.pixels) v = static_cast<std::uint8_t>(v - 30);
      for (const PixelPosition& p : c.pixels) image.at(p.row, p.column) = 255;
    }
    const ImageAnalysis analysis = analyseBlankImage(image.grey(), kLimits);
    std::vector<PixelPosition> expected = c.pixels;
    std::sort(expected.begin(), expected.end(),
              [](const PixelPosition& a, const PixelPosition& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
    EXPECT_EQ(analysis.defectPixels, expected);
    const AnalysisCheck* check = analysis.check("defect_pixels");
    EXPECT_EQ(check->figure, static_cast<double>(c.pixels.size()));
    EXPECT_EQ(check->passed, static_cast<int>(c.pixels.size()) <= kLimits.maxDefectPixels);
    EXPECT_TRUE(analysis.defectRows.empty());
    EXPECT_TRUE(analysis.defectColumns.empty());
    EXPECT_FALSE(objectOnSensor(image.grey(), kLimits));
  }
}

TEST(BlankAnalysisTest, PixelsWithin35GreyLevelsOfTheirNeighbourhoodAreNotDefects) {
  TestImage image = blankSensor(4, 0.0, 200);
  // The rows' level beside each pixel, plus or minus its distance.
  const auto set = [&](int at, int offset) { image.at(at, at) = static_cast<std::uint8_t>(image.at(at, at + 1) + offset); };
  set(50, -35);
  set(80, 35);
  set(120, -36);
  set(160, 36);
  const ImageAnalysis analysis = analyseBlankImage(image.grey(), kLimits);
  EXPECT_EQ(analysis.defectPixels, (std::vector<PixelPosition>{{120, 120}, {160, 160}}));
}

TEST(BlankAnalysisTest, DefectRowsAndColumnsAreFoundWithoutCountingTheirPixels) {
  struct Case {
    const char* name;
    std::vector<int> rows;
    std::vector<int> columns;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"one dead row", {77}, {}, 0},
      {"one stuck column", {}, {123}, 255},
      {"two adjacent rows and an edge column", {40, 41}, {299}, 0},
      {"first row and a column", {0}, {10}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image = blankSensor(5, 1.5, 200);
    for (int r : c.rows) for (int col = 0; col < kSide; ++col) image.at(r, col) = c.level;
    for (int col : c.columns) for (int r = 0; r < kSide; ++r) image.at(r, col) = c.level;
    const ImageAnalysis analysis = analyseBlankImage(image.grey(), kLimits);
    EXPECT_EQ(analysis.defectRows, c.rows);
    EXPECT_EQ(analysis.defectColumns, c.columns);
    EXPECT_TRUE(analysis.defectPixels.empty()) << analysis.defectPixels.size() << " pixels";
    const AnalysisCheck* lines = analysis.check("defect_lines");
    EXPECT_EQ(lines->figure, static_cast<double>(c.rows.size() + c.columns.size()));
    EXPECT_FALSE(lines->passed);
    if (!c.rows.empty()) {
      EXPECT_NE(lines->detail.find("rows " + std::to_string(c.rows[0])), std::string::npos);
    }
    EXPECT_TRUE(analysis.check("uniformity")->passed);
    EXPECT_FALSE(objectOnSensor(image.grey(), kLimits)) << "a defect line is not an object";
  }
}

TEST(BlankAnalysisTest, RaisedNoiseFailsTheTemporalNoiseOnly) {
  const TestImage first = blankSensor(6, 8.0);
  const TestImage second = blankSensor(7, 8.0);
  const GreyImage secondGrey = second.grey();
  const ImageAnalysis analysis = analyseBlankImage(first.grey(), kLimits, &secondGrey);
  ASSERT_TRUE(analysis.temporalNoise);
  EXPECT_NEAR(*analysis.temporalNoise, 8.0, 0.8);
  EXPECT_FALSE(analysis.check("temporal_noise")->passed);
  EXPECT_TRUE(analysis.check("uniformity")->passed);
  EXPECT_TRUE(analysis.check("defect_lines")->passed);
  EXPECT_TRUE(analysis.check("sensor_empty")->passed);
  EXPECT_FALSE(objectOnSensor(first.grey(), kLimits)) << "noise is not an object";
}

TEST(BlankAnalysisTest, UnevenBackgroundFailsUniformityButIsNoObject) {
  struct Case {
    const char* name;
    std::function<double(int, int)> factor;
  };
  const Case cases[] = {
      {"gradient across the columns", [](int, int c) { return 1.0 - 0.30 * c / kSide; }},
      {"gradient down the rows", [](int r, int) { return 0.75 + 0.25 * r / kSide; }},
      // Patches fade in over some ten pixels, as a charge pattern does.
      {"brighter patch", [](int r, int c) { return 0.92 + 0.23 * softDisc(r, c, 100, 200, 60); }},
      {"darker patch", [](int r, int c) { return 1.0 - 0.25 * softDisc(r, c, 200, 80, 50); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image = blankSensor(8);
    for (int r = 0; r < kSide; ++r) {
      for (int col = 0; col < kSide; ++col) image.at(r, col) = clampLevel(image.at(r, col) * c.factor(r, col));
    }
    const ImageAnalysis analysis = analyseImage(image.grey(), kLimits);
    EXPECT_FALSE(analysis.fingerPresent);
    EXPECT_FALSE(analysis.check("uniformity")->passed) << analysis.uniformitySpread;
    EXPECT_TRUE(analysis.check("defect_lines")->passed);
    EXPECT_TRUE(analysis.check("defect_pixels")->passed);
    EXPECT_FALSE(objectOnSensor(image.grey(), kLimits));
  }
}

TEST(FingerAnalysisTest, PlacedFingerReadsPresentWithItsCoverage) {
  struct Case {
    const char* name;
    double radiusRows, radiusColumns;
    double expectedCoverage;  // share of the sensor inside the ellipse
    bool coveragePasses;
  };
  const Case cases[] = {
      {"full placement", 150, 130, std::numbers::pi * 150 * 130 / (300.0 * 300), true},
      {"small touch", 70, 60, std::numbers::pi * 70 * 60 / (300.0 * 300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage image = blankSensor(9);
    placeFinger(image, c.radiusRows, c.radiusColumns);
    const ImageAnalysis analysis = analyseImage(image.grey(), kLimits);
    EXPECT_TRUE(analysis.fingerPresent);
    EXPECT_EQ(analysis.check("finger_present")->detail, "finger present");
    EXPECT_NEAR(analysis.coverage, c.expectedCoverage, 0.06);
    EXPECT_EQ(analysis.check("coverage")->passed, c.coveragePasses);
    EXPECT_NEAR(analysis.ridgeSpacing, 9.0, 1.0);
    EXPECT_TRUE(analysis.check("ridge_spacing")->passed);
    EXPECT_TRUE(analysis.check("contrast")->passed) << analysis.contrast;
    EXPECT_TRUE(analysis.check("dynamic_range")->passed) << analysis.dynamicRange;
    EXPECT_TRUE(analysis.check("coherence")->passed) << analysis.coherence;
    EXPECT_EQ(analysis.check("quality")->figure, analysis.quality);
    EXPECT_TRUE(objectOnSensor(image.grey(), kLimits));
    // Blank checks of the same image see that the sensor is not empty.
    const ImageAnalysis asBlank = analyseBlankImage(image.grey(), kLimits);
    EXPECT_FALSE(asBlank.check("sensor_empty")->passed);
    EXPECT_EQ(asBlank.check("sensor_empty")->detail, "finger present");
  }
}

TEST(FingerAnalysisTest, QualityFollowsTheFingersClarity) {
  TestImage clear = blankSensor(10);
  placeFinger(clear, 150, 130);
  // The same finger smeared by heavy noise: ridges hard to follow.
  TestImage smeared = clear;
  std::mt19937 random(11);
  std::normal_distribution<double> gauss(0, 45);
  for (auto& v : smeared.pixels) v = clampLevel(v + gauss(random));
  // Ridges far too wide for a finger.
  TestImage wide = blankSensor(10);
  placeFinger(wide, 150, 130, 24.0);

  const ImageAnalysis clearAnalysis = analyseFingerImage(clear.grey(), kLimits);
  const ImageAnalysis smearedAnalysis = analyseFingerImage(smeared.grey(), kLimits);
  const ImageAnalysis wideAnalysis = analyseFingerImage(wide.grey(), kLimits);
  // The ellipse covers two thirds of the sensor, short of a full placement.
  EXPECT_GE(clearAnalysis.quality, 70);
  EXPECT_TRUE(clearAnalysis.allPassed());
  EXPECT_LT(smearedAnalysis.quality, clearAnalysis.quality);
  EXPECT_LT(smearedAnalysis.coherence, clearAnalysis.coherence);
  EXPECT_FALSE(wideAnalysis.check("ridge_spacing")->passed) << wideAnalysis.ridgeSpacing;
  EXPECT_LT(wideAnalysis.quality, clearAnalysis.quality);
}

TEST(ObjectOnSensorTest, AFlatObjectOnTheSensorIsFound) {
  TestImage image = blankSensor(12);
  placeObject(image, 120, 180, 45, 0.6);
  EXPECT_TRUE(objectOnSensor(image.grey(), kLimits));
  const ImageAnalysis analysis = analyseImage(image.grey(), kLimits);
  EXPECT_FALSE(analysis.check("sensor_empty") != nullptr && analysis.check("sensor_empty")->passed);

  TestImage speck = blankSensor(12);
  placeObject(speck, 120, 180, 4, 0.6);
  EXPECT_FALSE(objectOnSensor(speck.grey(), kLimits)) << "a speck of dirt is not an object";
}

TEST(OverlayTest, DefectsAreRedAndTheFingerAreaTinted) {
  TestImage image = blankSensor(14);
  image.at(60, 70) = 0;
  for (int c = 0; c < kSide; ++c) image.at(200, c) = 0;
  const ImageAnalysis blank = analyseBlankImage(image.grey(), kLimits);
  const std::vector<std::uint8_t> rgb = renderOverlay(image.grey(), blank);
  ASSERT_EQ(rgb.size(), 3u * kSide * kSide);
  const auto colour = [&](int r, int c) {
    const std::size_t at = (static_cast<std::size_t>(r) * kSide + c) * 3;
    return std::tuple<int, int, int>(rgb[at], rgb[at + 1], rgb[at + 2]);
  };
  const std::tuple<int, int, int> red{255, 0, 0};
  EXPECT_EQ(colour(60, 70), red);
  EXPECT_EQ(colour(60 - 4, 70 + 2), red) << "a square around the pixel";
  EXPECT_EQ(colour(200, 5), red);
  const int grey = image.at(10, 10);
  EXPECT_EQ(colour(10, 10), std::make_tuple(grey, grey, grey)) << "a sound pixel stays grey";

  TestImage finger = blankSensor(14);
  placeFinger(finger, 150, 130);
  const std::vector<std::uint8_t> tinted = renderOverlay(finger.grey(), analyseImage(finger.grey(), kLimits));
  const std::size_t centre = (150u * kSide + 150) * 3;
  EXPECT_GT(tinted[centre + 2], tinted[centre]) << "the finger's area is tinted blue";
  const std::size_t corner = (2u * kSide + 2) * 3;
  EXPECT_EQ(tinted[corner + 2], tinted[corner]) << "outside it the image stays grey";
}

TEST(AnalysisFormatTest, FiguresAndLimitsReadWithTheirUnits) {
  AnalysisCheck check;
  check.figure = 3;
  check.limit = 10;
  check.unit = "pixels";
  check.bound = AnalysisCheck::Bound::AtMost;
  EXPECT_EQ(formatFigure(check), "3 pixels");
  EXPECT_EQ(formatLimit(check), "at most 10 pixels");
  check.bound = AnalysisCheck::Bound::Within;
  check.figure = 8.754;
  check.limit = 6;
  check.upperLimit = 13;
  EXPECT_EQ(formatFigure(check), "8.75 pixels");
  EXPECT_EQ(formatLimit(check), "6-13 pixels");
  check.bound = AnalysisCheck::Bound::AtLeast;
  check.unit = "";
  check.limit = 0.5;
  EXPECT_EQ(formatLimit(check), "at least 0.50");
}

}  // namespace
}  // namespace sn

namespace sn {
namespace {

// Images smaller than a block, thinner than the profile, or of odd sizes
// are analysed without reading outside them (the sanitizer build watches).
TEST(AnalysisEdgeTest, ImagesOfAnySizeAreAnalysedWithinTheirPixels) {
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {14, 14}, {15, 300}, {300, 16}, {37, 41}, {301, 299}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        pixels[static_cast<std::size_t>(r) * width + c] =
            static_cast<std::uint8_t>(128 + 90 * std::cos(2 * std::numbers::pi * (r + 0.6 * c) / 9));
      }
    }
    const GreyImage image{pixels.data(), width, height};
    const ImageAnalysis analysis = analyseImage(image, kLimits);
    EXPECT_EQ(analysis.width, width);
    EXPECT_FALSE(analysis.checks.empty());
    EXPECT_EQ(analyseFingerImage(image, kLimits).check("quality")->figure >= 0, true);
    EXPECT_FALSE(analyseBlankImage(image, kLimits, &image).checks.empty());
    objectOnSensor(image, kLimits);
  }
  EXPECT_TRUE(analyseImage({nullptr, 0, 0}, kLimits).checks.empty());
  EXPECT_FALSE(objectOnSensor({nullptr, 10, 10}, kLimits));
}

}  // namespace
}  // namespace sn
