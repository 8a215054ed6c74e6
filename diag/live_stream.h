// The live view's stream: whole image after whole image from the selected
// sensor, each one analysed, with the rate at which they come.
//
// Toolkit-free and without globals, so that the console runs it on its own
// thread and a window on a worker thread. A sensor has one caller at a time:
// while a stream runs, only the stream calls the binding; a window stops it
// (LiveStreamWorker::stop returns once the stream's thread has ended) before
// a Test, a calibration or another sensor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "diag/sensor_driver.h"
#include "imaging/analysis.h"

namespace sn {

// Where a stream's frames come from: one whole 300 x 300 image per call.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `size` bytes (at least kImageBytes) with one whole image. 0, or a
  // result code of the binding (sensor_driver.h).
  virtual std::int32_t captureWholeImage(std::uint8_t* pixels, std::uint32_t size) = 0;
};

// The binding of the selected row, as the Test captures through it
// (getWholeImage). REQUIRES: the driver outlives this object and its sensor
// is open.
class DriverFrameSource : public FrameSource {
 public:
  explicit DriverFrameSource(SensorDriver& driver) : driver_(driver) {}
  std::int32_t captureWholeImage(std::uint8_t* pixels, std::uint32_t size) override {
    return driver_.getWholeImage(pixels, size);
  }

 private:
  SensorDriver& driver_;
};

// Prepares the selected sensor for a stream as the Test prepares it for its
// capture: reset, then the stored one-to-one discharge values (missing ones
// are no error, a failing set is not reported). The reset's result.
std::int32_t prepareLiveCapture(SensorDriver& driver, std::int32_t deviceIndex);

struct LiveStreamSettings {
  // Frames of 150 x 150 pixels, each the mean of 2 x 2 pixels of the whole
  // image. The capture stays the Test's whole image (getWholeImage ignores
  // the size a caller gives; SNPORT's half-resolution device mode makes the
  // same row reads), so this halves what is drawn and written, not the
  // capture; the analysis always judges the whole image, at 500 dpi.
  bool halfResolution = false;
  // The stream ends after this many frames; 0 runs until stopped.
  std::uint64_t frameLimit = 0;
  // Analyses every frame (finger present, coverage, quality score).
  bool analyse = true;
  AnalysisLimits limits;
};

struct LiveFrame {
  std::uint64_t number = 0;  // 1 for the first frame of the stream
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width x height, row 0 the top row
  // The analysis of the whole image (all false and 0 without it).
  bool analysed = false;
  bool fingerPresent = false;
  double coverage = 0;  // 0..1
  int quality = 0;      // 0..100
  // Frames per second over the last few frames; 0 for the first frame.
  double framesPerSecond = 0;
  std::chrono::nanoseconds captureTime{0};   // the binding's call
  std::chrono::nanoseconds analysisTime{0};  // the analysis
};

struct LiveStreamOutcome {
  enum class End {
    FrameLimit,     // the frames asked for were delivered
    Stopped,        // requestStop, or the program was ended by a signal
                    // (code kAppErrorCancelled then)
    CaptureFailed,  // a capture failed with `code`: the same failure a Test's
                    // capture reports
  };
  End end = End::FrameLimit;
  std::uint64_t frames = 0;
  std::int32_t code = 0;
};

class LiveStream {
 public:
  // REQUIRES: source outlives the stream.
  LiveStream(FrameSource& source, LiveStreamSettings settings);

  // Captures on the calling thread until the frame limit, a stop or a failed
  // capture, calling onFrame after each frame (on this thread too; the frame
  // is only lent). The stop flag is looked at before every capture, so a
  // stop takes effect after at most the capture in progress.
  LiveStreamOutcome run(const std::function<void(const LiveFrame&)>& onFrame);
  // From any thread.
  void requestStop() { stop_.store(true); }
  bool stopRequested() const { return stop_.load(); }

 private:
  FrameSource& source_;
  LiveStreamSettings settings_;
  std::atomic<bool> stop_{false};
};

// A 300 x 300 image as a stream frame: itself, or at half resolution the
// mean of each 2 x 2 block, rounded.
void makeFramePixels(const std::uint8_t* whole, bool halfResolution, LiveFrame& frame);

// A stream on a thread of its own. The callbacks run on that thread.
class LiveStreamWorker {
 public:
  // Starts the stream at once.
  LiveStreamWorker(FrameSource& source, LiveStreamSettings settings, std::function<void(const LiveFrame&)> onFrame,
                   std::function<void(const LiveStreamOutcome&)> onEnd);
  // Stops the stream.
  ~LiveStreamWorker();
  LiveStreamWorker(const LiveStreamWorker&) = delete;
  LiveStreamWorker& operator=(const LiveStreamWorker&) = delete;

  // Asks the stream to stop and waits for its thread: once this returns, the
  // stream calls the binding no more and onEnd has run. Any thread but the
  // stream's own; calling it again does nothing.
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  LiveStream stream_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace sn
