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
      EXPECT_GE(analysis.quality, 70);
      EXPECT_TRUE(objectOnSensor(image.grey(), kLimits)) << "the calibration refuses it";
    }
  }
}

}  // namespace
}  // namespace sn
