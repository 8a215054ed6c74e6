#include "imaging/analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace sn {

namespace {

// Half the side of the neighbourhood whose median a pixel is compared with.
constexpr int kNeighbourhoodRadius = 2;
// Rows (columns) either side whose means a row (column) is compared with,
// and the wider window that first marks the candidates.
constexpr int kLineNeighbours = 3;
constexpr int kWideLineNeighbours = 15;
// A stuck line: this share of its pixels within the margin of black or white.
constexpr int kRailMargin = 12;
constexpr double kStuckLineShare = 0.9;
// The clear background is the level this share of the blocks reaches.
constexpr double kBackgroundQuantile = 0.9;
// The profile across the ridges runs this far either side of a block's
// centre and averages this far along them; the orientation is taken over the
// block and this margin around it.
constexpr int kProfileHalfLength = 18;
constexpr int kProfileLength = 2 * kProfileHalfLength + 1;
constexpr int kProfileHalfWidth = 3;
constexpr int kTensorMargin = 4;
// Frequencies of the profile (cycles over its length) where ridges may lie:
// periods of 18.5 down to 4.1 pixels.
constexpr int kLowestRidgeFrequency = 2;
constexpr int kHighestRidgeFrequency = 9;
// A block shows ridges when its profile's strongest ridge frequency carries
// this share of the profile's spectrum, and its swing reaches both floors.
constexpr double kMinRidgeStrength = 0.3;
constexpr double kMinRidgeSwing = 6;            // grey levels
constexpr double kMinRelativeRidgeSwing = 0.04;  // of the local level
// Ridges everywhere of one direction (the resultant of the doubled block
// angles) and one spacing are a pattern, not a finger.
constexpr double kRegularResultant = 0.985;
constexpr double kRegularSpacingSpread = 0.06;
constexpr int kRegularMinBlocks = 8;
// An object's outline: pixels whose smoothed level falls this share of the
// object darkness within a pixel, and how many of them a dark area needs.
constexpr double kOutlineShare = 0.25;
constexpr int kMinOutlinePixels = 30;
// Blocks whose ridges run within this angle of a pixel axis or diagonal
// estimate the noise along them.
constexpr double kNoiseAxisTolerance = 10 * std::numbers::pi / 180;

// The quality score (docs/image-analysis.md). A block's orientation flow is
// whole while it turns less than the first angle from its neighbours and
// nothing from the second on; ridge strength and contrast saturate softly.
constexpr double kFlowFreeTurn = 8;    // degrees
constexpr double kFlowFullTurn = 45;   // degrees
constexpr double kFullRidgeStrength = 0.6;
constexpr double kContrastScale = 0.3;
constexpr double kCertaintyWeight = 0.2;
constexpr double kStrengthWeight = 0.2;
constexpr double kClarityWeight = 0.3;
constexpr double kContrastWeight = 0.3;
constexpr double kUniformityWeight = 0.1;
constexpr double kFlowWeight = 0.15;
// Noise along the ridges halves the noise part at this many grey levels RMS.
constexpr double kHalvingNoise = 30;
constexpr double kNoiseWeight = 0.3;
// A full placement shows ridges over this share of the sensor.
constexpr double kFullPlacementArea = 0.75;
// Positions listed in a check's detail before "...".
constexpr std::size_t kDetailPositions = 8;

using Histogram = std::array<std::uint32_t, 256>;

// The grey level below which `share` of the histogram's count lies.
int histogramQuantile(const Histogram& histogram, std::uint32_t total, double share) {
  if (total == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(share * (total - 1));
  std::uint64_t seen = 0;
  for (int level = 0; level < 256; ++level) {
    seen += histogram[level];
    if (seen > wanted) return level;
  }
  return 255;
}

double quantile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }

// 3 x 3 box mean, edges clipped: keeps ridges (8-11 pixels apart) and
// flattens pixel noise and single defect pixels, so neither reads as texture.
std::vector<std::uint8_t> smoothed(const GreyImage& image) {
  const int w = image.width;
  const int h = image.height;
  std::vector<std::uint16_t> rowSums(static_cast<std::size_t>(w) * h);
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* row = image.pixels + static_cast<std::size_t>(r) * w;
    for (int c = 0; c < w; ++c) {
      int sum = row[c];
      if (c > 0) sum += row[c - 1];
      if (c + 1 < w) sum += row[c + 1];
      rowSums[static_cast<std::size_t>(r) * w + c] = static_cast<std::uint16_t>(sum);
    }
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
  for (int r = 0; r < h; ++r) {
    const int r0 = std::max(0, r - 1);
    const int r1 = std::min(h - 1, r + 1);
    for (int c = 0; c < w; ++c) {
      const int columns = std::min(w - 1, c + 1) - std::max(0, c - 1) + 1;
      int sum = 0;
      for (int rr = r0; rr <= r1; ++rr) sum += rowSums[static_cast<std::size_t>(rr) * w + c];
      const int count = columns * (r1 - r0 + 1);
      out[static_cast<std::size_t>(r) * w + c] = static_cast<std::uint8_t>((sum + count / 2) / count);
    }
  }
  return out;
}

struct BlockStats {
  int lower = 0;   // 25th percentile
  int median = 0;
  int upper = 0;   // 75th percentile
};

struct BlockGrid {
  int columns = 0;
  int rows = 0;
  std::vector<BlockStats> stats;  // row-major
};

BlockGrid blockStats(const std::uint8_t* pixels, int width, int height) {
  BlockGrid grid;
  grid.columns = (width + kAnalysisBlockSize - 1) / kAnalysisBlockSize;
  grid.rows = (height + kAnalysisBlockSize - 1) / kAnalysisBlockSize;
  grid.stats.resize(static_cast<std::size_t>(grid.columns) * grid.rows);
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      Histogram histogram{};
      std::uint32_t total = 0;
      const int rEnd = std::min(height, (br + 1) * kAnalysisBlockSize);
      const int cEnd = std::min(width, (bc + 1) * kAnalysisBlockSize);
      for (int r = br * kAnalysisBlockSize; r < rEnd; ++r) {
        for (int c = bc * kAnalysisBlockSize; c < cEnd; ++c) {
          ++histogram[pixels[static_cast<std::size_t>(r) * width + c]];
          ++total;
        }
      }
      BlockStats& s = grid.stats[static_cast<std::size_t>(br) * grid.columns + bc];
      s.lower = histogramQuantile(histogram, total, 0.25);
      s.median = histogramQuantile(histogram, total, 0.5);
      s.upper = histogramQuantile(histogram, total, 0.75);
    }
  }
  return grid;
}

double lineMean(const GreyImage& image, bool rows, int line) {
  const int length = rows ? image.width : image.height;
  std::uint64_t sum = 0;
  for (int i = 0; i < length; ++i) sum += image.pixels[rows ? static_cast<std::size_t>(line) * image.width + i
                                                              : static_cast<std::size_t>(i) * image.width + line];
  return static_cast<double>(sum) / length;
}

std::uint8_t linePixel(const GreyImage& image, bool rows, int line, int at) {
  return image.pixels[rows ? static_cast<std::size_t>(line) * image.width + at
                           : static_cast<std::size_t>(at) * image.width + line];
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t n = values.size();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (n % 2) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// The nearest lines either side of `line` that `excluded` does not mark, at
// most `wanted` a side.
std::vector<int> nearestLines(const std::vector<std::uint8_t>& excluded, int line, int wanted) {
  std::vector<int> found;
  const int count = static_cast<int>(excluded.size());
  for (int step : {-1, 1}) {
    int taken = 0;
    for (int other = line + step; other >= 0 && other < count && taken < wanted; other += step) {
      if (excluded[other]) continue;
      found.push_back(other);
      ++taken;
    }
  }
  return found;
}

// Lines (rows when `rows`, else columns) whose mean departs by more than the
// deviation from the median of their sound neighbours' means. A first pass
// against a wide window of neighbours marks the candidates; the second
// compares each line with the nearest lines that are not candidates, so a
// band of adjacent dead lines does not hide itself by making up its own
// neighbourhood. Lines already known to be stuck are candidates from the
// start, however long their band.
std::vector<int> departingLines(const GreyImage& image, bool rows, int deviation, const std::vector<int>& stuck) {
  const int count = rows ? image.height : image.width;
  std::vector<double> means(static_cast<std::size_t>(count));
  for (int line = 0; line < count; ++line) means[line] = lineMean(image, rows, line);
  std::vector<std::uint8_t> candidate(static_cast<std::size_t>(count));
  for (int line : stuck) candidate[line] = 1;
  for (int line = 0; line < count; ++line) {
    std::vector<double> window;
    for (int other = std::max(0, line - kWideLineNeighbours); other <= std::min(count - 1, line + kWideLineNeighbours);
         ++other) {
      if (other != line) window.push_back(means[other]);
    }
    if (!window.empty() && std::abs(means[line] - medianOf(window)) > deviation) candidate[line] = 1;
  }
  std::vector<int> found;
  for (int line = 0; line < count; ++line) {
    std::vector<double> neighbours;
    for (int other : nearestLines(candidate, line, kLineNeighbours)) neighbours.push_back(means[other]);
    if (!neighbours.empty() && std::abs(means[line] - medianOf(neighbours)) > deviation) found.push_back(line);
  }
  return found;
}

// Lines stuck at black or white: nearly all their pixels within the rail
// margin of 0 or of 255, and most of them more than the deviation from the
// nearest lines that are not stuck. Found on any image, a finger's too: no
// finger makes a whole line read black or white.
std::vector<int> stuckLines(const GreyImage& image, bool rows, int deviation) {
  const int count = rows ? image.height : image.width;
  const int length = rows ? image.width : image.height;
  std::vector<std::uint8_t> railed(static_cast<std::size_t>(count));
  for (int line = 0; line < count; ++line) {
    int dark = 0, bright = 0;
    for (int i = 0; i < length; ++i) {
      const int v = linePixel(image, rows, line, i);
      dark += v <= kRailMargin;
      bright += v >= 255 - kRailMargin;
    }
    railed[line] = std::max(dark, bright) >= kStuckLineShare * length ? 1 : 0;
  }
  std::vector<int> found;
  for (int line = 0; line < count; ++line) {
    if (!railed[line]) continue;
    const std::vector<int> neighbours = nearestLines(railed, line, 2);
    if (neighbours.empty()) continue;
    int departing = 0;
    for (int i = 0; i < length; ++i) {
      std::array<double, 4> around{};
      std::size_t n = 0;
      for (int other : neighbours) around[n++] = linePixel(image, rows, other, i);
      std::sort(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(n));
      const double reference = n % 2 ? around[n / 2] : (around[n / 2 - 1] + around[n / 2]) / 2;
      departing += std::abs(linePixel(image, rows, line, i) - reference) > deviation;
    }
    if (2 * departing >= length) found.push_back(line);
  }
  return found;
}

std::vector<int> unionOf(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// A copy with each defect row and column replaced by its nearest sound
// neighbour, so that lines do not read as texture or a dark area.
std::vector<std::uint8_t> repairedLines(const GreyImage& image, const std::vector<int>& badRows,
                                        const std::vector<int>& badColumns) {
  const int w = image.width;
  const int h = image.height;
  std::vector<std::uint8_t> out(image.pixels, image.pixels + static_cast<std::size_t>(w) * h);
  const auto soundLine = [](const std::vector<std::uint8_t>& bad, int line) {
    const int count = static_cast<int>(bad.size());
    for (int d = 1; d < count; ++d) {
      if (line - d >= 0 && !bad[line - d]) return line - d;
      if (line + d < count && !bad[line + d]) return line + d;
    }
    return line;
  };
  std::vector<std::uint8_t> rowBad(static_cast<std::size_t>(h)), columnBad(static_cast<std::size_t>(w));
  for (int r : badRows) rowBad[r] = 1;
  for (int c : badColumns) columnBad[c] = 1;
  for (int c : badColumns) {
    const int from = soundLine(columnBad, c);
    for (int r = 0; r < h; ++r) out[static_cast<std::size_t>(r) * w + c] = out[static_cast<std::size_t>(r) * w + from];
  }
  for (int r : badRows) {
    const int from = soundLine(rowBad, r);
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(from) * w, w, out.begin() + static_cast<std::ptrdiff_t>(r) * w);
  }
  return out;
}

// Pixels more than the deviation from the median of their 5 x 5
// neighbourhood, leaving out the defect rows and columns (which would
// otherwise count every pixel on them). With a second capture, a pixel stuck
// at full black or white (the same rail in both, without noise) counts once
// it lies more than the stuck margin from that median: on a background just
// below white a stuck-bright pixel is nearer than the deviation.
std::vector<PixelPosition> defectPixels(const GreyImage& image, const GreyImage* second,
                                        const std::vector<int>& badRows, const std::vector<int>& badColumns,
                                        int deviation, int stuckMargin) {
  const int w = image.width;
  const int h = image.height;
  std::vector<std::uint8_t> rowBad(static_cast<std::size_t>(h)), columnBad(static_cast<std::size_t>(w));
  for (int r : badRows) rowBad[r] = 1;
  for (int c : badColumns) columnBad[c] = 1;

  // Separable 5 x 5 minimum and maximum, the pixel included: a pixel whose
  // whole window lies within the deviation of it cannot be a defect, which
  // settles nearly every pixel of an empty sensor without a median.
  const std::size_t size = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> rowMin(size), rowMax(size), windowMin(size), windowMax(size);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      std::uint8_t lo = 255, hi = 0;
      for (int cc = std::max(0, c - kNeighbourhoodRadius); cc <= std::min(w - 1, c + kNeighbourhoodRadius); ++cc) {
        const std::uint8_t v = image.pixels[static_cast<std::size_t>(r) * w + cc];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      rowMin[static_cast<std::size_t>(r) * w + c] = lo;
      rowMax[static_cast<std::size_t>(r) * w + c] = hi;
    }
  }
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      std::uint8_t lo = 255, hi = 0;
      for (int rr = std::max(0, r - kNeighbourhoodRadius); rr <= std::min(h - 1, r + kNeighbourhoodRadius); ++rr) {
        lo = std::min(lo, rowMin[static_cast<std::size_t>(rr) * w + c]);
        hi = std::max(hi, rowMax[static_cast<std::size_t>(rr) * w + c]);
      }
      windowMin[static_cast<std::size_t>(r) * w + c] = lo;
      windowMax[static_cast<std::size_t>(r) * w + c] = hi;
    }
  }

  std::vector<PixelPosition> found;
  for (int r = 0; r < h; ++r) {
    if (rowBad[r]) continue;
    for (int c = 0; c < w; ++c) {
      if (columnBad[c]) continue;
      const std::size_t at = static_cast<std::size_t>(r) * w + c;
      const int value = image.pixels[at];
      const bool railed = second != nullptr && (value == 0 || value == 255) && second->pixels[at] == value;
      if (!railed && value - windowMin[at] <= deviation && windowMax[at] - value <= deviation) continue;
      std::array<std::uint8_t, 24> neighbours{};
      std::size_t n = 0;
      for (int rr = std::max(0, r - kNeighbourhoodRadius); rr <= std::min(h - 1, r + kNeighbourhoodRadius); ++rr) {
        if (rowBad[rr]) continue;
        for (int cc = std::max(0, c - kNeighbourhoodRadius); cc <= std::min(w - 1, c + kNeighbourhoodRadius); ++cc) {
          if (columnBad[cc] || (rr == r && cc == c)) continue;
          neighbours[n++] = image.pixels[static_cast<std::size_t>(rr) * w + cc];
        }
      }
      if (n == 0) continue;
      std::nth_element(neighbours.begin(), neighbours.begin() + static_cast<std::ptrdiff_t>(n / 2),
                       neighbours.begin() + static_cast<std::ptrdiff_t>(n));
      const int departure = std::abs(value - neighbours[n / 2]);
      if (departure > deviation || (railed && departure > stuckMargin)) found.push_back({r, c});
    }
  }
  return found;
}

// RMS of the difference of two captures over the sound pixels, divided by
// the square root of two: the noise of one capture.
double temporalNoise(const GreyImage& a, const GreyImage& b, const ImageAnalysis& defects) {
  std::vector<std::uint8_t> skip(static_cast<std::size_t>(a.width) * a.height);
  for (const PixelPosition& p : defects.defectPixels) skip[static_cast<std::size_t>(p.row) * a.width + p.column] = 1;
  for (int r : defects.defectRows) std::fill_n(skip.begin() + static_cast<std::ptrdiff_t>(r) * a.width, a.width, 1);
  for (int c : defects.defectColumns) {
    for (int r = 0; r < a.height; ++r) skip[static_cast<std::size_t>(r) * a.width + c] = 1;
  }
  double sum = 0, sumSquares = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < skip.size(); ++i) {
    if (skip[i]) continue;
    const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d;
    sumSquares += d * d;
    ++n;
  }
  if (n < 2) return 0;
  const double mean = sum / static_cast<double>(n);
  const double variance = std::max(0.0, sumSquares / static_cast<double>(n) - mean * mean);
  return std::sqrt(variance / 2);
}

// The mean of the middle half of the values: spacings near a core or a
// delta, where the profile crosses curved ridges, do not pull it.
double middleMean(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t from = values.size() / 4, to = values.size() - values.size() / 4;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

AnalysisCheck makeCheck(const char* key, const char* title, double figure, AnalysisCheck::Bound bound,
                        double limit, const char* unit, double upperLimit = 0) {
  AnalysisCheck check;
  check.key = key;
  check.title = title;
  check.figure = figure;
  check.bound = bound;
  check.limit = limit;
  check.upperLimit = upperLimit;
  check.unit = unit;
  switch (bound) {
    case AnalysisCheck::Bound::AtMost: check.passed = figure <= limit; break;
    case AnalysisCheck::Bound::AtLeast: check.passed = figure >= limit; break;
    case AnalysisCheck::Bound::Within: check.passed = figure >= limit && figure <= upperLimit; break;
  }
  return check;
}

std::string lineList(const char* name, const std::vector<int>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == kDetailPositions) {
      text += ", ...";
      break;
    }
    text += (i == 0 ? std::string(name) + " " : std::string(", ")) + std::to_string(lines[i]);
  }
  return text;
}

// The image with its stuck and departing lines repaired, smoothed, and its
// gradients: what the block checks look at.
struct Prepared {
  std::vector<int> departingRows, departingColumns;  // blank-sensor line defects
  std::vector<int> stuckRows, stuckColumns;          // lines stuck at black or white, on any image
  std::vector<std::uint8_t> repaired;
  std::vector<std::uint8_t> smooth;
  std::vector<float> gx, gy;                          // Sobel gradients of the smoothed image
  BlockGrid blocks;                                   // of the smoothed image
};

Prepared prepare(const GreyImage& image, const AnalysisLimits& limits) {
  const int w = image.width, h = image.height;
  Prepared p;
  p.stuckRows = stuckLines(image, true, limits.defectLineDeviation);
  p.stuckColumns = stuckLines(image, false, limits.defectLineDeviation);
  p.departingRows = unionOf(departingLines(image, true, limits.defectLineDeviation, p.stuckRows), p.stuckRows);
  p.departingColumns = unionOf(departingLines(image, false, limits.defectLineDeviation, p.stuckColumns), p.stuckColumns);
  // Only stuck lines are repaired: a line that merely departs may be a row of
  // ridges running along it, and a dim line does not read as ridges.
  p.repaired = repairedLines(image, p.stuckRows, p.stuckColumns);
  p.smooth = smoothed({p.repaired.data(), w, h});
  p.blocks = blockStats(p.smooth.data(), w, h);
  p.gx.assign(static_cast<std::size_t>(w) * h, 0);
  p.gy.assign(static_cast<std::size_t>(w) * h, 0);
  for (int r = 1; r + 1 < h; ++r) {
    const std::uint8_t* up = &p.smooth[static_cast<std::size_t>(r - 1) * w];
    const std::uint8_t* mid = up + w;
    const std::uint8_t* down = mid + w;
    float* gx = &p.gx[static_cast<std::size_t>(r) * w];
    float* gy = &p.gy[static_cast<std::size_t>(r) * w];
    for (int c = 1; c + 1 < w; ++c) {
      gx[c] = static_cast<float>((up[c + 1] + 2 * mid[c + 1] + down[c + 1]) - (up[c - 1] + 2 * mid[c - 1] + down[c - 1]));
      gy[c] = static_cast<float>((down[c - 1] + 2 * down[c] + down[c + 1]) - (up[c - 1] + 2 * up[c] + up[c + 1]));
    }
  }
  return p;
}

// What one block shows of ridges.
struct BlockRidge {
  double coherence = 0;    // (l1 - l2) / (l1 + l2) of the gradient structure tensor
  double certainty = 0;    // orientation certainty, 1 - l2 / l1
  double normalAngle = 0;  // across the ridges, radians, (column, row) axes
  bool ridges = false;
  double period = 0;       // pixels
  double strength = 0;     // share of the profile's spectrum at the ridge frequency
  double swing = 0;        // grey levels, valley to ridge, of the ridge frequency
  double level = 0;        // the local level: the valleys
  double clarity = 0;
  double uniformity = 0;
  double flow = 0;
  double local = 0;
};

// The ridge swing against the local level.
double relativeSwing(const BlockRidge& block) { return block.level > 0 ? block.swing / block.level : 0; }

struct Spectrum {
  std::array<std::array<double, kProfileLength>, kProfileHalfLength + 1> cosines{};
  std::array<std::array<double, kProfileLength>, kProfileHalfLength + 1> sines{};
  Spectrum() {
    for (int k = 0; k <= kProfileHalfLength; ++k) {
      for (int t = 0; t < kProfileLength; ++t) {
        const double angle = 2 * std::numbers::pi * k * t / kProfileLength;
        cosines[k][t] = std::cos(angle);
        sines[k][t] = std::sin(angle);
      }
    }
  }
};

const Spectrum& spectrum() {
  static const Spectrum table;
  return table;
}

// The profile across the ridges through (centreRow, centreColumn) read, and
// the ridge features of a block taken from it: its strongest frequency, the
// swing at that frequency, how clearly the pixels fall on either side of the
// ridge threshold, and the widths of ridges and valleys.
void readProfile(const Prepared& p, int w, int h, double centreRow, double centreColumn, BlockRidge& block,
                 const AnalysisLimits& limits) {
  const double nc = std::cos(block.normalAngle), nr = std::sin(block.normalAngle);
  std::array<double, kProfileLength> profile{};
  std::array<std::array<std::int16_t, 2 * kProfileHalfWidth + 1>, kProfileLength> raw{};
  for (int t = 0; t < kProfileLength; ++t) {
    double sum = 0;
    int n = 0;
    for (int s = -kProfileHalfWidth; s <= kProfileHalfWidth; ++s) {
      const int r = static_cast<int>(std::floor(centreRow + (t - kProfileHalfLength) * nr + s * nc + 0.5));
      const int c = static_cast<int>(std::floor(centreColumn + (t - kProfileHalfLength) * nc - s * nr + 0.5));
      if (r < 0 || r >= h || c < 0 || c >= w) {
        raw[t][s + kProfileHalfWidth] = -1;
        continue;
      }
      const std::size_t at = static_cast<std::size_t>(r) * w + static_cast<std::size_t>(c);
      sum += p.smooth[at];
      raw[t][s + kProfileHalfWidth] = p.repaired[at];
      ++n;
    }
    if (n == 0) return;  // the profile leaves the image: too near a corner to read
    profile[t] = sum / n;
  }
  // The trend (an uneven background, the fade at a finger's border) is no
  // ridge: it is taken out by a straight line fitted to the profile.
  double mean = 0, slope = 0, moment = 0;
  for (int t = 0; t < kProfileLength; ++t) mean += profile[t];
  mean /= kProfileLength;
  for (int t = 0; t < kProfileLength; ++t) {
    slope += (t - kProfileHalfLength) * profile[t];
    moment += (t - kProfileHalfLength) * (t - kProfileHalfLength);
  }
  slope /= moment;
  std::array<double, kProfileLength> detrended{};
  for (int t = 0; t < kProfileLength; ++t) detrended[t] = profile[t] - mean - slope * (t - kProfileHalfLength);

  const Spectrum& table = spectrum();
  std::array<double, kProfileHalfLength + 1> amplitude{};
  double total = 0;
  for (int k = 1; k <= kProfileHalfLength; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < kProfileLength; ++t) {
      re += detrended[t] * table.cosines[k][t];
      im -= detrended[t] * table.sines[k][t];
    }
    amplitude[k] = std::sqrt(re * re + im * im);
    total += amplitude[k];
  }
  if (total <= 0) return;
  int peak = kLowestRidgeFrequency;
  for (int k = kLowestRidgeFrequency; k <= kHighestRidgeFrequency; ++k) {
    if (amplitude[k] > amplitude[peak]) peak = k;
  }
  block.strength = (amplitude[peak] + 0.3 * (amplitude[peak - 1] + amplitude[peak + 1])) / total;
  const double below = amplitude[peak - 1], at = amplitude[peak], above = amplitude[peak + 1];
  const double curvature = below - 2 * at + above;
  const double offset = curvature < 0 ? std::clamp(0.5 * (below - above) / curvature, -0.5, 0.5) : 0;
  block.period = kProfileLength / (peak + offset);
  block.swing = 4 * std::sqrt(below * below + at * at + above * above) / kProfileLength;
  block.level = mean + block.swing / 2;

  // Ridge starts: where the profile falls from a valley into a ridge, a
  // quarter of the swing either side of the trend. A single edge (an object,
  // a patch) makes one at most.
  const double hysteresis = block.swing / 4;
  enum class Side { Unknown, Valley, Ridge } side = Side::Unknown;
  int ridgeStarts = 0;
  for (int t = 0; t < kProfileLength; ++t) {
    if (detrended[t] > hysteresis) {
      side = Side::Valley;
    } else if (detrended[t] < -hysteresis && side != Side::Ridge) {
      if (side == Side::Valley) ++ridgeStarts;
      side = Side::Ridge;
    }
  }

  // Local clarity: the pixels of the ridge positions that read lighter than
  // the threshold, and of the valley positions that read darker.
  int ridgePixels = 0, valleyPixels = 0, ridgeWrong = 0, valleyWrong = 0;
  for (int t = 0; t < kProfileLength; ++t) {
    const double threshold = mean + slope * (t - kProfileHalfLength);
    const bool ridge = detrended[t] < 0;
    for (const std::int16_t v : raw[t]) {
      if (v < 0) continue;
      if (ridge) {
        ++ridgePixels;
        ridgeWrong += v > threshold;
      } else {
        ++valleyPixels;
        valleyWrong += v < threshold;
      }
    }
  }
  if (ridgePixels > 0 && valleyPixels > 0) {
    block.clarity = clampUnit(1 - static_cast<double>(ridgeWrong) / ridgePixels -
                              static_cast<double>(valleyWrong) / valleyPixels);
  }
  // Ridge-valley uniformity: the widths of the whole ridges and valleys the
  // profile crosses (not those cut by its ends).
  double ridgeWidth = 0, valleyWidth = 0;
  int ridgeRuns = 0, valleyRuns = 0;
  int runStart = 0;
  for (int t = 1; t <= kProfileLength; ++t) {
    if (t < kProfileLength && (detrended[t] < 0) == (detrended[runStart] < 0)) continue;
    if (runStart > 0 && t < kProfileLength) {
      if (detrended[runStart] < 0) {
        ridgeWidth += t - runStart;
        ++ridgeRuns;
      } else {
        valleyWidth += t - runStart;
        ++valleyRuns;
      }
    }
    runStart = t;
  }
  if (ridgeRuns > 0 && valleyRuns > 0) {
    const double balance = std::log((ridgeWidth / ridgeRuns) / (valleyWidth / valleyRuns)) / std::log(3.0);
    block.uniformity = 1 / (1 + balance * balance);
  }

  block.ridges = block.strength >= kMinRidgeStrength && block.coherence >= limits.spacingMinCoherence &&
                 block.swing >= std::max(kMinRidgeSwing, kMinRelativeRidgeSwing * block.level) && ridgeStarts >= 2;
}

double angleBetween(double a, double b) {
  double d = std::fmod(std::abs(a - b), std::numbers::pi);
  return std::min(d, std::numbers::pi - d);
}

// Every block's orientation and ridge features.
std::vector<BlockRidge> blockRidges(const Prepared& p, int w, int h, const AnalysisLimits& limits) {
  const BlockGrid& grid = p.blocks;
  std::vector<BlockRidge> out(grid.stats.size());
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      BlockRidge& block = out[static_cast<std::size_t>(br) * grid.columns + bc];
      const int r0 = std::max(0, br * kAnalysisBlockSize - kTensorMargin);
      const int r1 = std::min(h, (br + 1) * kAnalysisBlockSize + kTensorMargin);
      const int c0 = std::max(0, bc * kAnalysisBlockSize - kTensorMargin);
      const int c1 = std::min(w, (bc + 1) * kAnalysisBlockSize + kTensorMargin);
      double gxx = 0, gyy = 0, gxy = 0;
      for (int r = r0; r < r1; ++r) {
        const float* x = &p.gx[static_cast<std::size_t>(r) * w];
        const float* y = &p.gy[static_cast<std::size_t>(r) * w];
        float sxx = 0, syy = 0, sxy = 0;
        for (int c = c0; c < c1; ++c) {
          sxx += x[c] * x[c];
          syy += y[c] * y[c];
          sxy += x[c] * y[c];
        }
        gxx += sxx;
        gyy += syy;
        gxy += sxy;
      }
      const double energy = gxx + gyy;
      if (energy <= 0) continue;
      const double spread = std::sqrt((gxx - gyy) * (gxx - gyy) + 4 * gxy * gxy);
      block.coherence = spread / energy;
      const double largest = (energy + spread) / 2, smallest = (energy - spread) / 2;
      block.certainty = largest > 0 ? clampUnit(1 - smallest / largest) : 0;
      block.normalAngle = 0.5 * std::atan2(2 * gxy, gxx - gyy);
      const double centreRow = (br * kAnalysisBlockSize + std::min(h, (br + 1) * kAnalysisBlockSize) - 1) / 2.0;
      const double centreColumn = (bc * kAnalysisBlockSize + std::min(w, (bc + 1) * kAnalysisBlockSize) - 1) / 2.0;
      // A block too flat for the least ridge swing is not read.
      const BlockStats& stats = grid.stats[static_cast<std::size_t>(br) * grid.columns + bc];
      if (stats.upper - stats.lower < kMinRidgeSwing / 3) continue;
      readProfile(p, w, h, centreRow, centreColumn, block, limits);
    }
  }
  // Orientation flow: how far a ridge block turns from its ridge neighbours.
  // Ridges bend slowly but near a core or a delta; noise and smudges turn
  // them at random.
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      BlockRidge& block = out[static_cast<std::size_t>(br) * grid.columns + bc];
      if (!block.ridges) continue;
      double turn = 0;
      int neighbours = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int r = br + dr, c = bc + dc;
          if ((dr == 0 && dc == 0) || r < 0 || r >= grid.rows || c < 0 || c >= grid.columns) continue;
          const BlockRidge& other = out[static_cast<std::size_t>(r) * grid.columns + c];
          if (!other.ridges) continue;
          turn += angleBetween(block.normalAngle, other.normalAngle);
          ++neighbours;
        }
      }
      const double degrees = neighbours > 0 ? turn / neighbours * 180 / std::numbers::pi : 90;
      block.flow = 1 - clampUnit((degrees - kFlowFreeTurn) / (kFlowFullTurn - kFlowFreeTurn));
    }
  }
  return out;
}

// The local quality of a ridge block: its parts combined as a weighted
// geometric mean, so that any one weak part pulls the block down.
double localQuality(const BlockRidge& block) {
  const double contrast = 1 - std::exp(-relativeSwing(block) / kContrastScale);
  const double strength = clampUnit(block.strength / kFullRidgeStrength);
  const auto part = [](double value, double weight) { return std::pow(std::max(value, 1e-3), weight); };
  return part(block.certainty, kCertaintyWeight) * part(strength, kStrengthWeight) *
         part(block.clarity, kClarityWeight) * part(contrast, kContrastWeight) *
         part(block.uniformity, kUniformityWeight) * part(block.flow, kFlowWeight);
}

// Dark areas against the clear background, and which of them are objects:
// an object lying on the plate has an outline where the level falls
// steeply; an uneven background (a gradient, a soft patch) falls gently.
struct DarkAreas {
  std::vector<std::uint8_t> object;  // per block
  bool uneven = false;               // a dark area without an outline
};

DarkAreas darkAreas(const Prepared& p, int w, int h, const AnalysisLimits& limits) {
  const BlockGrid& grid = p.blocks;
  DarkAreas areas;
  areas.object.assign(grid.stats.size(), 0);
  std::vector<double> medians;
  medians.reserve(grid.stats.size());
  for (const BlockStats& s : grid.stats) medians.push_back(s.median);
  const double background = quantile(medians, kBackgroundQuantile);
  std::vector<std::uint8_t> dark(grid.stats.size());
  for (std::size_t i = 0; i < grid.stats.size(); ++i) dark[i] = grid.stats[i].median <= background - limits.objectDarkness;
  if (std::none_of(dark.begin(), dark.end(), [](std::uint8_t d) { return d != 0; })) return areas;

  // Sobel of a fall of g grey levels a pixel reads 8 g.
  const double outline = 8 * kOutlineShare * limits.objectDarkness;
  const float outlineSquared = static_cast<float>(outline * outline);
  std::vector<int> outlinePixels(grid.stats.size());
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const std::size_t at = static_cast<std::size_t>(r) * w + c;
      if (p.gx[at] * p.gx[at] + p.gy[at] * p.gy[at] >= outlineSquared) {
        ++outlinePixels[static_cast<std::size_t>(r / kAnalysisBlockSize) * grid.columns + c / kAnalysisBlockSize];
      }
    }
  }
  // Each 4-connected dark area, with the blocks around it, is judged whole.
  std::vector<int> label(grid.stats.size(), -1);
  for (std::size_t seed = 0; seed < dark.size(); ++seed) {
    if (!dark[seed] || label[seed] >= 0) continue;
    std::vector<std::size_t> members{seed}, stack{seed};
    label[seed] = static_cast<int>(seed);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const int br = static_cast<int>(i) / grid.columns, bc = static_cast<int>(i) % grid.columns;
      const int steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
      for (const auto& step : steps) {
        const int r = br + step[0], c = bc + step[1];
        if (r < 0 || r >= grid.rows || c < 0 || c >= grid.columns) continue;
        const std::size_t j = static_cast<std::size_t>(r) * grid.columns + c;
        if (!dark[j] || label[j] >= 0) continue;
        label[j] = static_cast<int>(seed);
        members.push_back(j);
        stack.push_back(j);
      }
    }
    std::vector<std::uint8_t> counted(grid.stats.size());
    int pixels = 0;
    for (std::size_t i : members) {
      const int br = static_cast<int>(i) / grid.columns, bc = static_cast<int>(i) % grid.columns;
      for (int r = std::max(0, br - 1); r <= std::min(grid.rows - 1, br + 1); ++r) {
        for (int c = std::max(0, bc - 1); c <= std::min(grid.columns - 1, bc + 1); ++c) {
          const std::size_t j = static_cast<std::size_t>(r) * grid.columns + c;
          if (!counted[j]) pixels += outlinePixels[j];
          counted[j] = 1;
        }
      }
    }
    if (pixels >= kMinOutlinePixels) {
      for (std::size_t i : members) areas.object[i] = 1;
    } else {
      areas.uneven = true;
    }
  }
  return areas;
}

// Noise of a finger image, grey levels RMS: along the ridges the level
// hardly changes, so what the second difference along them shows is noise.
// Taken in the ridge blocks whose ridges run along a pixel axis or a
// diagonal, as a robust spread (the median absolute value), so that pores
// and ridge ends do not count.
double noiseAlongRidges(const Prepared& p, int w, int h, const std::vector<BlockRidge>& ridges) {
  const BlockGrid& grid = p.blocks;
  std::vector<double> blockNoise, second;
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      const BlockRidge& block = ridges[static_cast<std::size_t>(br) * grid.columns + bc];
      if (!block.ridges) continue;
      // Along the ridges: a quarter turn from the normal.
      double along = block.normalAngle + std::numbers::pi / 2;
      const double eighth = std::numbers::pi / 4;
      const double nearest = std::round(along / eighth) * eighth;
      if (std::abs(along - nearest) > kNoiseAxisTolerance) continue;
      const int dc = static_cast<int>(std::lround(std::cos(nearest)));
      const int dr = static_cast<int>(std::lround(std::sin(nearest)));
      second.clear();
      const int r0 = std::max(1, br * kAnalysisBlockSize), r1 = std::min(h - 1, (br + 1) * kAnalysisBlockSize);
      const int c0 = std::max(1, bc * kAnalysisBlockSize), c1 = std::min(w - 1, (bc + 1) * kAnalysisBlockSize);
      for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) {
          const auto v = [&](int rr, int cc) { return static_cast<double>(p.repaired[static_cast<std::size_t>(rr) * w + cc]); };
          second.push_back(std::abs(v(r, c) - 0.5 * (v(r - dr, c - dc) + v(r + dr, c + dc))));
        }
      }
      if (second.empty()) continue;
      // The median absolute value of a normal variable is 0.674 of its
      // deviation; the second difference has 1.5 times the variance.
      const auto middle = second.begin() + static_cast<std::ptrdiff_t>(second.size() / 2);
      std::nth_element(second.begin(), middle, second.end());
      blockNoise.push_back(*middle / 0.6745 / std::sqrt(1.5));
    }
  }
  return blockNoise.empty() ? 0 : quantile(blockNoise, 0.5);
}

// Single-capture defect pixels of a finger image: pixels stuck at black or
// white, off the defect lines, that stand apart from every neighbour. A
// ridge reading black has dark neighbours along it.
std::vector<PixelPosition> railedPixels(const GreyImage& image, const std::vector<int>& badRows,
                                        const std::vector<int>& badColumns, int deviation) {
  const int w = image.width, h = image.height;
  std::vector<std::uint8_t> rowBad(static_cast<std::size_t>(h)), columnBad(static_cast<std::size_t>(w));
  for (int r : badRows) rowBad[r] = 1;
  for (int c : badColumns) columnBad[c] = 1;
  std::vector<PixelPosition> found;
  for (int r = 0; r < h; ++r) {
    if (rowBad[r]) continue;
    for (int c = 0; c < w; ++c) {
      const int value = image.pixels[static_cast<std::size_t>(r) * w + c];
      if (columnBad[c] || (value != 0 && value != 255)) continue;
      int neighbours = 0;
      bool apart = true;
      for (int rr = std::max(0, r - 1); rr <= std::min(h - 1, r + 1) && apart; ++rr) {
        if (rowBad[rr]) continue;
        for (int cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc) {
          if (columnBad[cc] || (rr == r && cc == c)) continue;
          ++neighbours;
          if (std::abs(value - image.pixels[static_cast<std::size_t>(rr) * w + cc]) <= deviation) {
            apart = false;
            break;
          }
        }
      }
      if (apart && neighbours >= 3) found.push_back({r, c});
    }
  }
  return found;
}

// What the blocks show: ridges, objects, the covered share, the ridge area,
// and whether the ridges make a finger.
void measureBlocks(const Prepared& p, const std::vector<BlockRidge>& ridges, const DarkAreas& dark,
                   const AnalysisLimits& limits, ImageAnalysis& analysis) {
  analysis.blockColumns = p.blocks.columns;
  analysis.blockRows = p.blocks.rows;
  const std::size_t count = ridges.size();
  analysis.coveredBlocks.assign(count, 0);
  analysis.ridgeBlocks.assign(count, 0);
  std::size_t covered = 0, ridgeCount = 0;
  std::vector<double> swings, periods;
  double sumCos = 0, sumSin = 0;
  for (std::size_t i = 0; i < count; ++i) {
    analysis.ridgeBlocks[i] = ridges[i].ridges ? 1 : 0;
    analysis.coveredBlocks[i] = ridges[i].ridges || dark.object[i] ? 1 : 0;
    covered += analysis.coveredBlocks[i];
    if (!ridges[i].ridges) continue;
    ++ridgeCount;
    swings.push_back(relativeSwing(ridges[i]));
    periods.push_back(ridges[i].period);
    sumCos += std::cos(2 * ridges[i].normalAngle);
    sumSin += std::sin(2 * ridges[i].normalAngle);
  }
  const double blocks = count > 0 ? static_cast<double>(count) : 1;
  analysis.ridgeArea = static_cast<double>(ridgeCount) / blocks;
  analysis.unevenBackground = dark.uneven;
  analysis.contrast = swings.empty() ? 0 : quantile(swings, 0.5);
  if (ridgeCount >= static_cast<std::size_t>(kRegularMinBlocks)) {
    double mean = 0, squares = 0;
    for (double period : periods) mean += period;
    mean /= static_cast<double>(ridgeCount);
    for (double period : periods) squares += (period - mean) * (period - mean);
    const double spread = std::sqrt(squares / static_cast<double>(ridgeCount)) / mean;
    analysis.regularPattern = std::hypot(sumCos, sumSin) / static_cast<double>(ridgeCount) >= kRegularResultant &&
                              spread <= kRegularSpacingSpread;
  }
  const bool someRidges = analysis.ridgeArea >= limits.minFingerPresent;
  // Faint ridges over a small area are what a finger leaves on the surface.
  analysis.residue = someRidges && !analysis.regularPattern && analysis.contrast < limits.minContrast &&
                     analysis.ridgeArea < limits.minCoverage;
  analysis.fingerPresent = someRidges && !analysis.regularPattern && !analysis.residue;
  analysis.coverage = static_cast<double>(covered) / blocks;
}

std::string positionList(const std::vector<PixelPosition>& pixels) {
  std::string detail;
  if (!pixels.empty()) detail = "at (row,column) ";
  for (std::size_t i = 0; i < pixels.size() && i <= kDetailPositions; ++i) {
    if (i == kDetailPositions) {
      detail += ", ...";
      break;
    }
    detail += (i ? ", " : "") + std::string("(") + std::to_string(pixels[i].row) + "," +
              std::to_string(pixels[i].column) + ")";
  }
  return detail;
}

void addDefectChecks(const AnalysisLimits& limits, ImageAnalysis& analysis) {
  using Bound = AnalysisCheck::Bound;
  AnalysisCheck pixels = makeCheck("defect_pixels", "Defect pixels", static_cast<double>(analysis.defectPixels.size()),
                                   Bound::AtMost, limits.maxDefectPixels, "pixels");
  pixels.detail = positionList(analysis.defectPixels);
  analysis.checks.push_back(pixels);
  AnalysisCheck lines = makeCheck("defect_lines", "Defect rows and columns",
                                  static_cast<double>(analysis.defectRows.size() + analysis.defectColumns.size()),
                                  Bound::AtMost, limits.maxDefectLines, "lines");
  lines.detail = lineList("rows", analysis.defectRows);
  if (!analysis.defectColumns.empty()) {
    lines.detail += (lines.detail.empty() ? "" : "; ") + lineList("columns", analysis.defectColumns);
  }
  analysis.checks.push_back(lines);
}

std::string emptySensorDetail(const ImageAnalysis& analysis, const AnalysisLimits& limits) {
  std::string detail = analysis.fingerPresent ? "finger present"
                       : analysis.regularPattern ? "a regular pattern on the sensor"
                       : analysis.residue ? "residue of a print on the surface"
                       : analysis.coverage > limits.maxEmptyCoverage ? "object on the sensor"
                                                                     : "no finger";
  if (analysis.unevenBackground) detail += ", uneven background";
  return detail;
}

void addBlankChecks(const GreyImage& image, const AnalysisLimits& limits, const Prepared& p, const GreyImage* second,
                    ImageAnalysis& analysis) {
  using Bound = AnalysisCheck::Bound;
  std::vector<double> medians;
  for (const BlockStats& s : p.blocks.stats) medians.push_back(s.median);
  analysis.uniformitySpread = medians.empty() ? 0
      : *std::max_element(medians.begin(), medians.end()) - *std::min_element(medians.begin(), medians.end());
  if (second != nullptr) analysis.temporalNoise = temporalNoise(image, *second, analysis);

  AnalysisCheck empty = makeCheck("sensor_empty", "Nothing on the sensor", analysis.coverage * 100, Bound::AtMost,
                                  limits.maxEmptyCoverage * 100, "% covered");
  empty.detail = emptySensorDetail(analysis, limits);
  analysis.checks.push_back(empty);
  analysis.backgroundLevel = quantile(medians, 0.5);
  // A dark empty sensor is an uncalibrated or failing one.
  analysis.checks.push_back(makeCheck("background_level", "Background level", analysis.backgroundLevel,
                                      Bound::AtLeast, limits.minBackgroundLevel, "grey levels"));
  analysis.checks.push_back(makeCheck("uniformity", "Background uniformity", analysis.uniformitySpread, Bound::AtMost,
                                      limits.maxUniformitySpread, "grey levels"));
  addDefectChecks(limits, analysis);
  if (analysis.temporalNoise) {
    analysis.checks.push_back(makeCheck("temporal_noise", "Temporal noise", *analysis.temporalNoise, Bound::AtMost,
                                        limits.maxTemporalNoise, "grey levels RMS"));
  }
}

void addFingerChecks(const GreyImage& image, const Prepared& p, const std::vector<BlockRidge>& ridges,
                     const AnalysisLimits& limits, ImageAnalysis& analysis) {
  using Bound = AnalysisCheck::Bound;
  const int w = image.width;
  const int h = image.height;
  const BlockGrid& grid = p.blocks;

  Histogram fingerLevels{};
  std::uint32_t fingerPixels = 0;
  double coherenceSum = 0;
  int measured = 0, inRange = 0;
  std::vector<double> spacings;
  QualityParts& parts = analysis.qualityParts;
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      const BlockRidge& block = ridges[static_cast<std::size_t>(br) * grid.columns + bc];
      if (!block.ridges) continue;
      ++measured;
      coherenceSum += block.coherence;
      const int rEnd = std::min(h, (br + 1) * kAnalysisBlockSize);
      const int cEnd = std::min(w, (bc + 1) * kAnalysisBlockSize);
      for (int r = br * kAnalysisBlockSize; r < rEnd; ++r) {
        for (int c = bc * kAnalysisBlockSize; c < cEnd; ++c) {
          ++fingerLevels[p.repaired[static_cast<std::size_t>(r) * w + c]];
          ++fingerPixels;
        }
      }
      spacings.push_back(block.period);
      if (block.period >= limits.minRidgeSpacing && block.period <= limits.maxRidgeSpacing) ++inRange;
      parts.certainty += block.certainty;
      parts.strength += clampUnit(block.strength / kFullRidgeStrength);
      parts.clarity += block.clarity;
      parts.contrast += 1 - std::exp(-relativeSwing(block) / kContrastScale);
      parts.uniformity += block.uniformity;
      parts.flow += block.flow;
      // Ridges a finger cannot have count as none.
      parts.local += block.period >= limits.minRidgeSpacing && block.period <= limits.maxRidgeSpacing
                         ? localQuality(block) : 0;
    }
  }
  if (measured > 0) {
    for (double* part : {&parts.certainty, &parts.strength, &parts.clarity, &parts.contrast, &parts.uniformity,
                         &parts.flow, &parts.local}) {
      *part /= measured;
    }
    analysis.coherence = coherenceSum / measured;
    analysis.dynamicRange = histogramQuantile(fingerLevels, fingerPixels, 0.99) -
                            histogramQuantile(fingerLevels, fingerPixels, 0.01);
    analysis.ridgeSpacing = middleMean(spacings);
  }
  parts.area = clampUnit(analysis.ridgeArea / kFullPlacementArea);
  analysis.imageNoise = noiseAlongRidges(p, w, h, ridges);
  parts.noise = 1 / (1 + (analysis.imageNoise / kHalvingNoise) * (analysis.imageNoise / kHalvingNoise));
  if (analysis.fingerPresent) {
    analysis.quality =
        static_cast<int>(std::lround(100 * parts.area * parts.local * std::pow(parts.noise, kNoiseWeight)));
  }

  AnalysisCheck present = makeCheck("finger_present", "Finger present", analysis.ridgeArea * 100, Bound::AtLeast,
                                    limits.minFingerPresent * 100, "% with ridges");
  present.passed = analysis.fingerPresent;
  present.detail = analysis.fingerPresent ? (analysis.contrast < limits.minContrast ? "finger present, low contrast"
                                                                                    : "finger present")
                   : analysis.regularPattern ? "a regular pattern, not a finger"
                   : analysis.residue        ? "faint ridges over a small area: residue of a print"
                                             : "no finger";
  analysis.checks.push_back(present);
  // The area a finger covers is the area that shows its ridges: a smudge or
  // an object is dark but shows none.
  analysis.coverage = analysis.ridgeArea;
  analysis.checks.push_back(makeCheck("coverage", "Area with ridges", analysis.ridgeArea * 100, Bound::AtLeast,
                                      limits.minCoverage * 100, "%"));
  analysis.checks.push_back(makeCheck("contrast", "Ridge contrast", analysis.contrast * 100, Bound::AtLeast,
                                      limits.minContrast * 100, "% of the local level"));
  analysis.checks.push_back(makeCheck("dynamic_range", "Dynamic range", analysis.dynamicRange, Bound::AtLeast,
                                      limits.minDynamicRange, "grey levels"));
  analysis.checks.push_back(makeCheck("coherence", "Ridge clarity (orientation coherence)", analysis.coherence,
                                      Bound::AtLeast, limits.minCoherence, ""));
  analysis.checks.push_back(makeCheck("ridge_spacing", "Ridge spacing", analysis.ridgeSpacing, Bound::Within,
                                      limits.minRidgeSpacing, "pixels", limits.maxRidgeSpacing));
  analysis.checks.push_back(makeCheck("quality", "Quality score", analysis.quality, Bound::AtLeast,
                                      limits.minQuality, "of 100"));
  addDefectChecks(limits, analysis);
  analysis.checks.push_back(makeCheck("image_noise", "Image noise", analysis.imageNoise, Bound::AtMost,
                                      limits.maxImageNoise, "grey levels RMS"));
}

bool usable(const GreyImage& image) { return image.pixels != nullptr && image.width > 0 && image.height > 0; }

enum class Kind { Decide, Blank, Finger };

ImageAnalysis analyse(const GreyImage& image, const AnalysisLimits& limits, const GreyImage* second, Kind kind) {
  ImageAnalysis analysis;
  if (!usable(image)) return analysis;
  analysis.width = image.width;
  analysis.height = image.height;
  Prepared prepared = prepare(image, limits);
  const std::vector<BlockRidge> ridges = blockRidges(prepared, image.width, image.height, limits);
  const DarkAreas dark = darkAreas(prepared, image.width, image.height, limits);
  measureBlocks(prepared, ridges, dark, limits, analysis);
  if (kind == Kind::Decide) kind = analysis.fingerPresent ? Kind::Finger : Kind::Blank;
  if (kind == Kind::Blank) {
    if (second != nullptr && (!usable(*second) || second->width != image.width || second->height != image.height)) {
      second = nullptr;
    }
    analysis.defectRows = std::move(prepared.departingRows);
    analysis.defectColumns = std::move(prepared.departingColumns);
    analysis.defectPixels =
        defectPixels(image, second, analysis.defectRows, analysis.defectColumns, limits.defectPixelDeviation,
                     limits.stuckPixelMargin);
    addBlankChecks(image, limits, prepared, second, analysis);
  } else {
    // Under a finger only what no finger makes is a defect: whole lines and
    // single pixels stuck at black or white.
    analysis.defectRows = prepared.stuckRows;
    analysis.defectColumns = prepared.stuckColumns;
    analysis.defectPixels = railedPixels(image, analysis.defectRows, analysis.defectColumns,
                                         limits.defectPixelDeviation);
    addFingerChecks(image, prepared, ridges, limits, analysis);
  }
  return analysis;
}

std::string number(double value) {
  char text[32];
  if (std::abs(value - std::round(value)) < 1e-9) std::snprintf(text, sizeof text, "%.0f", value);
  else std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string withUnit(const std::string& text, const std::string& unit) { return unit.empty() ? text : text + " " + unit; }

}  // namespace

bool ImageAnalysis::allPassed() const {
  return !checks.empty() && std::all_of(checks.begin(), checks.end(), [](const AnalysisCheck& c) { return c.passed; });
}

const AnalysisCheck* ImageAnalysis::check(const std::string& key) const {
  for (const AnalysisCheck& c : checks) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

std::string formatFigure(const AnalysisCheck& check) { return withUnit(number(check.figure), check.unit); }

std::string formatLimit(const AnalysisCheck& check) {
  switch (check.bound) {
    case AnalysisCheck::Bound::AtMost: return withUnit("at most " + number(check.limit), check.unit);
    case AnalysisCheck::Bound::AtLeast: return withUnit("at least " + number(check.limit), check.unit);
    case AnalysisCheck::Bound::Within: return withUnit(number(check.limit) + "-" + number(check.upperLimit), check.unit);
  }
  return "";
}

ImageAnalysis analyseImage(const GreyImage& image, const AnalysisLimits& limits, const GreyImage* second) {
  return analyse(image, limits, second, Kind::Decide);
}

ImageAnalysis analyseBlankImage(const GreyImage& image, const AnalysisLimits& limits, const GreyImage* second) {
  return analyse(image, limits, second, Kind::Blank);
}

ImageAnalysis analyseFingerImage(const GreyImage& image, const AnalysisLimits& limits) {
  return analyse(image, limits, nullptr, Kind::Finger);
}

std::vector<std::uint8_t> renderOverlay(const GreyImage& image, const ImageAnalysis& analysis) {
  if (!usable(image)) return {};
  const int w = image.width;
  const int h = image.height;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  const auto paint = [&](int r, int c, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (r < 0 || r >= h || c < 0 || c >= w) return;
    std::uint8_t* p = &rgb[(static_cast<std::size_t>(r) * w + c) * 3];
    p[0] = red;
    p[1] = green;
    p[2] = blue;
  };
  const bool sameSize = analysis.width == w && analysis.height == h && analysis.blockColumns > 0;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const int grey = image.pixels[static_cast<std::size_t>(r) * w + c];
      const bool covered = sameSize && analysis.coveredBlocks[static_cast<std::size_t>(r / kAnalysisBlockSize) *
                                                                  analysis.blockColumns + c / kAnalysisBlockSize];
      if (covered) {
        // 60 % of the grey under 40 % of a light blue.
        paint(r, c, static_cast<std::uint8_t>(grey * 6 / 10 + 16), static_cast<std::uint8_t>(grey * 6 / 10 + 64),
              static_cast<std::uint8_t>(grey * 6 / 10 + 102));
      } else {
        paint(r, c, static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(grey));
      }
    }
  }
  if (!sameSize) return rgb;
  for (int r : analysis.defectRows) for (int c = 0; c < w; ++c) paint(r, c, 255, 0, 0);
  for (int c : analysis.defectColumns) for (int r = 0; r < h; ++r) paint(r, c, 255, 0, 0);
  constexpr int kMarkRadius = 4;
  for (const PixelPosition& p : analysis.defectPixels) {
    paint(p.row, p.column, 255, 0, 0);
    for (int d = -kMarkRadius; d <= kMarkRadius; ++d) {
      paint(p.row - kMarkRadius, p.column + d, 255, 0, 0);
      paint(p.row + kMarkRadius, p.column + d, 255, 0, 0);
      paint(p.row + d, p.column - kMarkRadius, 255, 0, 0);
      paint(p.row + d, p.column + kMarkRadius, 255, 0, 0);
    }
  }
  return rgb;
}

SurfaceFinding inspectSurface(const GreyImage& image, const AnalysisLimits& limits) {
  if (!usable(image)) return {};
  const Prepared prepared = prepare(image, limits);
  const std::vector<BlockRidge> ridges = blockRidges(prepared, image.width, image.height, limits);
  const DarkAreas dark = darkAreas(prepared, image.width, image.height, limits);
  ImageAnalysis analysis;
  measureBlocks(prepared, ridges, dark, limits, analysis);
  return {analysis.coverage > limits.maxEmptyCoverage, analysis.unevenBackground};
}

bool objectOnSensor(const GreyImage& image, const AnalysisLimits& limits) {
  return inspectSurface(image, limits).covered;
}

}  // namespace sn
