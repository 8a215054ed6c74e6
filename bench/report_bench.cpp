// The service report as the technician waits for it: `sndiag-cli report
// --output FILE.html` on the demo machine (its three driver packages and
// the virtual Super I/O sensor), from the program's start to the written
// page; with the finger lifted, so that the blank captures are taken too,
// and with it placed. Run from the build's bin directory:
//   build/bin/report_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_machine.h"

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string script(const std::string& name) { return quoted(std::string(SN_SOURCE_ROOT) + "/sim/machine/" + name); }
std::string binDir() { return quoted(sn::testing::TempMachine::binDir()); }

bool run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

void Report(benchmark::State& state, const char* finger) {
  sn::testing::TempMachine machine;
  if (!run(script("provision.sh") + " " + binDir()) || !run(script("start-sensors.sh") + " " + binDir()) ||
      !run(script("sensors.sh") + " finger off " + binDir()) ||
      !run(quoted(sn::testing::TempMachine::binDir() + "/sndiag-cli") + " calibrate --missing") ||
      !run(script("sensors.sh") + " finger " + finger + " " + binDir())) {
    state.SkipWithError("the demo machine did not start");
    run(script("stop-sensors.sh") + " " + binDir());
    return;
  }
  const std::string page = machine.path("visit.html");
  const std::string command =
      quoted(sn::testing::TempMachine::binDir() + "/sndiag-cli") + " report --output " + quoted(page);
  for (auto _ : state) {
    if (!run(command)) {
      state.SkipWithError("sndiag-cli report failed");
      break;
    }
  }
  state.counters["page KiB"] = static_cast<double>(std::filesystem::file_size(page)) / 1024.0;
  run(script("stop-sensors.sh") + " " + binDir());
}

BENCHMARK_CAPTURE(Report, finger_lifted, "off")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_CAPTURE(Report, finger_placed, "on")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
