// The SNDIAG dialog from its start to its end: the template and the ready
// panel, a test drawing each step and showing the fingerprint, the image
// area's screen copy, and each way of ending the dialog closing the sensor.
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

class StartupGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void startUpBuildsTheTemplateAndTheReadyPanel();
  void testDrawsEachStepAtOnceAndShowsTheFingerprint();
  void imageAreaDrawsOnlyTheRefreshedScreenCopy();
  void endingTheDialogClosesTheOpenSensor_data();
  void endingTheDialogClosesTheOpenSensor();
  void applicationRunsItsDialogToItsEnd();
};

void StartupGuiTest::startUpBuildsTheTemplateAndTheReadyPanel() {
  SpyWindow& window = *window_;
  QCOMPARE(window.windowTitle(), QStringLiteral("Talpenic Fingerprint Sensor Diagnostic"));
  QVERIFY(window.windowFlags() & Qt::WindowContextHelpButtonHint);
  QVERIFY(!window.windowIcon().isNull());
  QCOMPARE(window.size(), QSize(dialogUnits(window, 370, 275).x(), dialogUnits(window, 370, 275).y()));

  // Every control at its place in dialog units.
  std::vector<int> tabStops;
  for (const DialogControl& control : window.dialogTemplate().controls) {
    QWidget* widget = window.control(control.id);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->pos(), dialogUnits(window, control.x, control.y));
    if (control.hasStyle(kTabStop) && widget->isVisible()) tabStops.push_back(control.id);
  }
  auto* test = qobject_cast<QPushButton*>(window.control(control_id::kTest));
  QVERIFY(test->isDefault());
  QVERIFY(test->hasFocus());
  // Tab walks the visible tab stops in template order, from the Test button round.
  for (std::size_t i = 1; i <= tabStops.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(window.controlId(QApplication::focusWidget()), tabStops[i % tabStops.size()]);
  }
  QVERIFY(!window.control(control_id::kUseOptimalCheckBox)->isVisible());
  // Static texts also show library and file texts: never as markup.
  for (const DialogControl& control : window.dialogTemplate().controls) {
    if (auto* label = qobject_cast<QLabel*>(window.control(control.id))) QCOMPARE(label->textFormat(), Qt::PlainText);
  }

  // The list holds the sensor-table rows in their order; the Super I/O sensor is chosen.
  auto* list = qobject_cast<QComboBox*>(window.control(control_id::kSensorSelection));
  QVERIFY(list->isEditable());
  QCOMPARE(list->insertPolicy(), QComboBox::NoInsert);
  QCOMPARE(list->count(), window.core().listedRows());
  QCOMPARE(list->itemText(0), QStringLiteral("Parallel Port Sensor (LPT3)"));
  QCOMPARE(list->itemText(1), QStringLiteral("Super I/O Sensor"));
  QCOMPARE(list->currentIndex(), 1);
  QCOMPARE(qobject_cast<QLabel*>(window.control(control_id::kUsbCount))->text().isEmpty(), false);

  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
  for (int id : {control_id::kOpenLight, control_id::kResetLight, control_id::kGetFingerprintLight,
                 control_id::kCloseLight}) {
    QCOMPARE(centrePixel(window.control(id)), kGrey);
  }
  // The panel font: a fixed-pitch face whose cell fills the message line.
  QWidget* message = window.control(control_id::kMessageLine);
  const QFontMetrics panel(message->font());
  QCOMPARE(panel.horizontalAdvance(QLatin1Char('i')), panel.horizontalAdvance(QLatin1Char('W')));
  QVERIFY(QFontMetrics(message->font()).height() <= message->contentsRect().height());
  QVERIFY(QFontMetrics(message->font()).height() >= message->contentsRect().height() - 2);
  // Bitmap 110 is drawn stretched over the logo area's whole client area.
  QWidget* logoArea = window.control(control_id::kLogoArea);
  const QRect client = logoArea->contentsRect();
  const QImage logo(QString::fromStdString(logoBitmapPath(defaultResourceDirectory())));
  QCOMPARE(logo.size(), QSize(220, 90));
  const QImage shownLogo = logoArea->grab().toImage().copy(client);
  const QImage expectedLogo = logo.convertToFormat(QImage::Format_RGB32).scaled(client.size());
  int alike = 0;
  for (int y = 0; y < client.height(); ++y) {
    for (int x = 0; x < client.width(); ++x) {
      alike += std::abs(qGray(shownLogo.pixel(x, y)) - qGray(expectedLogo.pixel(x, y))) < 64;
    }
  }
  QVERIFY2(alike >= client.width() * client.height() * 9 / 10, qPrintable(QString::number(alike)));
  saveScreenshot(&window, QStringLiteral("01-startup.png"));
}

void StartupGuiTest::testDrawsEachStepAtOnceAndShowsTheFingerprint() {
  window_->panels.clear();
  // Enter presses the default button, Test.
  QTest::keyClick(window_.get(), Qt::Key_Return);
  QCOMPARE(messageLine(), QStringLiteral("Functional tests are passed. Please examine fingerprint visually."));

  const std::vector<PanelSeen>& panels = window_->panels;
  QVERIFY(panels.size() >= 2);
  // Drawn red while the capture had not yet delivered its image.
  QCOMPARE(panels.front().message, QStringLiteral("Test....."));
  for (const QColor& light : panels.front().lights) QCOMPARE(light, kRed);
  const FingerprintBitmap& captured = *window_->core().image();
  QVERIFY(panels.front().pixels != std::vector<std::uint8_t>(captured.pixels(), captured.pixels() + captured.pixelBytes()));
  for (const QColor& light : panels.back().lights) QCOMPARE(light, kGreen);

  // The fingerprint fills the image area, stretched from the 300 x 300 image.
  QWidget* area = window_->control(control_id::kImageArea);
  const QImage shown = area->grab().toImage();
  const QRect client = area->contentsRect();
  const FingerprintBitmap& image = *window_->core().image();
  int dark = 0;
  int matching = 0;
  for (int y = 0; y < 300; y += 7) {
    for (int x = 0; x < 300; x += 7) {
      const int pixel = image.pixels()[y * 300 + x];
      dark += pixel < 128;
      const QPoint at(client.x() + (2 * x + 1) * client.width() / 600, client.y() + (2 * y + 1) * client.height() / 600);
      matching += std::abs(qGray(shown.pixel(at)) - pixel) <= 40;
    }
  }
  QVERIFY2(dark > 100, "a placed finger leaves dark ridges");
  QVERIFY2(matching > 43 * 43 * 9 / 10, "the area shows the captured image");
  saveScreenshot(window_.get(), QStringLiteral("02-test-passed.png"));
}

void StartupGuiTest::imageAreaDrawsOnlyTheRefreshedScreenCopy() {
  runTest();
  QWidget* area = window_->control(control_id::kImageArea);
  const QImage before = area->grab().toImage();
  FingerprintBitmap& image = *window_->core().image();
  std::fill(image.pixels(), image.pixels() + image.pixelBytes(), 0);
  area->repaint();
  QCOMPARE(area->grab().toImage(), before);
  image.refresh();
  area->repaint();
  const QImage after = area->grab().toImage();
  QCOMPARE(after.pixelColor(area->contentsRect().center()), QColor(Qt::black));
}

void StartupGuiTest::endingTheDialogClosesTheOpenSensor_data() {
  QTest::addColumn<int>("how");  // 0 Close button, 1 Escape, 2 close box
  QTest::newRow("Close") << 0;
  QTest::newRow("Escape") << 1;
  QTest::newRow("close box") << 2;
}

void StartupGuiTest::endingTheDialogClosesTheOpenSensor() {
  QFETCH(int, how);
  // Choose the first USB sensor, whose stand-in library logs its calls.
  auto* list = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  const int usbRow = list->findText(QStringLiteral("USB Sensor # 1"));
  QVERIFY(usbRow >= 0);
  list->setCurrentIndex(usbRow);
  emit list->activated(usbRow);
  QCOMPARE(window_->core().selectedRow(), usbRow);
  const std::string log = machine_->path("drive_c/WINDOWS/system32/SNUSB.dll.log");
  std::ofstream(log, std::ios::trunc).close();

  QTimer::singleShot(0, window_.get(), [&] {
    switch (how) {
      case 0: QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->control(control_id::kClose)), Qt::LeftButton); break;
      case 1: QTest::keyClick(window_.get(), Qt::Key_Escape); break;
      default: window_->close(); break;
    }
  });
  window_->exec();
  QVERIFY(!window_->isVisible());
  window_.reset();

  std::ifstream in(log);
  int closes = 0;
  for (std::string line; std::getline(in, line);) closes += line.rfind("closeSensor", 0) == 0;
  QCOMPARE(closes, 1);
}

void StartupGuiTest::applicationRunsItsDialogToItsEnd() {
  window_.reset();
  int listed = -1;
  bool testFocused = false;
  answerNextModal<DiagnosticWindow>([&](DiagnosticWindow* dialog) {
    listed = qobject_cast<QComboBox*>(dialog->control(control_id::kSensorSelection))->count();
    testFocused = dialog->focusWidget() == dialog->control(control_id::kTest);
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  QCOMPARE(runDiagnosticDialog(), false);
  // The start-up ran before the dialog took any input.
  QCOMPARE(listed, 4);
  QVERIFY(testFocused);
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::StartupGuiTest)

#include "sndiag_gui_startup_test.moc"
