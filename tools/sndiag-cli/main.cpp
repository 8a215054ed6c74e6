// sndiag-cli: the diagnostics dialog on the console. It runs the same
// DiagnosticDialog core as the windowed program, with a ConsoleView in place
// of the windows: the same start-up, handlers, registry values, files and
// texts. Only `calibrate` writes calibration values.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "diag/dialog.h"
#include "diag/row_access.h"
#include "diag/analysis_limits.h"
#include "platform/machine.h"
#include "platform/termination.h"
#include "platform/write_check.h"
#include "tools/sndiag-cli/analysis_report.h"
#include "tools/sndiag-cli/command_line.h"
#include "tools/sndiag-cli/console_view.h"
#include "tools/sndiag-cli/doctor.h"
#include "tools/sndiag-cli/image_files.h"
#include "tools/sndiag-cli/json_writer.h"
#include "tools/sndiag-cli/live.h"
#include "tools/sndiag-cli/report_command.h"

namespace sn::cli {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Command { List, Files, Id, Test, Calibrate, Stored, Doctor, Check, Analyse, Live, History, Report };
constexpr Command kCommands[] = {Command::List,   Command::Files,  Command::Id,    Command::Test,
                                 Command::Calibrate, Command::Stored, Command::Doctor, Command::Check,
                                 Command::Analyse, Command::Live, Command::History, Command::Report};

struct Options {
  Command command = Command::List;
  std::optional<int> row;
  std::optional<std::string> savePath;
  bool yes = false;
  bool missing = false;
  bool json = false;
  bool blankOnly = false;
  bool verbose = false;  // doctor
  std::optional<std::string> file;     // analyse
  std::optional<std::string> overlay;  // analyse
  LiveOptions live;
  ReportCommandOptions report;
};

enum class SaveFormat { Tiff, Png, Pgm };

// A command that cannot go on: the message on standard error, or under
// --json the error document on standard output; the exit status either way.
int refuse(bool json, const char* command, const char* code, std::string message, int exitCode) {
  if (!message.empty() && message.back() != '.' && message.back() != '?') message += '.';
  if (json) {
    std::cout << errorDocument(command != nullptr ? command : "", code, message, exitCode) << std::endl;
  } else {
    std::cerr << "sndiag-cli: " << message << std::endl;
  }
  return exitCode;
}

int usageError(bool json, const char* command, const std::string& message) {
  if (json) return refuse(true, command, "usage", message, kExitUsage);
  refuse(false, command, "usage", message, kExitUsage);
  std::cerr << "Try 'sndiag-cli " << (command != nullptr ? std::string(command) + " " : "") << "--help'." << std::endl;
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
    case Command::Live: return "live";
    case Command::History: return "history";
    case Command::Report: return "report";
  }
  return "";
}

// The options of `live`; the exit code of a usage error.
std::optional<int> parseLive(const cmdline::ParsedLine& line, const char* name, Options& options) {
  LiveOptions& live = options.live;
  live.halfResolution = line.has("half");
  live.fpsOnly = line.has("fps-only");
  live.raw = line.has("raw");
  if (const std::optional<std::string> value = line.value("frames")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long frames = std::strtoull(value->c_str(), &end, 10);
    if (value->empty() || !std::isdigit(static_cast<unsigned char>(value->front())) || *end != '\0' || errno != 0 ||
        frames == 0) {
      return usageError(options.json, name, "--frames " + *value + ": not a number of frames (1 or more).");
    }
    live.frames = frames;
  }
  if ((live.output = line.value("output")) && !saveFormat(*live.output)) {
    return usageError(options.json, name,
                      "--output " + *live.output + ": the file name must end in .tif, .tiff or .pgm.");
  }
  if (live.output && *saveFormat(*live.output) == SaveFormat::Png) {
    return usageError(options.json, name,
                      "--output " + *live.output + ": the file name must end in .tif, .tiff or .pgm.");
  }
  if (live.raw && (live.fpsOnly || options.json)) {
    return usageError(options.json, name, "--raw writes only frames to standard output; it takes no --fps-only or --json.");
  }
  if (live.raw && isatty(STDOUT_FILENO)) {
    return usageError(options.json, name,
                      "--raw writes binary frames, and standard output is a terminal; send it to a program or a file.");
  }
  if (options.command == Command::Live && options.json) {
    return usageError(true, name, "live has no JSON output.");
  }
  return std::nullopt;
}

// Parses the command line; the exit code when the program ends here (help,
// version, a usage error).
std::optional<int> parse(int argc, char** argv, Options& options) {
  const cmdline::Program& table = commandLineTable();
  const cmdline::ParsedLine line = cmdline::parse(table, std::vector<std::string>(argv + 1, argv + argc));
  options.json = line.has("json");
  const char* name = line.command != nullptr ? line.command->name.c_str() : nullptr;
  switch (line.action) {
    case cmdline::ParsedLine::Action::Help:
      std::cout << (line.command != nullptr ? cmdline::commandHelp(table, *line.command) : cmdline::programHelp(table));
      return kExitSuccess;
    case cmdline::ParsedLine::Action::Version:
      std::cout << cmdline::versionText(table);
      return kExitSuccess;
    case cmdline::ParsedLine::Action::UsageError:
      return usageError(options.json, name, line.error);
    case cmdline::ParsedLine::Action::Run:
      break;
  }
  for (Command command : kCommands) {
    if (line.command->name == commandName(command)) options.command = command;
  }
  if (const std::optional<std::string> value = line.value("sensor")) {
    char* end = nullptr;
    const long row = std::strtol(value->c_str(), &end, 10);
    if (value->empty() || *end != '\0' || row < 0 || row >= kSensorTableRows) {
      return usageError(options.json, name, "--sensor " + *value + ": not a row number.");
    }
    options.row = static_cast<int>(row);
  }
  if ((options.savePath = line.value("save")) && !saveFormat(*options.savePath)) {
    return usageError(options.json, name,
                      "--save " + *options.savePath + ": the file name must end in .tif, .tiff, .png or .pgm.");
  }
  if ((options.overlay = line.value("overlay")) && !endsWithIgnoringCase(*options.overlay, ".png")) {
    return usageError(options.json, name, "--overlay " + *options.overlay + ": the file name must end in .png.");
  }
  if (!line.operands.empty()) options.file = line.operands.front();
  if (options.command == Command::Report) {
    options.report.json = options.json;
    options.report.withFinger = line.has("with-finger");
    if ((options.report.output = line.value("output")) && !isReportFileName(*options.report.output)) {
      return usageError(options.json, name,
                        "--output " + *options.report.output + ": the file name must end in .html, .htm or .json.");
    }
  } else if (std::optional<int> exitCode = parseLive(line, name, options)) {
    return exitCode;
  }
  options.yes = line.has("yes");
  options.missing = line.has("missing");
  options.blankOnly = line.has("blank-only");
  options.verbose = line.has("verbose");
  if (options.missing && (options.row || options.yes)) {
    return usageError(options.json, name,
                      "calibrate --missing calibrates every listed sensor and asks nothing; "
                      "it takes no --sensor or --yes.");
  }
  if (options.command == Command::Calibrate && !options.missing && !options.yes && !isatty(STDIN_FILENO)) {
    return refuse(options.json, name, "confirmation-required",
                  "calibrate asks questions, but standard input is not a terminal; "
                  "give --yes to answer them with Yes and Start.",
                  kExitUsage);
  }
  // A file to write is checked before any sensor is touched, so that the
  // work is not done for nothing.
  for (const cmdline::Option& option : table.options) {
    const std::optional<std::string> output = option.writesFile ? line.value(option.name) : std::nullopt;
    if (!output) continue;
    if (const std::string problem = platform::writeTargetProblem(*output); !problem.empty()) {
      return refuse(options.json, name, "cannot-write", *output + " cannot be written: " + problem + "; nothing was done.",
                    kExitUsage);
    }
  }
  return std::nullopt;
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
  bool operator==(const StoredValues&) const = default;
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
// unavailable; a sensor that another program holds is in use; one whose
// device lock cannot be taken has its lock unusable.
struct RowState {
  std::string status;  // "open", "closed", "not open", "unavailable", "in use", "lock unusable"
  std::int32_t code = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> holderPid;  // in use: the holding process, when known
};

bool rowInUse(const DiagnosticDialog& dialog, int row) {
  const std::optional<SensorAccess> refusal = rowRefusal(dialog, row);
  return refusal && refusal->availability == SensorAvailability::kInUse;
}

RowState rowState(const DiagnosticDialog& dialog, int row) {
  SensorDriver& driver = *dialog.sensorTable()[row].driver;
  RowState state;
  if (driver.initError() != kAppErrorNone) {
    state.status = "unavailable";
    state.code = driver.initError();
  } else if (const std::optional<SensorAccess> refusal = rowRefusal(dialog, row)) {
    state.status = refusal->availability == SensorAvailability::kInUse ? "in use" : "lock unusable";
    if (row == dialog.selectedRow()) state.code = driver.checkOpen();
    if (refusal->holderPid != 0) state.holderPid = refusal->holderPid;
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

// The refusal of a sensor whose device lock is out of reach.
std::string lockUnusableMessage() {
  return "The sensor's device lock cannot be taken: " + platform::machineRoot() +
         "/locks or its lock file is unusable (see sndiag-cli doctor).";
}

class Session {
 public:
  Session(const Options& options, MachineCheck machine)
      : options_(options), machine_(std::move(machine)), view_(std::cout, std::cerr, std::cin) {
    view_.printAnswers = !options.json;
    dialog_.setProgramName(kConsoleProgramName);
    json_.beginObject().key("command").value(commandName(options.command));
  }

  // The command's exit status, or the one of a program ended by a signal:
  // the requests stop at the next one, the sensor is closed as the session
  // ends, and nothing but "Cancelled." is said.
  int run() {
    const int exitCode = runCommand();
    if (const int signal = platform::terminationSignal(); signal != 0) {
      // main ends by the signal itself; this is the status a shell reports.
      const int signalExit = 128 + signal;
      if (options_.json && !reported_) {
        std::cout << errorDocument(commandName(options_.command), "cancelled", "Cancelled.", signalExit) << std::endl;
      }
      std::cout << std::flush;
      std::cerr << "Cancelled." << std::endl;
      return signalExit;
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
        reported_ = true;
        return usageError(options_.json, commandName(options_.command),
                          "--sensor " + std::to_string(*options_.row) + ": the list has rows 0 to " +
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
      case Command::Live: return live();
      case Command::History: return history();
      case Command::Report: return serviceReport();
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
                            options_.command == Command::Calibrate || options_.command == Command::Live;
    if (!usesSensor) return std::nullopt;
    const std::optional<SensorAccess> refusal = rowRefusal(dialog_, dialog_.selectedRow());
    if (!refusal) return std::nullopt;
    const bool inUse = refusal->availability == SensorAvailability::kInUse;
    const std::string message = inUse ? inUseMessage(refusal->holderPid) : lockUnusableMessage();
    std::cerr << "sndiag-cli: " << message << std::endl;
    writeSelection();
    json_.key("inUse").value(inUse).key("holderPid");
    if (inUse && refusal->holderPid != 0) json_.value(refusal->holderPid); else json_.null();
    json_.key("error").beginObject().key("code").value(inUse ? "in-use" : "lock-unusable");
    json_.key("message").value(message).endObject();
    return finish(kExitFailed);
  }

  // The dialog's start-up up to the opened default sensor; the calibration
  // pass belongs to `calibrate --missing` only.
  void startUp() {
    finishInterruptedCalibrations();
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
    writeKind(entry);
    json_.key("deviceIndex").value(std::int64_t{entry.deviceIndex});
  }

  // Every sensor in the JSON says its kind by number and by name.
  void writeKind(const SensorEntry& entry) {
    json_.key("kind").value(std::int64_t{entry.driver->kind()}).key("kindName").value(kindName(entry.driver->kind()));
  }

  void printSelection() {
    if (!options_.json) std::cout << "Sensor: row " << dialog_.selectedRow() << ", " << rowText(dialog_.selectedRow()) << "\n";
  }

  int finish(int exitCode) {
    json_.key("boxes");
    writeBoxes(json_, view_.boxes);
    json_.key("exitCode").value(std::int64_t{exitCode}).endObject();
    if (options_.json) std::cout << json_.text() << std::endl;
    reported_ = true;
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
      writeKind(entry);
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
    view_.lastCause.clear();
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

  // Frames until --frames, Ctrl-C or a failed capture; a failure says what
  // the Test would, with its likely cause.
  int live() {
    if (!options_.live.raw) printSelection();
    std::cout << std::flush;
    view_.lastCause.clear();
    const LiveResult result = runLive(dialog_, options_.live);
    if (ending()) return kExitFailed;
    if (result.failed) reportLikelyCause();
    reported_ = true;
    return result.exitCode;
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
    const std::string reason = platform::writeTargetProblem(path);
    view_.messageBox("The image could not be saved as " + path + ".\n" +
                         (reason.empty() ? "The file could not be written whole." : reason),
                     kSaveImageErrorCaption);
    return false;
  }

  int calibrate() {
    printSelection();
    const SensorEntry& entry = dialog_.sensorTable()[dialog_.selectedRow()];
    const StoredValues before = readStored(entry.driver->kind(), entry.deviceIndex);
    view_.recordPanels = true;
    view_.printPanels = !options_.json;
    view_.assumeYes = options_.yes;
    view_.lastCause.clear();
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
    const StoredValues stored = readStored(entry.driver->kind(), entry.deviceIndex);
    json_.key("stored");
    writeStored(json_, stored);
    json_.key("storedChanged").value(!(stored == before));
    if (!options_.json) {
      if (declined) {
        std::cout << "Calibration cancelled; nothing was stored." << std::endl;
      } else if (calibrated) {
        std::cout << "Calibration done. Stored values:\n";
        printStored(stored);
      } else if (stored == before) {
        std::cout << "Calibration failed; the stored calibration is unchanged. Still stored:\n";
        printStored(stored);
      } else {
        std::cout << "Calibration failed after part of it was stored. Now stored:\n";
        printStored(stored);
      }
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
      writeKind(entry);
      json_.key("deviceIndex").value(std::int64_t{entry.deviceIndex}).key("outcome").value(outcome).key("stored");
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

  // The selected sensor's calibration history, oldest first, each record
  // with what drifted from the records before it.
  int history() {
    const SensorEntry& entry = dialog_.sensorTable()[dialog_.selectedRow()];
    const std::string device = calibrationDeviceName(entry.driver->kind(), entry.deviceIndex);
    const std::vector<CalibrationHistoryRecord> records = readCalibrationHistory(device);
    const DriftLimits limits = loadDriftLimits();
    const std::vector<std::vector<DriftedFigure>> drift = calibrationDrift(records, limits);
    writeSelection();
    writeHistory(json_, device, limits, records, drift);
    if (!options_.json) {
      printSelection();
      if (records.empty()) {
        std::cout << "No calibration of " << device << " is recorded." << std::endl;
      } else {
        std::cout << "Calibration history of " << device << ", newest last:\n";
        std::cout << "No.   Time                  OptimalDT OptimalDC OneToOneDT OneToOneDC Mean   Spread Defects "
                     "Program     Drift\n";
        const auto optional = [](const std::optional<std::uint32_t>& value) {
          return value ? std::to_string(*value) : std::string("-");
        };
        for (std::size_t i = 0; i < records.size(); ++i) {
          const CalibrationHistoryRecord& r = records[i];
          char line[256];
          std::snprintf(line, sizeof line, "%-5u %-21s %-9u %-9u %-10s %-10s %-6.1f %-6.1f %-7u %-11s %s",
                        static_cast<unsigned>(r.number), r.time.c_str(), static_cast<unsigned>(r.optimalDT),
                        static_cast<unsigned>(r.optimalDC), optional(r.oneToOneDT).c_str(),
                        optional(r.oneToOneDC).c_str(), r.backgroundMean, r.backgroundSpread,
                        static_cast<unsigned>(r.backgroundDefects), r.program.c_str(), drift[i].empty() ? "-" : "drift");
          std::cout << line << "\n";
          if (!drift[i].empty()) std::cout << "      Drift: " << driftText(drift[i]) << "\n";
        }
        std::cout << std::flush;
      }
    }
    return finish(kExitSuccess);
  }

  // The service report of the selected sensor. A sensor in use by another
  // program is reported as such, in each part it keeps from the report.
  int serviceReport() {
    printSelection();
    writeSelection();
    return finish(runReport(dialog_, json_, options_.report));
  }

  // The diagnosis of this start-up, made when a command first needs it.
  const Diagnosis& diagnosis() {
    if (!diagnosis_) diagnosis_ = diagnose(dialog_, view_.sensorEntries, machine_);
    return *diagnosis_;
  }

  // A failed test or calibration: the likely cause of that row and step, as
  // the dialog's error box gives it below its own texts.
  void reportLikelyCause() {
    const std::string& cause = view_.lastCause;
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
  bool reported_ = false;  // the command's JSON document is out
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
  int exitCode = 0;
  {
    sn::cli::Session session(options, machine);
    exitCode = session.run();
  }
  // Ended by a signal: after the sensor's close-down, by the signal itself.
  sn::platform::endByTerminationSignal();
  return exitCode;
}
