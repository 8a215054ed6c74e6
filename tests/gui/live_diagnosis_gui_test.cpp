// The dialog tells the truth at the moment it is asked: the Diagnosis window
// follows a sensor that is stopped and started again while the dialog runs
// (its reason codes those of `sndiag-cli doctor --json` at the same moment,
// its own open sensor reported as in use by this program), the error box
// names the cause of the failing step (a stopped port driver, a restarted
// one, a sensor another program holds) and copies with Ctrl+C, and the
// start-up notice appears for a missing machine root, a start-up pass that
// could not calibrate, and a Super I/O sensor that did not answer, unless
// the registry turns it off. Each case leaves a screenshot.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "diag/diagnosis.h"
#include "diag/qt/diagnostic_window.h"
#include "diag/startup_notice.h"
#include "tests/gui/dialog_gui_fixture.h"
#include "platform/libraries.h"
#include "tests/support/sensor_holder.h"
#include "tests/support/temp_machine.h"

namespace sn::qt {
namespace {

using sn::testing::TempMachine;

// A command's standard output, and whether it ended with status `expected`.
std::string run(const std::string& command, int expected = 0, bool* ok = nullptr) {
  std::string out;
  const int code = runShell(command, &out);
  if (ok != nullptr) *ok = code == expected;
  return out;
}

QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// Every reason code of a diagnosis but the dialog's own ("dialog:"), which
// the console cannot know.
QStringList machineCodes(const Diagnosis& diagnosis) {
  QStringList codes;
  for (const Finding& finding : diagnosis.machine.findings) codes << QString::fromStdString("machine:" + finding.code);
  for (const KindReport& kind : diagnosis.kinds) {
    for (const Finding& finding : kind.findings) codes << QString::fromStdString(std::string(kind.key) + ":" + finding.code);
  }
  for (const Finding& finding : diagnosis.selection) codes << QString::fromStdString("selection:" + finding.code);
  return sorted(codes);
}

QStringList dialogCodes(const Diagnosis& diagnosis) {
  QStringList codes;
  for (const Finding& finding : diagnosis.dialog) codes << QString::fromStdString(finding.code);
  return codes;
}

QJsonObject doctorJson() {
  const std::string out = run(shellQuoted(TempMachine::binDir() + "/sndiag-cli") + " doctor --json");
  return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

QStringList doctorCodes(const QJsonObject& doctor) {
  QStringList codes;
  for (const QJsonValue& code : doctor.value(QStringLiteral("codes")).toArray()) codes << code.toString();
  return sorted(codes);
}

void screenshot(QWidget* widget, const char* name) {
  saveScreenshot(widget, QLatin1String(name) + QStringLiteral(".png"));
}

// What an error box showed, and what Ctrl+C put on the clipboard.
struct BoxSeen {
  bool shown = false;
  QString caption;
  QString text;
  QString cause;
  QString copied;
};

// Runs `action`, which must show one box; the box is read, copied with
// Ctrl+C, photographed as `shot` and closed with OK as soon as it is up.
BoxSeen answerBoxDuring(const std::function<void()>& action, const char* shot) {
  BoxSeen seen;
  QTimer poll;
  poll.setInterval(0);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    poll.stop();
    seen.shown = true;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.cause = box->informativeText();
    QApplication::clipboard()->clear();
    QWidget* focused = box->focusWidget();
    QTest::keyClick(focused != nullptr ? focused : box, Qt::Key_C, Qt::ControlModifier);
    seen.copied = QApplication::clipboard()->text();
    screenshot(box, shot);
    box->button(QMessageBox::Ok)->click();
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

}  // namespace

class LiveDiagnosisGuiTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();
  void diagnosisFollowsTheSensorAsDoctorDoes();
  void boxOfASensorHeldByAnotherProgramNamesIt();
  void startupNotice_data();
  void startupNotice();

 private:
  // The dialog on the machine root as it is now, started and shown.
  void startDialog();
  void clickTest();
  QString messageLine() const;

  std::unique_ptr<TempMachine> machine_;
  std::unique_ptr<DiagnosticWindow> window_;
  bool sensorStarted_ = false;
};

void LiveDiagnosisGuiTest::cleanup() {
  window_.reset();
  if (sensorStarted_) runMachineScript("sensors.sh", "stop");
  sensorStarted_ = false;
  machine_.reset();
}

void LiveDiagnosisGuiTest::startDialog() { openMainDialog(&window_); }

void LiveDiagnosisGuiTest::clickTest() {
  auto* test = qobject_cast<QAbstractButton*>(window_->control(control_id::kTest));
  QVERIFY(test != nullptr);
  test->click();
}

QString LiveDiagnosisGuiTest::messageLine() const {
  auto* label = qobject_cast<QLabel*>(window_->control(control_id::kMessageLine));
  return label != nullptr ? label->text() : QString();
}

void LiveDiagnosisGuiTest::diagnosisFollowsTheSensorAsDoctorDoes() {
  machine_ = std::make_unique<TempMachine>();
  QVERIFY(runMachineScript("provision.sh"));
  QVERIFY(runMachineScript("sensors.sh", "start"));
  sensorStarted_ = true;
  startDialog();
  QCOMPARE(window_->core().selectedRow(), 1);
  const QString passed = QStringLiteral("Functional tests are passed. Please examine fingerprint visually.");

  // The dialog holds the Super I/O sensor: reported from its own handle, and
  // the fresh count leaves that handle working.
  window_->showDiagnosis();
  DiagnosisWindow* diagnosis = window_->diagnosisWindow();
  QVERIFY(diagnosis != nullptr);
  QVERIFY2(diagnosis->report().contains(QStringLiteral("Row 1 Super I/O Sensor: in use by this program")),
           qPrintable(diagnosis->report()));
  QVERIFY(!diagnosis->report().contains(QStringLiteral("sensor-in-use")));
  QVERIFY(diagnosis->report().contains(QStringLiteral("Verdict: every installed driver package reaches a sensor.")));
  // The finger the demo sensor starts with kept the start-up pass from calibrating.
  QCOMPARE(dialogCodes(diagnoseBesideDialog(window_->core())),
           (QStringList{QStringLiteral("sensor-open-here"), QStringLiteral("startup-calibration-failed")}));
  const QJsonObject doctor = doctorJson();
  QVERIFY2(doctorCodes(doctor).contains(QStringLiteral("superio:sensor-in-use")), "another process sees it held");
  clickTest();
  QCOMPARE(messageLine(), passed);

  // Stopped: the window says so at once, with the codes doctor gives now.
  QVERIFY(runMachineScript("sensors.sh", "stop"));
  window_->showDiagnosis();
  QVERIFY(QTest::qWaitForWindowExposed(diagnosis));
  QString report = diagnosis->report();
  QVERIFY2(report.contains(QStringLiteral("[problem: superio:port-driver-missing]")), qPrintable(report));
  QVERIFY(report.contains(QStringLiteral("[problem: dialog:sensor-gone]")));
  QVERIFY(!report.contains(QStringLiteral("every installed driver package reaches a sensor")));
  Diagnosis now = diagnoseBesideDialog(window_->core());
  QCOMPARE(machineCodes(now), doctorCodes(doctorJson()));
  QCOMPARE(dialogCodes(now), (QStringList{QStringLiteral("sensor-gone"), QStringLiteral("startup-calibration-failed")}));
  screenshot(diagnosis, "live_diagnosis_sensor_stopped");

  BoxSeen box = answerBoxDuring([this] { clickTest(); }, "error_box_port_driver_stopped");
  QVERIFY(box.shown);
  QCOMPARE(box.caption, QStringLiteral("Error"));
  QCOMPARE(box.text, QStringLiteral("Error text not supported by this driver"));
  QVERIFY2(box.cause.startsWith(QStringLiteral("Likely cause: the Super I/O port driver is not running")),
           qPrintable(box.cause));
  QVERIFY(box.cause.contains(QStringLiteral("start it with `")));
  QVERIFY(box.cause.contains(QStringLiteral("choose another sensor in the list and then this one again")));
  QVERIFY2(!box.cause.contains(QStringLiteral("USB")), "another row's findings stay out");
  QVERIFY2(box.copied.contains(QStringLiteral("Error\n")) && box.copied.contains(box.text) &&
               box.copied.contains(box.cause),
           qPrintable(box.copied));
  QCOMPARE(messageLine(), QStringLiteral("Operation is failed."));

  // Started again: Refresh shows the sensor back, as doctor does, and that
  // this dialog's handle is gone until the sensor is chosen again.
  QVERIFY(runMachineScript("sensors.sh", "start"));
  QPushButton* refresh = nullptr;
  for (QPushButton* button : diagnosis->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("&Refresh")) refresh = button;
  }
  QVERIFY(refresh != nullptr);
  refresh->click();
  report = diagnosis->report();
  QVERIFY2(!report.contains(QStringLiteral("port-driver-missing")), qPrintable(report));
  QVERIFY(report.contains(QStringLiteral("Super I/O sensor: 1 sensor answered")));
  QVERIFY(report.contains(QStringLiteral("[problem: dialog:sensor-gone]")));
  now = diagnoseBesideDialog(window_->core());
  QCOMPARE(machineCodes(now), doctorCodes(doctorJson()));
  screenshot(diagnosis, "live_diagnosis_sensor_started_again");

  box = answerBoxDuring([this] { clickTest(); }, "error_box_port_driver_restarted");
  QVERIFY(box.shown);
  QVERIFY2(box.cause.contains(QStringLiteral("port driver was restarted")), qPrintable(box.cause));
  QVERIFY(box.cause.contains(QStringLiteral("Choose another sensor in the list and then this one again")));

  // As the box says: another row, then this one, and the Test passes.
  auto* list = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  QVERIFY(list != nullptr);
  for (int row : {2, 1}) {
    list->setCurrentIndex(row);
    window_->core().onSelectionChange();
  }
  clickTest();
  QCOMPARE(messageLine(), passed);
  diagnosis->refresh();
  QVERIFY(diagnosis->report().contains(QStringLiteral("Row 1 Super I/O Sensor: in use by this program")));
}

void LiveDiagnosisGuiTest::boxOfASensorHeldByAnotherProgramNamesIt() {
  machine_ = std::make_unique<TempMachine>();
  QVERIFY(runMachineScript("provision.sh"));
  QVERIFY(runMachineScript("sensors.sh", "start"));
  sensorStarted_ = true;
  testing::SensorHolder holder(TempMachine::binDir() + "/SNPORT.dll", 0);
  QVERIFY(holder.holds());
  startDialog();
  QCOMPARE(window_->core().selectedRow(), 1);
  const BoxSeen box = answerBoxDuring([this] { clickTest(); }, "error_box_sensor_in_use");
  QVERIFY(box.shown);
  QCOMPARE(box.caption, QStringLiteral("Error"));
  const QString holderText = QStringLiteral("in use by another program (process %1)").arg(holder.pid());
  QVERIFY2(box.cause.contains(holderText), qPrintable(box.cause));
  QVERIFY(box.cause.contains(QStringLiteral("choose another sensor in the list and then this one again")));

  window_->showDiagnosis();
  const QString report = window_->diagnosisWindow()->report();
  QVERIFY2(report.contains(QStringLiteral("[problem: dialog:open-failed]")), qPrintable(report));
  QVERIFY(report.contains(QStringLiteral("[problem: superio:sensor-in-use]")));
  holder.release();
}

void LiveDiagnosisGuiTest::startupNotice_data() {
  QTest::addColumn<QString>("setUp");
  QTest::addColumn<QString>("expected");  // empty: no notice
  QTest::addColumn<QString>("shot");
  QTest::newRow("machine root missing") << "no-root" << "does not exist" << "startup_notice_root_missing";
  QTest::newRow("finger on the sensor at start-up")
      << "finger" << "The start-up pass could not calibrate row 1 (Super I/O Sensor): " << "startup_notice_not_calibrated";
  QTest::newRow("Super I/O sensor stopped")
      << "stopped" << "The Super I/O sensor did not answer, so the dialog chose row 2 (USB Sensor # 1) instead."
      << "startup_notice_super_io_silent";
  QTest::newRow("turned off in the registry") << "finger-off-in-registry" << "" << "";
}

void LiveDiagnosisGuiTest::startupNotice() {
  QFETCH(QString, setUp);
  QFETCH(QString, expected);
  QFETCH(QString, shot);
  machine_ = std::make_unique<TempMachine>();
  QByteArray previousRoot;
  if (setUp == QStringLiteral("no-root")) {
    previousRoot = qgetenv("SN_MACHINE");
    qputenv("SN_MACHINE", QByteArray::fromStdString(machine_->path("no-such-root")));
  } else {
    QVERIFY(runMachineScript("provision.sh"));
    if (setUp != QStringLiteral("stopped")) {
      QVERIFY(runMachineScript("sensors.sh", "start"));
      sensorStarted_ = true;
    }
    if (setUp == QStringLiteral("finger-off-in-registry")) {
      bool ok = false;
      run(shellQuoted(TempMachine::binDir() + "/snreg") + " add 'HKLM\\" + std::string(kDialogSettingsKey) +
              "' /v StartupNotice /t REG_DWORD /d 0 /f > /dev/null",
          0, &ok);
      QVERIFY(ok);
    }
  }
  startDialog();
  window_->showStartupNotice();
  if (!previousRoot.isNull()) qputenv("SN_MACHINE", previousRoot);
  StartupNoticeWindow* notice = window_->startupNotice();
  if (expected.isEmpty()) {
    QVERIFY(notice == nullptr);
    return;
  }
  QVERIFY(notice != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(notice));
  QVERIFY2(notice->text().contains(expected), qPrintable(notice->text()));
  QVERIFY(!notice->isModal());
  screenshot(notice, qPrintable(shot));
  // Once only.
  window_->showStartupNotice();
  QCOMPARE(window_->startupNotice(), notice);
  notice->diagnosisButton()->click();
  QVERIFY(window_->diagnosisWindow() != nullptr);
  QVERIFY(window_->diagnosisWindow()->isVisible());
}

}  // namespace sn::qt

QTEST_MAIN(sn::qt::LiveDiagnosisGuiTest)
#include "live_diagnosis_gui_test.moc"
