// Security: whether the current user belongs to the administrators.
#pragma once

namespace sn::platform {

class Security {
 public:
  virtual ~Security() = default;
  // machine.conf "administrator": yes, no, or auto (effective uid 0, or a
  // member of group sudo, wheel or admin).
  virtual bool isAdministrator() = 0;
};

Security& security();
void setSecurity(Security* replacement);

}  // namespace sn::platform
