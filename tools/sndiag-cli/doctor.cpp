#include "tools/sndiag-cli/doctor.h"

#include <iostream>

#include "diag/dialog.h"

namespace sn::cli {
namespace {

const char* storeName(platform::StoreAccess store) {
  switch (store) {
    case platform::StoreAccess::Missing: return "missing";
    case platform::StoreAccess::Unreadable: return "unreadable";
    case platform::StoreAccess::ReadOnly: return "read-only";
    case platform::StoreAccess::Writable: return "writable";
  }
  return "";
}

const char* deviceStateName(platform::DeviceState state) {
  switch (state) {
    case platform::DeviceState::Serving: return "serving";
    case platform::DeviceState::Missing: return "missing";
    case platform::DeviceState::Stale: return "stale";
    case platform::DeviceState::Refused: return "refused";
    case platform::DeviceState::NotASocket: return "not-a-socket";
    case platform::DeviceState::NameRefused: return "name-refused";
  }
  return "";
}

const char* dmaOutcomeName(DmaProbeOutcome outcome) {
  switch (outcome) {
    case DmaProbeOutcome::NotRun: return "not-run";
    case DmaProbeOutcome::Detected: return "detected";
    case DmaProbeOutcome::NotFound: return "not-found";
    case DmaProbeOutcome::OpenFailed: return "open-failed";
  }
  return "";
}

void writeStrings(JsonWriter& json, const std::vector<std::string>& items) {
  json.beginArray();
  for (const std::string& item : items) json.value(item);
  json.endArray();
}

void writeFile(JsonWriter& json, const DriverFileReport& report) {
  const platform::FixedFileInfo& version = report.file.fixedInfo;
  json.beginObject();
  json.key("searched").value(report.search.searched);
  json.key("fileName").value(report.file.fileName).key("found").value(report.file.found != 0);
  json.key("directory").value(report.file.directory);
  json.key("version").value(std::to_string(version.fileVersionMS >> 16) + "." +
                            std::to_string(version.fileVersionMS & 0xFFFFu) + "." +
                            std::to_string(version.fileVersionLS >> 16) + "." +
                            std::to_string(version.fileVersionLS & 0xFFFFu));
  json.key("valueName").value(report.search.valueName);
  json.member("configuredName", report.search.configuredName.empty() ? std::nullopt
                                                                      : std::optional(report.search.configuredName));
  json.key("defaultName").value(report.search.defaultName);
  json.member("failedQuery", report.search.failedQuery.empty() ? std::nullopt
                                                                : std::optional(report.search.failedQuery));
  json.key("tries").beginArray();
  for (const SearchTry& attempt : report.search.tries) {
    json.beginObject().key("tested").value(attempt.tested).key("bareName").value(attempt.bareName);
    json.key("found").value(attempt.found).endObject();
  }
  json.endArray().endObject();
}

void writeKind(JsonWriter& json, const KindReport& kind) {
  json.beginObject();
  json.key("kind").value(std::int64_t{kind.kind}).key("kindName").value(kind.key).key("key").value(kind.key);
  json.key("name").value(kind.name);
  json.key("offered").value(kind.offered).key("packageInstalled").value(kind.packageInstalled);
  json.key("initError").value(std::int64_t{kind.initError});
  json.key("kernelDriver");
  writeFile(json, kind.kernelDriver);
  json.key("library");
  writeFile(json, kind.library);
  json.key("libraryLoaded").value(kind.libraryLoaded);
  json.member("loadError", kind.loadError.empty() ? std::nullopt : std::optional(kind.loadError));
  json.member("loadedFile", kind.loadedFile.empty() ? std::nullopt : std::optional(kind.loadedFile));
  json.member("loadedVersion", kind.loadedFile.empty() ? std::nullopt : std::optional(kind.loadedVersion));
  json.key("missingEntryPoints");
  writeStrings(json, kind.missingEntryPoints);
  json.key("missingOptionalEntryPoints");
  writeStrings(json, kind.missingOptionalEntryPoints);
  json.key("deviceCount").value(std::int64_t{kind.deviceCount});
  json.key("opens").beginArray();
  for (const OpenReport& open : kind.opens) {
    json.beginObject().key("device").value(std::int64_t{open.open.device});
    json.key("result").value(std::int64_t{open.open.result}).key("text").value(open.text);
    json.key("inUse").value(open.open.inUse).endObject();
  }
  json.endArray();
  if (kind.portDriver) {
    const PortDriverReport& port = *kind.portDriver;
    json.key("portDriver").beginObject();
    json.member("sioDrv", port.settingsAvailable ? std::optional(port.sioDrv) : std::nullopt);
    json.key("device").value(port.location.devicePath);
    json.key("flavour").value(port.location.flavour == PortDriverFlavour::Nt ? "nt" : "vxd");
    json.key("portBase").value(std::int64_t{port.portBase});
    json.key("portBaseFrom").value(port.portBaseFromRegistry ? "sioAddress" : "default");
    json.member("state", port.probe ? std::optional<std::string>(deviceStateName(port.probe->state)) : std::nullopt);
    json.endObject();
  }
  if (kind.dmaProbe) {
    json.key("dmaProbe").beginObject().key("outcome").value(dmaOutcomeName(kind.dmaProbe->outcome));
    json.key("channel").value(std::int64_t{kind.dmaProbe->channel}).endObject();
  }
  json.key("sensors").beginArray();
  for (const SensorReport& sensor : kind.sensors) {
    json.beginObject().key("row").value(std::int64_t{sensor.row}).key("text").value(sensor.entry);
    json.key("deviceIndex").value(std::int64_t{sensor.deviceIndex}).key("answered").value(sensor.answered);
    json.key("inUse").value(sensor.inUse).key("heldHere").value(sensor.heldHere);
    if (sensor.inUse) json.key("holderPid").value(std::int64_t{sensor.holderPid});
    json.key("calibration").value(storedCalibrationName(sensor.calibration)).key("storedValues");
    writeStrings(json, sensor.storedValues);
    json.endObject();
  }
  json.endArray().key("findings");
  writeFindings(json, kind.findings);
  json.endObject();
}

}  // namespace

void writeFindings(JsonWriter& json, const std::vector<Finding>& findings) {
  json.beginArray();
  for (const Finding& finding : findings) {
    json.beginObject().key("code").value(finding.code).key("severity").value(severityName(finding.severity));
    json.key("text").value(finding.text);
    json.member("advice", finding.advice.empty() ? std::nullopt : std::optional(finding.advice));
    json.endObject();
  }
  json.endArray();
}

void writeMachineCheck(JsonWriter& json, const MachineCheck& machine) {
  json.beginObject().key("root").value(machine.state.root).key("exists").value(machine.state.exists);
  if (machine.rootExists()) {
    json.key("machineConf").value(machine.state.hasConfig).key("windows").value(machine.windows);
    json.key("registryStore").value(storeName(machine.state.store));
  }
  json.key("findings");
  writeFindings(json, machine.findings);
  json.endObject();
}

void writeDiagnosis(JsonWriter& json, const Diagnosis& diagnosis) {
  json.key("machine");
  writeMachineCheck(json, diagnosis.machine);
  json.key("osFamily").value(std::int64_t{diagnosis.osFamily});
  json.key("kinds").beginArray();
  for (const KindReport& kind : diagnosis.kinds) writeKind(json, kind);
  json.endArray();
  json.key("defaultRow").value(std::int64_t{diagnosis.defaultRow}).key("selection");
  writeFindings(json, diagnosis.selection);
  // Every reason code at one level, as "scope:code", for scripts to branch on.
  json.key("codes").beginArray();
  for (const Finding& finding : diagnosis.machine.findings) json.value("machine:" + finding.code);
  for (const KindReport& kind : diagnosis.kinds) {
    for (const Finding& finding : kind.findings) json.value(std::string(kind.key) + ":" + finding.code);
  }
  for (const Finding& finding : diagnosis.selection) json.value("selection:" + finding.code);
  for (const Finding& finding : diagnosis.dialog) json.value("dialog:" + finding.code);
  json.endArray();
  json.key("healthy").value(diagnosis.healthy());
}

int refuseMissingRoot(const MachineCheck& machine, const char* command, bool json) {
  if (machine.rootExists() && !machine.configUnusable()) return -1;
  if (json) {
    JsonWriter writer;
    writer.beginObject().key("command").value(command).key("machine");
    writeMachineCheck(writer, machine);
    writer.key("codes").beginArray();
    for (const Finding& finding : machine.findings) writer.value("machine:" + finding.code);
    writer.endArray().key("healthy").value(false);
    writer.key("error").beginObject().key("code").value(machine.rootExists() ? "machine-conf-unusable" : "no-machine-root");
    writer.key("message").value(machine.findings.front().text).endObject();
    writer.key("exitCode").value(std::int64_t{kExitNoMachineRoot}).endObject();
    std::cout << writer.text() << std::endl;
  } else {
    const Finding& finding = machine.findings.front();
    std::cerr << "sndiag-cli: " << finding.text << "\n  " << finding.advice << std::endl;
  }
  return kExitNoMachineRoot;
}

int runDoctor(bool json, bool verbose) {
  const MachineCheck machine = checkMachine();
  if (int exitCode = refuseMissingRoot(machine, "doctor", json); exitCode >= 0) return exitCode;
  const Diagnosis diagnosis = diagnoseMachine();
  const int exitCode = diagnosis.healthy() ? kExitDoctorHealthy : kExitDoctorProblems;
  if (json) {
    JsonWriter writer;
    writer.beginObject().key("command").value("doctor");
    writeDiagnosis(writer, diagnosis);
    writer.key("exitCode").value(std::int64_t{exitCode}).endObject();
    std::cout << writer.text() << std::endl;
  } else {
    std::cout << diagnosisText(diagnosis, verbose) << std::flush;
  }
  return exitCode;
}

}  // namespace sn::cli
