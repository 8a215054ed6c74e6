// The sensor plate's defects: each lies where its layout says, with the
// count or strength asked for, and nothing else changes.
#include "sim/sensor/defects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "tools/sndiag-cli/image_files.h"

namespace sn::sim {
namespace {

constexpr double kLevel = 220;

std::uint8_t at(const std::vector<std::uint8_t>& image, int row, int column) {
  return image[static_cast<std::size_t>(row) * kImageColumns + column];
}

// Mean of the pixels within `radius` of a point.
double discMean(const std::vector<std::uint8_t>& image, double row, double column, double radius) {
  double sum = 0;
  int n = 0;
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      if (std::hypot(r - row, c - column) > radius) continue;
      sum += at(image, r, c);
      ++n;
    }
  }
  return n ? sum / n : 0;
}

DefectPlan planOf(const char* name, const char* value) {
  DefectPlan plan;
  EXPECT_TRUE(setDefect(plan, name, value)) << name << " " << value;
  return plan;
}

TEST(Defects, ACleanPlateIsEvenWithTheSensorsOwnNoiseOnly) {
  SensorPlate plate(1);
  EXPECT_FALSE(plate.plan().any());
  const auto image = plate.capture(kLevel, 1);
  for (int r = 0; r < kImageRows; ++r) {
    for (int c = 0; c < kImageColumns; ++c) {
      ASSERT_NEAR(at(image, r, c), kLevel, kLevel * 0.025 + SensorPlate::kSensorNoise + 1) << r << "," << c;
    }
  }
  EXPECT_NE(plate.capture(kLevel, 2), image) << "fresh noise in every capture";
  EXPECT_EQ(plate.capture(kLevel, 1), image) << "the same capture number gives the same image";
}

TEST(Defects, OptionsTakeTheirValuesInRangeAndRefuseTheRest) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"stuck-dark", "5", true},     {"stuck_dark", "5", true},    {"stuck-bright", "0", true},
      {"dead-rows", "2", true},      {"dead_columns", "3", true},  {"noise", "12.5", true},
      {"gradient", "30", true},      {"patch", "100", true},       {"latent-print", "20", true},
      {"dirt", "7", true},           {"object", "60", true},       {"defect-seed", "99", true},
      {"object", "61", false},       {"gradient", "101", false},   {"noise", "-1", false},
      {"dead-rows", "2.5", false},   {"stuck-dark", "", false},    {"stuck-dark", "501", false},
      {"dirt", "x", false},          {"scratch", "1", false},      {"dead-rows", "2 ", false},
  };
  for (const Case& c : cases) {
    DefectPlan plan;
    EXPECT_EQ(setDefect(plan, c.name, c.value), c.accepted) << c.name << "=" << c.value;
    EXPECT_EQ(plan.any(), c.accepted && std::string(c.value) != "0" && std::string(c.name) != "defect-seed")
        << c.name << "=" << c.value;
  }
  EXPECT_EQ(defectOptions().size(), 11u) << "every defect has its option and help line";
}

TEST(Defects, StuckPixelsReadTheirFixedValueWhereTheLayoutPutsThem) {
  DefectPlan plan = planOf("stuck-dark", "12");
  setDefect(plan, "stuck-bright", "7");
  SensorPlate plate(1, plan);
  const DefectLayout& layout = plate.layout();
  ASSERT_EQ(layout.stuckDark.size(), 12u);
  ASSERT_EQ(layout.stuckBright.size(), 7u);
  std::vector<PixelPosition> all = layout.stuckDark;
  all.insert(all.end(), layout.stuckBright.begin(), layout.stuckBright.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_TRUE(std::abs(all[i].row - all[j].row) > 3 || std::abs(all[i].column - all[j].column) > 3)
          << "stuck pixels stand alone";
    }
  }
  for (std::uint64_t capture : {1u, 2u}) {
    const auto image = plate.capture(kLevel, capture);
    for (PixelPosition p : layout.stuckDark) EXPECT_EQ(at(image, p.row, p.column), 0) << p.row << "," << p.column;
    for (PixelPosition p : layout.stuckBright) EXPECT_EQ(at(image, p.row, p.column), 255) << p.row << "," << p.column;
    // Every other pixel stays within the clean plate's bounds.
    int departing = 0;
    for (int r = 0; r < kImageRows; ++r) {
      for (int c = 0; c < kImageColumns; ++c) departing += std::abs(at(image, r, c) - kLevel) > 12;
    }
    EXPECT_EQ(departing, 19);
  }
}

TEST(Defects, DeadRowsAndColumnsReadBlackFromEndToEnd) {
  DefectPlan plan = planOf("dead-rows", "3");
  setDefect(plan, "dead-columns", "2");
  setDefect(plan, "stuck-dark", "40");
  SensorPlate plate(5, plan);
  const DefectLayout& layout = plate.layout();
  ASSERT_EQ(layout.deadRows.size(), 3u);
  ASSERT_EQ(layout.deadColumns.size(), 2u);
  EXPECT_TRUE(std::is_sorted(layout.deadRows.begin(), layout.deadRows.end()));
  const auto image = plate.capture(kLevel, 1);
  for (int row : layout.deadRows) {
    EXPECT_GT(row, 1);
    EXPECT_LT(row, kImageRows - 2);
    for (int c = 0; c < kImageColumns; ++c) ASSERT_LE(at(image, row, c), 8) << "row " << row;
    for (PixelPosition p : layout.stuckDark) EXPECT_GT(std::abs(p.row - row), 1) << "stuck pixels keep off dead rows";
  }
  for (int column : layout.deadColumns) {
    for (int r = 0; r < kImageRows; ++r) ASSERT_LE(at(image, r, column), 8) << "column " << column;
  }
  for (std::size_t i = 1; i < layout.deadRows.size(); ++i) EXPECT_GT(layout.deadRows[i] - layout.deadRows[i - 1], 3);
}

TEST(Defects, EachDefectIsPlacedByItsSeedAlone) {
  DefectPlan plan = planOf("dead-rows", "2");
  setDefect(plan, "stuck-bright", "4");
  setDefect(plan, "object", "20");
  const DefectLayout first = layoutDefects(plan);
  EXPECT_EQ(layoutDefects(plan).stuckBright, first.stuckBright);
  EXPECT_EQ(SensorPlate(9, plan).layout().deadRows, first.deadRows) << "the sensor seed does not move defects";
  plan.seed = 2;
  EXPECT_NE(layoutDefects(plan).stuckBright, first.stuckBright);
}

TEST(Defects, RaisedNoiseWidensTheDifferenceBetweenTwoCaptures) {
  auto spread = [](const SensorPlate& plate) {
    const auto a = plate.capture(kLevel, 1), b = plate.capture(kLevel, 2);
    double sq = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sq += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sq / a.size());
  };
  const double clean = spread(SensorPlate(1));
  const double noisy = spread(SensorPlate(1, planOf("noise", "12")));
  EXPECT_LT(clean, 3);
  // Two independent triangular noises of amplitude A differ by A / sqrt(3) rms.
  EXPECT_NEAR(noisy, 15 / std::sqrt(3.0), 1.0);
}

// The uneven backgrounds and what lies on the plate, each measured where its
// layout puts it against the clean plate of the same sensor.
TEST(Defects, UnevenBackgroundsAndWhatLiesOnThePlateDarkenTheirArea) {
  const auto clean = SensorPlate(3).capture(kLevel, 1);
  {
    SensorPlate plate(3, planOf("gradient", "30"));
    const double a = plate.layout().gradientAngle;
    const auto image = plate.capture(kLevel, 1);
    // 100 pixels from the centre towards and away from the falling side.
    const double towards = discMean(image, 149.5 + 100 * std::sin(a), 149.5 + 100 * std::cos(a), 20);
    const double away = discMean(image, 149.5 - 100 * std::sin(a), 149.5 - 100 * std::cos(a), 20);
    EXPECT_GT(away - towards, kLevel * 0.30 * 0.4) << "gradient";
    EXPECT_NEAR(discMean(image, 149.5, 149.5, 20), kLevel * 0.85, 6) << "half the fall at the centre";
  }
  {
    SensorPlate plate(3, planOf("patch", "25"));
    const Disc& d = plate.layout().patch;
    ASSERT_GT(d.radius, 30);
    const auto image = plate.capture(kLevel, 1);
    EXPECT_NEAR(discMean(image, d.row, d.column, d.radius * 0.5), kLevel * 0.75, 6) << "patch";
    EXPECT_NEAR(discMean(image, d.row, d.column, d.radius * 0.5), discMean(clean, d.row, d.column, d.radius * 0.5) * 0.75,
                4);
  }
  {
    SensorPlate plate(3, planOf("object", "30"));
    const Disc& d = plate.layout().object;
    EXPECT_NEAR(std::numbers::pi * d.radius * d.radius / (kImageRows * kImageColumns), 0.30, 0.01);
    EXPECT_GE(d.row - d.radius, 0);
    EXPECT_LE(d.row + d.radius, kImageRows - 1);
    const auto image = plate.capture(kLevel, 1);
    int dark = 0;
    for (std::uint8_t p : image) dark += p < kLevel * 0.5;
    EXPECT_NEAR(dark / 90000.0, 0.30, 0.02) << "the object's area reads dark, nothing else does";
  }
  {
    SensorPlate plate(3, planOf("latent-print", "20"));
    const Disc& d = plate.layout().latentPrint;
    const auto image = plate.capture(kLevel, 1);
    // Ridges and valleys alternate inside its area: a spread well above the
    // clean plate's, yet never as dark as a finger.
    double sq = 0, mean = discMean(image, d.row, d.column, d.radius * 0.4);
    int n = 0, darkest = 255;
    for (int r = 0; r < kImageRows; ++r) {
      for (int c = 0; c < kImageColumns; ++c) {
        if (std::hypot(r - d.row, c - d.column) > d.radius * 0.4) continue;
        sq += (at(image, r, c) - mean) * (at(image, r, c) - mean);
        darkest = std::min<int>(darkest, at(image, r, c));
        ++n;
      }
    }
    EXPECT_GT(std::sqrt(sq / n), 10) << "latent print";
    EXPECT_GT(darkest, kLevel * 0.75) << "latent print";
  }
  {
    SensorPlate plate(3, planOf("dirt", "6"));
    ASSERT_EQ(plate.layout().dirt.size(), 6u);
    const auto image = plate.capture(kLevel, 1);
    for (const Disc& speck : plate.layout().dirt) {
      const int r = static_cast<int>(std::lround(speck.row)), c = static_cast<int>(std::lround(speck.column));
      EXPECT_LT(at(image, r, c), at(clean, r, c) * 0.75) << "speck at " << r << "," << c;
    }
  }
}

TEST(Defects, RenderedCaptureIsThePlateWithItsFingerPressed) {
  CaptureScene scene;
  scene.defects = planOf("dead-columns", "1");
  const auto empty = renderCapture(scene);
  EXPECT_EQ(empty, SensorPlate(scene.sensorSeed, scene.defects).capture(scene.backgroundLevel, 1));
  scene.fingerSeed = 2;
  const auto finger = renderCapture(scene);
  EXPECT_EQ(renderCapture(scene), finger) << "deterministic";
  double emptySum = 0, fingerSum = 0;
  for (std::size_t i = 0; i < finger.size(); ++i) {
    emptySum += empty[i];
    fingerSum += finger[i];
  }
  EXPECT_LT(fingerSum, emptySum * 0.75) << "ridges take the charge";
  const int column = SensorPlate(scene.sensorSeed, scene.defects).layout().deadColumns.at(0);
  for (int r = 0; r < kImageRows; ++r) ASSERT_LE(at(finger, r, column), 8) << "a dead column stays dead under a finger";
}

// Each defect alone on the empty sensor and under a finger, side by side,
// saved for the eye; each one changes the image of the clean sensor.
TEST(Defects, ShowEachDefectAloneAndUnderAFinger) {
  const std::vector<std::vector<std::pair<const char*, const char*>>> defects = {
      {{"stuck-dark", "30"}, {"stuck-bright", "30"}}, {{"dead-rows", "3"}, {"dead-columns", "2"}},
      {{"noise", "15"}}, {{"gradient", "35"}}, {{"patch", "30"}}, {{"latent-print", "25"}}, {{"dirt", "12"}},
      {{"object", "30"}}};
  constexpr int kAcross = 4;
  const int rows = static_cast<int>(defects.size()) * 2 / kAcross;
  std::vector<std::uint8_t> sheet(static_cast<std::size_t>(kImageRows) * rows * kImageColumns * kAcross);
  for (std::size_t i = 0; i < defects.size(); ++i) {
    for (std::uint64_t finger : {0u, 1u}) {
      CaptureScene scene;
      scene.fingerSeed = finger;
      scene.placementNumber = 2;
      for (auto [name, value] : defects[i]) ASSERT_TRUE(setDefect(scene.defects, name, value)) << name;
      const auto image = renderCapture(scene);
      CaptureScene clean = scene;
      clean.defects = {};
      EXPECT_NE(image, renderCapture(clean)) << defects[i][0].first;
      const std::size_t tile = i * 2 + finger, across = tile % kAcross, down = tile / kAcross;
      for (int r = 0; r < kImageRows; ++r) {
        std::copy_n(&image[static_cast<std::size_t>(r) * kImageColumns], kImageColumns,
                    &sheet[((down * kImageRows + r) * kAcross + across) * kImageColumns]);
      }
    }
  }
  std::filesystem::create_directories(SN_SCREENSHOT_DIR);
  EXPECT_TRUE(cli::writeFileWhole(std::string(SN_SCREENSHOT_DIR) + "/sensor-defects.png",
                                  cli::encodePng(sheet.data(), kImageColumns * kAcross, kImageRows * rows)));
}

}  // namespace
}  // namespace sn::sim
