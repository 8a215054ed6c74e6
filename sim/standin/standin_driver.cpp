// A stand-in for the outside USB and parallel-port driver libraries: the
// sensor driver interface under its undecorated names, with devices, clock
// rate, operating mode, row brightness, failures and status texts chosen by
// a settings file beside the library, and every call recorded to a log file
// beside it.
//
// Files, for a library at DIR/NAME (whatever name it was installed under):
//   DIR/NAME.conf   settings, read when the library is loaded
//   DIR/NAME.log    one line per call received, e.g. "openSensor(1)"
//                   (getOpenRefusal, a question about the last open, is not logged)
//
// Settings, "key = value" lines, '#' starts a comment:
//   devices = 0,1,3            device indexes (or parallel port indexes) that open; default 0
//   handle_base = 40           handle of device i is handle_base + i; default 0
//   clock_rate = 15            result of getClockRate; default 20
//   operating_mode = 2         result of getOperatingMode; default 2
//   dma_mode_channel = 2       instead: mode 3 while the LPT1 "DMA" value in the
//                              registry is this channel, else mode 2
//   row_mean = 200             every pixel of every row and image; default 200
//   row_means = 10,200,200     instead: the mean of each getRow call in turn,
//                              the last one repeating
//   row_mean_base = 0          instead (when row_mean_per_time is given): mean =
//   row_mean_per_time = 2        base + per_time x time x current, clamped to 0..255
//   image_means = 60,200       the mean of each getWholeImage call in turn, the
//                              last one repeating; default: the mean above
//   timeout = 700              first result of getTimeoutParam; default 700
//   version_id = text          text of getVersionID
//   fail.NAME = STATUS         entry point NAME returns STATUS at every call
//   fail.NAME = STATUS after N ... at every call after the first N
//   fail.NAME = STATUS after N times M ... at M calls after the first N
//   status_text.CODE = text    text of getStatusCodeText for CODE; default
//                              "Stand-in driver status CODE"
//   busy_status = -1           what openSensor returns for a device that
//                              another program holds; default -1
//
// A device belongs to one program at a time: an open takes the device lock
// "NAME#INDEX" in the machine root (NAME the library's file name) and
// refuses the device while another program holds it, without waiting. The
// lock ends with closeSensor of the device's handle, when the library is
// unloaded, or when the program dies. The same program may open a device it
// holds again. A device whose lock cannot be taken at all (the locks folder
// or the lock file unusable) is refused too. getOpenRefusal tells the last
// refusal and the holder that the lock named (common/open_refusal.h).
//
// The image, when a finger or a defect is set: the virtual sensor's plate
// (sim/sensor/defects.h) at the mean above as its background level, with
// fresh noise in every getWholeImage and getRow call; otherwise every pixel
// reads the mean exactly.
//   finger = on                a finger lies on the sensor (default off)
//   finger_seed = 2            which finger (default 1; 1 right loop, 2 whorl,
//                              3 arch, 4 left loop, and so on in turn)
//   placement = 3              how it lies: placement number 3 of that finger
//                              (default 1; 0 centred and pressed firmly)
//   drift = on                 the finger drifts and presses a little from one
//                              getWholeImage to the next (default off)
//   sensor_seed = 7            the sensor's fixed pattern and noise (default 1)
//   stuck_dark = 5             and the other defects of snport-sim, named with
//   dead_rows = 2                '_' for '-': stuck_bright, dead_columns,
//   object = 30                  noise, gradient, patch, latent_print, dirt,
//                                defect_seed
//
// Build variants hide entry points from the export table (a linker version
// script each), as an older driver library lacks them.
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/open_refusal.h"
#include "platform/device_locks.h"
#include "platform/registry.h"
#include "sim/sensor/defects.h"
#include "sim/sensor/finger_drift.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kLptParametersKey = "System\\CurrentControlSet\\Services\\SNLPT\\Parameters\\LPT1";
constexpr std::int32_t kRowPixels = 300;
constexpr std::int32_t kImageBytes = 300 * 300;
constexpr std::int32_t kModeEcpDma = 3;
constexpr std::int32_t kModeDefault = 2;

struct Failure {
  std::int32_t status = 0;
  long after = 0;   // calls that succeed before the failures begin
  long times = -1;  // failing calls, then success again; -1 for ever
  long calls = 0;
};

struct Settings {
  std::vector<std::int32_t> devices{0};
  std::int32_t handleBase = 0;
  std::int32_t clockRate = 20;
  std::int32_t operatingMode = kModeDefault;
  std::int32_t dmaModeChannel = -1;
  std::int32_t rowMean = 200;
  std::vector<std::int32_t> rowMeans;
  std::vector<std::int32_t> imageMeans;
  bool timeModel = false;
  double rowMeanBase = 0;
  double rowMeanPerTime = 0;
  std::int32_t timeout = 700;
  std::string versionId = "Stand-in sensor";
  std::int32_t busyStatus = -1;
  std::map<std::string, Failure> failures;
  std::map<std::int32_t, std::string> statusTexts;
  bool finger = false;
  std::uint64_t fingerSeed = 1;
  std::uint64_t placement = 1;
  bool drift = false;
  std::uint64_t sensorSeed = 1;
  sn::sim::DefectPlan defects;
};

struct State {
  std::string path;  // the library's own file
  Settings settings;
  std::int32_t dischargeTime = 0;
  std::int32_t dischargeCurrent = 0;
  std::size_t rowCalls = 0;
  std::size_t imageCalls = 0;
  std::map<std::int32_t, std::string> textCache;
  // The plate, when the settings put a finger or a defect on it.
  std::unique_ptr<sn::sim::SensorPlate> plate;
  std::unique_ptr<sn::sim::DriftingFinger> drift;  // drift = on, with the finger
  std::uint64_t captures = 0;
  std::uint64_t wholeImages = 0;
};

// The device locks this program holds. Plain data, so the unload code can
// use it whatever order the library's other statics go in.
struct HeldDevice {
  std::int32_t deviceIndex;
  sn::platform::LockHandle lock;
};
constexpr std::size_t kMaxHeldDevices = 256;
constinit HeldDevice g_heldDevices[kMaxHeldDevices] = {};
constinit std::size_t g_heldCount = 0;

// Why the last openSensor was refused, for getOpenRefusal.
struct OpenRefusal {
  std::int32_t code;
  std::int64_t holderPid;
};
constinit OpenRefusal g_lastRefusal = {sn::kOpenNotRefused, 0};

State& state() {
  static State s;
  return s;
}

std::string trim(std::string text) {
  const char* space = " \t\r\n";
  text.erase(0, text.find_first_not_of(space));
  text.erase(text.find_last_not_of(space) + 1);
  return text;
}

std::vector<std::int32_t> parseList(const std::string& text) {
  std::vector<std::int32_t> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = trim(item);
    if (!item.empty()) values.push_back(std::stoi(item));
  }
  return values;
}

void applySetting(Settings& s, const std::string& key, const std::string& value) {
  if (key == "devices") s.devices = parseList(value);
  else if (key == "handle_base") s.handleBase = std::stoi(value);
  else if (key == "clock_rate") s.clockRate = std::stoi(value);
  else if (key == "operating_mode") s.operatingMode = std::stoi(value);
  else if (key == "dma_mode_channel") s.dmaModeChannel = std::stoi(value);
  else if (key == "row_mean") s.rowMean = std::stoi(value);
  else if (key == "row_means") s.rowMeans = parseList(value);
  else if (key == "image_means") s.imageMeans = parseList(value);
  else if (key == "row_mean_base") s.rowMeanBase = std::stod(value);
  else if (key == "row_mean_per_time") { s.rowMeanPerTime = std::stod(value); s.timeModel = true; }
  else if (key == "timeout") s.timeout = std::stoi(value);
  else if (key == "version_id") s.versionId = value;
  else if (key == "busy_status") s.busyStatus = std::stoi(value);
  else if (key.rfind("fail.", 0) == 0) {
    Failure f;
    std::stringstream in(value);
    in >> f.status;
    std::string word;
    long count = 0;
    while (in >> word >> count) {
      if (word == "after") f.after = count;
      if (word == "times") f.times = count;
    }
    s.failures[key.substr(5)] = f;
  } else if (key.rfind("status_text.", 0) == 0) {
    s.statusTexts[std::stoi(key.substr(12))] = value;
  } else if (key == "finger") {
    s.finger = value == "on";
  } else if (key == "finger_seed") {
    s.fingerSeed = std::stoull(value);
  } else if (key == "placement") {
    s.placement = std::stoull(value);
  } else if (key == "drift") {
    s.drift = value == "on";
  } else if (key == "sensor_seed") {
    s.sensorSeed = std::stoull(value);
  } else {
    sn::sim::setDefect(s.defects, key, value);
  }
}

// The finger is placed as the library loads, never while an image is read.
void preparePlate(State& s) {
  const Settings& settings = s.settings;
  if (!settings.finger && !settings.defects.any()) return;
  s.plate = std::make_unique<sn::sim::SensorPlate>(settings.sensorSeed, settings.defects);
  if (!settings.finger) return;
  const sn::sim::Placement placement = settings.placement == 0
                                           ? sn::sim::centredPlacement()
                                           : sn::sim::placementOf(settings.fingerSeed, settings.placement);
  if (!settings.drift) {
    s.plate->press(sn::sim::sharedFinger(settings.fingerSeed)->impression(placement));
    return;
  }
  s.drift = std::make_unique<sn::sim::DriftingFinger>(sn::sim::sharedFinger(settings.fingerSeed), placement);
  s.plate->press(s.drift->impressionAt(0));
}

// Runs when the library is loaded: finds its own file and reads its settings.
__attribute__((constructor)) void loadSettings() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&loadSettings), &info) == 0 || info.dli_fname == nullptr) return;
  State& s = state();
  s.path = info.dli_fname;
  std::ifstream in(s.path + ".conf");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    try {
      applySetting(s.settings, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    } catch (const std::exception&) {
      // A malformed value keeps the default; the stand-in is a test tool.
    }
  }
  preparePlate(s);
}

// The library's own file name and the device index: one lock per device.
std::string deviceLockName(std::int32_t deviceIndex) {
  const std::string& path = state().path;
  return path.substr(path.find_last_of('/') + 1) + "#" + std::to_string(deviceIndex);
}

HeldDevice* heldDevice(std::int32_t deviceIndex) {
  for (std::size_t i = 0; i < g_heldCount; ++i) {
    if (g_heldDevices[i].deviceIndex == deviceIndex) return &g_heldDevices[i];
  }
  return nullptr;
}

// Takes the device's lock unless this program holds it already; when it
// cannot, g_lastRefusal says why.
[[maybe_unused]] bool lockDevice(std::int32_t deviceIndex) {
  if (heldDevice(deviceIndex) != nullptr) return true;
  if (g_heldCount == kMaxHeldDevices) {
    g_lastRefusal = {sn::kOpenRefusedLockUnusable, 0};
    return false;
  }
  sn::platform::LockHolder holder;
  const sn::platform::LockHandle lock =
      sn::platform::deviceLocks().acquire(deviceLockName(deviceIndex), 0, &holder);
  if (lock == sn::platform::kNoLock) {
    g_lastRefusal = holder.held ? OpenRefusal{sn::kOpenRefusedInUse, holder.pid}
                                : OpenRefusal{sn::kOpenRefusedLockUnusable, 0};
    return false;
  }
  g_heldDevices[g_heldCount++] = {deviceIndex, lock};
  return true;
}

void unlockDevice(std::int32_t deviceIndex) {
  HeldDevice* held = heldDevice(deviceIndex);
  if (held == nullptr) return;
  sn::platform::deviceLocks().release(held->lock);
  *held = g_heldDevices[--g_heldCount];
}

// A program that unloads the library without closing lets its devices go.
__attribute__((destructor)) void unlockAllDevices() {
  while (g_heldCount > 0) unlockDevice(g_heldDevices[0].deviceIndex);
}

// Appends "name(a,b,...)" to the call log.
void record(const char* name, std::initializer_list<std::int32_t> args) {
  std::ostringstream line;
  line << name << '(';
  bool first = true;
  for (std::int32_t a : args) {
    if (!first) line << ',';
    line << a;
    first = false;
  }
  line << ")\n";
  std::ofstream out(state().path + ".log", std::ios::app);
  out << line.str();
}

// The configured failure of an entry point for this call, or 0.
std::int32_t failure(const char* name) {
  auto& failures = state().settings.failures;
  auto it = failures.find(name);
  if (it == failures.end()) return 0;
  Failure& f = it->second;
  const long call = ++f.calls;
  const bool failing = call > f.after && (f.times < 0 || call <= f.after + f.times);
  return failing ? f.status : 0;
}

std::int32_t clampMean(double mean) { return static_cast<std::int32_t>(std::clamp(mean, 0.0, 255.0)); }

[[maybe_unused]] std::int32_t modelMean() {
  const State& s = state();
  if (s.settings.timeModel) {
    return clampMean(s.settings.rowMeanBase +
                     s.settings.rowMeanPerTime * s.dischargeTime * s.dischargeCurrent);
  }
  return clampMean(s.settings.rowMean);
}

[[maybe_unused]] std::int32_t nextRowMean() {
  State& s = state();
  const auto& means = s.settings.rowMeans;
  if (means.empty()) return modelMean();
  const std::size_t index = std::min(s.rowCalls++, means.size() - 1);
  return clampMean(means[index]);
}

[[maybe_unused]] std::int32_t nextImageMean() {
  State& s = state();
  const auto& means = s.settings.imageMeans;
  if (means.empty()) return modelMean();
  const std::size_t index = std::min(s.imageCalls++, means.size() - 1);
  return clampMean(means[index]);
}

[[maybe_unused]] std::int32_t readLptDmaChannel() {
  using namespace sn::platform;
  RegKey key = 0;
  if (registry().openKey(kLptParametersKey, RegAccess::Read, &key) != RegStatus::Ok) return -1;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  RegType type = RegType::None;
  RegStatus status = registry().queryValue(key, "DMA", &type, reinterpret_cast<std::uint8_t*>(&value), &size);
  registry().closeKey(key);
  return status == RegStatus::Ok && size == sizeof value ? static_cast<std::int32_t>(value) : -1;
}

}  // namespace

STANDIN_EXPORT std::int32_t openSensor(std::int32_t deviceIndex) {
  record("openSensor", {deviceIndex});
  g_lastRefusal = {sn::kOpenNotRefused, 0};
  if (std::int32_t status = failure("openSensor")) return status;
  const auto& devices = state().settings.devices;
  if (std::find(devices.begin(), devices.end(), deviceIndex) == devices.end()) return -1;
  if (!lockDevice(deviceIndex)) return state().settings.busyStatus;
  return state().settings.handleBase + deviceIndex;
}

STANDIN_EXPORT std::int32_t closeSensor(std::int32_t handle) {
  record("closeSensor", {handle});
  if (std::int32_t status = failure("closeSensor")) return status;
  unlockDevice(handle - state().settings.handleBase);
  return 0;
}

STANDIN_EXPORT std::int32_t resetDevice(std::int32_t handle) {
  record("resetDevice", {handle});
  return failure("resetDevice");
}

STANDIN_EXPORT std::int32_t setDischargeTime(std::int32_t handle, std::int32_t time) {
  record("setDischargeTime", {handle, time});
  if (std::int32_t status = failure("setDischargeTime")) return status;
  state().dischargeTime = time;
  return 0;
}

STANDIN_EXPORT std::int32_t getDischargeTime(std::int32_t handle) {
  record("getDischargeTime", {handle});
  if (std::int32_t status = failure("getDischargeTime")) return status;
  return state().dischargeTime;
}

STANDIN_EXPORT std::int32_t setDischargeCurrent(std::int32_t handle, std::int32_t current) {
  record("setDischargeCurrent", {handle, current});
  if (std::int32_t status = failure("setDischargeCurrent")) return status;
  state().dischargeCurrent = current;
  return 0;
}

STANDIN_EXPORT std::int32_t getDischargeCurrent(std::int32_t handle) {
  record("getDischargeCurrent", {handle});
  if (std::int32_t status = failure("getDischargeCurrent")) return status;
  return state().dischargeCurrent;
}

STANDIN_EXPORT std::int32_t getWholeImage(std::int32_t handle, std::int32_t width, std::int32_t height,
                                          std::uint8_t* image) {
  record("getWholeImage", {handle, width, height});
  if (std::int32_t status = failure("getWholeImage")) return status;
  State& s = state();
  if (s.plate) {
    if (s.drift) s.plate->press(s.drift->impressionAt(++s.wholeImages));
    const std::vector<std::uint8_t> capture = s.plate->capture(nextImageMean(), ++s.captures);
    std::memcpy(image, capture.data(), kImageBytes);
    return 0;
  }
  std::memset(image, nextImageMean(), kImageBytes);
  return 0;
}

STANDIN_EXPORT std::int32_t getRow(std::int32_t handle, std::int32_t row, std::int32_t length,
                                   std::uint8_t* buffer) {
  record("getRow", {handle, row, length});
  if (std::int32_t status = failure("getRow")) return status;
  State& s = state();
  if (s.plate) {
    // Row r of the library's image, as the Super I/O library numbers them.
    const int imageRow = std::clamp<std::int32_t>(row, 0, sn::sim::kImageRows - 1);
    const double level = nextRowMean();
    const std::uint64_t capture = ++s.captures;
    for (int c = 0; c < kRowPixels; ++c) buffer[c] = s.plate->read(imageRow, c, level, s.plate->captureNoise(capture, imageRow, c));
    return 0;
  }
  std::memset(buffer, nextRowMean(), kRowPixels);
  return 0;
}

STANDIN_EXPORT std::int32_t getClockRate(std::int32_t handle) {
  record("getClockRate", {handle});
  if (std::int32_t status = failure("getClockRate")) return status;
  return state().settings.clockRate;
}

STANDIN_EXPORT std::int32_t getVersionID(std::int32_t handle, char* text, std::int32_t size) {
  record("getVersionID", {handle, size});
  if (std::int32_t status = failure("getVersionID")) return status;
  if (size < 1) return 0;
  std::strncpy(text, state().settings.versionId.c_str(), static_cast<std::size_t>(size));
  text[size - 1] = '\0';
  return 0;
}

STANDIN_EXPORT const char* getStatusCodeText(std::int32_t handle, std::int32_t status) {
  record("getStatusCodeText", {handle, status});
  State& s = state();
  auto found = s.settings.statusTexts.find(status);
  std::string text =
      found != s.settings.statusTexts.end() ? found->second : "Stand-in driver status " + std::to_string(status);
  // The text stays the library's as long as it is loaded.
  return s.textCache.try_emplace(status, std::move(text)).first->second.c_str();
}

STANDIN_EXPORT std::int32_t getOperatingMode(std::int32_t handle) {
  record("getOperatingMode", {handle});
  if (std::int32_t status = failure("getOperatingMode")) return status;
  const Settings& s = state().settings;
  if (s.dmaModeChannel >= 0) return readLptDmaChannel() == s.dmaModeChannel ? kModeEcpDma : kModeDefault;
  return s.operatingMode;
}

STANDIN_EXPORT std::int32_t getTimeoutParam(std::int32_t which) {
  record("getTimeoutParam", {which});
  return state().settings.timeout;
}

// Not logged: it asks about the last open and does nothing to a device, and
// the logs show the calls that reach the devices.
STANDIN_EXPORT std::int32_t getOpenRefusal(std::int32_t* holderPid) {
  if (holderPid != nullptr) {
    *holderPid = static_cast<std::int32_t>(std::clamp<std::int64_t>(g_lastRefusal.holderPid, 0, INT32_MAX));
  }
  return g_lastRefusal.code;
}

STANDIN_EXPORT void setTimeoutParam(std::int32_t which, std::int32_t value) {
  record("setTimeoutParam", {which, value});
  state().settings.timeout = value;
}
