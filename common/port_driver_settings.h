// Where the Super I/O sensor's kernel port driver is reached and at which
// port base the sensor sits, as the Drivers key says. SNPORT opens its port
// channel with these; SNDIAG's diagnosis reports the same answer, so both
// read it through this one implementation.
#pragma once

#include <cstdint>
#include <string>

namespace sn {

enum class PortDriverFlavour { Nt, Vxd };

constexpr const char* kDefaultPortDriverFile = "SNPORT.VXD";
// sioDrv is read into this many bytes, terminator included.
constexpr std::uint32_t kPortDriverNameBytes = 80;
// The sensor's port base when no sioAddress has been read.
constexpr std::uint32_t kDefaultPortBase = 0x300;

// Where the port driver is and how to talk to it.
struct PortDriverLocation {
  std::string devicePath;  // "\\.\NAME"
  PortDriverFlavour flavour = PortDriverFlavour::Vxd;
};

// The device path and flavour for a sioDrv text; nullptr when the driver
// settings are unavailable (the default VxD file is used then). Only the part
// after the last backslash of the text is used; a trailing ".sys" (any case)
// selects the NT flavour and is cut off the path.
PortDriverLocation locatePortDriver(const char* sioDrv);

// Reads the Drivers key: sioDrv into `sioDrv` (returns whether it was
// available: key present, value present, fits 80 bytes with its terminator),
// and sioAddress into *portBase when a 4-byte value is stored, whatever
// became of sioDrv. *portBase keeps its value otherwise.
bool readDriverSettings(char (&sioDrv)[kPortDriverNameBytes], std::uint32_t* portBase);

// The port driver that an open of the Super I/O sensor would reach now.
PortDriverLocation configuredPortDriver();
// The device name within a "\\.\NAME" path (the path itself when it has no
// such prefix).
std::string deviceNameOf(const std::string& devicePath);

}  // namespace sn
