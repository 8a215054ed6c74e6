// Installs driver packages into a temporary machine root: a dummy kernel
// driver file and a built driver library copied under the name the package
// uses, with the stand-in's settings file beside it, and reads back the
// calls a stand-in library recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_machine.h"

namespace sn::testing {

// Where a Windows 2000 machine root keeps a package's files.
constexpr std::string_view kSystemDir = "drive_c/WINDOWS/system32";
constexpr std::string_view kDriversDir = "drive_c/WINDOWS/system32/drivers";

struct DriverPackage {
  std::string kernelDriver;  // below the machine root, e.g. "drive_c/WINDOWS/system32/drivers/SNUSB.sys"
  std::string library;       // below the machine root, e.g. "drive_c/WINDOWS/system32/SNUSB.dll"
  std::string builtLibrary;  // file name in the build's bin directory, e.g. "sn-standin.dll"
  std::string settings;      // text of the stand-in's settings file; empty writes none
};

// Default package locations of each kind on a Windows 2000 machine root.
DriverPackage usbPackage(std::string builtLibrary, std::string settings);
DriverPackage parallelPackage(std::string builtLibrary, std::string settings);

void install(const TempMachine& machine, const DriverPackage& package);

// The stand-in's call log beside the installed library, one call per entry.
std::vector<std::string> callLog(const TempMachine& machine, const DriverPackage& package);
void clearCallLog(const TempMachine& machine, const DriverPackage& package);

}  // namespace sn::testing
