// Whether a sensor-table row's sensor was refused to this program, from
// what its driver said when it refused: the selected row's failed open says
// so for itself, every other row's open during the count. Nobody is asked
// after the fact.
#pragma once

#include <optional>

#include "diag/dialog.h"

namespace sn {

// kInUse (with the holder its driver named) or kLockUnusable; nothing when
// the row's sensor was not refused: it is open, it opened during the count,
// or it did not answer. REQUIRES: row is a listed row.
std::optional<SensorAccess> rowRefusal(const DiagnosticDialog& dialog, int row);

}  // namespace sn
