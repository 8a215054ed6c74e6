// The SNDIAG dialog's calibration prompts answered each way, its report
// buttons' boxes, and another sensor chosen from the list.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWhatsThis>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/diagnostic_app.h"
#include "diag/qt/diagnostic_window.h"
#include "diag/qt/status_widgets.h"
#include "tests/gui/dialog_gui_fixture.h"

namespace sn::qt {

namespace fs = std::filesystem;

class CalibrationGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void calibrationAsksItsPrompts_data();
  void calibrationAsksItsPrompts();
  void reportButtonsShowTheirBoxes_data();
  void reportButtonsShowTheirBoxes();
  void choosingAnotherSensorReopensItWithAWhiteImage();
};

void CalibrationGuiTest::calibrationAsksItsPrompts_data() {
  QTest::addColumn<QList<int>>("answers");  // 1 accept, 2 the decline button, 3 Escape, 4 close box
  QTest::addColumn<QString>("message");
  QTest::newRow("re-calibrate and start") << QList<int>{1, 1} << QStringLiteral("Calibration is done");
  QTest::newRow("no re-calibration") << QList<int>{2} << QStringLiteral("Press the Test button to start test.");
  QTest::newRow("instructions escaped") << QList<int>{1, 3} << QStringLiteral("Press the Test button to start test.");
  QTest::newRow("question closed") << QList<int>{4} << QStringLiteral("Press the Test button to start test.");
}

void CalibrationGuiTest::calibrationAsksItsPrompts() {
  QFETCH(QList<int>, answers);
  QFETCH(QString, message);
  finger("off");
  const QStringList expectedTexts = {
      QStringLiteral("Your sensor has already been calibrated. Do you want to re-calibrate?"),
      QStringLiteral("For an accurate calibration, please DO NOT put any object on the sensor during the calibration "
                     "process. If the surface of the sensor is dirty, clean it with a dry tissue ( or a clean cloth "
                     "with alcohol ) before starting.")};
  const QList<QStringList> expectedButtons = {{QStringLiteral("&Yes"), QStringLiteral("&No")},
                                              {QStringLiteral("&Start"), QStringLiteral("&Cancel")}};
  struct PromptSeen {
    QString title, text, accept, decline;
  };
  auto seen = std::make_shared<std::vector<PromptSeen>>();
  // Each answer queues the next prompt's before it ends its own.
  std::function<void(int)> queue = [&, seen](int index) {
    if (index >= answers.size()) return;
    answerNextModal<CalibrationPromptDialog>([&, seen, index](CalibrationPromptDialog* prompt) {
      auto* accept = qobject_cast<QAbstractButton*>(prompt->control(1));
      auto* decline = qobject_cast<QAbstractButton*>(prompt->control(2));
      seen->push_back({prompt->windowTitle(), qobject_cast<QPlainTextEdit*>(prompt->control(1032))->toPlainText(),
                       accept->text(), decline->text()});
      if (QTest::currentDataTag() == QByteArray("re-calibrate and start")) {
        saveScreenshot(prompt, index == 0 ? QStringLiteral("03-prompt-recalibrate.png")
                                          : QStringLiteral("04-prompt-instructions.png"));
      }
      queue(index + 1);
      switch (answers[index]) {
        case 1: accept->click(); break;
        case 2: decline->click(); break;
        case 3: QTest::keyClick(prompt, Qt::Key_Escape); break;
        default: prompt->close(); break;
      }
    });
  };
  queue(0);
  QTest::mouseClick(button(control_id::kCalibration), Qt::LeftButton);

  QCOMPARE(static_cast<int>(seen->size()), answers.size());
  for (int i = 0; i < answers.size(); ++i) {
    QCOMPARE(seen->at(i).title, QStringLiteral("Sensor Calibration"));
    QCOMPARE(seen->at(i).text, expectedTexts[i]);
    QCOMPARE(seen->at(i).accept, expectedButtons[i][0]);
    QCOMPARE(seen->at(i).decline, expectedButtons[i][1]);
  }
  QCOMPARE(messageLine(), message);
}

void CalibrationGuiTest::reportButtonsShowTheirBoxes_data() {
  QTest::addColumn<int>("control");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("textPart");
  QTest::newRow("Product ID") << control_id::kProductId << QStringLiteral("Product ID") << QString();
  QTest::newRow("Driver Files") << control_id::kDriverFiles << QStringLiteral("Driver Files")
                                << QStringLiteral("SNPORT");
}

void CalibrationGuiTest::reportButtonsShowTheirBoxes() {
  QFETCH(int, control);
  QFETCH(QString, caption);
  QFETCH(QString, textPart);
  std::vector<ShownBox> shown;
  acceptNextBox(&shown);
  QTest::mouseClick(button(control), Qt::LeftButton);
  QCOMPARE(shown.size(), std::size_t{1});
  QCOMPARE(shown[0].caption, caption);
  QCOMPARE(shown[0].format, Qt::PlainText);
  QVERIFY(!shown[0].text.isEmpty());
  QVERIFY2(shown[0].text.contains(textPart), qPrintable(shown[0].text));
  // The report leaves the panel as it was.
  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
}

void CalibrationGuiTest::choosingAnotherSensorReopensItWithAWhiteImage() {
  runTest();
  // The user picks the parallel-port sensor from the list.
  auto* list = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  // The list opens from its arrow; the edit field takes clicks as text input.
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(list->width() - 6, list->height() / 2));
  QAbstractItemView* popup = list->view();
  QVERIFY(QTest::qWaitForWindowExposed(popup->window()));
  const QModelIndex parallel = list->model()->index(0, 0);
  QCOMPARE(parallel.data().toString(), QStringLiteral("Parallel Port Sensor (LPT3)"));
  popup->setCurrentIndex(parallel);
  QTest::keyClick(popup, Qt::Key_Return);
  QCOMPARE(window_->core().selectedRow(), 0);

  QCOMPARE(qobject_cast<QLabel*>(window_->control(control_id::kModeText))->text(), QStringLiteral("(BYTE mode)"));
  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
  QCOMPARE(centrePixel(window_->control(control_id::kGetFingerprintLight)), kGrey);
  QWidget* area = window_->control(control_id::kImageArea);
  QCOMPARE(centrePixel(area), QColor(Qt::white));
  saveScreenshot(window_.get(), QStringLiteral("06-parallel-sensor-chosen.png"));

  // Save Image right away writes the white image the selection left.
  const std::string path = machine_->path("white.tif");
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(path));
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  const TiffImage saved = readTiff(path);
  QCOMPARE(saved.pixels.size(), std::size_t{300 * 300});
  QVERIFY(std::all_of(saved.pixels.begin(), saved.pixels.end(), [](std::uint8_t p) { return p == 255; }));
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::CalibrationGuiTest)

#include "sndiag_gui_calibration_test.moc"
