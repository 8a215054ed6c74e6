#include "tests/sim/support/sensor_client.h"

#include <cmath>

namespace sn::testing {
namespace {

using sim::PortFlavour;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

std::vector<std::uint8_t> emptyRequest(PortFlavour flavour, std::uint16_t portBase) {
  if (flavour == PortFlavour::Nt) return std::vector<std::uint8_t>(sim::kNtBufferSize, 0);
  std::vector<std::uint8_t> b(sim::kVxdBufferSize, 0);
  put16(b, 0, portBase);
  return b;
}

}  // namespace

std::uint32_t readRegisterCode(PortFlavour f) { return f == PortFlavour::Nt ? sim::kNtReadRegister : sim::kVxdReadRegister; }
std::uint32_t writeRegisterCode(PortFlavour f) { return f == PortFlavour::Nt ? sim::kNtWriteRegister : sim::kVxdWriteRegister; }
std::uint32_t pixelBlockCode(PortFlavour f) { return f == PortFlavour::Nt ? sim::kNtReadPixelBlock : sim::kVxdReadPixelBlock; }

std::vector<std::uint8_t> readRegisterRequest(PortFlavour flavour, int index, std::uint16_t portBase) {
  auto b = emptyRequest(flavour, portBase);
  if (flavour == PortFlavour::Nt) b[0] = static_cast<std::uint8_t>(index);
  else put16(b, 2, static_cast<std::uint32_t>(index));
  return b;
}

std::vector<std::uint8_t> writeRegisterRequest(PortFlavour flavour, int index, std::uint8_t value, std::uint16_t portBase) {
  auto b = readRegisterRequest(flavour, index, portBase);
  b[flavour == PortFlavour::Nt ? 1 : 4] = value;
  return b;
}

std::vector<std::uint8_t> pixelBlockRequest(PortFlavour flavour, bool half, std::uint32_t count, std::uint16_t portBase) {
  auto b = emptyRequest(flavour, portBase);
  const bool nt = flavour == PortFlavour::Nt;
  b[nt ? 1 : 4] = half ? 1 : 0;
  put32(b, nt ? 8 : 12, count);
  return b;
}

std::uint8_t SensorClient::read(int index) {
  auto b = readRegisterRequest(flavour_, index, portBase_);
  auto r = devices_.ioControl(device_, readRegisterCode(flavour_), b, {});
  return r.ok ? b[flavour_ == PortFlavour::Nt ? 1 : 4] : 255;
}

bool SensorClient::write(int index, std::uint8_t value) {
  auto b = writeRegisterRequest(flavour_, index, value, portBase_);
  return devices_.ioControl(device_, writeRegisterCode(flavour_), b, {}).ok;
}

std::size_t SensorClient::pixelBlock(bool half, std::uint32_t count, std::span<std::uint8_t> destination) {
  auto b = pixelBlockRequest(flavour_, half, count, portBase_);
  return devices_.ioControl(device_, pixelBlockCode(flavour_), b, destination).payloadBytes;
}

void SensorClient::setDischargeTime(int time) { write(4, static_cast<std::uint8_t>((read(4) & 0x80) | time)); }
void SensorClient::setDischargeCurrent(int current) { write(5, static_cast<std::uint8_t>((read(5) & 0xE0) | current)); }

void SensorClient::pulseStrobe() {
  write(5, read(5) | 0x20);
  write(5, read(5) & ~0x20);
}

void SensorClient::sampleRow(std::uint8_t* row, bool half) {
  write(3, read(3) & ~1);
  write(2, 0);
  row[0] = read(2);
  row[0] = read(2);
  pixelBlock(half, 299, std::span<std::uint8_t>(row + 1, half ? 149 : 299));
  pulseStrobe();
}

std::vector<std::uint8_t> SensorClient::readSensorRow(int sensorRow, bool half) {
  std::vector<std::uint8_t> row(300, 0);
  write(1, static_cast<std::uint8_t>((read(1) & ~1) | (sensorRow >> 8)));
  write(0, static_cast<std::uint8_t>(sensorRow));
  sampleRow(row.data(), half);
  return row;
}

std::vector<std::uint8_t> SensorClient::readWholeImage() {
  std::vector<std::uint8_t> image(90000, 0);
  write(1, read(1) & ~1);
  write(0, 0);
  for (int i = 0; i < 300; ++i) {
    if (i == 256) write(1, read(1) | 1);
    write(0, static_cast<std::uint8_t>(i));
    sampleRow(image.data() + (299 - i) * 300, false);
  }
  pulseStrobe();
  return image;
}

double meanOf(std::span<const std::uint8_t> pixels) {
  double sum = 0;
  for (std::uint8_t p : pixels) sum += p;
  return pixels.empty() ? 0 : sum / static_cast<double>(pixels.size());
}

double meanRowDeviation(std::span<const std::uint8_t> image, int firstRow, int rows) {
  double total = 0;
  for (int r = firstRow; r < firstRow + rows; ++r) {
    auto row = image.subspan(static_cast<std::size_t>(r) * 300, 300);
    const double mean = meanOf(row);
    double sq = 0;
    for (std::uint8_t p : row) sq += (p - mean) * (p - mean);
    total += std::sqrt(sq / 300);
  }
  return total / rows;
}

}  // namespace sn::testing
