#include "tests/gui/dialog_gui_fixture.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diag/qt/status_widgets.h"
#include "platform/libraries.h"

namespace sn::qt {
namespace {

namespace fs = std::filesystem;
using sn::testing::DemoSensor;
using sn::testing::TempMachine;

}  // namespace

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int runShell(const std::string& command, std::string* out) {
  const std::string file = (fs::temp_directory_path() / ("sn_gui_test." + std::to_string(getpid()))).string();
  // Bounded: a command that hangs fails its test instead of the whole run.
  const int status = std::system(
      ("timeout -k 5 90 sh -c " + shellQuoted(command) + " < /dev/null > " + shellQuoted(file)).c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The caller's check of the exit code fails then; this says why.
  if (code == 124) qWarning("no end within 90 s: %s", command.c_str());
  if (out != nullptr) *out = sn::testing::readWholeFile(file);
  fs::remove(file);
  return code;
}

bool runMachineScript(const std::string& name, const std::string& arguments, std::string* out) {
  const char* source = std::getenv("SN_SOURCE_DIR");
  const std::string script = std::string(source != nullptr ? source : ".") + "/sim/machine/" + name;
  return runShell(shellQuoted(script) + " " + arguments + " " + shellQuoted(TempMachine::binDir()), out) == 0;
}

std::vector<QString> unansweredModals;
std::vector<QPointer<QTimer>> waitingAnswers;

void saveScreenshot(QWidget* widget, const QString& name) {
  QDir().mkpath(QStringLiteral(SN_SCREENSHOT_DIR));
  QVERIFY(widget->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/") + name));
}

bool dropWaitingAnswers() {
  bool none = true;
  for (const QPointer<QTimer>& poll : waitingAnswers) {
    if (poll != nullptr && poll->isActive()) {
      none = false;
      poll->stop();
    }
    delete poll.data();
  }
  waitingAnswers.clear();
  return none;
}

void acceptNextBox(std::vector<ShownBox>* shown) {
  answerNextModal<QMessageBox>([shown](QMessageBox* box) {
    shown->push_back({box->windowTitle(), box->text(), box->textFormat()});
    box->button(QMessageBox::Ok)->click();
  });
}

QStringList fileTypes(QFileDialog* chooser) {
  QStringList texts;
  if (auto* types = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    for (int i = 0; i < types->count(); ++i) texts << types->itemText(i);
  }
  return texts;
}

QStringList listedNames(QFileDialog* chooser) {
  QStringList names;
  if (auto* view = chooser->findChild<QAbstractItemView*>(QStringLiteral("listView"))) {
    const QModelIndex folder = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(folder); ++row) {
      names << view->model()->index(row, 0, folder).data().toString();
    }
  }
  names.sort();
  return names;
}

void pressSave(QFileDialog* chooser) {
  for (QPushButton* candidate : chooser->findChildren<QPushButton*>()) {
    if (candidate->isDefault()) {
      candidate->click();
      return;
    }
  }
  QFAIL("the chooser has no default button");
}

TiffImage readTiff(const std::string& path) {
  TiffImage image;
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), [](TIFF* t) { TIFFClose(t); });
  if (!tiff) return image;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &image.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &image.height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &image.bitsPerSample);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &image.samplesPerPixel);
  if (image.bitsPerSample != 8 || image.samplesPerPixel != 1) return image;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    if (TIFFReadScanline(tiff.get(), image.pixels.data() + static_cast<std::size_t>(row) * image.width, row) < 0) {
      image.pixels.clear();
      break;
    }
  }
  return image;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), previous_(qgetenv(name)) {
  qputenv(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_) qputenv(name_, previous_);
  else qunsetenv(name_);
}

QColor centrePixel(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

void SpyWindow::drawStatusPanel(const StatusPanelDrawing& panel) {
  DiagnosticWindow::drawStatusPanel(panel);
  PanelSeen seen;
  seen.message = qobject_cast<QLabel*>(control(control_id::kMessageLine))->text();
  for (int id : {control_id::kOpenLight, control_id::kResetLight, control_id::kGetFingerprintLight,
                 control_id::kCloseLight}) {
    seen.lights.push_back(centrePixel(control(id)));
  }
  if (const FingerprintBitmap* image = core().image(); image != nullptr && image->pixels() != nullptr) {
    seen.pixels.assign(image->pixels(), image->pixels() + image->pixelBytes());
  }
  panels.push_back(seen);
}

std::optional<DiagnosticWindow::ServiceReportTarget> SpyWindow::chooseServiceReportTarget(
    const QString& proposedName) {
  return reportTarget ? reportTarget(proposedName) : DiagnosticWindow::chooseServiceReportTarget(proposedName);
}

QPoint dialogUnits(const SpyWindow& window, int x, int y) {
  return dialogUnitsToPixels(QRect(x, y, 0, 0), window.baseUnits()).topLeft();
}

void DialogGuiTest::init() {
  unansweredModals.clear();
  machine_ = std::make_unique<TempMachine>();
  std::string out;
  QVERIFY2(runMachineScript("provision.sh", {}, &out), out.c_str());
  // The sensor is the test's child: it ends with the test, even a killed one.
  sensor_ = std::make_unique<DemoSensor>();
  QVERIFY2(sensor_->started(), sensor_->log().c_str());
  // The start-up pass calibrates the sensors empty, as the instructions ask.
  finger("off");
  startDialog();
  finger("on");
}

void DialogGuiTest::cleanup() {
  const bool allAnswered = dropWaitingAnswers();
  window_.reset();
  sensor_.reset();
  machine_.reset();
  QVERIFY2(allAnswered, "a queued answer found no window");
  QVERIFY2(unansweredModals.empty(), qPrintable(unansweredModals.empty() ? QString() : unansweredModals.front()));
}

void DialogGuiTest::finger(const char* state) {
  QVERIFY2(sensor_ != nullptr && sensor_->finger(std::string(state) == "on"),
           sensor_ != nullptr ? sensor_->log().c_str() : "no sensor");
}

void DialogGuiTest::startDialog() {
  openMainDialog(&window_);
  window_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void DialogGuiTest::runTest() {
  QTest::mouseClick(button(control_id::kTest), Qt::LeftButton);
  QCOMPARE(messageLine(), QStringLiteral("Functional tests are passed. Please examine fingerprint visually."));
}

}  // namespace sn::qt
