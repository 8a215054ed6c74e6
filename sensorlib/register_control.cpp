// The sensor's eight byte-wide registers: parameter set and get operations,
// the two readings, and the reset, close-down and strobe sequences.
#include "sensorlib/register_control.h"

#include "sensorlib/snport.h"

namespace sn::snport {
namespace {

// Wrong-handle (and bad-argument) codes of this file's operations.
constexpr std::int32_t kWrongHandleGetDeviceMode = -4;
constexpr std::int32_t kWrongHandleSetDeviceMode = -5;
constexpr std::int32_t kWrongHandleGetCurrent = -9;
constexpr std::int32_t kWrongHandleSetCurrent = -10;
constexpr std::int32_t kWrongHandleGetTime = -11;
constexpr std::int32_t kWrongHandleSetTime = -12;
constexpr std::int32_t kWrongHandleTemperature = -14;
constexpr std::int32_t kWrongHandleResistance = -15;
constexpr std::int32_t kWrongHandleSetLed = -16;
constexpr std::int32_t kWrongHandleGetLed = -17;
constexpr std::int32_t kWrongHandleSetResistanceReg = -22;
constexpr std::int32_t kWrongHandleGetResistanceReg = -23;
constexpr std::int32_t kWrongHandleSetOscillator = -24;
constexpr std::int32_t kWrongHandleGetOscillator = -25;

constexpr std::uint32_t kMaxDischargeTime = 127;
constexpr std::uint32_t kMaxDischargeCurrent = 31;
constexpr std::uint32_t kMaxOscillatorSelect = 3;
constexpr std::uint32_t kMaxResistanceReg = 15;
constexpr std::int32_t kMaxDeviceMode = 3;

// nLed bits of register 1, one per LED; set means the LED is off.
constexpr std::uint32_t kLedOffBit[2] = {0x80, 0x40};

// sourceSelect of register 3.
constexpr std::uint32_t kSourceTemperature = 0x40;
constexpr std::uint32_t kSourceResistance = 0x80;

bool inRange(std::int32_t value, std::uint32_t max) {
  return value >= 0 && static_cast<std::uint32_t>(value) <= max;
}

bool validLed(std::int32_t led) { return led == 0 || led == 1; }

// One raw sample of a measuring source. Register 3 is put back whenever it
// may have been changed, so a failed reading does not leave the sensor
// measuring something else than pixels.
std::int32_t takeReading(std::uint32_t source) {
  SensorState& s = sensorState();
  if (s.channel.writeRegister(s.portBase, kRegRowAddressLow, 0) != 0) return kPortIoFailure;
  const int kept = s.channel.readRegister(s.portBase, kRegSourceControl);
  if (kept < 0) return kPortIoFailure;
  int result = -1;
  if (s.channel.writeRegister(s.portBase, kRegSourceControl,
                              (static_cast<std::uint32_t>(kept) & 0x3F) | source) == 0 &&
      s.channel.writeRegister(s.portBase, kRegSample, 0) == 0) {
    result = s.channel.readRegister(s.portBase, kRegSample);
  }
  const int restored = s.channel.writeRegister(s.portBase, kRegSourceControl,
                                               static_cast<std::uint32_t>(kept));
  return result < 0 || restored != 0 ? kPortIoFailure : result;
}

}  // namespace

std::int32_t modifyRegister(std::uint32_t index, std::uint32_t keepMask, std::uint32_t setBits) {
  SensorState& s = sensorState();
  const int old = s.channel.readRegister(s.portBase, index);
  // A failed read must not be written back into the other fields.
  if (old < 0) return kPortIoFailure;
  if (s.channel.writeRegister(s.portBase, index, (static_cast<std::uint32_t>(old) & keepMask) | setBits) != 0) {
    return kPortIoFailure;
  }
  return 0;
}

std::int32_t programDischargeTime(std::int32_t time) {
  const std::int32_t result = modifyRegister(kRegTimingMode, 0x80, static_cast<std::uint32_t>(time));
  if (result == 0) sensorState().dischargeTime = time;
  return result;
}

std::int32_t programDischargeCurrent(std::int32_t current) {
  const std::int32_t result = modifyRegister(kRegCurrentStrobe, 0xE0, static_cast<std::uint32_t>(current));
  if (result == 0) sensorState().dischargeCurrent = current;
  return result;
}

std::int32_t programOscillatorSelect(std::int32_t select) {
  const std::int32_t result =
      modifyRegister(kRegCurrentStrobe, 0x3F, static_cast<std::uint32_t>(select) << 6);
  if (result == 0) sensorState().oscillatorSelect = select;
  return result;
}

std::int32_t programResistanceReg(std::int32_t value) {
  const std::int32_t result = modifyRegister(kRegResistance, 0xF0, static_cast<std::uint32_t>(value));
  if (result == 0) sensorState().resistanceReg = value;
  return result;
}

std::int32_t programDeviceMode(std::int32_t mode) {
  std::int32_t result = 0;
  if (mode == 0 || mode == 1) result = modifyRegister(kRegTimingMode, 0x7F, 0);
  else if (mode == 2) result = modifyRegister(kRegTimingMode, 0xFF, 0x80);
  // Mode 3 is the library's own: no register access.
  if (result == 0) sensorState().deviceMode = mode;
  return result;
}

std::int32_t programLed(std::int32_t led, std::int32_t state, std::int32_t refused) {
  SensorState& s = sensorState();
  // The register is read before the arguments are looked at.
  const int old = s.channel.readRegister(s.portBase, kRegRowControl);
  if (!validLed(led) || (state != 0 && state != 1)) return refused;
  if (old < 0) return kPortIoFailure;
  const std::uint32_t bit = kLedOffBit[led];
  const std::uint32_t value = state == 0 ? (static_cast<std::uint32_t>(old) | bit)
                                         : (static_cast<std::uint32_t>(old) & ~bit);
  if (s.channel.writeRegister(s.portBase, kRegRowControl, value) != 0) return kPortIoFailure;
  s.ledState[led] = state;
  return 0;
}

std::int32_t pulseStrobe() {
  if (modifyRegister(kRegCurrentStrobe, 0xFF, kStrobeBit) != 0) return kPortIoFailure;
  return modifyRegister(kRegCurrentStrobe, 0xFF & ~kStrobeBit, 0);
}

std::int32_t resetSequence() {
  SensorState& s = sensorState();
  struct Write {
    std::uint32_t index, value;
  };
  static constexpr Write kPulses[] = {
      {kRegTimingMode, 0x80}, {kRegTimingMode, 0x00}, {kRegCurrentStrobe, 0x20},
      {kRegCurrentStrobe, 0x00}, {kRegSourceControl, 0x00}};
  for (const Write& w : kPulses) {
    if (s.channel.writeRegister(s.portBase, w.index, w.value) != 0) return kPortIoFailure;
  }
  if (programResistanceReg(0) != 0 || programDischargeCurrent(7) != 0 ||
      programDischargeTime(20) != 0 || programOscillatorSelect(0) != 0 ||
      programDeviceMode(0) != 0 || programLed(0, 0, kPortIoFailure) != 0 ||
      programLed(1, 0, kPortIoFailure) != 0) {
    return kPortIoFailure;
  }
  return 0;
}

void closeDownSensor() {
  SensorState& s = sensorState();
  programLed(0, 0, kPortIoFailure);
  programLed(1, 0, kPortIoFailure);
  programDischargeTime(0);
  programDeviceMode(2);
  programDischargeCurrent(0);
  programResistanceReg(0);
  // Strobe left set: the sensor's resting state.
  s.channel.writeRegister(s.portBase, kRegCurrentStrobe, kStrobeBit);
  s.channel.close();
}

}  // namespace sn::snport

using namespace sn::snport;

extern "C" {

int32_t setDischargeCurrent(int32_t handle, int32_t current) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetCurrent); r != 0) return r;
  if (!inRange(current, kMaxDischargeCurrent)) return kWrongHandleSetCurrent;
  return programDischargeCurrent(current);
}

int32_t getDischargeCurrent(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetCurrent); r != 0) return r;
  return sensorState().dischargeCurrent;
}

int32_t setDischargeTime(int32_t handle, int32_t time) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetTime); r != 0) return r;
  if (!inRange(time, kMaxDischargeTime)) return kWrongHandleSetTime;
  return programDischargeTime(time);
}

int32_t getDischargeTime(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetTime); r != 0) return r;
  return sensorState().dischargeTime;
}

int32_t getTemperature(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleTemperature); r != 0) return r;
  return takeReading(kSourceTemperature);
}

int32_t getResistance(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleResistance); r != 0) return r;
  return takeReading(kSourceResistance);
}

int32_t setLED(int32_t handle, int32_t led, int32_t state) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetLed); r != 0) return r;
  return programLed(led, state, kWrongHandleSetLed);
}

int32_t getLED(int32_t handle, int32_t led) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetLed); r != 0) return r;
  if (!validLed(led)) return kWrongHandleGetLed;
  return sensorState().ledState[led];
}

int32_t resetDevice(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kPortIoFailure); r != 0) return r;
  return resetSequence();
}

int32_t setDeviceMode(int32_t handle, int32_t mode) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetDeviceMode); r != 0) return r;
  if (mode < 0 || mode > kMaxDeviceMode) return kWrongHandleSetDeviceMode;
  return programDeviceMode(mode);
}

int32_t getDeviceMode(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetDeviceMode); r != 0) return r;
  return sensorState().deviceMode;
}

int32_t setResistanceReg(int32_t handle, int32_t value) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetResistanceReg); r != 0) return r;
  if (!inRange(value, kMaxResistanceReg)) return kWrongHandleSetResistanceReg;
  return programResistanceReg(value);
}

int32_t getResistanceReg(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetResistanceReg); r != 0) return r;
  return sensorState().resistanceReg;
}

int32_t setExtOscillator(int32_t handle, int32_t select) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleSetOscillator); r != 0) return r;
  if (!inRange(select, kMaxOscillatorSelect)) return kWrongHandleSetOscillator;
  return programOscillatorSelect(select);
}

int32_t getExtOscillator(int32_t handle) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetOscillator); r != 0) return r;
  return sensorState().oscillatorSelect;
}

}  // extern "C"
