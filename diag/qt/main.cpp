// SNDIAG: the fingerprint sensor diagnostics dialog.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "diag/qt/diagnostic_app.h"
#include "platform/termination.h"
#include "tools/command_line/command_line.h"

namespace {

constexpr const char* kUsage =
    "Usage: SNDIAG [--help | --version] [Qt options]\n"
    "\n"
    "The fingerprint sensor diagnostics dialog: finds the sensors that the\n"
    "installed driver packages reach (USB, parallel port, Super I/O), tests,\n"
    "calibrates and identifies them and saves their image. sndiag-cli does the\n"
    "same from a terminal. See SNDIAG(1).\n"
    "\n"
    "Options:\n"
    "    --help        Shows this text.\n"
    "    --version     Shows the program's name and version.\n"
    "Qt's own options, such as -platform offscreen or -style NAME, are taken as\n"
    "Qt takes them.\n"
    "\n"
    "Environment:\n"
    "    SN_MACHINE    The machine root; default\n"
    "                  ${XDG_DATA_HOME:-$HOME/.local/share}/snmachine.\n";

// --help and --version, answered before Qt needs a display.
std::optional<int> answerWithoutWindow(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
#ifdef SN_PROGRAM_VERSION
      std::printf("SNDIAG %s\n", SN_PROGRAM_VERSION);
#endif
      return 0;
    }
  }
  return std::nullopt;
}

// What Qt left of the command line is not the dialog's: it takes no arguments.
int refuseArgument(std::string_view arg) {
  std::string message = "SNDIAG: unknown option '" + std::string(arg) + "'";
  const std::size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
  if (dashes == 0) {
    message = "SNDIAG: unexpected argument '" + std::string(arg) + "'; the dialog takes none";
  } else if (const std::optional<std::string> near = sn::cmdline::closestMatch(arg.substr(dashes), {"help", "version"})) {
    message += "; did you mean '--" + *near + "'?";
  }
  std::fprintf(stderr, "%s\nTry 'SNDIAG --help'.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> exitCode = answerWithoutWindow(argc, argv)) return *exitCode;
  {
    sn::qt::DiagnosticApp app(argc, argv);
#ifdef SN_PROGRAM_VERSION
    // The stamped version, as --version shows it; the service report names it.
    app.setApplicationVersion(QStringLiteral(SN_PROGRAM_VERSION));
#endif
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) != "--") return refuseArgument(argv[i]);
    }
    app.run();
  }
  // Ended by a signal (its sensor closed by now): by the signal itself.
  sn::platform::endByTerminationSignal();
  return 0;
}
