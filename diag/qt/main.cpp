// SNDIAG: the fingerprint sensor diagnostics dialog.
#include "diag/qt/diagnostic_app.h"

int main(int argc, char** argv) {
  sn::qt::DiagnosticApp app(argc, argv);
  app.run();
  return 0;
}
