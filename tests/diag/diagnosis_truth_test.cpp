// The diagnosis as the running dialog makes it, on stand-in packages: a
// device the dialog holds is counted without an open (its handle keeps
// working), the error box's likely cause speaks of the failing row and step
// only, the start-up pass's failures are kept and noticed, the registry
// value turns the notice off, the file the loader took and a damaged
// library are named, and the plain text leaves the search trails and notes
// to --verbose.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "diag/diagnosis.h"
#include "diag/image_analysis.h"
#include "diag/startup_notice.h"
#include "tests/diag/dialog_fixture.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> codesOf(const std::vector<Finding>& findings) {
  std::vector<std::string> codes;
  for (const Finding& finding : findings) codes.push_back(finding.code);
  return codes;
}

bool hasCode(const std::vector<Finding>& findings, const std::string& code) {
  const std::vector<std::string> codes = codesOf(findings);
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The recording view, with the cause each error box carried.
class CauseView : public RecordingView {
 public:
  void errorBox(std::string_view text, std::string_view caption, std::string_view cause) override {
    causes.emplace_back(cause);
    RecordingView::errorBox(text, caption, cause);
  }
  std::vector<std::string> causes;
};

struct Dialog {
  CauseView view;
  std::unique_ptr<DiagnosticDialog> dialog = std::make_unique<DiagnosticDialog>(view);
};

TEST(DiagnosisBesideDialog, DeviceTheDialogHoldsIsCountedWithoutOpeningIt) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0,1\n");
  DialogMachine::storeCalibration(Package::Usb, 0);
  DialogMachine::storeCalibration(Package::Usb, 1);
  Dialog run;
  run.dialog->onInitDialog();
  ASSERT_EQ(run.dialog->selectedRow(), 2);
  machine.clearCalls(Package::Usb);

  const Diagnosis diagnosis = diagnoseBesideDialog(*run.dialog);
  const KindReport* usb = diagnosis.kindReport(kUsbKind);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->deviceCount, 2u);
  ASSERT_EQ(usb->sensors.size(), 2u);
  EXPECT_TRUE(usb->sensors[0].heldHere && usb->sensors[0].answered);
  EXPECT_FALSE(usb->sensors[1].heldHere);
  EXPECT_FALSE(hasCode(usb->findings, "sensor-in-use")) << "this program is not another program";
  EXPECT_EQ(codesOf(diagnosis.dialog), std::vector<std::string>{"sensor-open-here"});
  const std::vector<std::string> calls = machine.calls(Package::Usb);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "openSensor(0)"), 0) << "the held device is not opened again";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "openSensor(1)"), 1);
  EXPECT_TRUE(contains(diagnosisText(diagnosis), "Row 2 USB Sensor # 1: in use by this program"));

  // The dialog's handle survives the fresh count.
  run.dialog->onTest();
  EXPECT_EQ(run.dialog->statusState(), kStatusTestPassed);
  EXPECT_TRUE(run.view.boxes.empty());
}

struct CauseCase {
  const char* name;
  const char* settings;   // the USB stand-in's
  bool refuseLibrary;     // the USB library does not load
  std::vector<const char*> causeParts;
  std::vector<const char*> absentParts;
};

class ErrorBoxCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(ErrorBoxCause, NamesTheFailingRowAndStepOnly) {
  const CauseCase& c = GetParam();
  DialogMachine machine;
  machine.install(Package::Usb, c.settings);
  DialogMachine::storeCalibration(Package::Usb, 0);
  // Another kind with a problem of its own, which the cause must not name.
  machine.install(Package::Parallel, "devices = 0\n");
  fs::remove(machine.libraryPath(Package::Parallel));
  LibraryCallOrder libraries;
  if (c.refuseLibrary) libraries.refused.insert("SNUSB.dll");
  Dialog run;
  run.dialog->buildSensorTable();
  run.dialog->fillSensorControls();
  run.view.selection = 2;
  run.dialog->selectSensor(true);
  run.dialog->onTest();
  ASSERT_EQ(run.view.causes.size(), 1u);
  ASSERT_EQ(run.view.boxes.size(), 1u);
  EXPECT_EQ(run.view.boxes[0].caption, "Error") << "the box's own text and caption stay";
  const std::string& cause = run.view.causes[0];
  EXPECT_TRUE(cause.rfind("Likely cause: ", 0) == 0) << cause;
  for (const char* part : c.causeParts) EXPECT_TRUE(contains(cause, part)) << part << "\n" << cause;
  for (const char* part : c.absentParts) EXPECT_FALSE(contains(cause, part)) << part << "\n" << cause;
  EXPECT_FALSE(contains(cause, "SNPAR")) << cause;
  EXPECT_FALSE(contains(cause, "parallel")) << cause;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorBoxCause,
    ::testing::Values(
        CauseCase{"CaptureFailsOnAnOpenSensor", "devices = 0\nfail.getWholeImage = -7\n", false,
                  {"Row 2 (USB Sensor # 1) does not answer.", "plugged in"},
                  {"choose another sensor"}},
        CauseCase{"OpenFailedAtSelection", "devices = 0\nfail.openSensor = -3 after 1\n", false,
                  {"Row 2 (USB Sensor # 1) does not answer.", "choose another sensor in the list and then this one again"},
                  {}},
        CauseCase{"LibraryNotLoadable", "devices = 0\n", true,
                  {"the driver library C:\\WINDOWS\\system32\\SNUSB.dll of Row 2", "cannot be loaded"},
                  {"choose another sensor"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupPassRecord, FingerOnTheSensorIsKeptNoticedAndDiagnosed) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\nfinger = on\n");
  Dialog run;
  run.dialog->onInitDialog();
  ASSERT_EQ(run.dialog->selectedRow(), 2);
  const std::vector<StartupCalibration>& attempts = run.dialog->startupCalibrations();
  const auto usb = std::find_if(attempts.begin(), attempts.end(), [](const auto& a) { return a.row == 2; });
  ASSERT_NE(usb, attempts.end());
  EXPECT_TRUE(usb->answered);
  EXPECT_FALSE(usb->calibrated);
  EXPECT_TRUE(contains(usb->failure, "object")) << usb->failure;

  const std::vector<std::string> lines = startupNoticeLines(*run.dialog, checkMachine());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "The start-up pass could not calibrate row 2 (USB Sensor # 1): ")) << lines[0];

  const Diagnosis diagnosis = diagnoseBesideDialog(*run.dialog);
  EXPECT_TRUE(hasCode(diagnosis.dialog, "startup-calibration-failed"));
  const std::string text = diagnosisText(diagnosis);
  EXPECT_FALSE(contains(text, "the start-up pass calibrates it")) << "no promise the pass did not keep";
  EXPECT_TRUE(contains(text, "Lift the finger or remove the object"));

  // The Test works, and its analysis says the sensor is not calibrated.
  run.dialog->onTest();
  ASSERT_EQ(run.dialog->statusState(), kStatusTestPassed);
  const ImageAnalysis analysis = analyseShownImage(*run.dialog);
  const auto calibration = std::find_if(analysis.checks.begin(), analysis.checks.end(),
                                        [](const AnalysisCheck& check) { return check.key == "calibration"; });
  ASSERT_NE(calibration, analysis.checks.end());
  EXPECT_FALSE(calibration->passed);
  EXPECT_TRUE(contains(calibration->detail, "not calibrated"));
}

TEST(StartupNotice, NothingToSayOnAWorkingMachine) {
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\n");
  Dialog run;
  run.dialog->onInitDialog();
  EXPECT_TRUE(startupNoticeLines(*run.dialog, checkMachine()).empty());
}

TEST(StartupNotice, RegistryValueTurnsItOff) {
  DialogMachine machine;
  EXPECT_TRUE(startupNoticeEnabled()) << "on without the value";
  const struct {
    std::uint32_t value;
    bool enabled;
  } cases[] = {{0, false}, {1, true}, {0, false}};
  for (const auto& c : cases) {
    writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kDialogSettingsKey, kStartupNoticeValue, c.value);
    EXPECT_EQ(startupNoticeEnabled(), c.enabled) << c.value;
  }
  writeRegistryString(HKEY_LOCAL_MACHINE_ROOT, kDialogSettingsKey, kStartupNoticeValue, "0");
  EXPECT_TRUE(startupNoticeEnabled()) << "only a DWORD 0 turns it off";
}

TEST(StartupNotice, MissingMachineRootSaysSo) {
  DialogMachine machine;
  const std::string root = machine.root();
  setenv("SN_MACHINE", (root + "/absent").c_str(), 1);
  Dialog run;
  run.dialog->onInitDialog();
  const std::vector<std::string> lines = startupNoticeLines(*run.dialog, checkMachine());
  setenv("SN_MACHINE", root.c_str(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "does not exist")) << lines[0];
}

TEST(StartupNotice, EmptyMachineRootSaysHowToGetTheDemoMachine) {
  DialogMachine machine;
  const std::string root = machine.root();
  const std::string empty = root + "/empty";
  std::filesystem::create_directory(empty);
  setenv("SN_MACHINE", empty.c_str(), 1);
  Dialog run;
  run.dialog->onInitDialog();
  const std::vector<std::string> lines = startupNoticeLines(*run.dialog, checkMachine());
  setenv("SN_MACHINE", root.c_str(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "No driver package is installed")) << lines[0];
  // A build's program has no sndiag-demo beside it: the repository's script.
  EXPECT_TRUE(contains(lines[0], "sim/machine/provision.sh build/bin")) << lines[0];
}

// ---- the file the loader took ----

struct LoadedFileCase {
  const char* name;
  const char* workingCopy;   // what lies as SNUSB.dll in the working folder; null: nothing
  bool zeroSystemCopy;       // the system folder's copy is zero-filled
  std::vector<const char*> codes;
  const char* textPart;
};

class LoadedFile : public ::testing::TestWithParam<LoadedFileCase> {};

TEST_P(LoadedFile, ReportsTheFileInUseAndADamagedOne) {
  const LoadedFileCase& c = GetParam();
  DialogMachine machine;
  machine.install(Package::Usb, "devices = 0\n");
  const std::string good = machine.libraryPath(Package::Usb);
  if (c.zeroSystemCopy) {
    std::ofstream(good, std::ios::trunc | std::ios::binary) << std::string(64 * 1024, '\0');
  }
  // Discovery looks in the working folder first, the loader after the
  // system folder: a copy there is reported but not loaded.
  const fs::path previous = fs::current_path();
  const fs::path work = machine.path("work");
  fs::create_directories(work);
  if (c.workingCopy != nullptr) {
    if (std::string(c.workingCopy) == "same") fs::copy_file(good, work / "SNUSB.dll");
    else std::ofstream(work / "SNUSB.dll", std::ios::binary) << c.workingCopy;
  }
  fs::current_path(work);
  const Diagnosis diagnosis = diagnoseMachine();
  fs::current_path(previous);
  const KindReport* usb = diagnosis.kindReport(kUsbKind);
  ASSERT_NE(usb, nullptr);
  for (const char* code : c.codes) EXPECT_TRUE(hasCode(usb->findings, code)) << code;
  const std::string verbose = diagnosisText(diagnosis, true);
  EXPECT_TRUE(contains(verbose, c.textPart)) << verbose;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadedFile,
    ::testing::Values(
        LoadedFileCase{"ZeroFilledAlone", nullptr, true, {"library-not-loadable", "library-damaged"},
                       "is damaged: it is filled with zeros."},
        LoadedFileCase{"DamagedCopyReportedGoodOneLoaded", "not a library at all", false,
                       {"library-loaded-elsewhere", "library-damaged"},
                       "Library:        loaded from C:\\WINDOWS\\system32\\SNUSB.dll, version "},
        LoadedFileCase{"IdenticalCopyIsANote", "same", false, {"library-loaded-copy"}, "Both files are the same."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnosisText, SearchTrailsOpenResultsAndNotesOnlyWhenVerbose) {
  DialogMachine machine;
  machine.install(Package::Parallel, "devices =\n");
  const Diagnosis diagnosis = diagnoseMachine();
  const std::string plain = diagnosisText(diagnosis);
  const std::string verbose = diagnosisText(diagnosis, true);
  EXPECT_TRUE(contains(plain, "  Count:          no sensor answered\n")) << plain;
  EXPECT_FALSE(contains(plain, "      absent ")) << plain;
  EXPECT_FALSE(contains(plain, "dma-")) << plain;
  EXPECT_TRUE(contains(verbose, "LPT1: no sensor answered (openSensor returned ")) << verbose;
  EXPECT_TRUE(contains(verbose, "      found  C:\\WINDOWS\\system32\\SNPAR.dll")) << verbose;
}

}  // namespace
}  // namespace sn::testing
