#include "diag/diagnosis.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "diag/dialog.h"
#include "platform/file_version.h"
#include "platform/device_locks.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace sn {
namespace {

constexpr OsFamily kOsFamilyNt4 = 3;
// The row the dialog prefers when its sensor answers.
constexpr int kSuperIoRow = 1;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

const char* windowsName(platform::WindowsRelease release) {
  switch (release) {
    case platform::WindowsRelease::Win95: return "95";
    case platform::WindowsRelease::Win98: return "98";
    case platform::WindowsRelease::WinME: return "ME";
    case platform::WindowsRelease::NT4: return "NT4";
    case platform::WindowsRelease::Win2000: return "2000";
    case platform::WindowsRelease::XP: return "XP";
    case platform::WindowsRelease::None: return "none";
  }
  return "2000";
}

// How this machine's virtual sensor is started, when it says so.
std::string startVirtualSensorAdvice() {
  const std::string start = platform::machineConfig().virtualSensorStart;
  if (start.empty()) return "";
  return "This machine's sensor is virtual: start it with `" + start + "`.";
}

std::string withVirtualSensorAdvice(std::string advice) {
  const std::string start = startVirtualSensorAdvice();
  if (start.empty()) return advice;
  if (!advice.empty()) advice[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(advice[0])));
  return start + (advice.empty() ? "" : " Otherwise: " + advice);
}

void add(std::vector<Finding>& findings, const char* code, Severity severity, std::string text,
         std::string advice = "") {
  findings.push_back({code, severity, std::move(text), std::move(advice)});
}

// How to make the demo machine, in words that work where this program runs:
// an installed program has sndiag-demo beside it, a build the repository's
// provisioning script.
std::string demoMachineCommand() {
  platform::FileSystem& files = platform::fileSystem();
  std::string directory;
  if (files.programDirectory(&directory) && files.exists(directory + "\\sndiag-demo")) return "sndiag-demo";
  return "sim/machine/provision.sh build/bin";
}

// ---- the machine root ----

void checkStore(MachineCheck& check) {
  const std::string store = check.state.root + "/registry.db";
  switch (check.state.store) {
    case platform::StoreAccess::Missing:
      add(check.findings, "registry-store-missing", Severity::Warning,
          "There is no registry store (" + store + "): no Drivers key and no stored calibration; "
          "every driver file is looked for under its default name.",
          "Install the driver packages (on the demo machine: " + demoMachineCommand() + "), "
          "which write the Drivers key.");
      return;
    case platform::StoreAccess::Unreadable:
      add(check.findings, "registry-store-unreadable", Severity::Problem,
          "The registry store " + store + " cannot be read by this user: the Drivers key and the "
          "stored calibration are out of reach.",
          "Give this user read and write access to " + store + " (chmod u+rw), or run as its owner.");
      return;
    case platform::StoreAccess::ReadOnly:
      add(check.findings, "registry-store-read-only", Severity::Problem,
          "The registry store " + store + " is read-only for this user. The Drivers key is opened "
          "with full rights, so its file names read as absent and the defaults apply; stored "
          "calibration reads as missing, and a calibration cannot be stored.",
          "Make " + store + " and the machine root writable for this user (chmod u+w), or run as "
          "their owner.");
      return;
    case platform::StoreAccess::Writable:
      break;
  }
  platform::RegKey key = 0;
  const platform::RegStatus status = platform::registry().openKey(kDriversKey, platform::RegAccess::Read, &key);
  if (status == platform::RegStatus::Ok) {
    platform::registry().closeKey(key);
  } else if (status == platform::RegStatus::NotFound) {
    add(check.findings, "drivers-key-missing", Severity::Warning,
        "The registry has no Drivers key (HKLM\\" + std::string(kDriversKey) +
            "): every driver file is looked for under its default name.",
        "Install the driver packages, which write the Drivers key.");
  } else {
    check.state.store = platform::StoreAccess::Unreadable;
    add(check.findings, "registry-store-unreadable", Severity::Problem,
        "The registry store " + store + " cannot be read (damaged, or not a registry store).",
        "Restore registry.db from a backup, or provision the machine again.");
  }
}

// Every program of the root, of every user, records there which sensor it has.
void checkLocksFolder(MachineCheck& check) {
  const platform::LocksFolderState locks = platform::locksFolderState();
  if (locks.problem != platform::LockProblem::kNone) {
    add(check.findings, "locks-unusable", Severity::Problem,
        "The locks folder " + locks.path + " is unusable: " + locks.reason +
            ". Drivers that cannot take a sensor's device lock refuse the sensor, so sensors read as "
            "refused even when nobody else has them.",
        "Remove " + locks.path + " if it is not a directory, or make it a directory every user may write "
        "(chmod 1777 " + locks.path + "); the programs make it again when it is missing.");
  } else if (!locks.shared) {
    add(check.findings, "locks-not-shared", Severity::Warning,
        "The locks folder " + locks.path + " is not shared by every user (mode 1777): another user of "
        "this machine root may be unable to take a sensor, or may remove this user's locks.",
        "Make it shared: chmod 1777 " + locks.path + " (its owner, or an administrator).");
  }
}

// ---- the kinds ----

std::string triesText(const DriverFileSearch& search) {
  std::vector<std::string> places;
  for (const SearchTry& attempt : search.tries) {
    places.push_back(attempt.bareName ? attempt.tested + " (along the search path)" : attempt.tested);
  }
  return joined(places);
}

// Where a missing file is expected: the directory of the last try.
std::string expectedPlace(const DriverFileReport& report) {
  if (report.file.directory.empty()) return report.file.fileName;
  return report.file.directory + "\\" + report.file.fileName;
}

std::string nameOrigin(const DriverFileSearch& search) {
  if (search.configuredName.empty()) return "default name, " + search.valueName + " not set";
  return "named by " + search.valueName;
}

void fileFindings(KindReport& kind) {
  const bool kernelMissing = kind.kernelDriver.file.found == 0;
  const bool libraryMissing = kind.library.file.found == 0;
  if (!kind.kernelDriver.search.searched && !kind.library.search.searched) {
    add(kind.findings, "not-searched", Severity::Info,
        std::string(kind.name) + " driver files are not looked for on this Windows family.");
    return;
  }
  if (kernelMissing && libraryMissing) {
    add(kind.findings, "package-not-installed", Severity::Warning,
        std::string("No ") + kind.name + " driver package is installed: neither " + kind.kernelDriver.file.fileName +
            " (looked for: " + triesText(kind.kernelDriver.search) + ") nor " + kind.library.file.fileName +
            " (looked for: " + triesText(kind.library.search) + ") was found.",
        std::string("If a ") + kind.name + " sensor is attached, install its driver package: " +
            expectedPlace(kind.kernelDriver) + " and " + expectedPlace(kind.library) + ".");
    return;
  }
  for (const DriverFileReport* report : {&kind.kernelDriver, &kind.library}) {
    if (report->file.found != 0) continue;
    const bool kernel = report == &kind.kernelDriver;
    std::string advice = "Install the " + std::string(kind.name) + " driver package again, so that " +
                         expectedPlace(*report) + " is there";
    if (!report->search.configuredName.empty()) {
      advice += ", or correct the Drivers value " + report->search.valueName + " (\"" +
                report->search.configuredName + "\")";
    }
    add(kind.findings, kernel ? "kernel-driver-missing" : "library-missing", Severity::Problem,
        "The " + std::string(report->role) + " " + report->file.fileName + " (" + nameOrigin(report->search) +
            ") was not found; looked for: " + triesText(report->search) + ".",
        advice + ".");
  }
  for (const DriverFileReport* report : {&kind.kernelDriver, &kind.library}) {
    if (report->search.failedQuery.empty()) continue;
    add(kind.findings, "directory-query-failed", Severity::Problem,
        "The search for the " + std::string(report->role) + " ended because the " + report->search.failedQuery +
            " could not be determined.",
        "Check windows_dir and system_dir in machine.conf: each must be a drive path that fits 255 characters.");
  }
}

void bindingFindings(KindReport& kind) {
  if (kind.initError == kAppErrorLoadFailed) {
    add(kind.findings, "library-not-loadable", Severity::Problem,
        "The driver library " + kind.library.file.fileName + " was found (" + expectedPlace(kind.library) +
            ") but did not load: " + (kind.loadError.empty() ? "the loader gave no reason" : kind.loadError) + ".",
        "The file is damaged or is not a driver library for this system: install the " + std::string(kind.name) +
            " driver package again.");
  }
  if (!kind.missingEntryPoints.empty()) {
    add(kind.findings, "entry-points-missing", Severity::Problem,
        "The driver library " + kind.library.file.fileName + " lacks the entry points " +
            joined(kind.missingEntryPoints) +
            "; every operation that needs one fails with \"Driver version is incorrect.\".",
        "Install the latest " + std::string(kind.name) + " driver package.");
  }
  if (!kind.missingOptionalEntryPoints.empty()) {
    add(kind.findings, "entry-points-optional-missing", Severity::Info,
        "The driver library does without " + joined(kind.missingOptionalEntryPoints) +
            "; the program falls back to its defaults there.");
  }
}

// The first bytes of a file that is not a library: all zero, or not an
// ELF header. Empty when it looks like a library or cannot be read.
std::string damageOf(const std::string& drivePath) {
  std::unique_ptr<platform::File> file = platform::fileSystem().openFile(drivePath, platform::FileMode::Read);
  if (file == nullptr) return "";
  unsigned char head[4096];
  const std::int64_t got = file->read(head, sizeof head);
  if (got < 0) return "";
  if (got == 0) return "it is empty";
  bool zero = true;
  for (std::int64_t i = 0; i < got; ++i) zero = zero && head[i] == 0;
  if (zero) return "it is filled with zeros";
  if (got < 4 || std::memcmp(head, "\x7f" "ELF", 4) != 0) return "it has no library header";
  return "";
}

bool samePath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Two files with the same bytes; false when either cannot be read.
bool sameContent(const std::string& first, const std::string& second) {
  platform::FileSystem& files = platform::fileSystem();
  std::unique_ptr<platform::File> a = files.openFile(first, platform::FileMode::Read);
  std::unique_ptr<platform::File> b = files.openFile(second, platform::FileMode::Read);
  if (a == nullptr || b == nullptr) return false;
  std::vector<unsigned char> blockA(1 << 16);
  std::vector<unsigned char> blockB(1 << 16);
  for (;;) {
    const std::int64_t gotA = a->read(blockA.data(), blockA.size());
    const std::int64_t gotB = b->read(blockB.data(), blockB.size());
    if (gotA < 0 || gotB < 0 || gotA != gotB) return false;
    if (gotA == 0) return true;
    if (std::memcmp(blockA.data(), blockB.data(), static_cast<std::size_t>(gotA)) != 0) return false;
  }
}

// The Driver Files report shows the file discovery found; the loader's own
// search may map another copy of the same name. An identical copy is only
// a note; a different one means the report describes a file not in use.
void loadedFileFindings(KindReport& kind) {
  if (kind.library.file.found == 0) return;
  const std::string reported = expectedPlace(kind.library);
  const std::string damage = damageOf(reported);
  const bool elsewhere = !kind.loadedFile.empty() && !samePath(kind.loadedFile, reported);
  if (elsewhere) {
    const bool identical = damage.empty() && sameContent(kind.loadedFile, reported);
    add(kind.findings, identical ? "library-loaded-copy" : "library-loaded-elsewhere",
        identical ? Severity::Info : Severity::Warning,
        "The loader took " + kind.loadedFile + " (version " + kind.loadedVersion + "), not " + reported +
            " (version " + versionText(kind.library.file.fixedInfo) + ") that the Driver Files report shows: the "
            "program's folder comes first in the loader's search." +
            (identical ? " Both files are the same." : ""),
        identical ? "" : "Keep one copy of " + kind.library.file.fileName +
                             ": remove the one that does not belong to the installed " + kind.name +
                             " driver package, or install the package again.");
  }
  if (!damage.empty()) {
    add(kind.findings, "library-damaged", elsewhere ? Severity::Warning : Severity::Problem,
        "The driver library " + reported + " is damaged: " + damage + ".",
        "Install the " + std::string(kind.name) + " driver package again, which replaces " + reported + ".");
  }
}

const char* probeStateName(platform::DeviceState state) {
  switch (state) {
    case platform::DeviceState::Serving: return "served";
    case platform::DeviceState::Missing: return "no socket";
    case platform::DeviceState::Stale: return "stale socket, nobody listens";
    case platform::DeviceState::Refused: return "connection refused";
    case platform::DeviceState::NotASocket: return "not a socket";
    case platform::DeviceState::NameRefused: return "name refused";
  }
  return "";
}

std::string deviceFile(const Diagnosis& diagnosis, const PortDriverReport& port) {
  if (port.probe && !port.probe->hostPath.empty()) return port.probe->hostPath;
  const std::string& path = port.location.devicePath;
  const std::size_t start = path.rfind('\\');
  return diagnosis.machine.state.root + "/dev/" + path.substr(start == std::string::npos ? 0 : start + 1);
}

void portDriverFindings(const Diagnosis& diagnosis, KindReport& kind) {
  const PortDriverReport& port = *kind.portDriver;
  const std::string device = port.location.devicePath;
  if (!port.settingsAvailable) {
    add(kind.findings, "port-driver-not-configured", kind.deviceCount == 0 ? Severity::Problem : Severity::Warning,
        "The Drivers value sioDrv is not set: SNPORT looks for the Windows 9x port driver at " + device + ".",
        "Set sioDrv to the port driver's file name, SNPORT.sys on the NT family: "
        "snreg add HKLM\\" + std::string(kDriversKey) + " /v sioDrv /t REG_SZ /d SNPORT.sys /f");
  }
  if (!port.portBaseFromRegistry) {
    add(kind.findings, "port-address-default", Severity::Info,
        "The Drivers value sioAddress is not set: the sensor is looked for at port base " + hex(port.portBase) +
            ", the default.",
        "Set sioAddress (REG_DWORD) if the sensor sits at another port base.");
  }
  if (!port.probe) return;
  const std::string file = deviceFile(diagnosis, port);
  switch (port.probe->state) {
    case platform::DeviceState::Missing:
      add(kind.findings, "port-driver-missing", Severity::Problem,
          "Nothing serves the port driver's device " + device + ": there is no socket " + file +
              ", so the port driver is not running.",
          withVirtualSensorAdvice("Start the Super I/O port driver (SNPORT), then run the diagnostics again."));
      break;
    case platform::DeviceState::Stale:
      add(kind.findings, "port-driver-stale", Severity::Problem,
          "The port driver's device " + device + " is a stale socket (" + file +
              ") that nobody listens on: the port driver that made it has ended.",
          withVirtualSensorAdvice("Start the Super I/O port driver (SNPORT) again; it replaces the stale socket."));
      break;
    case platform::DeviceState::Refused:
      add(kind.findings, "port-driver-refused", Severity::Problem,
          "The connection to the port driver's device " + device + " (" + file + ") was refused: " +
              std::strerror(port.probe->errnum) + ".",
          "Run as the user who started the port driver, or give this user access to " + file + ".");
      break;
    case platform::DeviceState::NotASocket:
      add(kind.findings, "port-driver-not-a-socket", Severity::Problem,
          file + " is not a port driver's socket.",
          "Remove " + file + " and start the Super I/O port driver (SNPORT).");
      break;
    case platform::DeviceState::NameRefused:
      add(kind.findings, "port-driver-name-refused", Severity::Problem,
          "The device name " + device + " made from sioDrv (\"" + port.sioDrv + "\") cannot name a device.",
          "Set sioDrv to the port driver's bare file name, SNPORT.sys on the NT family.");
      break;
    case platform::DeviceState::Serving:
      break;
  }
}

void countFindings(KindReport& kind) {
  // A missing file or library, or a missing entry point, already explains
  // why nothing could be counted.
  if (kind.initError != kAppErrorNone) return;
  if (kind.deviceCount == 0 && !kind.missingEntryPoints.empty()) return;
  if (kind.deviceCount > 0) {
    add(kind.findings, "sensors-found", Severity::Info,
        std::to_string(kind.deviceCount) + (kind.deviceCount == 1 ? " sensor answered." : " sensors answered."));
    return;
  }
  std::string result = "no open was tried";
  if (!kind.opens.empty()) {
    const OpenReport& last = kind.opens.back();
    result = "openSensor returned " + std::to_string(last.open.result);
    if (!last.text.empty()) result += " (\"" + last.text + "\")";
  }
  if (kind.kind == kSuperIoKind && kind.portDriver) {
    const PortDriverReport& port = *kind.portDriver;
    const bool explained = !port.settingsAvailable ||
                           (port.probe && port.probe->state != platform::DeviceState::Serving);
    if (explained) {
      add(kind.findings, "no-sensor-answered", Severity::Problem,
          "The Super I/O sensor did not answer: " + result + ".", "See the port driver's finding.");
    } else {
      add(kind.findings, "sensor-not-answering", Severity::Problem,
          "The port driver at " + port.location.devicePath + " is running, but the Super I/O sensor did not open at "
          "port base " + hex(port.portBase) + ": " + result + ".",
          "Check sioAddress against the sensor's port base, and the sensor's cable and power.");
    }
    return;
  }
  if (kind.kind == kParallelKind) {
    add(kind.findings, "no-sensor-answered", Severity::Problem,
        "No parallel-port sensor answered on LPT1 to LPT4: " + result + ".",
        "Check the sensor's cable and power, and that the port is enabled in the BIOS.");
    return;
  }
  add(kind.findings, "no-sensor-answered", Severity::Problem, "No USB sensor answered: " + result + ".",
      "Plug the sensor in (directly, not through an unpowered hub) and check that Windows lists it.");
}

void dmaFindings(KindReport& kind) {
  if (!kind.dmaProbe) return;
  const DmaProbeRecord& probe = *kind.dmaProbe;
  switch (probe.outcome) {
    case DmaProbeOutcome::NotRun:
      add(kind.findings, "dma-probe-not-run", Severity::Info,
          "The DMA probe did not run (it runs on the NT family once the library has loaded).");
      break;
    case DmaProbeOutcome::Detected:
      add(kind.findings, "dma-detected", Severity::Info,
          "The DMA probe found ECP with DMA on channel " + std::to_string(probe.channel) + " of LPT1.");
      break;
    case DmaProbeOutcome::NotFound:
      add(kind.findings, "dma-not-found", Severity::Info,
          "The DMA probe found no DMA channel on LPT1; the sensor works without DMA (DMA_Usage 10).");
      break;
    case DmaProbeOutcome::OpenFailed:
      add(kind.findings, "dma-probe-open-failed", Severity::Info,
          "During the DMA probe the sensor did not open on LPT1 (channel " + std::to_string(probe.channel) +
              "); the DMA settings were left as they were.",
          "Only a sensor on LPT1 is probed for DMA; none is needed for a sensor on another port.");
      break;
  }
}

void inUseFindings(KindReport& kind) {
  for (const SensorReport& sensor : kind.sensors) {
    if (!sensor.inUse) continue;
    const std::string holder =
        sensor.holderPid != 0 ? "another program (process " + std::to_string(sensor.holderPid) + ")" : "another program";
    add(kind.findings, "sensor-in-use", Severity::Problem,
        "Row " + std::to_string(sensor.row) + " (" + sensor.entry + ") is in use by " + holder +
            ": a sensor belongs to one program at a time, so this program cannot open it.",
        "Close " + holder + " that has the sensor open (for instance another SNDIAG or sndiag-cli), or wait "
        "until it is done; then try again.");
  }
}

void lockFindings(KindReport& kind) {
  for (const SensorReport& sensor : kind.sensors) {
    if (!sensor.lockUnusable) continue;
    add(kind.findings, "sensor-lock-unusable", Severity::Problem,
        "Row " + std::to_string(sensor.row) + " (" + sensor.entry + ") was refused because its device lock in " +
            platform::machineRoot() + "/locks cannot be taken: the driver gives a sensor to no program "
            "while it cannot tell the others that the sensor is taken.",
        "See the machine root's finding on the locks folder; a lock file that is not a regular file, or "
        "another user's that this user may not write, must be removed by its owner.");
  }
}

void calibrationFindings(KindReport& kind) {
  for (const SensorReport& sensor : kind.sensors) {
    if (sensor.calibration == StoredCalibration::Partial) {
      add(kind.findings, "calibration-partial", Severity::Warning,
          "Row " + std::to_string(sensor.row) + " (" + sensor.entry + ") has a partial calibration stored: " +
              (sensor.storedValues.empty() ? std::string("no values") : joined(sensor.storedValues)) +
              (sensor.backgroundFileExists ? "" : ", background file missing") + ".",
          "Calibrate the sensor again (Sensor Calibration, or sndiag-cli calibrate).");
    } else if (sensor.calibration == StoredCalibration::None && sensor.answered) {
      // SNDIAG's start-up pass tries, but a finger or an object on the
      // sensor makes it fail: nothing is promised here.
      add(kind.findings, "calibration-none", Severity::Info,
          "Row " + std::to_string(sensor.row) + " (" + sensor.entry + ") has no stored calibration.",
          "With nothing on the sensor, calibrate it (Sensor Calibration, or sndiag-cli calibrate --yes); "
          "SNDIAG's start-up pass tries this for every sensor without one.");
    }
    if (!sensor.drift.empty()) {
      add(kind.findings, "calibration-drift", Severity::Warning,
          "The last calibration of row " + std::to_string(sensor.row) + " (" + sensor.entry +
              ") drifted from the earlier ones: " + sensor.drift + ".",
          "Clean the sensor's surface and calibrate it again with nothing on it; if the values keep moving, check "
          "the sensor (sndiag-cli check, sndiag-cli history).");
    }
  }
}

SensorReport sensorReport(int row, const std::string& entry, const SensorEntry& table, std::uint32_t count) {
  SensorReport sensor;
  sensor.row = row;
  sensor.entry = entry;
  sensor.deviceIndex = table.deviceIndex;
  sensor.answered = table.deviceIndex < count;
  // One whole calibration, as the dialog and the driver library read it.
  const CalibrationRecord record = readStoredCalibration(table.driver->kind(), table.deviceIndex, true);
  const std::pair<const char*, const std::optional<std::uint32_t>&> values[] = {
      {"OptimalDT", record.optimalDT}, {"OptimalDC", record.optimalDC},
      {"OneToOneDT", record.oneToOneDT}, {"OneToOneDC", record.oneToOneDC}};
  for (const auto& [name, value] : values) {
    if (value) sensor.storedValues.push_back(name);
  }
  if (record.backgroundImage) {
    sensor.storedValues.push_back("BackgroundImage");
    sensor.backgroundFileExists = record.backgroundFile.has_value();
  }
  const std::vector<CalibrationHistoryRecord> history =
      readCalibrationHistory(calibrationDeviceName(table.driver->kind(), table.deviceIndex));
  if (!history.empty()) sensor.drift = driftText(calibrationDrift(history, loadDriftLimits()).back());
  constexpr std::size_t kAllValues = 5;
  if (sensor.storedValues.empty()) sensor.calibration = StoredCalibration::None;
  else if (sensor.storedValues.size() == kAllValues && sensor.backgroundFileExists) sensor.calibration = StoredCalibration::Complete;
  else sensor.calibration = StoredCalibration::Partial;
  return sensor;
}

KindReport kindReport(const Diagnosis& diagnosis, DiagnosticDialog& dialog, SensorDriver& driver,
                      const std::vector<std::string>& entries) {
  KindReport kind;
  kind.kind = driver.kind();
  kind.key = driver.kind() == kParallelKind ? "parallel" : driver.kind() == kSuperIoKind ? "superio" : "usb";
  kind.name = driver.kind() == kParallelKind ? "parallel-port" : driver.kind() == kSuperIoKind ? "Super I/O" : "USB";
  kind.offered = !(driver.kind() == kUsbKind && diagnosis.osFamily == kOsFamilyNt4);
  const BindingRecord& record = driver.record();
  kind.kernelDriver = {"kernel driver", driver.kernelDriverFile(), record.kernelDriverSearch};
  kind.library = {"driver library", driver.libraryFile(), record.librarySearch};
  kind.packageInstalled = driver.kernelDriverFile().found != 0 || driver.libraryFile().found != 0;
  kind.initError = driver.initError();
  kind.libraryLoaded = record.libraryLoadTried && record.loadError.empty() && driver.initError() == kAppErrorNone;
  kind.loadError = record.loadError;
  if (!record.loadedPath.empty()) {
    kind.loadedFile = platform::fileSystem().drivePath(record.loadedPath);
    platform::FixedFileInfo loaded{};
    kind.loadedVersion = platform::readFixedFileInfoFromHostPath(record.loadedPath.c_str(), &loaded)
                             ? versionText(loaded)
                             : "0.0.0.0";
  }
  for (const char* name : driver.missingEntryPoints(true)) kind.missingEntryPoints.push_back(name);
  for (const char* name : driver.missingEntryPoints(false)) {
    // The timeout pair is only ever used with the parallel-port library.
    const bool timeout = std::strstr(name, "TimeoutParam") != nullptr;
    if (!timeout || driver.kind() == kParallelKind) kind.missingOptionalEntryPoints.push_back(name);
  }
  kind.deviceCount = driver.deviceCount();
  for (const CountedOpen& open : record.countedOpens) {
    const char* text = open.result != 0 ? driver.errorText(open.result) : nullptr;
    kind.opens.push_back({open, text != nullptr ? text : ""});
  }
  if (driver.kind() == kSuperIoKind && kind.packageInstalled) {
    PortDriverReport port;
    char sioDrv[kPortDriverNameBytes] = {};
    // The reader leaves the port base alone without sioAddress: two
    // different starting values tell whether it read one.
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFFu;
    port.settingsAvailable = readDriverSettings(sioDrv, &low);
    readDriverSettings(sioDrv, &high);
    port.portBaseFromRegistry = low == high;
    port.portBase = port.portBaseFromRegistry ? low : kDefaultPortBase;
    if (port.settingsAvailable) port.sioDrv = sioDrv;
    port.location = locatePortDriver(port.settingsAvailable ? sioDrv : nullptr);
    // A probe connects; the sensor that answered needs none, and may be open.
    if (driver.deviceCount() == 0) port.probe = platform::probeDevice(port.location.devicePath);
    kind.portDriver = port;
  }
  if (driver.kind() == kParallelKind && kind.libraryLoaded) kind.dmaProbe = record.dmaProbe;

  const auto& table = dialog.sensorTable();
  for (int row = 0; row < dialog.listedRows(); ++row) {
    if (table[row].driver != &driver) continue;
    kind.sensors.push_back(sensorReport(row, row < static_cast<int>(entries.size()) ? entries[row] : "", table[row],
                                        driver.deviceCount()));
    // The parallel kind's open names its port, every other kind's the device.
    const std::int32_t device = driver.kind() == kParallelKind ? static_cast<std::int32_t>(driver.portIndex())
                                                               : table[row].deviceIndex;
    for (const CountedOpen& open : record.countedOpens) {
      if (open.device == device && open.inUse) {
        kind.sensors.back().inUse = true;
        kind.sensors.back().holderPid = open.holderPid;
      }
      if (open.device == device && open.lockUnusable) kind.sensors.back().lockUnusable = true;
      if (open.device == device && open.heldHere) kind.sensors.back().heldHere = true;
    }
  }

  if (!kind.offered) {
    add(kind.findings, "not-offered", Severity::Info, "USB sensors are not offered on Windows NT 4.");
    return kind;
  }
  fileFindings(kind);
  bindingFindings(kind);
  loadedFileFindings(kind);
  if (kind.portDriver) portDriverFindings(diagnosis, kind);
  countFindings(kind);
  inUseFindings(kind);
  lockFindings(kind);
  dmaFindings(kind);
  calibrationFindings(kind);
  return kind;
}

// ---- text ----

// Notes that need no action and speak of internals: in the verbose text
// only (and always in JSON).
bool verboseOnly(const Finding& finding) {
  static constexpr const char* kNotes[] = {"entry-points-optional-missing", "dma-probe-not-run", "dma-detected",
                                           "dma-not-found", "dma-probe-open-failed", "library-loaded-copy"};
  for (const char* note : kNotes) {
    if (finding.code == note) return true;
  }
  return false;
}

void findingsText(std::ostringstream& out, const std::vector<Finding>& findings, const char* indent,
                  bool verbose = true) {
  for (const Finding& finding : findings) {
    if (!verbose && verboseOnly(finding)) continue;
    out << indent << "[" << severityName(finding.severity) << ": " << finding.code << "] " << finding.text << "\n";
    if (!finding.advice.empty()) out << indent << "    What to do: " << finding.advice << "\n";
  }
}

void fileText(std::ostringstream& out, const DriverFileReport& report, bool verbose) {
  if (!report.search.searched) return;
  out << "  " << (report.role[0] == 'k' ? "Kernel driver:  " : "Driver library: ") << report.file.fileName << " ("
      << nameOrigin(report.search) << "): ";
  if (report.file.found != 0) {
    out << "found in " << report.file.directory << ", version " << versionText(report.file.fixedInfo) << "\n";
  } else {
    out << "missing\n";
  }
  // Where the search looked is for whoever debugs the search itself.
  if (!verbose) return;
  for (const SearchTry& attempt : report.search.tries) {
    out << "      " << (attempt.found ? "found  " : "absent ") << attempt.tested
        << (attempt.bareName ? " (along the search path)" : "") << "\n";
  }
}

// One open of the count in words: "LPT1: no sensor answered".
std::string openText(const KindReport& kind, const OpenReport& open, bool verbose) {
  std::string text = kind.kind == kParallelKind ? "LPT" + std::to_string(open.open.device + 1)
                                                : "device " + std::to_string(open.open.device);
  if (open.open.heldHere) return text + ": open in this program";
  if (open.open.result == 0) return text + ": answered";
  text += open.open.inUse          ? ": in use by another program"
          : open.open.lockUnusable ? ": its device lock could not be taken"
                                   : ": no sensor answered";
  if (verbose) text += " (openSensor returned " + std::to_string(open.open.result) + ")";
  return text;
}

void kindText(std::ostringstream& out, const KindReport& kind, bool verbose) {
  out << "\n" << (kind.kind == kParallelKind ? "Parallel-port sensor" : kind.kind == kSuperIoKind ? "Super I/O sensor" : "USB sensors")
      << ": ";
  if (!kind.offered) out << "not offered\n";
  else if (!kind.packageInstalled) out << "no driver package\n";
  else out << kind.deviceCount << (kind.deviceCount == 1 ? " sensor" : " sensors") << " answered\n";
  fileText(out, kind.kernelDriver, verbose);
  fileText(out, kind.library, verbose);
  if (kind.initError == kAppErrorNone) {
    out << "  Library:        loaded";
    if (!kind.loadedFile.empty()) out << " from " << kind.loadedFile << ", version " << kind.loadedVersion;
    out << "\n";
  } else if (kind.initError == kAppErrorLoadFailed) {
    out << "  Library:        did not load: " << kind.loadError << "\n";
  }
  if (kind.portDriver) {
    const PortDriverReport& port = *kind.portDriver;
    out << "  Port driver:    " << port.location.devicePath << " ("
        << (port.settingsAvailable ? "from sioDrv \"" + port.sioDrv + "\"" : std::string("sioDrv not set, default"))
        << ", " << (port.location.flavour == PortDriverFlavour::Nt ? "NT" : "VxD") << " flavour)";
    if (port.probe) out << ": " << probeStateName(port.probe->state);
    out << "\n  Port base:      " << hex(port.portBase)
        << (port.portBaseFromRegistry ? " (from sioAddress)" : " (default, sioAddress not set)") << "\n";
  }
  if (!kind.opens.empty()) {
    std::vector<std::string> opens;
    for (const OpenReport& open : kind.opens) opens.push_back(openText(kind, open, verbose));
    // Without a sensor the opens tell one story: none answered.
    if (!verbose && kind.deviceCount == 0) opens = {"no sensor answered"};
    out << "  Count:          " << joined(opens, "; ") << "\n";
  }
  for (const SensorReport& sensor : kind.sensors) {
    out << "  Row " << sensor.row << " " << sensor.entry << ": "
        << (sensor.heldHere ? "in use by this program (the dialog has it open)"
            : sensor.inUse  ? "in use by another program"
            : sensor.lockUnusable ? "device lock unusable"
            : sensor.answered ? "answered"
                              : "no sensor")
        << ", calibration " << storedCalibrationName(sensor.calibration) << "\n";
  }
  findingsText(out, kind.findings, "  ", verbose);
}

}  // namespace

std::string versionText(const platform::FixedFileInfo& info) {
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", info.fileVersionMS >> 16, info.fileVersionMS & 0xFFFFu,
                info.fileVersionLS >> 16, info.fileVersionLS & 0xFFFFu);
  return text;
}

const char* severityName(Severity severity) {
  switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warning: return "warning";
    case Severity::Problem: return "problem";
  }
  return "";
}

const char* storedCalibrationName(StoredCalibration stored) {
  switch (stored) {
    case StoredCalibration::Complete: return "complete";
    case StoredCalibration::Partial: return "partial";
    case StoredCalibration::None: return "none";
  }
  return "";
}

bool MachineCheck::hasProblem() const {
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Problem) return true;
  }
  return false;
}

MachineCheck checkMachine() {
  MachineCheck check;
  check.state = platform::inspectMachineRoot();
  const std::string& root = check.state.root;
  if (!check.state.exists) {
    add(check.findings, "machine-root-missing", Severity::Problem,
        "The machine root " + root + " does not exist (or is not a directory).",
        "Point SN_MACHINE at the machine root, or create the demo machine there: " + demoMachineCommand());
    return check;
  }
  const platform::MachineConfig config = platform::machineConfig();
  check.windows = windowsName(config.windows);
  if (!check.state.configProblem.empty()) {
    add(check.findings, "machine-conf-unusable", Severity::Problem,
        root + "/machine.conf is no configuration file: " + check.state.configProblem + ".",
        "Replace it with a plain text file of settings, or remove it to use the defaults.");
  } else if (!check.state.hasConfig) {
    add(check.findings, "machine-conf-missing", Severity::Warning,
        "The machine root has no machine.conf: the defaults apply (Windows 2000, Windows directory "
        "C:\\WINDOWS, system directory C:\\WINDOWS\\system32).",
        "Write " + root + "/machine.conf if this machine is not such a PC.");
  } else if (!check.state.configReadable) {
    add(check.findings, "machine-conf-unreadable", Severity::Warning,
        root + "/machine.conf cannot be read: the defaults apply (Windows 2000, C:\\WINDOWS).",
        "Give this user read access to machine.conf.");
  }
  checkStore(check);
  checkLocksFolder(check);
  return check;
}

const Finding* KindReport::firstProblem() const {
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Problem) return &finding;
  }
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Warning) return &finding;
  }
  return nullptr;
}

bool Diagnosis::healthy() const {
  if (machine.hasProblem()) return false;
  bool anyInstalled = false;
  for (const KindReport& kind : kinds) {
    if (!kind.offered || !kind.packageInstalled) continue;
    anyInstalled = true;
    if (kind.deviceCount == 0) return false;
    for (const Finding& finding : kind.findings) {
      if (finding.severity == Severity::Problem) return false;
    }
  }
  return anyInstalled;
}

const KindReport* Diagnosis::kindReport(SensorKind kind) const {
  for (const KindReport& report : kinds) {
    if (report.kind == kind) return &report;
  }
  return nullptr;
}

Diagnosis diagnose(DiagnosticDialog& dialog, const std::vector<std::string>& entries, MachineCheck machine) {
  Diagnosis diagnosis;
  diagnosis.machine = std::move(machine);
  diagnosis.osFamily = dialog.osFamily();
  for (SensorDriver* driver : {dialog.parallelDriver(), dialog.usbDriver(), dialog.superIoDriver()}) {
    if (driver != nullptr) diagnosis.kinds.push_back(kindReport(diagnosis, dialog, *driver, entries));
  }
  diagnosis.defaultRow = dialog.defaultRow();
  if (diagnosis.defaultRow < static_cast<int>(entries.size())) diagnosis.defaultEntry = entries[diagnosis.defaultRow];
  const KindReport* superIo = diagnosis.kindReport(kSuperIoKind);
  if (diagnosis.defaultRow != kSuperIoRow && superIo != nullptr && superIo->packageInstalled) {
    const Finding* why = superIo->firstProblem();
    const std::string& entry = diagnosis.defaultEntry;
    add(diagnosis.selection, "default-not-super-io", Severity::Warning,
        "The default row is " + std::to_string(diagnosis.defaultRow) + " (" + entry +
            "), not the Super I/O Sensor the dialog prefers, because the Super I/O sensor is unavailable" +
            (why != nullptr ? ": " + why->text : std::string(".")),
        why != nullptr ? why->advice : "");
  }
  return diagnosis;
}

std::string machineCheckText(const MachineCheck& machine) {
  std::ostringstream out;
  out << "Machine root: " << machine.state.root << "\n";
  if (machine.rootExists()) {
    out << "  Windows " << machine.windows << (machine.state.hasConfig ? " (machine.conf)" : " (default)") << "\n";
    const char* store = "writable";
    switch (machine.state.store) {
      case platform::StoreAccess::Missing: store = "missing"; break;
      case platform::StoreAccess::Unreadable: store = "unreadable"; break;
      case platform::StoreAccess::ReadOnly: store = "read-only"; break;
      case platform::StoreAccess::Writable: break;
    }
    out << "  Registry store: " << store << "\n";
  }
  findingsText(out, machine.findings, "  ");
  return out.str();
}

std::string diagnosisText(const Diagnosis& diagnosis, bool verbose) {
  std::ostringstream out;
  out << machineCheckText(diagnosis.machine);
  if (!diagnosis.machine.rootExists()) {
    out << "\nVerdict: there is no machine to diagnose.\n";
    return out.str();
  }
  // What needs attention first, so that it is the first thing read.
  std::vector<Finding> attention;
  const auto collect = [&attention](const std::vector<Finding>& findings, const std::string& scope) {
    for (const Finding& finding : findings) {
      if (finding.severity == Severity::Info) continue;
      attention.push_back(finding);
      attention.back().code = scope + finding.code;
    }
  };
  collect(diagnosis.dialog, "dialog:");
  for (const KindReport& kind : diagnosis.kinds) collect(kind.findings, std::string(kind.key) + ":");
  collect(diagnosis.selection, "selection:");
  bool dialogProblem = false;
  for (const Finding& finding : diagnosis.dialog) dialogProblem = dialogProblem || finding.severity == Severity::Problem;
  out << "\nVerdict: "
      << (!diagnosis.healthy()  ? "a sensor is missing or the machine needs attention."
          : dialogProblem       ? "every installed driver package reaches a sensor, but this dialog's own sensor "
                                  "needs attention."
                                : "every installed driver package reaches a sensor.")
      << "\n";
  findingsText(out, attention, "  ");
  for (const KindReport& kind : diagnosis.kinds) kindText(out, kind, verbose);
  out << "\nDefault row: " << diagnosis.defaultRow << " (" << diagnosis.defaultEntry << ")\n";
  findingsText(out, diagnosis.selection, "  ", verbose);
  if (!diagnosis.dialog.empty()) {
    out << "\nThis dialog:\n";
    findingsText(out, diagnosis.dialog, "  ", verbose);
  }
  return out.str();
}

namespace {

// The view of a sensor table built only to be diagnosed: it keeps nothing,
// shows nothing and answers every question with "no".
class SilentView final : public DialogView {
 public:
  void setControlText(int, std::string_view) override {}
  void showControl(int, bool) override {}
  void applyPanelFont(int) override {}
  void focusControl(int) override {}
  void addSensorEntry(std::string_view) override {}
  void setSensorSelection(int) override {}
  int sensorSelection() override { return -1; }
  void drawStatusPanel(const StatusPanelDrawing&) override {}
  void paintImage(const FingerprintBitmap&) override {}
  void messageBox(std::string_view, std::string_view) override {}
  int calibrationPrompt(const CalibrationPromptTexts&) override { return kPromptDeclined; }
  std::optional<std::string> chooseImageSavePath() override { return std::nullopt; }
};

std::string rowName(const DiagnosticDialog& dialog, int row) {
  const std::vector<std::string>& entries = dialog.sensorEntries();
  return "Row " + std::to_string(row) +
         (row < static_cast<int>(entries.size()) ? " (" + entries[static_cast<std::size_t>(row)] + ")" : "");
}

std::string holderText(std::int64_t pid) {
  return pid != 0 ? "another program (process " + std::to_string(pid) + ")" : "another program";
}

// "Close the program that holds it (process N), another SNDIAG or sndiag-cli perhaps,"
std::string closeHolder(std::int64_t pid) {
  return "Close the program that holds it" + (pid != 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
         ", another SNDIAG or sndiag-cli perhaps";
}

// The dialog reopens a sensor only when the selection changes.
constexpr const char* kChooseAgain = "choose another sensor in the list and then this one again to reopen it";

}  // namespace

Diagnosis diagnoseMachine() {
  MachineCheck machine = checkMachine();
  if (!machine.rootExists()) {
    Diagnosis diagnosis;
    diagnosis.machine = std::move(machine);
    return diagnosis;
  }
  SilentView view;
  DiagnosticDialog fresh(view);
  fresh.buildSensorTable();
  fresh.fillSensorControls();
  return diagnose(fresh, fresh.sensorEntries(), std::move(machine));
}

std::vector<Finding> dialogFindings(const DiagnosticDialog& dialog) {
  std::vector<Finding> findings;
  const int row = dialog.selectedRow();
  SensorDriver* driver = dialog.selectedDriver();
  if (driver != nullptr && driver->initError() == kAppErrorNone) {
    const int deviceIndex = dialog.sensorTable()[static_cast<std::size_t>(row)].deviceIndex;
    if (driver->sensorHandle() != -1) {
      // The dialog's own handle: the device lock says whether its driver
      // still serves this program.
      const platform::LockHolder holder = driver->deviceHolder(deviceIndex);
      if (holder.held && holder.thisProcess) {
        add(findings, "sensor-open-here", Severity::Info,
            rowName(dialog, row) + " is open in this program: the dialog holds it, so it is in use by this "
            "program and was counted without opening it again.");
      } else {
        add(findings, "sensor-gone", Severity::Problem,
            rowName(dialog, row) + " was opened when it was chosen, but the sensor went away since: its driver "
            "no longer serves this program, so every request on it fails.",
            "Once the sensor is back (see its kind's findings), " + std::string(kChooseAgain) + ".");
      }
    } else if (driver->lastOpenError() != 0) {
      const SensorAccess access = driver->lastOpenAccess();
      const bool inUse = access.availability == SensorAvailability::kInUse;
      add(findings, "open-failed", Severity::Problem,
          rowName(dialog, row) + " did not open when it was chosen (result " + std::to_string(driver->lastOpenError()) +
              (inUse ? "; in use by " + holderText(access.holderPid) : std::string()) + ").",
          inUse ? closeHolder(access.holderPid) + ", then " + kChooseAgain + "."
                : "Once the sensor answers (see its kind's findings), " + std::string(kChooseAgain) + ".");
    }
  }
  for (const StartupCalibration& attempt : dialog.startupCalibrations()) {
    if (attempt.calibrated || !attempt.answered) continue;
    const bool obstructed = attempt.failure.find("object") != std::string::npos;
    const bool inUse = attempt.access.availability == SensorAvailability::kInUse;
    add(findings, "startup-calibration-failed", Severity::Warning,
        "The start-up pass could not calibrate " + rowName(dialog, attempt.row) + ": " + attempt.failure + ".",
        obstructed ? "Lift the finger or remove the object, clean the surface, then calibrate the sensor "
                     "(Sensor Calibration)."
        : inUse    ? closeHolder(attempt.access.holderPid) + ", then calibrate the sensor (Sensor Calibration)."
                   : "Calibrate the sensor (Sensor Calibration) once it answers.");
  }
  return findings;
}

Diagnosis diagnoseBesideDialog(const DiagnosticDialog& dialog) {
  // First: the fresh count may reopen a device whose handle here is stale.
  std::vector<Finding> own = dialogFindings(dialog);
  Diagnosis diagnosis = diagnoseMachine();
  diagnosis.dialog = std::move(own);
  return diagnosis;
}

std::string likelyCauseOfFailure(const DiagnosticDialog& dialog, FailedStep step, std::int32_t code) {
  SensorDriver* driver = dialog.selectedDriver();
  if (driver == nullptr) return "";
  const MachineCheck machine = checkMachine();
  const auto cause = [](const std::string& text, const std::string& advice) {
    return "Likely cause: " + text + (advice.empty() ? "" : "\nWhat to do: " + advice);
  };
  if (!machine.rootExists()) return cause(machine.findings.front().text, machine.findings.front().advice);
  if (step == FailedStep::Store) {
    for (const Finding& finding : machine.findings) {
      if (finding.code.rfind("registry-store-", 0) == 0) return cause(finding.text, finding.advice);
    }
    return "";
  }

  const int row = dialog.selectedRow();
  const int deviceIndex = dialog.sensorTable()[static_cast<std::size_t>(row)].deviceIndex;
  const SensorKind kind = driver->kind();
  const std::string name = rowName(dialog, row);
  const DriverFileInfo& library = driver->libraryFile();
  const std::string libraryPlace =
      library.directory.empty() ? library.fileName : library.directory + "\\" + library.fileName;
  switch (code) {
    case kAppErrorDriverFileMissing:
      return cause("the driver package of " + name + " is not installed completely (the files above are missing).",
                   "Install the driver package again.");
    case kAppErrorLoadFailed:
      return cause("the driver library " + libraryPlace + " of " + name + " was found but cannot be loaded: " +
                       (driver->record().loadError.empty() ? "the loader gave no reason" : driver->record().loadError) +
                       ".",
                   "Install the driver package again; the file is damaged or not a library for this system.");
    case kAppErrorEntryPointMissing:
      return cause("the driver library " + libraryPlace + " of " + name + " lacks an entry point this step needs.",
                   "Install the latest driver package.");
    default:
      break;
  }

  const bool open = driver->sensorHandle() != -1;
  const platform::LockHolder holder = driver->deviceHolder(deviceIndex);
  const bool servedHere = open && holder.held && holder.thisProcess;
  const std::string reopen = open && servedHere ? "" : " Then " + std::string(kChooseAgain) + ".";

  // Who holds the device when this program does not.
  if (!servedHere && holder.held && !holder.thisProcess) {
    return cause(name + " is in use by " + holderText(holder.pid) + ": a sensor belongs to one program at a time.",
                 closeHolder(holder.pid) + "." + reopen);
  }
  if (kind == kSuperIoKind && !servedHere) {
    const PortDriverLocation location = configuredPortDriver();
    const platform::DeviceProbe probe = platform::probeDevice(location.devicePath);
    if (probe.state != platform::DeviceState::Serving) {
      const std::string start = startVirtualSensorAdvice();
      return cause("the Super I/O port driver is not running: nothing serves " + location.devicePath +
                       (open ? ", so the sensor opened before went away." : "."),
                   (start.empty() ? std::string("Start the Super I/O port driver (SNPORT).") : start) + reopen);
    }
    if (open) {
      return cause("the Super I/O port driver was restarted since " + name + " was opened: this program's handle "
                   "to the sensor is gone.",
                   "Choose another sensor in the list and then this one again to reopen it.");
    }
  }
  if (step == FailedStep::Calibrate && code == -1 && servedHere) {
    return cause("the calibration search found no discharge time at which the empty sensor reads as a "
                 "background: a finger or an object on the sensor, or a dirty surface, darkens every capture.",
                 "Lift the finger or remove the object, clean the surface, and calibrate again.");
  }
  if (kind == kSuperIoKind) {
    std::uint32_t portBase = kDefaultPortBase;
    char sioDrv[kPortDriverNameBytes] = {};
    readDriverSettings(sioDrv, &portBase);
    return cause("the port driver runs, but the Super I/O sensor does not answer at port base " + hex(portBase) + ".",
                 "Check sioAddress against the sensor's port base, and the sensor's cable and power." + reopen);
  }
  if (kind == kUsbKind) {
    return cause(name + " does not answer.",
                 "Check that the sensor is plugged in (directly, not through an unpowered hub)." + reopen);
  }
  return cause(name + " does not answer.", "Check the sensor's cable and power, and that the port is enabled." + reopen);
}

}  // namespace sn
