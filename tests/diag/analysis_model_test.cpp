// The image analysis against the virtual sensor's own images: each defect
// the sensor model injects is found by the check that must find it, at the
// place the model put it; the model's fingers read present with their
// coverage and pass the finger checks; an object is taken for one and a
// finger for one, an uneven background is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/analysis.h"
#include "sim/sensor/defects.h"

namespace sn {
namespace {

const AnalysisLimits kLimits;

struct Capture {
  std::vector<std::uint8_t> pixels;
  GreyImage grey() const { return {pixels.data(), sim::kImageColumns, sim::kImageRows}; }
};

Capture capture(sim::CaptureScene scene, std::uint64_t number = 1) {
  scene.captureNumber = number;
  return {sim::renderCapture(scene)};
}

sim::CaptureScene sceneWith(std::initializer_list<std::pair<const char*, const char*>> defects,
                            double backgroundLevel = 230) {
  sim::CaptureScene scene;
  scene.backgroundLevel = backgroundLevel;
  for (const auto& [name, value] : defects) EXPECT_TRUE(sim::setDefect(scene.defects, name, value)) << name;
  return scene;
}

std::vector<PixelPosition> positions(const std::vector<sim::PixelPosition>& from) {
  std::vector<PixelPosition> out;
  for (const sim::PixelPosition& p : from) out.push_back({p.row, p.column});
  return out;
}

ImageAnalysis analysePair(const sim::CaptureScene& scene) {
  const Capture first = capture(scene, 1), second = capture(scene, 2);
  const GreyImage secondGrey = second.grey();
  return analyseBlankImage(first.grey(), kLimits, &secondGrey);
}

std::vector<std::string> failedChecks(const ImageAnalysis& analysis) {
  std::vector<std::string> failed;
  for (const AnalysisCheck& check : analysis.checks) {
    if (!check.passed) failed.push_back(check.key);
  }
  return failed;
}

TEST(AnalysisOfTheSensorModel, EachInjectedDefectFailsTheCheckThatMustFindIt) {
  struct Case {
    const char* name;
    sim::CaptureScene scene;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"clean sensor", sceneWith({}), {}},
      {"dead rows", sceneWith({{"dead-rows", "2"}}), {"defect_lines"}},
      {"dead columns", sceneWith({{"dead-columns", "3"}}), {"defect_lines"}},
      {"raised noise", sceneWith({{"noise", "10"}}), {"temporal_noise"}},
      {"gradient", sceneWith({{"gradient", "30"}}), {"uniformity"}},
      {"darker patch", sceneWith({{"patch", "30"}}), {"uniformity"}},
      {"object lying on the sensor", sceneWith({{"object", "20"}}),
       {"sensor_empty", "uniformity", "defect_pixels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageAnalysis analysis = analysePair(c.scene);
    EXPECT_EQ(failedChecks(analysis), c.failed);
    EXPECT_FALSE(analysis.fingerPresent);
    const sim::DefectLayout layout = sim::layoutDefects(c.scene.defects);
    EXPECT_EQ(analysis.defectRows, layout.deadRows);
    EXPECT_EQ(analysis.defectColumns, layout.deadColumns);
    const Capture image = capture(c.scene);
    EXPECT_EQ(objectOnSensor(image.grey(), kLimits), c.scene.defects.object > 0);
  }
}

TEST(AnalysisOfTheSensorModel, StuckPixelsAreFoundAtTheirPlaces) {
  // Stuck-bright pixels read 247 to 255: on a background below 212 they lie
  // more than 35 grey levels from their neighbourhood.
  const sim::CaptureScene scene = sceneWith({{"stuck-dark", "4"}, {"stuck-bright", "3"}}, 190);
  const sim::DefectLayout layout = sim::layoutDefects(scene.defects);
  std::vector<PixelPosition> expected = positions(layout.stuckDark);
  for (const PixelPosition& p : positions(layout.stuckBright)) expected.push_back(p);
  std::sort(expected.begin(), expected.end(),
            [](const PixelPosition& a, const PixelPosition& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
  const ImageAnalysis analysis = analysePair(scene);
  EXPECT_EQ(analysis.defectPixels, expected);
  EXPECT_EQ(analysis.check("defect_pixels")->figure, 7);
  EXPECT_TRUE(analysis.check("defect_pixels")->passed) << "7 is within the 10 tolerated";

  // Just below white a stuck-bright pixel lies nearer than 35 grey levels
  // to its neighbours; the two blank captures show it stuck at white.
  const sim::CaptureScene nearWhite = sceneWith({{"stuck-bright", "4"}}, 238);
  EXPECT_EQ(analysePair(nearWhite).defectPixels, positions(sim::layoutDefects(nearWhite.defects).stuckBright));
  const Capture single = capture(nearWhite);
  EXPECT_TRUE(analyseBlankImage(single.grey(), kLimits).defectPixels.empty()) << "one capture cannot tell";

  const ImageAnalysis many = analysePair(sceneWith({{"stuck-dark", "12"}}));
  EXPECT_EQ(many.defectPixels.size(), 12u);
  EXPECT_FALSE(many.check("defect_pixels")->passed);
}

TEST(AnalysisOfTheSensorModel, TheModelsFingersReadPresentWithTheirCoverageAndPass) {
  for (std::uint64_t fingerSeed : {1u, 2u, 3u}) {
    for (std::uint64_t placement : {0u, 1u, 2u}) {
      SCOPED_TRACE("finger " + std::to_string(fingerSeed) + " placement " + std::to_string(placement));
      sim::CaptureScene scene;
      scene.fingerSeed = fingerSeed;
      scene.placementNumber = placement;
      const Capture image = capture(scene);
      const ImageAnalysis analysis = analyseImage(image.grey(), kLimits);
      EXPECT_TRUE(analysis.fingerPresent);
      EXPECT_EQ(analysis.check("finger_present")->detail, "finger present");
      EXPECT_GE(analysis.coverage, 0.4);
      EXPECT_EQ(analysis.check("coverage")->figure, analysis.coverage * 100);
      EXPECT_GE(analysis.ridgeSpacing, 8.0);
      EXPECT_LE(analysis.ridgeSpacing, 11.5);
      EXPECT_TRUE(analysis.allPassed()) << ::testing::PrintToString(failedChecks(analysis));
      // Placements turn, shift, press lightly or dry the finger a little;
      // the centred one is pressed firmly.
      EXPECT_GE(analysis.quality, placement == 0 ? 70 : 60);
      EXPECT_TRUE(objectOnSensor(image.grey(), kLimits)) << "the calibration refuses it";
    }
  }
}

}  // namespace
}  // namespace sn

namespace sn {
namespace {

sim::DefectPlan planWith(std::initializer_list<std::pair<const char*, const char*>> defects) {
  sim::DefectPlan plan;
  for (const auto& [name, value] : defects) EXPECT_TRUE(sim::setDefect(plan, name, value)) << name;
  return plan;
}

// Rows `from`..`from + count - 1` read near black, as dead rows of the model do.
void killRows(std::vector<std::uint8_t>& pixels, int from, int count) {
  for (int r = from; r < from + count; ++r) {
    for (int c = 0; c < sim::kImageColumns; ++c) pixels[static_cast<std::size_t>(r) * sim::kImageColumns + c] = (r + c) % 9;
  }
}

TEST(AnalysisOfTheSensorModel, BandsOfAdjacentDeadRowsAreFoundWholeOnABlankAndUnderAFinger) {
  for (int band : {1, 2, 3, 4, 8, 20}) {
    for (std::uint64_t finger : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(band) + " rows, finger " + std::to_string(finger));
      sim::CaptureScene scene;
      scene.fingerSeed = finger;
      std::vector<std::uint8_t> pixels = sim::renderCapture(scene);
      killRows(pixels, 120, band);
      std::vector<int> expected;
      for (int r = 120; r < 120 + band; ++r) expected.push_back(r);
      const GreyImage image{pixels.data(), sim::kImageColumns, sim::kImageRows};
      const ImageAnalysis analysis = analyseImage(image, kLimits);
      EXPECT_EQ(analysis.fingerPresent, finger != 0);
      EXPECT_EQ(analysis.defectRows, expected);
      EXPECT_TRUE(analysis.defectColumns.empty());
      EXPECT_FALSE(analysis.check("defect_lines")->passed);
      if (finger == 0) {
        EXPECT_FALSE(objectOnSensor(image, kLimits)) << "a band of dead rows is not an object";
        EXPECT_EQ(analysis.check("sensor_empty")->detail, "no finger");
      }
    }
  }
}

TEST(AnalysisOfTheSensorModel, UnevenBackgroundsCalibrateWhileObjectsAndResidueDoNot) {
  struct Case {
    const char* defect;
    const char* amount;
    bool refused;
    const char* detail;  // of "Nothing on the sensor", at the strongest
  };
  const Case cases[] = {
      {"gradient", "30", false, nullptr},
      {"gradient", "60", false, "no finger, uneven background"},
      {"patch", "20", false, nullptr},
      {"patch", "40", false, nullptr},
      {"object", "5", true, "object on the sensor"},
      {"object", "20", true, "object on the sensor"},
      {"object", "40", true, "object on the sensor"},
      {"latent-print", "15", true, "residue of a print on the surface"},
      {"latent-print", "40", true, nullptr},
  };
  for (const Case& c : cases) {
    for (double level : {200.0, 215.0, 237.0}) {
      for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string(c.defect) + " " + c.amount + " at " + std::to_string(level) + ", seed " + seed);
        sim::CaptureScene scene;
        scene.defects = planWith({{c.defect, c.amount}, {"defect-seed", seed}});
        scene.backgroundLevel = level;
        const Capture image = capture(scene);
        EXPECT_EQ(objectOnSensor(image.grey(), kLimits), c.refused);
        const ImageAnalysis analysis = analyseBlankImage(image.grey(), kLimits);
        EXPECT_EQ(analysis.check("sensor_empty")->passed, !c.refused);
        if (c.detail != nullptr) {
          EXPECT_EQ(analysis.check("sensor_empty")->detail, c.detail);
        }
      }
    }
  }
}

TEST(AnalysisOfTheSensorModel, DefectsUnderAFingerAreFoundAtTheirPlaces) {
  struct Case {
    const char* name;
    sim::DefectPlan plan;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"dead rows", planWith({{"dead-rows", "3"}}), {"defect_lines"}},
      {"dead columns", planWith({{"dead-columns", "2"}}), {"defect_lines"}},
      {"dead rows and columns", planWith({{"dead-rows", "1"}, {"dead-columns", "1"}, {"defect-seed", "4"}}),
       {"defect_lines"}},
      {"stuck pixels", planWith({{"stuck-dark", "5"}, {"stuck-bright", "4"}}), {}},
      {"many stuck pixels", planWith({{"stuck-dark", "24"}}), {"defect_pixels"}},
      {"noise", planWith({{"noise", "20"}}), {"image_noise"}},
  };
  for (const Case& c : cases) {
    for (std::uint64_t finger : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", finger " + std::to_string(finger));
      sim::CaptureScene scene;
      scene.fingerSeed = finger;
      scene.defects = c.plan;
      const Capture image = capture(scene);
      const ImageAnalysis analysis = analyseImage(image.grey(), kLimits);
      ASSERT_TRUE(analysis.fingerPresent);
      const sim::DefectLayout layout = sim::layoutDefects(c.plan);
      EXPECT_EQ(analysis.defectRows, layout.deadRows);
      EXPECT_EQ(analysis.defectColumns, layout.deadColumns);
      // A pixel stuck at white stands out anywhere on a finger; one stuck at
      // black may sink into a black ridge, where no single image tells it.
      // Every pixel reported is a planted one.
      const std::vector<PixelPosition> dark = positions(layout.stuckDark);
      const std::vector<PixelPosition> bright = positions(layout.stuckBright);
      std::size_t darkFound = 0;
      for (const PixelPosition& p : analysis.defectPixels) {
        const bool isDark = std::find(dark.begin(), dark.end(), p) != dark.end();
        const bool isBright = std::find(bright.begin(), bright.end(), p) != bright.end();
        EXPECT_TRUE(isDark || isBright) << "(" << p.row << "," << p.column << ") is no planted defect";
        darkFound += isDark ? 1 : 0;
      }
      for (const PixelPosition& p : bright) {
        EXPECT_NE(std::find(analysis.defectPixels.begin(), analysis.defectPixels.end(), p),
                  analysis.defectPixels.end()) << "stuck-bright (" << p.row << "," << p.column << ")";
      }
      EXPECT_GE(darkFound * 2, dark.size()) << darkFound << " of " << dark.size() << " stuck-dark pixels";
      EXPECT_EQ(failedChecks(analysis), c.failed);
    }
  }
}

}  // namespace
}  // namespace sn
