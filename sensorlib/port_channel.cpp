#include "sensorlib/port_channel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/hwsetting.h"

namespace sn::snport {
namespace {

// The most pixels a row holds after its sampled first pixel.
constexpr std::size_t kMaxPixelBlockBytes = 299;

// One request buffer, large enough for either flavour; unused bytes stay 0.
struct Request {
  std::array<std::uint8_t, kVxdRequestBytes> bytes{};
  std::size_t size = 0;
  std::uint32_t code = 0;

  std::span<std::uint8_t> buffer() { return {bytes.data(), size}; }
  void put8(std::size_t offset, std::uint32_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
  }
  void put16(std::size_t offset, std::uint32_t value) {
    put8(offset, value);
    put8(offset + 1, value >> 8);
  }
  void put32(std::size_t offset, std::uint32_t value) {
    put16(offset, value);
    put16(offset + 2, value >> 16);
  }
};

// Layouts (little-endian):
//   NT, 12 bytes:  0 index | 1 value or half flag | 4..7 destination | 8..11 count
//   VxD, 16 bytes: 0..1 port base | 2..3 index | 4 value or half flag |
//                  8..11 destination | 12..15 count
// The NT driver finds the sensor by itself and never receives the port base.
constexpr std::size_t kNtIndex = 0, kNtValue = 1, kNtDestination = 4, kNtCount = 8;
constexpr std::size_t kVxdPortBase = 0, kVxdIndex = 2, kVxdValue = 4, kVxdDestination = 8,
                      kVxdCount = 12;

std::size_t valueOffset(PortDriverFlavour flavour) {
  return flavour == PortDriverFlavour::Nt ? kNtValue : kVxdValue;
}

Request registerRequest(PortDriverFlavour flavour, std::uint32_t code, std::uint32_t portBase,
                        std::uint32_t index, std::uint32_t value) {
  Request r;
  r.code = code;
  if (flavour == PortDriverFlavour::Nt) {
    r.size = kNtRequestBytes;
    r.put8(kNtIndex, index);
    r.put8(kNtValue, value);
  } else {
    r.size = kVxdRequestBytes;
    r.put16(kVxdPortBase, portBase);
    r.put16(kVxdIndex, index & 0xFF);
    r.put8(kVxdValue, value);
  }
  return r;
}

}  // namespace

int PortChannel::open(const PortDriverLocation& location) {
  devices_ = &platform::devices();
  device_ = devices_->open(location.devicePath);
  flavour_ = location.flavour;
  refused_ = false;
  refusingHolder_ = 0;
  return isOpen() ? 0 : -1;
}

void PortChannel::close() {
  if (!isOpen()) return;
  devices_->close(device_);
  device_ = platform::kInvalidDevice;
}

platform::IoControlResult PortChannel::request(std::uint32_t code, std::span<std::uint8_t> buffer,
                                               std::span<std::uint8_t> payload) {
  const platform::IoControlResult result = devices_->ioControl(device_, code, buffer, payload);
  if (result.refused && !refused_) {
    refused_ = true;
    refusingHolder_ = result.bytesReturned;
  }
  return result;
}

int PortChannel::readRegister(std::uint32_t portBase, std::uint32_t index) {
  index &= 0xFF;
  if (index >= kRegisterCount || !isOpen()) return -1;
  Request r = registerRequest(flavour_,
                              flavour_ == PortDriverFlavour::Nt ? kNtReadRegister : kVxdReadRegister,
                              portBase, index, 0);
  if (!request(r.code, r.buffer(), {}).ok) return -1;
  return r.bytes[valueOffset(flavour_)];
}

int PortChannel::writeRegister(std::uint32_t portBase, std::uint32_t index, std::uint32_t value) {
  if (!isOpen()) return -1;
  Request r = registerRequest(flavour_,
                              flavour_ == PortDriverFlavour::Nt ? kNtWriteRegister : kVxdWriteRegister,
                              portBase, index, value);
  return request(r.code, r.buffer(), {}).ok ? 0 : -1;
}

int PortChannel::readPixelBlock(std::uint32_t portBase, bool halfResolution,
                                std::span<std::uint8_t> destination, std::uint32_t count) {
  if (!isOpen()) return -1;
  const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(destination.data()));
  Request r;
  if (flavour_ == PortDriverFlavour::Nt) {
    r.code = kNtReadPixelBlock;
    r.size = kNtRequestBytes;
    r.put8(kNtValue, halfResolution ? 1 : 0);
    r.put32(kNtDestination, address);
    r.put32(kNtCount, count);
  } else {
    r.code = kVxdReadPixelBlock;
    r.size = kVxdRequestBytes;
    r.put16(kVxdPortBase, portBase);
    r.put8(kVxdValue, halfResolution ? 1 : 0);
    r.put32(kVxdDestination, address);
    r.put32(kVxdCount, count);
  }
  // The reply's pixels are staged so that a failed request leaves the row as
  // it was; a row never takes more than the destination holds.
  std::array<std::uint8_t, kMaxPixelBlockBytes> staging;
  const std::size_t room = std::min(destination.size(), staging.size());
  const platform::IoControlResult result =
      request(r.code, r.buffer(), std::span(staging.data(), room));
  if (!result.ok) return -1;
  std::copy_n(staging.data(), std::min(result.payloadBytes, room), destination.data());
  return 0;
}

}  // namespace sn::snport
