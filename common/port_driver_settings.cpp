#include "common/port_driver_settings.h"

#include <cstring>
#include <string_view>

#include "common/hwsetting.h"
#include "platform/registry.h"

namespace sn {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kNtDriverExtension = ".sys";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

PortDriverLocation locatePortDriver(const char* sioDrv) {
  std::string_view fileName = kDefaultPortDriverFile;
  if (sioDrv != nullptr) {
    fileName = sioDrv;
    if (auto slash = fileName.rfind('\\'); slash != std::string_view::npos) {
      fileName.remove_prefix(slash + 1);
    }
  }
  PortDriverLocation location;
  location.devicePath.reserve(kDevicePrefix.size() + fileName.size());
  location.devicePath.append(kDevicePrefix).append(fileName);
  // The prefix's own full stop counts: a name without one compares the text
  // from the prefix on, which is never ".sys".
  const std::size_t dot = location.devicePath.rfind('.');
  if (equalsIgnoringCase(std::string_view(location.devicePath).substr(dot), kNtDriverExtension)) {
    location.flavour = PortDriverFlavour::Nt;
    location.devicePath.resize(dot);
  } else {
    location.flavour = PortDriverFlavour::Vxd;
  }
  return location;
}

bool readDriverSettings(char (&sioDrv)[kPortDriverNameBytes], std::uint32_t* portBase) {
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  if (registry.openKey(kDriversKey, platform::RegAccess::Read, &key) != platform::RegStatus::Ok) {
    return false;
  }
  std::uint32_t size = kPortDriverNameBytes;
  platform::RegType type = platform::RegType::None;
  bool available = registry.queryValue(key, "sioDrv", &type,
                                       reinterpret_cast<std::uint8_t*>(sioDrv), &size) ==
                   platform::RegStatus::Ok;
  if (available) {
    // Stored text may lack its terminator; it must still fit with one.
    const std::size_t length = strnlen(sioDrv, size);
    available = length < kPortDriverNameBytes;
    if (available) sioDrv[length] = '\0';
  }

  // A value of any other size would overwrite only part of the port base.
  std::uint8_t address[4] = {};
  size = sizeof address;
  if (registry.queryValue(key, "sioAddress", &type, address, &size) == platform::RegStatus::Ok &&
      size == sizeof address) {
    *portBase = static_cast<std::uint32_t>(address[0]) | (static_cast<std::uint32_t>(address[1]) << 8) |
                (static_cast<std::uint32_t>(address[2]) << 16) |
                (static_cast<std::uint32_t>(address[3]) << 24);
  }
  registry.closeKey(key);
  return available;
}

PortDriverLocation configuredPortDriver() {
  char sioDrv[kPortDriverNameBytes];
  std::uint32_t portBase = 0;
  return locatePortDriver(readDriverSettings(sioDrv, &portBase) ? sioDrv : nullptr);
}

std::string deviceNameOf(const std::string& devicePath) {
  return devicePath.starts_with(kDevicePrefix) ? devicePath.substr(kDevicePrefix.size()) : devicePath;
}

}  // namespace sn
