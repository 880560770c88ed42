/*
 * Builds byte maps of radius around a vertical axis: a column is an angle, a row a height, and a
 * cell keeps the largest horizontal distance splatted there, in units of cellSize. Splats write
 * one level, Downsample fills a level from the next finer one, and Dilate widens what is there.
 * ColumnMax and AngularSpread store derived values in two extra rows under the map, so they must
 * follow the last change to its cells.
 */
#include "kmRendCylinderMap.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The negated comparisons send NaN to lo, and only values strictly between the bounds reach the
// cast, so it cannot overflow.
int32_t TruncClamp(double v, int32_t lo, int32_t hi)
{
  if (!(v > double(lo))) return lo;
  if (!(v < double(hi))) return hi;
  return std::clamp(int32_t(v), lo, hi);
}

} // namespace

bool KmCylRadiusMap::Usable(int32_t level) const
{
  return bytes && level >= 0 && level < kLevels && levels[level].width > 0 && levels[level].height > 0 &&
         levels[level].x >= 0 && levels[level].y >= 0;
}

void KmCylRadiusMap::Splat(const int32_t point[3], const int32_t centre[3], int32_t level)
{
  if (!Usable(level)) return;
  const double dx = double(int64_t(point[0]) - centre[0]), dy = double(int64_t(point[1]) - centre[1]),
               dz = double(int64_t(point[2]) - centre[2]);
  if (dx == 0.0 && dy == 0.0) return;
  const Rect& r = levels[level];
  // Angle zero lies on +y: with width 8, +y lands in column 4, +x in 6, and -y gives 8, which the
  // clamp brings back to 7.
  const int32_t column = TruncClamp((std::atan2(dx, dy) + kPi) / (2.0 * kPi) * r.width, 0, r.width - 1);
  const int32_t row = TruncClamp((dz / heightScale + 0.5) * r.height, 0, r.height - 1);
  const double q = (dx * dx + dy * dy) / (double(cellSize) * double(cellSize));
  uint8_t& b = At(level, column, row);
  // Comparing squares saves the root when the cell cannot grow. The radius is truncated and held
  // in 1..255, so a splat never leaves 0: 0.4 cells becomes 1, 300 becomes 255.
  if (q > double(b) * double(b)) b = uint8_t(TruncClamp(std::sqrt(q), 1, 255));
}

void KmCylRadiusMap::SplatGrid(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level,
                               std::vector<KmAabbI>* marks)
{
  const int32_t mid[3] = {int32_t((int64_t(box.min[0]) + box.max[0]) / 2),
                          int32_t((int64_t(box.min[1]) + box.max[1]) / 2),
                          int32_t((int64_t(box.min[2]) + box.max[2]) / 2)};
  if (n < 2) {
    Splat(mid, centre, level);
    return;
  }
  const double step = double(int64_t(box.max[0]) - box.min[0]) / n;
  const double dx = double(int64_t(mid[0]) - centre[0]), dy = double(int64_t(mid[1]) - centre[1]);
  // The tiny term avoids 0/0 when the box centre lies on the axis; u is then zero and Splat drops
  // the points.
  const double len = std::sqrt(dx * dx + dy * dy) + 1e-18;
  // At right angles to the direction from the axis, so the grid stands upright facing it; n 4 and
  // step 2 give offsets -3, -1, 1, 3.
  const double u[2] = {dy / len, -dx / len};
  const double half = double(n - 1) / 2.0;
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) {
      const double a = (i - half) * step, b = (j - half) * step;
      const int32_t p[3] = {TruncClamp(mid[0] + a * u[0], INT32_MIN, INT32_MAX),
                            TruncClamp(mid[1] + a * u[1], INT32_MIN, INT32_MAX),
                            TruncClamp(mid[2] + b, INT32_MIN, INT32_MAX)};
      Splat(p, centre, level);
      if (marks) {
        const int32_t e = TruncClamp(0.15 * step / 2.0, 0, INT32_MAX);
        marks->push_back({{p[0] - e, p[1] - e, p[2] - e}, {p[0] + e, p[1] + e, p[2] + e}});
      }
    }
}

void KmCylRadiusMap::SplatBoxGrid(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level)
{
  SplatGrid(box, centre, n, level, nullptr);
}

void KmCylRadiusMap::SplatBoxGridDebug(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level,
                                       std::vector<KmAabbI>& marks)
{
  SplatGrid(box, centre, n, level, &marks);
}

void KmCylRadiusMap::Downsample(int32_t level)
{
  if (level < 1 || !Usable(level) || !Usable(level - 1)) return;
  const Rect& r = levels[level];
  const Rect& f = levels[level - 1];
  for (int32_t row = 0; row < r.height; ++row)
    for (int32_t c = 0; c < r.width; ++c) {
      uint8_t m = 0;
      if (f.width == 1 && f.height == 1) {
        m = At(level - 1, 0, 0);
      } else {
        for (int32_t dy = 0; dy < 2; ++dy)
          for (int32_t dx = 0; dx < 2; ++dx) {
            // Past the finer level's end the last row repeats: coarse row 2 over 5 fine rows reads
            // row 4 twice.
            const int32_t fr = std::min(f.height < 2 ? 0 : 2 * row + dy, f.height - 1);
            const int32_t fc = std::min(2 * c + dx, f.width - 1);
            m = std::max(m, At(level - 1, fc, fr));
          }
      }
      At(level, c, row) = m;
    }
}

void KmCylRadiusMap::ColumnMax(int32_t level)
{
  if (!Usable(level)) return;
  const Rect& r = levels[level];
  for (int32_t c = 0; c < r.width; ++c) {
    // An empty column yields 1, not 0.
    uint8_t m = 1;
    for (int32_t row = 0; row < r.height; ++row) m = std::max(m, At(level, c, row));
    At(level, c, r.height) = m;
  }
}

void KmCylRadiusMap::AngularSpread(int32_t level, int32_t maxWidth)
{
  if (!Usable(level)) return;
  int32_t L = level;
  if (level >= 3) {
    L = 3;
  } else {
    // Takes the coarsest level still wide enough, which shortens the window below: with widths 64,
    // 32, 16, 8 and maxWidth 10, level 0 reads level 2. ColumnMax must already have run on the
    // level chosen.
    for (int32_t k = 3; k > level; --k)
      if (Usable(k) && (levels[k].width & ~1) > maxWidth) {
        L = k;
        break;
      }
  }
  if (!Usable(L)) return;
  const Rect& r = levels[level];
  const int32_t wl = levels[L].width, rowL = levels[L].height;
  const int32_t q = wl / 4;
  // The window spans about a quarter turn each side; wl 16 gives q 4 and a step of 20 degrees.
  const double step = (kPi / 2.0) / (q + 0.5);
  for (int32_t c = 0; c < r.width; ++c) {
    const double s = double(c) * wl / r.width;
    const int32_t base = int32_t(s);
    double best = 0.0;
    for (int32_t k = -q; k <= q; ++k) {
      const int32_t col = ((base + k) % wl + wl) % wl;
      best = std::max(best, double(At(L, col, rowL)) * std::cos((k + s - base) * step));
    }
    At(level, c, r.height + 1) = uint8_t(TruncClamp(best, 0, 255));
  }
}

void KmCylRadiusMap::Dilate(int32_t passes, int32_t level)
{
  if (!Usable(level)) return;
  const Rect& r = levels[level];
  // A buffer of its own: the rows below a level hold its derived values, and other levels are not scratch.
  std::vector<uint8_t> scratch(size_t(r.width) * size_t(r.height));
  for (int32_t p = 0; p < passes; ++p) {
    for (int32_t row = 0; row < r.height; ++row)
      for (int32_t c = 0; c < r.width; ++c) {
        uint8_t m = 0;
        for (int32_t dy = -1; dy <= 1; ++dy) {
          const int32_t rr = std::clamp(row + dy, 0, r.height - 1);
          // Columns wrap around the axis, while rows stop at the ends.
          for (int32_t dx = -1; dx <= 1; ++dx) m = std::max(m, At(level, ((c + dx) % r.width + r.width) % r.width, rr));
        }
        scratch[size_t(row) * size_t(r.width) + size_t(c)] = m;
      }
    // Copied back only after the full pass; writing in place would let one large value run along a
    // row within a single pass.
    for (int32_t row = 0; row < r.height; ++row)
      for (int32_t c = 0; c < r.width; ++c) At(level, c, row) = scratch[size_t(row) * size_t(r.width) + size_t(c)];
  }
}
