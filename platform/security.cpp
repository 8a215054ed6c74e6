/*
 * Decides whether the process counts as an administrator: the machine configuration can force the
 * answer, otherwise root or membership in a host administrator group decides. security() returns
 * an installed replacement when set, else a per-process ConfiguredSecurity.
 */
#include "platform/security.h"

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/machine.h"
#include "platform/posix_internal.h"

namespace sn::platform {
namespace {

// The host groups that stand for the administrators.
constexpr const char* kAdministratorGroups[] = {"sudo", "wheel", "admin"};

// Doubles the buffer from 4096 bytes while getgrnam_r reports ERANGE, up to 1 MiB; false when the
// group is missing or the lookup fails.
bool groupId(const char* name, gid_t* id) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry;
    group* found = nullptr;
    int rc = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    *id = found->gr_gid;
    return true;
  }
}

bool inAdministratorGroup() {
  int count = ::getgroups(0, nullptr);
  if (count < 0) return false;
  // The extra slot holds the effective group id appended below, which getgroups may leave out.
  std::vector<gid_t> groups(static_cast<std::size_t>(count) + 1);
  count = ::getgroups(count, groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<std::size_t>(count));
  groups.push_back(::getegid());
  for (const char* name : kAdministratorGroups) {
    gid_t id;
    if (!groupId(name, &id)) continue;
    for (gid_t g : groups) {
      if (g == id) return true;
    }
  }
  return false;
}

class ConfiguredSecurity final : public Security {
 public:
  bool isAdministrator() override {
    switch (machineConfig().administrator) {
      case AdministratorSetting::Yes: return true;
      case AdministratorSetting::No: return false;
      case AdministratorSetting::Auto: break;
    }
    return ::geteuid() == 0 || inAdministratorGroup();
  }
};

// Null means no replacement is installed, so security() falls back to the configured instance.
std::atomic<Security*> gSecurity{nullptr};

}  // namespace

Security& security() {
  Security* replacement = gSecurity.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : internal::processInstance<ConfiguredSecurity>();
}

void setSecurity(Security* replacement) { gSecurity.store(replacement, std::memory_order_release); }

}  // namespace sn::platform
