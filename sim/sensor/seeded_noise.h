// Values fixed by a seed, for the virtual sensor's patterns, fingers and
// noise: the same inputs always give the same value, on every machine.
#pragma once

#include <cmath>
#include <cstdint>

namespace sn::sim {

inline std::uint64_t splitMix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A uniform value in [0, 1) fixed by its inputs.
inline double unitHash(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0) {
  std::uint64_t h = splitMix(a);
  h = splitMix(h ^ b);
  h = splitMix(h ^ c);
  h = splitMix(h ^ d);
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// Smooth noise in [-1, 1] over the plane: random values on a lattice of
// `cell` pixels, blended with a smooth step, so features are about a cell
// wide. `stream` keeps unrelated fields of one seed apart.
inline double smoothNoise(std::uint64_t seed, std::uint64_t stream, double x, double y, double cell) {
  const double fx = x / cell, fy = y / cell;
  const double x0 = std::floor(fx), y0 = std::floor(fy);
  double tx = fx - x0, ty = fy - y0;
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  auto at = [&](double gx, double gy) {
    return 2 * unitHash(seed, stream, static_cast<std::uint64_t>(static_cast<std::int64_t>(gx)),
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(gy))) -
           1;
  };
  const double top = at(x0, y0) + tx * (at(x0 + 1, y0) - at(x0, y0));
  const double bottom = at(x0, y0 + 1) + tx * (at(x0 + 1, y0 + 1) - at(x0, y0 + 1));
  return top + ty * (bottom - top);
}

}  // namespace sn::sim
