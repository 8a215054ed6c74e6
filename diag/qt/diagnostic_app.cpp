#include "diag/qt/diagnostic_app.h"

#include <QSocketNotifier>
#include <memory>
#include <optional>

#include "diag/qt/diagnostic_window.h"
#include "platform/termination.h"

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
  // A program ended by a signal leaves every event loop, the dialog's and
  // any box's over it, and the dialog's end closes the sensor as ever.
  std::unique_ptr<QSocketNotifier> ending;
  if (const int notifier = platform::terminationNotifier(); notifier >= 0) {
    ending = std::make_unique<QSocketNotifier>(notifier, QSocketNotifier::Read);
    QObject::connect(ending.get(), &QSocketNotifier::activated, [] { QCoreApplication::exit(); });
  }
  // How the dialog ended does not matter: every end leads out.
  dialog.exec();
  return false;
}

bool DiagnosticApp::run() {
  platform::catchTerminationSignals();
  return runDiagnosticDialog();
}

}  // namespace sn::qt
