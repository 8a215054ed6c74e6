// SNDIAG: the fingerprint sensor diagnostics dialog.
#include "diag/qt/diagnostic_app.h"
#include "platform/termination.h"

int main(int argc, char** argv) {
  {
    sn::qt::DiagnosticApp app(argc, argv);
    app.run();
  }
  // Ended by a signal (its sensor closed by now): by the signal itself.
  sn::platform::endByTerminationSignal();
  return 0;
}
