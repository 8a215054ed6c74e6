// Every command's --json document, and every error document, against the
// command's schema in docs/json, on the demo machine with its virtual
// sensor: what scripts are promised is what they get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device_locks.h"
#include "tests/support/temp_machine.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

std::string sourcePath(const std::string& relative) {
  const char* source = std::getenv("SN_SOURCE_DIR");
  return std::string(source != nullptr ? source : SN_SOURCE_ROOT) + "/" + relative;
}

// The checker's verdict on documents saved in files: exit status and lines.
Outcome checkSchemas(const std::vector<std::string>& documents) {
  std::string files;
  for (const std::string& document : documents) files += " " + quoted(document);
  return runShell(python() + " " + quoted(sourcePath("tests/tools/support/check_json_schema.py")) + " " +
                  quoted(sourcePath("docs/json")) + files);
}

struct SchemaRun {
  const char* name;
  const char* finger;  // "on" or "off" before the command
  const char* args;    // "{root}" stands for the machine root
  int exitCode;
};

class JsonSchemas : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome provision = runShell(script("provision.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(provision.exitCode, 0) << provision.err;
    const Outcome start = runShell(script("start-sensors.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(start.exitCode, 0) << start.err;
    machine_.writeFile("notes.txt", "not an image");
  }
  void TearDown() override { runShell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir())); }

  void finger(const std::string& state) {
    const Outcome run = runShell(script("sensors.sh") + " finger " + state + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  TempMachine machine_;
};

TEST_F(JsonSchemas, EveryCommandsDocumentAndEveryErrorMatchesItsSchema) {
  // Calibrated empty first, as the dialog's instructions ask, so that test,
  // check and stored have a calibration to work with.
  const std::vector<SchemaRun> runs{
      {"CalibrateMissing", "off", "calibrate --missing", 0},
      {"CalibrateWithYes", "off", "calibrate --yes", 0},
      {"CheckBlankOnly", "off", "check --blank-only", -1},
      {"List", "on", "list", 0},
      {"Files", "on", "files --sensor 2", 0},
      {"Id", "on", "id", 0},
      {"Stored", "on", "stored --sensor 0", 0},
      {"History", "on", "history --sensor 0", 0},
      {"Report", "off", "report --sensor 1", 0},
      {"ReportWithFinger", "on", "report --with-finger --output {root}/visit.html", 0},
      {"TestSaved", "on", "test --save {root}/x.png", 0},
      {"Analyse", "on", "analyse {root}/x.png --overlay {root}/marked.png", -1},
      {"Doctor", "on", "doctor", 0},
      {"UsageError", "on", "erase", 2},
      {"CalibrateWithoutYes", "on", "calibrate", 2},
      {"NotAnImage", "on", "analyse {root}/notes.txt", 2},
      {"CannotWrite", "on", "test --save {root}/gone/x.tif", 2},
      {"InUse", "on", "id --sensor 2", 1},
  };
  std::vector<std::string> documents;
  for (const SchemaRun& run : runs) {
    SCOPED_TRACE(run.name);
    finger(run.finger);
    std::string args = run.args;
    for (std::size_t at; (at = args.find("{root}")) != std::string::npos;) args.replace(at, 6, machine_.root());
    // The in-use case: this test's process holds the first USB sensor.
    platform::LockHandle lock = platform::kNoLock;
    if (std::string(run.name) == "InUse") lock = platform::deviceLocks().acquire("SNUSB.dll#0", 0, nullptr);
    const Outcome outcome = cli(args + " --json");
    platform::deviceLocks().release(lock);
    if (run.exitCode >= 0) {
      EXPECT_EQ(outcome.exitCode, run.exitCode) << outcome.err;
    }
    EXPECT_EQ(lines(outcome.out).size(), 1u) << "one document: " << outcome.out;
    documents.push_back(machine_.path(std::string(run.name) + ".json"));
    std::ofstream(documents.back()) << outcome.out;
  }
  const Outcome verdict = checkSchemas(documents);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
  EXPECT_EQ(lines(verdict.out).size(), runs.size()) << verdict.out;
}

TEST_F(JsonSchemas, RefuseADocumentWithoutWhatTheyPromise) {
  // The schemas are not empty promises: a sensor without its kind's name,
  // an error without its code, a list row with a status nobody knows.
  const std::vector<std::string> broken{
      R"({"command":"stored","row":1,"sensor":"Super I/O Sensor","kind":7,"deviceIndex":0,)"
      R"("stored":{"OptimalDT":1,"OptimalDC":1,"OneToOneDT":1,"OneToOneDC":1,"BackgroundImage":null},)"
      R"("boxes":[],"exitCode":0})",
      R"({"command":"test","error":{"message":"x"},"exitCode":1})",
      R"({"command":"id","row":1,"sensor":"S","kind":7,"kindName":"usb","deviceIndex":0,"caption":"Product ID",)"
      R"("text":"x","boxes":[],"exitCode":0})",
  };
  for (std::size_t i = 0; i < broken.size(); ++i) {
    const std::string file = machine_.path("broken" + std::to_string(i) + ".json");
    std::ofstream(file) << broken[i];
    const Outcome verdict = checkSchemas({file});
    EXPECT_EQ(verdict.exitCode, 1) << broken[i] << "\n" << verdict.out << verdict.err;
  }
}

}  // namespace
}  // namespace sn::testing
