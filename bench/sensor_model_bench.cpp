// What the virtual sensor's finger costs and when: growing a finger's print
// (once per finger, at its first placement), making a placement (each time
// the finger is placed), and serving a whole image in-process with and
// without the finger on the plate (the request path, which placing a finger
// must not slow down).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/sensor/defects.h"
#include "sim/sensor/finger_model.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"

namespace {

using namespace sn::sim;

void BM_GrowFinger(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) {
    VirtualFinger finger(seed++);
    benchmark::DoNotOptimize(finger.patternClass());
  }
}

void BM_PlaceFinger(benchmark::State& state) {
  const VirtualFinger finger(1);
  SensorPlate plate(1);
  std::uint64_t placement = 1;
  for (auto _ : state) {
    plate.press(finger.impression(placementOf(1, placement++)));
    benchmark::DoNotOptimize(plate.fingerPlaced());
  }
}

// state.range(0): 1 with the finger placed and a few defects, 0 a clean,
// empty sensor.
void BM_ServeWholeImageInProcess(benchmark::State& state) {
  SensorConfig config;
  config.fingerPlaced = state.range(0) != 0;
  if (config.fingerPlaced) {
    setDefect(config.defects, "dead-rows", "2");
    setDefect(config.defects, "stuck-dark", "10");
    setDefect(config.defects, "gradient", "20");
  }
  config.keepTrace = false;
  SensorModel model(config);
  InProcessPortDriver driver;
  driver.attach("SNPORT", &model);
  sn::testing::SensorClient client(driver, driver.open("\\\\.\\SNPORT"), PortFlavour::Nt);
  client.setDischargeCurrent(1);
  client.setDischargeTime(100);
  for (auto _ : state) {
    std::vector<std::uint8_t> image = client.readWholeImage();
    benchmark::DoNotOptimize(image.data());
  }
}

BENCHMARK(BM_GrowFinger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceFinger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeWholeImageInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
