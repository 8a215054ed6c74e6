// One image analysed, beside one image captured (snport_bench): the analysis
// of a blank capture pair, of a finger image, and the calibration's object
// test, on images the virtual sensor renders in-process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "imaging/analysis.h"
#include "sim/sensor/defects.h"

namespace {

constexpr int kSide = sn::sim::kImageColumns;

// A capture of the virtual sensor's plate at a calibrated level, a finger of
// the first ready seed placed or not, with its own noise per capture.
std::vector<std::uint8_t> render(bool fingerPlaced, std::uint64_t captureNumber) {
  sn::sim::CaptureScene scene;
  scene.backgroundLevel = 230;
  scene.fingerSeed = fingerPlaced ? 1 : 0;
  scene.captureNumber = captureNumber;
  return sn::sim::renderCapture(scene);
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
