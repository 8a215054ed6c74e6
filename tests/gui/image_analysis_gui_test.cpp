// The Image Analysis window of SNDIAG, driven offscreen on the demo machine
// with a virtual sensor that has defects: opened from the dialog's menu, it
// lists the checks of the shown image with figures, limits and verdicts and
// marks the defects on the picture; its button takes blank captures. The
// windows are saved as screenshots.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "diag/qt/diagnostic_window.h"
#include "diag/qt/image_analysis_window.h"
#include "platform/libraries.h"
#include "tests/support/temp_machine.h"
// The process helper of the virtual-sensor tests, taken in whole.
#include "tests/sim/support/sim_process.cpp"

namespace sn::qt {
namespace {

using sn::testing::SimProcess;
using sn::testing::TempMachine;

void saveScreenshot(QWidget* widget, const QString& name) {
  QDir().mkpath(QStringLiteral(SN_SCREENSHOT_DIR));
  QVERIFY(widget->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/") + name));
}

// Check title -> the row's cells: figure, limit, result, where.
QMap<QString, QStringList> shownChecks(const ImageAnalysisWindow& window) {
  QMap<QString, QStringList> rows;
  const QTableWidget* table = window.checksTable();
  for (int row = 0; row < table->rowCount(); ++row) {
    QStringList cells;
    for (int column = 1; column < table->columnCount(); ++column) cells << table->item(row, column)->text();
    rows.insert(table->item(row, 0)->text(), cells);
  }
  return rows;
}

}  // namespace

class ImageAnalysisGuiTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void menuOpensTheWindowWithTheChecksOfTheShownImage();
  void blankCapturesFindTheSensorsDefects();

 private:
  void placeFinger(bool placed);

  std::unique_ptr<TempMachine> machine_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<DiagnosticWindow> window_;
};

void ImageAnalysisGuiTest::init() {
  machine_ = std::make_unique<TempMachine>();
  const char* source = std::getenv("SN_SOURCE_DIR");
  const std::string provision = std::string(source != nullptr ? source : ".") + "/sim/machine/provision.sh '" +
                                TempMachine::binDir() + "' > /dev/null 2>&1";
  QCOMPARE(std::system(provision.c_str()), 0);
  // The demo's sensor, with two dead rows, a dead column and stuck pixels.
  sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
      "--device", "SNPORT", "--flavour", "nt", "--finger", "off", "--dead-rows", "2", "--dead-columns", "1",
      "--stuck-dark", "3", "--defect-seed", "5"});
  QVERIFY(sim_->started());
  const std::optional<DialogTemplate> mainTemplate =
      loadDialogTemplate(kMainDialogTemplate, defaultResourceDirectory());
  QVERIFY(mainTemplate.has_value());
  window_ = std::make_unique<DiagnosticWindow>(*mainTemplate);
  // The start-up pass calibrates the empty sensor: defects are no object.
  window_->onInitDialog();
  // Stays loaded for the rest of the process, as in the dialog's GUI tests.
  QVERIFY(platform::libraries().load("SNPORT.dll") != nullptr);
  window_->show();
}

void ImageAnalysisGuiTest::cleanup() {
  window_.reset();
  sim_.reset();
  machine_.reset();
}

void ImageAnalysisGuiTest::placeFinger(bool placed) {
  sim_->signal(placed ? SIGUSR1 : SIGUSR2);
  QCOMPARE(QString::fromStdString(sim_->nextLine()),
           placed ? QStringLiteral("finger placed") : QStringLiteral("finger lifted"));
}

void ImageAnalysisGuiTest::menuOpensTheWindowWithTheChecksOfTheShownImage() {
  placeFinger(true);
  qobject_cast<QAbstractButton*>(window_->control(control_id::kTest))->click();

  // The dialog's menu offers the item beside About.
  QStringList items;
  QTimer::singleShot(0, [&items] {
    QTimer::singleShot(50, [&items] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (menu == nullptr) return;
      QAction* chosen = nullptr;
      for (QAction* action : menu->actions()) {
        items << action->text();
        if (action->text() == QStringLiteral("Image Analysis...")) chosen = action;
      }
      if (chosen != nullptr) {
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
      } else {
        menu->close();
      }
    });
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10), window_->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(window_.get(), &event);
  QVERIFY2(items.contains(QStringLiteral("&About")), qPrintable(items.join(u',')));
  QVERIFY2(items.contains(QStringLiteral("Image Analysis...")), qPrintable(items.join(u',')));

  auto* analysis = window_->findChild<ImageAnalysisWindow*>();
  QVERIFY(analysis != nullptr);
  QTRY_VERIFY(analysis->isVisible());
  QCOMPARE(analysis->windowTitle(), QStringLiteral("Image Analysis"));
  QVERIFY2(analysis->heading()->text().startsWith(QStringLiteral("The shown image: finger image")),
           qPrintable(analysis->heading()->text()));
  const QMap<QString, QStringList> checks = shownChecks(*analysis);
  QCOMPARE(checks.value(QStringLiteral("Finger present")).value(2), QStringLiteral("pass"));
  QCOMPARE(checks.value(QStringLiteral("Finger present")).value(3), QStringLiteral("finger present"));
  QCOMPARE(checks.value(QStringLiteral("Ridge spacing")).value(1), QStringLiteral("6-13 pixels"));
  QVERIFY(checks.contains(QStringLiteral("Quality score")));
  // The finger's area is tinted blue in the picture.
  const QImage picture = analysis->picture()->pixmap().toImage();
  const QColor centre = picture.pixelColor(picture.width() / 2, picture.height() / 2);
  QVERIFY2(centre.blue() > centre.red() + 30, qPrintable(centre.name()));
  saveScreenshot(analysis, QStringLiteral("20-image-analysis-finger.png"));
}

void ImageAnalysisGuiTest::blankCapturesFindTheSensorsDefects() {
  ImageAnalysisWindow* analysis = window_->showImageAnalysis();
  analysis->blankCapturesButton()->click();
  QVERIFY2(analysis->heading()->text().startsWith(QStringLiteral("Two blank captures: empty sensor - a check failed")),
           qPrintable(analysis->heading()->text()));
  const QMap<QString, QStringList> checks = shownChecks(*analysis);
  QCOMPARE(checks.value(QStringLiteral("Defect rows and columns")).value(0), QStringLiteral("3 lines"));
  QCOMPARE(checks.value(QStringLiteral("Defect rows and columns")).value(2), QStringLiteral("FAIL"));
  QCOMPARE(checks.value(QStringLiteral("Defect pixels")).value(0), QStringLiteral("3 pixels"));
  QCOMPARE(checks.value(QStringLiteral("Nothing on the sensor")).value(3), QStringLiteral("no finger"));
  QCOMPARE(checks.value(QStringLiteral("Temporal noise")).value(2), QStringLiteral("pass"));
  // A dead row is drawn red across the picture, whatever size the window
  // gives it: seen at the sensor's own size, two rows.
  const QImage picture = analysis->picture()->pixmap().toImage().scaled(300, 300);
  int redRows = 0;
  for (int y = 0; y < picture.height(); ++y) {
    const QColor left = picture.pixelColor(3, y), right = picture.pixelColor(picture.width() - 4, y);
    if (left == QColor(255, 0, 0) && right == QColor(255, 0, 0)) ++redRows;
  }
  QCOMPARE(redRows, 2);
  saveScreenshot(analysis, QStringLiteral("21-image-analysis-blank-defects.png"));
  // The dialog's own image and message line are the test's, untouched.
  QCOMPARE(qobject_cast<QLabel*>(window_->control(control_id::kMessageLine))->text(),
           QStringLiteral("Press the Test button to start test."));
}

}  // namespace sn::qt

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("SNDIAG"));
  sn::qt::ImageAnalysisGuiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "image_analysis_gui_test.moc"
