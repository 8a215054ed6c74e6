// The machine the dialog tests run the core on: a temporary machine root with
// the stand-in driver library installed as the USB, parallel-port or Super
// I/O package (each with its settings and call log), the order in which the
// process reaches the driver libraries, and readers for what calibration
// stores.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/hwsetting.h"
#include "diag/dialog.h"
#include "platform/files.h"
#include "platform/libraries.h"
#include "platform/registry.h"
#include "tests/diag/support/recording_view.h"
#include "tests/support/temp_machine.h"

namespace sn::testing {

enum class Package { Usb, Parallel, SuperIo };

// The library file name each package is installed under. The Super I/O
// package is named through the Drivers key so that the real SNPORT.dll
// beside the test programs is not the one loaded.
inline const char* libraryName(Package package) {
  switch (package) {
    case Package::Usb: return "SNUSB.dll";
    case Package::Parallel: return "SNPAR.dll";
    case Package::SuperIo: return "SNSIO.dll";
  }
  return "";
}

inline SensorKind packageKind(Package package) {
  switch (package) {
    case Package::Usb: return kUsbKind;
    case Package::Parallel: return kParallelKind;
    case Package::SuperIo: return kSuperIoKind;
  }
  return kSuperIoKind;
}

// Every export lookup and release the process makes, in order, as
// "LIBRARY:export" and "LIBRARY:release": the driver binding looks an entry
// point up at every call, so this is the order of calls across libraries.
// Libraries named in `refused` do not load; an export named in `overrides`
// is replaced, in every library, by the function given.
class LibraryCallOrder : public platform::LibrariesWrapper {
 public:
  LibraryCallOrder() : LibrariesWrapper(&platform::libraries()) { platform::setLibraries(this); }
  ~LibraryCallOrder() override { platform::setLibraries(nullptr); }

  platform::LibraryHandle load(std::string_view name) override {
    if (refused.count(std::string(name)) != 0) return nullptr;
    platform::LibraryHandle handle = LibrariesWrapper::load(name);
    if (handle != nullptr) names_[handle] = std::string(name);
    return handle;
  }
  void* findExport(platform::LibraryHandle library, const char* name) override {
    calls.push_back(names_[library] + ":" + name);
    if (auto it = overrides.find(name); it != overrides.end()) return it->second;
    return LibrariesWrapper::findExport(library, name);
  }
  void release(platform::LibraryHandle library) override {
    calls.push_back(names_[library] + ":release");
    LibrariesWrapper::release(library);
  }

  // The calls whose text contains `part`, in order.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.find(part) != std::string::npos) found.push_back(call);
    }
    return found;
  }

  std::vector<std::string> calls;
  std::set<std::string> refused;
  std::map<std::string, void*> overrides;

 private:
  std::map<platform::LibraryHandle, std::string> names_;
};

// Every registry value the process sets, in order, as "KEY\VALUE" with the
// key's last component only, and whether the new background file (written
// beside the old one until the values are committed) existed when
// BackgroundImage was set.
class RegistryWriteOrder : public platform::RegistryWrapper {
 public:
  RegistryWriteOrder() : RegistryWrapper(&platform::registry()) { platform::setRegistry(this); }
  ~RegistryWriteOrder() override { platform::setRegistry(nullptr); }

  platform::RegStatus createKey(std::string_view path, platform::RegKey* key) override {
    platform::RegStatus status = RegistryWrapper::createKey(path, key);
    if (status == platform::RegStatus::Ok) {
      keys_[*key] = std::string(path.substr(path.find_last_of('\\') + 1));
    }
    return status;
  }
  platform::RegStatus setValue(platform::RegKey key, std::string_view name, platform::RegType type,
                               const std::uint8_t* data, std::uint32_t size) override {
    writes.push_back(keys_[key] + "\\" + std::string(name));
    if (name == "BackgroundImage") {
      // The pending file carries the number of the store being committed.
      std::uint32_t stores = 0;
      readRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kCalibrationJournalKey, (keys_[key] + " Serial").c_str(), &stores);
      std::string path(reinterpret_cast<const char*>(data), size);
      backgroundFileExisted.push_back(
          platform::fileSystem().exists(path + "." + std::to_string(stores + 1) + ".pending"));
    }
    return RegistryWrapper::setValue(key, name, type, data, size);
  }

  std::vector<std::string> writes;
  std::vector<bool> backgroundFileExisted;

 private:
  std::map<platform::RegKey, std::string> keys_;
};

class DialogMachine : public TempMachine {
 public:
  // `windows` as machine.conf names it: 98, NT4, 2000, ...
  explicit DialogMachine(std::string_view windows = "2000", std::string_view moreConf = "")
      : TempMachine("windows = " + std::string(windows) + "\n" + std::string(moreConf)),
        windows_(windows) {}

  // Installs the kernel driver file and the stand-in library `variant` under
  // the package's library name, with `settings` beside it.
  void install(Package package, std::string_view settings, std::string_view variant = "sn-standin") {
    const bool ntFamily = windows_ == "NT4" || windows_ == "2000" || windows_ == "XP";
    const char* kernel = "";
    switch (package) {
      case Package::Usb: kernel = windows_ == "95" ? "system32/SNUSB95.sys" : "system32/drivers/SNUSB.sys"; break;
      case Package::Parallel: kernel = ntFamily ? "system32/drivers/SNLPT.sys" : "system32/SNLPT.vxd"; break;
      case Package::SuperIo:
        kernel = "system32/drivers/SNPORT.sys";
        writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "sioDll", libraryName(package));
        break;
    }
    writeFile(std::string("drive_c/WINDOWS/") + kernel, "kernel driver");
    const std::string library = libraryPath(package);
    std::filesystem::copy_file(binDir() + "/" + std::string(variant) + ".dll", library,
                               std::filesystem::copy_options::overwrite_existing);
    writeFile(relative(library) + ".conf", settings);
  }

  std::string libraryPath(Package package) const {
    return path(std::string("drive_c/WINDOWS/system32/") + libraryName(package));
  }

  // The calls the package's library received, e.g. "openSensor(1)".
  std::vector<std::string> calls(Package package) const {
    std::ifstream in(libraryPath(package) + ".log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls(Package package) const {
    std::ofstream(libraryPath(package) + ".log", std::ios::trunc);
  }
  void clearAllCalls() const {
    for (Package p : {Package::Usb, Package::Parallel, Package::SuperIo}) clearCalls(p);
  }

  // Both optimal values, so the start-up pass leaves the sensor alone.
  static void storeCalibration(Package package, int deviceIndex) {
    writeOptimalDT(packageKind(package), deviceIndex, 100);
    writeOptimalDC(packageKind(package), deviceIndex, 1);
  }

 private:
  std::string relative(const std::string& hostPath) const { return hostPath.substr(root().size() + 1); }
  std::string windows_;
};

// What calibration stored for one device; absent values stay empty.
struct StoredCalibration {
  std::optional<std::uint32_t> optimalDT, optimalDC, oneToOneDT, oneToOneDC;
  std::optional<std::string> backgroundImage;

  static StoredCalibration read(SensorKind kind, int deviceIndex) {
    StoredCalibration stored;
    std::uint32_t value = 0;
    if (readOptimalDT(kind, deviceIndex, &value)) stored.optimalDT = value;
    if (readOptimalDC(kind, deviceIndex, &value)) stored.optimalDC = value;
    if (readOneToOneDT(kind, deviceIndex, &value)) stored.oneToOneDT = value;
    if (readOneToOneDC(kind, deviceIndex, &value)) stored.oneToOneDC = value;
    char path[256];
    if (readBackgroundImage(kind, deviceIndex, path, sizeof path)) stored.backgroundImage = path;
    return stored;
  }
};

}  // namespace sn::testing

namespace sn::testing {

// The dialog core on a recording view; the view outlives the dialog.
struct RunningDialog {
  RecordingView view;
  std::unique_ptr<DiagnosticDialog> dialog = std::make_unique<DiagnosticDialog>(view);

  void start() { dialog->onInitDialog(); }
  // The start-up up to the opened default sensor, without the calibration
  // pass, for handlers that need an uncalibrated sensor.
  void startWithoutCalibrationPass() {
    dialog->buildSensorTable();
    dialog->fillSensorControls();
    dialog->selectSensor(true);
  }
  void select(int row) {
    view.selection = row;
    dialog->onSelectionChange();
  }
  // Ends the dialog as closing it does.
  void end() { dialog.reset(); }
};

}  // namespace sn::testing
