// The console's diagnosis: `sndiag-cli doctor`, the machine-root check every
// command makes first, and the diagnosis as JSON.
#pragma once

#include "diag/diagnosis.h"
#include "tools/sndiag-cli/json_writer.h"

namespace sn::cli {

// Exit status of doctor and of a command pointed at a root that does not exist.
constexpr int kExitDoctorHealthy = 0;
constexpr int kExitDoctorProblems = 1;
constexpr int kExitNoMachineRoot = 2;

// The doctor command: start-up up to the filled sensor list (no sensor is
// kept open), then the whole diagnosis; the dialog's Diagnosis window runs
// the same (diagnoseMachine). 0 when every kind with an installed package
// reaches a sensor (and the root is sound), 1 otherwise, 2 when the machine
// root does not exist. `verbose`: the text with the search trails, every
// open's result and the notes that need no action.
int runDoctor(bool json, bool verbose = false);

// When the machine root does not exist: says so (text on standard error, or
// the JSON object of `command` on standard output) and gives 2. -1 when the
// root exists and the command may go on.
int refuseMissingRoot(const MachineCheck& machine, const char* command, bool json);

void writeFindings(JsonWriter& json, const std::vector<Finding>& findings);
void writeMachineCheck(JsonWriter& json, const MachineCheck& machine);
void writeDiagnosis(JsonWriter& json, const Diagnosis& diagnosis);

}  // namespace sn::cli
