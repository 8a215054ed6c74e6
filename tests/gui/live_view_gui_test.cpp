// The Live View window of SNDIAG on the demo machine: opened from the
// dialog's menu it draws frame after frame with their figures; the stream
// gives the sensor up before the Test and when the window closes; a frozen
// frame becomes the image Save Image writes; a sensor that goes away
// mid-stream gives the Test's error box. The window is saved as screenshots.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "diag/diagnosis.h"
#include "diag/qt/calibration_prompt_dialog.h"
#include "diag/qt/image_analysis_window.h"
#include "diag/qt/live_view_window.h"
#include "platform/libraries.h"
#include "tests/gui/dialog_gui_fixture.h"

namespace sn::qt {
namespace {

// Frames arrive a few a second even under the sanitizers; this only bounds
// a stream that never delivers.
constexpr int kFrameWait = 60000;

// Every driver call the process makes (the binding looks its entry point up
// at each call), with whether the user-interface thread made it: the stream's
// calls are the others.
class CallThreads : public platform::LibrariesWrapper {
 public:
  struct Call {
    std::string name;
    bool uiThread;
  };
  CallThreads() : LibrariesWrapper(&platform::libraries()) { platform::setLibraries(this); }
  ~CallThreads() override { platform::setLibraries(nullptr); }

  void* findExport(platform::LibraryHandle library, const char* name) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({name, QThread::currentThread() == qApp->thread()});
    }
    return LibrariesWrapper::findExport(library, name);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace

class LiveViewGuiTest : public DialogGuiTest {
  Q_OBJECT

 private slots:
  void menuOpensAStreamOfFramesWithFiguresThatStopsBeforeTheTest();
  void frozenFrameBecomesTheSavedImageAndClosingStopsTheStream();
  void sensorLostMidStreamGivesTheTestsErrorBox();
  void everyOtherUseOfTheSensorStopsTheStreamFirst();

 private:
  // Opens the window through the dialog's menu item.
  LiveViewWindow* openFromMenu();
  // Waits until `count` more frames have been drawn.
  void waitForFrames(LiveViewWindow* live, std::uint64_t count);
};

LiveViewWindow* LiveViewGuiTest::openFromMenu() {
  QMenu menu;
  window_->fillContextMenu(menu);
  QAction* item = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->text() == QStringLiteral("Live View...")) item = action;
  }
  if (item == nullptr) return nullptr;
  item->trigger();
  return window_->liveView();
}

void LiveViewGuiTest::waitForFrames(LiveViewWindow* live, std::uint64_t count) {
  const std::uint64_t target = live->framesShown() + count;
  QTRY_VERIFY_WITH_TIMEOUT(live->framesShown() >= target, kFrameWait);
}

void LiveViewGuiTest::menuOpensAStreamOfFramesWithFiguresThatStopsBeforeTheTest() {
  CallThreads calls;
  LiveViewWindow* live = openFromMenu();
  QVERIFY(live != nullptr);
  QVERIFY(QTest::qWaitForWindowExposed(live));
  QVERIFY(live->streaming());
  QVERIFY2(!live->useButton()->isEnabled(), "nothing is frozen yet");
  waitForFrames(live, 3);

  // The finger is on: the figures say so.
  QCOMPARE(live->finger()->text(), QStringLiteral("present"));
  QVERIFY2(live->rate()->text().toDouble() > 0, qPrintable(live->rate()->text()));
  QVERIFY2(live->coverage()->text().endsWith(QStringLiteral(" %")) && live->coverage()->text() != "0 %",
           qPrintable(live->coverage()->text()));
  QVERIFY2(live->quality()->text().toInt() > 0, qPrintable(live->quality()->text()));
  QCOMPARE(live->picture()->pixmap().isNull(), false);
  saveScreenshot(live, QStringLiteral("live_view.png"));

  // Half resolution with the defects marked: the stream starts again with
  // frames of 150 x 150.
  live->defectOverlay()->setChecked(true);
  live->halfResolution()->setChecked(true);
  QVERIFY(live->streaming());
  waitForFrames(live, 2);
  saveScreenshot(live, QStringLiteral("live_view_half_overlay.png"));

  // The Test while the stream runs: the stream's last call comes before the
  // Test's first, and the stream stays stopped.
  const std::vector<CallThreads::Call> before = calls.calls();
  QVERIFY(std::any_of(before.begin(), before.end(), [](const auto& call) { return !call.uiThread; }));
  runTest();
  QVERIFY(!live->streaming());
  QCOMPARE(live->status()->text(), QStringLiteral("Stopped for the Test."));
  const std::vector<CallThreads::Call> all = calls.calls();
  const auto firstOfTest = std::find_if(all.begin(), all.end(), [](const auto& call) { return call.uiThread; });
  QVERIFY(firstOfTest != all.end());
  QVERIFY2(std::none_of(firstOfTest, all.end(), [](const auto& call) { return !call.uiThread; }),
           "a capture of the stream interleaved with the Test");
  QVERIFY(std::any_of(firstOfTest, all.end(), [](const auto& call) { return call.name == "getWholeImage"; }));
  saveScreenshot(live, QStringLiteral("live_view_stopped_for_test.png"));
}

void LiveViewGuiTest::frozenFrameBecomesTheSavedImageAndClosingStopsTheStream() {
  LiveViewWindow* live = window_->showLiveView();
  QVERIFY(QTest::qWaitForWindowExposed(live));
  live->halfResolution()->setChecked(true);  // the whole image is handed over all the same
  waitForFrames(live, 2);

  QTest::mouseClick(live->freezeButton(), Qt::LeftButton);
  QVERIFY(!live->streaming());
  QCOMPARE(live->freezeButton()->text(), QStringLiteral("&Resume"));
  QVERIFY(live->useButton()->isEnabled());
  const std::uint64_t frozenAt = live->framesShown();
  const std::vector<std::uint8_t> frame = live->keptFrame();
  QCOMPARE(frame.size(), std::size_t{300 * 300});
  QTest::mouseClick(live->useButton(), Qt::LeftButton);
  QCOMPARE(live->framesShown(), frozenAt);
  const FingerprintBitmap& image = *window_->core().image();
  QVERIFY(std::equal(frame.begin(), frame.end(), image.screenPixels()));

  const std::string path = machine_->path("live.tif");
  answerNextModal<QFileDialog>([&](QFileDialog* chooser) {
    chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(path));
    pressSave(chooser);
  });
  QTest::mouseClick(button(control_id::kSaveImage), Qt::LeftButton);
  const TiffImage saved = readTiff(path);
  QCOMPARE(saved.width, 300u);
  QCOMPARE(saved.height, 300u);
  QVERIFY(saved.pixels == frame);

  // The frozen frame is looked at with the marks, too.
  const QImage grey = live->picture()->pixmap().toImage();
  live->defectOverlay()->setChecked(true);
  QVERIFY(!live->streaming());
  QVERIFY(live->picture()->pixmap().toImage() != grey);

  // Resumed, then another sensor chosen: the stream stops before the
  // dialog closes the sensor it captures from.
  QTest::mouseClick(live->freezeButton(), Qt::LeftButton);
  QVERIFY(live->streaming());
  waitForFrames(live, 1);
  auto* sensors = qobject_cast<QComboBox*>(window_->control(control_id::kSensorSelection));
  QVERIFY(sensors != nullptr && sensors->count() > 1);
  const int demoRow = sensors->currentIndex();
  sensors->setCurrentIndex(demoRow == 0 ? 1 : 0);
  emit sensors->activated(sensors->currentIndex());
  QVERIFY(!live->streaming());
  QCOMPARE(live->status()->text(), QStringLiteral("Stopped: another sensor was chosen."));
  sensors->setCurrentIndex(demoRow);
  emit sensors->activated(demoRow);

  // Resumed on the demo sensor again, then closed: the stream's thread has
  // ended when close returns.
  QTest::mouseClick(live->freezeButton(), Qt::LeftButton);
  QVERIFY(live->streaming());
  waitForFrames(live, 1);
  QSignalSpy stopped(live, &LiveViewWindow::streamStopped);
  live->close();
  QVERIFY(!live->streaming());
  QCOMPARE(stopped.count(), 1);
  // The sensor answers the dialog at once.
  runTest();
}

void LiveViewGuiTest::sensorLostMidStreamGivesTheTestsErrorBox() {
  LiveViewWindow* live = window_->showLiveView();
  waitForFrames(live, 1);

  struct Box {
    QString caption, text, cause;
  };
  std::vector<Box> boxes;
  answerNextModal<QMessageBox>([&boxes](QMessageBox* box) {
    boxes.push_back({box->windowTitle(), box->text(), box->informativeText()});
    box->button(QMessageBox::Ok)->click();
  });
  QSignalSpy stopped(live, &LiveViewWindow::streamStopped);
  sensor_->stop();
  QTRY_VERIFY_WITH_TIMEOUT(boxes.size() == 1, kFrameWait);
  QCOMPARE(stopped.count(), 1);
  QVERIFY(!live->streaming());

  // The Test's box for a failed capture: the driver's text, the likely cause below.
  const std::int32_t code = live->failedCode();
  QVERIFY(code != 0);
  QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
  QCOMPARE(boxes[0].text, QString::fromUtf8(window_->core().selectedDriver()->errorText(code)));
  QCOMPARE(boxes[0].cause, QString::fromStdString(likelyCauseOfFailure(window_->core(), FailedStep::Capture, code)));
  QVERIFY(!boxes[0].cause.isEmpty());
  saveScreenshot(live, QStringLiteral("live_view_sensor_lost.png"));
  // Closing the dialog afterwards closes the sensor (cleanup ends it).
}

// Each command that asks a sensor, given while the stream runs: the stream
// has stopped before the command's first driver call, and says for what.
void LiveViewGuiTest::everyOtherUseOfTheSensorStopsTheStreamFirst() {
  LiveViewWindow* live = window_->showLiveView();
  std::vector<ShownBox> boxes;
  struct Use {
    const char* status;
    std::function<void()> give;
  };
  const std::vector<Use> uses = {
      {"Stopped for Product ID.",
       [&] {
         acceptNextBox(&boxes);
         QTest::mouseClick(button(control_id::kProductId), Qt::LeftButton);
       }},
      {"Stopped for Driver Files.",
       [&] {
         acceptNextBox(&boxes);
         QTest::mouseClick(button(control_id::kDriverFiles), Qt::LeftButton);
       }},
      {"Stopped for the calibration.",
       [&] {
         // The first prompt declined: nothing is calibrated.
         answerNextModal<CalibrationPromptDialog>([](CalibrationPromptDialog* prompt) { prompt->close(); });
         QTest::mouseClick(button(control_id::kCalibration), Qt::LeftButton);
       }},
      {"Stopped for the blank captures.",
       [&] { QTest::mouseClick(window_->showImageAnalysis()->blankCapturesButton(), Qt::LeftButton); }},
      {"Stopped for the diagnosis.", [&] { window_->showDiagnosis(); }},
      {"Stopped for the service report.",
       [&] {
         window_->reportTarget = [this](const QString& name) {
           return SpyWindow::ServiceReportTarget{machine_->path(name.toStdString()), false};
         };
         acceptNextBox(&boxes);
         window_->saveServiceReport();
       }},
  };
  CallThreads calls;
  for (const Use& use : uses) {
    if (!live->streaming()) QTest::mouseClick(live->freezeButton(), Qt::LeftButton);
    QVERIFY(live->streaming());
    waitForFrames(live, 1);
    calls.clear();
    use.give();
    QVERIFY2(!live->streaming(), use.status);
    QCOMPARE(live->status()->text(), QString::fromLatin1(use.status));
    // The stream's last call came before the command's first (Driver Files
    // reads files and makes none).
    const std::vector<CallThreads::Call> all = calls.calls();
    const auto first = std::find_if(all.begin(), all.end(), [](const auto& call) { return call.uiThread; });
    QVERIFY2(std::none_of(first, all.end(), [](const auto& call) { return !call.uiThread; }), use.status);
  }
  QCOMPARE(boxes.size(), std::size_t{3});
}

}  // namespace sn::qt

SN_DIALOG_GUI_TEST_MAIN(sn::qt::LiveViewGuiTest)
#include "live_view_gui_test.moc"
