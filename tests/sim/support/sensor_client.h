// A port-driver client for tests and benchmarks: builds the request buffers
// of either flavour and runs the register sequences the driver library makes
// (row read, whole image, discharge settings), over any Devices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/devices.h"
#include "sim/sensor/sensor_model.h"

namespace sn::testing {

std::vector<std::uint8_t> readRegisterRequest(sim::PortFlavour flavour, int index, std::uint16_t portBase = 0x300);
std::vector<std::uint8_t> writeRegisterRequest(sim::PortFlavour flavour, int index, std::uint8_t value,
                                               std::uint16_t portBase = 0x300);
std::vector<std::uint8_t> pixelBlockRequest(sim::PortFlavour flavour, bool half, std::uint32_t count,
                                            std::uint16_t portBase = 0x300);
std::uint32_t readRegisterCode(sim::PortFlavour flavour);
std::uint32_t writeRegisterCode(sim::PortFlavour flavour);
std::uint32_t pixelBlockCode(sim::PortFlavour flavour);

class SensorClient {
 public:
  SensorClient(platform::Devices& devices, platform::DeviceHandle device, sim::PortFlavour flavour,
               std::uint16_t portBase = 0x300)
      : devices_(devices), device_(device), flavour_(flavour), portBase_(portBase) {}

  // 255 when the request fails, as the library reads it.
  std::uint8_t read(int index);
  bool write(int index, std::uint8_t value);
  // Payload bytes delivered to `destination` (at most its size).
  std::size_t pixelBlock(bool half, std::uint32_t count, std::span<std::uint8_t> destination);

  void setDischargeTime(int time);
  void setDischargeCurrent(int current);
  // One row as the library reads it: address, sampling (the second read of
  // the sample register kept as byte 0), the pixel block into bytes 1..,
  // strobe pulse. 300 bytes; in half resolution bytes 150.. stay 0.
  std::vector<std::uint8_t> readSensorRow(int sensorRow, bool half = false);
  // The library's whole-image sequence, 90,000 bytes in buffer order (buffer
  // row r holds sensor row 299 - r). Makes 3,309 requests.
  std::vector<std::uint8_t> readWholeImage();

 private:
  void sampleRow(std::uint8_t* row, bool half);
  void pulseStrobe();

  platform::Devices& devices_;
  platform::DeviceHandle device_;
  sim::PortFlavour flavour_;
  std::uint16_t portBase_;
};

// Mean of the `count` bytes of `pixels`.
double meanOf(std::span<const std::uint8_t> pixels);
// Mean of the standard deviations of the given rows of a 300-wide image.
double meanRowDeviation(std::span<const std::uint8_t> image, int firstRow, int rows);

}  // namespace sn::testing
