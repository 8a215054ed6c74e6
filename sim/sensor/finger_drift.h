// A finger that lies on the sensor and moves a little from capture to
// capture, as a finger does while the technician watches a live view: it
// drifts a few pixels, turns a few degrees and presses harder and lighter,
// slowly, around the placement it was laid down with.
//
// The drift runs through a cycle of kDriftCycle captures and starts again.
// Each step's impression is made from the grown print once, the first time
// the step comes round (a few milliseconds), and kept: later cycles cost a
// copy per capture. The print itself is never grown again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/sensor/finger_model.h"

namespace sn::sim {

// Captures in one cycle of the drift: at ten captures a second, about six
// seconds.
constexpr std::uint64_t kDriftCycle = 60;

// Where the drift has taken a placement at capture `capture` (any number;
// the cycle repeats): up to 6 pixels either way down and across, 3 degrees
// either way, the pressure up to 0.2 lighter (never below 0.35); the
// moisture stays. Capture 0 is the placement itself.
Placement driftedPlacement(const Placement& base, std::uint64_t capture);

class DriftingFinger {
 public:
  // REQUIRES: finger is not null.
  DriftingFinger(std::shared_ptr<const VirtualFinger> finger, const Placement& base);

  // The impression at capture `capture`, made at the first call for its
  // step of the cycle. Valid while this object lives.
  const std::vector<float>& impressionAt(std::uint64_t capture);
  // Steps whose impression has been made so far.
  std::size_t madeSteps() const;

 private:
  std::shared_ptr<const VirtualFinger> finger_;
  Placement base_;
  std::vector<std::vector<float>> steps_;  // kDriftCycle entries, empty until made
};

}  // namespace sn::sim
