// The Diagnosis window as a technician opens it from the dialog's menu, on
// the demo machine in a temporary root with its virtual sensor stopped: the
// report names the stopped port driver and how to start the sensor, Copy
// puts the whole report on the clipboard, and a screenshot is kept.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "diag/qt/diagnostic_window.h"
#include "tests/gui/dialog_gui_fixture.h"
#include "platform/libraries.h"
#include "tests/support/temp_machine.h"

namespace sn::qt {
namespace {

using sn::testing::TempMachine;

}  // namespace

class DiagnosisWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void menuOffersDiagnosisBesideAbout();
  void reportOfTheStoppedSensorCanBeCopied();

 private:
  // The demo machine without its sensor, the dialog started on it.
  void startDialog();

  std::unique_ptr<TempMachine> machine_;
  std::unique_ptr<DiagnosticWindow> window_;
};

void DiagnosisWindowTest::startDialog() {
  machine_ = std::make_unique<TempMachine>();
  QVERIFY(runMachineScript("provision.sh"));
  openMainDialog(&window_);
}

void DiagnosisWindowTest::menuOffersDiagnosisBesideAbout() {
  startDialog();
  QMenu menu;
  window_->fillContextMenu(menu);
  QStringList texts;
  for (QAction* action : menu.actions()) texts << action->text();
  QCOMPARE(texts, (QStringList{QStringLiteral("&About"), QStringLiteral("&Diagnosis..."),
                               QStringLiteral("Image Analysis..."), QStringLiteral("Live View..."),
                               QStringLiteral("Save Service Report...")}));
  menu.actions().at(1)->trigger();
  QVERIFY(window_->diagnosisWindow() != nullptr);
  QVERIFY(window_->diagnosisWindow()->isVisible());
  QCOMPARE(window_->diagnosisWindow()->windowTitle(), QStringLiteral("Diagnosis"));
  window_.reset();
  machine_.reset();
}

void DiagnosisWindowTest::reportOfTheStoppedSensorCanBeCopied() {
  startDialog();
  window_->showDiagnosis();
  DiagnosisWindow* diagnosis = window_->diagnosisWindow();
  QVERIFY(diagnosis != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(diagnosis));
  const QString report = diagnosis->report();
  QVERIFY2(report.contains(QStringLiteral("[problem: port-driver-missing] Nothing serves the port driver's device "
                                          "\\\\.\\SNPORT")),
           qPrintable(report));
  QVERIFY(report.contains(QStringLiteral("This machine's sensor is virtual: start it with `")));
  QVERIFY(report.contains(QStringLiteral("USB sensors: 2 sensors answered")));
  QVERIFY(report.contains(QStringLiteral("[warning: default-not-super-io] The default row is 2 (USB Sensor # 1)")));

  QApplication::clipboard()->clear();
  QPushButton* copy = nullptr;
  for (QPushButton* button : diagnosis->findChildren<QPushButton*>()) {
    if (button->text() == QStringLiteral("&Copy")) copy = button;
  }
  QVERIFY(copy != nullptr);
  QTest::mouseClick(copy, Qt::LeftButton);
  QCOMPARE(QApplication::clipboard()->text(), report);

  QDir().mkpath(QStringLiteral(SN_SCREENSHOT_DIR));
  QVERIFY(diagnosis->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/diagnosis_sensor_stopped.png")));
  window_.reset();
  machine_.reset();
}

}  // namespace sn::qt

QTEST_MAIN(sn::qt::DiagnosisWindowTest)
#include "diagnosis_window_test.moc"
