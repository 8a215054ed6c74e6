// The SNDIAG dialog as a technician drives it: on the demo machine (its
// provisioning script, the virtual Super I/O sensor, stand-in USB and
// parallel-port packages) in a temporary root, through the dialog's windows
// on the offscreen platform. Every modal window a click opens has its answer
// queued before the click.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWhatsThis>
#include <QtTest>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/diagnostic_app.h"
#include "diag/qt/diagnostic_window.h"
#include "diag/qt/status_widgets.h"
#include "platform/libraries.h"
#include "tests/support/temp_machine.h"

namespace sn::qt {
namespace {

namespace fs = std::filesystem;
using sn::testing::TempMachine;

// Drives the diagnostic dialog end to end through its own widgets. Each test's init provisions a
// fresh temporary machine with shell scripts, starts the simulated sensors and opens a SpyWindow
// that records every status-panel refresh; cleanup stops the sensors and tears the machine down.
// Modal windows are handled by answerNextModal, which starts a polling timer before the click that
// opens the window, so the answer runs inside that window's event loop; dropWaitingAnswers and
// unansweredModals let cleanup fail a test whose queued answers found no window. Other helpers
// read back what the dialog produced: message-box contents, file-chooser lists, TIFF files through
// libtiff, and light colours taken from the centre pixel of a grabbed widget, compared exactly
// against these three colours.
const QColor kGrey(127, 127, 127);
const QColor kGreen(0, 255, 0);
const QColor kRed(255, 0, 0);

// Wraps text in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and the shell sees one word with no expansion of $ or spaces.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Builds the quoted path of a machine script under $SN_SOURCE_DIR/sim/machine, falling back to the
// current directory when the variable is unset; with SN_SOURCE_DIR=/src, "sensors.sh" gives
// '/src/sim/machine/sensors.sh'.
std::string script(const std::string& name) {
  const char* source = std::getenv("SN_SOURCE_DIR");
  return quoted(std::string(source != nullptr ? source : ".") + "/sim/machine/" + name);
}

// Runs a shell command with the test's environment; its exit code, its
// standard output in `out` when given.
int shell(const std::string& command, std::string* out = nullptr) {
  // The output file is named after the process id, so test processes running at once never share
  // it; standard error is merged into it, so `out` carries both streams for a failure message.
  const std::string file = (fs::temp_directory_path() / ("sndiag_gui_test." + std::to_string(getpid()))).string();
  // Bounded: a command that hangs fails its test instead of the whole run.
  const int status = std::system(("timeout -k 5 90 sh -c " + quoted(command) + " > " + quoted(file) + " 2>&1").c_str());
  // Anything that did not end with a normal exit maps to -1, which no caller takes for success;
  // timeout exits 124 when it stopped the command at the 90 s limit.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The caller's check of the exit code fails then; this says why.
  if (code == 124) qWarning("no end within 90 s: %s", command.c_str());
  // The file is read whatever the exit code, so a failing command's output can be shown as the
  // reason.
  if (out != nullptr) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
  }
  // Removed after every run, so the next call with the same process id starts from an empty file.
  fs::remove(file);
  return code;
}

// Writes a PNG of the widget into SN_SCREENSHOT_DIR, a compile-time string, creating the folder
// first; the format follows the .png suffix of the name, and a failed save is not checked, so
// screenshots never fail a test.
void saveScreenshot(QWidget* widget, const QString& name) {
  QDir().mkpath(QStringLiteral(SN_SCREENSHOT_DIR));
  widget->grab().save(QStringLiteral(SN_SCREENSHOT_DIR "/") + name);
}

// Modal windows that were expected but never came, and the answers still
// waiting; a test's leftovers are dropped at its end.
std::vector<QString> unansweredModals;
// One guarded pointer per poll timer made by answerNextModal; QPointer turns null once a timer
// that answered has been deleted, so dropWaitingAnswers only touches timers that still exist.
std::vector<QPointer<QTimer>> waitingAnswers;

// Queues the answer to the next visible modal window of exactly type W (a
// popup menu for QMenu): `answer` runs inside that window's own event loop.
template <typename W>
void answerNextModal(std::function<void(W*)> answer) {
  // A poll is needed because the click that opens the window blocks in that window's exec until it
  // closes; a timer started beforehand still fires every 5 ms inside the nested event loop.
  auto* poll = new QTimer;
  poll->setInterval(5);
  waitingAnswers.emplace_back(poll);
  // After 30 s with no matching window the poll gives up and records W's type name, which cleanup
  // reports as the test's failure.
  const QDeadlineTimer giveUp(30000);
  QObject::connect(poll, &QTimer::timeout, [poll, answer, giveUp] {
    // Popup menus are not modal widgets, so a QMenu is looked for among active popups; any other W
    // must be the current active modal widget.
    QWidget* modal = std::is_same_v<W, QMenu> ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    // typeid compares the exact dynamic type: a subclass of W does not match, and neither does a
    // window still hidden while it is being set up.
    if (modal != nullptr && typeid(*modal) == typeid(W) && modal->isVisible()) {
      // Stopped before the answer runs, so a nested event loop the answer starts cannot fire this
      // poll a second time; deleteLater defers the delete so the lambda now running is not
      // destroyed under itself.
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
bool dropWaitingAnswers() {
  // A timer still active never saw its window during the test; stopping and deleting every
  // remaining one keeps it from answering a window of the next test.
  bool none = true;
  for (const QPointer<QTimer>& poll : waitingAnswers) {
    if (poll != nullptr && poll->isActive()) {
      none = false;
      poll->stop();
    }
    // Timers that deleted themselves after answering are null here, and deleting null does
    // nothing.
    delete poll.data();
  }
  waitingAnswers.clear();
  return none;
}

// What a message box showed when answered: its window title, its text and how that text was
// interpreted, so tests can require plain text.
struct ShownBox {
  QString caption;
  QString text;
  Qt::TextFormat format;
};

// Queues an OK on the next message box and keeps what it showed.
void acceptNextBox(std::vector<ShownBox>* shown) {
  // The box's contents are copied before OK is clicked, because the box closes and may be
  // destroyed once its exec returns.
  answerNextModal<QMessageBox>([shown](QMessageBox* box) {
    shown->push_back({box->windowTitle(), box->text(), box->textFormat()});
    box->button(QMessageBox::Ok)->click();
  });
}

// The entries of the chooser's file type list, as the user reads them.
QStringList fileTypes(QFileDialog* chooser) {
  QStringList texts;
  // The child names belong to Qt's own widget-based file dialog; with any other implementation no
  // child is found and the list stays empty, which fails the comparisons that use it.
  if (auto* types = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    for (int i = 0; i < types->count(); ++i) texts << types->itemText(i);
  }
  return texts;
}

// The names the chooser lists in its current folder, sorted.
QStringList listedNames(QFileDialog* chooser) {
  QStringList names;
  if (auto* view = chooser->findChild<QAbstractItemView*>(QStringLiteral("listView"))) {
    // The root index is the folder the view shows, so only that folder's direct entries are
    // counted; sorting afterwards makes the result independent of the view's order.
    const QModelIndex folder = view->rootIndex();
    for (int row = 0; row < view->model()->rowCount(folder); ++row) {
      names << view->model()->index(row, 0, folder).data().toString();
    }
  }
  names.sort();
  return names;
}

// The chooser's Save button, as a click does it.
void pressSave(QFileDialog* chooser) {
  // The default button is the one Return would press, Save in save mode; clicking it runs the
  // chooser's usual acceptance, including its overwrite question.
  for (QPushButton* candidate : chooser->findChildren<QPushButton*>()) {
    if (candidate->isDefault()) {
      candidate->click();
      return;
    }
  }
  // QFAIL marks the test failed and returns from this helper only, so the caller's code after
  // pressSave still runs.
  QFAIL("the chooser has no default button");
}

// A TIFF file as libtiff reads it: its size, sample layout and pixels.
struct TiffImage {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bitsPerSample = 0, samplesPerPixel = 0;
  std::vector<std::uint8_t> pixels;
};

TiffImage readTiff(const std::string& path) {
  TiffImage image;
  // The custom deleter closes the file on every return path below; a file that cannot be opened
  // yields the zero-filled TiffImage.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), [](TIFF* t) { TIFFClose(t); });
  if (!tiff) return image;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &image.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &image.height);
  // The Defaulted reads give the TIFF defaults when the tags are absent, so an image without them
  // still reports a layout.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &image.bitsPerSample);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &image.samplesPerPixel);
  // Pixels are read only for 8-bit single-sample images; any other layout leaves pixels empty, so
  // a caller's size comparison fails.
  if (image.bitsPerSample != 8 || image.samplesPerPixel != 1) return image;
  // Widened to size_t before multiplying so width times height cannot overflow 32-bit arithmetic;
  // a 300 x 300 image needs 90000 bytes, one per pixel, one scanline per row.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    if (TIFFReadScanline(tiff.get(), image.pixels.data() + static_cast<std::size_t>(row) * image.width, row) < 0) {
      // A failing scanline clears everything read so far, so a partly read image never passes as
      // complete.
      image.pixels.clear();
      break;
    }
  }
  return image;
}

// Sets an environment variable for one scope; the previous value (or its
// absence) comes back however the scope ends.
class ScopedEnvironment {
 public:
  // had_ is taken before qputenv so the destructor can tell an unset variable from an empty one,
  // since qgetenv gives an empty array for both.
  ScopedEnvironment(const char* name, const QByteArray& value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), previous_(qgetenv(name)) {
    qputenv(name, value);
  }
  ~ScopedEnvironment() {
    if (had_) qputenv(name_, previous_);
    else qunsetenv(name_);
  }
  // Copies are deleted: two objects restoring the same variable would each put back a value, and
  // the later one would win.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray previous_;
};

// Grabs the widget's rendering and reads its middle pixel; a 20 x 10 light gives pixel (10, 5), so
// a border or text at the edges does not affect the comparison.
QColor centrePixel(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// What the lights showed at each refresh, grabbed from the light controls
// while the handler that refreshed still runs, and whether the image had
// been captured by then.
struct PanelSeen {
  // The message line's text at that refresh.
  QString message;
  // Centre colours of the Open, Reset, Get fingerprint and Close lights, in that order.
  std::vector<QColor> lights;
  // A copy of the core's image bytes at that moment; empty when the core had no image or no
  // pixels.
  std::vector<std::uint8_t> pixels;
};

class SpyWindow : public DiagnosticWindow {
 public:
  using DiagnosticWindow::DiagnosticWindow;

  // Draws through the base class first so the grabbed lights already show this refresh, then
  // records the state while still inside the handler; tests compare the first and last records to
  // see states that a look after the click would miss.
  void drawStatusPanel(const StatusPanelDrawing& panel) override {
    DiagnosticWindow::drawStatusPanel(panel);
    PanelSeen seen;
    seen.message = qobject_cast<QLabel*>(control(control_id::kMessageLine))->text();
    for (int id : {control_id::kOpenLight, control_id::kResetLight, control_id::kGetFingerprintLight,
                   control_id::kCloseLight}) {
      seen.lights.push_back(centrePixel(control(id)));
    }
    // Copied rather than referenced, so a record keeps the pixels of its own moment even when the
    // core's bitmap changes later.
    if (const FingerprintBitmap* image = core().image(); image != nullptr && image->pixels() != nullptr) {
      seen.pixels.assign(image->pixels(), image->pixels() + image->pixelBytes());
    }
    panels.push_back(seen);
  }

  std::vector<PanelSeen> panels;
};

// Converts a position in dialog units to pixels with the window's base units; the rectangle has no
// size, so only its top-left corner carries the result.
QPoint dialogUnits(const SpyWindow& window, int x, int y) {
  return dialogUnitsToPixels(QRect(x, y, 0, 0), window.baseUnits()).topLeft();
}

}  // namespace

// QTest runs each private slot as a test, calling init before and cleanup after each; a slot
// ending in _data supplies the rows of the slot with the same name.
class SndiagGuiTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void startUpBuildsTheTemplateAndTheReadyPanel();
  void testDrawsEachStepAtOnceAndShowsTheFingerprint();
  void imageAreaDrawsOnlyTheRefreshedScreenCopy();
  void calibrationAsksItsPrompts_data();
  void calibrationAsksItsPrompts();
  void reportButtonsShowTheirBoxes_data();
  void reportButtonsShowTheirBoxes();
  void saveImageWritesTheShownImageAsTiff();
  void saveImageChooserProposesFingerTifAndKeepsTypedNames();
  void saveImageChooserAllFilesListsNamesWithoutADot();
  void saveImageChooserStartsInTheLastFolderElsePicturesElseHome();
  void aboutBoxFromTheDialogsMenu();
  void contextHelpShowsTopicsOfControlsWithContexts_data();
  void contextHelpShowsTopicsOfControlsWithContexts();
  void choosingAnotherSensorReopensItWithAWhiteImage();
  void endingTheDialogClosesTheOpenSensor_data();
  void endingTheDialogClosesTheOpenSensor();
  void applicationRunsItsDialogToItsEnd();

 private:
  void finger(const char* state);
  void startDialog();
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(window_->control(id)); }
  QString messageLine() { return qobject_cast<QLabel*>(window_->control(control_id::kMessageLine))->text(); }
  void runTest();

  // Made fresh by init for each test; cleanup destroys the window before stopping the sensors and
  // removing the machine, so the dialog ends while its sensors still exist.
  std::unique_ptr<TempMachine> machine_;
  std::unique_ptr<SpyWindow> window_;
};

// Order matters: the machine is provisioned and the sensors started before the dialog loads, and
// the finger is lifted while the dialog starts and placed afterwards, so tests that capture get a
// print; a failing QVERIFY returns from init and the test is not run.
void SndiagGuiTest::init() {
  unansweredModals.clear();
  machine_ = std::make_unique<TempMachine>();
  const std::string bin = quoted(TempMachine::binDir());
  std::string out;
  QVERIFY2(shell(script("provision.sh") + " " + bin, &out) == 0, out.c_str());
  QVERIFY2(shell(script("start-sensors.sh") + " " + bin, &out) == 0, out.c_str());
  // The start-up pass calibrates the sensors empty, as the instructions ask.
  finger("off");
  startDialog();
  finger("on");
}

void SndiagGuiTest::cleanup() {
  // Waiting answers are dropped before the window goes, so no poll looks for windows after it;
  // both checks come last, because a failing QVERIFY returns and the teardown before it must
  // already have run.
  const bool allAnswered = dropWaitingAnswers();
  window_.reset();
  // The exit code of stop-sensors is not checked; the machine is removed either way.
  shell(script("stop-sensors.sh") + " " + quoted(TempMachine::binDir()));
  machine_.reset();
  QVERIFY2(allAnswered, "a queued answer found no window");
  // Only the first missing window's type name is reported, though all are counted as a failure.
  QVERIFY2(unansweredModals.empty(), qPrintable(unansweredModals.empty() ? QString() : unansweredModals.front()));
}

// The state word is passed straight to the script; this file uses "off" and "on".
void SndiagGuiTest::finger(const char* state) {
  std::string out;
  QVERIFY2(shell(script("sensors.sh") + " finger " + state + " " + quoted(TempMachine::binDir()), &out) == 0,
           out.c_str());
}

// The main template comes from the default resources; a missing template fails at once, before a
// window exists.
void SndiagGuiTest::startDialog() {
  const std::optional<DialogTemplate> mainTemplate =
      loadDialogTemplate(kMainDialogTemplate, defaultResourceDirectory());
  QVERIFY(mainTemplate.has_value());
  window_ = std::make_unique<SpyWindow>(*mainTemplate);
  // Runs before show, so the first exposed frame already has the filled sensor list and the ready
  // panel the start-up test checks.
  window_->onInitDialog();
  // Stays loaded for the rest of the process: unloading SNPORT.dll loses the
  // platform services it created, which the leak checker reports here.
  QVERIFY(platform::libraries().load("SNPORT.dll") != nullptr);
  window_->show();
  // Waiting for exposure and then activation makes later key clicks and focus checks reach this
  // window.
  QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  window_->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

// Clicks Test and requires the passing message, so tests that need a captured image start from a
// known state.
void SndiagGuiTest::runTest() {
  QTest::mouseClick(button(control_id::kTest), Qt::LeftButton);
  QCOMPARE(messageLine(), QStringLiteral("Functional tests are passed. Please examine fingerprint visually."));
}

void SndiagGuiTest::startUpBuildsTheTemplateAndTheReadyPanel() {
  SpyWindow& window = *window_;
  QCOMPARE(window.windowTitle(), QStringLiteral("Talpenic Fingerprint Sensor Diagnostic"));
  QVERIFY(window.windowFlags() & Qt::WindowContextHelpButtonHint);
  QVERIFY(!window.windowIcon().isNull());
  // Both sizes come from converting 370 x 275 dialog units: the point's x is the width and its y
  // the height.
  QCOMPARE(window.size(), QSize(dialogUnits(window, 370, 275).x(), dialogUnits(window, 370, 275).y()));

  // Every control at its place in dialog units.
  std::vector<int> tabStops;
  for (const DialogControl& control : window.dialogTemplate().controls) {
    QWidget* widget = window.control(control.id);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->pos(), dialogUnits(window, control.x, control.y));
    // Only visible tab stops count, since Tab skips hidden widgets.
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
  // The check box exists in the template but stays hidden after start-up.
  QVERIFY(!window.control(control_id::kUseOptimalCheckBox)->isVisible());
  // Static texts also show library and file texts: never as markup.
  for (const DialogControl& control : window.dialogTemplate().controls) {
    // Each label must be plain text, so a library or file text containing angle brackets shows as
    // typed.
    if (auto* label = qobject_cast<QLabel*>(window.control(control.id))) QCOMPARE(label->textFormat(), Qt::PlainText);
  }

  // The list holds the sensor-table rows in their order; the Super I/O sensor is chosen.
  auto* list = qobject_cast<QComboBox*>(window.control(control_id::kSensorSelection));
  // Editable but with NoInsert, so typed text never adds a row to the list.
  QVERIFY(list->isEditable());
  QCOMPARE(list->insertPolicy(), QComboBox::NoInsert);
  // The list has exactly as many rows as the core lists, no more from typing or start-up.
  QCOMPARE(list->count(), window.core().listedRows());
  QCOMPARE(list->itemText(0), QStringLiteral("Parallel Port Sensor (LPT3)"));
  QCOMPARE(list->itemText(1), QStringLiteral("Super I/O Sensor"));
  QCOMPARE(list->currentIndex(), 1);
  // Only required to be filled; its wording depends on the USB packages of the machine.
  QCOMPARE(qobject_cast<QLabel*>(window.control(control_id::kUsbCount))->text().isEmpty(), false);

  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
  for (int id : {control_id::kOpenLight, control_id::kResetLight, control_id::kGetFingerprintLight,
                 control_id::kCloseLight}) {
    // All four lights start grey before any test has run.
    QCOMPARE(centrePixel(window.control(id)), kGrey);
  }
  // The panel font: a fixed-pitch face whose cell fills the message line.
  QWidget* message = window.control(control_id::kMessageLine);
  const QFontMetrics panel(message->font());
  // Equal advances for 'i' and 'W' show a fixed-pitch face; the two height checks then require the
  // line height to be within 2 pixels below the message line's contents height, so contents of 16
  // allow heights 14 to 16.
  QCOMPARE(panel.horizontalAdvance(QLatin1Char('i')), panel.horizontalAdvance(QLatin1Char('W')));
  QVERIFY(QFontMetrics(message->font()).height() <= message->contentsRect().height());
  QVERIFY(QFontMetrics(message->font()).height() >= message->contentsRect().height() - 2);
  // Bitmap 110 is drawn stretched over the logo area's whole client area.
  QWidget* logoArea = window.control(control_id::kLogoArea);
  const QRect client = logoArea->contentsRect();
  const QImage logo(QString::fromStdString(logoBitmapPath(defaultResourceDirectory())));
  // The resource bitmap itself is 220 x 90, so drawing it into the client area means scaling.
  QCOMPARE(logo.size(), QSize(220, 90));
  const QImage shownLogo = logoArea->grab().toImage().copy(client);
  // Converted to RGB32 and scaled to the client size without keeping the aspect ratio, as a
  // stretched draw does; since scaling filters differ, a pixel counts as alike below 64 grey
  // levels apart and only 90% must be alike, so a 200 x 80 client needs 14400.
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

void SndiagGuiTest::testDrawsEachStepAtOnceAndShowsTheFingerprint() {
  // Drops the refreshes recorded during start-up, so the first record is the test's first step.
  window_->panels.clear();
  // Enter presses the default button, Test.
  QTest::keyClick(window_.get(), Qt::Key_Return);
  QCOMPARE(messageLine(), QStringLiteral("Functional tests are passed. Please examine fingerprint visually."));

  const std::vector<PanelSeen>& panels = window_->panels;
  // At least the refresh made while the test runs and the one that ends it.
  QVERIFY(panels.size() >= 2);
  // Drawn red while the capture had not yet delivered its image.
  QCOMPARE(panels.front().message, QStringLiteral("Test....."));
  for (const QColor& light : panels.front().lights) QCOMPARE(light, kRed);
  const FingerprintBitmap& captured = *window_->core().image();
  // The first record's pixels differ from the final image, so that refresh was drawn before the
  // capture delivered; an empty copy, taken when no image existed yet, also counts as different.
  QVERIFY(panels.front().pixels != std::vector<std::uint8_t>(captured.pixels(), captured.pixels() + captured.pixelBytes()));
  // The last refresh shows every light green.
  for (const QColor& light : panels.back().lights) QCOMPARE(light, kGreen);

  // The fingerprint fills the image area, stretched from the 300 x 300 image.
  QWidget* area = window_->control(control_id::kImageArea);
  const QImage shown = area->grab().toImage();
  const QRect client = area->contentsRect();
  const FingerprintBitmap& image = *window_->core().image();
  int dark = 0;
  int matching = 0;
  // Samples every 7th pixel on both axes: 0, 7, ..., 294 is 43 values, 1849 samples in all, of
  // which more than 100 must be dark and more than 1664 must match.
  for (int y = 0; y < 300; y += 7) {
    for (int x = 0; x < 300; x += 7) {
      const int pixel = image.pixels()[y * 300 + x];
      dark += pixel < 128;
      // Maps each sampled image pixel to the centre of the cell it stretches to: (2x + 1) / 600 of
      // the client width, so x = 0 in a 600-pixel client lands on pixel 1, the middle of its
      // 2-pixel cell; a match allows 40 grey levels.
      const QPoint at(client.x() + (2 * x + 1) * client.width() / 600, client.y() + (2 * y + 1) * client.height() / 600);
      matching += std::abs(qGray(shown.pixel(at)) - pixel) <= 40;
    }
  }
  QVERIFY2(dark > 100, "a placed finger leaves dark ridges");
  QVERIFY2(matching > 43 * 43 * 9 / 10, "the area shows the captured image");
  saveScreenshot(window_.get(), QStringLiteral("02-test-passed.png"));
}

void SndiagGuiTest::imageAreaDrawsOnlyTheRefreshedScreenCopy() {
  runTest();
  QWidget* area = window_->control(control_id::kImageArea);
  // The area after a passed test; repaint() paints at once, so the grabs below see each result
  // without an event loop turn.
  const QImage before = area->grab().toImage();
  FingerprintBitmap& image = *window_->core().image();
  // Zeroing the bitmap's pixels alone must not change the picture: the area draws from a screen
  // copy, not from the live pixels.
  std::fill(image.pixels(), image.pixels() + image.pixelBytes(), 0);
  area->repaint();
  QCOMPARE(area->grab().toImage(), before);
  // Only after refresh does the repainted area show the zeroed pixels as black.
  image.refresh();
  area->repaint();
  const QImage after = area->grab().toImage();
  QCOMPARE(after.pixelColor(area->contentsRect().center()), QColor(Qt::black));
}

void SndiagGuiTest::calibrationAsksItsPrompts_data() {
  QTest::addColumn<QList<int>>("answers");  // 1 accept, 2 the decline button, 3 Escape, 4 close box
  QTest::addColumn<QString>("message");
  // Two prompts at most, the re-calibration question and then the instructions; only accepting
  // both ends in the calibration message, every other row leaves the ready message.
  QTest::newRow("re-calibrate and start") << QList<int>{1, 1} << QStringLiteral("Calibration is done");
  QTest::newRow("no re-calibration") << QList<int>{2} << QStringLiteral("Press the Test button to start test.");
  QTest::newRow("instructions escaped") << QList<int>{1, 3} << QStringLiteral("Press the Test button to start test.");
  QTest::newRow("question closed") << QList<int>{4} << QStringLiteral("Press the Test button to start test.");
}

void SndiagGuiTest::calibrationAsksItsPrompts() {
  QFETCH(QList<int>, answers);
  QFETCH(QString, message);
  // Lifted before the click so a calibration the test starts sees an empty sensor, as the
  // instructions ask.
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
  // The records live in a shared vector captured by value, so each queued answer can add to them
  // whenever its poll fires.
  auto seen = std::make_shared<std::vector<PromptSeen>>();
  // Each answer queues the next prompt's before it ends its own.
  std::function<void(int)> queue = [&, seen](int index) {
    // No answer is queued beyond the list, so the last answer leaves no waiting poll for cleanup
    // to report.
    if (index >= answers.size()) return;
    answerNextModal<CalibrationPromptDialog>([&, seen, index](CalibrationPromptDialog* prompt) {
      auto* accept = qobject_cast<QAbstractButton*>(prompt->control(1));
      auto* decline = qobject_cast<QAbstractButton*>(prompt->control(2));
      seen->push_back({prompt->windowTitle(), qobject_cast<QPlainTextEdit*>(prompt->control(1032))->toPlainText(),
                       accept->text(), decline->text()});
      // Screenshots are saved only for the row that sees both prompts.
      if (QTest::currentDataTag() == QByteArray("re-calibrate and start")) {
        saveScreenshot(prompt, index == 0 ? QStringLiteral("03-prompt-recalibrate.png")
                                          : QStringLiteral("04-prompt-instructions.png"));
      }
      queue(index + 1);
      switch (answers[index]) {
        case 1: accept->click(); break;
        case 2: decline->click(); break;
        case 3: QTest::keyClick(prompt, Qt::Key_Escape); break;
        // Any other code closes the prompt as its close box would.
        default: prompt->close(); break;
      }
    });
  };
  queue(0);
  QTest::mouseClick(button(control_id::kCalibration), Qt::LeftButton);

  // As many prompts as answers: a prompt that never came also fails in cleanup, and an unanswered
  // extra one would block the click.
  QCOMPARE(static_cast<int>(seen->size()), answers.size());
  for (int i = 0; i < answers.size(); ++i) {
    QCOMPARE(seen->at(i).title, QStringLiteral("Sensor Calibration"));
    QCOMPARE(seen->at(i).text, expectedTexts[i]);
    QCOMPARE(seen->at(i).accept, expectedButtons[i][0]);
    QCOMPARE(seen->at(i).decline, expectedButtons[i][1]);
  }
  QCOMPARE(messageLine(), message);
}

void SndiagGuiTest::reportButtonsShowTheirBoxes_data() {
  QTest::addColumn<int>("control");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("textPart");
  // Every text contains the empty string, so this row only checks that the box has some text.
  QTest::newRow("Product ID") << control_id::kProductId << QStringLiteral("Product ID") << QString();
  QTest::newRow("Driver Files") << control_id::kDriverFiles << QStringLiteral("Driver Files")
                                << QStringLiteral("SNPORT");
}

void SndiagGuiTest::reportButtonsShowTheirBoxes() {
  QFETCH(int, control);
  QFETCH(QString, caption);
  QFETCH(QString, textPart);
  std::vector<ShownBox> shown;
  // Queued before the click, whose handler shows the box in its own modal loop.
  acceptNextBox(&shown);
  QTest::mouseClick(button(control), Qt::LeftButton);
  // Exactly one box per report button.
  QCOMPARE(shown.size(), std::size_t{1});
  QCOMPARE(shown[0].caption, caption);
  QCOMPARE(shown[0].format, Qt::PlainText);
  QVERIFY(!shown[0].text.isEmpty());
  QVERIFY2(shown[0].text.contains(textPart), qPrintable(shown[0].text));
  // The report leaves the panel as it was.
  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
}

void SndiagGuiTest::saveImageWritesTheShownImageAsTiff() {
  runTest();
  const QString path = QString::fromStdString(machine_->path("saved.tif"));
  // Writing a full path into the name field and pressing Save accepts that path whatever folder
  // the chooser shows.
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    QCOMPARE(chooser->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(fileTypes(chooser),
             (QStringList{QStringLiteral("TIFF Files (*.tif)"), QStringLiteral("All Files (*.*)")}));
    QCOMPARE(chooser->selectedNameFilter(), QStringLiteral("TIFF Files (*.tif)"));
    // No default suffix: a name typed without an extension is written as typed, as the next test
    // checks.
    QCOMPARE(chooser->defaultSuffix(), QString());
    // The overwrite question stays on, so an existing file is replaced only after a yes.
    QVERIFY(!chooser->testOption(QFileDialog::DontConfirmOverwrite));
    QVERIFY(chooser->isModal());
    // The chooser is a modal child of the dialog, not a separate top-level window.
    QCOMPARE(chooser->parentWidget(), window_.get());
    chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(fs::exists(path.toStdString()));

  // libtiff reads a 300 x 300 8-bit grey image with the dialog's pixels.
  const TiffImage saved = readTiff(path.toStdString());
  QCOMPARE(saved.width, 300u);
  QCOMPARE(saved.height, 300u);
  QCOMPARE(saved.bitsPerSample, std::uint16_t{8});
  QCOMPARE(saved.samplesPerPixel, std::uint16_t{1});
  const FingerprintBitmap& image = *window_->core().image();
  // 300 x 300 is 90000 bytes, and every byte must match, so the file holds the dialog's image
  // without any conversion.
  QCOMPARE(saved.pixels.size(), image.pixelBytes());
  QVERIFY(std::equal(saved.pixels.begin(), saved.pixels.end(), image.pixels()));
}

void SndiagGuiTest::saveImageChooserProposesFingerTifAndKeepsTypedNames() {
  const QString directory = QString::fromStdString(machine_->path(""));
  QStringList proposed;
  // typed is copied into the answer, because the poll runs only after choose has returned.
  auto choose = [&](const QString& typed) {
    answerNextModal<QFileDialog>([&, typed](QFileDialog* chooser) {
      auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      proposed << name->text();
      chooser->setDirectory(directory);
      name->setText(typed);
      pressSave(chooser);
    });
  };
  // A name typed without an extension is written as typed.
  choose(QStringLiteral("finger"));
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(fs::exists(machine_->path("finger")));
  // No .tif is added to a name typed without one.
  QVERIFY(!fs::exists(machine_->path("finger.tif")));

  // An existing file is overwritten only after the chooser's question.
  const auto before = fs::last_write_time(machine_->path("finger"));
  bool asked = false;
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    proposed << name->text();
    chooser->setDirectory(directory);
    name->setText(QStringLiteral("finger"));
    // The overwrite question is queued from inside the chooser's loop just before Save, so its
    // poll runs while the chooser asks.
    answerNextModal<QMessageBox>([&](QMessageBox* question) {
      asked = true;
      question->button(QMessageBox::Yes)->click();
    });
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QVERIFY(asked);
  QVERIFY(fs::last_write_time(machine_->path("finger")) >= before);
  // Both choosers proposed Finger.tif, so a name typed in one does not carry into the next.
  QCOMPARE(proposed, (QStringList{QStringLiteral("Finger.tif"), QStringLiteral("Finger.tif")}));

  // Cancelling writes nothing and shows nothing.
  answerNextModal<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  // The proposed name was never written into the machine's root.
  QVERIFY(!fs::exists(machine_->path("Finger.tif")));
}

void SndiagGuiTest::saveImageChooserAllFilesListsNamesWithoutADot() {
  const std::string folder = machine_->path("images");
  const QStringList all{QStringLiteral("Finger.tif"), QStringLiteral("finger"), QStringLiteral("notes.txt")};
  // Three files: only Finger.tif carries the .tif suffix, and finger has no dot at all.
  for (const QString& name : all) machine_->writeFile("images/" + name.toStdString(), "x");
  QStringList types, tiffListed, allListed;
  QString nameAfterChoosingAll;
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    chooser->setDirectory(QString::fromStdString(folder));
    types = fileTypes(chooser);
    // The folder is read in the background; each wait is bounded.
    (void)QTest::qWaitFor([&] { return listedNames(chooser).size() == 1; }, 5000);
    tiffListed = listedNames(chooser);
    auto* typeList = chooser->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (typeList != nullptr) {
      typeList->setCurrentIndex(1);
      // setCurrentIndex alone does not emit activated, which only a user's pick sends; emitting it
      // by hand makes the chooser apply the filter as if clicked.
      emit typeList->activated(1);
    }
    (void)QTest::qWaitFor([&] { return listedNames(chooser) == all; }, 5000);
    allListed = listedNames(chooser);
    nameAfterChoosingAll = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
    chooser->reject();
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  QCOMPARE(types, (QStringList{QStringLiteral("TIFF Files (*.tif)"), QStringLiteral("All Files (*.*)")}));
  QCOMPARE(tiffListed, QStringList{QStringLiteral("Finger.tif")});
  QCOMPARE(allListed, all);
  // Changing the filter leaves the proposed name unchanged.
  QCOMPARE(nameAfterChoosingAll, QStringLiteral("Finger.tif"));
}

void SndiagGuiTest::saveImageChooserStartsInTheLastFolderElsePicturesElseHome() {
  const QString home = QString::fromStdString(machine_->path("home"));
  const QString elsewhere = QString::fromStdString(machine_->path("elsewhere"));
  QVERIFY(QDir().mkpath(home));
  QVERIFY(QDir().mkpath(elsewhere));
  // HOME and XDG_CONFIG_HOME point into the temporary machine, so the Pictures folder the dialog
  // looks for lies under the temporary home; both come back when the test ends.
  ScopedEnvironment homeVariable("HOME", QFile::encodeName(home));
  ScopedEnvironment configVariable("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
  QStringList started;
  // Notes where the chooser starts; saves into `folder` when one is given.
  auto save = [&](const QString& folder) {
    answerNextModal<QFileDialog>([&, folder](QFileDialog* chooser) {
      started << chooser->directory().absolutePath();
      if (folder.isEmpty()) {
        chooser->reject();
        return;
      }
      chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(folder + QStringLiteral("/saved.tif"));
      pressSave(chooser);
    });
    QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  };
  save(QString());  // no Pictures folder yet: home
  QVERIFY(QDir(home).mkdir(QStringLiteral("Pictures")));
  save(QString());  // Pictures
  save(elsewhere);  // Pictures, and the save goes elsewhere
  save(QString());  // the folder of that save
  QVERIFY(fs::exists(elsewhere.toStdString() + "/saved.tif"));
  const QString pictures = home + QStringLiteral("/Pictures");
  // The third save starts in Pictures although it goes elsewhere: the last folder is set only by a
  // completed save, and the two cancelled ones before it set nothing.
  QCOMPARE(started, (QStringList{home, pictures, pictures, elsewhere}));
  // The process's current folder is never a starting point.
  QVERIFY(!started.contains(QDir::currentPath()));
}

void SndiagGuiTest::aboutBoxFromTheDialogsMenu() {
  QStringList texts;
  // The About box answer is queued from inside the menu's loop before the action is clicked, since
  // choosing the action opens the box.
  answerNextModal<QMenu>([&](QMenu* menu) {
    QAction* about = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text() == QStringLiteral("&About")) about = action;
    }
    QVERIFY(about != nullptr);
    answerNextModal<TemplateDialog>([&](TemplateDialog* box) {
      texts << box->windowTitle();
      for (QLabel* label : box->findChildren<QLabel*>()) texts << label->text();
      saveScreenshot(box, QStringLiteral("05-about.png"));
      qobject_cast<QAbstractButton*>(box->control(1))->click();
    });
    // Clicks the middle of the About action's rectangle, as a user picks a menu entry.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(about).center());
  });
  // A right click on the dialog's background.
  const QPoint background = dialogUnits(*window_, 150, 20);
  // The point must be empty background, so the event reaches the window itself and not a control.
  QVERIFY(window_->childAt(background) == nullptr);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window_->mapToGlobal(background));
  // sendEvent delivers synchronously: the menu and the About box both open and close within this
  // call, so texts is filled when it returns.
  QApplication::sendEvent(window_.get(), &event);
  // The caption comes first, then the box's label texts in the order findChildren returns them.
  QCOMPARE(texts, (QStringList{QStringLiteral("About Talpenic Diagnostic"),
                               QStringLiteral("SNDIAG.exe -- Version 1.0.0.8"),
                               QStringLiteral("Fingerprint sensor service tool")}));
}

void SndiagGuiTest::contextHelpShowsTopicsOfControlsWithContexts_data() {
  QTest::addColumn<int>("control");
  // Rows with an empty title are controls without help text, where no pop-up may appear.
  QTest::addColumn<QString>("title");  // empty: no pop-up
  QTest::newRow("Close button") << control_id::kClose << QStringLiteral("Close");
  QTest::newRow("Test button") << control_id::kTest << QStringLiteral("Test");
  QTest::newRow("image area") << control_id::kImageArea << QStringLiteral("Fingerprint image");
  QTest::newRow("sensor list") << control_id::kSensorSelection << QStringLiteral("Sensor Selection");
  QTest::newRow("label inside the group") << 1008 << QStringLiteral("Open Sensor");
  QTest::newRow("group box") << 1024 << QStringLiteral("Test status");
  QTest::newRow("message line") << control_id::kMessageLine << QString();
  QTest::newRow("mode text") << control_id::kModeText << QString();
  QTest::newRow("second instruction line") << control_id::kInstructionSecondLine << QString();
}

void SndiagGuiTest::contextHelpShowsTopicsOfControlsWithContexts() {
  QFETCH(int, control);
  QFETCH(QString, title);
  // QWhatsThat is the class name of Qt's What's This pop-up, which is not a public class, so it is
  // matched by name among visible top-level widgets.
  auto popupShown = [] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && QByteArray(widget->metaObject()->className()) == "QWhatsThat") return true;
    }
    return false;
  };
  const std::optional<QString> text = DiagnosticWindow::helpText(control);
  // A control has help text exactly when its row names a title, and that text must begin with the
  // title in bold.
  QCOMPARE(text.has_value(), !title.isEmpty());
  if (text) QVERIFY2(text->startsWith(QStringLiteral("<b>") + title + QStringLiteral("</b>")), qPrintable(*text));

  // The caption's help button, then a click on the control.
  QWidget* widget = window_->control(control);
  // Entering What's This mode stands for the caption's help button; the click then asks the
  // control for help.
  QWhatsThis::enterWhatsThisMode();
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  QCOMPARE(popupShown(), !title.isEmpty());
  QWhatsThis::hideText();
  // Left explicitly when the click did not end the mode, so the F1 step starts outside it.
  if (QWhatsThis::inWhatsThisMode()) QWhatsThis::leaveWhatsThisMode();

  // F1 on the focused control, where it takes the focus.
  if (widget->focusPolicy() != Qt::NoFocus) {
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_F1);
    QCOMPARE(popupShown(), !title.isEmpty());
    QWhatsThis::hideText();
  }
}

void SndiagGuiTest::choosingAnotherSensorReopensItWithAWhiteImage() {
  runTest();
  // The user picks the parallel-port sensor from the list.
  auto* list = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  // The list opens from its arrow; the edit field takes clicks as text input.
  QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(list->width() - 6, list->height() / 2));
  QAbstractItemView* popup = list->view();
  QVERIFY(QTest::qWaitForWindowExposed(popup->window()));
  const QModelIndex parallel = list->model()->index(0, 0);
  QCOMPARE(parallel.data().toString(), QStringLiteral("Parallel Port Sensor (LPT3)"));
  // Choosing the row in the popup and pressing Return picks it as a user would, so the list sends
  // its activation.
  popup->setCurrentIndex(parallel);
  QTest::keyClick(popup, Qt::Key_Return);
  QCOMPARE(window_->core().selectedRow(), 0);

  // The parallel-port sensor shows its mode text and a ready panel with the fingerprint light back
  // to grey.
  QCOMPARE(qobject_cast<QLabel*>(window_->control(control_id::kModeText))->text(), QStringLiteral("(BYTE mode)"));
  QCOMPARE(messageLine(), QStringLiteral("Press the Test button to start test."));
  QCOMPARE(centrePixel(window_->control(control_id::kGetFingerprintLight)), kGrey);
  QWidget* area = window_->control(control_id::kImageArea);
  // Switching sensors leaves a white image in the area.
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
  // One byte per pixel of the 300 x 300 image, 90000 in all, and every one 255.
  QCOMPARE(saved.pixels.size(), std::size_t{300 * 300});
  QVERIFY(std::all_of(saved.pixels.begin(), saved.pixels.end(), [](std::uint8_t p) { return p == 255; }));
}

void SndiagGuiTest::endingTheDialogClosesTheOpenSensor_data() {
  QTest::addColumn<int>("how");  // 0 Close button, 1 Escape, 2 close box
  QTest::newRow("Close") << 0;
  QTest::newRow("Escape") << 1;
  QTest::newRow("close box") << 2;
}

void SndiagGuiTest::endingTheDialogClosesTheOpenSensor() {
  QFETCH(int, how);
  // Choose the first USB sensor, whose stand-in library logs its calls.
  auto* list = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  // findText matches the whole text exactly; -1 means the machine lists no such row.
  const int usbRow = list->findText(QStringLiteral("USB Sensor # 1"));
  QVERIFY(usbRow >= 0);
  list->setCurrentIndex(usbRow);
  // setCurrentIndex alone does not emit activated, so it is emitted by hand to run the dialog's
  // selection handling.
  emit list->activated(usbRow);
  QCOMPARE(window_->core().selectedRow(), usbRow);
  const std::string log = machine_->path("drive_c/WINDOWS/system32/SNUSB.dll.log");
  // Truncated after the selection, so only calls made from here on are counted.
  std::ofstream(log, std::ios::trunc).close();

  // A zero timer runs the ending action once exec's event loop is running; exec blocks until the
  // dialog closes.
  QTimer::singleShot(0, window_.get(), [&] {
    switch (how) {
      case 0: QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->control(control_id::kClose)), Qt::LeftButton); break;
      case 1: QTest::keyClick(window_.get(), Qt::Key_Escape); break;
      default: window_->close(); break;
    }
  });
  window_->exec();
  QVERIFY(!window_->isVisible());
  // The window is destroyed before the log is read, so anything its destruction logs is counted
  // too.
  window_.reset();

  std::ifstream in(log);
  int closes = 0;
  // rfind from position 0 is a starts-with test; the count must be exactly 1, so neither ending
  // nor destruction closes the sensor twice.
  for (std::string line; std::getline(in, line);) closes += line.rfind("closeSensor", 0) == 0;
  QCOMPARE(closes, 1);
}

void SndiagGuiTest::applicationRunsItsDialogToItsEnd() {
  // The fixture's window is destroyed first, so the only DiagnosticWindow is the one
  // runDiagnosticDialog makes.
  window_.reset();
  int listed = -1;
  bool testFocused = false;
  // Both values are read inside the dialog's own loop, before Escape ends it.
  answerNextModal<DiagnosticWindow>([&](DiagnosticWindow* dialog) {
    listed = qobject_cast<QComboBox*>(dialog->control(control_id::kSensorSelection))->count();
    testFocused = dialog->focusWidget() == dialog->control(control_id::kTest);
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  // Escape ends the dialog, and runDiagnosticDialog then returns false.
  QCOMPARE(runDiagnosticDialog(), false);
  // The start-up ran before the dialog was shown.
  QCOMPARE(listed, 4);
  QVERIFY(testFocused);
}

}  // namespace sn::qt

// The platform is set before QApplication is made, which is when the platform plugin is chosen; a
// value already in the environment is kept. qExec takes the command line, so test function names
// given there select which tests run.
int main(int argc, char** argv) {
  // Never a real display: the tests run wherever they are built.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("SNDIAG"));
  sn::qt::SndiagGuiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "sndiag_gui_test.moc"
