/*
 * Calculates ambient occlusion for surface voxels and stores it in the head's 8-bit AO layer.
 * SurfacePass walks the surface mask and writes an openness from 1 to 255 into a helper layer,
 * BlurAndStore smooths that and stores its inverse, and DownsampleAO averages the result into
 * coarser levels. Both passes read blocks through one sliding window of 4x4x4 slots around
 * mOrigin. A slot or cached sample counts only while its stamp equals mGeneration, so moving the
 * window, or changing what it holds, must go with a new generation. CalcAO sets up the context and
 * runs the steps in order.
 */
#include "kmVolumeAOGen.h"
#include "KmBoxI.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmVolumePlotterHead.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/Direction15.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;
using ke::database::MortonIndex;

namespace {

constexpr int32_t kAuxBase = _KmVPlotterHead::kAuxSlotBase;
// Paired by index with kHelperTypes. The names are also the search key by which a later call finds
// the layers again.
const char* const kHelperNames[2] = {"aogen0", "aogen1"};
constexpr uint32_t kHelperTypes[2] = {29, 0};

// Built before main, read-only after: parallel calls share it without a race.
const std::array<float, 27> kBlur = [] {
  std::array<float, 27> w{};
  for (int c = -1; c <= 1; ++c)
    for (int b = -1; b <= 1; ++b)
      for (int a = -1; a <= 1; ++a)
        w[size_t((a + 1) + 3 * (b + 1) + 9 * (c + 1))] = 1.0f / (1.0f + std::sqrt(float(a * a + b * b + c * c)));
  return w;
}();

// The shift rounds down for negative values too: -1 gives -1, where a division would give 0 and
// put the position in the wrong block.
int32_t FloorDiv8(int32_t v) { return v >> 3; }

uint32_t PopCount8(uint8_t v) { return uint32_t(__builtin_popcount(v)); }

// Null for a missing level or block. The mask is obtained through h, so the caller must keep h
// unchanged while it uses the pointer.
const uint8_t* ReadMask(const LayerLod* lod, const BtKey& key, ke::database::ReadBtHandle& h)
{
  if (!lod) return nullptr;
  lod->GetBt(h, key);
  return h.Exists() ? h.GetMask() : nullptr;
}

// An iteration box of a layer's bit grid (cell factor f per axis) from a finest-voxel region, on the BT grid.
Box3<int> IterationBox(const Box3<int>& region, const LayerLod& lod, int32_t f)
{
  auto scale = [f](int32_t v) {
    // Multiplied in 64 bits and clamped, because a region that reaches the int limits would
    // overflow when doubled.
    const int64_t s = int64_t(v) * f;
    return int32_t(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
  };
  Box3<int> b;
  b.min = {scale(region.min.x), scale(region.min.y), scale(region.min.z)};
  b.max = {scale(region.max.x), scale(region.max.y), scale(region.max.z)};
  KmBoxIAlign(b, uint64_t(1) << std::min<uint32_t>(lod.GetBtEdgeExponent(), 62));
  return b;
}

// Byte of an 8-bit layer's BT at the position (0..3 per axis) inside it.
uint32_t Byte8(int32_t x, int32_t y, int32_t z) { return MortonIndex(uint32_t(x), uint32_t(y), uint32_t(z)); }

float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

} // namespace

const float* _AOGen::BlurWeights() { return kBlur.data(); }

void _AOGen::BuildShellKernel(float out[7][7][7], int32_t radius)
{
  const int32_t r = radius == 2 ? 2 : 3;
  const float sphere = r == 3 ? 2.8f : 1.9f;
  for (int z = 0; z < 7; ++z)
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) out[z][y][x] = 0.0f;
  for (int z = -r; z <= r; ++z)
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x) {
        const int32_t o[3] = {x, y, z};
        const float d = std::sqrt(float(x * x + y * y + z * z));
        if (d <= sphere) continue;
        bool edge = false;
        for (int a = 0; a < 3 && !edge; ++a) {
          if (!o[a]) continue;
          int32_t w[3] = {o[0], o[1], o[2]};
          w[a] = o[a] > 0 ? o[a] - 1 : o[a] + 1;
          edge = std::sqrt(float(w[0] * w[0] + w[1] * w[1] + w[2] * w[2])) <= sphere;
        }
        if (edge) out[z + 3][y + 3][x + 3] = 1.0f / d;
      }
}

// With full false only the origin and region are reset. A full start wipes everything, including
// the head pointer and the mode, so callers must set those afterwards.
void _AOGen::Init(bool full, int32_t levels, int32_t floor)
{
  mOrigin = {0, 0, 0};
  mRegion = Box3<int>(false);
  if (!full) return;
  // Zero the whole context.
  *this = _AOGen{};
  // Limits the stored level to 1..3; the value 3 selects the radius 3 shell and the lower ones
  // radius 2.
  mLevels = std::clamp(levels + 1, 2, 4) - 1;
  BuildShellKernel(mShell2, 2);
  BuildShellKernel(mShell3, 3);
  const int32_t r = mLevels >= 3 ? 3 : 2;
  const float(*shell)[7][7] = mLevels >= 3 ? mShell3 : mShell2;
  for (int z = -r; z <= r; ++z)
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x)
        if (shell[z + 3][y + 3][x + 3] != 0.0f) {
          // Lists the marked cells so Openness visits just these instead of the whole 7x7x7 grid.
          // Only the offsets are kept, not the kernel's weights.
          int8_t* c = mShellCells[mShellCount++];
          c[0] = int8_t(x), c[1] = int8_t(y), c[2] = int8_t(z);
        }
  mFloor = floor;
  mK = 0.5f, mBias = 0.133f, mLow = 0.5f;
  static const float kCurve[9] = {0, 1, 2, 3, 4, 5, 5, 5, 8};
  // Maps a byte of 8 voxels to an openness by its number of empty voxels. A full byte gives 0, an
  // empty one 1, and 4 solid voxels give 4 / 8 = 0.5. With 5, 6 or 7 empty voxels the curve stays
  // flat at 0.625.
  for (int i = 0; i < 256; ++i) mOpenness[i] = kCurve[8 - PopCount8(uint8_t(i))] / 8.0f;
}

// The generation restarts at 1, so stamp 0 matches no live entry. Window and sample caches share
// the counter and must be cleared together.
void _AOGen::ClearStamps()
{
  mGeneration = 1;
  for (WindowSlot& s : mWindow) s.stamp = 0;
  std::fill(std::begin(mFineStamp), std::end(mFineStamp), 0u);
  std::fill(std::begin(mCoarseStamp), std::end(mCoarseStamp), 0u);
}

// Looks for each helper by name in the auxiliary slots first and creates it only when absent. A
// layer made here has its LODs shifted by the mode; one that was found is used as it is.
void _AOGen::PrepareHelperLayers()
{
  const int32_t m = mMode;
  const _KmVPlotterHead::LodRecord& cur = mHead->GetLodRecord(mCurrent);
  for (int h = 0; h < 2; ++h) {
    int32_t found = -1;
    for (int32_t k = 0; k < _KmVPlotterHead::kAuxCount && found < 0; ++k) {
      const ILayer* l = cur.slots[kAuxBase + k].layer;
      if (l && l->GetName() == kHelperNames[h]) found = k;
    }
    if (found < 0) {
      found = mHead->PrepareGetAuxLayer(kHelperNames[h], false, 0, -1, kHelperTypes[h], 0, 1);
      if (found >= 0 && m != 0) mHead->ShiftLayerLods(kAuxBase + found, m, m);
    }
    if (found < 0) {
      if (h == 0) {
        gLog << "ERROR: AO: ao_hlp_aux_lay_i[0] < 0\n";
        return;
      }
      // Failing on the second helper also drops the first, so SurfacePass returns at once and
      // BlurAndStore stops with an error.
      mAuxIndex[0] = -1, mAuxLayer[0] = nullptr, mAuxLod[0] = nullptr;
      gLog << "ERROR: AOGen: No more aux layers available!\n";
      return;
    }
    mAuxIndex[h] = found;
    mAuxLayer[h] = cur.slots[kAuxBase + found].layer;
    mAuxLod[h] = cur.slots[kAuxBase + found].lod;
  }
}

// rel runs from -1 to 2 on each axis, and the slot number counts from -1 with x fastest: (0, 0, 0)
// is slot 1 + 4 + 16 = 21. The returned slot is valid until the window moves.
_AOGen::WindowSlot& _AOGen::LoadWindowBt(const TVector3<int>& rel)
{
  WindowSlot& s = mWindow[(rel.x + 1) + 4 * (rel.y + 1) + 16 * (rel.z + 1)];
  if (s.stamp == mGeneration) {
    mReused += 2;
    return s;
  }
  s.stamp = mGeneration;
  const BtKey key{mOrigin.x + rel.x, mOrigin.y + rel.y, mOrigin.z + rel.z};
  // Everything below the floor is solid ground.
  if (key.y < FloorDiv8(mFloor)) {
    std::memset(s.volume, 0xFF, 64);
    std::memset(s.surface, 0, 64);
    ++mSetA, ++mSetB;
    return s;
  }
  const _KmVPlotterHead::LodRecord& src = mHead->GetLodRecord(mSource);
  ke::database::ReadBtHandle h;
  const uint8_t* v = ReadMask(src.slots[kVolume].lod, key, h);
  // Copied out before h is used again for the surface mask. An absent block reads as empty.
  v ? std::memcpy(s.volume, v, 64) : std::memset(s.volume, 0, 64);
  const uint8_t* f = ReadMask(src.slots[kSurfMask].lod, key, h);
  f ? std::memcpy(s.surface, f, 64) : std::memset(s.surface, 0, 64);
  mLoaded += 2;
  return s;
}

// Re-centres the window and keeps the blocks that the old and new positions share, so that a walk
// to a nearby block reloads just the newly reached ones, and those on demand.
void _AOGen::ShiftWindow(const TVector3<int>& origin)
{
  if (origin == mOrigin) return;
  // The new generation makes all slots and cached samples stale at once. The samples are stored
  // relative to the origin, so none of them may survive a move.
  const uint32_t previous = mGeneration++;
  const int32_t d[3] = {origin.x - mOrigin.x, origin.y - mOrigin.y, origin.z - mOrigin.z};
  if (std::abs(d[0]) <= 2 && std::abs(d[1]) <= 2 && std::abs(d[2]) <= 2) {
    // Per axis in the direction that reads every slot before it is overwritten.
    auto order = [](int32_t delta, int32_t i) { return delta < 0 ? 3 - i : i; };
    // Copies in place. For a shift of +1 in x, slot 1 goes to 0, 2 to 1 and 3 to 2, in ascending
    // order; a negative shift runs downwards. The wrong direction would overwrite slots before
    // they were read.
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          const int32_t x = order(d[0], i), y = order(d[1], j), z = order(d[2], k);
          const int32_t nx = x - d[0], ny = y - d[1], nz = z - d[2];
          WindowSlot& from = mWindow[x + 4 * y + 16 * z];
          // Skips slots that were not loaded in the previous generation and those that fall
          // outside the moved window.
          if (from.stamp != previous || nx < 0 || nx > 3 || ny < 0 || ny > 3 || nz < 0 || nz > 3) continue;
          WindowSlot& to = mWindow[nx + 4 * ny + 16 * nz];
          std::memcpy(to.volume, from.volume, 64);
          std::memcpy(to.surface, from.surface, 64);
          to.stamp = mGeneration;
          mMoved += 2;
        }
  }
  mOrigin = origin;
}

// Returns 1 for empty, 0.5 for a solid surface voxel and 0 for solid inside. Positions are
// relative to the window origin: a voxel at 0..7 with the largest shell offset of 3 gives -3..10,
// hence 14 cells per axis. Anything farther counts as open.
float _AOGen::FineSample(const TVector3<int>& p)
{
  if (p.x < -3 || p.x > 10 || p.y < -3 || p.y > 10 || p.z < -3 || p.z > 10) return 1.0f;
  const int32_t c = (p.x + 3) + 14 * (p.y + 3) + 196 * (p.z + 3);
  if (mFineStamp[c] == mGeneration) return mFine[c];
  // The shift sends -3..-1 to block -1 and 8..10 to block 1, while the mask of 7 finds the voxel
  // inside it.
  const WindowSlot& s = LoadWindowBt({p.x >> 3, p.y >> 3, p.z >> 3});
  const uint32_t bit = MortonIndex(uint32_t(p.x & 7), uint32_t(p.y & 7), uint32_t(p.z & 7));
  const bool solid = (s.volume[bit >> 3] >> (bit & 7)) & 1, surface = (s.surface[bit >> 3] >> (bit & 7)) & 1;
  const float v = !solid ? 1.0f : surface ? 0.5f : 0.0f;
  mFine[c] = v;
  mFineStamp[c] = mGeneration;
  return v;
}

// Samples a cell of 2x2x2 voxels, which is one byte of the masks. Cells 0..3 with offset 3 give
// -3..6, hence 10 per axis.
float _AOGen::CoarseSample(const TVector3<int>& p)
{
  if (p.x < -3 || p.x > 6 || p.y < -3 || p.y > 6 || p.z < -3 || p.z > 6) return 1.0f;
  const int32_t c = (p.x + 3) + 10 * (p.y + 3) + 100 * (p.z + 3);
  if (mCoarseStamp[c] == mGeneration) return mCoarse[c];
  const WindowSlot& s = LoadWindowBt({p.x >> 2, p.y >> 2, p.z >> 2});
  const uint32_t byte = MortonIndex(uint32_t(p.x & 3), uint32_t(p.y & 3), uint32_t(p.z & 3));
  const float t = s.surface[byte] ? 0.5f : 0.0f;
  // A cell with any surface bit is lifted halfway towards 1. With 4 solid voxels and a surface bit
  // it gives 0.5 x 0.5 + 0.5 = 0.75, and without the surface bit 0.5.
  const float v = (1.0f - t) * mOpenness[s.volume[byte]] + t;
  mCoarse[c] = v;
  mCoarseStamp[c] = mGeneration;
  return v;
}

// Adds the offsets of the empty neighbours among all 26, so the result points out of the solid.
// The 0.9 limit lets only fully empty samples through, not surface ones at 0.5.
TVector3<float> _AOGen::EstimateNormal(const TVector3<int>& p)
{
  float n[3] = {0, 0, 0};
  for (int z = -1; z <= 1; ++z)
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x)
        if ((x || y || z) && FineSample({p.x + x, p.y + y, p.z + z}) >= 0.9f) n[0] += float(x), n[1] += float(y),
                                                                                 n[2] += float(z);
  const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // Balanced surroundings, such as a lone voxel, have no direction and give the zero vector
  // instead of a division by zero.
  if (l <= 0.0f) return {0, 0, 0};
  return {n[0] / l, n[1] / l, n[2] / l};
}

// Gathers openness over the half of the shell that faces n, once in voxels around p and once in
// cells of double size around q, and joins the two so that near and wider surroundings both darken
// the result.
float _AOGen::Openness(const TVector3<int>& p, const TVector3<float>& n, float lift, bool cubic)
{
  const TVector3<int> q{p.x >> 1, p.y >> 1, p.z >> 1};
  auto lifted = [&](auto sample, const TVector3<int>& c) {
    float sum = 0.0f;
    for (int z = -1; z <= 1; ++z)
      for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) sum += sample({c.x + x, c.y + y, c.z + z});
    for (int a = 0; a < 3; ++a)
      for (int s = -2; s <= 2; s += 4) {
        TVector3<int> o = c;
        (a == 0 ? o.x : a == 1 ? o.y : o.z) += s;
        sum += sample(o);
      }
    const float mean = sum / 33.0f;
    // 27 neighbours and 6 positions two steps away make the 33 samples. The result moves the shell
    // along the normal: open surroundings shift it outwards and let more cells pass the facing
    // test, closed ones pull it back.
    return Clamp((mean * mean - 0.5f) * lift, -1.0f, 1.0f);
  };
  const float d1 = lifted([this](const TVector3<int>& v) { return FineSample(v); }, p);
  const float d2 = lifted([this](const TVector3<int>& v) { return CoarseSample(v); }, q);
  // The tiny starting weights keep the divisions defined when no cell faces the normal, as with a
  // zero normal; the means are then 0.
  double A1 = 0, W1 = 1e-10, A2 = 0, W2 = 1e-10, S = 0, N = 1e-10;
  // Takes the cosine to the normal: 1 straight ahead and 0 at the horizon. At 0.5 the square form
  // gives 0.75 and the cubic one 0.875.
  auto weight = [cubic](float c) {
    const float u = 1.0f - c;
    return cubic ? 1.0f - u * u * u : 1.0f - u * u;
  };
  for (int32_t i = 0; i < mShellCount; ++i) {
    const int32_t x = mShellCells[i][0], y = mShellCells[i][1], z = mShellCells[i][2];
    const float e[3] = {x + d1 * n.x, y + d1 * n.y, z + d1 * n.z};
    const float ne = n.x * e[0] + n.y * e[1] + n.z * e[2];
    // Also rules out a zero-length vector before the square root is used as divisor.
    if (ne > 0.0f) {
      const float g = weight(ne / std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]));
      // The sample is taken at the unshifted cell; the shift affects only its selection and
      // weight.
      const float s = FineSample({p.x + x, p.y + y, p.z + z});
      A1 += g * s, W1 += g, S += s, N += 1;
    }
    // The same offsets, now counted in cells two voxels wide, so this shell reaches twice as far.
    const float e2[3] = {x + d2 * n.x, y + d2 * n.y, z + d2 * n.z};
    const float ne2 = n.x * e2[0] + n.y * e2[1] + n.z * e2[2];
    if (ne2 > 0.0f) {
      const float g2 = weight(ne2 / std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]));
      A2 += g2 * CoarseSample({q.x + x, q.y + y, q.z + z}), W2 += g2;
    }
  }
  const float F = mK * float(A1 / W1) + (1.0f - mK) + mBias, cF = Clamp(F, mLow, 1.0f), a = 2.0f * cF - 1.0f;
  const float C = mK * float(A2 / W2) + (1.0f - mK) + mBias, cC = Clamp(C, mLow, 1.0f);
  // Both terms must be high for an open result. With the constants from CalcAO and both means at
  // 0.5, cF and cC are 0.783, a is 0.567 and v is 0.133. The value can become negative.
  const float v = std::min(a, cC) + a - 1.0f;
  const float P = mK * float(S / N) + (1.0f - mK) + mBias, cP = Clamp(P, mLow, 1.0f);
  // A smoothstep of v squared: near 0 the unweighted mean cP may still cap the result, near 1 v
  // passes through alone.
  const float v2 = v * v, h = 3.0f * v2 * v2 - 2.0f * v2 * v2 * v2;
  return std::min(cP, v) * (1.0f - h) + h * v;
}

// p is in finest voxels. The write is dropped when no writable block is obtained.
void _AOGen::WriteAOValue(const LayerLod& lod, const TVector3<int>& p, uint8_t value)
{
  const ke::database::VoxelAddress a =
    ke::database::LocateVoxel(p.x, p.y, p.z, lod.GetLevel(), lod.GetBtEdgeExponent(), 3);
  if (uint8_t* m = ke::database::VoxelWriter::GetCachedBt(lod, a.bt).GetMaskForWrite()) m[a.element] = value;
}

// Gives each present surface element an openness in the first helper layer. One element is a
// voxel, a 2x2x2 byte or a 4x4x4 word of the mask, for mode 0, 1 or 2.
void _AOGen::SurfacePass(int32_t mode, const Box3<int>* region)
{
  if (!mAuxLayer[0] || !mAuxLod[0]) return;
  // Values of an earlier run would otherwise be blurred in with the new ones.
  mAuxLayer[0]->ClearAllLods(true);
  mRegion = region ? *region : Box3<int>(true);
  mHasRegion = region != nullptr;
  if (mGrowRegion && mHasRegion) {
    Box3<int> grown;
    mRegion = KmBoxIExpand(mRegion, grown, 2 * int64_t(mHead->GetLodRecord(mCurrent).VoxelSize()));
  }
  ClearStamps();
  const _KmVPlotterHead::LodRecord& cur = mHead->GetLodRecord(mCurrent);
  const LayerLod* surf = cur.slots[kSurfMask].lod;
  // LoadWindowBt fetches the record of mSource without a check of its own, so a level past the
  // last is turned away here.
  if (!surf || mSource >= mHead->GetRecordCount()) return;
  const LayerLod* n16 = mHead->GetLodRecord(mSource).slots[kN16].lod;
  const uint32_t level = surf->GetLevel(), sdp = surf->GetBtEdgeExponent();
  ke::database::ReadBtIterator it;
  const Box3<int> box = mHasRegion ? IterationBox(mRegion, *surf, 1) : Box3<int>(true);
  mHasRegion ? surf->ReadBtIteratorAabb(it, &box, false) : surf->ReadBtIterator(it, false);
  // Mode 0 has 8 groups per axis with step 1, mode 1 has 4 with step 2 and mode 2 has 2 with step
  // 4; the product is always the 8 voxels of a block.
  const int32_t step = 1 << mode, groups = 8 >> mode;
  for (; it.IsValid(); it.Next()) {
    const uint8_t* mask = it.GetMask();
    if (!mask) continue;
    const BtKey P = it.GetBtPosition();
    // The block of the source level that holds this one: in mode 1, blocks 2 and 3 both fall in
    // source block 1.
    const TVector3<int> origin{P.x >> mode, P.y >> mode, P.z >> mode};
    ShiftWindow(origin);
    uint8_t copy[64];
    std::memcpy(copy, mask, 64);
    for (int32_t gz = 0; gz < groups; ++gz)
      for (int32_t gy = 0; gy < groups; ++gy)
        for (int32_t gx = 0; gx < groups; ++gx) {
          bool present = false;
          if (mode == 0) {
            const uint32_t bit = MortonIndex(uint32_t(gx), uint32_t(gy), uint32_t(gz));
            present = (copy[bit >> 3] >> (bit & 7)) & 1;
          } else if (mode == 1) {
            present = copy[MortonIndex(uint32_t(gx), uint32_t(gy), uint32_t(gz))] != 0;
          } else {
            uint64_t w;
            std::memcpy(&w, copy + 8 * MortonIndex(uint32_t(gx), uint32_t(gy), uint32_t(gz)), 8);
            present = w != 0;
          }
          if (!present) continue;
          // The element as one source-level voxel, relative to the window origin.
          const TVector3<int> rel{P.x * groups + gx - origin.x * 8, P.y * groups + gy - origin.y * 8,
                                  P.z * groups + gz - origin.z * 8};
          const TVector3<int> finest{int32_t((int64_t(P.x) << sdp) + (int64_t(gx * step) << level)),
                                     int32_t((int64_t(P.y) << sdp) + (int64_t(gy * step) << level)),
                                     int32_t((int64_t(P.z) << sdp) + (int64_t(gz * step) << level))};
          // A negative value means no result yet, so the estimated normal is used when no stored
          // one applies or when the stored one gave a negative openness.
          float open = -1.0f;
          if (mode == 0 && mStoredNormals && n16) {
            const KmBTVolume::Located at = KmBTVolume::LocateVoxel(*n16, finest);
            // A stored word of 0 means that the voxel has no normal.
            if (at.element && *at.element) {
              const ke::math::Direction3f d = ke::math::UnpackDirection15(*at.element);
              open = VoxelAOStoredNormal(rel, {d.x, d.y, d.z});
            }
          }
          if (open < 0.0f) open = VoxelAO(rel, EstimateNormal(rel));
          const float scaled = std::trunc(open * 255.0f);
          // Never writes 0, since the blur reads 0 as a cell without a value. An openness of 0.5
          // becomes 127, and a negative one becomes 1.
          WriteAOValue(*mAuxLod[0], finest, uint8_t(std::clamp(scaled, 1.0f, 255.0f)));
        }
  }
}

namespace {

// The window slot of an "aogen0" BT, loaded once per generation; null outside the window.
_AOGen::WindowSlot* HelperSlot(_AOGen& g, const TVector3<int>& key)
{
  // Uses the same window slots as LoadWindowBt but fills only the volume half, with helper bytes.
  // The two uses must therefore never share a generation.
  const TVector3<int> rel{key.x - g.mOrigin.x, key.y - g.mOrigin.y, key.z - g.mOrigin.z};
  if (rel.x < -1 || rel.x > 2 || rel.y < -1 || rel.y > 2 || rel.z < -1 || rel.z > 2) return nullptr;
  _AOGen::WindowSlot& s = g.mWindow[(rel.x + 1) + 4 * (rel.y + 1) + 16 * (rel.z + 1)];
  if (s.stamp != g.mGeneration) {
    s.stamp = g.mGeneration;
    ke::database::ReadBtHandle h;
    const uint8_t* m = ReadMask(g.mAuxLod[0], {key.x, key.y, key.z}, h);
    m ? std::memcpy(s.volume, m, 64) : std::memset(s.volume, 0, 64);
    ++g.mLoaded;
  } else {
    ++g.mReused;
  }
  return &s;
}

} // namespace

// Loads the 2x2x2 group at the origin first, then returns the bytes of q. The pointer leads into
// the window, so it has to be used or copied before the slot is filled again.
const uint8_t* _AOGen::LoadHelperBlock(const TVector3<int>& q)
{
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) HelperSlot(*this, {mOrigin.x + x, mOrigin.y + y, mOrigin.z + z});
  const WindowSlot* s = HelperSlot(*this, q);
  return s ? s->volume : nullptr;
}

// A byte block has 4 cells per axis, so its edge is one power of two below the block exponent.
// Positions outside the window read as 0, which the blur skips.
uint8_t _AOGen::HelperValue(const TVector3<int>& p)
{
  const uint32_t e = mAuxLod[0]->GetBtEdgeExponent() - 1, level = mAuxLod[0]->GetLevel();
  const WindowSlot* s = HelperSlot(*this, {p.x >> e, p.y >> e, p.z >> e});
  return s ? s->volume[Byte8((p.x >> level) & 3, (p.y >> level) & 3, (p.z >> level) & 3)] : 0;
}

// Replaces each helper value by a weighted mean of itself and its neighbours, stores the inverse
// as occlusion and empties the helper level at the end.
void _AOGen::BlurAndStore()
{
  if (!mAuxLayer[0]) {
    gLog << "ERROR: ao_hlp_layer[0] missing!\n";
    return;
  }
  if (!mAuxLod[0]) {
    gLog << "ERROR: hlplod[0] missing!\n";
    return;
  }
  // Drops the volume masks of the surface pass, whose stamps could otherwise pass for helper
  // blocks.
  ClearStamps();
  const LayerLod& helper = *mAuxLod[0];
  const _KmVPlotterHead::LodRecord& cur = mHead->GetLodRecord(mCurrent);
  const LayerLod* ao8 = cur.slots[kAO8].lod;
  const int32_t d = 2 * int32_t(cur.VoxelSize());
  const uint32_t level = helper.GetLevel(), e = helper.GetBtEdgeExponent() - 1;
  ke::database::ReadBtIterator it;
  helper.ReadBtIterator(it, false);
  for (; it.IsValid(); it.Next()) {
    const BtKey q = it.GetBtPosition();
    // Clearing the lowest bit rounds down to an even block, for negatives too: -3 becomes -4. A
    // block is then at 0 or 1 from the origin, and its direct neighbours lie within the window's
    // -1..2.
    const TVector3<int> block{q.x & ~1, q.y & ~1, q.z & ~1};
    if (block != mOrigin) {
      // Unlike ShiftWindow, this moves no slots; the new generation has them all loaded afresh.
      ++mGeneration;
      mOrigin = block;
    }
    uint8_t bytes[64];
    const uint8_t* mask = LoadHelperBlock({q.x, q.y, q.z});
    if (!mask) continue;
    std::memcpy(bytes, mask, 64);
    for (int32_t z = 0; z < 4; ++z)
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) {
          if (!bytes[Byte8(x, y, z)]) continue;
          const TVector3<int> p{int32_t((int64_t(q.x) << e) + (int64_t(x) << level)),
                                int32_t((int64_t(q.y) << e) + (int64_t(y) << level)),
                                int32_t((int64_t(q.z) << e) + (int64_t(z) << level))};
          if (mGrowRegion && mHasRegion &&
              !(p.x >= mRegion.min.x && p.x < mRegion.max.x && p.y >= mRegion.min.y && p.y < mRegion.max.y &&
                p.z >= mRegion.min.z && p.z < mRegion.max.z))
            continue;
          float sum = 0.0f, weights = 0.0f;
          for (int c = -1; c <= 1; ++c)
            for (int b = -1; b <= 1; ++b)
              for (int a = -1; a <= 1; ++a) {
                const uint8_t v = HelperValue({p.x + a * d, p.y + b * d, p.z + c * d});
                // Cells without a value are left out of both sums, so the border of the surface is
                // not pulled towards 0.
                if (!v) continue;
                const float w = kBlur[size_t((a + 1) + 3 * (b + 1) + 9 * (c + 1))];
                sum += w * float(v), weights += w;
              }
          // The centre itself has a value, so weights is at least 1. A centre of 200 and a single
          // face neighbour of 100 give 250 / 1.5, cut to 166, and 89 is stored.
          const int32_t o = int32_t(sum / (1e-20f + weights));
          ++mTarget;
          // Occlusion of 0 or 1 is not written, which keeps open voxels from creating blocks. The
          // AO layer then holds what it held before at that place.
          if (255 - o > 1 && ao8) {
            WriteAOValue(*ao8, p, uint8_t(255 - o));
            ++mOccluded;
          }
        }
  }
  mAuxLod[0]->Clear();
}

// Rebuilds the AO blocks of level L + 1 from level L. Nothing happens when either level is missing
// or the fine one has no blocks.
void _AOGen::DownsampleAO(int32_t L, const Box3<int>* region)
{
  if (L < 0 || L + 1 >= mHead->GetRecordCount()) return;
  const LayerLod* fine = mHead->GetLodRecord(L).slots[kAO8].lod;
  const LayerLod* coarse = mHead->GetLodRecord(L + 1).slots[kAO8].lod;
  if (!fine || fine->GetBtCount() == 0 || !coarse) return;
  // Only the coarse BTs that exist are rebuilt: a fine BT under no coarse one
  // adds none (nothing reads the coarse levels of this layer beyond what is there).
  std::vector<BtKey> keys;
  {
    ke::database::ReadBtIterator it;
    // A byte block spans half the edge that the exponent gives, so the region is doubled to match
    // its grid. With exponent 3, x = 12 becomes 24 and falls in block 3, the same as 12 / 4.
    const Box3<int> box = region ? IterationBox(*region, *coarse, 2) : Box3<int>(true);
    region ? coarse->ReadBtIteratorAabb(it, &box, false) : coarse->ReadBtIterator(it, false);
    // Keys are gathered first because the loop below writes and erases blocks of the layer being
    // iterated.
    for (; it.IsValid(); it.Next()) keys.push_back(it.GetBtPosition());
  }
  for (const BtKey& k : keys) {
    uint8_t out[64] = {};
    bool any = false;
    for (int child = 0; child < 8; ++child) {
      const int32_t cx = child & 1, cy = (child >> 1) & 1, cz = child >> 2;
      ke::database::ReadBtHandle h;
      const uint8_t* m = ReadMask(fine, {2 * k.x + cx, 2 * k.y + cy, 2 * k.z + cz}, h);
      if (!m) continue;
      for (int32_t bz = 0; bz < 2; ++bz)
        for (int32_t by = 0; by < 2; ++by)
          for (int32_t bx = 0; bx < 2; ++bx) {
            // Averages only the non-zero children: 100, 50 and six zeros give 75. A cell with no
            // occluded child stays 0.
            uint32_t sum = 0, n = 0;
            for (int32_t z = 0; z < 2; ++z)
              for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = 0; x < 2; ++x)
                  if (const uint8_t v = m[Byte8(2 * bx + x, 2 * by + y, 2 * bz + z)]) sum += v, ++n;
            if (!n) continue;
            out[Byte8(2 * cx + bx, 2 * cy + by, 2 * cz + bz)] = uint8_t(sum / n);
            any = true;
          }
    }
    ke::database::BtHandle h;
    coarse->GetBtForWrite(h, k);
    // The whole block is replaced, so earlier coarse values do not survive. When no child has a
    // value, the block is erased rather than left full of zeros.
    if (any) {
      if (uint8_t* m = h.GetMaskForWrite()) std::memcpy(m, out, 64);
    } else if (h.Exists()) {
      h.Erase();
    }
  }
}

// Runs the whole calculation with a fresh context on the heap. A null head, a head without records
// or enable 0 returns without touching any layer.
void _AOGen::CalcAO(_KmVPlotterHead* head, const void*, const Box3<int>* region, int32_t enable, int32_t verbosity)
{
  if (!enable || !head || head->GetRecordCount() <= 0) return;
  if (verbosity >= 1) gLog << "Calc AO .. ";
  const auto start = std::chrono::steady_clock::now();
  auto g = std::make_unique<_AOGen>();
  g->Init(true, 3, 0);
  g->mHead = head;
  const _KmVPlotterHead::LodRecord& r0 = head->GetLodRecord(0);
  const LayerLod* ao0 = r0.slots[kAO8].lod;
  const LayerLod* surf0 = r0.slots[kSurfMask].lod;
  // The mode is how many levels coarser the AO layer is than the surface mask, and 0 if either is
  // missing. Values outside 0..2 start no surface pass.
  g->mMode = ao0 && surf0 ? int32_t(ao0->GetLevel()) - int32_t(surf0->GetLevel()) : 0;
  g->mCurrent = std::clamp(head->mCurrentLevel, 0, head->GetRecordCount() - 1);
  // The level whose voxels match one surface element: with the current level 0 and mode 1 the
  // window reads level 1.
  g->mSource = g->mCurrent + std::max(g->mMode, 0);
  g->PrepareHelperLayers();
  // Has to follow Init, which sets other constants. Raw means of 0 to 1 become about 0.533 to
  // 1.033 and are then capped at 1.
  g->mK = 0.5f, g->mBias = 0.03333f, g->mLow = 0.0f;
  g->mGrowRegion = g->mStoredNormals = false;
  g->mVerbosity = verbosity;
  std::memset(g->mGuard, 0, sizeof g->mGuard);
  switch (g->mMode) {
  case 0: g->CalcAOPerVoxel(region); break;
  case 1: g->CalcAOPer2Cube(region); break;
  case 2: g->CalcAOPer4Cube(region); break;
  default: break;
  }
  g->BlurAndStore();
  // Runs upwards from the current level, since each step reads the level that the step before has
  // just rebuilt.
  for (int32_t L = g->mCurrent; L <= head->GetRecordCount() - 2; ++L) g->DownsampleAO(L, region);
  if (std::any_of(std::begin(g->mGuard), std::end(g->mGuard), [](uint8_t b) { return b != 0; }))
    gLog << "ERROR: blank BT violated!\n";
  if (verbosity >= 1) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "done in %.2f\n", s);
    gLog << text;
  }
  if (verbosity >= 2) {
    char text[256];
    std::snprintf(text, sizeof text, "BTs Stats: Loaded=%llu Reused=%llu Moved=%llu Set=%llu\n",
                  (unsigned long long)g->mLoaded, (unsigned long long)g->mReused, (unsigned long long)g->mMoved,
                  (unsigned long long)(g->mSetA + g->mSetB));
    gLog << text;
    std::snprintf(text, sizeof text, "Samples/Voxels: target=%llu occluded=%llu(%.1f%%)\n",
                  (unsigned long long)g->mTarget, (unsigned long long)g->mOccluded,
                  g->mTarget ? double(g->mOccluded) * 100.0 / double(g->mTarget) : 0.0);
    gLog << text;
  }
}
