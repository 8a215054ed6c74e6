#include "diag/startup_notice.h"

#include "diag/dialog.h"
#include "platform/registry.h"

namespace sn {
namespace {

// The row the dialog prefers when its sensor answers.
constexpr int kSuperIoRow = 1;

std::string rowText(const DiagnosticDialog& dialog, int row) {
  const std::vector<std::string>& entries = dialog.sensorEntries();
  return "row " + std::to_string(row) +
         (row < static_cast<int>(entries.size()) ? " (" + entries[static_cast<std::size_t>(row)] + ")" : "");
}

}  // namespace

bool startupNoticeEnabled() {
  platform::Registry& registry = platform::registry();
  platform::RegKey key = 0;
  if (registry.openKey(kDialogSettingsKey, platform::RegAccess::Read, &key) != platform::RegStatus::Ok) return true;
  std::uint8_t data[4] = {};
  std::uint32_t size = sizeof data;
  platform::RegType type = platform::RegType::None;
  const platform::RegStatus status = registry.queryValue(key, kStartupNoticeValue, &type, data, &size);
  registry.closeKey(key);
  if (status != platform::RegStatus::Ok || type != platform::RegType::Dword || size != sizeof data) return true;
  return (data[0] | data[1] | data[2] | data[3]) != 0;
}

std::vector<std::string> startupNoticeLines(const DiagnosticDialog& dialog, const MachineCheck& machine) {
  std::vector<std::string> lines;
  if (!machine.rootExists()) {
    const Finding& missing = machine.findings.front();
    lines.push_back(missing.text + " No driver package can be found, so no sensor is listed. " + missing.advice);
    return lines;
  }
  // An empty root (a new user's) has no driver packages: say how to get the
  // demo machine rather than show an empty list without a word.
  auto installed = [](const SensorDriver* driver) {
    return driver != nullptr && (driver->kernelDriverFile().found != 0 || driver->libraryFile().found != 0);
  };
  const bool anyPackage =
      installed(dialog.superIoDriver()) || installed(dialog.usbDriver()) || installed(dialog.parallelDriver());
  for (const Finding& finding : machine.findings) {
    if (finding.code == "registry-store-missing" && !anyPackage) {
      lines.push_back("No driver package is installed in the machine root " + machine.state.root +
                      ", so no sensor is listed. " + finding.advice);
    }
  }
  for (const StartupCalibration& attempt : dialog.startupCalibrations()) {
    // A row without a sensor has nothing to calibrate; the count says so.
    if (attempt.calibrated || !attempt.answered) continue;
    lines.push_back("The start-up pass could not calibrate " + rowText(dialog, attempt.row) + ": " + attempt.failure +
                    ". Until it is calibrated its Test shows an uncalibrated image.");
  }
  const SensorDriver* superIo = dialog.superIoDriver();
  const bool superIoInstalled =
      superIo != nullptr && (superIo->kernelDriverFile().found != 0 || superIo->libraryFile().found != 0);
  if (superIoInstalled && dialog.superIoDeviceCount() == 0 && dialog.defaultRow() != kSuperIoRow) {
    lines.push_back("The Super I/O sensor did not answer, so the dialog chose " + rowText(dialog, dialog.defaultRow()) +
                    " instead.");
  }
  return lines;
}

}  // namespace sn
