// One image analysed, beside one image captured (snport_bench): the analysis
// of a blank capture pair, of a finger image, and the calibration's object
// test, on images rendered by the virtual sensor's model in-process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "imaging/analysis.h"
#include "sim/sensor/sensor_model.h"

namespace {

constexpr int kSide = sn::sim::kSensorColumns;

// The model's image at a calibrated discharge time, in buffer order (buffer
// row r is sensor row 299 - r), with fresh pixel noise per capture.
std::vector<std::uint8_t> render(bool fingerPlaced, std::uint32_t noiseSeed) {
  sn::sim::SensorConfig config;
  config.seed = 7;
  config.fingerPlaced = fingerPlaced;
  config.keepTrace = false;
  sn::sim::SensorModel model(config);
  for (const auto& [index, value] : {std::pair{4, 100}, std::pair{5, 1}}) {
    std::vector<std::uint8_t> request(sn::sim::kNtBufferSize);
    request[0] = static_cast<std::uint8_t>(index);
    request[1] = static_cast<std::uint8_t>(value);
    model.handle(sn::sim::kNtWriteRegister, request);
  }
  std::mt19937 random(noiseSeed);
  std::uniform_int_distribution<int> noise(-2, 2);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(kSide) * kSide);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const int level = model.steadyPixel(kSide - 1 - r, c) + noise(random);
      image[static_cast<std::size_t>(r) * kSide + c] = static_cast<std::uint8_t>(std::clamp(level, 0, 255));
    }
  }
  return image;
}

void BM_AnalyseBlankCapturePair(benchmark::State& state) {
  const std::vector<std::uint8_t> first = render(false, 1), second = render(false, 2);
  const sn::GreyImage a{first.data(), kSide, kSide}, b{second.data(), kSide, kSide};
  const sn::AnalysisLimits limits;
  for (auto _ : state) benchmark::DoNotOptimize(sn::analyseImage(a, limits, &b));
}

void BM_AnalyseFingerImage(benchmark::State& state) {
  const std::vector<std::uint8_t> finger = render(true, 3);
  const sn::GreyImage image{finger.data(), kSide, kSide};
  const sn::AnalysisLimits limits;
  if (!sn::analyseImage(image, limits).fingerPresent) state.SkipWithError("the model's finger was not found");
  for (auto _ : state) benchmark::DoNotOptimize(sn::analyseImage(image, limits));
}

void BM_ObjectOnSensor(benchmark::State& state) {
  const std::vector<std::uint8_t> finger = render(true, 4);
  const sn::GreyImage image{finger.data(), kSide, kSide};
  const sn::AnalysisLimits limits;
  for (auto _ : state) benchmark::DoNotOptimize(sn::objectOnSensor(image, limits));
}

BENCHMARK(BM_AnalyseBlankCapturePair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyseFingerImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectOnSensor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
