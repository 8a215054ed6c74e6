#include "tests/diag/support/driver_package.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sn::testing {

DriverPackage usbPackage(std::string builtLibrary, std::string settings) {
  return {std::string(kDriversDir) + "/SNUSB.sys", std::string(kSystemDir) + "/SNUSB.dll",
          std::move(builtLibrary), std::move(settings)};
}

DriverPackage parallelPackage(std::string builtLibrary, std::string settings) {
  return {std::string(kDriversDir) + "/SNLPT.sys", std::string(kSystemDir) + "/SNPAR.dll",
          std::move(builtLibrary), std::move(settings)};
}

void install(const TempMachine& machine, const DriverPackage& package) {
  if (!package.kernelDriver.empty()) machine.writeFile(package.kernelDriver, "kernel driver");
  if (package.builtLibrary.empty()) return;
  const fs::path target = machine.path(package.library);
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::path(TempMachine::binDir()) / package.builtLibrary, target,
                fs::copy_options::overwrite_existing);
  if (!package.settings.empty()) machine.writeFile(package.library + ".conf", package.settings);
}

std::vector<std::string> callLog(const TempMachine& machine, const DriverPackage& package) {
  std::vector<std::string> calls;
  std::ifstream in(machine.path(package.library + ".log"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void clearCallLog(const TempMachine& machine, const DriverPackage& package) {
  fs::remove(machine.path(package.library + ".log"));
}

}  // namespace sn::testing
