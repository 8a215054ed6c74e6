// Whole images per second through the loaded SNPORT.dll against snport-sim
// over its real device socket, beside the floor of that transport: the same
// number of bare request round trips (3,309, one image's worth) on the same
// kind of socket to the same driver.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "platform/devices.h"
#include "platform/libraries.h"
#include "platform/registry.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"
#include "tests/sim/support/sim_process.h"
#include "tests/support/temp_machine.h"

namespace {

constexpr int kRequestsPerImage = 3309;

using OpenSensor = int32_t (*)(int32_t);
using CloseSensor = int32_t (*)(int32_t);
using SetValue = int32_t (*)(int32_t, int32_t);
using GetWholeImage = int32_t (*)(int32_t, int32_t, int32_t, uint8_t*);

// Seconds per image of the last timed run of each benchmark.
double gLibrarySecondsPerImage = 0;
double gTransportSecondsPerImage = 0;

bool configureDriver() {
  sn::platform::Registry& registry = sn::platform::registry();
  sn::platform::RegKey key = 0;
  if (registry.createKey("System\\CurrentControlSet\\Services\\Talpenic\\Drivers", &key) !=
      sn::platform::RegStatus::Ok) {
    return false;
  }
  const char driver[] = "System32\\drivers\\SNPORT.sys";
  const std::uint32_t portBase = 0x300;
  std::uint8_t base[4];
  std::memcpy(base, &portBase, 4);
  const bool ok = registry.setValue(key, "sioDrv", sn::platform::RegType::Sz,
                                    reinterpret_cast<const std::uint8_t*>(driver), sizeof driver) ==
                      sn::platform::RegStatus::Ok &&
                  registry.setValue(key, "sioAddress", sn::platform::RegType::Dword, base, 4) ==
                      sn::platform::RegStatus::Ok;
  registry.closeKey(key);
  return ok;
}

void timePerImage(benchmark::State& state, double* secondsPerImage, std::chrono::steady_clock::duration elapsed) {
  if (state.iterations() > 0) {
    *secondsPerImage = std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
  }
  state.counters["images/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRequestsPerImage,
                                                    benchmark::Counter::kIsRate);
}

void BM_WholeImageThroughSnport(benchmark::State& state) {
  sn::platform::Libraries& libraries = sn::platform::libraries();
  sn::platform::LibraryHandle library = libraries.load("SNPORT.dll");
  if (library == nullptr) {
    state.SkipWithError(("SNPORT.dll not loadable: " + libraries.lastError()).c_str());
    return;
  }
  auto open = reinterpret_cast<OpenSensor>(libraries.findExport(library, "openSensor"));
  auto close = reinterpret_cast<CloseSensor>(libraries.findExport(library, "closeSensor"));
  auto setTime = reinterpret_cast<SetValue>(libraries.findExport(library, "setDischargeTime"));
  auto setCurrent = reinterpret_cast<SetValue>(libraries.findExport(library, "setDischargeCurrent"));
  auto wholeImage = reinterpret_cast<GetWholeImage>(libraries.findExport(library, "getWholeImage"));
  const int32_t handle = open && close && setTime && setCurrent && wholeImage ? open(0) : -1;
  if (handle < 0) {
    state.SkipWithError("openSensor failed: is the driver configured and snport-sim serving?");
    libraries.release(library);
    return;
  }
  setCurrent(handle, 1);
  setTime(handle, 100);
  std::vector<uint8_t> image(90000);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (wholeImage(handle, 300, 300, image.data()) != 0) {
      state.SkipWithError("getWholeImage failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  timePerImage(state, &gLibrarySecondsPerImage, std::chrono::steady_clock::now() - start);
  close(handle);
  libraries.release(library);
}

void BM_BareRoundTrips(benchmark::State& state) {
  sn::platform::Devices& devices = sn::platform::devices();
  const sn::platform::DeviceHandle device = devices.open("\\\\.\\SNPORT");
  if (device == sn::platform::kInvalidDevice) {
    state.SkipWithError("device not open");
    return;
  }
  std::vector<std::uint8_t> request = sn::testing::readRegisterRequest(sn::sim::PortFlavour::Nt, 4);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kRequestsPerImage; ++i) {
      if (!devices.ioControl(device, sn::sim::kNtReadRegister, request, {}).ok) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  timePerImage(state, &gTransportSecondsPerImage, std::chrono::steady_clock::now() - start);
  devices.close(device);
}

BENCHMARK(BM_WholeImageThroughSnport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The programs beside this one, unless the caller says where they are.
  if (std::getenv("SN_BIN_DIR") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ::setenv("SN_BIN_DIR", self.c_str(), 1);
  }
  sn::testing::TempMachine machine;
  if (!configureDriver()) {
    std::fprintf(stderr, "snport_bench: cannot write the Drivers key of the machine root\n");
    return 1;
  }
  sn::testing::SimProcess sim({"--device", "SNPORT"});
  if (!sim.started()) {
    std::fprintf(stderr, "snport_bench: snport-sim did not start (SN_BIN_DIR=%s)\n",
                 sn::testing::TempMachine::binDir().c_str());
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (gLibrarySecondsPerImage > 0 && gTransportSecondsPerImage > 0) {
    std::printf("\nwhole image through SNPORT.dll: %.2f ms (%.1f images/s)\n", gLibrarySecondsPerImage * 1e3,
                1 / gLibrarySecondsPerImage);
    std::printf("transport floor, %d bare round trips: %.2f ms (%.1f per s)\n", kRequestsPerImage,
                gTransportSecondsPerImage * 1e3, 1 / gTransportSecondsPerImage);
    std::printf("ratio image / floor: %.2f\n", gLibrarySecondsPerImage / gTransportSecondsPerImage);
  }
  return 0;
}
