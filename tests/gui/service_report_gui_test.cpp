// "Save Service Report..." in the SNDIAG dialog's menu on the demo machine:
// the chooser with its "Include fingerprint image" box (off), the page it
// writes for the selected sensor with and without the finger, the box that
// says where it went, and a target that cannot be written. The menu and the
// chooser are saved as screenshots.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QtTest>

#include <filesystem>
#include <string>
#include <vector>

#include "common/calibration_history.h"
#include "tests/gui/dialog_gui_fixture.h"

namespace sn::qt {
namespace {

namespace fs = std::filesystem;

// What stands in the page for the Test's image when the finger is withheld,
// and the figure that holds the image when it is not.
const QString kWithheld = QStringLiteral("Not included: a fingerprint is personal data");
const QString kCapturedImage = QStringLiteral("<img alt=\"The captured image\"");

struct ChooserSeen {
  QString title;
  QString folder;
  QString proposed;
  QStringList types;
  bool boxVisible = false;
  bool boxTicked = true;
};

}  // namespace

class ServiceReportGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void menuWritesTheSelectedSensorsReportWithTheFingerOnlyWhenTicked();
  void targetThatCannotBeWrittenGivesTheErrorBoxAndNoFile();

 private:
  // Queues the chooser's answer: notes what it shows, ticks the box when
  // `withFinger`, and saves as `name` (a path, or a name in its folder).
  void answerChooser(ChooserSeen* seen, const QString& name, bool withFinger, const QString& screenshot = {});
  QString selectedSensorText() {
    return QString::fromStdString(window_->core().sensorEntries().at(window_->core().selectedRow()));
  }
};

void ServiceReportGuiTest::answerChooser(ChooserSeen* seen, const QString& name, bool withFinger,
                                         const QString& screenshot) {
  answerNextModal<QFileDialog>([=](QFileDialog* chooser) {
    seen->title = chooser->windowTitle();
    seen->folder = chooser->directory().absolutePath();
    auto* fileName = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    seen->proposed = fileName->text();
    seen->types = fileTypes(chooser);
    auto* box = chooser->findChild<QCheckBox*>(QStringLiteral("includeFingerprint"));
    if (box != nullptr) {
      seen->boxVisible = box->isVisible() && box->text() == QStringLiteral("Include fingerprint image");
      seen->boxTicked = box->isChecked();
      if (withFinger) box->click();
    }
    if (!screenshot.isEmpty()) saveScreenshot(chooser, screenshot);
    fileName->setText(name);
    pressSave(chooser);
  });
}

void ServiceReportGuiTest::menuWritesTheSelectedSensorsReportWithTheFingerOnlyWhenTicked() {
  QCoreApplication::setApplicationVersion(QStringLiteral("9.8.7.6"));
  const QString documents = QDir::homePath() + QStringLiteral("/Documents");
  QVERIFY(QDir().mkpath(documents));
  const QString elsewhere = QString::fromStdString(machine_->path("reports"));
  QVERIFY(QDir().mkpath(elsewhere));
  std::vector<ShownBox> boxes;

  // From the dialog's menu, with a finger on the sensor and the box left off.
  ChooserSeen first;
  answerNextModal<QMenu>([&](QMenu* menu) {
    QAction* report = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text() == QStringLiteral("Save Service Report...")) report = action;
    }
    QVERIFY(report != nullptr);
    menu->setActiveAction(report);
    saveScreenshot(menu, QStringLiteral("service_report_menu.png"));
    answerChooser(&first, elsewhere + QStringLiteral("/without.html"), false,
                  QStringLiteral("service_report_chooser.png"));
    acceptNextBox(&boxes);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(report).center());
  });
  const QPoint background = dialogUnits(*window_, 150, 20);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window_->mapToGlobal(background));
  QApplication::sendEvent(window_.get(), &event);

  QCOMPARE(first.title, QStringLiteral("Save Service Report"));
  QCOMPARE(first.types, QStringList{QStringLiteral("HTML Files (*.html)")});
  QCOMPARE(first.folder, documents);
  const SensorDriver* driver = window_->core().selectedDriver();
  QVERIFY(driver != nullptr);
  const QString device = QString::fromStdString(calibrationDeviceName(
      driver->kind(), window_->core().sensorTable()[window_->core().selectedRow()].deviceIndex));
  QVERIFY2(QRegularExpression(QStringLiteral("^service-report-%1-\\d{8}T\\d{6}Z\\.html$").arg(device))
               .match(first.proposed)
               .hasMatch(),
           qPrintable(first.proposed));
  QVERIFY2(first.boxVisible, "the chooser shows \"Include fingerprint image\"");
  QVERIFY2(!first.boxTicked, "the fingerprint is left out unless asked for");

  const std::string without = elsewhere.toStdString() + "/without.html";
  const QString page = QString::fromStdString(sn::testing::readWholeFile(without));
  QVERIFY(page.startsWith(QStringLiteral("<!DOCTYPE html>")));
  QVERIFY(page.trimmed().endsWith(QStringLiteral("</html>")));
  QVERIFY2(page.contains(selectedSensorText().toHtmlEscaped()), qPrintable(selectedSensorText()));
  QVERIFY(page.contains(QStringLiteral("A finger lay on the sensor")));
  // The program and the version the application carries (SNDIAG sets its stamped one).
  QVERIFY(page.contains(QStringLiteral("(UTC) by SNDIAG 9.8.7.6<")));
  QVERIFY(page.contains(kWithheld));
  QVERIFY(!page.contains(kCapturedImage));
  QCOMPARE(boxes.size(), std::size_t{1});
  QCOMPARE(boxes[0].caption, QStringLiteral("Save Service Report"));
  QCOMPARE(boxes[0].text, QStringLiteral("The service report was written to %1.\nThe fingerprint image is not included.")
                              .arg(QString::fromStdString(without)));

  // Again with the box ticked and a name typed without its extension: the
  // chooser starts where the last report went, and the page holds the image.
  ChooserSeen second;
  answerChooser(&second, QStringLiteral("with-finger"), true);
  acceptNextBox(&boxes);
  window_->saveServiceReport();
  QVERIFY2(QApplication::overrideCursor() == nullptr, "the wait cursor ends with the gathering");
  QCOMPARE(second.folder, elsewhere);
  QVERIFY(!second.boxTicked);
  const std::string with = elsewhere.toStdString() + "/with-finger.html";
  const QString pageWith = QString::fromStdString(sn::testing::readWholeFile(with));
  QVERIFY(pageWith.trimmed().endsWith(QStringLiteral("</html>")));
  QVERIFY(pageWith.contains(kCapturedImage));
  QVERIFY(!pageWith.contains(kWithheld));
  QCOMPARE(boxes.size(), std::size_t{2});
  QCOMPARE(boxes[1].text, QStringLiteral("The service report was written to %1.\n"
                                         "The fingerprint image is included: the file holds personal data.")
                              .arg(QString::fromStdString(with)));
}

void ServiceReportGuiTest::targetThatCannotBeWrittenGivesTheErrorBoxAndNoFile() {
  const std::string missingFolder = machine_->path("no-such-folder");
  const std::string target = missingFolder + "/report.html";
  window_->reportTarget = [&](const QString&) { return SpyWindow::ServiceReportTarget{target, false}; };
  std::vector<ShownBox> boxes;
  acceptNextBox(&boxes);
  window_->saveServiceReport();
  QCOMPARE(boxes.size(), std::size_t{1});
  QCOMPARE(boxes[0].caption, QStringLiteral("Save Service Report"));
  QVERIFY2(boxes[0].text.startsWith(
               QStringLiteral("The service report could not be written to %1.\n").arg(QString::fromStdString(target))),
           qPrintable(boxes[0].text));
  QVERIFY2(boxes[0].text.contains(QStringLiteral("No such file or directory")), qPrintable(boxes[0].text));
  QVERIFY(!fs::exists(missingFolder));

  // Cancelled: nothing is written and nothing is shown.
  window_->reportTarget = [](const QString&) { return std::optional<SpyWindow::ServiceReportTarget>(); };
  window_->saveServiceReport();
  QCOMPARE(boxes.size(), std::size_t{1});
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::ServiceReportGuiTest)

#include "service_report_gui_test.moc"
