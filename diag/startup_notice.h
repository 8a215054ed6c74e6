// The notice the dialog shows once after its start-up when something keeps
// it from working as the technician expects: no machine root, a sensor the
// start-up pass could not calibrate, or a default row that is not the Super
// I/O sensor because that sensor did not answer. Diagnosis... says why.
#pragma once

#include <string>
#include <vector>

#include "diag/diagnosis.h"

namespace sn {

// The registry value that turns the notice off: REG_DWORD 0 under
// HKLM\<kDialogSettingsKey>. Any other value, or none, leaves it on.
constexpr const char* kDialogSettingsKey = "System\\CurrentControlSet\\Services\\Talpenic\\Dialog";
constexpr const char* kStartupNoticeValue = "StartupNotice";
bool startupNoticeEnabled();

// One line per thing found, in the order above; empty when there is nothing
// to say. REQUIRES: the dialog's start-up (onInitDialog) has run.
std::vector<std::string> startupNoticeLines(const DiagnosticDialog& dialog, const MachineCheck& machine);

}  // namespace sn
