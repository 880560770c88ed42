/*
 * Cuts an edit region into a grid of overlapping cells, one axis at a time, and does the
 * arithmetic on the phase timings. Compute aligns the region to voxels, widens it by the margins,
 * rounds it to BTs and fills one table of cell ranges per axis; the constructor and Create both
 * end there. The cell queries read only those results, so they mean nothing before Compute has
 * run. A failure is kept as an axis cell count of -1, which CellCount passes on and GetCellBox
 * answers with empty boxes.
 */
#include "KmEffectCacheLayout.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

namespace {

// Regions come from client tool events: anything wider than this on an axis
// is refused before its cells are counted.
constexpr int64_t kMaxRegionExtent = int64_t(1) << 30;

// Rounds towards minus infinity, where plain division rounds towards zero, so a box at negative
// coordinates still grows outwards: -5 over 8 gives -1, and CeilDiv(-5, 8) gives 0. b must be
// positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

bool FitsInt(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

int32_t Clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

int64_t Get(const Box3<int>::Corner& c, int a) { return a == 0 ? c.x : a == 1 ? c.y : c.z; }
void Set(Box3<int>::Corner& c, int a, int64_t v)
{
  (a == 0 ? c.x : a == 1 ? c.y : c.z) = Clamp32(v);
}

} // namespace

EffectCacheLayout::EffectCacheLayout(const int32_t cellSizes[3], int32_t lod, const Box3<int>& region,
                                     const int32_t margins[3], uint8_t neighbour)
{
  EffectCacheMargin m;
  for (int a = 0; a < 3; ++a) m.margin[a] = margins[a];
  m.neighbour = neighbour;
  Box3<int> r = region;
  // The result is dropped, so a failure shows only as a CellCount of -1.
  Compute(cellSizes, lod, r, &m, 1);
}

void EffectCacheLayout::Create(EffectCacheLayout& out, int32_t lod, const Box3<int>& region, const int32_t margins[3],
                               uint8_t neighbour)
{
  int64_t largest = 0;
  for (int a = 0; a < 3; ++a) largest = std::max(largest, Get(region.max, a) - Get(region.min, a));
  // Compute refuses a bad LOD later; the clamp only keeps the shift below defined until then.
  const int32_t shift = std::clamp(lod, 0, 62);
  const int32_t size = (largest >> shift) < 96 ? 32 : 64;
  const int32_t sizes[3] = {size, size, size};
  out = EffectCacheLayout(sizes, lod, region, margins, neighbour);
}

int32_t EffectCacheLayout::Compute(const int32_t cellSizes[3], int32_t lod, Box3<int>& region,
                                   const EffectCacheMargin* records, int32_t count)
{
  auto fail = [this](int axis) {
    for (int a = 0; a < 3; ++a)
      if (axis < 0 || a == axis) mAxis[a].cellCount = -1;
    return -1;
  };
  if (lod < 0 || lod > 26) return fail(-1);
  mLod = lod;
  mVoxelSize = 1 << lod;
  mBtShift = lod + 3;
  mBtSize = 1 << mBtShift;
  for (int a = 0; a < 3; ++a) {
    mCellVoxels[a] = cellSizes[a];
    mCellBts[a] = cellSizes[a] >> 3;
  }
  if (count >= 5 || count < 0) return fail(-1);
  mMarginCount = count == 0 ? 1 : count;
  int64_t total[3] = {0, 0, 0};
  bool anyFlag = false;
  // Runs from the last record to the first, so that mMarginsAfter[i] gets the sum of the records
  // behind i before record i itself is added to the total.
  for (int i = mMarginCount - 1; i >= 0; --i) {
    const EffectCacheMargin r = count == 0 ? EffectCacheMargin{} : records[i];
    mMargins[i] = r;
    for (int a = 0; a < 3; ++a) {
      mMarginsAfter[i][a] = uint8_t(std::clamp<int64_t>(total[a], 0, 255));
      total[a] += int64_t(r.margin[a]) + (r.neighbour ? 1 : 0);
    }
    anyFlag |= r.neighbour != 0;
  }

  const int64_t vs = mVoxelSize, bts = mBtSize;
  Box3<int> aligned = region;
  for (int a = 0; a < 3; ++a) {
    const int64_t lo = Get(region.min, a), hi = Get(region.max, a);
    if (hi <= lo || hi - lo > kMaxRegionExtent || total[a] < 0 || total[a] > kMaxRegionExtent) return fail(a);
    int64_t alo = FloorDiv(lo, vs) * vs, ahi = CeilDiv(hi, vs) * vs;
    if (anyFlag) alo -= vs, ahi += vs;
    const int64_t elo = FloorDiv(alo - total[a] * vs, bts), ehi = CeilDiv(ahi + total[a] * vs, bts);
    // The outermost BT edges are tested in 64 bits before a box is stored, and the caller's region
    // is replaced only once all three axes have passed.
    if (!FitsInt(alo) || !FitsInt(ahi) || !FitsInt(elo * bts) || !FitsInt(ehi * bts)) return fail(a);
    Set(aligned.min, a, alo);
    Set(aligned.max, a, ahi);
  }
  region = aligned;
  mRegion = aligned;

  for (int a = 0; a < 3; ++a) {
    const int64_t lo = Get(mRegion.min, a), hi = Get(mRegion.max, a);
    const int64_t m = CeilDiv(total[a] * vs, bts);
    const int64_t rlo = FloorDiv(lo, bts), rhi = CeilDiv(hi, bts);
    const int64_t elo = FloorDiv(lo - total[a] * vs, bts), ehi = CeilDiv(hi + total[a] * vs, bts);
    Set(mRegionBt.min, a, rlo);
    Set(mRegionBt.max, a, rhi);
    Set(mRegionBtAligned.min, a, rlo * bts);
    Set(mRegionBtAligned.max, a, rhi * bts);
    Set(mExpanded.min, a, lo - total[a] * vs);
    Set(mExpanded.max, a, hi + total[a] * vs);
    Set(mExpandedBt.min, a, elo);
    Set(mExpandedBt.max, a, ehi);
    Set(mExpandedBtAligned.min, a, elo * bts);
    Set(mExpandedBtAligned.max, a, ehi * bts);

    Axis& ax = mAxis[a];
    const int64_t t = ehi - elo, lead = rlo - elo;
    ax.extent = int32_t(t);
    ax.lead = int32_t(lead);
    ax.regionExtent = int32_t(rhi - rlo);
    ax.cellCount = -1;
    const int64_t size = mCellBts[a];
    if (size <= 0) continue;
    int64_t first = 0, n = 0;
    // A cell starts two margins before the end of the previous one, so the inner parts meet
    // without gap or overlap. Region 0..100 at LOD 0 with margin 3 and cells of 8 BTs: the
    // expanded box is BTs -1..13, so t is 14, lead 1 and m 1. Cell 0 covers 0..8 with inner 1..7,
    // cell 1 covers 6..14 with inner 7..14. If 2 * m reaches the cell size, the start cannot
    // advance and the count stays -1 unless the first cell already spans the axis.
    for (int k = 0; k < kMaxCells; ++k) {
      first = k == 0 ? 0 : first + n - 2 * m;
      const int64_t inner = k == 0 ? lead : first + m;
      n = std::min(size, t - first);
      const int64_t innerCount = first + n < t ? n - m - (inner - first) : (rhi - elo) - inner;
      CellRange& c = ax.cells[k];
      c.firstBt = uint16_t(first);
      c.firstInnerBt = uint16_t(inner);
      c.btCount = uint8_t(n);
      c.innerBtCount = uint8_t(innerCount);
      if (first + n == t) {
        ax.cellCount = k + 1;
        break;
      }
    }
  }
  return mAxis[0].cellCount > 0 && mAxis[1].cellCount > 0 && mAxis[2].cellCount > 0 ? 0 : -1;
}

TVector3<int> EffectCacheLayout::CellFromIndex(int32_t i) const
{
  // x runs fastest. The floor of 1 avoids a division by zero on a failed layout. z is not wrapped,
  // so an index past the end gives a cell that GetCellBox answers with empty boxes.
  const int32_t cx = std::max(mAxis[0].cellCount, 1), cy = std::max(mAxis[1].cellCount, 1);
  return TVector3<int>(i % cx, (i / cx) % cy, i / (cx * cy));
}

EffectCacheCell EffectCacheLayout::GetCellBox(const TVector3<int>& cell) const
{
  EffectCacheCell r;
  const int32_t c[3] = {cell.x, cell.y, cell.z};
  for (int a = 0; a < 3; ++a)
    if (c[a] < 0 || c[a] >= mAxis[a].cellCount) return r;
  const int64_t bts = mBtSize;
  for (int a = 0; a < 3; ++a) {
    const CellRange& k = mAxis[a].cells[c[a]];
    const int64_t e = Get(mExpandedBt.min, a) * bts;
    r.firstBt[a] = k.firstBt;
    r.btCount[a] = k.btCount;
    Set(r.load.min, a, int64_t(k.firstBt) * bts + e);
    Set(r.load.max, a, (int64_t(k.firstBt) + k.btCount) * bts + e);
    r.firstInnerBt[a] = k.firstInnerBt;
    r.innerBtCount[a] = k.innerBtCount;
    Set(r.effect.min, a, int64_t(k.firstInnerBt) * bts + e);
    Set(r.effect.max, a, (int64_t(k.firstInnerBt) + k.innerBtCount) * bts + e);
  }
  for (int a = 0; a < 3; ++a) {
    // Cuts the BT-aligned effect box back to the voxel-aligned region: in the example at Compute,
    // cell 1 has effect box 48..104 and requested box 48..100.
    Set(r.requested.min, a, std::max(Get(r.effect.min, a), Get(mRegion.min, a)));
    Set(r.requested.max, a, std::min(Get(r.effect.max, a), Get(mRegion.max, a)));
    if (Get(r.requested.min, a) > Get(r.requested.max, a)) {
      r.requested = Box3<int>(true);
      break;
    }
  }
  return r;
}

int64_t EffectCacheLayout::CellCount() const
{
  if (mAxis[0].cellCount <= 0 || mAxis[1].cellCount <= 0 || mAxis[2].cellCount <= 0) return -1;
  return int64_t(mAxis[0].cellCount) * mAxis[1].cellCount * mAxis[2].cellCount;
}

bool EffectCacheLayout::Accepts(int64_t maxCells) const
{
  const int64_t n = CellCount();
  return n > 0 && n <= maxCells;
}

void EffectCacheTiming::Accumulate(EffectCacheTiming& into, const EffectCacheTiming& from)
{
  into.init += from.init;
  into.load += from.load;
  into.effect += from.effect;
  into.flushModif += from.flushModif;
  into.flushDb += from.flushDb;
}

EffectCacheTiming EffectCacheTiming::Average(const EffectCacheTiming& r, int64_t count)
{
  EffectCacheTiming out;
  if (count == 0) return out;
  out.init = r.init / count;
  out.load = r.load / count;
  out.effect = r.effect / count;
  out.flushModif = r.flushModif / count;
  out.flushDb = r.flushDb / count;
  return out;
}

int64_t EffectCacheTiming::Total(const EffectCacheTiming& r)
{
  return r.init + r.load + r.effect + r.flushModif + r.flushDb;
}

std::string EffectCacheTiming::Format(const EffectCacheTiming& r)
{
  const int64_t total = Total(r);
  // The floor of 1 makes a record without any time print 0.0% instead of dividing by zero.
  const double share = double(std::max<int64_t>(total, 1));
  std::string s;
  const std::pair<const char*, int64_t> items[] = {
    {"init=", r.init}, {"load=", r.load}, {"effect=", r.effect}, {"flushModif=", r.flushModif}, {"flushDb=", r.flushDb}};
  for (const auto& [label, us] : items)
    s += fmt::format("{}{:.2f}ms={:.1f}% ", label, double(us) / 1000.0, 100.0 * double(us) / share);
  s += fmt::format("sum={:.2f}ms\n", double(total) / 1000.0);
  return s;
}
