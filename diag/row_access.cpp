#include "diag/row_access.h"

namespace sn {

std::optional<SensorAccess> rowRefusal(const DiagnosticDialog& dialog, int row) {
  const SensorEntry& entry = dialog.sensorTable()[row];
  const SensorDriver& driver = *entry.driver;
  SensorAccess access;
  if (row == dialog.selectedRow()) {
    if (driver.checkOpen() == 0) return std::nullopt;
    access = driver.lastOpenAccess();
  } else {
    access = driver.countedAccess(entry.deviceIndex);
  }
  if (access.availability == SensorAvailability::kInUse || access.availability == SensorAvailability::kLockUnusable) {
    return access;
  }
  return std::nullopt;
}

}  // namespace sn
