#include "diag/live_stream.h"

#include <algorithm>
#include <array>

#include "common/hwsetting.h"

namespace sn {
namespace {

using Clock = std::chrono::steady_clock;

// The rate is taken over this many frame intervals: steady enough to read,
// quick to follow a change.
constexpr std::size_t kRateWindow = 8;

}  // namespace

std::int32_t prepareLiveCapture(SensorDriver& driver, std::int32_t deviceIndex) {
  const std::int32_t code = driver.resetDevice();
  if (code != 0) return code;
  const CalibrationRecord stored = readStoredCalibration(driver.kind(), deviceIndex, false);
  if (stored.oneToOneDT) driver.setDischargeTime(static_cast<std::int32_t>(*stored.oneToOneDT));
  if (stored.oneToOneDC) driver.setDischargeCurrent(static_cast<std::int32_t>(*stored.oneToOneDC));
  return 0;
}

void makeFramePixels(const std::uint8_t* whole, bool halfResolution, LiveFrame& frame) {
  if (!halfResolution) {
    frame.width = kImageWidth;
    frame.height = kImageHeight;
    frame.pixels.assign(whole, whole + kImageBytes);
    return;
  }
  frame.width = kImageWidth / 2;
  frame.height = kImageHeight / 2;
  frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
  for (int row = 0; row < frame.height; ++row) {
    const std::uint8_t* top = whole + static_cast<std::size_t>(2 * row) * kImageWidth;
    const std::uint8_t* bottom = top + kImageWidth;
    std::uint8_t* out = frame.pixels.data() + static_cast<std::size_t>(row) * frame.width;
    for (int column = 0; column < frame.width; ++column) {
      const int sum = top[2 * column] + top[2 * column + 1] + bottom[2 * column] + bottom[2 * column + 1];
      out[column] = static_cast<std::uint8_t>((sum + 2) / 4);
    }
  }
}

LiveStream::LiveStream(FrameSource& source, LiveStreamSettings settings)
    : source_(source), settings_(std::move(settings)) {}

LiveStreamOutcome LiveStream::run(const std::function<void(const LiveFrame&)>& onFrame) {
  LiveStreamOutcome outcome;
  std::vector<std::uint8_t> whole(kImageBytes);
  LiveFrame frame;
  // Arrival times of the last frames, oldest first once the ring is full.
  std::array<Clock::time_point, kRateWindow + 1> arrivals{};
  while (settings_.frameLimit == 0 || outcome.frames < settings_.frameLimit) {
    if (stopRequested()) {
      outcome.end = LiveStreamOutcome::End::Stopped;
      return outcome;
    }
    const Clock::time_point started = Clock::now();
    const std::int32_t code = source_.captureWholeImage(whole.data(), kImageBytes);
    const Clock::time_point captured = Clock::now();
    if (code == kAppErrorCancelled) {
      outcome.end = LiveStreamOutcome::End::Stopped;
      outcome.code = code;
      return outcome;
    }
    if (code != 0) {
      outcome.end = LiveStreamOutcome::End::CaptureFailed;
      outcome.code = code;
      return outcome;
    }
    ++outcome.frames;
    frame.number = outcome.frames;
    frame.captureTime = captured - started;
    makeFramePixels(whole.data(), settings_.halfResolution, frame);
    if (settings_.analyse) {
      const ImageAnalysis analysis = analyseImage({whole.data(), kImageWidth, kImageHeight}, settings_.limits);
      frame.analysed = true;
      frame.fingerPresent = analysis.fingerPresent;
      frame.coverage = analysis.coverage;
      frame.quality = analysis.quality;
    }
    const Clock::time_point done = Clock::now();
    frame.analysisTime = done - captured;
    arrivals[(outcome.frames - 1) % arrivals.size()] = done;
    const std::uint64_t intervals = std::min<std::uint64_t>(outcome.frames - 1, kRateWindow);
    frame.framesPerSecond = 0;
    if (intervals > 0) {
      const Clock::time_point first = arrivals[(outcome.frames - 1 - intervals) % arrivals.size()];
      const double seconds = std::chrono::duration<double>(done - first).count();
      if (seconds > 0) frame.framesPerSecond = static_cast<double>(intervals) / seconds;
    }
    if (onFrame) onFrame(frame);
  }
  outcome.end = LiveStreamOutcome::End::FrameLimit;
  return outcome;
}

LiveStreamWorker::LiveStreamWorker(FrameSource& source, LiveStreamSettings settings,
                                   std::function<void(const LiveFrame&)> onFrame,
                                   std::function<void(const LiveStreamOutcome&)> onEnd)
    : stream_(source, std::move(settings)) {
  thread_ = std::thread([this, onFrame = std::move(onFrame), onEnd = std::move(onEnd)] {
    const LiveStreamOutcome outcome = stream_.run(onFrame);
    if (onEnd) onEnd(outcome);
    finished_.store(true);
  });
}

LiveStreamWorker::~LiveStreamWorker() { stop(); }

void LiveStreamWorker::stop() {
  stream_.requestStop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sn
