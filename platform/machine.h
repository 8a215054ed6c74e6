// The machine root: the directory that plays the Windows PC. Only the
// platform layer knows where it is ($SN_MACHINE, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine).
#pragma once

#include <string>

namespace sn::platform {

enum class WindowsRelease { Win95, Win98, WinME, NT4, Win2000, XP, None };
enum class AdministratorSetting { Auto, Yes, No };

// machine.conf of the root; every key optional.
struct MachineConfig {
  WindowsRelease windows = WindowsRelease::Win2000;
  std::string windowsDir = "C:\\WINDOWS";
  std::string systemDir;  // empty: <windowsDir>\system32
  AdministratorSetting administrator = AdministratorSetting::Auto;
};

// Host path of the machine root, without a trailing slash. Read afresh at
// every call so a process (or a test) that changes SN_MACHINE moves with it.
std::string machineRoot();

// Parses <root>/machine.conf; a missing file gives the defaults, unknown keys
// and bad values are ignored.
MachineConfig machineConfig();

}  // namespace sn::platform
