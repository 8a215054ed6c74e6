// Row and whole-image reads: program the row address, sample the row's first
// pixel through the sample register, let the port driver read the other 299
// in one pixel-block request, pulse the strobe.
#include <algorithm>
#include <span>

#include "sensorlib/register_control.h"
#include "sensorlib/snport.h"

namespace sn::snport {
namespace {

constexpr std::int32_t kWrongHandleGetRow = -6;
constexpr std::int32_t kWrongHandleGetWholeImage = -7;

constexpr std::uint32_t kSensorRows = 300;
constexpr std::uint32_t kFullRowBytes = 300;
constexpr std::uint32_t kHalfRows = 150;
constexpr std::uint32_t kHalfRowBytes = 150;
// Pixels after the sampled one, as the request asks for them in every mode.
constexpr std::uint32_t kPixelBlockCount = 299;
constexpr std::uint32_t kFirstRowWithBit8 = 256;
constexpr std::int32_t kHalfResolutionMode = 1;

// Reads the sensor row whose address is programmed into `row`, whose size is
// what the row may hold: a reply never writes past it. Stops at the first
// failed request.
std::int32_t sampleRow(SensorState& s, std::span<std::uint8_t> row, bool halfResolution) {
  if (modifyRegister(kRegSourceControl, 0xFF & ~kRowSamplingBit, 0) != 0) return kPortIoFailure;
  if (s.channel.writeRegister(s.portBase, kRegSample, 0) != 0) return kPortIoFailure;
  // The first read after the start gives a sample not yet settled; only the
  // second one reaches the row.
  if (s.channel.readRegister(s.portBase, kRegSample) < 0) return kPortIoFailure;
  const int value = s.channel.readRegister(s.portBase, kRegSample);
  if (value < 0) return kPortIoFailure;
  row[0] = static_cast<std::uint8_t>(value);
  if (s.channel.readPixelBlock(s.portBase, halfResolution, row.subspan(1), kPixelBlockCount) != 0) {
    return kPortIoFailure;
  }
  return pulseStrobe();
}

}  // namespace
}  // namespace sn::snport

using namespace sn::snport;

extern "C" {

int32_t getRow(int32_t handle, int32_t row, int32_t /*rowLength*/, uint8_t* rowBuffer) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetRow); r != 0) return r;
  // A negative row would address past the sensor and set foreign bits of
  // register 1.
  if (row < 0 || rowBuffer == nullptr) return kWrongHandleGetRow;
  SensorState& s = sensorState();
  const bool half = s.deviceMode == kHalfResolutionMode;
  const auto rowNumber = static_cast<std::uint32_t>(row);
  const std::uint32_t sensorRow = half ? (kHalfRows - 1 - std::min(rowNumber, kHalfRows - 1)) * 2
                                       : kSensorRows - 1 - std::min(rowNumber, kSensorRows - 1);
  if (modifyRegister(kRegRowControl, 0xFF & ~kRowBit8, sensorRow >> 8) != 0) return kPortIoFailure;
  if (s.channel.writeRegister(s.portBase, kRegRowAddressLow, sensorRow & 0xFF) != 0) {
    return kPortIoFailure;
  }
  return sampleRow(s, {rowBuffer, half ? kHalfRowBytes : kFullRowBytes}, half);
}

int32_t getWholeImage(int32_t handle, int32_t /*width*/, int32_t /*height*/, uint8_t* imageBuffer) {
  if (std::int32_t r = checkHandle(handle, kWrongHandleGetWholeImage); r != 0) return r;
  if (imageBuffer == nullptr) return kWrongHandleGetWholeImage;
  SensorState& s = sensorState();
  const bool half = s.deviceMode == kHalfResolutionMode;
  if (modifyRegister(kRegRowControl, 0xFF & ~kRowBit8, 0) != 0) return kPortIoFailure;
  if (s.channel.writeRegister(s.portBase, kRegRowAddressLow, 0) != 0) return kPortIoFailure;
  for (std::uint32_t i = 0; i < kSensorRows; ++i) {
    if (i == kFirstRowWithBit8 && modifyRegister(kRegRowControl, 0xFF, kRowBit8) != 0) {
      return kPortIoFailure;
    }
    if (s.channel.writeRegister(s.portBase, kRegRowAddressLow, i & 0xFF) != 0) return kPortIoFailure;
    // Buffer rows run from the last sensor row to the first. In half
    // resolution the odd sensor row overwrites the even one before it.
    std::span<std::uint8_t> place =
        half ? std::span<std::uint8_t>(imageBuffer + (kHalfRows - 1 - i / 2) * kHalfRowBytes, kHalfRowBytes)
             : std::span<std::uint8_t>(imageBuffer + (kSensorRows - 1 - i) * kFullRowBytes, kFullRowBytes);
    if (sampleRow(s, place, half) != 0) return kPortIoFailure;
  }
  return pulseStrobe();
}

}  // extern "C"
