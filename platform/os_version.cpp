#include "platform/os_version.h"

#include <atomic>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

class ConfiguredOsVersion final : public OsVersion {
 public:
  OsVersionInfo query() override {
    switch (machineConfig().windows) {
      case WindowsRelease::Win95: return {1, 4, 0};
      case WindowsRelease::Win98: return {1, 4, 10};
      case WindowsRelease::WinME: return {1, 4, 90};
      case WindowsRelease::NT4: return {2, 4, 0};
      case WindowsRelease::Win2000: return {2, 5, 0};
      case WindowsRelease::XP: return {2, 5, 1};
      case WindowsRelease::None: break;
    }
    return {0, 0, 0};
  }
};

std::atomic<OsVersion*> gOsVersion{nullptr};

}  // namespace

OsVersion& osVersion() {
  OsVersion* replacement = gOsVersion.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<ConfiguredOsVersion>();
}

void setOsVersion(OsVersion* replacement) { gOsVersion.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
