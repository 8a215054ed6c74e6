// The SNDIAG dialog as a technician drives it, shared by the dialog's GUI
// test programs: the demo machine (its provisioning script, the virtual
// Super I/O sensor, stand-in USB and parallel-port packages) in a temporary
// root, the dialog's windows on the offscreen platform. Every modal window a
// click opens has its answer queued before the click.
//
// Each test program derives its test class from DialogGuiTest, whose init()
// and cleanup() start and end the machine and the dialog around every test
// function; the test programs stay small so each ends well inside CTest's
// time limit on a loaded machine.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "diag/qt/diagnostic_window.h"
#include "diag/resources.h"
#include "platform/libraries.h"
#include "tests/support/demo_sensor.h"
#include "tests/support/temp_machine.h"

class QFileDialog;

namespace sn::qt {

inline const QColor kGrey(127, 127, 127);
inline const QColor kGreen(0, 255, 0);
inline const QColor kRed(255, 0, 0);

void saveScreenshot(QWidget* widget, const QString& name);

// `text` as one word of a shell command.
std::string shellQuoted(const std::string& text);
// Runs a shell command with the test's environment and no input, bounded in
// time so that a command that hangs fails its test; its exit code, and its
// standard output in `out` when given.
int runShell(const std::string& command, std::string* out = nullptr);
// Runs the demo machine's script `name` (sim/machine) with `arguments` and
// the build's bin directory; true when it succeeded.
bool runMachineScript(const std::string& name, const std::string& arguments = {}, std::string* out = nullptr);

// Opens the main dialog on the machine root as the program does: the
// template loaded, the start-up done, the window shown and exposed.
template <typename Window>
void openMainDialog(std::unique_ptr<Window>* window) {
  const std::optional<DialogTemplate> mainTemplate = loadDialogTemplate(kMainDialogTemplate, defaultResourceDirectory());
  QVERIFY(mainTemplate.has_value());
  *window = std::make_unique<Window>(*mainTemplate);
  (*window)->onInitDialog();
  // Stays loaded for the rest of the process: unloading SNPORT.dll loses the
  // platform services it created, which the leak checker reports.
  QVERIFY(platform::libraries().load("SNPORT.dll") != nullptr);
  (*window)->show();
  QVERIFY(QTest::qWaitForWindowExposed(window->get()));
}

// Modal windows that were expected but never came, and the answers still
// waiting; a test's leftovers are dropped at its end.
extern std::vector<QString> unansweredModals;
extern std::vector<QPointer<QTimer>> waitingAnswers;

// Queues the answer to the next visible modal window of exactly type W (a
// popup menu for QMenu): `answer` runs inside that window's own event loop.
template <typename W>
void answerNextModal(std::function<void(W*)> answer) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  waitingAnswers.emplace_back(poll);
  const QDeadlineTimer giveUp(30000);
  QObject::connect(poll, &QTimer::timeout, [poll, answer, giveUp] {
    QWidget* modal = std::is_same_v<W, QMenu> ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (modal != nullptr && typeid(*modal) == typeid(W) && modal->isVisible()) {
      poll->stop();
      poll->deleteLater();
      answer(static_cast<W*>(modal));
    } else if (giveUp.hasExpired()) {
      poll->stop();
      poll->deleteLater();
      unansweredModals.push_back(QString::fromLatin1(typeid(W).name()));
    }
  });
  poll->start();
}

// Drops the answers no window took; true when there were none.
bool dropWaitingAnswers();

struct ShownBox {
  QString caption;
  QString text;
  Qt::TextFormat format;
};

// Queues an OK on the next message box and keeps what it showed.
void acceptNextBox(std::vector<ShownBox>* shown);

// The entries of the chooser's file type list, as the user reads them.
QStringList fileTypes(QFileDialog* chooser);
// The names the chooser lists in its current folder, sorted.
QStringList listedNames(QFileDialog* chooser);
// The chooser's Save button, as a click does it.
void pressSave(QFileDialog* chooser);

// A TIFF file as libtiff reads it: its size, sample layout and pixels.
struct TiffImage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bitsPerSample = 0, samplesPerPixel = 0;
  std::vector<std::uint8_t> pixels;
};
TiffImage readTiff(const std::string& path);

// Sets an environment variable for one scope; the previous value (or its
// absence) comes back however the scope ends.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const QByteArray& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray previous_;
};

QColor centrePixel(QWidget* widget);

// What the lights showed at each refresh, grabbed from the light controls
// while the handler that refreshed still runs, and whether the image had
// been captured by then.
struct PanelSeen {
  QString message;
  std::vector<QColor> lights;
  std::vector<std::uint8_t> pixels;
};

class SpyWindow : public DiagnosticWindow {
 public:
  using DiagnosticWindow::DiagnosticWindow;

  void drawStatusPanel(const StatusPanelDrawing& panel) override;
  // The service report's chooser, answered by `reportTarget` when one is set.
  std::optional<ServiceReportTarget> chooseServiceReportTarget(const QString& proposedName) override;

  std::vector<PanelSeen> panels;
  std::function<std::optional<ServiceReportTarget>(const QString& proposedName)> reportTarget;
};

QPoint dialogUnits(const SpyWindow& window, int x, int y);

// The demo machine with its sensor running and the dialog started on it,
// around every test function.
class DialogGuiTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

 protected:
  void finger(const char* state);
  void startDialog();
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(window_->control(id)); }
  QString messageLine() { return qobject_cast<QLabel*>(window_->control(control_id::kMessageLine))->text(); }
  void runTest();

  std::unique_ptr<sn::testing::TempMachine> machine_;
  std::unique_ptr<sn::testing::DemoSensor> sensor_;
  std::unique_ptr<SpyWindow> window_;
};

}  // namespace sn::qt

// Defines main() for the test class `Test` of one test program: never a real
// display (the tests run wherever they are built), the dialog's name.
#define SN_DIALOG_GUI_TEST_MAIN(Test)                      \
  int main(int argc, char** argv) {                        \
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {  \
      qputenv("QT_QPA_PLATFORM", "offscreen");             \
    }                                                      \
    QApplication app(argc, argv);                          \
    app.setApplicationName(QStringLiteral("SNDIAG"));      \
    Test test;                                             \
    return QTest::qExec(&test, argc, argv);                \
  }
