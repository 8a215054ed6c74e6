// sndiag-cli as a user runs it: on the demo machine (provisioned by its
// script, with the virtual sensor started) and on machines with stand-in
// driver packages, through its output, exit codes, JSON and what it leaves
// in the registry and files.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/calibration_history.h"
#include "tests/diag/dialog_fixture.h"
#include "tests/support/demo_sensor.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

// "width height depth colourType minPixel maxPixel" of a grey PNG file, read
// by an independent decoder that checks the signature, every chunk's CRC and
// the zlib stream, and undoes the five row filters by hand.
std::string pngSummary(const std::string& path) {
  // Reads the chunks in order: a big-endian length, a four-byte kind, the body and a CRC over kind
  // plus body. It joins every IDAT body into one zlib stream. Each inflated row is one filter byte
  // then w pixel bytes, so the length check holds only for 8-bit grey. The predictor is taken from
  // a list indexed by the filter byte: none, left, up, the floor of their mean, or Paeth. Paeth
  // example: left 10, up 20, upper-left 15 gives p = 15 and distances 5, 5 and 0, so the
  // upper-left value 15 is the prediction.
  static const char* kDecoder = R"(import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'\x89PNG\r\n\x1a\n'
i, idat, ihdr = 8, b'', None
while i < len(b):
    n, = struct.unpack('>I', b[i:i+4]); kind = b[i+4:i+8]; body = b[i+8:i+8+n]
    assert zlib.crc32(kind + body) == struct.unpack('>I', b[i+8+n:i+12+n])[0], kind
    if kind == b'IHDR': ihdr = struct.unpack('>IIBB', body[:10])
    if kind == b'IDAT': idat += body
    i += 12 + n
w, h, depth, colour = ihdr
raw = zlib.decompress(idat)
assert len(raw) == h * (w + 1)
pixels, prev = bytearray(), bytearray(w)
for r in range(h):
    f, line = raw[r * (w + 1)], bytearray(raw[r * (w + 1) + 1:(r + 1) * (w + 1)])
    for x in range(w):
        a, up, c = (line[x - 1] if x else 0), prev[x], (prev[x - 1] if x else 0)
        p = a + up - c
        pred = [0, a, up, (a + up) // 2, a if abs(p - a) <= abs(p - up) and abs(p - a) <= abs(p - c) else up if abs(p - up) <= abs(p - c) else c][f]
        line[x] = (line[x] + pred) & 255
    pixels += line; prev = line
print(w, h, depth, colour, min(pixels), max(pixels)))";
  // The script goes to Python through -c, and the PNG path becomes its sys.argv[1]. Both are
  // shell-quoted so spaces in the temporary root survive.
  const Outcome run = runShell(python() + " -c " + quoted(kDecoder) + " " + quoted(path));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Python's print ends the line with a newline; removing it lets callers compare the summary
  // string directly, as in "300 300 8 0 173 173".
  std::string summary = run.out;
  while (!summary.empty() && summary.back() == '\n') summary.pop_back();
  return summary;
}

// A Python string literal of a path.
std::string pyString(const std::string& text) {
  // Puts a backslash before each backslash or single quote, so a path such as it's becomes
  // 'it\'s'. The result can then sit inside a jsonQuery expression and compare equal to the
  // decoded JSON string.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The whole registry as snreg exports it.
std::string registryExport(const TempMachine& machine) {
  // The export file is written inside the machine's own root and removed after reading, so two
  // exports taken one after the other can be compared.
  const std::string file = machine.path("registry-export.reg");
  const Outcome run = runShell(bin("snreg") + " export HKLM\\\\System " + quoted(file));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string text = readText(file);
  fs::remove(file);
  return text;
}

// The demo machine in a temporary root, its virtual sensor running.
class CliOnDemoMachine : public ::testing::Test {
 protected:
  // Provisioning runs first and the sensor starts after it; a failed ASSERT here stops the test
  // before its body runs.
  void SetUp() override {
    const Outcome provision = runShell(script("provision.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(provision.exitCode, 0) << provision.err;
    // The test's child: it ends with the test, even a killed one.
    sensor_ = std::make_unique<DemoSensor>();
    ASSERT_TRUE(sensor_->started()) << sensor_->log();
  }
  // Places or lifts the virtual finger through the sensors script, with state "on" or "off", for
  // the machine in binDir.
  void finger(const char* state) {
    const Outcome run = runShell(script("sensors.sh") + " finger " + state + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // Stops the sensors through the script before the DemoSensor is released; the script's exit code
  // is not checked, so this also runs after a test that already stopped them.
  void TearDown() override {
    runShell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir()));
    sensor_.reset();
  }

  // The test's temporary root; path() names files in it, and the CLI's drive_c files and PNGs are
  // written there.
  TempMachine machine_;
  std::unique_ptr<DemoSensor> sensor_;
};

TEST_F(CliOnDemoMachine, ListShowsTheDialogsRowsCountsAndDefault) {
  const Outcome text = cli("list");
  EXPECT_EQ(text.exitCode, 0) << text.err;
  const std::vector<std::string> out = lines(text.out);
  // The first row is at out[1], so at least eight lines are needed to cover the four rows and the
  // three count lines checked below.
  ASSERT_GE(out.size(), 8u) << text.out;
  EXPECT_NE(out[1].find("Parallel Port Sensor (LPT3)"), std::string::npos) << text.out;
  EXPECT_NE(out[2].find("Super I/O Sensor"), std::string::npos);
  EXPECT_NE(out[2].find("open"), std::string::npos);
  EXPECT_NE(text.out.find("Number of USB Devices: 2\nNumber of Parallel Devices: 1\nDefault row: 1"),
            std::string::npos) << text.out;

  const Outcome json = cli("list --json");
  EXPECT_EQ(json.exitCode, 0);
  // kind separates the row types (1 parallel, 7 Super I/O, 0 USB), and deviceIndex counts within a
  // type, so USB Sensor # 2 has index 1. Only row 1 is open, and it is also the default row.
  EXPECT_EQ(jsonQuery(json.out, "[(r['row'], r['text'], r['kind'], r['deviceIndex'], r['status']) for r in d['rows']]"),
            "[(0, 'Parallel Port Sensor (LPT3)', 1, 0, 'closed'), (1, 'Super I/O Sensor', 7, 0, 'open'), "
            "(2, 'USB Sensor # 1', 0, 0, 'closed'), (3, 'USB Sensor # 2', 0, 1, 'closed')]");
  EXPECT_EQ(jsonQuery(json.out, "(d['usbDevices'], d['parallelDevices'], d['superIoDevices'], d['defaultRow'])"),
            "(2, 1, 1, 1)");
}

TEST_F(CliOnDemoMachine, FilesAndIdShowTheDialogsReports) {
  const Outcome files = cli("files");
  EXPECT_EQ(files.exitCode, 0) << files.err;
  // The text report gives each driver file's path followed by its version line. Only the version
  // prefix is matched, so the build digits may vary.
  EXPECT_NE(files.out.find("Driver Files:\nC:\\WINDOWS\\System32\\Drivers\\SNPORT.sys\nVersion"), std::string::npos)
      << files.out;
  EXPECT_NE(files.out.find("C:\\WINDOWS\\system32\\SNPORT.dll\nVersion 1.0.0."), std::string::npos) << files.out;
  EXPECT_EQ(files.err, "");

  // Row 3 is USB Sensor # 2, so this reads the Product ID of the second USB device.
  const Outcome id = cli("id --sensor 3 --json");
  EXPECT_EQ(id.exitCode, 0) << id.err;
  EXPECT_EQ(jsonQuery(id.out, "(d['row'], d['sensor'], d['caption'], d['text'])"),
            "(3, 'USB Sensor # 2', 'Product ID', 'Stand-in USB fingerprint sensor')");
}

TEST_F(CliOnDemoMachine, TestPrintsEachPanelAndSavesTheImage) {
  // Calibrated empty, then tested with the finger placed, as the demo does.
  finger("off");
  // Calibrating with the finger lifted stores a background; the finger is placed only after that,
  // so the test image contrasts with it.
  ASSERT_EQ(cli("calibrate --missing").exitCode, 0);
  finger("on");
  const std::string png = machine_.path("Finger.png");
  const Outcome run = cli("test --save " + quoted(png));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The expected text takes its analysis tail from run.out itself, found after "Image analysis:\n"
  // (16 characters). The exact comparison therefore covers the panel lines, verdict and save line,
  // and the analysis is checked separately below.
  EXPECT_EQ(run.out,
            "Sensor: row 1, Super I/O Sensor\n"
            "Test.....  [Open: red, Reset: red, Get Fingerprint: red, Close: red]\n"
            "Test.....  [Open: green, Reset: green, Get Fingerprint: red, Close: red]\n"
            "Functional tests are passed. Please examine fingerprint visually.  "
            "[Open: green, Reset: green, Get Fingerprint: green, Close: green]\n"
            "Verdict: passed\n"
            "Image saved to " + png + "\n"
            "Image analysis:\n" + run.out.substr(run.out.find("Image analysis:\n") + 16));
  // The analysis follows the verdict and finds the placed finger.
  EXPECT_NE(run.out.find("\n  pass  Finger present: "), std::string::npos) << run.out;
  // The figure before the percent sign varies from run to run, so only the fixed rule and
  // conclusion are matched.
  EXPECT_NE(run.out.find("% with ridges (at least 5 % with ridges) - finger present\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n  pass  Quality score: "), std::string::npos) << run.out;
  // A finger is placed: the image has ridges, dark and light.
  std::istringstream summary(pngSummary(png));
  // colour starts at -1 and the sizes at 0, so if the summary does not parse, the grey-type and
  // size checks fail instead of passing on default values.
  int width = 0, height = 0, depth = 0, colour = -1, darkest = 0, lightest = 0;
  summary >> width >> height >> depth >> colour >> darkest >> lightest;
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 300);
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(colour, 0);
  // A placed finger must give a contrast of more than 20 grey levels between the darkest and
  // lightest pixel.
  EXPECT_LT(darkest + 20, lightest);

  const std::string tif = machine_.path("Finger.tif");
  const Outcome tiff = cli("test --save " + quoted(tif) + " --json");
  EXPECT_EQ(tiff.exitCode, 0) << tiff.err;
  // Three panels are expected: the first all-red panel is not counted, matching the three panel
  // lines that follow it in the text run.
  EXPECT_EQ(jsonQuery(tiff.out, "(d['passed'], d['savedTo'] == " + pyString(tif) + ", len(d['panels']))"),
            "(True, True, 3)");
  // A TIFF file begins with "II" when its byte order is little-endian.
  EXPECT_EQ(readText(tif).substr(0, 2), "II");
}

TEST_F(CliOnDemoMachine, TestPrintsTheAnalysisWithoutChangingItsExitStatus) {
  // Uncalibrated and empty: the test passes on a dark image; the analysis
  // finds no finger and a background too dark.
  finger("off");
  // Without calibration and with no finger, the capture still passes the functional test. Only the
  // background_level check fails, and that failure leaves the exit code at 0.
  const Outcome dark = cli("test --json");
  EXPECT_EQ(dark.exitCode, 0) << dark.err;
  EXPECT_EQ(jsonQuery(dark.out, "(d['passed'], d['analysis']['kind'], d['analysis']['fingerPresent'], "
                                "[c['key'] for c in d['analysis']['checks'] if not c['passed']])"),
            "(True, 'empty sensor', False, ['background_level'])");

  ASSERT_EQ(cli("calibrate --missing").exitCode, 0);
  finger("on");
  const Outcome finger = cli("test --json");
  EXPECT_EQ(finger.exitCode, 0) << finger.err;
  // coverage is a fraction of the image; a placed finger must cover more than 40 % of it.
  EXPECT_EQ(jsonQuery(finger.out, "(d['analysis']['kind'], d['analysis']['fingerPresent'], d['analysis']['passed'], "
                                  "0.4 < d['analysis']['coverage'] <= 1)"),
            "('finger', True, True, True)");
}

TEST_F(CliOnDemoMachine, CheckWalksThroughBlankAndFingerCapturesWithFiguresAndLimits) {
  finger("off");
  ASSERT_EQ(cli("calibrate --missing").exitCode, 0);

  // --blank-only stops after the empty-sensor and stored-background stages and never asks for a
  // finger.
  const Outcome blank = cli("check --blank-only");
  EXPECT_EQ(blank.exitCode, 0) << blank.out << blank.err;
  EXPECT_NE(blank.out.find("Lift the finger from the sensor.\nEmpty sensor:\n"), std::string::npos) << blank.out;
  EXPECT_NE(blank.out.find("  pass  Defect pixels: 0 pixels (at most 10 pixels)\n"), std::string::npos);
  EXPECT_NE(blank.out.find("  pass  Temporal noise: "), std::string::npos);
  EXPECT_NE(blank.out.find("\nStored background:\n"), std::string::npos);
  EXPECT_EQ(blank.out.find("Place a finger"), std::string::npos);
  EXPECT_NE(blank.out.find("Verdict: all checks passed\n"), std::string::npos);

  // --sensor 1 picks the Super I/O row, the same row the default uses. The empty stage runs six
  // checks in the listed order.
  const Outcome json = cli("check --blank-only --json --sensor 1");
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(jsonQuery(json.out, "([s['stage'] for s in d['stages']], d['passed'], "
                                "[c['key'] for c in d['stages'][0]['analysis']['checks']])"),
            "(['empty', 'background'], True, ['sensor_empty', 'background_level', 'uniformity', 'defect_pixels', "
            "'defect_lines', 'temporal_noise'])");

  // Without a terminal nobody lifts the finger between the steps: with the
  // finger placed throughout, the empty-sensor step fails and the finger
  // step passes.
  finger("on");
  // Without a terminal no one answers between steps, so the finger placed now stays for all three
  // stages; the failed empty stage makes the exit code 1.
  const Outcome full = cli("check --json");
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(jsonQuery(full.out, "[(s['stage'], s['analysis']['passed']) for s in d['stages']]"),
            "[('empty', False), ('background', True), ('finger', True)]");
  // The sensor_empty check gives its reason in detail, here a finger found on what should be an
  // empty sensor.
  EXPECT_EQ(jsonQuery(full.out, "[c['detail'] for c in d['stages'][0]['analysis']['checks'] "
                                "if c['key'] == 'sensor_empty']"),
            "['finger present']");
}

TEST_F(CliOnDemoMachine, AnalyseReadsEverySavedFormatAlikeAndWritesTheOverlay) {
  finger("off");
  ASSERT_EQ(cli("calibrate --missing").exitCode, 0);
  finger("on");
  std::vector<std::string> figures;
  // Each format is saved by test and read back by analyse; all three must give the same size and
  // the same image kind.
  for (const char* name : {"Finger.png", "Finger.pgm", "Finger.tif"}) {
    const std::string path = machine_.path(name);
    ASSERT_EQ(cli("test --save " + quoted(path)).exitCode, 0) << name;
    const Outcome run = cli("analyse " + quoted(path) + " --json");
    EXPECT_EQ(run.exitCode, 0) << name << run.err;
    figures.push_back(jsonQuery(run.out, "(d['width'], d['height'], d['analysis']['kind'])"));
  }
  EXPECT_EQ(figures, std::vector<std::string>(3, "(300, 300, 'finger')"));

  const std::string overlay = machine_.path("overlay.png");
  const Outcome text = cli("analyse " + quoted(machine_.path("Finger.png")) + " --overlay " + quoted(overlay));
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("(300 x 300, finger):\n  pass  Finger present: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Overlay written to " + overlay + "\n"), std::string::npos);
  // 300 x 300 RGB (colour type 2), whose rows carry three bytes a pixel.
  const std::string bytes = readText(overlay);
  // 33 bytes hold the eight-byte signature and the whole IHDR chunk. Byte 25 (8 signature + 4
  // length + 4 kind + 4 width + 4 height + 1 depth) is the colour type.
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<int>(bytes[25]), 2);

  // The stored background is a BMP: empty-sensor checks, all passed.
  const Outcome background = cli("analyse " + quoted(machine_.path("drive_c/WINDOWS/Talpenic/Default.bmp")));
  EXPECT_EQ(background.exitCode, 0) << background.out;
  EXPECT_NE(background.out.find("(300 x 300, empty sensor):"), std::string::npos) << background.out;

  // A dead row and a dead pixel drawn into a PGM: found, listed, failed.
  std::string pgm = "P5\n300 300\n255\n" + std::string(90000, static_cast<char>(210));
  pgm.replace(15 + 42 * 300, 300, 300, '\0');
  // One white pixel at (100,7). The defect_pixels check lists its position but still passes,
  // because only defect_lines is in the failed list.
  pgm[15 + 100 * 300 + 7] = static_cast<char>(255);
  machine_.writeFile("defects.pgm", pgm);
  const Outcome defects = cli("analyse " + quoted(machine_.path("defects.pgm")) + " --json");
  // A failed analysis check makes analyse exit 1, unlike test, whose exit code ignores the
  // analysis.
  EXPECT_EQ(defects.exitCode, 1);
  EXPECT_EQ(jsonQuery(defects.out, "[(c['key'], c['figure'], c['detail']) for c in d['analysis']['checks'] "
                                   "if not c['passed']]"),
            "[('defect_lines', 1, 'rows 42')]");
  EXPECT_EQ(jsonQuery(defects.out, "[c['detail'] for c in d['analysis']['checks'] if c['key'] == 'defect_pixels']"),
            "['at (row,column) (100,7)']");

  // Usage errors exit 2: no file, an overlay whose name ends in .jpg, or two input files.
  for (const char* args : {"analyse", "analyse x.png --overlay x.jpg", "analyse a.png b.png"}) {
    EXPECT_EQ(cli(args).exitCode, 2) << args;
  }
  const Outcome missing = cli("analyse " + quoted(machine_.path("nothing.png")));
  // A file that cannot be opened also gives 2, not the 1 that a failed check gives.
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("cannot open the file"), std::string::npos) << missing.err;
}

TEST_F(CliOnDemoMachine, ReadingCommandsLeaveTheRegistryAsStartUpLeavesIt) {
  // Every start-up lets the parallel package probe its DMA channel, as the
  // dialog's does; after the first, the registry holds nothing new.
  ASSERT_EQ(cli("list").exitCode, 0);
  const std::string before = registryExport(machine_);
  for (const char* args :
       {"list", "files", "id", "test", "stored", "test --sensor 2", "stored --sensor 0", "history", "history --json"}) {
    EXPECT_EQ(cli(args).exitCode, 0) << args;
  }
  EXPECT_EQ(registryExport(machine_), before);
  // No reading command may have created a HWSetting\Device key.
  EXPECT_EQ(before.find("HWSetting\\Device"), std::string::npos) << before;
}

TEST_F(CliOnDemoMachine, CalibrateStoresValuesAndProvisioningKeepsThem) {
  // Without a terminal to answer the prompts, calibrate needs --yes, and running without it is a
  // usage error.
  const Outcome refused = cli("calibrate");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("standard input is not a terminal; give --yes"), std::string::npos) << refused.err;

  // The demo's finger still on the sensor: refused, nothing stored.
  const Outcome onFinger = cli("calibrate --yes");
  EXPECT_EQ(onFinger.exitCode, 1);
  EXPECT_NE(onFinger.err.find("Sensor Calibration: An object was detected on the sensor. Remove it, clean the "
                              "surface and calibrate again."),
            std::string::npos) << onFinger.err;
  EXPECT_NE(onFinger.out.find("OptimalDT: (not stored)"), std::string::npos) << onFinger.out;
  EXPECT_FALSE(fs::exists(machine_.path("drive_c/WINDOWS/Talpenic/Default.bmp")));

  finger("off");
  const Outcome first = cli("calibrate --yes --json");
  ASSERT_EQ(first.exitCode, 0) << first.err << first.out;
  // With nothing stored yet, only the Start prompt is asked, and --yes answers it.
  EXPECT_EQ(jsonQuery(first.out, "[p['answer'] for p in d['prompts']]"), "['Start']");
  EXPECT_EQ(jsonQuery(first.out, "[p['message'] for p in d['panels']]"), "['Calibrating.....', 'Calibration is done']");
  EXPECT_EQ(jsonQuery(first.out, "d['stored']['BackgroundImage']"), "C:\\WINDOWS\\Talpenic\\Default.bmp");
  const std::string background = readText(machine_.path("drive_c/WINDOWS/Talpenic/Default.bmp"));
  EXPECT_EQ(background.substr(0, 2), "BM");

  const Outcome again = cli("calibrate --yes --json");
  EXPECT_EQ(again.exitCode, 0);
  // Now that a calibration is stored, calibrate first asks whether to replace it, then asks Start.
  EXPECT_EQ(jsonQuery(again.out, "[p['answer'] for p in d['prompts']]"), "['Yes', 'Start']");

  // Running provisioning again must keep what the second calibration stored.
  const Outcome provision = runShell(script("provision.sh") + " " + quoted(TempMachine::binDir()));
  ASSERT_EQ(provision.exitCode, 0) << provision.err;
  EXPECT_EQ(jsonQuery(cli("stored --json").out, "d['stored']"), jsonQuery(again.out, "d['stored']"));
}

TEST_F(CliOnDemoMachine, ConsoleDemoWithoutDisplayStopsOnlyTheSensorItStarted) {
  struct Case {
    const char* name;
    bool runningBefore;
  };
  // In the first case the sensor from SetUp is already running. The second case stops it, so the
  // demo must start its own sensor and stop it again on exit.
  for (const Case c : {Case{"sensor started by the user", true}, Case{"sensor started by the demo", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.runningBefore) runShell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir()));
    // Removing the image first means its existence afterwards shows that this run of the demo
    // wrote it.
    fs::remove(machine_.path("Finger.tif"));
    // The empty DISPLAY and WAYLAND_DISPLAY apply only to the demo's environment, which makes it
    // take the path with no display.
    const Outcome demo = runShell("DISPLAY= WAYLAND_DISPLAY= " + script("demo.sh") + " " + quoted(TempMachine::binDir()));
    EXPECT_EQ(demo.exitCode, 0) << demo.err << demo.out;
    EXPECT_EQ(demo.out.find("The virtual sensor was running already; it is left running.\n") != std::string::npos,
              c.runningBefore) << demo.out;
    EXPECT_NE(demo.out.find("\nNo display: the dialog needs a desktop session"), std::string::npos)
        << demo.out;
    EXPECT_NE(demo.out.find("Verdict: passed"), std::string::npos);
    EXPECT_NE(demo.out.find("The fingerprint image is in " + machine_.path("Finger.tif")), std::string::npos);
    EXPECT_TRUE(fs::exists(machine_.path("Finger.tif")));
    // The status subcommand returns 0 while a sensor is running; after the demo, one should be
    // running only if one was running before it.
    const int status = runShell(script("sensors.sh") + " status " + quoted(TempMachine::binDir())).exitCode;
    EXPECT_EQ(status == 0, c.runningBefore) << "sensors.sh status gave " << status;
  }
}

// Machines with stand-in packages only.

constexpr const char* kUsbSettings = "devices = 0\nrow_mean_base = 0\nrow_mean_per_time = 2\n";

// One row of the failure table. errorText only has to appear somewhere in standard error.
struct FailureCase {
  const char* name;
  const char* args;
  bool installUsb;
  const char* usbSettings;
  int exitCode;
  const char* errorText;  // expected on standard error
};

// A fresh DialogMachine per case; the USB package is installed only when installUsb is set.
class CliFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliFailures, ExitCodeAndBox) {
  const FailureCase& c = GetParam();
  // The machine has to stay alive while cli runs, since the tool works against it.
  DialogMachine machine;
  if (c.installUsb) machine.install(Package::Usb, c.usbSettings);
  const Outcome run = cli(c.args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_NE(run.err.find(c.errorText), std::string::npos) << run.err;
}

// Exit code 1 covers driver, capture and calibration failures; 2 covers command-line errors found
// before anything runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliFailures,
    ::testing::Values(
        FailureCase{"TestWithoutAnyPackage", "test", false, "", 1,
                    "Error: Driver file missing: C:\\WINDOWS\\system32\\drivers\\SNLPT.sys\n"
                    "  Driver file missing: C:\\WINDOWS\\system32\\SNPAR.dll\n"},
        FailureCase{"FilesWithoutAnyPackage", "files --sensor 2", false, "", 1,
                    "Error: Driver file missing: C:\\WINDOWS\\system32\\drivers\\SNUSB.sys\n"},
        FailureCase{"IdOfAnAbsentSensor", "id --sensor 2", true, "devices = 5\n", 1, "Error: "},
        FailureCase{"FailingCapture", "test --save x.png", true,
                    "fail.getWholeImage = -7\nstatus_text.-7 = Capture failed\n", 1,
                    "Error: Capture failed\nsndiag-cli: Likely cause: Row 2 (USB Sensor # 1) does not answer.\n"
                    "What to do: Check that the sensor is plugged in (directly, not through an unpowered hub).\n"
                    "sndiag-cli: no image was captured; x.png was not written."},
        FailureCase{"FailingCalibration", "calibrate --yes", true, "row_mean = 60\n", 1, "Error: Stand-in driver status -1"},
        FailureCase{"NoCommand", "", false, "", 2, "a command is required"},
        FailureCase{"UnknownCommand", "erase", false, "", 2, "unknown command 'erase'"},
        FailureCase{"RowNotANumber", "test --sensor first", false, "", 2, "--sensor first: not a row number."},
        FailureCase{"RowNotListed", "test --sensor 7", false, "", 2, "--sensor 7: the list has rows 0 to 2."},
        FailureCase{"SaveAsBitmap", "test --save x.bmp", false, "", 2, "must end in .tif, .tiff, .png or .pgm"},
        FailureCase{"YesOutsideCalibrate", "test --yes", false, "", 2, "'--yes' is not an option of test."},
        FailureCase{"MissingWithARow", "calibrate --missing --sensor 1", false, "", 2, "takes no --sensor"}),
    [](const auto& info) { return std::string(info.param.name); });

// The quotes in the library's status text must come back escaped in the JSON box text. The last
// panel shows the capture step red after Open and Reset turned green.
TEST(CliOnStandIns, FailedTestReportsPanelsAndVerdictInJson) {
  DialogMachine machine;
  machine.install(Package::Usb, "fail.getWholeImage = -7\nstatus_text.-7 = Capture \"failed\"\n");
  const Outcome run = cli("test --json");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(jsonQuery(run.out, "(d['passed'], d['status'], d['boxes'], d['panels'][-1]['lights'])"),
            "(False, 'Operation is failed.', [{'caption': 'Error', 'text': 'Capture \"failed\"'}], "
            "{'Open': 'green', 'Reset': 'green', 'Get Fingerprint': 'red', 'Close': 'red'})");
}

TEST(CliOnStandIns, SavedImagesHoldTheCapturedPixels) {
  DialogMachine machine;
  // With row_mean 173 every pixel of the capture is 173, so each saved file can be checked
  // exactly.
  machine.install(Package::Usb, "devices = 0\nrow_mean = 173\n");
  const std::string png = machine.path("image.png");
  const std::string pgm = machine.path("image.pgm");
  ASSERT_EQ(cli("test --save " + quoted(png)).exitCode, 0);
  ASSERT_EQ(cli("test --save " + quoted(pgm)).exitCode, 0);
  // 90000 bytes are 300 x 300 pixels at one byte each after the PGM header.
  EXPECT_EQ(readText(pgm), "P5\n300 300\n255\n" + std::string(90000, static_cast<char>(173)));
  EXPECT_EQ(pngSummary(png), "300 300 8 0 173 173");
}

// Two fresh machines with the same settings, each in its own scope so the first is gone before the
// second starts. One is calibrated by the CLI and one by the dialog, and what each stored is
// compared.
TEST(CliOnStandIns, CalibrateStoresWhatTheDialogStores) {
  StoredCalibration viaCli;
  std::string cliBackground;
  std::vector<CalibrationHistoryRecord> cliHistory;
  std::vector<CalibrationHistoryRecord> dialogHistory;
  {
    DialogMachine machine;
    machine.install(Package::Usb, kUsbSettings);
    // Row 2 is USB Sensor # 1, stored under USB kind index 0 and background file USB0.bmp.
    const Outcome run = cli("calibrate --yes --sensor 2");
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    viaCli = StoredCalibration::read(kUsbKind, 0);
    cliBackground = readText(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp"));
    cliHistory = readCalibrationHistory("USB0");
  }
  StoredCalibration viaDialog;
  std::string dialogBackground;
  {
    DialogMachine machine;
    machine.install(Package::Usb, kUsbSettings);
    RunningDialog dialog;
    dialog.startWithoutCalibrationPass();
    dialog.select(2);
    // Answers the dialog's Start prompt the way --yes does in the CLI.
    dialog.view.promptAnswers = {kPromptAccepted};
    dialog.dialog->onCalibrate();
    dialog.end();
    viaDialog = StoredCalibration::read(kUsbKind, 0);
    dialogBackground = readText(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp"));
    dialogHistory = readCalibrationHistory("USB0");
  }
  // Checked first so the equal comparisons below cannot pass with both values empty.
  ASSERT_TRUE(viaCli.optimalDT.has_value());
  EXPECT_EQ(viaCli.optimalDT, viaDialog.optimalDT);
  EXPECT_EQ(viaCli.optimalDC, viaDialog.optimalDC);
  EXPECT_EQ(viaCli.oneToOneDT, viaDialog.oneToOneDT);
  EXPECT_EQ(viaCli.oneToOneDC, viaDialog.oneToOneDC);
  EXPECT_EQ(viaCli.backgroundImage, viaDialog.backgroundImage);
  EXPECT_FALSE(cliBackground.empty());
  EXPECT_EQ(cliBackground, dialogBackground);
  // One history record each, alike but for the program that stored it.
  ASSERT_EQ(cliHistory.size(), 1u);
  ASSERT_EQ(dialogHistory.size(), 1u);
  EXPECT_EQ(cliHistory[0].program, "sndiag-cli");
  EXPECT_EQ(dialogHistory[0].program, "SNDIAG");
  EXPECT_EQ(cliHistory[0].optimalDT, viaCli.optimalDT);
  EXPECT_EQ(cliHistory[0].oneToOneDC, viaCli.oneToOneDC);
  // Apart from the program, the records must hold the same background figures, since the same
  // capture settings gave the same background.
  EXPECT_EQ(cliHistory[0].backgroundMean, dialogHistory[0].backgroundMean);
  EXPECT_EQ(cliHistory[0].backgroundSpread, dialogHistory[0].backgroundSpread);
  EXPECT_EQ(cliHistory[0].backgroundDefects, dialogHistory[0].backgroundDefects);
}

TEST(CliOnStandIns, CalibrateOnAReadOnlyStoreFailsAndKeepsTheBackgroundFile) {
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  machine.writeFile("drive_c/WINDOWS/Talpenic/USB0.bmp", "old background");
  // A store that exists, read-only for every user.
  ASSERT_EQ(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, "System\\Setup", "Done", 1), 1);
  ASSERT_EQ(chmod(machine.path("registry.db").c_str(), 0444), 0);
  const Outcome run = cli("calibrate --yes --sensor 2");
  // Write permission is restored before the checks so that later reads and cleanup of the root are
  // not blocked.
  chmod(machine.path("registry.db").c_str(), 0644);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("Operation is failed."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Calibration is done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Error: The settings store cannot be written. The calibration was not stored."),
            std::string::npos)
      << run.err;
  // A failed store must leave the old background and no pending copy, values or history record
  // behind.
  EXPECT_EQ(readText(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp")), "old background");
  EXPECT_FALSE(fs::exists(machine.path("drive_c/WINDOWS/Talpenic/USB0.bmp.1.pending")));
  EXPECT_FALSE(StoredCalibration::read(kUsbKind, 0).optimalDT);
  EXPECT_TRUE(readCalibrationHistory("USB0").empty());
}

// questions lists each prompt by its first three characters followed by a semicolon, for example
// "Yes;Sta;" for replace and then start.
struct PromptCase {
  const char* name;
  bool calibratedBefore;
  const char* answers;  // typed on the terminal
  int exitCode;
  const char* questions;  // the questions asked, in order
  bool stored;            // new values stored
};

class CliPrompts : public ::testing::TestWithParam<PromptCase> {};

TEST_P(CliPrompts, AnswersTypedOnTheTerminal) {
  const PromptCase& c = GetParam();
  // script -q keeps its own banner out of the output, -e returns the tool's exit code, and
  // /dev/null discards the typescript file.
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "needs script(1) for a terminal";
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  // The planted calibration has OptimalDT 100, as checked below when it must survive.
  if (c.calibratedBefore) DialogMachine::storeCalibration(Package::Usb, 0);
  // script gives the tool a terminal and types the piped answers into it.
  const Outcome run = runShell("/usr/bin/script -qec " + quoted(bin("sndiag-cli") + " calibrate") + " /dev/null",
                               c.answers);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  std::string asked;
  for (const std::string& line : lines(run.out)) {
    for (const char* question : {"Start (y) or Cancel (n)? ", "Yes (y) or No (n)? "}) {
      // The search restarts one character after each match, so two prompts echoed on the same line
      // are both counted.
      for (std::size_t at = line.find(question); at != std::string::npos; at = line.find(question, at + 1)) {
        asked += std::string(question).substr(0, 3) + ";";
      }
    }
  }
  EXPECT_EQ(asked, c.questions) << run.out;
  const StoredCalibration stored = StoredCalibration::read(kUsbKind, 0);
  EXPECT_EQ(stored.backgroundImage.has_value(), c.stored);
  // When the old calibration is kept, its values must be unchanged, not only missing a new
  // background.
  if (c.calibratedBefore && !c.stored) {
    EXPECT_EQ(stored.optimalDT, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPrompts,
    ::testing::Values(PromptCase{"Start", false, "y\n", 0, "Sta;", true},
                      PromptCase{"Cancel", false, "n\n", 1, "Sta;", false},
                      PromptCase{"UnclearAnswerAskedAgain", false, "maybe\nyes\n", 0, "Sta;Sta;", true},
                      PromptCase{"EndOfInputCancels", false, "", 1, "Sta;", false},
                      PromptCase{"KeepTheCalibration", true, "n\n", 1, "Yes;", false},
                      PromptCase{"Recalibrate", true, "y\ny\n", 0, "Yes;Sta;", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliOnStandIns, CalibrateMissingRunsTheStartUpPass) {
  DialogMachine machine;
  // Two USB devices, where device 1 is already calibrated, so --missing calibrates device 0 only.
  machine.install(Package::Usb, "devices = 0,1\nrow_mean_base = 0\nrow_mean_per_time = 2\n");
  DialogMachine::storeCalibration(Package::Usb, 1);
  const Outcome run = cli("calibrate --missing --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(jsonQuery(run.out, "[(r['sensor'], r['outcome']) for r in d['rows']]"),
            "[('Parallel Port Sensor (LPT1)', 'no sensor'), ('Super I/O Sensor', 'no sensor'), "
            "('USB Sensor # 1', 'calibrated'), ('USB Sensor # 2', 'already calibrated')]");
  EXPECT_EQ(StoredCalibration::read(kUsbKind, 1).optimalDT, 100u);
  EXPECT_TRUE(StoredCalibration::read(kUsbKind, 0).backgroundImage.has_value());
  ASSERT_EQ(readCalibrationHistory("USB0").size(), 1u);
  EXPECT_EQ(readCalibrationHistory("USB0")[0].program, "sndiag-cli");
  // A device the pass skips gets no history record.
  EXPECT_TRUE(readCalibrationHistory("USB1").empty()) << "the sensor the pass left alone";
}

// A planted history, its last record drifted: history lists it oldest first
// with the flag per record, in text and JSON, and the doctor warns of it.
TEST(CliOnStandIns, HistoryListsTheRecordsWithTheirDriftAndTheDoctorWarnsOfIt) {
  DialogMachine machine;
  machine.install(Package::Usb, kUsbSettings);
  // The last digit of dt goes into the time stamp, so every planted record has a different time.
  const auto plant = [](std::uint32_t dt, double mean) {
    CalibrationHistoryRecord record;
    record.time = "2026-12-1" + std::to_string(dt % 10) + "T08:00:00Z";
    record.optimalDT = dt;
    record.optimalDC = 1;
    record.oneToOneDT = dt;
    record.backgroundMean = mean;
    record.backgroundSpread = 1.5;
    record.program = "SNDIAG";
    // Each append runs in a registry transaction, and a failed append becomes a Failure status.
    ASSERT_EQ(platform::registry().transact([&] {
      return appendCalibrationHistory("USB0", record) ? platform::RegStatus::Ok : platform::RegStatus::Failure;
    }), platform::RegStatus::Ok);
  };
  // Three records close to 100 and then one at 125. Its distance of 25 from the median 100 is over
  // the limit of 10, so only record 4 is flagged.
  for (std::uint32_t dt : {100u, 102u, 98u}) plant(dt, 230);
  plant(125, 230);

  const Outcome json = cli("history --sensor 2 --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(jsonQuery(json.out, "(d['device'], d['sensor'], d['driftLimits']['OptimalDT'])"),
            "('USB0', 'USB Sensor # 1', 10)");
  EXPECT_EQ(jsonQuery(json.out, "[(r['number'], r['OptimalDT'], r['OneToOneDC'], r['drift']) for r in d['records']]"),
            "[(1, 100, None, False), (2, 102, None, False), (3, 98, None, False), (4, 125, None, True)]");
  EXPECT_EQ(jsonQuery(json.out, "d['records'][3]['drifted']"),
            "[{'figure': 'OptimalDT', 'value': 125, 'median': 100, 'limit': 10}]");
  EXPECT_EQ(jsonQuery(json.out, "(d['records'][0]['time'], d['records'][0]['backgroundMean'], "
                                "d['records'][0]['program'])"),
            "('2026-12-10T08:00:00Z', 230, 'SNDIAG')");

  const Outcome text = cli("history --sensor 2");
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("Calibration history of USB0, newest last:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Drift: OptimalDT 125 (median 100, limit 10)"), std::string::npos) << text.out;
  EXPECT_NE(cli("history --sensor 0").out.find("No calibration of Parallel0 is recorded."), std::string::npos);

  const Outcome doctor = cli("doctor --json");
  EXPECT_EQ(jsonQuery(doctor.out, "'usb:calibration-drift' in d['codes']"), "True") << doctor.out;
  // A higher limit on this machine: no drift.
  ASSERT_TRUE(writeRegistryDword(HKEY_LOCAL_MACHINE_ROOT, kDriftSettingsKey, "DriftDischargeTime", 25));
  EXPECT_EQ(jsonQuery(cli("history --sensor 2 --json").out, "[r['drift'] for r in d['records']]"),
            "[False, False, False, False]");
  EXPECT_EQ(jsonQuery(cli("doctor --json").out, "'usb:calibration-drift' in d['codes']"), "False");
}

TEST(CliOnStandIns, JsonEscapesWhatTheLibraryReports) {
  DialogMachine machine;
  // The version text holds a tab, a backslash, double quotes, control byte 0x01, UTF-8 é and the
  // invalid byte 0xff.
  machine.install(Package::Usb, "version_id = Tab\there \\ \"quoted\" \x01 caf\xc3\xa9 \xff\n");
  const Outcome run = cli("id --json");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Python's ascii() shows what the JSON decoded to: escapes for the tab and 0x01, é as \xe9, and
  // the invalid byte as U+FFFD.
  EXPECT_EQ(jsonQuery(run.out, "ascii(d['text'])"), "'Tab\\there \\\\ \"quoted\" \\x01 caf\\xe9 \\ufffd'");
}

}  // namespace
}  // namespace sn::testing
