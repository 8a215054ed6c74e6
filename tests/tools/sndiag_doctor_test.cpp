// The diagnosis as a technician meets it: `sndiag-cli doctor` on machine
// roots that each show one reason a sensor is missing or failing, its
// finding and advice in the text and its stable reason code in --json, with
// the exit status; `list` giving the reason and the likely cause beside a
// failing test.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/diag/dialog_fixture.h"
#include "tests/support/sensor_holder.h"
#include "tests/support/demo_sensor.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

// `code` ("scope:code") is among the JSON's reason codes.
std::string hasCode(const std::string& code) { return "'" + code + "' in d['codes']"; }

// The doctor's text and JSON agree on a case: the code and advice in the
// text, the code in the JSON's codes, the same exit status in both.
void expectDoctor(const std::string& env, int exitCode, const std::string& code, const std::string& textPart,
                  const std::string& advicePart) {
  const Outcome text = runShell(env + bin("sndiag-cli") + " doctor");
  EXPECT_EQ(text.exitCode, exitCode) << text.out << text.err;
  const std::string bare = code.substr(code.find(':') + 1);
  EXPECT_NE(text.out.find(": " + bare + "] "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(textPart), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("What to do: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(advicePart), std::string::npos) << text.out;

  const Outcome json = runShell(env + bin("sndiag-cli") + " doctor --json");
  EXPECT_EQ(json.exitCode, exitCode) << json.err;
  EXPECT_EQ(jsonQuery(json.out, hasCode(code)), "True") << json.out;
  EXPECT_EQ(jsonQuery(json.out, "d['exitCode']"), std::to_string(exitCode));
}

// ---- machines with stand-in packages ----

constexpr const char* kOneUsbSensor = "devices = 0\n";

struct StandInCase {
  const char* name;
  void (*setUp)(DialogMachine& machine);
  int exitCode;
  const char* code;
  const char* textPart;
  const char* advicePart;
};

class DoctorOnStandIns : public ::testing::TestWithParam<StandInCase> {};

TEST_P(DoctorOnStandIns, FindingAdviceCodeAndExitStatus) {
  const StandInCase& c = GetParam();
  DialogMachine machine;
  c.setUp(machine);
  expectDoctor("", c.exitCode, c.code, c.textPart, c.advicePart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorOnStandIns,
    ::testing::Values(
        StandInCase{"LibraryMissing",
                    [](DialogMachine& m) {
                      m.install(Package::Usb, kOneUsbSensor);
                      fs::remove(m.libraryPath(Package::Usb));
                    },
                    1, "usb:library-missing",
                    "The driver library SNUSB.dll (default name, UsbDll not set) was not found; looked for: ",
                    "Install the USB driver package again, so that C:\\WINDOWS\\system32\\SNUSB.dll is there."},
        StandInCase{"LibraryNotLoadable",
                    [](DialogMachine& m) {
                      m.install(Package::Usb, kOneUsbSensor);
                      std::ofstream(m.libraryPath(Package::Usb), std::ios::trunc) << "\x13\x37 garbage, not ELF";
                    },
                    1, "usb:library-not-loadable",
                    "The driver library SNUSB.dll was found (C:\\WINDOWS\\system32\\SNUSB.dll) but did not load: ",
                    "install the USB driver package again."},
        StandInCase{"EntryPointsMissing",
                    [](DialogMachine& m) { m.install(Package::Usb, kOneUsbSensor, "sn-standin-noimage"); }, 1,
                    "usb:entry-points-missing", "lacks the entry points getWholeImage, getRow;",
                    "Install the latest USB driver package."},
        StandInCase{"OpenMissing",
                    [](DialogMachine& m) { m.install(Package::Parallel, "devices = 0\n", "sn-standin-noopen"); }, 1,
                    "parallel:entry-points-missing", "lacks the entry points openSensor;",
                    "Install the latest parallel-port driver package."},
        StandInCase{"NoSensorAnswers", [](DialogMachine& m) { m.install(Package::Usb, "devices = \n"); }, 1,
                    "usb:no-sensor-answered", "No USB sensor answered: openSensor returned -", "Plug the sensor in"},
        StandInCase{"StoreReadOnly",
                    [](DialogMachine& m) {
                      m.install(Package::Usb, kOneUsbSensor);
                      writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDriversKey, "UsbDll", "SNUSB.dll");
                      ::chmod(m.path("registry.db").c_str(), 0444);
                    },
                    1, "machine:registry-store-read-only", "is read-only for this user.",
                    "writable for this user (chmod u+w)"},
        StandInCase{"StoreDamaged",
                    [](DialogMachine& m) {
                      m.install(Package::Usb, kOneUsbSensor);
                      m.writeFile("registry.db", "not a registry store");
                    },
                    1, "machine:registry-store-unreadable", "cannot be read (damaged, or not a registry store).",
                    "Restore registry.db from a backup, or provision the machine again."},
        StandInCase{"EmptyRoot",
                    [](DialogMachine& m) {
                      for (const auto& entry : fs::directory_iterator(m.root())) fs::remove_all(entry.path());
                    },
                    1, "machine:machine-conf-missing", "has no machine.conf: the defaults apply (Windows 2000",
                    "/machine.conf if this machine is not such a PC."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoctorOnStandIns, EmptyRootHasNoStoreAndNoPackage) {
  TempMachine machine;
  for (const auto& entry : fs::directory_iterator(machine.root())) fs::remove_all(entry.path());
  const Outcome json = cli("doctor --json");
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(jsonQuery(json.out, "[c for c in d['codes'] if c.startswith('machine:')]"),
            "['machine:machine-conf-missing', 'machine:registry-store-missing']");
  EXPECT_EQ(jsonQuery(json.out, "[(k['key'], k['packageInstalled'], k['findings'][0]['code']) for k in d['kinds']]"),
            "[('parallel', False, 'package-not-installed'), ('usb', False, 'package-not-installed'), "
            "('superio', False, 'package-not-installed')]");
  EXPECT_EQ(jsonQuery(json.out, "d['healthy']"), "False");
}

TEST(DoctorOnStandIns, HealthyMachineExitsZeroAndReportsWhatItFound) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0,1\n");
  DialogMachine::storeCalibration(Package::Usb, 0);
  const Outcome json = cli("doctor --json");
  EXPECT_EQ(json.exitCode, 0) << json.out;
  EXPECT_EQ(jsonQuery(json.out, "[(k['key'], k['packageInstalled'], k['deviceCount']) for k in d['kinds']]"),
            "[('parallel', False, 0), ('usb', True, 2), ('superio', False, 0)]");
  EXPECT_EQ(jsonQuery(json.out, "[(s['text'], s['answered'], s['calibration']) for s in d['kinds'][1]['sensors']]"),
            "[('USB Sensor # 1', True, 'partial'), ('USB Sensor # 2', True, 'none')]");
  EXPECT_EQ(jsonQuery(json.out, "[(t['tested'], t['found']) for t in d['kinds'][1]['library']['tries']][-1]"),
            "('C:\\\\WINDOWS\\\\system32\\\\SNUSB.dll', True)");
  EXPECT_EQ(jsonQuery(json.out, "d['kinds'][1]['library']['version']"), "2.1.0.7");
  EXPECT_EQ(jsonQuery(json.out, "'usb:calibration-partial' in d['codes']"), "True");
}

TEST(DoctorOnStandIns, MissingRootIsRefusedByEveryCommand) {
  TempMachine machine;
  const std::string env = "SN_MACHINE=" + quoted(machine.path("absent")) + " ";
  for (const char* args : {"doctor", "list", "test", "files --sensor 1", "stored"}) {
    const Outcome run = runShell(env + bin("sndiag-cli") + " " + args);
    EXPECT_EQ(run.exitCode, 2) << args << run.out;
    EXPECT_NE(run.err.find(machine.path("absent") + " does not exist"), std::string::npos) << args << run.err;
    EXPECT_NE(run.err.find("Point SN_MACHINE at the machine root"), std::string::npos) << run.err;
  }
  const Outcome json = runShell(env + bin("sndiag-cli") + " doctor --json");
  EXPECT_EQ(json.exitCode, 2);
  EXPECT_EQ(jsonQuery(json.out, "(d['machine']['exists'], d['codes'], d['exitCode'])"),
            "(False, ['machine:machine-root-missing'], 2)");
  EXPECT_FALSE(fs::exists(machine.path("absent")));
}

TEST(DoctorOnStandIns, ListGivesTheReasonOfEveryKindWithoutSensors) {
  DialogMachine machine;
  machine.install(Package::Usb, kOneUsbSensor);
  const Outcome text = cli("list");
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("0    Parallel Port Sensor (LPT1)     parallel  0       unavailable (code 2)"),
            std::string::npos) << text.out;
  EXPECT_NE(text.out.find("     Reason: No parallel-port driver package is installed"), std::string::npos) << text.out;
  const Outcome json = cli("list --json");
  EXPECT_EQ(jsonQuery(json.out, "[(r['row'], r['reason'] and r['reason']['code']) for r in d['rows']]"),
            "[(0, 'package-not-installed'), (1, 'package-not-installed'), (2, None)]");
  EXPECT_EQ(jsonQuery(json.out, "[(k['kindName'], k['reason'] and k['reason']['code']) for k in d['kinds']]"),
            "[('parallel', 'package-not-installed'), ('usb', None), ('superio', 'package-not-installed')]");
}

// ---- the demo machine ----

// The demo machine in a temporary root, its virtual sensor not yet started.
class DoctorOnDemoMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome provision = runShell(script("provision.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(provision.exitCode, 0) << provision.err;
  }
  void startSensor() {
    // The test's child: it ends with the test, even a killed one.
    sensor_ = std::make_unique<DemoSensor>();
    ASSERT_TRUE(sensor_->started()) << sensor_->log();
  }
  void snreg(const std::string& args) {
    const Outcome run = runShell(bin("snreg") + " " + args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  void TearDown() override {
    runShell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir()));
    sensor_.reset();
  }

  static constexpr const char* kDriversKey = "'HKLM\\System\\CurrentControlSet\\Services\\Talpenic\\Drivers'";
  TempMachine machine_;
  std::unique_ptr<DemoSensor> sensor_;
};

TEST_F(DoctorOnDemoMachine, SensorStoppedSaysHowToStartIt) {
  const std::string start = "sensors.sh start " + TempMachine::binDir() + " " + machine_.root();
  expectDoctor("", 1, "superio:port-driver-missing",
               "Nothing serves the port driver's device \\\\.\\SNPORT: there is no socket " + machine_.root() +
                   "/dev/SNPORT, so the port driver is not running.",
               "This machine's sensor is virtual: start it with `");
  EXPECT_NE(cli("doctor").out.find(start), std::string::npos);

  const Outcome list = cli("list");
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("1    Super I/O Sensor                superio   0       closed\n"
                          "     Reason: Nothing serves the port driver's device"),
            std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Default row: 2 (USB Sensor # 1)\n     The default row is 2 (USB Sensor # 1), not the "
                          "Super I/O Sensor the dialog prefers, because the Super I/O sensor is unavailable: "),
            std::string::npos) << list.out;
  EXPECT_EQ(jsonQuery(cli("list --json").out, "d['defaultRowReason']['code']"), "default-not-super-io");

  // The dialog's own texts stay; the likely cause follows them.
  const Outcome test = cli("test --sensor 1");
  EXPECT_EQ(test.exitCode, 1);
  EXPECT_NE(test.err.find("Error: Error text not supported by this driver\n"
                          "sndiag-cli: Likely cause: the Super I/O port driver is not running: nothing serves \\\\.\\SNPORT"),
            std::string::npos) << test.err;
  EXPECT_NE(test.err.find(start), std::string::npos) << test.err;
  EXPECT_EQ(jsonQuery(cli("calibrate --sensor 1 --yes --json").out, "d['likelyCause'].startswith('Likely cause: ')"),
            "True");
}

TEST_F(DoctorOnDemoMachine, StaleSocketOfAKilledPortDriver) {
  startSensor();
  const Outcome kill = runShell(
      "pid=$(cat \"$SN_MACHINE/snport-sim.pid\") && kill -9 $pid && "
      "for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.02; done");
  ASSERT_EQ(kill.exitCode, 0) << kill.err;
  ASSERT_TRUE(fs::exists(machine_.path("dev/SNPORT")));
  expectDoctor("", 1, "superio:port-driver-stale", "is a stale socket (" + machine_.path("dev/SNPORT") +
                                                      ") that nobody listens on",
               "Otherwise: start the Super I/O port driver (SNPORT) again; it replaces the stale socket.");
}

TEST_F(DoctorOnDemoMachine, SioDrvMissingSendsSnportToTheWrongDevice) {
  startSensor();
  snreg(std::string("delete ") + kDriversKey + " /v sioDrv /f");
  expectDoctor("", 1, "superio:port-driver-not-configured",
               "The Drivers value sioDrv is not set: SNPORT looks for the Windows 9x port driver at \\\\.\\SNPORT.VXD.",
               "Set sioDrv to the port driver's file name, SNPORT.sys on the NT family");
}

TEST_F(DoctorOnDemoMachine, SioAddressMissingUsesTheDefaultPortBase) {
  startSensor();
  snreg(std::string("delete ") + kDriversKey + " /v sioAddress /f");
  // The NT port driver finds the sensor by itself: the sensor still answers.
  expectDoctor("", 0, "superio:port-address-default",
               "The Drivers value sioAddress is not set: the sensor is looked for at port base 0x300, the default.",
               "Set sioAddress (REG_DWORD) if the sensor sits at another port base.");
  const Outcome json = cli("doctor --json");
  EXPECT_EQ(jsonQuery(json.out, "(d['kinds'][2]['portDriver']['portBaseFrom'], d['kinds'][2]['deviceCount'])"),
            "('default', 1)");
}

TEST_F(DoctorOnDemoMachine, AnotherProgramHoldingTheSensor) {
  startSensor();
  for (const auto& [library, code, entry] :
       {std::tuple{"SNPORT.dll", "superio:sensor-in-use", "Row 1 (Super I/O Sensor)"},
        std::tuple{"SNUSB.dll", "usb:sensor-in-use", "Row 2 (USB Sensor # 1)"}}) {
    SensorHolder holder(machine_.path(std::string("drive_c/WINDOWS/system32/") + library), 0);
    ASSERT_TRUE(holder.holds()) << library;
    const std::string process = "another program (process " + std::to_string(holder.pid()) + ")";
    expectDoctor("", 1, code, std::string(entry) + " is in use by " + process,
                 "Close " + process + " that has the sensor open");
    const Outcome json = cli("doctor --json");
    EXPECT_EQ(jsonQuery(json.out, "[(s['text'], s['holderPid']) for k in d['kinds'] for s in k['sensors'] if s['inUse']]"),
              "[('" + std::string(entry).substr(std::string(entry).find('(') + 1,
                                                 std::string(entry).size() - std::string(entry).find('(') - 2) +
                  "', " + std::to_string(holder.pid()) + ")]");
    holder.release();
  }
  // Let go, the sensors answer again.
  EXPECT_EQ(cli("doctor").exitCode, 0);
}

}  // namespace
}  // namespace sn::testing
