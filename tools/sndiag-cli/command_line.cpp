#include "tools/sndiag-cli/command_line.h"

namespace sn::cli {
namespace {

constexpr const char* kDescription = R"(    The diagnostics dialog without its window: every command starts up as
    the dialog does (finds the installed driver packages, lists the sensors
    they reach, opens the default sensor) and then runs one of the dialog's
    buttons. Boxes the dialog would show go to standard error as
    "Caption: text".

    Options may stand before or after the command, given as --sensor 2 or
    --sensor=2; -- ends the options. COMMAND --help shows a command's own
    usage, options and an example.
)";

constexpr const char* kAfterCommands = R"(    test also prints the analysis of its image after the verdict; its exit
    status stays that of the functional test.

    list also gives a short reason for every kind without sensors and
    every unavailable row, and says why the default row is not the Super
    I/O sensor; a failing test or calibrate adds a line with the likely
    cause.

    Only calibrate stores calibration values. Every start-up, as the
    dialog's, lets the parallel-port package probe its DMA channel on
    Windows NT 4 and 2000, which sets the port's DMA values.

    A file to write (test --save, analyse --overlay, live and report
    --output) is checked before any sensor is touched: its folder must
    exist and take a new file, and it must not be a folder. A save that
    fails names the reason.
)";

constexpr const char* kTrailer = R"(
JSON
    With --json every outcome is one JSON document on standard output,
    errors included: a usage error, an unreadable image, calibrate without
    --yes, a sensor in use or a missing machine root give
    {"command": ..., "error": {"code": ..., "message": ...}, "exitCode": ...}
    with the exit status the text would have. Every sensor carries its
    "kind" (0 USB, 1 parallel port, 7 Super I/O) and "kindName" ("usb",
    "parallel", "superio").

EXIT STATUS
    0   success; the test passed; the calibration is done; doctor: every
        kind with an installed driver package reaches a sensor; check,
        analyse: every check passed
    1   the operation or the test failed, or it was cancelled, or the
        sensor is in use by another program (a sensor belongs to one
        program at a time) or its device lock cannot be taken, or a file
        could not be written; doctor: a sensor is missing, no package is
        installed, or the machine root needs attention
    2   bad usage (a file to write that cannot be written included), or
        the machine root does not exist or its machine.conf is no
        configuration file; analyse: the file is not a regular file or not
        a readable image of at most 1024 x 1024 pixels and 8 MiB, or
        --overlay names it
    A command ended by Ctrl-C (SIGINT), SIGTERM or SIGHUP ends by that
    signal once its sensor is closed, as the shell reports it: 130 for
    SIGINT, 143 for SIGTERM, 129 for SIGHUP.

SIGNALS
    Ctrl-C, SIGTERM and SIGHUP end the command cleanly: the driver call in
    progress (at most one whole image) completes, no further request goes
    to the sensor but its close-down, the console says "Cancelled.", and
    the program ends by the signal itself. A calibration that has not
    begun to store its results stores nothing; one that has begun
    completes its store first.

ENVIRONMENT
    SN_MACHINE   The machine root; default
                 ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine.

FILES
    $SN_MACHINE/registry.db   the registry: the Drivers key names the
                              driver files, HWSetting holds calibration
    $SN_MACHINE/drive_c/WINDOWS/Talpenic/*.bmp   background images
    $SN_MACHINE/dev/          the sensors' port-driver sockets
)";

cmdline::Program makeTable() {
  cmdline::Program program;
  program.name = "sndiag-cli";
#ifdef SN_PROGRAM_VERSION
  program.version = SN_PROGRAM_VERSION;
#endif
  program.summary = "fingerprint sensor diagnostics on the console";
  program.description = kDescription;
  program.afterCommands = kAfterCommands;
  program.trailer = kTrailer;
  program.globalOptions = {"json"};
  program.options = {
      {"sensor", "ROW",
       "Selects list row ROW (see list) instead of the default row, as choosing it in the dialog's list does."},
      {"save", "FILE",
       "Saves the captured image when the test passed: .tif/.tiff through SNIMAGE.dll as the dialog's Save Image, "
       ".png or .pgm as 8-bit grey. The folder is checked before the sensor is touched.",
       true},
      {"yes", "",
       "Answers every question with its first button (Yes, Start). Required when standard input is not a "
       "terminal."},
      {"missing", "", "The start-up calibration pass: every listed sensor without stored calibration."},
      {"blank-only", "", "Only the empty-sensor steps, no finger."},
      {"verbose", "",
       "Adds where each file was looked for, each open's result and the notes that need no action (optional "
       "entry points, the DMA probe)."},
      {"overlay", "FILE.png",
       "Writes the image with defect pixels, rows and columns in red and the finger area tinted blue.", true},
      {"half", "", "Frames of 150 x 150 pixels, each the mean of 2 x 2 pixels of the whole image."},
      {"frames", "N", "Ends after N frames (default: at Ctrl-C)."},
      {"fps-only", "", "Prints only the status line, no picture."},
      {"output", "FILE",
       "live: also writes every frame: .tif/.tiff one multi-image TIFF, put in place when the stream ends; .pgm "
       "numbered binary PGM files FILE-0001.pgm, FILE-0002.pgm, ... report: the report's file, .html (or .htm) "
       "the page, .json the same content as JSON. The folder is checked before the sensor is touched.",
       true},
      {"with-finger", "",
       "Puts the fingerprint image (and its overlay) into the report. Without it the report holds no image of a "
       "finger: the Test's image is replaced by its analysis figures and the blank captures."},
      {"raw", "",
       "Writes the frames to standard output as binary PGM (P5) images one after another, for another program, "
       "and nothing else there."},
      {"json", "",
       "Prints one JSON document with the command's result instead of text; an error too, as "
       "{\"error\": {\"code\", \"message\"}}, with the same exit status."},
  };
  program.commands = {
      {"list", {"[--json]"},
       "The sensor list: row, entry text, kind, device index and open state of every row, the USB and "
       "parallel-port counts and the row the dialog selects by default. A sensor that another program has open "
       "is \"in use\", with that program's process id; one whose device lock cannot be taken is \"lock "
       "unusable\". Either still counts, so the default row stays.",
       {}, "", 0, 0, "sndiag-cli list --json"},
      {"files", {"[--sensor ROW] [--json]"}, "The Driver Files report of the sensor's two driver files.",
       {"sensor"}, "", 0, 0, "sndiag-cli files --sensor 2"},
      {"id", {"[--sensor ROW] [--json]"}, "The sensor's product identification.", {"sensor"}, "", 0, 0,
       "sndiag-cli id"},
      {"test", {"[--sensor ROW] [--save FILE] [--json]"},
       "The functional test: reset, capture one image, verdict. Each change of the status panel is printed as "
       "it happens.",
       {"sensor", "save"}, "", 0, 0, "sndiag-cli test --save \"$HOME/Finger.tif\""},
      {"calibrate", {"[--sensor ROW] [--yes] [--json]", "--missing [--json]"},
       "The Calibration button: asks the dialog's questions on the terminal, searches the discharge values and "
       "stores them with the background image. With --missing, the start-up pass instead: every listed sensor "
       "without stored calibration is calibrated without questions.",
       {"sensor", "yes", "missing"}, "", 0, 0, "sndiag-cli calibrate --sensor 1 --yes"},
      {"stored", {"[--sensor ROW] [--json]"},
       "The calibration values stored for the sensor: OptimalDT, OptimalDC, OneToOneDT, OneToOneDC, "
       "BackgroundImage.",
       {"sensor"}, "", 0, 0, "sndiag-cli stored --json"},
      {"doctor", {"[--verbose] [--json]"},
       "Why a sensor is missing or failing: the machine root, then for each attachment kind the driver files "
       "looked for and where, the library load, missing entry points, the devices that answered, the Super I/O "
       "port driver's device and port base, the parallel port's DMA probe, and the stored calibration of every "
       "listed sensor, and the file the loader actually took. Each finding has a stable reason code and, where "
       "something is wrong, what to do. Opens no sensor. The dialog's Diagnosis window makes the same checks.",
       {"verbose"}, "", 0, 0, "sndiag-cli doctor --verbose"},
      {"check", {"[--sensor ROW] [--blank-only] [--json]"},
       "A full check of the sensor: asks to lift the finger and analyses two blank captures (nothing on the "
       "sensor, background level, uniformity, defect pixels, rows and columns, temporal noise), analyses the "
       "stored background, then asks to place a finger and analyses its capture (finger present, coverage, "
       "contrast, dynamic range, ridge clarity, spacing, quality). Each check is printed with its figure and "
       "limit. On a terminal it waits for Enter before each step. See image-analysis.md in /usr/share/doc/snservice (docs/ in the source).",
       {"sensor", "blank-only"}, "", 0, 0, "sndiag-cli check --blank-only"},
      {"analyse", {"FILE [--overlay FILE.png] [--json]"},
       "Analyses a saved image (PGM, PNG, TIFF or 8-bit BMP): the empty-sensor checks when no finger is on it, "
       "else the finger checks. One image at a time.",
       {"overlay"}, "FILE", 1, 1, "sndiag-cli analyse Finger.tif --overlay marked.png"},
      {"history", {"[--sensor ROW] [--json]"},
       "The sensor's calibration history, newest last: for every calibration stored (by the dialog's button, its "
       "start-up pass or calibrate) its time (UTC), the four values, the stored background's mean, spread and "
       "defect count, the program that stored it, and whether it drifted: its OptimalDT, OptimalDC, background "
       "mean or defect count lies further than the machine's limit from the median of at least three earlier "
       "records. The last 100 calibrations of each sensor are kept. See machine-root.md in "
       "/usr/share/doc/snservice (docs/ in the source).",
       {"sensor"}, "", 0, 0, "sndiag-cli history --sensor 1"},
      {"report", {"[--sensor ROW] [--output FILE.html] [--with-finger]", "--json [--sensor ROW] [--output FILE] [--with-finger]"},
       "A service report of the sensor in one file, to hand on: the diagnosis, the Driver Files and Product ID "
       "reports, a capture as the Test takes it with its image analysis, two blank captures when nothing lies on "
       "the sensor, the stored calibration and its background with their checks, the calibration history with a "
       "plot of its values, the Windows release, the program and driver file versions, and the last lines of "
       "debug.log. The page holds its images and plot itself (no scripts, no outside files): it opens offline "
       "and prints. What could not be gathered says why in its place. Without --output the page is written to "
       "service-report-DEVICE-TIME.html in the working folder; with --json and no --output only the JSON is "
       "printed. Exit status 0 when the report was written, whatever it reports.",
       {"sensor", "output", "with-finger"}, "", 0, 0,
       "sndiag-cli report --output visit.html\n"
       "sndiag-cli report --sensor 1 --with-finger --json > visit.json"},
      {"live",
       {"[--sensor ROW] [--half] [--frames N] [--fps-only]", "[--sensor ROW] [--half] [--frames N] --output FILE",
        "--raw [--sensor ROW] [--half] [--frames N]"},
       "The live view: resets the sensor as the Test does and captures whole image after whole image, drawing "
       "each on the terminal in place (grey half blocks on a colour terminal with a UTF-8 locale, else characters) "
       "with a status line: frame number, frames per second, size, finger present or not, coverage and quality "
       "score of the image analysis. Where standard output is no terminal, one status line per frame. Ends at "
       "Ctrl-C or after --frames, with the sensor's close-down; a failed capture ends it with the Test's error "
       "and its likely cause. live has no JSON output.",
       {"sensor", "half", "frames", "fps-only", "output", "raw"}, "", 0, 0,
       "sndiag-cli live --frames 50 --output frames.tif\n"
       "sndiag-cli live --raw --half --frames 20 > frames.pgm"},
  };
  return program;
}

}  // namespace

const cmdline::Program& commandLineTable() {
  static const cmdline::Program table = makeTable();
  return table;
}

}  // namespace sn::cli
