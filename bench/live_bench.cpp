// The live view's frames per second and processor time per frame, against
// snport-sim over its real device socket with a finger placed: through the
// stream core with the analysis of every frame (the path a window takes),
// and through the console's rendering as well (the status line and a grey
// picture of 80 x 40 cells), at full and half resolution; beside the floor
// of the same run: the bare request round trips of one whole image.
//
// Time is wall-clock per frame; CPU is this process's processor time per
// frame (the capture's requests, the analysis, the drawing), not the
// virtual sensor's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "diag/live_stream.h"
#include "diag/sensor_driver.h"
#include "platform/devices.h"
#include "sim/sensor/sensor_model.h"
#include "tests/sim/support/sensor_client.h"
#include "tests/sim/support/sim_process.h"
#include "tests/support/temp_machine.h"
#include "tools/sndiag-cli/live.h"

namespace {

// One whole image's requests (snport_bench counts them the same way).
constexpr int kRequestsPerImage = 3309;
constexpr int kSuperIo = 7;

// Wall-clock seconds per frame of each benchmark's last run.
std::map<std::string, double> gSecondsPerFrame;

// The Super I/O binding, opened at the first stream benchmark: the port
// driver serves one connection at a time, and the floor's runs first.
sn::SensorDriver* gDriver = nullptr;

bool openDriver() {
  static sn::SensorDriver driver(sn::kSuperIoKind);
  static const bool opened =
      driver.initError() == 0 && driver.openSensor(0) == 0 && sn::prepareLiveCapture(driver, 0) == 0;
  gDriver = opened ? &driver : nullptr;
  return opened;
}

void recordRate(benchmark::State& state, const std::string& name, std::chrono::steady_clock::duration elapsed) {
  if (state.iterations() > 0) {
    gSecondsPerFrame[name] = std::chrono::duration<double>(elapsed).count() / static_cast<double>(state.iterations());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// `frames` frames through the stream core; with `draw` each one also
// rendered as the console draws it. False when a capture failed.
bool streamFrames(std::uint64_t frames, bool half, bool draw) {
  sn::DriverFrameSource source(*gDriver);
  sn::LiveStreamSettings settings;
  settings.halfResolution = half;
  settings.frameLimit = frames;
  const sn::cli::TerminalCanvas canvas{80, 40, sn::cli::TerminalPalette::Grey256};
  static std::FILE* sink = std::fopen("/dev/null", "w");
  sn::LiveStream stream(source, settings);
  const sn::LiveStreamOutcome outcome = stream.run([&](const sn::LiveFrame& frame) {
    if (!draw) return;
    const std::string text = sn::cli::renderFrame(frame, canvas) + sn::cli::statusLine(frame) + "\n";
    std::fwrite(text.data(), 1, text.size(), sink);
    std::fflush(sink);
  });
  return outcome.frames == frames;
}

// One image's worth of bare request round trips on `device`.
bool bareRoundTrips(sn::platform::DeviceHandle device) {
  static std::vector<std::uint8_t> request = sn::testing::readRegisterRequest(sn::sim::PortFlavour::Nt, 4);
  for (int i = 0; i < kRequestsPerImage; ++i) {
    if (!sn::platform::devices().ioControl(device, sn::sim::kNtReadRegister, request, {}).ok) return false;
  }
  return true;
}

void streamFrames(benchmark::State& state, bool half, bool draw, const char* name) {
  if (!openDriver()) {
    state.SkipWithError("the Super I/O sensor did not open");
    return;
  }
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!streamFrames(1, half, draw)) {
      failed = true;
      break;
    }
  }
  recordRate(state, name, std::chrono::steady_clock::now() - start);
  if (failed) state.SkipWithError("a capture failed");
}

void BM_StreamWithAnalysisFull(benchmark::State& state) { streamFrames(state, false, false, "stream full"); }
void BM_StreamWithAnalysisHalf(benchmark::State& state) { streamFrames(state, true, false, "stream half"); }
void BM_ConsoleFull(benchmark::State& state) { streamFrames(state, false, true, "console full"); }
void BM_ConsoleHalf(benchmark::State& state) { streamFrames(state, true, true, "console half"); }

// The transport alone: one image's worth of bare request round trips, on a
// connection of its own before the binding takes the sensor.
void BM_BareRoundTrips(benchmark::State& state) {
  sn::platform::Devices& devices = sn::platform::devices();
  const sn::platform::DeviceHandle device = devices.open("\\\\.\\SNPORT");
  if (device == sn::platform::kInvalidDevice) {
    state.SkipWithError("device not open");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bareRoundTrips(device)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  recordRate(state, "floor", std::chrono::steady_clock::now() - start);
  devices.close(device);
}

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// On a shared machine the load changes from second to second, so the
// comparison interleaves the paths: round after round, a few frames of each
// and the floor's round trips, and takes each path's median round. The
// floor needs the sensor's connection to itself, so the binding lets it go
// for the floor's turn.
struct PathFigures {
  std::vector<double> wall;  // seconds per frame, one entry a round
  std::vector<double> cpu;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void interleavedRounds(int rounds, std::uint64_t framesPerRound) {
  const char* names[] = {"floor", "stream full", "stream half", "console full", "console half"};
  std::map<std::string, PathFigures> figures;
  for (int round = 0; round < rounds; ++round) {
    for (const char* name : names) {
      const std::string path = name;
      bool ok = true;
      const double cpuStart = processSeconds();
      const auto start = std::chrono::steady_clock::now();
      if (path == "floor") {
        gDriver->closeSensor();
        const sn::platform::DeviceHandle device = sn::platform::devices().open("\\\\.\\SNPORT");
        for (std::uint64_t i = 0; ok && i < framesPerRound; ++i) ok = bareRoundTrips(device);
        sn::platform::devices().close(device);
      } else {
        ok = streamFrames(framesPerRound, path.ends_with("half"), path.starts_with("console"));
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = processSeconds() - cpuStart;
      if (path == "floor") ok = ok && gDriver->openSensor(0) == 0 && sn::prepareLiveCapture(*gDriver, 0) == 0;
      if (!ok) {
        std::fprintf(stderr, "live_bench: %s failed in round %d\n", name, round + 1);
        return;
      }
      figures[path].wall.push_back(wall / static_cast<double>(framesPerRound));
      figures[path].cpu.push_back(cpu / static_cast<double>(framesPerRound));
    }
  }
  const double floor = median(figures["floor"].wall);
  std::printf("\nInterleaved: %d rounds of %llu frames each, medians (wall-clock; this process's processor time)\n",
              rounds, static_cast<unsigned long long>(framesPerRound));
  for (const char* name : names) {
    const PathFigures& f = figures[name];
    std::printf("%-13s %6.1f ms a frame  %5.1f frames/s  cpu %5.1f ms a frame  %.2f x the floor\n", name,
                median(f.wall) * 1e3, 1 / median(f.wall), median(f.cpu) * 1e3, median(f.wall) / floor);
  }
}

BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamWithAnalysisFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamWithAnalysisHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConsoleFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConsoleHalf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The programs and SNPORT.dll beside this one, unless the caller says where they are.
  if (std::getenv("SN_BIN_DIR") == nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ::setenv("SN_BIN_DIR", self.c_str(), 1);
  }
  sn::testing::TempMachine machine;
  writeRegistryString(sn::HKEY_LOCAL_MACHINE_ROOT, sn::kDriversKey, "sioDrv", "SNPORT.sys");
  machine.writeFile("drive_c/WINDOWS/system32/drivers/SNPORT.sys", "kernel driver");
  std::filesystem::copy_file(sn::testing::TempMachine::binDir() + "/SNPORT.dll",
                             machine.path("drive_c/WINDOWS/system32/SNPORT.dll"));
  // A mid-grey finger image, as a calibrated sensor gives.
  sn::writeOneToOneDT(kSuperIo, 0, 102);
  sn::writeOneToOneDC(kSuperIo, 0, 1);
  sn::testing::SimProcess sim({"--device", "SNPORT", "--finger", "on"});
  if (!sim.started()) {
    std::fprintf(stderr, "live_bench: snport-sim did not start (SN_BIN_DIR=%s)\n",
                 sn::testing::TempMachine::binDir().c_str());
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!openDriver()) {
    std::fprintf(stderr, "live_bench: the Super I/O sensor did not open\n");
    return 1;
  }
  std::printf("\nOne run each (the table above):\n");
  for (const auto& [name, seconds] : gSecondsPerFrame) {
    std::printf("%-13s %6.1f ms a frame  %5.1f frames/s\n", name.c_str(), seconds * 1e3, 1 / seconds);
  }
  interleavedRounds(7, 4);
  gDriver->shutdown();
  return 0;
}
