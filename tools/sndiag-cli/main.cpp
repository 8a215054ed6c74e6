// sndiag-cli: the diagnostics dialog on the console. It runs the same
// DiagnosticDialog core as the windowed program, with a ConsoleView in place
// of the windows: the same start-up, handlers, registry values, files and
// texts. Only `calibrate` writes calibration values.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/hwsetting.h"
#include "diag/dialog.h"
#include "diag/analysis_limits.h"
#include "tools/sndiag-cli/analysis_report.h"
#include "platform/termination.h"
#include "tools/sndiag-cli/console_view.h"
#include "tools/sndiag-cli/doctor.h"
#include "tools/sndiag-cli/image_files.h"
#include "tools/sndiag-cli/json_writer.h"

namespace sn::cli {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Ended by Ctrl-C (SIGINT) or SIGHUP, and by SIGTERM.
constexpr int kExitInterrupted = 130;
constexpr int kExitTerminated = 143;

constexpr const char* kUsage = R"(NAME
    sndiag-cli - fingerprint sensor diagnostics on the console

SYNOPSIS
    sndiag-cli list [--json]
    sndiag-cli files [--sensor ROW] [--json]
    sndiag-cli id [--sensor ROW] [--json]
    sndiag-cli test [--sensor ROW] [--save FILE] [--json]
    sndiag-cli calibrate [--sensor ROW] [--yes] [--json]
    sndiag-cli calibrate --missing [--json]
    sndiag-cli stored [--sensor ROW] [--json]
    sndiag-cli doctor [--verbose] [--json]
    sndiag-cli check [--sensor ROW] [--blank-only] [--json]
    sndiag-cli analyse FILE [--overlay FILE.png] [--json]
    sndiag-cli --help

DESCRIPTION
    The diagnostics dialog without its window: every command starts up as
    the dialog does (finds the installed driver packages, lists the sensors
    they reach, opens the default sensor) and then runs one of the dialog's
    buttons. Boxes the dialog would show go to standard error as
    "Caption: text".

COMMANDS
    list       The sensor list: row, entry text, kind, device index and
               open state of every row, the USB and parallel-port counts
               and the row the dialog selects by default. A sensor that
               another program has open is "in use", with that program's
               process id where it is known.
    files      The Driver Files report of the sensor's two driver files.
    id         The sensor's product identification.
    test       The functional test: reset, capture one image, verdict.
               Each change of the status panel is printed as it happens.
    calibrate  The Calibration button: asks the dialog's questions on the
               terminal, searches the discharge values and stores them with
               the background image. With --missing, the start-up pass
               instead: every listed sensor without stored calibration is
               calibrated without questions.
    stored     The calibration values stored for the sensor: OptimalDT,
               OptimalDC, OneToOneDT, OneToOneDC, BackgroundImage.
    doctor     Why a sensor is missing or failing: the machine root, then
               for each attachment kind the driver files looked for and
               where, the library load, missing entry points, the devices
               that answered, the Super I/O port driver's device and port
               base, the parallel port's DMA probe, and the stored
               calibration of every listed sensor. Each finding has a
               stable reason code and, where something is wrong, what to
               do. Opens no sensor. --verbose adds where each file was
               looked for, each open's result and notes that need no action
               (optional entry points, the DMA probe).
    check      A full check of the sensor: asks to lift the finger and
               analyses two blank captures (nothing on the sensor,
               background level, uniformity, defect pixels, rows and
               columns, temporal noise), analyses the stored background,
               then asks to place a finger and analyses its capture (finger
               present, coverage, contrast, dynamic range, ridge clarity,
               spacing, quality). Each check is printed with its figure and
               limit. On a terminal it waits for Enter before each step.
               See docs/image-analysis.md.
    analyse    Analyses a saved image (PGM, PNG, TIFF or 8-bit BMP): the
               empty-sensor checks when no finger is on it, else the finger
               checks.

    test also prints the analysis of its image after the verdict; its exit
    status stays that of the functional test.

    list also gives a short reason for every kind without sensors and
    every unavailable row, and says why the default row is not the Super
    I/O sensor; a failing test or calibrate adds a line with the likely
    cause.

    Only calibrate stores calibration values. Every start-up, as the
    dialog's, lets the parallel-port package probe its DMA channel on
    Windows NT 4 and 2000, which sets the port's DMA values.

OPTIONS
    --sensor ROW  Selects list row ROW (see list) instead of the default
                  row, as choosing it in the dialog's list does.
    --save FILE   With test: saves the captured image when the test passed;
                  .tif/.tiff through SNIMAGE.dll as the dialog's Save Image,
                  .png or .pgm as 8-bit grey.
    --yes         With calibrate: answers every question with its first
                  button (Yes, Start). Required when standard input is not
                  a terminal.
    --missing     With calibrate: the start-up calibration pass.
    --blank-only  With check: only the empty-sensor steps, no finger.
    --overlay FILE.png
                  With analyse: writes the image with defect pixels, rows
                  and columns in red and the finger area tinted blue.
    --json        Prints one JSON object with the command's result instead
                  of text.
    --help        Shows this text.

EXIT STATUS
    0   success; the test passed; the calibration is done; doctor: every
        kind with an installed driver package reaches a sensor; check,
        analyse: every check passed
    1   the operation or the test failed, or it was cancelled, or the
        sensor is in use by another program (a sensor belongs to one
        program at a time); doctor: a sensor is missing, no package is
        installed, or the machine root needs attention
    2   bad usage, or the machine root does not exist
    130 ended by Ctrl-C (SIGINT) or SIGHUP
    143 ended by SIGTERM

SIGNALS
    Ctrl-C, SIGTERM and SIGHUP end the command cleanly: the driver call in
    progress (at most one whole image) completes, no further request goes
    to the sensor but its close-down, and the console says "Cancelled.".
    A calibration that has not begun to store its results stores nothing;
    one that has begun completes its store first.

ENVIRONMENT
    SN_MACHINE   The machine root; default
                 ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine.

FILES
    $SN_MACHINE/registry.db   the registry: the Drivers key names the
                              driver files, HWSetting holds calibration
    $SN_MACHINE/drive_c/WINDOWS/Talpenic/*.bmp   background images
    $SN_MACHINE/dev/          the sensors' port-driver sockets
)";

enum class Command { List, Files, Id, Test, Calibrate, Stored, Doctor, Check, Analyse };

struct Options {
  Command command = Command::List;
  std::optional<int> row;
  std::optional<std::string> savePath;
  bool yes = false;
  bool missing = false;
  bool json = false;
  bool blankOnly = false;
  bool verbose = false;                // doctor
  std::optional<std::string> file;     // analyse
  std::optional<std::string> overlay;  // analyse
};

enum class SaveFormat { Tiff, Png, Pgm };

int usageError(const std::string& message) {
  std::cerr << "sndiag-cli: " << message << "\nTry 'sndiag-cli --help'." << std::endl;
  return kExitUsage;
}

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  return strncasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str(), suffix.size()) == 0;
}

std::optional<SaveFormat> saveFormat(const std::string& path) {
  if (endsWithIgnoringCase(path, ".tif") || endsWithIgnoringCase(path, ".tiff")) return SaveFormat::Tiff;
  if (endsWithIgnoringCase(path, ".png")) return SaveFormat::Png;
  if (endsWithIgnoringCase(path, ".pgm")) return SaveFormat::Pgm;
  return std::nullopt;
}

// Parses the command line; a usage error's exit code when it is not valid.
std::optional<int> parse(int argc, char** argv, Options& options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitSuccess;
    }
  }
  if (args.empty()) return usageError("a command is required: list, files, id, test, calibrate, stored, doctor, check or analyse.");
  const std::string& command = args[0];
  if (command == "list") options.command = Command::List;
  else if (command == "files") options.command = Command::Files;
  else if (command == "id") options.command = Command::Id;
  else if (command == "test") options.command = Command::Test;
  else if (command == "calibrate") options.command = Command::Calibrate;
  else if (command == "stored") options.command = Command::Stored;
  else if (command == "doctor") options.command = Command::Doctor;
  else if (command == "check") options.command = Command::Check;
  else if (command == "analyse") options.command = Command::Analyse;
  else return usageError("unknown command '" + command + "'.");

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--verbose" && options.command == Command::Doctor) {
      options.verbose = true;
    } else if (arg == "--blank-only" && options.command == Command::Check) {
      options.blankOnly = true;
    } else if (arg == "--overlay" && options.command == Command::Analyse) {
      if (!hasValue) return usageError("--overlay needs a file name.");
      options.overlay = args[++i];
      if (!endsWithIgnoringCase(*options.overlay, ".png")) {
        return usageError("--overlay " + *options.overlay + ": the file name must end in .png.");
      }
    } else if (options.command == Command::Analyse && !options.file && !arg.starts_with("--")) {
      options.file = arg;
    } else if (arg == "--sensor" && options.command != Command::List && options.command != Command::Doctor &&
               options.command != Command::Analyse) {
      if (!hasValue) return usageError("--sensor needs a row number.");
      const std::string& value = args[++i];
      char* end = nullptr;
      const long row = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || row < 0 || row >= kSensorTableRows) {
        return usageError("--sensor " + value + ": not a row number.");
      }
      options.row = static_cast<int>(row);
    } else if (arg == "--save" && options.command == Command::Test) {
      if (!hasValue) return usageError("--save needs a file name.");
      options.savePath = args[++i];
      if (!saveFormat(*options.savePath)) {
        return usageError("--save " + *options.savePath + ": the file name must end in .tif, .tiff, .png or .pgm.");
      }
    } else if (arg == "--yes" && options.command == Command::Calibrate) {
      options.yes = true;
    } else if (arg == "--missing" && options.command == Command::Calibrate) {
      options.missing = true;
    } else {
      return usageError("'" + arg + "' is not an option of " + command + ".");
    }
  }
  if (options.command == Command::Analyse && !options.file) return usageError("analyse needs an image file.");
  if (options.missing && (options.row || options.yes)) {
    return usageError("calibrate --missing calibrates every listed sensor and asks nothing; "
                      "it takes no --sensor or --yes.");
  }
  if (options.command == Command::Calibrate && !options.missing && !options.yes && !isatty(STDIN_FILENO)) {
    return usageError("calibrate asks questions, but standard input is not a terminal; "
                      "give --yes to answer them with Yes and Start.");
  }
  return std::nullopt;
}

const char* commandName(Command command) {
  switch (command) {
    case Command::List: return "list";
    case Command::Files: return "files";
    case Command::Id: return "id";
    case Command::Test: return "test";
    case Command::Calibrate: return "calibrate";
    case Command::Stored: return "stored";
    case Command::Doctor: return "doctor";
    case Command::Check: return "check";
    case Command::Analyse: return "analyse";
  }
  return "";
}

const char* kindName(SensorKind kind) {
  switch (kind) {
    case kParallelKind: return "parallel";
    case kSuperIoKind: return "superio";
    default: return "usb";
  }
}

// What is stored for one device; missing values stay empty.
struct StoredValues {
  std::optional<std::uint32_t> optimalDT, optimalDC, oneToOneDT, oneToOneDC;
  std::optional<std::string> backgroundImage;
};

// One whole calibration, as the dialog and the driver library read it.
StoredValues readStored(SensorKind kind, int deviceIndex) {
  const CalibrationRecord stored = readStoredCalibration(kind, deviceIndex, false);
  return {stored.optimalDT, stored.optimalDC, stored.oneToOneDT, stored.oneToOneDC, stored.backgroundImage};
}

bool isCalibrated(const StoredValues& stored) { return stored.optimalDT && stored.optimalDC; }

void printStored(const StoredValues& stored) {
  const auto line = [](const char* name, const std::optional<std::uint32_t>& value) {
    std::cout << "  " << name << ": " << (value ? std::to_string(*value) : "(not stored)") << "\n";
  };
  line("OptimalDT", stored.optimalDT);
  line("OptimalDC", stored.optimalDC);
  line("OneToOneDT", stored.oneToOneDT);
  line("OneToOneDC", stored.oneToOneDC);
  std::cout << "  BackgroundImage: " << stored.backgroundImage.value_or("(not stored)") << std::endl;
}

void writeStored(JsonWriter& json, const StoredValues& stored) {
  json.beginObject();
  json.member("OptimalDT", stored.optimalDT).member("OptimalDC", stored.optimalDC);
  json.member("OneToOneDT", stored.oneToOneDT).member("OneToOneDC", stored.oneToOneDC);
  json.member("BackgroundImage", stored.backgroundImage);
  json.endObject();
}

void writePanels(JsonWriter& json, const std::vector<StatusPanelDrawing>& panels) {
  json.beginArray();
  for (const StatusPanelDrawing& panel : panels) {
    json.beginObject().key("message").value(panel.message).key("lights").beginObject();
    for (const StatusLight& light : panel.lights) json.key(lightName(light.controlId)).value(lightColourName(light.colour));
    json.endObject().key("mode").value(panel.modeText).endObject();
  }
  json.endArray();
}

void writeBoxes(JsonWriter& json, const std::vector<ShownBox>& boxes) {
  json.beginArray();
  for (const ShownBox& box : boxes) json.beginObject().key("caption").value(box.caption).key("text").value(box.text).endObject();
  json.endArray();
}

// A row's state as the list shows it: only the selected row's sensor is
// open; a driver whose package did not load makes every one of its rows
// unavailable; a sensor that another program holds is in use.
struct RowState {
  std::string status;  // "open", "closed", "not open", "unavailable", "in use"
  std::int32_t code = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> holderPid;  // in use: the holding process, when known
};

// Whether another program holds the row's sensor now; the selected row's
// failed open says so for itself.
std::optional<SensorAccess> rowInUse(const DiagnosticDialog& dialog, int row) {
  const SensorEntry& entry = dialog.sensorTable()[row];
  SensorDriver& driver = *entry.driver;
  if (row == dialog.selectedRow() && driver.checkOpen() != 0 &&
      driver.lastOpenAccess().availability == SensorAvailability::kInUse) {
    return driver.lastOpenAccess();
  }
  const platform::LockHolder holder = driver.deviceHolder(entry.deviceIndex);
  if (!holder.held || holder.thisProcess) return std::nullopt;
  return SensorAccess{SensorAvailability::kInUse, holder.pid};
}

RowState rowState(const DiagnosticDialog& dialog, int row) {
  SensorDriver& driver = *dialog.sensorTable()[row].driver;
  RowState state;
  if (driver.initError() != kAppErrorNone) {
    state.status = "unavailable";
    state.code = driver.initError();
  } else if (const std::optional<SensorAccess> inUse = rowInUse(dialog, row)) {
    state.status = "in use";
    if (row == dialog.selectedRow()) state.code = driver.checkOpen();
    if (inUse->holderPid != 0) state.holderPid = inUse->holderPid;
  } else if (row != dialog.selectedRow()) {
    state.status = "closed";
  } else {
    state.code = driver.checkOpen();
    state.status = state.code == 0 ? "open" : "not open";
  }
  if (state.code != 0) {
    if (const char* text = driver.errorText(state.code)) state.error = text;
  }
  return state;
}

// "The sensor is in use by another program (process 1234)."
std::string inUseMessage(std::int64_t holderPid) {
  std::string text = "The sensor is in use by another program";
  if (holderPid != 0) text += " (process " + std::to_string(holderPid) + ")";
  return text + ".";
}

class Session {
 public:
  Session(const Options& options, MachineCheck machine)
      : options_(options), machine_(std::move(machine)), view_(std::cout, std::cerr, std::cin) {
    view_.printAnswers = !options.json;
    json_.beginObject().key("command").value(commandName(options.command));
  }

  // The command's exit status, or the one of a program ended by a signal:
  // the requests stop at the next one, the sensor is closed as the session
  // ends, and nothing but "Cancelled." is said.
  int run() {
    const int exitCode = runCommand();
    if (const int signal = platform::terminationSignal(); signal != 0) {
      std::cout << std::flush;
      std::cerr << "Cancelled." << std::endl;
      return signal == SIGTERM ? kExitTerminated : kExitInterrupted;
    }
    return exitCode;
  }

 private:
  int runCommand() {
    if (options_.command == Command::Calibrate && options_.missing) return calibrateMissing();
    startUp();
    if (options_.row) {
      const int listed = dialog_.listedRows();
      if (*options_.row >= listed) {
        return usageError("--sensor " + std::to_string(*options_.row) + ": the list has rows 0 to " +
                          std::to_string(listed - 1) + ".");
      }
      view_.selection = *options_.row;
      dialog_.onSelectionChange();
    }
    if (ending()) return kExitFailed;
    if (std::optional<int> exitCode = refuseSensorInUse()) return *exitCode;
    switch (options_.command) {
      case Command::List: return list();
      case Command::Files: return report(&DiagnosticDialog::onDriverFiles, kDriverFilesCaption);
      case Command::Id: return report(&DiagnosticDialog::onProductId, kProductIdCaption);
      case Command::Test: return test();
      case Command::Calibrate: return calibrate();
      case Command::Stored: return stored();
      case Command::Doctor: return runDoctor(options_.json, options_.verbose);
      case Command::Check: return check();
      case Command::Analyse: break;
    }
    return kExitFailed;
  }

 private:
  // A signal ended the program: run() says so instead of the command's report.
  static bool ending() { return platform::terminationSignal() != 0; }

  // The commands that work on the sensor itself end at once when another
  // program has it: the dialog would fail their first request anyway.
  std::optional<int> refuseSensorInUse() {
    const bool usesSensor = options_.command == Command::Id || options_.command == Command::Test ||
                            options_.command == Command::Calibrate;
    if (!usesSensor) return std::nullopt;
    const std::optional<SensorAccess> inUse = rowInUse(dialog_, dialog_.selectedRow());
    if (!inUse) return std::nullopt;
    const std::string message = inUseMessage(inUse->holderPid);
    std::cerr << "sndiag-cli: " << message << std::endl;
    writeSelection();
    json_.key("inUse").value(true).key("holderPid");
    if (inUse->holderPid != 0) json_.value(inUse->holderPid); else json_.null();
    json_.key("error").value(message);
    return finish(kExitFailed);
  }

  // The dialog's start-up up to the opened default sensor; the calibration
  // pass belongs to `calibrate --missing` only.
  void startUp() {
    dialog_.buildSensorTable();
    dialog_.fillSensorControls();
    defaultRow_ = dialog_.selectedRow();
    dialog_.selectSensor(true);
  }

  std::string rowText(int row) const {
    return row >= 0 && row < static_cast<int>(view_.sensorEntries.size()) ? view_.sensorEntries[row] : "";
  }

  // The selected row, its entry and device, into the JSON object.
  void writeSelection() {
    const int row = dialog_.selectedRow();
    const SensorEntry& entry = dialog_.sensorTable()[row];
    json_.key("row").value(std::int64_t{row}).key("sensor").value(rowText(row));
    json_.key("kind").value(std::int64_t{entry.driver->kind()}).key("deviceIndex").value(std::int64_t{entry.deviceIndex});
  }

  void printSelection() {
    if (!options_.json) std::cout << "Sensor: row " << dialog_.selectedRow() << ", " << rowText(dialog_.selectedRow()) << "\n";
  }

  int finish(int exitCode) {
    json_.key("boxes");
    writeBoxes(json_, view_.boxes);
    json_.key("exitCode").value(std::int64_t{exitCode}).endObject();
    if (options_.json) std::cout << json_.text() << std::endl;
    return exitCode;
  }

  int list() {
    const int rows = dialog_.listedRows();
    const std::string usbCount = view_.controlTexts[control_id::kUsbCount];
    const std::string parallelCount = view_.controlTexts[control_id::kParallelCount];
    if (!options_.json) {
      std::cout << "Row  Sensor                          Kind      Device  State\n";
      for (int row = 0; row < rows; ++row) {
        const SensorEntry& entry = dialog_.sensorTable()[row];
        const RowState state = rowState(dialog_, row);
        char line[160];
        std::snprintf(line, sizeof line, "%-4d %-31s %-9s %-7u %s", row, rowText(row).c_str(),
                      kindName(entry.driver->kind()), static_cast<unsigned>(entry.deviceIndex), state.status.c_str());
        std::cout << line;
        if (state.holderPid) std::cout << " (process " << *state.holderPid << ")";
        if (state.code != 0) std::cout << " (code " << state.code << ")";
        std::cout << "\n";
        if (state.error) std::cout << "     " << boxLine({kErrorCaption, *state.error}, "     ") << "\n";
        if (const Finding* reason = rowReason(row)) std::cout << "     Reason: " << reason->text << "\n";
      }
      if (!usbCount.empty()) std::cout << usbCount << "\n";
      std::cout << parallelCount << "\n";
      std::cout << "Default row: " << defaultRow_ << " (" << rowText(defaultRow_) << ")" << std::endl;
      for (const Finding& finding : diagnosis().selection) std::cout << "     " << finding.text << "\n";
      std::cout << std::flush;
    }
    json_.key("rows").beginArray();
    for (int row = 0; row < rows; ++row) {
      const SensorEntry& entry = dialog_.sensorTable()[row];
      const RowState state = rowState(dialog_, row);
      json_.beginObject().key("row").value(std::int64_t{row}).key("text").value(rowText(row));
      json_.key("kind").value(std::int64_t{entry.driver->kind()}).key("kindName").value(kindName(entry.driver->kind()));
      json_.key("deviceIndex").value(std::int64_t{entry.deviceIndex}).key("status").value(state.status);
      json_.key("code").value(std::int64_t{state.code}).member("error", state.error);
      json_.key("reason");
      writeReason(rowReason(row));
      json_.key("inUse").value(state.status == "in use").key("holderPid");
      if (state.holderPid) json_.value(*state.holderPid); else json_.null();
      json_.endObject();
    }
    json_.endArray();
    json_.key("kinds").beginArray();
    for (const KindReport& kind : diagnosis().kinds) {
      json_.beginObject().key("kind").value(std::int64_t{kind.kind}).key("kindName").value(kind.key);
      json_.key("deviceCount").value(std::int64_t{kind.deviceCount}).key("reason");
      writeReason(kind.deviceCount == 0 ? kind.firstProblem() : nullptr);
      json_.endObject();
    }
    json_.endArray().key("defaultRowReason");
    writeReason(diagnosis().selection.empty() ? nullptr : &diagnosis().selection.front());
    json_.key("usbDevices").value(std::int64_t{dialog_.usbDeviceCount()});
    json_.key("parallelDevices").value(std::int64_t{dialog_.parallelDeviceCount()});
    json_.key("superIoDevices").value(std::int64_t{dialog_.superIoDeviceCount()});
    json_.key("usbCountText").value(usbCount).key("parallelCountText").value(parallelCount);
    json_.key("defaultRow").value(std::int64_t{defaultRow_});
    return finish(kExitSuccess);
  }

  // Why a row has no sensor: its kind's first problem, for a row whose
  // device did not answer at start-up (every row of an unavailable kind).
  const Finding* rowReason(int row) {
    const SensorEntry& entry = dialog_.sensorTable()[row];
    if (entry.deviceIndex < entry.driver->deviceCount()) return nullptr;
    const KindReport* kind = diagnosis().kindReport(entry.driver->kind());
    return kind != nullptr ? kind->firstProblem() : nullptr;
  }

  void writeReason(const Finding* reason) {
    if (reason == nullptr) {
      json_.null();
      return;
    }
    json_.beginObject().key("code").value(reason->code).key("text").value(reason->text);
    json_.member("advice", reason->advice.empty() ? std::nullopt : std::optional(reason->advice)).endObject();
  }

  // Driver Files or Product ID: the box with the report's caption is the
  // result; anything else the handler showed is an error.
  int report(void (DiagnosticDialog::*handler)(), const char* caption) {
    view_.reportCaptions = {caption};
    (dialog_.*handler)();
    if (ending()) return kExitFailed;
    writeSelection();
    std::optional<std::string> text;
    for (const ShownBox& box : view_.boxes) {
      if (box.caption == caption) text = box.text;
    }
    json_.key("caption").value(caption).member("text", text);
    if (!options_.json) {
      printSelection();
      if (text) std::cout << caption << ":\n" << *text << std::endl;
    }
    if (!text && view_.boxes.empty()) {
      std::cerr << "sndiag-cli: the driver reported a failure without a text." << std::endl;
    }
    return finish(text ? kExitSuccess : kExitFailed);
  }

  int test() {
    printSelection();
    view_.recordPanels = true;
    view_.printPanels = !options_.json;
    dialog_.onTest();
    view_.printPanels = false;
    if (ending()) return kExitFailed;
    const bool passed = dialog_.statusState() == kStatusTestPassed;
    writeSelection();
    json_.key("panels");
    writePanels(json_, view_.panels);
    json_.key("passed").value(passed).key("status").value(dialog_.statusText());
    if (!options_.json) std::cout << "Verdict: " << (passed ? "passed" : "failed") << std::endl;
    if (!passed) reportLikelyCause();

    bool saved = false;
    if (options_.savePath) {
      if (passed) {
        saved = saveImage(*options_.savePath);
        if (saved && !options_.json) std::cout << "Image saved to " << *options_.savePath << std::endl;
      } else {
        std::cerr << "sndiag-cli: no image was captured; " << *options_.savePath << " was not written." << std::endl;
      }
      json_.key("savedTo");
      if (saved) json_.value(*options_.savePath); else json_.null();
    }
    // The analysis stands beside the verdict; the exit status stays the test's.
    if (passed) {
      const FingerprintBitmap& image = *dialog_.image();
      const ImageAnalysis analysis =
          analyseImage({image.pixels(), image.width(), image.height()}, loadAnalysisLimits());
      if (!options_.json) printAnalysis(std::cout, "Image analysis:", analysis);
      json_.key("analysis");
      writeAnalysis(json_, analysis);
    }
    return finish(passed && (saved || !options_.savePath) ? kExitSuccess : kExitFailed);
  }

  // TIFF through the dialog's Save Image handler (its chooser answered with
  // the path); PNG and PGM from the same pixels.
  bool saveImage(const std::string& path) {
    const SaveFormat format = *saveFormat(path);
    if (format == SaveFormat::Tiff) {
      const std::size_t boxesBefore = view_.boxes.size();
      view_.savePath = path;
      dialog_.onSaveImage();
      return view_.boxes.size() == boxesBefore;
    }
    const FingerprintBitmap& image = *dialog_.image();
    const auto width = static_cast<std::uint32_t>(image.width());
    const auto height = static_cast<std::uint32_t>(image.height());
    const std::vector<std::uint8_t> bytes = format == SaveFormat::Png ? encodePng(image.pixels(), width, height)
                                                                      : encodePgm(image.pixels(), width, height);
    if (writeFileWhole(path, bytes)) return true;
    view_.messageBox("The image could not be saved as " + path + ".", kSaveImageErrorCaption);
    return false;
  }

  int calibrate() {
    printSelection();
    view_.recordPanels = true;
    view_.printPanels = !options_.json;
    view_.assumeYes = options_.yes;
    dialog_.onCalibrate();
    view_.printPanels = false;
    if (ending()) return kExitFailed;
    const bool calibrated = dialog_.statusState() == kStatusCalibrated;
    const bool declined = !view_.prompts.empty() && !view_.prompts.back().accepted;
    writeSelection();
    json_.key("prompts").beginArray();
    for (const AnsweredPrompt& prompt : view_.prompts) {
      json_.beginObject().key("message").value(prompt.texts.message);
      json_.key("answer").value(buttonText(prompt.accepted ? prompt.texts.acceptCaption : prompt.texts.declineCaption));
      json_.endObject();
    }
    json_.endArray().key("panels");
    writePanels(json_, view_.panels);
    json_.key("calibrated").value(calibrated).key("cancelled").value(declined);
    if (!calibrated && !declined) reportLikelyCause();
    const SensorEntry& entry = dialog_.sensorTable()[dialog_.selectedRow()];
    const StoredValues stored = readStored(entry.driver->kind(), entry.deviceIndex);
    json_.key("stored");
    writeStored(json_, stored);
    if (!options_.json) {
      if (declined) std::cout << "Calibration cancelled; nothing was stored." << std::endl;
      else std::cout << "Calibration " << (calibrated ? "done" : "failed") << ". Stored values:\n";
      if (!declined) printStored(stored);
    }
    return finish(calibrated ? kExitSuccess : kExitFailed);
  }

  // The start-up with its calibration pass, reporting what each listed
  // sensor had stored before and after. A sensor that answered at start-up
  // and still lacks calibration fails the command.
  int calibrateMissing() {
    startUp();
    const int rows = dialog_.listedRows();
    std::vector<bool> before(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      const SensorEntry& entry = dialog_.sensorTable()[row];
      before[row] = isCalibrated(readStored(entry.driver->kind(), entry.deviceIndex));
    }
    dialog_.calibrateMissingSensors();
    if (ending()) return kExitFailed;
    bool allDone = true;
    json_.key("rows").beginArray();
    for (int row = 0; row < rows; ++row) {
      const SensorEntry& entry = dialog_.sensorTable()[row];
      const StoredValues stored = readStored(entry.driver->kind(), entry.deviceIndex);
      const bool present = entry.deviceIndex < entry.driver->deviceCount();
      const char* outcome = before[row] ? "already calibrated"
                            : isCalibrated(stored) ? "calibrated"
                            : !present ? "no sensor"
                            : rowInUse(dialog_, row) ? "in use by another program" : "calibration failed";
      if (!before[row] && !isCalibrated(stored) && present) allDone = false;
      json_.beginObject().key("row").value(std::int64_t{row}).key("sensor").value(rowText(row));
      json_.key("outcome").value(outcome).key("stored");
      writeStored(json_, stored);
      json_.endObject();
      if (!options_.json) std::cout << "Row " << row << ", " << rowText(row) << ": " << outcome << "\n";
    }
    json_.endArray();
    std::cout << std::flush;
    return finish(allDone ? kExitSuccess : kExitFailed);
  }

  int check() {
    printSelection();
    writeSelection();
    const CheckOptions check{options_.blankOnly, options_.json};
    const bool passed = runCheck(dialog_, view_, json_, check, std::cin, isatty(STDIN_FILENO) != 0);
    return finish(passed ? kExitSuccess : kExitFailed);
  }

  int stored() {
    const SensorEntry& entry = dialog_.sensorTable()[dialog_.selectedRow()];
    const StoredValues stored = readStored(entry.driver->kind(), entry.deviceIndex);
    writeSelection();
    json_.key("stored");
    writeStored(json_, stored);
    if (!options_.json) {
      printSelection();
      printStored(stored);
    }
    return finish(kExitSuccess);
  }

  // The diagnosis of this start-up, made when a command first needs it.
  const Diagnosis& diagnosis() {
    if (!diagnosis_) diagnosis_ = diagnose(dialog_, view_.sensorEntries, machine_);
    return *diagnosis_;
  }

  // A failed test or calibration: one line with the likely cause, beside the
  // dialog's own texts.
  void reportLikelyCause() {
    const std::string cause = likelyCause(diagnosis(), *dialog_.sensorTable()[dialog_.selectedRow()].driver);
    json_.member("likelyCause", cause.empty() ? std::nullopt : std::optional(cause));
    if (!cause.empty() && !options_.json) std::cerr << "sndiag-cli: " << cause << std::endl;
  }

  const Options& options_;
  MachineCheck machine_;
  std::optional<Diagnosis> diagnosis_;
  ConsoleView view_;
  // Declared after the view it uses: ends first, shutting the drivers down.
  DiagnosticDialog dialog_{view_};
  JsonWriter json_;
  int defaultRow_ = 0;
};

}  // namespace
}  // namespace sn::cli

int main(int argc, char** argv) {
  sn::cli::Options options;
  if (std::optional<int> exitCode = sn::cli::parse(argc, argv, options)) return *exitCode;
  if (options.command == sn::cli::Command::Doctor) return sn::cli::runDoctor(options.json, options.verbose);
  if (options.command == sn::cli::Command::Analyse) {
    return sn::cli::runAnalyse({*options.file, options.overlay, options.json});
  }
  // A root that does not exist would read as three kinds without drivers.
  const sn::MachineCheck machine = sn::checkMachine();
  if (int exitCode = sn::cli::refuseMissingRoot(machine, sn::cli::commandName(options.command), options.json);
      exitCode >= 0) {
    return exitCode;
  }
  sn::platform::catchTerminationSignals();
  sn::cli::Session session(options, machine);
  return session.run();
}
