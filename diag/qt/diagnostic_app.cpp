#include "diag/qt/diagnostic_app.h"

#include <optional>

#include "diag/qt/diagnostic_window.h"

namespace sn::qt {

DiagnosticApp::DiagnosticApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("SNDIAG"));
  setApplicationVersion(QStringLiteral("1.0.0.8"));
  // The modal run decides the end, not the last window closing.
  setQuitOnLastWindowClosed(false);
}

bool runDiagnosticDialog() {
  const std::optional<DialogTemplate> mainTemplate = loadTemplateOrReport(kMainDialogTemplate, nullptr);
  if (!mainTemplate) return false;
  DiagnosticWindow dialog(*mainTemplate);
  QApplication::setWindowIcon(dialog.windowIcon());
  // How the dialog ended does not matter: every end leads out.
  dialog.exec();
  return false;
}

bool DiagnosticApp::run() { return runDiagnosticDialog(); }

}  // namespace sn::qt
