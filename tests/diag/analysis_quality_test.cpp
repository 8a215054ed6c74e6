// The quality score and the finger verdict against the ways a capture goes
// bad: each family of degradation, applied to the virtual sensor's fingers
// at rising strengths, lowers the score at every step; faint, partial,
// smudged, noisy and striped images get the verdict they deserve; clean
// fingers spread over the range good captures have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/analysis.h"
#include "tests/diag/support/finger_images.h"

namespace sn {
namespace {

using testing::TestCapture;

const AnalysisLimits kLimits;
constexpr std::uint64_t kFingers[] = {1, 2, 3, 4};

struct Family {
  const char* name;
  std::vector<double> strengths;  // rising harm, the first one mild
  std::function<TestCapture(const TestCapture& finger, const TestCapture& background, double strength)> degrade;
};

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"blur (sigma, pixels)", {1.2, 1.8, 2.4, 3.0},
       [](const TestCapture& f, const TestCapture&, double s) { return testing::blurred(f, s); }},
      {"contrast (share kept)", {0.6, 0.4, 0.25, 0.15},
       [](const TestCapture& f, const TestCapture& b, double s) { return testing::withContrast(f, b, s); }},
      {"partial (share of the sensor)", {0.7, 0.55, 0.4, 0.25, 0.1},
       [](const TestCapture& f, const TestCapture& b, double s) { return testing::fragment(f, b, s); }},
      {"noise (sigma, grey levels)", {15, 30, 45, 60, 90},
       [](const TestCapture& f, const TestCapture&, double s) { return testing::noisy(f, s); }},
      {"smudge (share smeared)", {0.2, 0.4, 0.6, 0.8},
       [](const TestCapture& f, const TestCapture&, double s) { return testing::smudged(f, s); }},
      {"dryness (share of ridge lost)", {0.2, 0.35, 0.5, 0.65, 0.8},
       [](const TestCapture& f, const TestCapture& b, double s) { return testing::dried(f, b, s); }},
  };
  return all;
}

TEST(QualityScore, FallsAtEveryStepOfEachDegradation) {
  const TestCapture background = testing::modelBackground();
  std::ostringstream table;
  for (const Family& family : families()) {
    table << family.name << ":";
    std::vector<double> means(family.strengths.size() + 1);
    for (std::uint64_t seed : kFingers) {
      const TestCapture finger = testing::modelCapture(seed);
      const int clean = analyseFingerImage(finger.grey(), kLimits).quality;
      means[0] += clean / 4.0;
      int previous = clean;
      for (std::size_t i = 0; i < family.strengths.size(); ++i) {
        const double strength = family.strengths[i];
        const ImageAnalysis analysis = analyseFingerImage(family.degrade(finger, background, strength).grey(), kLimits);
        EXPECT_LT(analysis.quality, previous) << family.name << " " << strength << ", finger " << seed;
        previous = analysis.quality;
        means[i + 1] += analysis.quality / 4.0;
      }
    }
    table << " clean " << means[0];
    for (std::size_t i = 0; i < family.strengths.size(); ++i) table << ", " << family.strengths[i] << ": " << means[i + 1];
    table << "\n";
  }
  std::cout << table.str();
}

TEST(QualityScore, CleanFingersSpreadOverTheRangeOfGoodCaptures) {
  int lowest = 100, highest = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    for (std::uint64_t placement : {0u, 1u, 2u, 3u}) {
      SCOPED_TRACE("finger " + std::to_string(seed) + " placement " + std::to_string(placement));
      const ImageAnalysis analysis = analyseImage(testing::modelCapture(seed, placement).grey(), kLimits);
      EXPECT_TRUE(analysis.fingerPresent);
      // Pressed firmly and centred, every finger passes well; other
      // placements press lighter or lie off the centre and may score less.
      if (placement == 0) {
        EXPECT_TRUE(analysis.allPassed());
        EXPECT_GE(analysis.quality, 75);
      }
      lowest = std::min(lowest, analysis.quality);
      highest = std::max(highest, analysis.quality);
    }
  }
  EXPECT_GE(lowest, 60) << "a light touch, a turn or dry skin reads less, but still passes";
  EXPECT_LE(highest, 97) << "no clean capture is perfect";
  EXPECT_GE(highest - lowest, 5) << "the score tells placements apart";
}

TEST(FingerVerdict, FaintPartialSmudgedAndStripedImagesGetTheirVerdict) {
  const TestCapture background = testing::modelBackground();
  const TestCapture finger = testing::modelCapture(2);
  struct Case {
    const char* name;
    TestCapture image;
    bool fingerPresent;
    const char* presentDetail;
    std::vector<const char*> failing;  // among the finger checks
  };
  const Case cases[] = {
      {"clean", finger, true, "finger present", {}},
      {"faint, 25 % of its contrast", testing::withContrast(finger, background, 0.25), true,
       "finger present, low contrast", {"contrast"}},
      {"faint, 15 % of its contrast", testing::withContrast(finger, background, 0.15), true,
       "finger present, low contrast", {"contrast"}},
      {"fragment of 30 %", testing::fragment(finger, background, 0.3), true, "finger present",
       {"coverage", "quality"}},
      {"fragment of 10 %", testing::fragment(finger, background, 0.1), true, "finger present",
       {"coverage", "quality"}},
      {"smudged over 60 %", testing::smudged(finger, 0.6), true, "finger present", {"coverage", "quality"}},
      {"very noisy", testing::noisy(finger, 60), true, "finger present", {"quality", "image_noise"}},
      {"stripes along the rows", testing::stripes(9, 0), false, "a regular pattern, not a finger", {"finger_present"}},
      {"stripes down the columns", testing::stripes(10, 90), false, "a regular pattern, not a finger",
       {"finger_present"}},
      {"diagonal grating", testing::stripes(8, 45), false, "a regular pattern, not a finger", {"finger_present"}},
      {"empty sensor", background, false, "no finger", {"finger_present"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageAnalysis analysis = analyseFingerImage(c.image.grey(), kLimits);
    EXPECT_EQ(analysis.fingerPresent, c.fingerPresent);
    EXPECT_EQ(analysis.check("finger_present")->detail, c.presentDetail);
    for (const char* key : c.failing) EXPECT_FALSE(analysis.check(key)->passed) << key;
    EXPECT_EQ(analysis.allPassed(), c.failing.empty());
    if (!c.fingerPresent) {
      EXPECT_EQ(analysis.quality, 0);
    }
    // Whatever it is, something lies on the sensor: no calibration with it.
    EXPECT_EQ(objectOnSensor(c.image.grey(), kLimits), std::string(c.name) != "empty sensor");
    // Judged without being told, a faint finger is a finger, not an empty sensor.
    EXPECT_EQ(analyseImage(c.image.grey(), kLimits).check("sensor_empty") == nullptr, c.fingerPresent);
  }
}

TEST(FingerVerdict, NoiseNeverRaisesTheContrast) {
  for (std::uint64_t seed : kFingers) {
    const TestCapture finger = testing::modelCapture(seed);
    double previous = analyseFingerImage(finger.grey(), kLimits).contrast;
    for (double sigma : {10.0, 20.0, 40.0, 60.0, 90.0}) {
      SCOPED_TRACE("finger " + std::to_string(seed) + ", noise " + std::to_string(sigma));
      const ImageAnalysis analysis = analyseFingerImage(testing::noisy(finger, sigma).grey(), kLimits);
      EXPECT_LE(analysis.contrast, previous + 0.01);
      previous = analysis.contrast;
    }
  }
}

}  // namespace
}  // namespace sn
