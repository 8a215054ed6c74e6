// SNDIAG: the fingerprint sensor diagnostics dialog.
#include "diag/qt/diagnostic_app.h"
#include "platform/termination.h"

int main(int argc, char** argv) {
  sn::qt::DiagnosticApp app(argc, argv);
  app.run();
  // Ended by a signal, the status says which, as the shell reports one.
  const int signal = sn::platform::terminationSignal();
  return signal != 0 ? 128 + signal : 0;
}
