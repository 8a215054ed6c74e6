// Readers of a 300 x 300 capture the way a fingerprint examiner's tools read
// a print: where the finger touches, its ridges binarised and thinned, ridge
// endings and forks by the crossing number, the share of grey levels that
// pile up on two values, how much ridge width varies, and how quickly the
// print fades out at its border. The finger tests hold the virtual finger to
// figures of real 500 ppi captures with them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sn::testing::prints {

constexpr int kW = 300;
constexpr int kH = 300;
constexpr std::size_t kPixels = static_cast<std::size_t>(kW) * kH;
// One pixel of a 500 ppi sensor is 25.4 / 500 mm on a side.
constexpr double kSquareMillimetresPerPixel = (25.4 / 500) * (25.4 / 500);

using Image = std::vector<std::uint8_t>;
using Mask = std::vector<std::uint8_t>;

inline std::size_t index(int r, int c) { return static_cast<std::size_t>(r) * kW + c; }

// Box mean of a window (2 * radius + 1) wide, clipped at the edges (by
// summed-area table).
inline std::vector<double> boxMean(const std::vector<double>& in, int radius) {
  std::vector<double> sum(static_cast<std::size_t>(kW + 1) * (kH + 1));
  auto s = [&](int r, int c) -> double& { return sum[static_cast<std::size_t>(r) * (kW + 1) + c]; };
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) s(r + 1, c + 1) = in[index(r, c)] + s(r, c + 1) + s(r + 1, c) - s(r, c);
  }
  std::vector<double> out(kPixels);
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      const int r0 = std::max(0, r - radius), r1 = std::min(kH - 1, r + radius) + 1;
      const int c0 = std::max(0, c - radius), c1 = std::min(kW - 1, c + radius) + 1;
      out[index(r, c)] = (s(r1, c1) - s(r0, c1) - s(r1, c0) + s(r0, c0)) / ((r1 - r0) * (c1 - c0));
    }
  }
  return out;
}

// Standard deviation of the grey levels round each pixel.
inline std::vector<double> localDeviation(const Image& image, int radius) {
  std::vector<double> v(image.begin(), image.end()), sq(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) sq[i] = v[i] * v[i];
  const auto mean = boxMean(v, radius), meanSq = boxMean(sq, radius);
  std::vector<double> deviation(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) deviation[i] = std::sqrt(std::max(0.0, meanSq[i] - mean[i] * mean[i]));
  return deviation;
}

// Where the finger touches: a local spread of ridges and valleys of at least
// a third of the print's strong spread (its 90th percentile), kept
// a margin inside, so the print's rim and the image's edge find nothing.
inline Mask fingerArea(const Image& image, int margin) {
  const auto deviation = localDeviation(image, 7);
  std::vector<double> sorted = deviation;
  std::nth_element(sorted.begin(), sorted.begin() + kPixels * 9 / 10, sorted.end());
  const double threshold = std::max(15.0, 0.35 * sorted[kPixels * 9 / 10]);
  Mask touched(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) touched[i] = deviation[i] > threshold;
  Mask inner(kPixels);
  for (int r = margin; r < kH - margin; ++r) {
    for (int c = margin; c < kW - margin; ++c) {
      bool all = true;
      for (int y = r - margin; y <= r + margin && all; y += 2) {
        for (int x = c - margin; x <= c + margin && all; x += 2) all = touched[index(y, x)];
      }
      inner[index(r, c)] = all;
    }
  }
  return inner;
}

inline std::size_t areaPixels(const Mask& area) {
  return static_cast<std::size_t>(std::count(area.begin(), area.end(), 1));
}

// Ridges (dark) as 1, valleys 0, against the local mean.
inline Mask ridges(const Image& image) {
  std::vector<double> v(image.begin(), image.end());
  const auto mean = boxMean(v, 5);
  Mask ridge(kPixels);
  for (std::size_t i = 0; i < kPixels; ++i) ridge[i] = v[i] < mean[i];
  return ridge;
}

// Zhang-Suen thinning to one-pixel-wide ridge lines.
inline Mask thinned(Mask m) {
  auto p = [&](int r, int c) -> int { return r < 0 || r >= kH || c < 0 || c >= kW ? 0 : m[index(r, c)]; };
  bool changed = true;
  while (changed) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      std::vector<std::size_t> clear;
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          if (!m[index(r, c)]) continue;
          const int n[8] = {p(r - 1, c), p(r - 1, c + 1), p(r, c + 1), p(r + 1, c + 1),
                            p(r + 1, c), p(r + 1, c - 1), p(r, c - 1), p(r - 1, c - 1)};
          int b = 0, a = 0;
          for (int i = 0; i < 8; ++i) {
            b += n[i];
            a += n[i] == 0 && n[(i + 1) % 8] == 1;
          }
          if (b < 2 || b > 6 || a != 1) continue;
          if (step == 0 && ((n[0] && n[2] && n[4]) || (n[2] && n[4] && n[6]))) continue;
          if (step == 1 && ((n[0] && n[2] && n[6]) || (n[0] && n[4] && n[6]))) continue;
          clear.push_back(index(r, c));
        }
      }
      for (std::size_t i : clear) m[i] = 0;
      changed = changed || !clear.empty();
    }
  }
  return m;
}

struct Minutiae {
  std::vector<std::array<int, 2>> endings, forks;
  std::size_t total() const { return endings.size() + forks.size(); }
};

// Crossing number on the thinned ridges: half the changes round the eight
// neighbours; 1 a ridge ending, 3 a fork. Minutiae closer than a ridge
// period to another are the usual artefacts of thinning (spurs, bridges,
// short breaks) and are dropped in pairs, as examiners' tools do.
inline Minutiae minutiaeOf(const Image& image, const Mask& area) {
  const Mask skeleton = thinned(ridges(image));
  auto p = [&](int r, int c) -> int { return skeleton[index(r, c)]; };
  std::vector<std::array<int, 3>> found;  // row, column, crossing number
  for (int r = 1; r < kH - 1; ++r) {
    for (int c = 1; c < kW - 1; ++c) {
      if (!p(r, c) || !area[index(r, c)]) continue;
      const int n[8] = {p(r - 1, c), p(r - 1, c + 1), p(r, c + 1), p(r + 1, c + 1),
                        p(r + 1, c), p(r + 1, c - 1), p(r, c - 1), p(r - 1, c - 1)};
      int changes = 0;
      for (int i = 0; i < 8; ++i) changes += std::abs(n[i] - n[(i + 1) % 8]);
      if (changes / 2 == 1 || changes / 2 == 3) found.push_back({r, c, changes / 2});
    }
  }
  std::vector<bool> dropped(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = i + 1; j < found.size(); ++j) {
      if (std::hypot(found[i][0] - found[j][0], found[i][1] - found[j][1]) < 8) dropped[i] = dropped[j] = true;
    }
  }
  Minutiae m;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (dropped[i]) continue;
    (found[i][2] == 1 ? m.endings : m.forks).push_back({found[i][0], found[i][1]});
  }
  return m;
}

// Minutiae per square millimetre of the area.
inline double minutiaeDensity(const Minutiae& m, const Mask& area) {
  const double mm2 = static_cast<double>(areaPixels(area)) * kSquareMillimetresPerPixel;
  return mm2 > 0 ? m.total() / mm2 : 0;
}

// The share of the area's pixels within 6 grey levels of its two most
// common values (the second at least 13 levels from the first): a print
// clipped to two levels piles half its pixels there, a real capture some
// 12 to 16 percent.
inline double plateauShare(const Image& image, const Mask& area) {
  std::array<std::size_t, 256> histogram{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    if (!area[i]) continue;
    ++histogram[image[i]];
    ++total;
  }
  if (total == 0) return 0;
  const int first = static_cast<int>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
  int second = -1;
  for (int v = 0; v < 256; ++v) {
    if (std::abs(v - first) > 12 && (second < 0 || histogram[v] > histogram[second])) second = v;
  }
  std::size_t near = 0;
  for (int v = 0; v < 256; ++v) {
    if (std::abs(v - first) <= 6 || (second >= 0 && std::abs(v - second) <= 6)) near += histogram[v];
  }
  return static_cast<double>(near) / total;
}

// The lightest (`lightest` true) or darkest grey level in a square of
// (2 * radius + 1) round each pixel, clipped at the edges.
inline std::vector<std::uint8_t> localExtreme(const Image& image, int radius, bool lightest) {
  auto better = [lightest](std::uint8_t a, std::uint8_t b) { return lightest ? std::max(a, b) : std::min(a, b); };
  Image across(kPixels), out(kPixels);
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      std::uint8_t v = image[index(r, c)];
      for (int x = std::max(0, c - radius); x <= std::min(kW - 1, c + radius); ++x) v = better(v, image[index(r, x)]);
      across[index(r, c)] = v;
    }
  }
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      std::uint8_t v = across[index(r, c)];
      for (int y = std::max(0, r - radius); y <= std::min(kH - 1, r + radius); ++y) v = better(v, across[index(y, c)]);
      out[index(r, c)] = v;
    }
  }
  return out;
}

// How much ridge width varies along the ridges, as a share of the ridge
// period: a ridge is what lies darker than halfway between the valley floor
// and the crest round it (two ridge periods across); the share of ridge
// pixels in each 16 x 16 block inside the area, its standard deviation over
// its mean. Ridges of one width everywhere keep every block near one share.
inline double ridgeWidthSpread(const Image& image, const Mask& area) {
  constexpr int kBlock = 16;
  const Image light = localExtreme(image, 9, true), dark = localExtreme(image, 9, false);
  std::vector<double> shares;
  for (int br = 0; br + kBlock <= kH; br += kBlock) {
    for (int bc = 0; bc + kBlock <= kW; bc += kBlock) {
      int inside = 0, ridgePixels = 0;
      for (int r = br; r < br + kBlock; ++r) {
        for (int c = bc; c < bc + kBlock; ++c) {
          const std::size_t i = index(r, c);
          inside += area[i];
          ridgePixels += 2 * image[i] < light[i] + dark[i];
        }
      }
      if (inside == kBlock * kBlock) shares.push_back(ridgePixels / double(kBlock * kBlock));
    }
  }
  if (shares.size() < 2) return 0;
  double mean = 0;
  for (double v : shares) mean += v / shares.size();
  double variance = 0;
  for (double v : shares) variance += (v - mean) * (v - mean) / shares.size();
  return std::sqrt(variance) / mean;
}

// Ridge dots: pieces of ridge of 3 to 40 pixels standing alone (8-connected)
// inside the area, per square millimetre. Dry skin that touches only in
// the grain of its ridges leaves many; whole ridges few.
inline double ridgeDotDensity(const Image& image, const Mask& area) {
  const Mask ridge = ridges(image);
  std::vector<std::uint8_t> seen(kPixels);
  std::size_t dots = 0;
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < kPixels; ++start) {
    if (!ridge[start] || seen[start] || !area[start]) continue;
    std::size_t size = 0;
    bool enclosed = true;
    stack.assign(1, start);
    seen[start] = 1;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      ++size;
      const int r = static_cast<int>(i / kW), c = static_cast<int>(i % kW);
      enclosed = enclosed && area[i];
      for (int y = std::max(0, r - 1); y <= std::min(kH - 1, r + 1); ++y) {
        for (int x = std::max(0, c - 1); x <= std::min(kW - 1, c + 1); ++x) {
          const std::size_t j = index(y, x);
          if (ridge[j] && !seen[j]) {
            seen[j] = 1;
            stack.push_back(j);
          }
        }
      }
    }
    dots += enclosed && size >= 3 && size <= 40;
  }
  const double mm2 = static_cast<double>(areaPixels(area)) * kSquareMillimetresPerPixel;
  return mm2 > 0 ? dots / mm2 : 0;
}

// The share of the area where ridges have run together: no pixel within 3
// either way is lighter than `light` (valleys of a clean print are never
// that far apart).
inline double mergedShare(const Image& image, const Mask& area, int light) {
  const Image lightest = localExtreme(image, 3, true);
  std::size_t merged = 0;
  for (std::size_t i = 0; i < kPixels; ++i) merged += area[i] && lightest[i] < light;
  const std::size_t total = areaPixels(area);
  return total ? static_cast<double>(merged) / total : 0;
}

// Pores: light dots on the ridges, a pixel lighter than its 3 x 3 neighbours
// with at least 13 of the 16 pixels 3 away round it darker by 12 grey levels
// or more (a valley point has light valley on two sides). Returns the
// length of thinned ridge in the area per pore, in millimetres; 0 when there
// is none.
inline double ridgeLengthPerPore(const Image& image, const Mask& area) {
  static constexpr int kRing[16][2] = {{-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}, {0, 3},  {1, 3},  {2, 2},  {3, 1},
                                       {3, 0},  {3, -1}, {2, -2}, {1, -3}, {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}};
  std::size_t pores = 0;
  for (int r = 3; r < kH - 3; ++r) {
    for (int c = 3; c < kW - 3; ++c) {
      if (!area[index(r, c)]) continue;
      const int v = image[index(r, c)];
      bool peak = true;
      for (int y = r - 1; y <= r + 1 && peak; ++y) {
        for (int x = c - 1; x <= c + 1 && peak; ++x) peak = (y == r && x == c) || image[index(y, x)] < v;
      }
      if (!peak) continue;
      int darker = 0;
      for (const auto& d : kRing) darker += image[index(r + d[0], c + d[1])] + 12 <= v;
      pores += darker >= 13;
    }
  }
  const Mask skeleton = thinned(ridges(image));
  std::size_t length = 0;
  for (std::size_t i = 0; i < kPixels; ++i) length += skeleton[i] && area[i];
  return pores ? length * (25.4 / 500) / pores : 0;
}

// How many pixels the print takes to fade out at its border: along every
// row and column that leaves the print for the empty sensor, the distance
// from where the local grey-level spread reaches 90 % of the print's typical
// spread to where it falls under 10 %. The median over those lines; -1 when
// the print reaches the image's edge everywhere.
inline double borderFade(const Image& image) {
  const auto deviation = localDeviation(image, 3);
  const Mask inner = fingerArea(image, 12);
  std::vector<double> inside;
  for (std::size_t i = 0; i < kPixels; ++i) {
    if (inner[i]) inside.push_back(deviation[i]);
  }
  if (inside.empty()) return -1;
  std::nth_element(inside.begin(), inside.begin() + inside.size() / 2, inside.end());
  const double typical = inside[inside.size() / 2];
  std::vector<int> fades;
  // A line of the image from its edge inwards: `at(t)` the pixel t steps in.
  auto scan = [&](auto at) {
    int full = -1;
    for (int t = 0; t < kW / 2; ++t) {
      if (deviation[at(t)] >= 0.9 * typical) {
        full = t;
        break;
      }
    }
    if (full <= 0) return;
    int empty = full;
    while (empty >= 0 && deviation[at(empty)] >= 0.1 * typical) --empty;
    if (empty >= 0) fades.push_back(full - empty);
  };
  for (int line = 0; line < kW; ++line) {
    scan([&](int t) { return index(line, t); });
    scan([&](int t) { return index(line, kW - 1 - t); });
    scan([&](int t) { return index(t, line); });
    scan([&](int t) { return index(kH - 1 - t, line); });
  }
  if (fades.empty()) return -1;
  std::nth_element(fades.begin(), fades.begin() + fades.size() / 2, fades.end());
  return fades[fades.size() / 2];
}

}  // namespace sn::testing::prints
