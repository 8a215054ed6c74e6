#include "sim/sensor/finger_drift.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sn::sim {

Placement driftedPlacement(const Placement& base, std::uint64_t capture) {
  // Motions of different periods (the cycle, a half and a third of it), so
  // the path does not retrace itself within a cycle but closes at its end.
  const double phase = 2 * std::numbers::pi * static_cast<double>(capture % kDriftCycle) / kDriftCycle;
  Placement p = base;
  p.shiftRows += 6 * std::sin(phase);
  p.shiftColumns += 6 * std::sin(2 * phase);
  p.rotationDegrees += 3 * std::sin(3 * phase);
  p.pressure = std::max(0.35, base.pressure - 0.1 * (1 - std::cos(2 * phase)));
  return p;
}

DriftingFinger::DriftingFinger(std::shared_ptr<const VirtualFinger> finger, const Placement& base)
    : finger_(std::move(finger)), base_(base), steps_(kDriftCycle) {}

const std::vector<float>& DriftingFinger::impressionAt(std::uint64_t capture) {
  std::vector<float>& step = steps_[capture % kDriftCycle];
  if (step.empty()) step = finger_->impression(driftedPlacement(base_, capture));
  return step;
}

std::size_t DriftingFinger::madeSteps() const {
  return static_cast<std::size_t>(std::count_if(steps_.begin(), steps_.end(), [](const auto& s) { return !s.empty(); }));
}

}  // namespace sn::sim
