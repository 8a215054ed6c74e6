// The live view's stream against a recording frame source: it ends at the
// frame limit, at a stop (after at most the capture in progress) and at a
// failed capture with that capture's code; only one thread ever calls the
// source, and once a worker's stop returns the stream calls it no more.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "diag/live_stream.h"

namespace sn {
namespace {

// Records every capture: from which thread, and whether two overlapped.
// Capture number `failAt` (1-based) fails with `failCode`; from capture
// `holdFrom` on each capture waits until the test releases it.
class RecordingSource : public FrameSource {
 public:
  std::uint64_t failAt = 0;
  std::int32_t failCode = 0;
  std::uint64_t holdFrom = 0;

  std::int32_t captureWholeImage(std::uint8_t* pixels, std::uint32_t size) override {
    if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    std::uint64_t number = 0;
    {
      std::unique_lock lock(mutex_);
      number = ++calls_;
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
      if (holdFrom != 0 && number >= holdFrom) changed_.wait(lock, [&] { return released_; });
    }
    std::fill(pixels, pixels + size, static_cast<std::uint8_t>(number));
    inside_.fetch_sub(1);
    return number == failAt ? failCode : 0;
  }

  // Waits until `count` captures have begun.
  void waitForCalls(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::uint64_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t calls_ = 0;
  bool released_ = false;
  std::set<std::thread::id> threads_;
};

LiveStreamSettings withoutAnalysis(std::uint64_t frameLimit = 0) {
  LiveStreamSettings settings;
  settings.frameLimit = frameLimit;
  settings.analyse = false;
  return settings;
}

struct EndCase {
  const char* name;
  std::uint64_t frameLimit;
  std::uint64_t failAt;
  std::int32_t failCode;
  LiveStreamOutcome::End end;
  std::uint64_t frames;
  std::uint64_t calls;
};

TEST(LiveStream, EndsAtTheFrameLimitAStopOrAFailedCaptureWithItsCode) {
  const EndCase cases[] = {
      {"frame limit", 3, 0, 0, LiveStreamOutcome::End::FrameLimit, 3, 3},
      {"port failure mid-stream", 0, 3, -8, LiveStreamOutcome::End::CaptureFailed, 2, 3},
      {"first capture fails", 5, 1, kAppErrorNotOpen, LiveStreamOutcome::End::CaptureFailed, 0, 1},
      {"program ended by a signal", 0, 2, kAppErrorCancelled, LiveStreamOutcome::End::Stopped, 1, 2},
      {"failure after the limit is never reached", 2, 3, -8, LiveStreamOutcome::End::FrameLimit, 2, 2},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSource source;
    source.failAt = c.failAt;
    source.failCode = c.failCode;
    LiveStream stream(source, withoutAnalysis(c.frameLimit));
    std::vector<std::uint64_t> numbers;
    const LiveStreamOutcome outcome = stream.run([&](const LiveFrame& frame) {
      numbers.push_back(frame.number);
      // Each frame is its own capture, not an earlier one's pixels.
      EXPECT_EQ(frame.pixels.front(), static_cast<std::uint8_t>(frame.number));
    });
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.frames, c.frames);
    EXPECT_EQ(numbers.size(), c.frames);
    EXPECT_EQ(source.calls(), c.calls) << "no capture after the end";
    EXPECT_EQ(outcome.code, c.end == LiveStreamOutcome::End::FrameLimit ? 0 : c.failCode);
  }
}

TEST(LiveStream, StopEndsAfterTheCaptureInProgress) {
  RecordingSource source;
  source.holdFrom = 2;
  LiveStream stream(source, withoutAnalysis());
  std::uint64_t delivered = 0;
  LiveStreamOutcome outcome;
  std::thread runner([&] { outcome = stream.run([&](const LiveFrame&) { ++delivered; }); });
  source.waitForCalls(2);  // the second capture is in progress
  stream.requestStop();
  source.release();
  runner.join();
  EXPECT_EQ(outcome.end, LiveStreamOutcome::End::Stopped);
  EXPECT_EQ(source.calls(), 2u) << "no capture begins once the stop was asked for";
  EXPECT_EQ(delivered, 2u) << "the capture in progress still delivers its frame";
}

TEST(LiveStreamWorker, AfterStopTheCallerAloneUsesTheBinding) {
  RecordingSource source;
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t frames = 0;
  bool ended = false;
  LiveStreamWorker worker(
      source, withoutAnalysis(),
      [&](const LiveFrame&) {
        std::lock_guard lock(mutex);
        ++frames;
        arrived.notify_all();
      },
      [&](const LiveStreamOutcome& outcome) {
        EXPECT_EQ(outcome.end, LiveStreamOutcome::End::Stopped);
        ended = true;
      });
  {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return frames >= 2; });
  }
  worker.stop();
  EXPECT_TRUE(ended) << "the end was reported before stop returned";
  EXPECT_TRUE(worker.finished());
  const std::uint64_t streamCalls = source.calls();
  ASSERT_EQ(source.threads().size(), 1u) << "every capture of the stream on its one thread";
  EXPECT_EQ(source.threads().count(std::this_thread::get_id()), 0u);

  // What a Test does next: its own capture, on this thread.
  std::vector<std::uint8_t> image(kImageBytes);
  EXPECT_EQ(source.captureWholeImage(image.data(), kImageBytes), 0);
  EXPECT_EQ(source.calls(), streamCalls + 1) << "the stream captured no more after stop";
  EXPECT_EQ(source.overlaps(), 0) << "two callers inside the binding at once";
  worker.stop();  // again: nothing happens
}

TEST(LiveStream, HalfResolutionFramesAreTheRoundedMeanOfEachTwoByTwoBlock) {
  std::vector<std::uint8_t> whole(kImageBytes);
  for (int row = 0; row < kImageHeight; ++row) {
    for (int column = 0; column < kImageWidth; ++column) {
      // Rows 0 and 1 of each pair differ by 1, columns by 2: a block's sum
      // ends in .5 after dividing and rounds up.
      whole[static_cast<std::size_t>(row) * kImageWidth + column] =
          static_cast<std::uint8_t>((row % 2) + 2 * (column % 2) + (column / 2 % 100));
    }
  }
  LiveFrame frame;
  makeFramePixels(whole.data(), true, frame);
  ASSERT_EQ(frame.width, 150);
  ASSERT_EQ(frame.height, 150);
  ASSERT_EQ(frame.pixels.size(), 150u * 150u);
  for (int column : {0, 1, 99, 100, 149}) {
    // (0 + 1 + 2 + 3) / 4 = 1.5 -> 2 above the block's base value.
    EXPECT_EQ(frame.pixels[static_cast<std::size_t>(77) * 150 + column], column % 100 + 2) << "column " << column;
  }
  makeFramePixels(whole.data(), false, frame);
  EXPECT_EQ(frame.width, kImageWidth);
  EXPECT_EQ(frame.pixels, whole);
}

}  // namespace
}  // namespace sn
