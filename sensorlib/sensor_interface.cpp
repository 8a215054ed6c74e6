// The library's sensor state, opening and closing, the fixed answers
// (geometry, version text, clock rate, status text) and the unload code.
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/open_refusal.h"
#include "sensorlib/register_control.h"
#include "sensorlib/snport.h"

namespace sn::snport {
namespace {

constinit SensorState g_sensorState;

constexpr std::int32_t kRefusedOpen = -1;
constexpr std::int32_t kWrongHandleClose = -1;
constexpr std::int32_t kWrongHandleGeometry = -2;
constexpr std::int32_t kWrongHandleVersion = -13;

// Device indexes with any of these bits set are refused.
constexpr std::int32_t kDeviceIndexMask = 0x0F;

constexpr std::int32_t kSensorWidth = 300;
constexpr std::int32_t kSensorHeight = 300;
constexpr std::int32_t kGreyLevels = 256;
constexpr std::int32_t kClockRate = 15;

constexpr char kVersionText[] = "Vendor: Orvo\n Product ID: Orvo512\n Chip Rev: 2.0";
constexpr char kStatusText[] = "Error text not supported by this driver";

bool sensorOpen(const SensorState& s) { return s.sensorHandle != kNoSensor; }

// Runs when the library leaves the process, released or at exit.
__attribute__((destructor)) void closeSensorAtUnload() {
  SensorState& s = sensorState();
  if (sensorOpen(s)) closeSensor(s.sensorHandle);
}

}  // namespace

SensorState& sensorState() { return g_sensorState; }

std::int32_t checkHandle(std::int32_t handle, std::int32_t wrongHandle) {
  if (handle == 0) return kNullHandle;
  const SensorState& s = g_sensorState;
  return sensorOpen(s) && handle == s.sensorHandle ? 0 : wrongHandle;
}

}  // namespace sn::snport

using namespace sn::snport;

extern "C" {

int32_t openSensor(int32_t deviceIndex) {
  SensorState& s = sensorState();
  // Clients close before they open again; one that does not loses its
  // sensor, but not the port driver's handle.
  s.channel.close();
  s.sensorHandle = kNoSensor;
  s.openRefusal = sn::kOpenNotRefused;
  s.openRefusalHolder = 0;

  char sioDrv[kPortDriverNameBytes];
  const bool settingsAvailable = readDriverSettings(sioDrv, &s.portBase);
  if (s.channel.open(locatePortDriver(settingsAvailable ? sioDrv : nullptr)) != 0) {
    return kRefusedOpen;
  }
  // A port base above the signed range would read as a status code.
  if ((deviceIndex & kDeviceIndexMask) != 0 || s.portBase > static_cast<std::uint32_t>(INT32_MAX)) {
    s.channel.close();
    return kRefusedOpen;
  }
  s.sensorHandle = static_cast<std::int32_t>(s.portBase);
  // The open stands even when the reset fails, unless the port driver
  // refused the channel: the sensor is another program's then.
  resetSequence();
  if (s.channel.refused()) {
    s.openRefusal = sn::kOpenRefusedInUse;
    s.openRefusalHolder = s.channel.refusingHolder();
    s.channel.close();
    s.sensorHandle = kNoSensor;
    return kRefusedOpen;
  }
  return s.sensorHandle;
}

int32_t closeSensor(int32_t handle) {
  SensorState& s = sensorState();
  if (!sensorOpen(s) || handle != s.sensorHandle) return kWrongHandleClose;
  closeDownSensor();
  s.sensorHandle = kNoSensor;
  return 0;
}

int32_t getSensorGeometry(int32_t handle, int32_t* width, int32_t* height, int32_t* greyLevels) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGeometry); r != 0) return r;
  if (width == nullptr || height == nullptr || greyLevels == nullptr) return kWrongHandleGeometry;
  *width = kSensorWidth;
  *height = kSensorHeight;
  *greyLevels = kGreyLevels;
  return 0;
}

int32_t getVersionID(int32_t handle, char* buffer, int32_t length) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleVersion); r != 0) return r;
  if (buffer == nullptr) return kWrongHandleVersion;
  if (length < 1) return 0;
  const auto size = static_cast<std::size_t>(length);
  const std::size_t copied = std::min(size, sizeof kVersionText - 1);
  std::memcpy(buffer, kVersionText, copied);
  std::memset(buffer + copied, 0, size - copied);
  buffer[size - 1] = '\0';
  return 0;
}

int32_t getClockRate(int32_t /*handle*/) { return kClockRate; }

const char* getStatusCodeText(int32_t /*handle*/, int32_t /*code*/) { return kStatusText; }

int32_t getOpenRefusal(int32_t* holderPid) {
  const SensorState& s = sensorState();
  if (holderPid != nullptr) {
    *holderPid = s.openRefusal == sn::kOpenRefusedInUse
                     ? static_cast<int32_t>(std::min<std::uint32_t>(s.openRefusalHolder, INT32_MAX))
                     : 0;
  }
  return s.openRefusal;
}

int32_t setVLP(int32_t /*handle*/, int32_t /*value*/) { return 0; }
int32_t setVLN(int32_t handle, int32_t value) __attribute__((alias("setVLP")));
int32_t getVLP(int32_t handle, int32_t value) __attribute__((alias("setVLP")));
int32_t getVLN(int32_t handle, int32_t value) __attribute__((alias("setVLP")));

}  // extern "C"
