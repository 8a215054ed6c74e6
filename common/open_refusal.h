// Why a driver library's last openSensor failed, as its extra export
// getOpenRefusal tells it: the answer a driver gives when it refuses a
// device, so that a client can tell a sensor that another program has from
// one that is not there without asking anybody after the fact.
//
//   int32_t getOpenRefusal(int32_t* holderPid);
//
// Returns one of the codes below for the last openSensor of the calling
// process; with kOpenRefusedInUse, *holderPid (unless null) is the process
// that has the device, 0 when the driver was not told. Libraries without the
// export are driver libraries that predate it.
#pragma once

#include <cstdint>

namespace sn {

inline constexpr const char* kOpenRefusalEntryPoint = "getOpenRefusal";

// The last open was not refused: it succeeded, none was made, or the device
// did not answer (absent, unplugged, no power).
inline constexpr std::int32_t kOpenNotRefused = 0;
// Another program has the device; a device belongs to one program at a time.
inline constexpr std::int32_t kOpenRefusedInUse = 1;
// The device's lock in the machine root's locks folder could not be taken
// for a reason other than a holder (the folder or lock file is unusable).
inline constexpr std::int32_t kOpenRefusedLockUnusable = 2;

}  // namespace sn
