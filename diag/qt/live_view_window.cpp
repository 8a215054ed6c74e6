#include "diag/qt/live_view_window.h"
#include "diag/qt/status_widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "common/hwsetting.h"
#include "diag/analysis_limits.h"
#include "diag/dialog.h"

namespace sn::qt {

namespace {

// Never smaller than the sensor's image, so that every pixel shows.
constexpr int kPictureMinimum = 300;
// What the window asks for when the screen has room: the picture at twice
// the sensor's size beside the figures and buttons.
constexpr QSize kPreferredSize(920, 640);
// Left free on the screen for the window's frame and the desktop's panels.
constexpr QSize kScreenMargin(40, 80);

// A whole image as the window draws it: at full or half resolution, grey or
// with the defects marked as the Image Analysis window marks them (its
// analysis of the whole image; at half resolution the marked picture is
// scaled down with it).
QImage pictureOf(const std::vector<std::uint8_t>& whole, bool halfResolution, bool overlay,
                 const AnalysisLimits& limits) {
  if (whole.size() != kImageBytes) return QImage();
  if (overlay) {
    const GreyImage image{whole.data(), kImageWidth, kImageHeight};
    const std::vector<std::uint8_t> rgb = renderOverlay(image, analyseImage(image, limits));
    const QImage marked = QImage(rgb.data(), kImageWidth, kImageHeight, kImageWidth * 3, QImage::Format_RGB888).copy();
    if (!halfResolution) return marked;
    return marked.scaled(kImageWidth / 2, kImageHeight / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  LiveFrame frame;
  makeFramePixels(whole.data(), halfResolution, frame);
  return QImage(frame.pixels.data(), frame.width, frame.height, frame.width, QImage::Format_Grayscale8).copy();
}

QLabel* figureLabel(QWidget* parent) {
  auto* label = new QLabel(QStringLiteral("-"), parent);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("no finger (object?)  ")));
  return label;
}

}  // namespace

// The selected sensor's binding, prepared as the Test prepares it on the
// stream's first capture (so the reset, too, runs off the user-interface
// thread), keeping each whole image it captured.
class LiveViewWindow::SensorSource : public FrameSource {
 public:
  SensorSource(SensorDriver& driver, std::int32_t deviceIndex) : driver_(driver), deviceIndex_(deviceIndex) {}

  std::int32_t captureWholeImage(std::uint8_t* pixels, std::uint32_t size) override {
    if (!prepared_) {
      prepared_ = true;
      const std::int32_t code = prepareLiveCapture(driver_, deviceIndex_);
      if (code != 0) {
        failedAtReset_ = true;
        return code;
      }
    }
    const std::int32_t code = driver_.getWholeImage(pixels, size);
    if (code == 0) last_.assign(pixels, pixels + std::min<std::uint32_t>(size, kImageBytes));
    return code;
  }

  // The stream's thread only, or once the stream has ended.
  const std::vector<std::uint8_t>& last() const { return last_; }
  bool failedAtReset() const { return failedAtReset_; }

 private:
  SensorDriver& driver_;
  std::int32_t deviceIndex_;
  bool prepared_ = false;
  bool failedAtReset_ = false;
  std::vector<std::uint8_t> last_;
};

LiveViewWindow::LiveViewWindow(DiagnosticDialog& core, QWidget* parent) : QDialog(parent), core_(core) {
  setWindowTitle(QStringLiteral("Live View"));
  picture_ = new PictureLabel(this, kPictureMinimum);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  QFont bold = status_->font();
  bold.setBold(true);
  status_->setFont(bold);
  // Room for the longer lines on two lines at most, the figures' column steady.
  status_->setMinimumWidth(status_->fontMetrics().horizontalAdvance(QStringLiteral("Stopped: the capture failed (code -8).")));

  frameText_ = figureLabel(this);
  rate_ = figureLabel(this);
  finger_ = figureLabel(this);
  coverage_ = figureLabel(this);
  quality_ = figureLabel(this);
  auto* figures = new QFormLayout;
  figures->addRow(QStringLiteral("Frame:"), frameText_);
  figures->addRow(QStringLiteral("Frames per second:"), rate_);
  figures->addRow(QStringLiteral("Finger:"), finger_);
  figures->addRow(QStringLiteral("Coverage:"), coverage_);
  figures->addRow(QStringLiteral("Quality score:"), quality_);

  half_ = new QCheckBox(QStringLiteral("&Half resolution"), this);
  half_->setToolTip(QStringLiteral("Draws 150 x 150 pixels, each the mean of 2 x 2; the figures still judge the "
                                   "whole image."));
  overlay_ = new QCheckBox(QStringLiteral("&Defect overlay"), this);
  overlay_->setToolTip(QStringLiteral("Marks defect rows, columns and pixels red and tints the finger's area."));
  freezeButton_ = new QPushButton(QStringLiteral("&Freeze"), this);
  useButton_ = new QPushButton(QStringLiteral("&Use as Test Image"), this);
  useButton_->setToolTip(QStringLiteral("The frozen frame, whole, becomes the dialog's image: Save Image saves it."));
  auto* close = new QPushButton(QStringLiteral("&Close"), this);
  connect(half_, &QCheckBox::toggled, this, &LiveViewWindow::restartForSettings);
  connect(overlay_, &QCheckBox::toggled, this, [this](bool on) {
    drawOverlay_.store(on);
    if (worker_ == nullptr) redrawKeptFrame();
  });
  connect(freezeButton_, &QPushButton::clicked, this, &LiveViewWindow::toggleFreeze);
  connect(useButton_, &QPushButton::clicked, this, &LiveViewWindow::useAsTestImage);
  connect(close, &QPushButton::clicked, this, &QDialog::close);

  auto* side = new QVBoxLayout;
  side->addWidget(status_);
  side->addLayout(figures);
  side->addSpacing(8);
  side->addWidget(half_);
  side->addWidget(overlay_);
  side->addStretch();
  side->addWidget(freezeButton_);
  side->addWidget(useButton_);
  side->addWidget(close);
  auto* layout = new QHBoxLayout(this);
  layout->addWidget(picture_, 1);
  layout->addLayout(side);
  limits_ = loadAnalysisLimits();
  updateButtons();

  QSize size = kPreferredSize;
  if (const QScreen* shownOn = screen()) size = size.boundedTo(shownOn->availableGeometry().size() - kScreenMargin);
  resize(size.expandedTo(minimumSizeHint()));
}

LiveViewWindow::~LiveViewWindow() { stop(QString()); }

void LiveViewWindow::start() {
  if (worker_ != nullptr) return;
  SensorDriver* driver = core_.selectedDriver();
  if (driver == nullptr) {
    status_->setText(QStringLiteral("No sensor is selected."));
    updateButtons();
    return;
  }
  const std::int32_t row = core_.selectedRow();
  const std::vector<std::string>& entries = core_.sensorEntries();
  const QString name = row >= 0 && static_cast<std::size_t>(row) < entries.size()
                           ? QString::fromStdString(entries[static_cast<std::size_t>(row)])
                           : QStringLiteral("the selected sensor");
  source_ = std::make_unique<SensorSource>(*driver, core_.sensorTable()[static_cast<std::size_t>(row)].deviceIndex);
  LiveStreamSettings settings;
  settings.halfResolution = half_->isChecked();
  settings.limits = limits_;
  drawOverlay_.store(overlay_->isChecked());
  failedCode_ = 0;
  const std::uint64_t generation = ++generation_;
  status_->setText(QStringLiteral("Live from ") + name + QStringLiteral("."));
  SensorSource* source = source_.get();
  worker_ = std::make_unique<LiveStreamWorker>(
      *source, settings, [this, source](const LiveFrame& frame) { frameCaptured(frame, source->last()); },
      [this, source, generation](const LiveStreamOutcome& outcome) {
        streamEnded(outcome, source->failedAtReset(), generation);
      });
  updateButtons();
}

void LiveViewWindow::stop(const QString& why) {
  if (worker_ == nullptr) return;
  // Messages of this stream still on their way are dropped from now on. A
  // capture that failed while the stop was asked for goes unreported here:
  // whatever takes the sensor next meets the same failure and reports it.
  ++generation_;
  worker_->stop();
  worker_.reset();
  source_.reset();
  {
    std::lock_guard<std::mutex> lock(arrivalMutex_);
    pending_.reset();
  }
  if (!why.isEmpty()) status_->setText(why);
  updateButtons();
  emit streamStopped();
}

void LiveViewWindow::toggleFreeze() {
  if (worker_ != nullptr) {
    stop(shownWhole_.empty() ? QStringLiteral("Frozen.") : QStringLiteral("Frozen at frame %1.").arg(shownNumber_));
  } else {
    start();
  }
}

void LiveViewWindow::useAsTestImage() {
  if (worker_ != nullptr || shownWhole_.empty()) return;
  if (core_.useImage(shownWhole_.data(), shownWhole_.size())) {
    status_->setText(QStringLiteral("Frame %1 is the dialog's image now: Save Image saves it.").arg(shownNumber_));
  }
}

void LiveViewWindow::frameCaptured(const LiveFrame& frame, const std::vector<std::uint8_t>& whole) {
  auto arrival = std::make_unique<Arrival>();
  arrival->frame = frame;
  arrival->whole = whole;
  // Drawn here, off the user-interface thread: the marks take an analysis.
  arrival->picture = pictureOf(whole, frame.width != kImageWidth, drawOverlay_.load(), limits_);
  std::lock_guard<std::mutex> lock(arrivalMutex_);
  const bool messageOnItsWay = pending_ != nullptr;
  // A window that falls behind draws the newest frame, not a queue of old ones.
  pending_ = std::move(arrival);
  if (!messageOnItsWay) QMetaObject::invokeMethod(this, &LiveViewWindow::showArrival, Qt::QueuedConnection);
}

void LiveViewWindow::streamEnded(const LiveStreamOutcome& outcome, bool atReset, std::uint64_t generation) {
  QMetaObject::invokeMethod(
      this, [this, outcome, atReset, generation] { handleEnd(outcome, atReset, generation); }, Qt::QueuedConnection);
}

void LiveViewWindow::showArrival() {
  std::unique_ptr<Arrival> arrival;
  {
    std::lock_guard<std::mutex> lock(arrivalMutex_);
    arrival = std::move(pending_);
  }
  if (arrival == nullptr) return;  // the stream was stopped meanwhile
  const LiveFrame& frame = arrival->frame;
  ++framesShown_;
  shownNumber_ = frame.number;
  static_cast<PictureLabel*>(picture_)->setImage(arrival->picture);
  shownWhole_ = std::move(arrival->whole);
  frameText_->setText(QStringLiteral("%1 (%2 x %3)").arg(frame.number).arg(frame.width).arg(frame.height));
  rate_->setText(frame.number > 1 ? QString::number(frame.framesPerSecond, 'f', 1) : QStringLiteral("-"));
  if (frame.analysed) {
    finger_->setText(frame.fingerPresent ? QStringLiteral("present") : QStringLiteral("none"));
    coverage_->setText(QStringLiteral("%1 %").arg(qRound(100 * frame.coverage)));
    quality_->setText(QString::number(frame.quality));
  }
  updateButtons();
  emit frameShown(frame.number);
}

void LiveViewWindow::handleEnd(LiveStreamOutcome outcome, bool atReset, std::uint64_t generation) {
  if (generation != generation_.load() || worker_ == nullptr) return;
  // The thread has ended or is about to: the stop only joins it.
  stop(outcome.end == LiveStreamOutcome::End::CaptureFailed
           ? (atReset ? QStringLiteral("Stopped: the sensor's reset failed (code %1).")
                      : QStringLiteral("Stopped: the capture failed (code %1)."))
                 .arg(outcome.code)
           : QStringLiteral("Stopped."));
  if (outcome.end == LiveStreamOutcome::End::CaptureFailed) {
    failedCode_ = outcome.code;
    core_.showError(outcome.code, atReset ? FailedStep::Reset : FailedStep::Capture);
  }
}

void LiveViewWindow::restartForSettings() {
  if (worker_ == nullptr) {
    redrawKeptFrame();
    return;
  }
  stop(QString());
  start();
}

void LiveViewWindow::redrawKeptFrame() {
  // A frozen frame is looked at as the boxes say, too.
  if (shownWhole_.empty()) return;
  const QImage picture = pictureOf(shownWhole_, half_->isChecked(), overlay_->isChecked(), limits_);
  static_cast<PictureLabel*>(picture_)->setImage(picture);
  frameText_->setText(QStringLiteral("%1 (%2 x %3)").arg(shownNumber_).arg(picture.width()).arg(picture.height()));
}

void LiveViewWindow::updateButtons() {
  freezeButton_->setText(worker_ != nullptr ? QStringLiteral("&Freeze") : QStringLiteral("&Resume"));
  useButton_->setEnabled(worker_ == nullptr && !shownWhole_.empty());
}

void LiveViewWindow::closeEvent(QCloseEvent* event) {
  stop(QStringLiteral("Stopped."));
  QDialog::closeEvent(event);
}

void LiveViewWindow::hideEvent(QHideEvent* event) {
  // Hidden with the dialog, or closed: no stream runs unseen. A window
  // minimised keeps its stream.
  if (!event->spontaneous()) stop(QStringLiteral("Stopped."));
  QDialog::hideEvent(event);
}

}  // namespace sn::qt
