// Why a sensor is missing or failing: a diagnosis of the machine root and of
// every attachment kind, read from the records that discovery, the binding
// and the count left while they built a sensor table (never a second
// search), plus what only the platform can tell (whether the port driver's
// device is served, how the registry store can be used).
//
// diagnoseMachine builds that table afresh, as `sndiag-cli doctor` does, so
// the report is of the moment it is made; the dialog adds what only it
// knows (its own open sensor, its start-up pass) in a section of its own.
//
// Every finding carries a stable reason code that scripts branch on, a text
// that says what was found and, where it explains a missing or failing
// sensor, advice in a technician's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/port_driver_settings.h"
#include "diag/binding_record.h"
#include "diag/discovery.h"
#include "platform/devices.h"
#include "platform/machine.h"

namespace sn {

class DiagnosticDialog;
class SensorDriver;
enum class FailedStep;

enum class Severity {
  Info,     // a fact worth knowing; nothing is wrong
  Warning,  // works, but not as configured or not as expected
  Problem,  // explains a missing or failing sensor, or a store that cannot work
};
const char* severityName(Severity severity);  // "info", "warning", "problem"

struct Finding {
  std::string code;  // stable reason code, e.g. "port-driver-stale"
  Severity severity = Severity::Info;
  std::string text;
  std::string advice;  // empty when there is nothing to do
};

// The machine root, checked before anything else.
struct MachineCheck {
  platform::MachineRootState state;
  std::string windows;  // the release machine.conf names, "2000" by default
  std::vector<Finding> findings;
  // A root that does not exist cannot be diagnosed further.
  bool rootExists() const { return state.exists; }
  // A machine.conf that is there but no configuration (a FIFO, a directory,
  // a file far too large): the programs refuse to guess the machine.
  bool configUnusable() const { return state.exists && !state.configProblem.empty(); }
  bool hasProblem() const;
};
MachineCheck checkMachine();

struct DriverFileReport {
  const char* role = "";  // "kernel driver" or "driver library"
  DriverFileInfo file;
  DriverFileSearch search;
};

// Where SNPORT reaches its port driver, from the Drivers key through the
// same reader SNPORT uses, and what serves that device now.
struct PortDriverReport {
  bool settingsAvailable = false;  // sioDrv read
  std::string sioDrv;
  PortDriverLocation location;
  std::uint32_t portBase = kDefaultPortBase;
  bool portBaseFromRegistry = false;  // sioAddress read
  std::optional<platform::DeviceProbe> probe;  // only probed when no sensor answered
};

// What is stored for one listed sensor.
enum class StoredCalibration { Complete, Partial, None };
const char* storedCalibrationName(StoredCalibration stored);  // "complete", "partial", "none"

struct SensorReport {
  int row = 0;
  std::string entry;  // the list's text
  int deviceIndex = 0;
  bool answered = false;  // counted at start-up
  bool inUse = false;     // another program held it when it was counted
  std::int64_t holderPid = 0;  // that program, 0 when not known
  bool lockUnusable = false;   // its device lock could not be taken when it was counted
  bool heldHere = false;  // this program has it open (the dialog), so it was not opened to count it
  StoredCalibration calibration = StoredCalibration::None;
  std::vector<std::string> storedValues;   // names of the values present
  bool backgroundFileExists = false;
  // What the newest recorded calibration moved from the median of the
  // earlier ones beyond the machine's drift limits; empty when nothing did.
  std::string drift;
};

struct OpenReport {
  CountedOpen open;
  std::string text;  // the driver's text for a failed open, empty if none
};

struct KindReport {
  SensorKind kind = 0;
  const char* key = "";   // "parallel", "usb", "superio"
  const char* name = "";  // "parallel-port", "USB", "Super I/O"
  bool offered = true;    // USB is not offered on Windows NT 4
  bool packageInstalled = false;  // at least one of its two files was found
  std::int32_t initError = 0;
  DriverFileReport kernelDriver;
  DriverFileReport library;
  bool libraryLoaded = false;
  std::string loadError;
  // The file the loader mapped (drive path) and its version; empty when the
  // library did not load or the loader does not say.
  std::string loadedFile;
  std::string loadedVersion;
  std::vector<std::string> missingEntryPoints;
  std::vector<std::string> missingOptionalEntryPoints;
  std::uint32_t deviceCount = 0;
  std::vector<OpenReport> opens;
  std::optional<PortDriverReport> portDriver;  // Super I/O with its package only
  std::optional<DmaProbeRecord> dmaProbe;      // parallel only
  std::vector<SensorReport> sensors;
  std::vector<Finding> findings;

  // The first problem's finding, the short reason of a kind without sensors.
  const Finding* firstProblem() const;
};

struct Diagnosis {
  MachineCheck machine;
  OsFamily osFamily = 0;
  std::vector<KindReport> kinds;  // parallel, USB, Super I/O: the order they are built
  int defaultRow = 0;
  std::string defaultEntry;
  std::vector<Finding> selection;  // why the default row is not the preferred one
  // What only the running dialog knows: its own open sensor and its
  // start-up pass (scope "dialog"); empty for the console's doctor.
  std::vector<Finding> dialog;

  // Every kind with an installed package reaches a sensor without a
  // problem, at least one is installed, and the machine root has no problem.
  bool healthy() const;
  const KindReport* kindReport(SensorKind kind) const;
};

// REQUIRES: the dialog built its sensor table and filled its controls;
// `entries` are the list's texts in row order.
Diagnosis diagnose(DiagnosticDialog& dialog, const std::vector<std::string>& entries, MachineCheck machine);

// The doctor's diagnosis, made now: the machine root, then a sensor table
// built afresh (discovery, loads, counts; no sensor is kept open) and
// diagnosed. A device this program holds is counted without an open. When
// the machine root does not exist, only `machine` is filled.
Diagnosis diagnoseMachine();

// The Diagnosis window's report beside a running dialog: diagnoseMachine,
// plus the dialog's own findings: its open sensor reported from its own
// handle (in use by this program; gone since it was opened), an open at
// selection that failed, and what its start-up pass could not calibrate.
// The dialog's findings are taken before the fresh count.
Diagnosis diagnoseBesideDialog(const DiagnosticDialog& dialog);
// Only the dialog's own findings (the "dialog" scope of the above).
std::vector<Finding> dialogFindings(const DiagnosticDialog& dialog);

// The whole report as the doctor command and the Diagnosis window show it.
// Without `verbose`, the search trails, the open results and the notes that
// need no action (optional entry points, the DMA probe) are left out.
std::string diagnosisText(const Diagnosis& diagnosis, bool verbose = false);
std::string machineCheckText(const MachineCheck& machine);
// A file's version words as "1.0.0.8".
std::string versionText(const platform::FixedFileInfo& info);

// The likely cause of `step` failing with `code` on the dialog's selected
// row, with what to do, looked at now: that row and that step only (the
// machine root, the row's library, its port driver, who holds the device,
// the store). Ends with how to reopen the sensor when its open failed or it
// went away. Empty when nothing is known.
std::string likelyCauseOfFailure(const DiagnosticDialog& dialog, FailedStep step, std::int32_t code);

}  // namespace sn
