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
// Rows (columns) either side whose means a row (column) is compared with.
constexpr int kLineNeighbours = 3;
// The clear background is the level this share of the blocks reaches.
constexpr double kBackgroundQuantile = 0.9;
// Ridge spacing: the profile across the ridges runs this far either side of
// a block's centre and averages this far along them.
constexpr int kProfileHalfLength = 18;
constexpr int kProfileHalfWidth = 3;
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

// Blocks showing ridge texture, or darker than the clear background by the
// object darkness: a finger, an object, anything touching the plate.
struct CoveredArea {
  BlockGrid smooth;
  std::vector<std::uint8_t> covered;
  std::vector<std::uint8_t> textured;
  double share = 0;
};

CoveredArea coveredArea(const std::vector<std::uint8_t>& smooth, const GreyImage& image,
                        const AnalysisLimits& limits) {
  CoveredArea area;
  area.smooth = blockStats(smooth.data(), image.width, image.height);
  std::vector<double> medians;
  medians.reserve(area.smooth.stats.size());
  for (const BlockStats& s : area.smooth.stats) medians.push_back(s.median);
  const double background = quantile(medians, kBackgroundQuantile);
  area.covered.resize(area.smooth.stats.size());
  area.textured.resize(area.smooth.stats.size());
  int count = 0;
  for (std::size_t i = 0; i < area.smooth.stats.size(); ++i) {
    const BlockStats& s = area.smooth.stats[i];
    const bool textured = s.upper - s.lower >= limits.textureSpread;
    const bool dark = s.median <= background - limits.objectDarkness;
    area.covered[i] = textured || dark ? 1 : 0;
    area.textured[i] = textured ? 1 : 0;
    count += area.covered[i];
  }
  area.share = area.covered.empty() ? 0 : static_cast<double>(count) / static_cast<double>(area.covered.size());
  return area;
}

// Lines (rows when `rows`, else columns) whose mean departs from the median
// of their neighbours' means by more than the limit.
std::vector<int> defectLines(const GreyImage& image, bool rows, int deviation) {
  const int count = rows ? image.height : image.width;
  const int length = rows ? image.width : image.height;
  std::vector<double> means(static_cast<std::size_t>(count));
  for (int line = 0; line < count; ++line) {
    std::uint64_t sum = 0;
    for (int i = 0; i < length; ++i) {
      const int r = rows ? line : i;
      const int c = rows ? i : line;
      sum += image.pixels[static_cast<std::size_t>(r) * image.width + c];
    }
    means[line] = static_cast<double>(sum) / length;
  }
  std::vector<int> found;
  for (int line = 0; line < count; ++line) {
    std::vector<double> neighbours;
    for (int d = -kLineNeighbours; d <= kLineNeighbours; ++d) {
      if (d != 0 && line + d >= 0 && line + d < count) neighbours.push_back(means[line + d]);
    }
    if (neighbours.empty()) continue;
    std::sort(neighbours.begin(), neighbours.end());
    const std::size_t n = neighbours.size();
    // Of an even count the nearer of the two middle means: beside a pair of
    // dead rows half the neighbours are dead, and the row itself is sound.
    const double departure = n % 2 ? std::abs(means[line] - neighbours[n / 2])
                                   : std::min(std::abs(means[line] - neighbours[n / 2 - 1]),
                                              std::abs(means[line] - neighbours[n / 2]));
    if (departure > deviation) found.push_back(line);
  }
  return found;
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

struct Orientation {
  double coherence = 0;
  double normalAngle = 0;  // direction across the ridges, radians, (column, row) axes
};

// Structure tensor of the smoothed image's gradients over each block.
std::vector<Orientation> blockOrientations(const std::vector<std::uint8_t>& smooth, int w, int h,
                                           const BlockGrid& grid) {
  std::vector<Orientation> out(grid.stats.size());
  for (int br = 0; br < grid.rows; ++br) {
    for (int bc = 0; bc < grid.columns; ++bc) {
      double gxx = 0, gyy = 0, gxy = 0;
      const int rEnd = std::min(h - 1, (br + 1) * kAnalysisBlockSize);
      const int cEnd = std::min(w - 1, (bc + 1) * kAnalysisBlockSize);
      for (int r = std::max(1, br * kAnalysisBlockSize); r < rEnd; ++r) {
        for (int c = std::max(1, bc * kAnalysisBlockSize); c < cEnd; ++c) {
          const auto p = [&](int rr, int cc) { return static_cast<double>(smooth[static_cast<std::size_t>(rr) * w + cc]); };
          const double gx = (p(r - 1, c + 1) + 2 * p(r, c + 1) + p(r + 1, c + 1)) -
                            (p(r - 1, c - 1) + 2 * p(r, c - 1) + p(r + 1, c - 1));
          const double gy = (p(r + 1, c - 1) + 2 * p(r + 1, c) + p(r + 1, c + 1)) -
                            (p(r - 1, c - 1) + 2 * p(r - 1, c) + p(r - 1, c + 1));
          gxx += gx * gx;
          gyy += gy * gy;
          gxy += gx * gy;
        }
      }
      Orientation& o = out[static_cast<std::size_t>(br) * grid.columns + bc];
      const double energy = gxx + gyy;
      if (energy > 0) {
        o.coherence = std::sqrt((gxx - gyy) * (gxx - gyy) + 4 * gxy * gxy) / energy;
        o.normalAngle = 0.5 * std::atan2(2 * gxy, gxx - gyy);
      }
    }
  }
  return out;
}

// Mean distance between the ridges along the profile across them through a
// block's centre: the places where the profile falls from a valley (above
// its mean by the hysteresis) into a ridge (below it by as much). nullopt
// when fewer than two ridges show, as at a single edge of an object.
std::optional<double> ridgeSpacing(const std::vector<std::uint8_t>& smooth, int w, int h, double centreRow,
                                   double centreColumn, double normalAngle, double hysteresis) {
  const double nc = std::cos(normalAngle), nr = std::sin(normalAngle);
  std::array<double, 2 * kProfileHalfLength + 1> profile{};
  double mean = 0;
  for (int t = -kProfileHalfLength; t <= kProfileHalfLength; ++t) {
    double sum = 0;
    int n = 0;
    for (int s = -kProfileHalfWidth; s <= kProfileHalfWidth; ++s) {
      const long r = std::lround(centreRow + t * nr + s * nc);
      const long c = std::lround(centreColumn + t * nc - s * nr);
      if (r < 0 || r >= h || c < 0 || c >= w) continue;
      sum += smooth[static_cast<std::size_t>(r) * w + static_cast<std::size_t>(c)];
      ++n;
    }
    if (n == 0) return std::nullopt;
    profile[t + kProfileHalfLength] = sum / n;
    mean += sum / n;
  }
  mean /= static_cast<double>(profile.size());
  enum class Side { Unknown, Valley, Ridge } side = Side::Unknown;
  std::vector<int> ridgeStarts;
  for (std::size_t i = 0; i < profile.size(); ++i) {
    if (profile[i] > mean + hysteresis) {
      side = Side::Valley;
    } else if (profile[i] < mean - hysteresis && side != Side::Ridge) {
      if (side == Side::Valley) ridgeStarts.push_back(static_cast<int>(i));
      side = Side::Ridge;
    }
  }
  if (ridgeStarts.size() < 2) return std::nullopt;
  return static_cast<double>(ridgeStarts.back() - ridgeStarts.front()) / static_cast<double>(ridgeStarts.size() - 1);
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

// The image smoothed after its defect lines were repaired: what the area
// checks look at.
struct Prepared {
  std::vector<int> defectRows;
  std::vector<int> defectColumns;
  std::vector<std::uint8_t> smooth;
};

Prepared prepare(const GreyImage& image, const AnalysisLimits& limits) {
  Prepared prepared;
  prepared.defectRows = defectLines(image, true, limits.defectLineDeviation);
  prepared.defectColumns = defectLines(image, false, limits.defectLineDeviation);
  const std::vector<std::uint8_t> repaired = repairedLines(image, prepared.defectRows, prepared.defectColumns);
  prepared.smooth = smoothed({repaired.data(), image.width, image.height});
  return prepared;
}

// What each block shows of ridges: its orientation and, where it is textured
// and oriented, the spacing of its ridges.
struct BlockRidges {
  Orientation orientation;
  std::optional<double> spacing;
};

std::vector<BlockRidges> blockRidges(const std::vector<std::uint8_t>& smooth, int w, int h, const CoveredArea& area,
                                     const AnalysisLimits& limits) {
  const std::vector<Orientation> orientations = blockOrientations(smooth, w, h, area.smooth);
  std::vector<BlockRidges> out(orientations.size());
  const double hysteresis = std::max(2.0, limits.textureSpread / 4.0);
  for (int br = 0; br < area.smooth.rows; ++br) {
    for (int bc = 0; bc < area.smooth.columns; ++bc) {
      const std::size_t i = static_cast<std::size_t>(br) * area.smooth.columns + bc;
      out[i].orientation = orientations[i];
      if (!area.textured[i] || orientations[i].coherence < limits.spacingMinCoherence) continue;
      const double centreRow = (br * kAnalysisBlockSize + std::min(h, (br + 1) * kAnalysisBlockSize) - 1) / 2.0;
      const double centreColumn = (bc * kAnalysisBlockSize + std::min(w, (bc + 1) * kAnalysisBlockSize) - 1) / 2.0;
      out[i].spacing = ridgeSpacing(smooth, w, h, centreRow, centreColumn, orientations[i].normalAngle, hysteresis);
    }
  }
  return out;
}

void measureCovered(const CoveredArea& area, const std::vector<BlockRidges>& ridges, const AnalysisLimits& limits,
                    ImageAnalysis& analysis) {
  analysis.blockColumns = area.smooth.columns;
  analysis.blockRows = area.smooth.rows;
  analysis.coveredBlocks = area.covered;
  analysis.coverage = area.share;
  // A finger shows ridges: repeated dark lines a ridge spacing apart. The
  // edge of an object or a patch is a single line and does not count.
  std::size_t ridgeBlocks = 0;
  for (const BlockRidges& block : ridges) ridgeBlocks += block.spacing ? 1 : 0;
  analysis.ridgeArea = ridges.empty() ? 0 : static_cast<double>(ridgeBlocks) / static_cast<double>(ridges.size());
  analysis.fingerPresent = analysis.ridgeArea >= limits.minFingerPresent;
}

void addBlankChecks(const GreyImage& image, const AnalysisLimits& limits, const CoveredArea& area,
                    const GreyImage* second, ImageAnalysis& analysis) {
  using Bound = AnalysisCheck::Bound;
  std::vector<double> medians;
  for (const BlockStats& s : area.smooth.stats) medians.push_back(s.median);
  analysis.uniformitySpread = medians.empty() ? 0
      : *std::max_element(medians.begin(), medians.end()) - *std::min_element(medians.begin(), medians.end());
  if (second != nullptr) analysis.temporalNoise = temporalNoise(image, *second, analysis);

  AnalysisCheck empty = makeCheck("sensor_empty", "Nothing on the sensor", area.share * 100, Bound::AtMost,
                                  limits.maxEmptyCoverage * 100, "% covered");
  empty.detail = analysis.fingerPresent ? "finger present" : area.share > limits.maxEmptyCoverage ? "object on the sensor" : "no finger";
  analysis.checks.push_back(empty);
  analysis.backgroundLevel = quantile(medians, 0.5);
  // A dark empty sensor is an uncalibrated or failing one.
  analysis.checks.push_back(makeCheck("background_level", "Background level", analysis.backgroundLevel,
                                      Bound::AtLeast, limits.minBackgroundLevel, "grey levels"));
  analysis.checks.push_back(makeCheck("uniformity", "Background uniformity", analysis.uniformitySpread, Bound::AtMost,
                                      limits.maxUniformitySpread, "grey levels"));
  AnalysisCheck pixels = makeCheck("defect_pixels", "Defect pixels", static_cast<double>(analysis.defectPixels.size()),
                                   Bound::AtMost, limits.maxDefectPixels, "pixels");
  if (!analysis.defectPixels.empty()) pixels.detail = "at (row,column) ";
  for (std::size_t i = 0; i < analysis.defectPixels.size() && i <= kDetailPositions; ++i) {
    if (i == kDetailPositions) {
      pixels.detail += ", ...";
      break;
    }
    const PixelPosition& p = analysis.defectPixels[i];
    pixels.detail += (i ? ", " : "") + std::string("(") + std::to_string(p.row) + "," + std::to_string(p.column) + ")";
  }
  analysis.checks.push_back(pixels);
  AnalysisCheck lines = makeCheck("defect_lines", "Defect rows and columns",
                                  static_cast<double>(analysis.defectRows.size() + analysis.defectColumns.size()),
                                  Bound::AtMost, limits.maxDefectLines, "lines");
  lines.detail = lineList("rows", analysis.defectRows);
  if (!analysis.defectColumns.empty()) {
    lines.detail += (lines.detail.empty() ? "" : "; ") + lineList("columns", analysis.defectColumns);
  }
  analysis.checks.push_back(lines);
  if (analysis.temporalNoise) {
    analysis.checks.push_back(makeCheck("temporal_noise", "Temporal noise", *analysis.temporalNoise, Bound::AtMost,
                                        limits.maxTemporalNoise, "grey levels RMS"));
  }
}

void addFingerChecks(const GreyImage& image, const std::vector<BlockRidges>& ridges, const AnalysisLimits& limits,
                     const CoveredArea& area, ImageAnalysis& analysis) {
  using Bound = AnalysisCheck::Bound;
  const int w = image.width;
  const int h = image.height;
  const BlockGrid raw = blockStats(image.pixels, w, h);

  Histogram fingerLevels{};
  std::uint32_t fingerPixels = 0;
  double contrastSum = 0, coherenceSum = 0;
  int blocks = 0, measured = 0, inRange = 0;
  std::vector<double> spacings;
  for (int br = 0; br < area.smooth.rows; ++br) {
    for (int bc = 0; bc < area.smooth.columns; ++bc) {
      const std::size_t i = static_cast<std::size_t>(br) * area.smooth.columns + bc;
      if (!area.covered[i]) continue;
      ++blocks;
      contrastSum += raw.stats[i].upper - raw.stats[i].lower;
      coherenceSum += ridges[i].orientation.coherence;
      const int rEnd = std::min(h, (br + 1) * kAnalysisBlockSize);
      const int cEnd = std::min(w, (bc + 1) * kAnalysisBlockSize);
      for (int r = br * kAnalysisBlockSize; r < rEnd; ++r) {
        for (int c = bc * kAnalysisBlockSize; c < cEnd; ++c) {
          ++fingerLevels[image.pixels[static_cast<std::size_t>(r) * w + c]];
          ++fingerPixels;
        }
      }
      if (const std::optional<double> spacing = ridges[i].spacing) {
        spacings.push_back(*spacing);
        ++measured;
        if (*spacing >= limits.minRidgeSpacing && *spacing <= limits.maxRidgeSpacing) ++inRange;
      }
    }
  }
  if (blocks > 0) {
    analysis.contrast = contrastSum / blocks;
    analysis.coherence = coherenceSum / blocks;
    analysis.dynamicRange = histogramQuantile(fingerLevels, fingerPixels, 0.99) -
                            histogramQuantile(fingerLevels, fingerPixels, 0.01);
    analysis.ridgeSpacing = middleMean(spacings);
  }
  if (analysis.fingerPresent) {
    // The system's own score: coverage, contrast, dynamic range, ridge
    // clarity and spacing, each brought to 0..1 where a good print reaches 1.
    const double spacingShare = measured > 0 ? static_cast<double>(inRange) / measured : 0;
    const double score = 25 * clampUnit(analysis.coverage / 0.6) + 20 * clampUnit(analysis.contrast / 60) +
                         15 * clampUnit(analysis.dynamicRange / 150) +
                         25 * clampUnit((analysis.coherence - 0.3) / 0.6) + 15 * spacingShare;
    analysis.quality = static_cast<int>(std::lround(score));
  }

  AnalysisCheck present = makeCheck("finger_present", "Finger present", analysis.ridgeArea * 100, Bound::AtLeast,
                                    limits.minFingerPresent * 100, "% with ridges");
  present.detail = analysis.fingerPresent ? "finger present" : "no finger";
  analysis.checks.push_back(present);
  analysis.checks.push_back(makeCheck("coverage", "Area covered", area.share * 100, Bound::AtLeast,
                                      limits.minCoverage * 100, "%"));
  analysis.checks.push_back(makeCheck("contrast", "Ridge contrast", analysis.contrast, Bound::AtLeast,
                                      limits.minContrast, "grey levels"));
  analysis.checks.push_back(makeCheck("dynamic_range", "Dynamic range", analysis.dynamicRange, Bound::AtLeast,
                                      limits.minDynamicRange, "grey levels"));
  analysis.checks.push_back(makeCheck("coherence", "Ridge clarity (orientation coherence)", analysis.coherence,
                                      Bound::AtLeast, limits.minCoherence, ""));
  analysis.checks.push_back(makeCheck("ridge_spacing", "Ridge spacing", analysis.ridgeSpacing, Bound::Within,
                                      limits.minRidgeSpacing, "pixels", limits.maxRidgeSpacing));
  analysis.checks.push_back(makeCheck("quality", "Quality score", analysis.quality, Bound::AtLeast,
                                      limits.minQuality, "of 100"));
}

bool usable(const GreyImage& image) { return image.pixels != nullptr && image.width > 0 && image.height > 0; }

enum class Kind { Decide, Blank, Finger };

ImageAnalysis analyse(const GreyImage& image, const AnalysisLimits& limits, const GreyImage* second, Kind kind) {
  ImageAnalysis analysis;
  if (!usable(image)) return analysis;
  analysis.width = image.width;
  analysis.height = image.height;
  Prepared prepared = prepare(image, limits);
  const std::vector<std::uint8_t>& smooth = prepared.smooth;
  const CoveredArea area = coveredArea(smooth, image, limits);
  const std::vector<BlockRidges> ridges = blockRidges(smooth, image.width, image.height, area, limits);
  measureCovered(area, ridges, limits, analysis);
  if (kind == Kind::Decide) kind = analysis.fingerPresent ? Kind::Finger : Kind::Blank;
  if (kind == Kind::Blank) {
    if (second != nullptr && (!usable(*second) || second->width != image.width || second->height != image.height)) {
      second = nullptr;
    }
    analysis.defectRows = std::move(prepared.defectRows);
    analysis.defectColumns = std::move(prepared.defectColumns);
    analysis.defectPixels =
        defectPixels(image, second, analysis.defectRows, analysis.defectColumns, limits.defectPixelDeviation,
                     limits.stuckPixelMargin);
    addBlankChecks(image, limits, area, second, analysis);
  } else {
    addFingerChecks(image, ridges, limits, area, analysis);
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

bool objectOnSensor(const GreyImage& image, const AnalysisLimits& limits) {
  if (!usable(image)) return false;
  return coveredArea(prepare(image, limits).smooth, image, limits).share > limits.maxEmptyCoverage;
}

}  // namespace sn
