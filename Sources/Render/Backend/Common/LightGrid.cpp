/*
 * Packs point lights into hashed 8-unit cells and tests single lights against a box. Build turns
 * each light's extent into a cell range, collects its coarse and fine buckets, and then writes the
 * fine tables, the coarse words with their index buffer and, last, the header. Lights in no coarse
 * bucket are listed at the end of the index buffer. The tables hold indices into `lights`, so they
 * match it only until that vector changes. AddLightIfTouching reads `lights` alone and keeps its
 * progress in the caller's query.
 */
#include "Render/Backend/Common/LightGrid.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ke::render {

int32_t LightGridCell(float coordinate) noexcept
{
  // Floor rather than truncation keeps the cells on both sides of zero apart: -4 gives -1 and 4
  // gives 0. The tests below are negated so that NaN, which fails every comparison, returns early
  // instead of reaching the integer cast.
  const float cell = std::floor(coordinate * 0.125f);
  // Far-away or non-finite coordinates clamp to the hash's own range.
  if (!(cell > -1048576.0f)) return -1048576;
  if (!(cell < 1048575.0f)) return 1048575;
  return int32_t(cell);
}

uint32_t LightGridCellHash(int32_t x, int32_t y, int32_t z) noexcept
{
  // The offset 0x100000 is 1048576, which moves the lowest cell to 0. The products are unsigned,
  // so they wrap by definition.
  const uint32_t h = ((uint32_t(x) + 0x100000u) * 73856093u) ^ ((uint32_t(y) + 0x100000u) * 19349663u) ^
                     ((uint32_t(z) + 0x100000u) * 83492791u);
  return h & 0xFFFFu;
}

namespace {

struct CellRange
{
  int32_t lo[3];
  int32_t hi[3];
  uint64_t Cells() const noexcept
  {
    // An axis spans at most 2^21 cells after clamping, so the product is at most 2^63 and fits.
    uint64_t n = 1;
    for (int a = 0; a < 3; ++a) n *= uint64_t(int64_t(hi[a]) - lo[a] + 1);
    return n;
  }
};

CellRange RangeOf(const PointLight& l) noexcept
{
  CellRange r;
  for (int a = 0; a < 3; ++a) {
    r.lo[a] = LightGridCell(l.position[a] - l.radius);
    r.hi[a] = LightGridCell(l.position[a] + l.radius);
    if (r.hi[a] < r.lo[a]) std::swap(r.lo[a], r.hi[a]); // a negative radius
  }
  return r;
}

bool SameFloat(float a, float b) noexcept { return a == b; } // NaN compares unequal

} // namespace

bool LightGrid::SameLight(const PointLight& a, const PointLight& b) noexcept
{
  for (int i = 0; i < 3; ++i)
    if (!SameFloat(a.position[i], b.position[i]) || !SameFloat(a.colour[i], b.colour[i])) return false;
  return SameFloat(a.radius, b.radius) && SameFloat(a.inner, b.inner) && SameFloat(a.falloff, b.falloff) &&
         a.shadowIndex == b.shadowIndex;
}

bool LightGrid::Touches(const PointLight& light, const float boxMin[3], const float boxMax[3]) noexcept
{
  float distance = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float c = light.position[a];
    // The gap between the centre and the box on this axis, 0 when inside. For a box from 0 to 10
    // and a centre at 13 the gap is 3: radius 3 fails as 9 > 9 is false, radius 4 passes.
    const float d = std::max({boxMin[a] - c, c - boxMax[a], 0.0f});
    distance += d * d;
  }
  return light.radius * light.radius > distance;
}

void LightGrid::AddLightIfTouching(LightQuery& query, uint32_t index) const noexcept
{
  if (query.overflow || index >= lights.size()) return;
  // A light can be met through several cells. It is stamped before the test, so a rejected one
  // isn't tested again either. This needs a fresh stamp value per query; without a stamp array,
  // duplicates are not filtered.
  if (query.stamps) {
    if (query.stamps[index] == query.stamp) return;
    query.stamps[index] = query.stamp;
  }
  if (!Touches(lights[index], query.boxMin, query.boxMax)) return;
  // The 33rd touching light sets the flag; the 32 already stored stay.
  if (query.used >= kMaxObjectLights) {
    query.overflow = 1;
    return;
  }
  const uint32_t slot = query.used++;
  uint32_t& word = query.slots[slot / 2];
  const uint32_t shift = 16 * (slot & 1);
  word = (word & ~(0xFFFFu << shift)) | (uint32_t(index & 0xFFFFu) << shift);
}

void LightGrid::SetIndexEntry(uint32_t k, uint16_t light) noexcept
{
  // Two entries share a word: entry 7 is the high half of word 3. Only that half is cleared, so
  // its neighbour survives.
  uint32_t& word = lightIndices[k / 2];
  const uint32_t shift = 16 * (k & 1);
  word = (word & ~(0xFFFFu << shift)) | (uint32_t(light) << shift);
}

void LightGrid::Build()
{
  coarseBuckets.fill(0);
  lightIndices.fill(0);
  header.fill(0);
  fineStart.assign(kLightGridFineBuckets + 1, 0);
  fineLights.clear();
  largeLights.clear();
  globalLights.clear();
  const size_t n = lights.size();
  // Light indices are 16-bit and every global light needs an index-buffer entry.
  if (n == 0 || n > kLightGridIndexCapacity) return;

  // The stamps persist between builds, so they are set up only when the sizes don't match.
  if (mCoarseStamp.size() != kLightGridCoarseBuckets || mFineStamp.size() != kLightGridFineBuckets) {
    mCoarseStamp.assign(kLightGridCoarseBuckets, 0);
    mFineStamp.assign(kLightGridFineBuckets, 0);
    mStamp = 0;
  }
  mCoarse.clear();
  mFine.clear();
  mCoarseOffset.assign(n + 1, 0);
  mFineOffset.assign(n + 1, 0);
  mGlobal.assign(n, 0);

  for (size_t i = 0; i < n; ++i) {
    mCoarseOffset[i] = uint32_t(mCoarse.size());
    mFineOffset[i] = uint32_t(mFine.size());
    const CellRange r = RangeOf(lights[i]);
    // Both offsets are recorded before this skip, so a large light has an empty entry range. A
    // range of 4 x 4 x 4 = 64 cells still goes into buckets.
    if (r.Cells() > kLightGridMaxCellsPerLight) {
      mGlobal[i] = 1;
      largeLights.push_back(uint16_t(i));
      continue;
    }
    // A new stamp per light lets two cells that share a bucket add the light once. 0 is the
    // cleared value, so on wrap-around the arrays are reset and counting resumes at 1.
    if (++mStamp == 0) {
      std::fill(mCoarseStamp.begin(), mCoarseStamp.end(), 0);
      std::fill(mFineStamp.begin(), mFineStamp.end(), 0);
      mStamp = 1;
    }
    for (int32_t z = r.lo[2]; z <= r.hi[2]; ++z)
      for (int32_t y = r.lo[1]; y <= r.hi[1]; ++y)
        for (int32_t x = r.lo[0]; x <= r.hi[0]; ++x) {
          const uint32_t h = LightGridCellHash(x, y, z);
          const uint32_t coarse = h & (kLightGridCoarseBuckets - 1), fine = h & (kLightGridFineBuckets - 1);
          if (mCoarseStamp[coarse] != mStamp) {
            mCoarseStamp[coarse] = mStamp;
            mCoarse.push_back(uint16_t(coarse));
          }
          if (mFineStamp[fine] != mStamp) {
            mFineStamp[fine] = mStamp;
            mFine.push_back(uint16_t(fine));
          }
        }
  }
  mCoarseOffset[n] = uint32_t(mCoarse.size());
  mFineOffset[n] = uint32_t(mFine.size());

  // Fine tables by counting sort, lights in order.
  mFineCount.assign(kLightGridFineBuckets + 1, 0);
  for (uint16_t b : mFine) ++mFineCount[b];
  uint32_t running = 0;
  for (uint32_t b = 0; b < kLightGridFineBuckets; ++b) {
    fineStart[b] = running;
    running += mFineCount[b];
  }
  fineStart[kLightGridFineBuckets] = running;
  fineLights.assign(running, 0);
  // The counts are no longer needed, so the array now serves as each bucket's write position.
  std::copy(fineStart.begin(), fineStart.end() - 1, mFineCount.begin());
  for (size_t i = 0; i < n; ++i)
    for (uint32_t e = mFineOffset[i]; e < mFineOffset[i + 1]; ++e) fineLights[mFineCount[mFine[e]]++] = uint16_t(i);

  // The index buffer holds 8192 entries: move the lights with the most coarse entries out
  // of the buckets until the coarse entries and the global lights fit.
  globalLights = largeLights;
  uint64_t total = mCoarse.size() + globalLights.size();
  if (total > kLightGridIndexCapacity) {
    std::vector<uint16_t> order;
    for (size_t i = 0; i < n; ++i)
      if (mCoarseOffset[i + 1] > mCoarseOffset[i]) order.push_back(uint16_t(i));
    auto entries = [&](uint16_t i) { return mCoarseOffset[i + 1] - mCoarseOffset[i]; };
    // Largest first, so few lights have to move; ties keep light order.
    std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) { return entries(a) > entries(b); });
    for (uint16_t i : order) {
      if (total <= kLightGridIndexCapacity) break;
      mGlobal[i] = 1;
      globalLights.push_back(i);
      // The light's bucket entries go and one global entry comes: moving a light with 20 entries
      // frees 19.
      total = total - entries(i) + 1;
    }
    if (total > kLightGridIndexCapacity) return;
  }

  std::array<uint32_t, kLightGridCoarseBuckets> count{};
  for (size_t i = 0; i < n; ++i)
    if (!mGlobal[i])
      for (uint32_t e = mCoarseOffset[i]; e < mCoarseOffset[i + 1]; ++e) ++count[mCoarse[e]];
  std::array<uint32_t, kLightGridCoarseBuckets> next{};
  running = 0;
  for (uint32_t b = 0; b < kLightGridCoarseBuckets; ++b) {
    // A count of 3 starting at entry 100 packs to 3 * 65536 + 100 = 196708. Both halves fit in 16
    // bits because the entries total at most 8192.
    coarseBuckets[b] = count[b] << 16 | running;
    next[b] = running;
    running += count[b];
  }
  for (size_t i = 0; i < n; ++i)
    if (!mGlobal[i])
      for (uint32_t e = mCoarseOffset[i]; e < mCoarseOffset[i + 1]; ++e) SetIndexEntry(next[mCoarse[e]]++, uint16_t(i));
  // `running` now stands just past the last coarse entry, which is where the global lights begin.
  for (size_t g = 0; g < globalLights.size(); ++g) SetIndexEntry(running + uint32_t(g), globalLights[g]);
  // Written last; the early returns leave the header zero, so its valid field stays 0.
  header = {1, running, uint32_t(globalLights.size()), 0};
}

} // namespace ke::render
