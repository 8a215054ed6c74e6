// The port channel: the library's connection to the kernel-mode port driver,
// which does the sensor's port I/O. Every sensor access is one of three
// device I/O control requests: read a register, write a register, read a
// block of pixel values of the current row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/port_driver_settings.h"
#include "platform/devices.h"

namespace sn::snport {

// The port driver's place and flavour come from the Drivers key, read by the
// code SNDIAG's diagnosis shares.
using sn::PortDriverFlavour;
using sn::PortDriverLocation;
using sn::kDefaultPortDriverFile;
using sn::kPortDriverNameBytes;
using sn::locatePortDriver;
using sn::readDriverSettings;

// Request codes. The NT ones are the control-code encoding of device type
// 0x22, functions 0x80..0x82, buffered transfer, any access.
constexpr std::uint32_t kNtReadRegister = 0x220200;
constexpr std::uint32_t kNtWriteRegister = 0x220204;
constexpr std::uint32_t kNtReadPixelBlock = 0x220208;
constexpr std::uint32_t kVxdReadRegister = 1;
constexpr std::uint32_t kVxdWriteRegister = 2;
constexpr std::uint32_t kVxdReadPixelBlock = 3;

// Request buffer sizes, the same in both directions.
constexpr std::size_t kNtRequestBytes = 12;
constexpr std::size_t kVxdRequestBytes = 16;

constexpr std::uint32_t kRegisterCount = 8;

// Trivially destructible, so the process-wide state needs no exit-time
// destructor: the library's unload code may still use it.
class PortChannel {
 public:
  constexpr PortChannel() = default;

  // Opens the device at `location` with the platform's current devices
  // service, which the channel keeps until it is closed. 0, or -1 when the
  // device cannot be opened. REQUIRES: the channel is closed.
  int open(const PortDriverLocation& location);
  // Releases the device; nothing when the channel is closed.
  void close();
  bool isOpen() const { return device_ != platform::kInvalidDevice; }
  // The port driver refused a request of this channel since it was opened:
  // the sensor is another program's, and the open has failed.
  bool refused() const { return refused_; }
  // With a refusal: the process that has the sensor, as the port driver
  // named it; 0 when it did not know.
  std::uint32_t refusingHolder() const { return refusingHolder_; }
  PortDriverFlavour flavour() const { return flavour_; }

  // The register's value 0..255, or -1 when the request fails or the index
  // (its low 8 bits) is 8 or more; no request is made then.
  int readRegister(std::uint32_t portBase, std::uint32_t index);
  // 0, or -1 when the request fails. Only the low 8 bits of the index and
  // of the value are sent; the index is not tested.
  int writeRegister(std::uint32_t portBase, std::uint32_t index, std::uint32_t value);
  // Asks the driver for `count` further pixels of the current row. When the
  // request succeeds the reply's pixels land in `destination`, never more
  // than its size, so a reply cannot pass the row it belongs to; a failed
  // request leaves it as it was. The request carries the low 32 bits of the
  // destination address, which the driver does not use. 0, or -1 when the
  // request fails.
  int readPixelBlock(std::uint32_t portBase, bool halfResolution,
                     std::span<std::uint8_t> destination, std::uint32_t count);

 private:
  // One request to the port driver; notes a refusal.
  platform::IoControlResult request(std::uint32_t code, std::span<std::uint8_t> buffer,
                                    std::span<std::uint8_t> payload);

  platform::Devices* devices_ = nullptr;
  platform::DeviceHandle device_ = platform::kInvalidDevice;
  PortDriverFlavour flavour_ = PortDriverFlavour::Vxd;
  bool refused_ = false;
  std::uint32_t refusingHolder_ = 0;
};

}  // namespace sn::snport
