// A registry whose write calls fail from the nth on (0: the first), as a
// store that breaks down part-way through would; reads pass through.
#pragma once

#include "platform/registry.h"

namespace sn::testing {

class FailingWrites : public platform::RegistryWrapper {
 public:
  FailingWrites(platform::Registry* target, int failFrom, platform::RegStatus failure)
      : RegistryWrapper(target), failFrom_(failFrom), failure_(failure) {}
  platform::RegStatus createKey(std::string_view p, platform::RegKey* k) override {
    return pass() ? RegistryWrapper::createKey(p, k) : failure_;
  }
  platform::RegStatus setValue(platform::RegKey k, std::string_view n, platform::RegType t, const std::uint8_t* d,
                               std::uint32_t s) override {
    return pass() ? RegistryWrapper::setValue(k, n, t, d, s) : failure_;
  }
  platform::RegStatus deleteValue(platform::RegKey k, std::string_view n) override {
    return pass() ? RegistryWrapper::deleteValue(k, n) : failure_;
  }
  platform::RegStatus deleteKey(std::string_view p) override {
    return pass() ? RegistryWrapper::deleteKey(p) : failure_;
  }

 private:
  bool pass() { return writes_++ < failFrom_; }
  int writes_ = 0;
  int failFrom_;
  platform::RegStatus failure_;
};

}  // namespace sn::testing
