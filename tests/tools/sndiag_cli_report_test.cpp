// `sndiag-cli report` on the demo machine: a healthy sensor, the Super I/O
// sensor with its port driver stopped, and a sensor with defects planted.
// Each page is checked to stand on its own (no script, nothing outside the
// file, every image an inline PNG of its stated size), its JSON is read
// back, and the page is rendered by a real browser to a screenshot kept with
// the tests' screenshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "common/hwsetting.h"
#include "platform/registry.h"
#include "tests/diag/dialog_fixture.h"
#include "tests/sim/support/sim_process.cpp"
#include "tests/support/temp_machine.h"
#include "tests/tools/support/cli_runner.h"

namespace sn::testing {
namespace {

namespace fs = std::filesystem;

// The browser is looked for only at this fixed path; renderInBrowser fails the test when it is
// absent rather than skipping, and the PDF step in the healthy test calls it directly.
constexpr const char* kChromium = "/usr/bin/chromium";
// The report's JSON gives this row for the sensor it chose on its own, and the stopped-sensor test
// passes it explicitly with --sensor.
constexpr int kSuperIoRow = 1;  // the demo machine's Super I/O sensor
// Passed to calibrationDeviceName with index 0 so that planted history lands under the same device
// the report reads for the Super I/O sensor.
constexpr int kSuperIoKind = 7;

std::string sourcePath(const std::string& relative) {
  // SN_SOURCE_DIR in the environment overrides the source root compiled in, so the checker script
  // can be found when the tests run away from their build tree.
  const char* source = std::getenv("SN_SOURCE_DIR");
  return std::string(source != nullptr ? source : SN_SOURCE_ROOT) + "/" + relative;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The checker's verdict on a page, and what it found there (one JSON line).
Outcome checkPage(const std::string& page) {
  // The checker exits 0 when the page passes and 1 when it refuses one, which
  // CheckerRefusesPagesThatReachOutside relies on; its standard output is the JSON line that
  // jsonQuery reads as d.
  return runShell(python() + " " + quoted(sourcePath("tests/tools/support/check_report_html.py")) + " " + quoted(page));
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the machine is provisioned before the sensors start, the finger is lifted
    // before calibrating, and calibrate --missing stores the calibration whose background and
    // first history record every report then shows.
    const Outcome provision = runShell(script("provision.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(provision.exitCode, 0) << provision.err;
    startSensors();
    finger("off");
    const Outcome calibrated = cli("calibrate --missing");
    ASSERT_EQ(calibrated.exitCode, 0) << calibrated.out << calibrated.err;
  }
  void TearDown() override { stopSensors(); }

  void startSensors() {
    const Outcome start = runShell(script("start-sensors.sh") + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(start.exitCode, 0) << start.err;
  }
  // The outcome is ignored, because TearDown also runs after tests that already stopped the
  // sensors themselves.
  void stopSensors() { runShell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir())); }
  void finger(const std::string& state) {
    // The state is passed straight to the script, and the tests here use only "on" and "off".
    const Outcome run = runShell(script("sensors.sh") + " finger " + state + " " + quoted(TempMachine::binDir()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // Further calibrations of the Super I/O sensor in its history, as if
  // stored on later visits.
  void plantHistory(const std::vector<std::uint32_t>& dischargeTimes) {
    // Each planted record is appended after the one calibrate --missing stored in SetUp, so four
    // discharge times give a history of five records.
    const std::string device = calibrationDeviceName(kSuperIoKind, 0);
    for (std::size_t i = 0; i < dischargeTimes.size(); ++i) {
      CalibrationHistoryRecord record;
      // The index supplies a single digit of the time, so the times stay distinct only while fewer
      // than ten records are planted.
      record.time = "2026-12-1" + std::to_string(i) + "T09:30:00Z";
      record.optimalDT = dischargeTimes[i];
      record.optimalDC = 1;
      record.backgroundMean = 230 + static_cast<double>(i);
      record.backgroundSpread = 6;
      record.program = "SNDIAG";
      // Each append runs in its own registry transaction, and a failed append turns into a Failure
      // status, which ends the test at once.
      ASSERT_EQ(platform::registry().transact([&] {
        return appendCalibrationHistory(device, record) ? platform::RegStatus::Ok : platform::RegStatus::Failure;
      }),
                platform::RegStatus::Ok);
    }
  }

  // The page rendered by the browser to a screenshot for the eye, kept in
  // the build's screenshots; false when the browser failed.
  bool renderInBrowser(const std::string& page, const std::string& name, int height) {
    if (!fs::exists(kChromium)) {
      ADD_FAILURE() << kChromium << " is missing: scripts/deps.sh installs the chromium package";
      return false;
    }
    fs::create_directories(SN_SCREENSHOT_DIR);
    const std::string shot = std::string(SN_SCREENSHOT_DIR) + "/" + name;
    // An older screenshot is removed first, so that a stale file cannot pass the size check below.
    fs::remove(shot);
    // A profile folder inside the temporary machine keeps the browser away from any user profile,
    // and the window height sets how much of the page the screenshot covers.
    const Outcome run = runShell(std::string(kChromium) +
                                 " --headless --no-sandbox --disable-gpu --hide-scrollbars "
                                 "--no-first-run "
                                 "--user-data-dir=" +
                                 quoted(machine_.path("browser")) + " --window-size=1100," + std::to_string(height) +
                                 " --screenshot=" + quoted(shot) + " " + quoted("file://" + page));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // A page the browser could not show renders as a few kilobytes of white.
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 30000) << shot << "\n" << run.err;
    // Only the browser's exit code decides the result; a screenshot that is too small is reported
    // by the EXPECT above but still returns true.
    return run.exitCode == 0;
  }

  TempMachine machine_;
};

TEST_F(Report, HealthyMachineGivesAPageThatStandsOnItsOwnAndTheSameContentInJson) {
  // The planted discharge times are 138, 136, 137 and 160; the expected page text gives median 137
  // and limit 10, so only 160, which lies 23 away, is marked as drifted.
  plantHistory({138, 136, 137, 160});
  const std::string page = machine_.path("healthy.html");
  const Outcome made = cli("report --output " + quoted(page));
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  EXPECT_TRUE(contains(made.out, "Service report written to " + page)) << made.out;
  // Five records means the one from SetUp plus the four planted, and the drift list checked below
  // puts the single drifted one last.
  EXPECT_TRUE(contains(made.out, "Calibration history: 5 recorded, 1 drifted")) << made.out;

  const Outcome checked = checkPage(page);
  ASSERT_EQ(checked.exitCode, 0) << checked.err;
  // The slice [1:] skips the first heading, so only the section headings are compared, in their
  // order on the page.
  EXPECT_EQ(jsonQuery(checked.out, "d['headings'][1:]"),
            "['Summary', 'Diagnosis', 'The whole diagnosis', 'Driver reports', "
            "'Driver Files', 'Product ID', 'Test', "
            "'Blank captures', 'Stored calibration and background', "
            "'Calibration history', 'Machine and versions', "
            "'debug.log']");
  EXPECT_EQ(jsonQuery(checked.out, "[(i['alt'], i['width']) for i in d['images']]"),
            "[('The first blank capture', 300), ('Its defect pixels, rows and "
            "columns in red', 300), "
            "('The stored background', 300), ('Its defect pixels, rows and columns "
            "in red', 300)]");
  EXPECT_EQ(jsonQuery(checked.out, "d['plots']"), "4");
  const std::string html = readText(page);
  EXPECT_TRUE(contains(html, "OptimalDT 160 (median 137, limit 10)")) << "the drifted record says what drifted";
  EXPECT_TRUE(contains(html, "Nothing lay on the sensor: this image is the first blank capture"));

  const Outcome json = cli("report --json");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // With --json the whole result is a single line of standard output, which is why jsonQuery can
  // read it as one document.
  ASSERT_EQ(lines(json.out).size(), 1u);
  EXPECT_EQ(jsonQuery(json.out,
                      "(d['command'], d['row'], d['output'], "
                      "d['report']['sensor']['text'])"),
            "('report', 1, None, 'Super I/O Sensor')");
  EXPECT_EQ(jsonQuery(json.out,
                      "(d['report']['test']['passed'], "
                      "d['report']['test']['fingerPresent'], "
                      "d['report']['test']['image'], "
                      "d['report']['blankCaptures']['analysis']['passed'])"),
            "(True, False, None, True)");
  EXPECT_EQ(jsonQuery(json.out, "[r['drift'] for r in d['report']['history']['records']]"),
            "[False, False, False, False, True]");
  // The `or ''` keeps the query from failing when the text is null, so a missing product ID shows
  // up as False instead of an error.
  EXPECT_EQ(jsonQuery(json.out, "(d['report']['productId']['text'] or '').startswith('Vendor')"), "True");
  // The first four bytes checked here are the PNG signature, so the background is sent as an
  // encoded PNG, not as raw pixels.
  EXPECT_EQ(jsonQuery(json.out,
                      "__import__('base64').b64decode(d['report']['"
                      "background']['image']['base64'])[:4]"),
            "b'\\x89PNG'");
  EXPECT_EQ(jsonQuery(json.out,
                      "(d['report']['diagnosis']['healthy'], d['report']['windows'], "
                      "len(d['report']['debugLog']['lines']) > 0)"),
            "(True, '2000', True)");

  // The page prints: the browser makes a PDF of several pages of it.
  const std::string pdf = machine_.path("healthy.pdf");
  // The same profile folder as the screenshot run is used, with headers and footers turned off, so
  // the PDF holds only the page.
  const Outcome printed =
      runShell(std::string(kChromium) +
               " --headless --no-sandbox --disable-gpu "
               "--no-first-run --no-pdf-header-footer "
               "--user-data-dir=" +
               quoted(machine_.path("browser")) + " --print-to-pdf=" + quoted(pdf) + " " + quoted("file://" + page));
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  // rfind with position 0 only checks whether the file starts with the PDF signature.
  EXPECT_EQ(readText(pdf).rfind("%PDF", 0), 0u);
  // The result is not used, since renderInBrowser records its own failures.
  renderInBrowser(page, "report_healthy.png", 4200);
}

TEST_F(Report, FingerprintImageOnlyWhenAskedFor) {
  // The finger stays on for both cases, so the blank captures are missing in each and only the
  // fingerprint image depends on the flag.
  finger("on");
  struct Case {
    const char* flag;
    bool imageExpected;
  };
  for (const Case& c : {Case{"", false}, Case{" --with-finger", true}}) {
    SCOPED_TRACE(c.flag);
    // Each case writes its own file, so the second case can never check the page left by the
    // first.
    const std::string page = machine_.path(std::string("finger") + (c.imageExpected ? "1" : "0") + ".html");
    const Outcome made = cli("report --output " + quoted(page) + c.flag);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Outcome checked = checkPage(page);
    ASSERT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_EQ(jsonQuery(checked.out, "'The captured image' in [i['alt'] for i in d['images']]"),
              c.imageExpected ? "True" : "False");
    const std::string html = readText(page);
    EXPECT_EQ(contains(html, "Not included: a fingerprint is personal data"), !c.imageExpected);
    // A finger on the sensor leaves no blank capture to show either way.
    EXPECT_TRUE(contains(html, "No blank capture was taken: a finger or an object lay on the sensor"));
    EXPECT_EQ(jsonQuery(checked.out, "'The first blank capture' in [i['alt'] for i in d['images']]"), "False");
  }
}

TEST_F(Report, StoppedSensorSaysWhyInEachPlace) {
  // Stopping the sensors makes the Test fail at its reset, and the report must still be written
  // with exit code 0, giving the reason in each section.
  stopSensors();
  const std::string page = machine_.path("stopped.html");
  const Outcome made = cli("report --json --sensor " + std::to_string(kSuperIoRow) + " --output " + quoted(page));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(jsonQuery(made.out, "(d['report']['test']['passed'], d['report']['test']['failedStep'])"),
            "(False, 'reset')");
  EXPECT_EQ(jsonQuery(made.out, "'port driver is not running' in d['report']['test']['likelyCause']"), "True");
  // The product ID is null with an error set, so the page shows why it is missing rather than
  // leaving the section empty.
  EXPECT_EQ(jsonQuery(made.out,
                      "(d['report']['productId']['text'], "
                      "d['report']['productId']['error'] is not None)"),
            "(None, True)");
  EXPECT_EQ(jsonQuery(made.out, "d['report']['blankCaptures']['missing']"),
            "No blank capture was taken: the Test's reset failed.");
  EXPECT_EQ(jsonQuery(made.out,
                      "(d['report']['diagnosis']['healthy'], "
                      "'superio:port-driver-missing' in "
                      "d['report']['diagnosis']['codes'])"),
            "(False, True)");
  const Outcome checked = checkPage(page);
  ASSERT_EQ(checked.exitCode, 0) << checked.err;
  const std::string html = readText(page);
  EXPECT_TRUE(contains(html, "Likely cause: the Super I/O port driver is not running"))
      << "the cause beside the failure";
  EXPECT_TRUE(contains(html, "port-driver-missing"));
  renderInBrowser(page, "report_sensor_stopped.png", 3000);
}

TEST_F(Report, PlantedDefectShowsInTheBlankCapturesAndTheirOverlay) {
  // The sensor was calibrated whole; then pixels and a column died.
  stopSensors();
  // The simulator takes over the port after the real sensors stop, so the calibration stored in
  // SetUp predates the defects it reports.
  SimProcess sim({"--device", "SNPORT", "--flavour", "nt", "--stuck-dark", "25", "--dead-columns", "1"});
  ASSERT_TRUE(sim.started());
  const std::string page = machine_.path("defect.html");
  const Outcome made = cli("report --json --output " + quoted(page));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(jsonQuery(made.out, "d['report']['blankCaptures']['analysis']['passed']"), "False");
  EXPECT_EQ(jsonQuery(made.out,
                      "sorted(c['key'] for c in "
                      "d['report']['blankCaptures']['analysis']['checks'] "
                      "if not c['passed'])"),
            "['defect_lines', 'defect_pixels']");
  // The single dead column requested from the simulator is expected as exactly one entry in
  // defectColumns.
  EXPECT_EQ(jsonQuery(made.out, "len(d['report']['blankCaptures']['analysis']['defectColumns'])"), "1");
  EXPECT_EQ(jsonQuery(made.out, "d['report']['background']['analysis']['passed']"), "True")
      << "the background stored before the defects came stays clean";
  const Outcome checked = checkPage(page);
  ASSERT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_TRUE(contains(readText(page), "<span class=\"bad\">FAIL</span>"));
  renderInBrowser(page, "report_defect.png", 3000);
}

TEST_F(Report, FileThatCannotBeWrittenIsRefusedBeforeTheSensorIsTouched) {
  struct Case {
    const char* output;
    const char* says;
  };
  // Both paths fail before the sensor is used: one names a folder that does not exist, the other
  // has an extension the CLI does not accept.
  for (const Case& c : {Case{"gone/r.html", "cannot be written"}, Case{"r.txt", "must end in .html, .htm or .json"}}) {
    SCOPED_TRACE(c.output);
    const Outcome made = cli("report --output " + quoted(machine_.path(c.output)));
    // Exit code 2 marks a refused argument, unlike a report that was written but describes
    // failures, which still exits 0.
    EXPECT_EQ(made.exitCode, 2);
    EXPECT_TRUE(contains(made.err, c.says)) << made.err;
    // The file must not exist after the refusal, so the check is made before anything is written.
    EXPECT_FALSE(fs::exists(machine_.path(c.output)));
  }
  // Without --output the page goes to the working folder, checked the same way
  // (no file can be made in /proc, not even by root).
  const Outcome inProc = runShell("cd /proc && " + bin("sndiag-cli") + " report");
  EXPECT_EQ(inProc.exitCode, 2);
  EXPECT_TRUE(contains(inProc.err, "cannot be written") && contains(inProc.err, "nothing was done")) << inProc.err;
}

// This test runs without the Report fixture: DialogMachine provides its own machine, so nothing
// here is started or stopped.
TEST(ReportOnStandIns, WhatTheLibraryTheLogAndTheHistorySayIsShownAsTextNeverAsMarkup) {
  DialogMachine machine;
  // The version text carries markup, an ampersand, quotes and a control byte, and each of these
  // must reach the page only as escaped text.
  machine.install(Package::Usb, "version_id = <script>alert(1)</script> <img src=x onerror=alert(2)> & \"q\" \x01\n");
  machine.writeFile("debug.log", "earlier line\n<iframe src=\"http://example.invalid/\"></iframe>\x1b[31m\n");
  CalibrationHistoryRecord record;
  record.time = "2026-12-17T01:30:00Z";
  record.optimalDT = 120;
  record.optimalDC = 1;
  record.program = "<style>body{background:url(http://example.invalid/x)}</style>";
  // The history record is stored under device kind 0, index 0, and its program field is the markup
  // that must be shown as text.
  ASSERT_EQ(platform::registry().transact([&] {
    return appendCalibrationHistory(calibrationDeviceName(0, 0), record) ? platform::RegStatus::Ok
                                                                          : platform::RegStatus::Failure;
  }), platform::RegStatus::Ok);
  const std::string page = machine.path("hostile.html");
  const Outcome made = cli("report --output " + quoted(page));
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  const Outcome checked = checkPage(page);
  // EXPECT rather than ASSERT lets the escaping checks below run even when the page fails the
  // checker.
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  const std::string html = readText(page);
  // The escape byte from the log is expected as a replacement character reference, so raw control
  // bytes never reach the page.
  for (const char* shown : {"&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(2)&gt; &amp; &quot;q&quot;",
                            "&lt;iframe src=&quot;http://example.invalid/&quot;&gt;&lt;/iframe&gt;&#xFFFD;[31m",
                            "&lt;style&gt;body{background:url(http://example.invalid/x)}&lt;/style&gt;"}) {
    EXPECT_TRUE(contains(html, shown)) << shown;
  }
}

TEST_F(Report, CheckerRefusesPagesThatReachOutside) {
  // The self-containment check is no empty promise.
  const std::vector<std::string> pages{
      "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>",
      "<!DOCTYPE html><html><body><img src=\"http://example.invalid/x.png\" "
      "alt=\"x\"></body></html>",
      "<!DOCTYPE "
      "html><html><head><style>body{background:url(x.png)}</style></head></"
      "html>",
      "<!DOCTYPE html><html><head><link rel=\"stylesheet\" "
      "href=\"x.css\"></head></html>",
      "<!DOCTYPE html><html><body><img src=\"data:image/png;base64,AAAA\" "
      "width=\"1\" height=\"1\" alt=\"x\">"
      "</body></html>",
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string file = machine_.path("bad" + std::to_string(i) + ".html");
    // The temporary stream is flushed and closed at the end of the statement, before checkPage
    // reads the file.
    std::ofstream(file) << pages[i];
    // Exit code 1 means refused, as opposed to 0 for a page that passes; a crash of the checker
    // would give a different code and fail here as well.
    EXPECT_EQ(checkPage(file).exitCode, 1) << pages[i];
  }
}

}  // namespace
}  // namespace sn::testing
