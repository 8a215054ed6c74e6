// The machine root: the directory that plays the Windows PC. Only the
// platform layer knows where it is ($SN_MACHINE, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine).
#pragma once

#include <cstddef>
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
  // How this machine's virtual sensor is started, when it has one (the demo
  // machine's provisioning writes it); shown as advice, never run.
  std::string virtualSensorStart;
};

// Host path of the machine root, without a trailing slash. Read afresh at
// every call so a process (or a test) that changes SN_MACHINE moves with it.
std::string machineRoot();

// machine.conf holds a few short lines; a larger file is no configuration.
inline constexpr std::size_t kMachineConfigLimit = 64 * 1024;

// Parses <root>/machine.conf; a missing file gives the defaults, unknown keys
// and bad values are ignored. So does a file that is not a regular file or is
// larger than kMachineConfigLimit (inspectMachineRoot reports those). The
// file is parsed again only when it changed.
MachineConfig machineConfig();

// The registry store of the root as this process can use it.
enum class StoreAccess {
  Missing,     // no registry.db: only the root key exists, nothing is stored
  Unreadable,  // registry.db cannot be read
  ReadOnly,    // readable, but all-access opens and writes are refused
  Writable,
};

// What a diagnosis checks before anything else: whether the root is there
// at all, whether it carries its machine.conf, how its store can be used.
struct MachineRootState {
  std::string root;
  bool exists = false;      // a directory
  bool hasConfig = false;   // machine.conf is there (else the defaults apply)
  bool configReadable = false;
  // Why machine.conf cannot serve as the configuration although it is there
  // and readable: not a regular file, or too large. Empty when it can.
  std::string configProblem;
  bool hasDeviceFolder = false;
  StoreAccess store = StoreAccess::Missing;
};

MachineRootState inspectMachineRoot();

}  // namespace sn::platform
