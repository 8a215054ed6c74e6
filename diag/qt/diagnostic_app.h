// The application object: it shows the main dialog modally and ends with it.
#pragma once

#include <QApplication>

namespace sn::qt {

// The program's whole life after the application object exists: the main
// dialog from template 101, its start-up and modal run, then its
// destruction. Returns false: no event loop follows.
bool runDiagnosticDialog();

class DiagnosticApp : public QApplication {
 public:
  DiagnosticApp(int& argc, char** argv);

  // Runs the main dialog modally and destroys it (which shuts the drivers
  // down); false: no event loop follows, so the program ends with the dialog.
  // Ctrl-C, SIGTERM and SIGHUP end the dialog the same way.
  bool run();
};

}  // namespace sn::qt
