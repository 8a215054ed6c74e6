// The version query: what Windows the machine root plays (machine.conf).
#pragma once

#include <cstdint>

namespace sn::platform {

struct OsVersionInfo {
  std::uint32_t platformId = 0;  // 1 the 9x family, 2 the NT family, 0 other
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
};

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  // 95: 1/4.0, 98: 1/4.10, ME: 1/4.90, NT4: 2/4.0, 2000: 2/5.0, XP: 2/5.1,
  // none: platform 0.
  virtual OsVersionInfo query() = 0;
};

OsVersion& osVersion();
void setOsVersion(OsVersion* replacement);

}  // namespace sn::platform
