// Devices: "\\.\NAME" is a SOCK_SEQPACKET connection to <machine root>/dev/NAME
// (NAME matched case-insensitively; a name with "/", "\", NUL or ".." is
// refused). One connection per open handle.
//
// Wire format, all integers little-endian:
//   request: u32 control code, u32 buffer size n, n bytes of the in/out buffer
//   reply:   u32 result (1 ok, 0 failed, 2 refused), u32 bytes returned, n
//            bytes of the out buffer, then optionally payload bytes (the
//            pixels a read-pixel-block request stores at its destination).
//
// A device belongs to one program at a time. A port driver whose device
// another program has answers "refused" (result 2, the holder's process id
// as bytes returned, 0 when not known) and ends the connection: the open
// that the request belongs to has failed, as an open of a device opened
// exclusively fails on the original platform.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sn::platform {

// An open device; kInvalidDevice is never a valid one.
using DeviceHandle = std::int64_t;
constexpr DeviceHandle kInvalidDevice = -1;

struct IoControlResult {
  bool ok = false;                  // the driver reported success
  bool refused = false;             // the device is another program's (bytesReturned: its process id)
  std::uint32_t bytesReturned = 0;  // as the driver reported it
  std::size_t payloadBytes = 0;     // payload bytes copied to the caller
};

class Devices {
 public:
  virtual ~Devices() = default;
  // kInvalidDevice when the device is not there or the name is refused.
  virtual DeviceHandle open(std::string_view path) = 0;
  // Sends one request and waits for its reply. `buffer` is the in/out buffer:
  // sent whole, overwritten by the reply's out buffer. Payload bytes of the
  // reply are copied to `payload`, never more than payload.size(). A dead or
  // broken connection gives ok = false, never a hang or a crash.
  virtual IoControlResult ioControl(DeviceHandle device, std::uint32_t code,
                                    std::span<std::uint8_t> buffer,
                                    std::span<std::uint8_t> payload) = 0;
  virtual void close(DeviceHandle device) = 0;
};

Devices& devices();
void setDevices(Devices* replacement);

// What stands behind a device name, for a diagnosis that must tell why an
// open fails. The probe only connects and lets go: it sends no request.
enum class DeviceState {
  Serving,       // a port driver accepts connections at the name
  Missing,       // nothing of that name in the device folder
  Stale,         // a socket file nobody listens on (its port driver died)
  Refused,       // the connection was refused otherwise (permissions, ...)
  NotASocket,    // a file of that name that is not a socket
  NameRefused,   // not a "\\.\NAME" path, or a NAME the service refuses
};

struct DeviceProbe {
  DeviceState state = DeviceState::Missing;
  std::string hostPath;  // the socket file's host path, when one exists
  int errnum = 0;        // the OS's error of the failed connect
};

// Looks the name up as Devices::open does (same folder, same case rules).
DeviceProbe probeDevice(std::string_view path);

}  // namespace sn::platform
