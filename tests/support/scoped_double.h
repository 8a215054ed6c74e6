// A platform double installed for one scope. The services are process-wide,
// so the default comes back however the scope ends: a failed ASSERT returns
// early and an exception unwinds, and a double left installed after its
// object is gone would crash the next test.
#pragma once

#include <type_traits>

namespace sn::testing {

template <typename Service>
class ScopedDouble {
 public:
  // `install` is the service's setter (platform::setLibraries, ...).
  ScopedDouble(void (*install)(Service*), std::type_identity_t<Service>* replacement) : install_(install) {
    install_(replacement);
  }
  ~ScopedDouble() { install_(nullptr); }
  ScopedDouble(const ScopedDouble&) = delete;
  ScopedDouble& operator=(const ScopedDouble&) = delete;

 private:
  void (*install_)(Service*);
};

}  // namespace sn::testing
