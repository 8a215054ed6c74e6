// The sensor's register map and the internal programming steps behind the
// set operations. Every step assumes the handle has been tested and the value
// is in range; each returns 0, or -8 when a port request fails, and updates
// its cached parameter only on success.
#pragma once

#include <cstdint>

#include "sensorlib/sensor_state.h"

namespace sn::snport {

// Register indexes.
constexpr std::uint32_t kRegRowAddressLow = 0;  // low 8 bits of the sensor row
constexpr std::uint32_t kRegRowControl = 1;     // bit 0 row bit 8; bit 6 nLed1; bit 7 nLed0
constexpr std::uint32_t kRegSample = 2;         // write 0 starts sampling; read gives a sample
constexpr std::uint32_t kRegSourceControl = 3;  // bit 0 cleared per row; bits 6-7 source
constexpr std::uint32_t kRegTimingMode = 4;     // bits 0-6 discharge time; bit 7 mode bit
constexpr std::uint32_t kRegCurrentStrobe = 5;  // bits 0-4 current; bit 5 strobe; 6-7 oscillator
constexpr std::uint32_t kRegResistance = 6;     // bits 0-3 resistance register

constexpr std::uint32_t kRowBit8 = 0x01;
constexpr std::uint32_t kRowSamplingBit = 0x01;
constexpr std::uint32_t kStrobeBit = 0x20;

// Reads the register and writes back (old AND keepMask) OR setBits. Nothing
// is written when the read fails.
std::int32_t modifyRegister(std::uint32_t index, std::uint32_t keepMask, std::uint32_t setBits);

std::int32_t programDischargeTime(std::int32_t time);
std::int32_t programDischargeCurrent(std::int32_t current);
std::int32_t programOscillatorSelect(std::int32_t select);
std::int32_t programResistanceReg(std::int32_t value);
std::int32_t programDeviceMode(std::int32_t mode);
// Reads register 1 first, then refuses an LED number or state out of range
// with `refused` (nothing written).
std::int32_t programLed(std::int32_t led, std::int32_t state, std::int32_t refused);

}  // namespace sn::snport
