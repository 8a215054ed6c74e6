// SNDIAG's windows on a small screen and the truth of its picture, on the
// demo machine in a temporary root with a temporary home: the templates'
// geometry comes from their font's own dialog base units whatever font
// stands in, so the picture keeps the proportions the template gives it;
// every window is small enough for a 1,024 x 768 screen and can be made
// larger, the dialog scaling with it; blank captures with a finger on the
// sensor ask to lift it, in the dialog and in `sndiag-cli check`. Each case
// leaves a screenshot.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/diagnosis_window.h"
#include "diag/qt/diagnostic_window.h"
#include "diag/qt/image_analysis_window.h"
#include "tests/gui/dialog_gui_fixture.h"
#include "platform/libraries.h"
#include "tests/support/demo_sensor.h"
#include "tests/support/temp_machine.h"

namespace sn::qt {
namespace {

namespace fs = std::filesystem;
using sn::testing::TempMachine;

// The smallest screen the program is made for, less room for a window's
// caption and frame and for a desktop panel.
constexpr QSize kSmallScreenRoom(1024, 768 - 48);

double aspect(const QSize& size) { return double(size.width()) / size.height(); }

// The picture control's proportions as the template gives them, in pixels.
double templatePictureAspect(DialogBaseUnits units) { return (207.0 * units.width / 4) / (185.0 * units.height / 8); }

QString withoutMnemonic(QString text) { return text.remove(QLatin1Char('&')); }

// Runs `inspect` on the next modal window of type W inside its own event
// loop, then closes it; what went wrong is added to `problems`.
template <typename W>
void inspectNextModal(std::function<void(QWidget*)> inspect, QStringList* problems) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  auto waited = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, inspect, problems, waited] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && dynamic_cast<W*>(modal) != nullptr && modal->isVisible()) {
      poll->stop();
      poll->deleteLater();
      inspect(modal);
      static_cast<QDialog*>(modal)->reject();
    } else if (++*waited > 6000) {
      poll->stop();
      poll->deleteLater();
      *problems << QStringLiteral("no %1 came").arg(QString::fromLatin1(typeid(W).name()));
    }
  });
  poll->start();
}

// What stands between a window and a 1,024 x 768 screen: the window at its
// smallest must fit, and it must grow when the technician enlarges it.
QStringList fitProblems(QWidget* window, const QString& name) {
  QStringList problems;
  // What the window does once shown has been done.
  QCoreApplication::processEvents();
  window->resize(1, 1);
  QCoreApplication::processEvents();
  const QSize smallest = window->size();
  if (smallest.width() > kSmallScreenRoom.width() || smallest.height() > kSmallScreenRoom.height()) {
    problems << QStringLiteral("%1 is %2 x %3 at its smallest").arg(name).arg(smallest.width()).arg(smallest.height());
  }
  window->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/fit-%1-smallest.png").arg(name));
  const QSize larger = smallest + QSize(180, 120);
  window->resize(larger);
  QCoreApplication::processEvents();
  if (window->size() != larger) problems << QStringLiteral("%1 cannot be enlarged").arg(name);
  window->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/fit-%1-larger.png").arg(name));
  return problems;
}

}  // namespace

class WindowFitTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void templateGeometryFromTheFontsOwnBaseUnits_data();
  void templateGeometryFromTheFontsOwnBaseUnits();
  void dialogScalesWithItsWindowKeepingThePicturesProportions();
  void everyWindowFitsASmallScreenAndCanBeEnlarged();
  void blankCapturesWithAFingerPlacedAskToLiftIt_data();
  void blankCapturesWithAFingerPlacedAskToLiftIt();
  void checkWithAFingerPlacedAsksToLiftIt_data();
  void checkWithAFingerPlacedAsksToLiftIt();

 private:
  // The demo machine with its sensor running, the finger placed or lifted.
  void startSensor(bool fingerPlaced);
  void placeFinger(bool placed);
  // The dialog on the demo machine, its start-up pass on the empty sensor,
  // then the finger placed.
  void startDialog();
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(window_->control(id)); }

  std::unique_ptr<QTemporaryDir> home_;
  QByteArray previousHome_;
  std::unique_ptr<TempMachine> machine_;
  // The test's child: it ends with the test, even a killed one.
  std::unique_ptr<sn::testing::DemoSensor> sensor_;
  std::unique_ptr<DiagnosticWindow> window_;
};

void WindowFitTest::init() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  previousHome_ = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(home_->path()));
  machine_ = std::make_unique<TempMachine>();
  QDir().mkpath(QStringLiteral(SN_SCREENSHOT_DIR));
}

void WindowFitTest::cleanup() {
  window_.reset();
  sensor_.reset();
  machine_.reset();
  qputenv("HOME", previousHome_);
  home_.reset();
}

void WindowFitTest::startSensor(bool fingerPlaced) {
  QVERIFY(runMachineScript("provision.sh"));
  sensor_ = std::make_unique<sn::testing::DemoSensor>();
  QVERIFY2(sensor_->started(), sensor_->log().c_str());
  placeFinger(fingerPlaced);
}

void WindowFitTest::placeFinger(bool placed) {
  QVERIFY(runMachineScript("sensors.sh", placed ? "finger on" : "finger off"));
}

void WindowFitTest::startDialog() {
  startSensor(false);
  openMainDialog(&window_);
  placeFinger(true);
}

void WindowFitTest::templateGeometryFromTheFontsOwnBaseUnits_data() {
  QTest::addColumn<double>("dpi");
  QTest::addColumn<int>("controlId");
  QTest::addColumn<QRect>("pixels");
  // 8 point MS Sans Serif: 6 x 13 pixels at 96 dpi, 8 x 16 at 120 dpi;
  // edges rounded to the nearest pixel.
  QTest::newRow("96 dpi picture") << 96.0 << int(control_id::kImageArea) << QRect(11, 99, 310, 301);
  QTest::newRow("96 dpi Test button") << 96.0 << int(control_id::kTest) << QRect(333, 317, 93, 23);
  QTest::newRow("96 dpi message line") << 96.0 << int(control_id::kMessageLine) << QRect(11, 411, 534, 25);
  QTest::newRow("96 dpi logo") << 96.0 << int(control_id::kLogoArea) << QRect(11, 10, 163, 40);
  QTest::newRow("96 dpi dialog") << 96.0 << 0 << QRect(0, 0, 555, 447);
  QTest::newRow("120 dpi picture") << 120.0 << int(control_id::kImageArea) << QRect(14, 122, 414, 370);
  QTest::newRow("120 dpi Test button") << 120.0 << int(control_id::kTest) << QRect(444, 390, 124, 28);
  QTest::newRow("120 dpi message line") << 120.0 << int(control_id::kMessageLine) << QRect(14, 506, 712, 30);
  QTest::newRow("120 dpi dialog") << 120.0 << 0 << QRect(0, 0, 740, 550);
}

void WindowFitTest::templateGeometryFromTheFontsOwnBaseUnits() {
  QFETCH(double, dpi);
  QFETCH(int, controlId);
  QFETCH(QRect, pixels);
  const std::optional<DialogTemplate> mainTemplate = loadDialogTemplate(kMainDialogTemplate, defaultResourceDirectory());
  QVERIFY(mainTemplate.has_value());
  const DialogBaseUnits units = templateBaseUnits(*mainTemplate, dpi, dpi);
  QRect dialogUnits(0, 0, mainTemplate->width, mainTemplate->height);
  for (const DialogControl& control : mainTemplate->controls) {
    if (control.id == controlId) dialogUnits = QRect(control.x, control.y, control.width, control.height);
  }
  QCOMPARE(dialogUnitsToPixels(dialogUnits, units), pixels);

  if (dpi != 96.0) return;
  // The dialog itself, whatever font stands in for the template's: here a
  // wide one at twice the size. Its texts get a font that fits the units.
  QFont wide = QApplication::font();
  wide.setPointSize(16);
  const QFont previous = QApplication::font();
  QApplication::setFont(wide);
  TemplateDialog dialog(*mainTemplate, nullptr);
  QApplication::setFont(previous);
  const DialogBaseUnits shown = templateBaseUnits(*mainTemplate, dialog.logicalDpiX(), dialog.logicalDpiY());
  QCOMPARE(dialog.baseUnits().width, shown.width);
  QCOMPARE(dialog.baseUnits().height, shown.height);
  QWidget* widget = controlId != 0 ? dialog.control(controlId) : &dialog;
  QCOMPARE(widget->geometry(), dialogUnitsToPixels(dialogUnits, shown));
  const DialogBaseUnits textUnits = dialogBaseUnits(dialog.font());
  QVERIFY2(textUnits.width <= shown.width && textUnits.height <= shown.height,
           qPrintable(QStringLiteral("%1 x %2").arg(textUnits.width).arg(textUnits.height)));
  // An unknown template font keeps the units of the font that stands in.
  DialogTemplate unknown = *mainTemplate;
  unknown.fontFace = "No Such Face";
  const DialogBaseUnits standIn = dialogBaseUnits(templateFont(unknown));
  QCOMPARE(templateBaseUnits(unknown, 96, 96).width, standIn.width);
  QCOMPARE(templateBaseUnits(unknown, 96, 96).height, standIn.height);
}

void WindowFitTest::dialogScalesWithItsWindowKeepingThePicturesProportions() {
  startDialog();
  QTest::mouseClick(button(control_id::kTest), Qt::LeftButton);
  auto* message = qobject_cast<QLabel*>(window_->control(control_id::kMessageLine));
  QCOMPARE(message->text(), QStringLiteral("Functional tests are passed. Please examine fingerprint visually."));
  const QSize templateSize = window_->templateSize();
  const double expectedAspect = templatePictureAspect(window_->baseUnits());

  struct Case {
    const char* name;
    QSize windowSize;  // invalid: as the dialog opens
  };
  const Case cases[] = {
      {"template size", QSize()},
      {"wider than the template", QSize(1000, 560)},
      {"taller than the template", QSize(620, 740)},
      {"both larger", QSize(960, 720)},
      {"back to the template size", templateSize},
  };
  for (const Case& c : cases) {
    if (c.windowSize.isValid()) window_->resize(c.windowSize);
    QCoreApplication::processEvents();
    const QSize size = window_->size();
    const QString where = QStringLiteral("%1 (%2 x %3): ").arg(QLatin1String(c.name)).arg(size.width()).arg(size.height());
    const double scale =
        std::min(double(size.width()) / templateSize.width(), double(size.height()) / templateSize.height());

    // The picture: the template's proportions, as large as the window allows.
    QWidget* picture = window_->control(control_id::kImageArea);
    QVERIFY2(std::abs(aspect(picture->size()) / expectedAspect - 1) <= 0.05,
             qPrintable(where + QStringLiteral("picture %1 x %2").arg(picture->width()).arg(picture->height())));
    QVERIFY2(std::abs(picture->width() - 310 * scale) <= 2, qPrintable(where + QString::number(picture->width())));
    // Every control inside the window, the panel font filling its line.
    for (const DialogControl& control : window_->dialogTemplate().controls) {
      if (QWidget* widget = window_->control(control.id)) {
        QVERIFY2(window_->rect().contains(widget->geometry()), qPrintable(where + QString::number(control.id)));
      }
    }
    const int lineHeight = QFontMetrics(message->font()).height();
    QVERIFY2(lineHeight <= message->contentsRect().height() && lineHeight >= message->contentsRect().height() - 2,
             qPrintable(where + QStringLiteral("%1 in %2").arg(lineHeight).arg(message->contentsRect().height())));
    QVERIFY(QFontMetrics(message->font()).horizontalAdvance(message->text()) <= message->contentsRect().width());
    // Button texts whole in their buttons.
    for (int id : {control_id::kTest, control_id::kDriverFiles, control_id::kProductId, control_id::kCalibration,
                   control_id::kSaveImage, control_id::kClose}) {
      QAbstractButton* pushButton = button(id);
      const int textWidth = QFontMetrics(pushButton->font()).horizontalAdvance(withoutMnemonic(pushButton->text()));
      QVERIFY2(textWidth + 4 <= pushButton->width(),
               qPrintable(where + QStringLiteral("%1: %2 in %3").arg(pushButton->text()).arg(textWidth).arg(pushButton->width())));
    }
    saveScreenshot(window_.get(), QStringLiteral("fit-dialog-%1x%2.png").arg(size.width()).arg(size.height()));
  }
}

void WindowFitTest::everyWindowFitsASmallScreenAndCanBeEnlarged() {
  startDialog();
  QStringList problems = fitProblems(window_.get(), QStringLiteral("dialog"));

  // The boxes: wide enough for their captions, whatever their text.
  const auto inspectBox = [&problems](const QString& name) {
    return [&problems, name](QWidget* box) {
      QFont captionFont = box->font();
      captionFont.setBold(true);
      const int captionWidth = QFontMetrics(captionFont).horizontalAdvance(box->windowTitle());
      if (box->width() < captionWidth + 120) {
        problems << QStringLiteral("the %1 box is %2 wide for its caption of %3").arg(name).arg(box->width()).arg(captionWidth);
      }
      problems << fitProblems(box, name);
    };
  };
  inspectNextModal<QMessageBox>(inspectBox(QStringLiteral("product-id-box")), &problems);
  QTest::mouseClick(button(control_id::kProductId), Qt::LeftButton);
  inspectNextModal<QMessageBox>(inspectBox(QStringLiteral("driver-files-box")), &problems);
  QTest::mouseClick(button(control_id::kDriverFiles), Qt::LeftButton);

  inspectNextModal<TemplateDialog>([&problems](QWidget* about) { problems << fitProblems(about, QStringLiteral("about")); },
                                   &problems);
  window_->showAboutBox();
  // The calibration's first prompt; declining it ends the calibration.
  inspectNextModal<CalibrationPromptDialog>(
      [&problems](QWidget* prompt) { problems << fitProblems(prompt, QStringLiteral("calibration-prompt")); }, &problems);
  QTest::mouseClick(button(control_id::kCalibration), Qt::LeftButton);

  // The Save As chooser, over the fingerprint the Test shows.
  QTest::mouseClick(button(control_id::kTest), Qt::LeftButton);
  inspectNextModal<QFileDialog>([&problems](QWidget* chooser) { problems << fitProblems(chooser, QStringLiteral("save-as")); },
                                &problems);
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);

  ImageAnalysisWindow* analysis = window_->showImageAnalysis();
  QVERIFY(analysis->legend()->isVisible());
  problems << fitProblems(analysis, QStringLiteral("image-analysis"));
  window_->showDiagnosis();
  QVERIFY(window_->diagnosisWindow() != nullptr);
  problems << fitProblems(window_->diagnosisWindow(), QStringLiteral("diagnosis"));
  QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
}

void WindowFitTest::blankCapturesWithAFingerPlacedAskToLiftIt_data() {
  QTest::addColumn<bool>("fingerPlaced");
  QTest::newRow("finger placed") << true;
  QTest::newRow("finger lifted") << false;
}

void WindowFitTest::blankCapturesWithAFingerPlacedAskToLiftIt() {
  QFETCH(bool, fingerPlaced);
  startDialog();
  placeFinger(fingerPlaced);
  ImageAnalysisWindow* analysis = window_->showImageAnalysis();
  analysis->blankCapturesButton()->click();
  QStringList titles;
  for (int row = 0; row < analysis->checksTable()->rowCount(); ++row) titles << analysis->checksTable()->item(row, 0)->text();
  const QImage picture = analysis->picture()->pixmap().toImage();
  int redPixels = 0, tintedPixels = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor colour = picture.pixelColor(x, y);
      redPixels += colour == QColor(255, 0, 0);
      tintedPixels += colour.blue() > colour.red() + 30;
    }
  }
  if (fingerPlaced) {
    QVERIFY2(analysis->heading()->text().startsWith(QStringLiteral("Two blank captures: something lies on the sensor")),
             qPrintable(analysis->heading()->text()));
    QVERIFY(analysis->request()->isVisible());
    QVERIFY2(analysis->request()->text().startsWith(QStringLiteral("Lift the finger")),
             qPrintable(analysis->request()->text()));
    // The sensor is not judged through the finger: no defect figures, no marks.
    QCOMPARE(titles, QStringList{QStringLiteral("Nothing on the sensor")});
    QCOMPARE(analysis->checksTable()->item(0, 3)->text(), QStringLiteral("FAIL"));
    QCOMPARE(analysis->checksTable()->item(0, 4)->text(), QStringLiteral("finger present"));
    QCOMPARE(redPixels, 0);
    QVERIFY(tintedPixels > picture.width() * picture.height() / 4);
  } else {
    QVERIFY2(analysis->heading()->text().startsWith(QStringLiteral("Two blank captures: empty sensor")),
             qPrintable(analysis->heading()->text()));
    QVERIFY(!analysis->request()->isVisible());
    QVERIFY2(titles.contains(QStringLiteral("Defect pixels")), qPrintable(titles.join(u',')));
    QCOMPARE(tintedPixels, 0);
  }
  saveScreenshot(analysis, QStringLiteral("fit-blank-captures-%1.png")
                               .arg(fingerPlaced ? QStringLiteral("finger-placed") : QStringLiteral("finger-lifted")));
}

void WindowFitTest::checkWithAFingerPlacedAsksToLiftIt_data() {
  QTest::addColumn<bool>("fingerPlaced");
  QTest::newRow("finger placed") << true;
  QTest::newRow("finger lifted") << false;
}

void WindowFitTest::checkWithAFingerPlacedAsksToLiftIt() {
  QFETCH(bool, fingerPlaced);
  // Calibrated on the empty sensor, as the instructions ask; then the
  // finger placed or left off.
  startSensor(false);
  const std::string console = shellQuoted(TempMachine::binDir() + "/sndiag-cli");
  std::string out;
  QCOMPARE(runShell(console + " calibrate --yes", &out), 0);
  placeFinger(fingerPlaced);

  const int code = runShell(console + " check --blank-only", &out);
  const QString output = QString::fromStdString(out);
  if (fingerPlaced) QCOMPARE(code, 1);
  QVERIFY2(output.contains(QStringLiteral("Something lies on the sensor: lift the finger")) == fingerPlaced,
           qPrintable(output));
  // The blank captures' step, before the stored background's.
  const QString blankStep = output.section(QStringLiteral("Stored background:"), 0, 0);
  QVERIFY2(blankStep.contains(QStringLiteral("Defect pixels")) != fingerPlaced, qPrintable(output));
  if (fingerPlaced) QVERIFY2(output.contains(QStringLiteral("FAIL  Nothing on the sensor")), qPrintable(output));

  QCOMPARE(runShell(console + " check --blank-only --json", &out), code);
  // The document, advice and all, as the published schema describes it.
  const std::string document = machine_->path("check.json");
  std::ofstream(document) << out;
  const char* source = std::getenv("SN_SOURCE_DIR");
  const std::string sourceDir = source != nullptr ? source : ".";
  std::string verdict;
  QVERIFY2(runShell("python3 " + shellQuoted(sourceDir + "/tests/tools/support/check_json_schema.py") + " " +
                     shellQuoted(sourceDir + "/docs/json") + " " + shellQuoted(document),
                 &verdict) == 0,
           verdict.c_str());
  const QJsonObject report = QJsonDocument::fromJson(out.c_str()).object();
  QJsonObject empty;
  for (const QJsonValue stage : report.value(QStringLiteral("stages")).toArray()) {
    if (stage.toObject().value(QStringLiteral("stage")).toString() == QStringLiteral("empty")) empty = stage.toObject();
  }
  QVERIFY2(!empty.isEmpty(), out.c_str());
  QStringList keys;
  for (const QJsonValue check : empty.value(QStringLiteral("analysis")).toObject().value(QStringLiteral("checks")).toArray()) {
    keys << check.toObject().value(QStringLiteral("key")).toString();
  }
  QCOMPARE(empty.contains(QStringLiteral("advice")), fingerPlaced);
  if (fingerPlaced) {
    QCOMPARE(keys, QStringList{QStringLiteral("sensor_empty")});
    QVERIFY(empty.value(QStringLiteral("advice")).toString().contains(QStringLiteral("lift the finger")));
  } else {
    QVERIFY2(keys.contains(QStringLiteral("defect_pixels")), qPrintable(keys.join(u',')));
  }
}

}  // namespace sn::qt

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("SNDIAG"));
  sn::qt::WindowFitTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_fit_test.moc"
