// The Live View window, opened from the dialog's menu: whole image after
// whole image from the selected sensor as they come, with the frames per
// second, whether a finger is present, its coverage and the quality score;
// at half resolution on request, with the defects marked on request. Freeze
// stops the stream and keeps the last frame, which "Use as Test Image" then
// hands to the dialog's image (Save Image saves it).
//
// The captures run on the stream's own thread; each frame reaches the window
// on the user-interface thread, the newest one only when the window falls
// behind. A sensor has one caller at a time: the dialog stops the stream
// (stop() returns once no capture runs) before anything else uses the sensor,
// and closing the window stops it too. A failed capture stops the stream
// with the dialog's error box and likely cause, as a Test's would.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "diag/live_stream.h"
#include "imaging/analysis.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace sn {
class DiagnosticDialog;
}

namespace sn::qt {

class LiveViewWindow : public QDialog {
  Q_OBJECT

 public:
  // REQUIRES: the core outlives the window, or stop() has been called
  // before the core goes.
  LiveViewWindow(DiagnosticDialog& core, QWidget* parent);
  ~LiveViewWindow() override;

  // Starts a stream from the sensor selected now; nothing when one runs.
  void start();
  // Stops the stream, if one runs, and returns once its thread has ended:
  // the sensor is free for its next caller. `why` goes on the status line.
  void stop(const QString& why);
  bool streaming() const { return worker_ != nullptr; }
  // The Freeze button: stops the stream and keeps the last frame; pressed
  // again, it starts the stream again.
  void toggleFreeze();
  // Hands the kept frame, whole, to the dialog's image; nothing without one
  // or while the stream runs.
  void useAsTestImage();

  // What the window shows, for tests. Frames drawn since the window opened.
  std::uint64_t framesShown() const { return framesShown_; }
  QLabel* picture() const { return picture_; }
  QLabel* status() const { return status_; }
  QLabel* rate() const { return rate_; }
  QLabel* finger() const { return finger_; }
  QLabel* coverage() const { return coverage_; }
  QLabel* quality() const { return quality_; }
  QCheckBox* halfResolution() const { return half_; }
  QCheckBox* defectOverlay() const { return overlay_; }
  QPushButton* freezeButton() const { return freezeButton_; }
  QPushButton* useButton() const { return useButton_; }
  // The last frame drawn, whole (300 x 300 at either resolution).
  const std::vector<std::uint8_t>& keptFrame() const { return shownWhole_; }
  // The code of the capture that stopped the stream; 0 when none failed.
  std::int32_t failedCode() const { return failedCode_; }

 signals:
  // After each frame drawn; `number` counts from 1 in each stream.
  void frameShown(quint64 number);
  // After the stream has ended, however it ended.
  void streamStopped();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // One frame on its way to the window: the figures, the whole image (for
  // "Use as Test Image") and the picture as drawn.
  struct Arrival {
    LiveFrame frame;
    std::vector<std::uint8_t> whole;
    QImage picture;
  };
  class SensorSource;

  // Stream thread.
  void frameCaptured(const LiveFrame& frame, const std::vector<std::uint8_t>& whole);
  void streamEnded(const LiveStreamOutcome& outcome, bool atReset, std::uint64_t generation);
  // User-interface thread.
  void showArrival();
  void handleEnd(LiveStreamOutcome outcome, bool atReset, std::uint64_t generation);
  void restartForSettings();
  void redrawKeptFrame();
  void updateButtons();

  DiagnosticDialog& core_;
  AnalysisLimits limits_;

  QLabel* picture_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* frameText_ = nullptr;
  QLabel* rate_ = nullptr;
  QLabel* finger_ = nullptr;
  QLabel* coverage_ = nullptr;
  QLabel* quality_ = nullptr;
  QCheckBox* half_ = nullptr;
  QCheckBox* overlay_ = nullptr;
  QPushButton* freezeButton_ = nullptr;
  QPushButton* useButton_ = nullptr;

  // The stream: the source outlives the worker that captures through it.
  std::unique_ptr<SensorSource> source_;
  std::unique_ptr<LiveStreamWorker> worker_;
  // Tells a stream's late messages from the current stream's.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> drawOverlay_{false};

  // The newest frame not yet drawn; a message is on its way while set.
  std::mutex arrivalMutex_;
  std::unique_ptr<Arrival> pending_;

  // The last frame drawn, whole, for "Use as Test Image".
  std::vector<std::uint8_t> shownWhole_;
  std::uint64_t framesShown_ = 0;
  std::uint64_t shownNumber_ = 0;
  std::int32_t failedCode_ = 0;  // the frame's number in its stream
};

}  // namespace sn::qt
