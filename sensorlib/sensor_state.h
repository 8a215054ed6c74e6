// The library's process-wide sensor state and the internal sequences that the
// exported operations share.
#pragma once

#include <cstdint>

#include "sensorlib/port_channel.h"

namespace sn::snport {

constexpr std::int32_t kNoSensor = -1;
constexpr std::uint32_t kDefaultPortBase = 0x300;

// Status codes shared by several operations (the rest are the operations'
// own wrong-handle codes, beside each operation).
constexpr std::int32_t kNullHandle = -1;
constexpr std::int32_t kPortIoFailure = -8;

// Plain data with constant initialisation: no constructor runs at load and
// no destructor at exit, so the unload code finds it intact.
struct SensorState {
  std::int32_t sensorHandle = kNoSensor;  // the port base while a sensor is open
  std::uint32_t portBase = kDefaultPortBase;
  PortChannel channel;
  std::int32_t deviceMode = 0;
  std::int32_t dischargeTime = 0;
  std::int32_t dischargeCurrent = 0;
  std::int32_t ledState[2] = {0, 0};
  std::int32_t oscillatorSelect = 0;
  std::int32_t resistanceReg = 0;
  // Why the last openSensor failed, for getOpenRefusal.
  std::int32_t openRefusal = 0;
  std::uint32_t openRefusalHolder = 0;
};

// The one state of this process (of this loaded copy of the library).
SensorState& sensorState();

// The handle test of every operation that takes a handle: 0 if the handle is
// the open sensor's, -1 for 0, else `wrongHandle`.
std::int32_t checkHandle(std::int32_t handle, std::int32_t wrongHandle);

// The register sequences behind the exported operations; each assumes the
// handle has been tested. 0, or -8 when a port request fails.
std::int32_t pulseStrobe();
std::int32_t resetSequence();
// Results not looked at; ends by closing the port channel.
void closeDownSensor();

}  // namespace sn::snport
