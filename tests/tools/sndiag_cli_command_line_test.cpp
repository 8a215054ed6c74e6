// sndiag-cli's command line as a user and a script meet it: help for every
// command, the version from the program's own stamp, both option spellings
// and positions, --, unknown options with a suggestion, every error under
// --json as one JSON document with the text's exit status, the sensor's kind
// by name everywhere, and a file to write checked before the sensor is
// touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device_locks.h"
#include "platform/file_version.h"
#include "tests/diag/dialog_fixture.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

// Each of these eleven commands must answer its own --help in the help test below; a new command
// belongs here so that its help is checked too.
const std::vector<std::string> kCommands{"list",  "files", "id",      "test",   "calibrate", "stored",
                                         "doctor", "check", "live",    "analyse", "history"};
// Row 2 is the first USB sensor when only the USB package is installed.
constexpr const char* kUsbSettings = "devices = 0\nrow_mean_base = 0\nrow_mean_per_time = 2\n";

// Each pass searches from the start of the text again, and the loop stops once find reports no
// token. For example, replaced("list --al {json}", "{json}", "--json") gives "list --al --json".
// Replacing with "" leaves a trailing space, which the shell ignores.
std::string replaced(std::string text, const std::string& token, const std::string& by) {
  for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), by);
  return text;
}

TEST(CliCommandLine, VersionIsTheProgramsOwnStamp) {
  const Outcome run = cli("--version");
  EXPECT_EQ(run.exitCode, 0);
  platform::FixedFileInfo info;
  // The stamp is read from the built binary itself, so the expectation follows whatever version
  // the build gave it.
  ASSERT_TRUE(platform::readFixedFileInfoFromHostPath((TempMachine::binDir() + "/sndiag-cli").c_str(), &info));
  EXPECT_EQ(run.out, "sndiag-cli " + std::to_string(info.fileVersionMS >> 16) + "." +
                         std::to_string(info.fileVersionMS & 0xFFFF) + "." + std::to_string(info.fileVersionLS >> 16) +
                         "." + std::to_string(info.fileVersionLS & 0xFFFF) + "\n");
  // --version must win even when it follows a command, and print the same single line.
  EXPECT_EQ(cli("list --version").out, run.out) << "after a command too";
}

// Every program of the system answers --help and --version with exit 0 and
// refuses a mistyped option with the one it likely meant.
struct ProgramCase {
  // Test name suffix chosen by the instantiation's name generator; it must be unique and contain
  // only letters and digits.
  const char* name;
  // Binary under the bin directory, or the demo script handled specially below.
  const char* program;
  // Appended to the command line as is, so it may hold several words.
  const char* args;
  // Exit status expected from the shell run.
  int exitCode;
  // Standard output must begin with this; "" accepts any output, since rfind("", 0) is 0.
  const char* outStart;
  // Standard error must contain this; "" accepts any error text, including none.
  const char* errPart;
};

class EveryProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(EveryProgram, FollowsTheCommandLineConventions) {
  const ProgramCase& c = GetParam();
  const std::string program = c.program;
  // The dialog binary exists only in builds with Qt, so its cases are skipped rather than failed
  // when it is absent.
  if (program == "SNDIAG" && !fs::exists(TempMachine::binDir() + "/SNDIAG")) GTEST_SKIP() << "built without Qt";
  TempMachine machine;
  std::string command = bin(program);
  // The demo script is copied from the source tree (SN_SOURCE_DIR if set, else the compiled-in
  // root), with sndiag-cli linked beside it, so that it finds the console program as it would once
  // installed.
  if (program == "sndiag-demo") {
    // As installed: the script beside the console program.
    const char* source = std::getenv("SN_SOURCE_DIR");
    fs::create_directories(machine.path("bin"));
    fs::copy_file(std::string(source != nullptr ? source : SN_SOURCE_ROOT) + "/dist/sndiag-demo",
                  machine.path("bin/sndiag-demo"));
    fs::create_symlink(TempMachine::binDir() + "/sndiag-cli", machine.path("bin/sndiag-cli"));
    command = "sh " + quoted(machine.path("bin/sndiag-demo"));
  }
  // QT_QPA_PLATFORM=offscreen lets the Qt dialog start without a display; the other programs
  // ignore it.
  const Outcome run = runShell("QT_QPA_PLATFORM=offscreen " + command + " " + c.args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  // A prefix test: rfind with position 0 finds the text only at the very start.
  EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << run.out;
  EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryProgram,
    ::testing::Values(
        ProgramCase{"CliVersion", "sndiag-cli", "--version", 0, "sndiag-cli 1.", ""},
        ProgramCase{"CliMistypedVersion", "sndiag-cli", "--verison", 2, "", "did you mean '--version'?"},
        ProgramCase{"RegVersion", "snreg", "--version", 0, "snreg 1.", ""},
        ProgramCase{"RegCommandHelp", "snreg", "export --help", 0, "Usage: snreg export KEY FILE\n", ""},
        ProgramCase{"SimVersion", "snport-sim", "--version", 0, "snport-sim 1.", ""},
        ProgramCase{"SimMistypedOption", "snport-sim", "--fingerseed=2", 2, "",
                    "unknown option '--fingerseed'; did you mean '--finger-seed'?"},
        ProgramCase{"DialogHelp", "SNDIAG", "--help", 0, "Usage: SNDIAG", ""},
        ProgramCase{"DialogVersion", "SNDIAG", "--version", 0, "SNDIAG 1.", ""},
        ProgramCase{"DialogMistypedOption", "SNDIAG", "--verison", 2, "", "did you mean '--version'?"},
        ProgramCase{"DialogStrayArgument", "SNDIAG", "Finger.tif", 2, "", "unexpected argument 'Finger.tif'"},
        ProgramCase{"DemoHelp", "sndiag-demo", "--help", 0, "usage: sndiag-demo", ""},
        ProgramCase{"DemoVersion", "sndiag-demo", "--version", 0, "sndiag-demo 1.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each command's help must start with its usage, list options including --json, give an example,
// and be a small part of the whole help. It must print the same whether --help comes before or
// after the command. Every line of both helps must fit 79 columns.
TEST(CliCommandLine, EveryCommandHasItsOwnHelpWithUsageOptionsAndExample) {
  const Outcome whole = cli("--help");
  ASSERT_EQ(whole.exitCode, 0);
  for (const std::string& command : kCommands) {
    SCOPED_TRACE(command);
    const Outcome help = cli(command + " --help");
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: sndiag-cli " + command, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\nOptions:\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("    --json "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\nExample:\n    sndiag-cli " + command), std::string::npos) << help.out;
    // Under a quarter of the whole help, so a command that printed the full help instead of its
    // own would fail here.
    EXPECT_LT(help.out.size(), whole.out.size() / 4) << "the command's help, not the whole one";
    EXPECT_EQ(cli("--help " + command).out, help.out) << "--help before the command";
    // The trailing space requires the synopsis line to show something after the command name, not
    // just the name.
    EXPECT_NE(whole.out.find("\n    sndiag-cli " + command + " "), std::string::npos) << "in the synopsis";
    // 79 characters keeps every line inside an 80-column terminal without wrapping.
    for (const std::string& line : lines(help.out)) EXPECT_LE(line.size(), 79u) << line;
  }
  for (const std::string& line : lines(whole.out)) EXPECT_LE(line.size(), 79u) << line;
  EXPECT_EQ(whole.err, "");
}

// The USB package on row 2 gives files and stored a real sensor to answer for, so the outputs
// compared are not empty errors.
TEST(CliCommandLine, OptionsTakeEitherSpellingBeforeOrAfterTheCommand) {
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  // One table of lines that must give the same, each against the first.
  const std::vector<std::vector<std::string>> same{
      {"files --sensor 2", "files --sensor=2", "--sensor=2 files", "--sensor 2 files"},
      {"list --json", "--json list", "--json -- list"},
      {"stored --sensor 2 --json", "--json stored --sensor=2"},
  };
  // Each group's first line must succeed, and every line, the first included, must give its exact
  // exit status and standard output.
  for (const std::vector<std::string>& group : same) {
    const Outcome first = cli(group.front());
    EXPECT_EQ(first.exitCode, 0) << group.front() << ": " << first.err;
    for (const std::string& line : group) {
      const Outcome run = cli(line);
      EXPECT_EQ(run.exitCode, first.exitCode) << line;
      EXPECT_EQ(run.out, first.out) << line;
    }
  }
}

TEST(CliCommandLine, DoubleDashLetsAFileNameBeginWithADash) {
  DialogMachine machine;
  // A 4x4 binary PGM of black pixels: the header then 16 zero bytes, one per pixel.
  machine.writeFile("-dark.pgm", "P5\n4 4\n255\n" + std::string(16, '\0'));
  const Outcome plain = runShell("cd " + quoted(machine.root()) + " && " + bin("sndiag-cli") + " analyse -dark.pgm");
  // Without --, a word starting with a dash is parsed as an option and refused as a usage error.
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_NE(plain.err.find("unknown option '-dark.pgm'"), std::string::npos) << plain.err;
  const Outcome ended =
      runShell("cd " + quoted(machine.root()) + " && " + bin("sndiag-cli") + " analyse --json -- -dark.pgm");
  // Only "not a usage error" is required, since the analysis of a blank image may itself succeed
  // or fail. The JSON must still name the file and read its width.
  EXPECT_NE(ended.exitCode, 2) << ended.err;
  EXPECT_EQ(jsonQuery(ended.out, "(d['file'], d['width'])"), "('-dark.pgm', 4)");
}

// One refused command line: the arguments, the reason on standard error, and the help it points
// to.
struct UsageCase {
  const char* name;
  const char* args;
  const char* message;  // on standard error
  const char* tryLine;  // the help it points to
};

class CliUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsage, RefusedWithTheReasonAndWhereHelpIs) {
  const UsageCase& c = GetParam();
  DialogMachine machine;
  const Outcome run = cli(c.args);
  // Usage errors exit 2, print nothing to standard output, and write exactly two lines to standard
  // error.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  // The try line points at the command's own help when a command was recognised (the
  // MistypedGlobalOption case with list), and at the whole help otherwise.
  EXPECT_EQ(run.err, std::string("sndiag-cli: ") + c.message + "\n" + c.tryLine + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(
        UsageCase{"MistypedOption", "test --sensr 2", "unknown option '--sensr'; did you mean '--sensor'?",
                  "Try 'sndiag-cli test --help'."},
        UsageCase{"MistypedGlobalOption", "--jsno list", "unknown option '--jsno'; did you mean '--json'?",
                  "Try 'sndiag-cli list --help'."},
        UsageCase{"MistypedCommand", "calbrate --yes", "unknown command 'calbrate'; did you mean 'calibrate'?",
                  "Try 'sndiag-cli --help'."},
        UsageCase{"AnotherCommandsOption", "check --save x.png",
                  "'--save' is not an option of check. It belongs to test.", "Try 'sndiag-cli check --help'."},
        UsageCase{"TwoImages", "analyse a.tif b.tif",
                  "analyse takes one FILE, and 'b.tif' is one more: run analyse once for each.",
                  "Try 'sndiag-cli analyse --help'."},
        UsageCase{"NoImage", "analyse", "analyse needs FILE.", "Try 'sndiag-cli analyse --help'."},
        UsageCase{"StrayWord", "list all", "list takes no arguments: 'all'.", "Try 'sndiag-cli list --help'."},
        UsageCase{"MissingValue", "test --save", "option '--save' needs a value (FILE).",
                  "Try 'sndiag-cli test --help'."},
        UsageCase{"NoFrames", "live --frames 0", "--frames 0: not a number of frames (1 or more).",
                  "Try 'sndiag-cli live --help'."},
        UsageCase{"LiveFramesAsPng", "live --output frames.png",
                  "--output frames.png: the file name must end in .tif, .tiff or .pgm.", "Try 'sndiag-cli live --help'."},
        UsageCase{"RawWithTheStatusLine", "live --raw --fps-only",
                  "--raw writes only frames to standard output; it takes no --fps-only or --json.",
                  "Try 'sndiag-cli live --help'."}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case runs twice: with --json where "{json}" stands, and without it.
struct JsonErrorCase {
  // Test name suffix for the instantiation.
  const char* name;
  // Arguments with a {json} placeholder, filled with --json for one run and with nothing for the
  // other.
  const char* args;
  // Expected from both runs alike: 2 for usage-type refusals, 1 for the sensor in use.
  int exitCode;
  // Value expected at error.code in the JSON document.
  const char* code;
};

class CliJsonErrors : public ::testing::TestWithParam<JsonErrorCase> {};

TEST_P(CliJsonErrors, AreOneJsonDocumentWithTheTextsExitStatus) {
  const JsonErrorCase& c = GetParam();
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  machine.writeFile("notes.txt", "not an image");
  // Another program holds the USB sensor: this test's process.
  platform::LockHolder holder;
  const platform::LockHandle lock =
      platform::deviceLocks().acquire(std::string(libraryName(Package::Usb)) + "#0", 0, &holder);
  // Without the lock the SensorInUse case could not fail as expected, so the test stops here.
  ASSERT_NE(lock, platform::kNoLock);
  const std::string prefix = "cd " + quoted(machine.root()) + " && ";
  const std::string args = c.args;

  // Both runs happen while the lock is held, and it is released before any check, so a failed
  // expectation cannot leave it held.
  const Outcome json = runShell(prefix + bin("sndiag-cli") + " " + replaced(args, "{json}", "--json"));
  const Outcome text = runShell(prefix + bin("sndiag-cli") + " " + replaced(args, "{json}", ""));
  platform::deviceLocks().release(lock);

  EXPECT_EQ(json.exitCode, c.exitCode) << json.out << json.err;
  // Exactly one line, so a script can parse standard output as a single document.
  EXPECT_EQ(lines(json.out).size(), 1u) << json.out;
  // jsonQuery returns the Python repr of the tuple; for SensorInUse it must be "('in-use', 1,
  // True)", where True means the message is not empty.
  EXPECT_EQ(jsonQuery(json.out, "(d['error']['code'], d['exitCode'], bool(d['error']['message']))"),
            "('" + std::string(c.code) + "', " + std::to_string(c.exitCode) + ", True)");
  EXPECT_EQ(text.exitCode, c.exitCode) << text.err;
  // The text run writes no JSON at all, and its reason goes to standard error instead.
  EXPECT_EQ(text.out.find('{'), std::string::npos) << text.out;
  EXPECT_NE(text.err, "");
}

// All refusals exit 2, except the sensor in use, which exits 1 as a failure at run time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliJsonErrors,
    ::testing::Values(JsonErrorCase{"UnknownCommand", "{json} erase", 2, "usage"},
                      JsonErrorCase{"UnknownOption", "list --al {json}", 2, "usage"},
                      JsonErrorCase{"NotARow", "files --sensor=first {json}", 2, "usage"},
                      JsonErrorCase{"RowNotListed", "id --sensor 7 {json}", 2, "usage"},
                      JsonErrorCase{"CalibrateWithoutYes", "calibrate {json}", 2, "confirmation-required"},
                      JsonErrorCase{"NotAnImage", "analyse notes.txt {json}", 2, "unreadable-image"},
                      JsonErrorCase{"SaveFolderMissing", "test --save=gone/x.png {json}", 2, "cannot-write"},
                      // Checked before the image is read, which would fail too.
                      JsonErrorCase{"OverlayFolderMissing", "analyse notes.txt --overlay gone/m.png {json}", 2,
                                    "cannot-write"},
                      JsonErrorCase{"SensorInUse", "test --sensor 2 {json}", 1, "in-use"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing root needs an environment of its own.
TEST(CliJsonErrors, OfAMissingMachineRootAreOneJsonDocumentToo) {
  // SN_MACHINE points at a folder that was never created under the machine root.
  DialogMachine machine;
  const std::string gone = "SN_MACHINE=" + quoted(machine.path("gone")) + " ";
  const Outcome json = runShell(gone + bin("sndiag-cli") + " --json stored");
  EXPECT_EQ(json.exitCode, 2);
  // Even without a machine the document names the command it was given.
  EXPECT_EQ(jsonQuery(json.out, "(d['command'], d['error']['code'], d['exitCode'])"), "('stored', 'no-machine-root', 2)");
  const Outcome text = runShell(gone + bin("sndiag-cli") + " stored");
  EXPECT_EQ(text.exitCode, 2);
  EXPECT_EQ(text.out, "");
}

TEST(CliKinds, EverySensorInTheJsonCarriesItsKindByNumberAndName) {
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  machine.writeFile("image.pgm", "P5\n4 4\n255\n" + std::string(16, '\x80'));
  // Every object with a numeric "kind", as (kind, kindName).
  const std::string pairs =
      "(lambda f: sorted(set(f(f, d))))(lambda f, o: ([(o['kind'], o.get('kindName'))] if isinstance(o, dict) and "
      "isinstance(o.get('kind'), int) else []) + [p for v in (o.values() if isinstance(o, dict) else o if "
      "isinstance(o, list) else []) for p in f(f, v)])";
  // The result compares as the repr of a sorted set, so each (kind, kindName) pair appears once,
  // in ascending kind order, however many sensors share it. A kind without a name would show as
  // None. Commands over all sensors give three kinds; those on row 2 give only usb.
  const std::vector<std::pair<std::string, std::string>> runs{
      {"list", "[(0, 'usb'), (1, 'parallel'), (7, 'superio')]"},
      {"doctor", "[(0, 'usb'), (1, 'parallel'), (7, 'superio')]"},
      {"files", "[(0, 'usb')]"},
      {"id", "[(0, 'usb')]"},
      {"test", "[(0, 'usb')]"},
      {"stored", "[(0, 'usb')]"},
      {"check --blank-only", "[(0, 'usb')]"},
      {"calibrate --yes", "[(0, 'usb')]"},
      {"calibrate --missing", "[(0, 'usb'), (1, 'parallel'), (7, 'superio')]"},
  };
  for (const auto& [args, expected] : runs) {
    // --json goes last, after any command options.
    const Outcome run = cli(args + " --json");
    EXPECT_EQ(jsonQuery(run.out, pairs), expected) << args;
  }
}

struct SaveCase {
  const char* name;
  const char* target;  // below the machine root
  const char* blocker;  // "" or what is below the root in the way: "dir:NAME" or "file:NAME"
  const char* reason;   // "<subject below the root>: <the system's text>"
};

class CliSavePath : public ::testing::TestWithParam<SaveCase> {};

TEST_P(CliSavePath, IsCheckedBeforeTheSensorIsTouched) {
  const SaveCase& c = GetParam();
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  const std::string blocker = c.blocker;
  // The prefix is cut off by its length, 4 for "dir:" and 5 for "file:". For example, "file:notes"
  // writes a file named notes, so notes/x.png has a file where its folder should be.
  if (blocker.rfind("dir:", 0) == 0) fs::create_directories(machine.path(blocker.substr(4)));
  if (blocker.rfind("file:", 0) == 0) machine.writeFile(blocker.substr(5), "x");
  // Clears the calls made while installing, so only calls made by the cli run below can count
  // against the check.
  machine.clearCalls(Package::Usb);
  const std::string target = machine.path(c.target);

  const Outcome run = cli("test --save " + quoted(target));
  EXPECT_EQ(run.exitCode, 2);
  // The message names the whole target, then the root-relative subject of the reason. For
  // FolderMissing that is "<target> cannot be written: <root>/gone: No such file or directory;
  // nothing was done."
  EXPECT_EQ(run.err, "sndiag-cli: " + target + " cannot be written: " + machine.root() + "/" + c.reason +
                         "; nothing was done.\n");
  // An empty record shows the refusal came before any call into the USB driver library.
  EXPECT_TRUE(machine.calls(Package::Usb).empty()) << "the driver library was used before the check";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliSavePath,
    ::testing::Values(SaveCase{"FolderMissing", "gone/x.tif", "", "gone: No such file or directory"},
                      SaveCase{"FolderIsAFile", "notes/x.png", "file:notes", "notes: Not a directory"},
                      SaveCase{"TargetIsAFolder", "shots.pgm", "dir:shots.pgm", "shots.pgm: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusals above: a writable path lets the test reach the driver and write
// the file.
TEST(CliSavePath, AWritableTargetLetsTheTestRun) {
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  machine.clearCalls(Package::Usb);
  const Outcome run = cli("test --save " + quoted(machine.path("x.png")));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(machine.calls(Package::Usb).empty());
  EXPECT_TRUE(fs::exists(machine.path("x.png")));
  // The check leaves nothing behind in the folder.
  for (const auto& entry : fs::directory_iterator(machine.root())) {
    // An entry whose name contains "write-check" counts as the check's leftover.
    EXPECT_EQ(entry.path().filename().string().find("write-check"), std::string::npos) << entry.path();
  }
}

TEST(CliCalibrateWords, AFailedCalibrationShowsTheOldValuesAsStillStored) {
  DialogMachine machine;
  // With these settings and a stored calibration, the calibration fails, as the exit status 1
  // below expects. The values stored beforehand must then be shown as still stored.
  machine.install(Package::Usb, "devices = 0\nrow_mean = 60\n");
  // Stores a calibration for device index 0 first, so there are old values to show.
  DialogMachine::storeCalibration(Package::Usb, 0);
  const Outcome run = cli("calibrate --yes --sensor 2");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Calibration failed; the stored calibration is unchanged. Still stored:\n"
                         "  OptimalDT: 100\n  OptimalDC: 1\n"),
            std::string::npos)
      << run.out;
  // The failure text must not also carry a "Stored values" heading.
  EXPECT_EQ(run.out.find("Stored values"), std::string::npos) << run.out;
  // The JSON states both facts: nothing was calibrated and nothing stored was changed.
  EXPECT_EQ(jsonQuery(cli("calibrate --yes --sensor 2 --json").out, "(d['calibrated'], d['storedChanged'])"),
            "(False, False)");
}

}  // namespace
}  // namespace sn::testing
