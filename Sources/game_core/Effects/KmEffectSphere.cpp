// The sphere kernel of the instant-edit cache: removal and painting over the
// cached masks, block by block, and the per-voxel attribute clearing of the
// game core's matter removal.
#include "KmEffectCache.h"

#include "game_core/Query/KmEditRefresh.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/SurfaceStats.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// The max corner is x + size, so neighbouring cubes share a face coordinate: size 2 at x = 4 spans
// 4 to 6.
Box3<int> Cube(int32_t x, int32_t y, int32_t z, int32_t size)
{
  return KmBoxIMake(x, y, z, x + size, y + size, z + size);
}

// Takes one 64-byte block mask and ORs it as eight 64-bit words; the copy through memcpy means m
// needs no alignment.
bool AllZero(const uint8_t* m)
{
  uint64_t acc = 0;
  for (int k = 0; k < 8; ++k) {
    uint64_t w;
    std::memcpy(&w, m + 8 * k, 8);
    acc |= w;
  }
  return acc == 0;
}

// The comparison is false for NaN, so a NaN becomes 0 just as a negative value does.
float NonNegative(float v) { return v > 0.0f ? v : 0.0f; }

} // namespace

void ModifAABBSet::Merge(const ModifAABBSet& from) { EffectCache<64>::MergeModifAABB(*this, from); }

void EffectCache<64>::ClearModifAABB(ModifAABBSet& r)
{
  for (Box3<int>& b : r.boxes) b = Box3<int>(true);
  r.removed = 0;
}

void EffectCache<64>::MergeModifAABB(ModifAABBSet& into, const ModifAABBSet& from)
{
  // A box with min.x above max.x counts as empty and is skipped, so a region nobody touched cannot
  // stretch the union.
  for (int i = 0; i < 6; ++i)
    if (from.boxes[i].min.x <= from.boxes[i].max.x) KmBoxIUnion(into.boxes[i], from.boxes[i], false);
  into.removed += from.removed;
}

ModifAABBSet& EffectCache<64>::ApplySphereEffect(ModifAABBSet& out, const float outer[4], const float inner[4],
                                                 const EffectParams& params)
{
  ProcessSphere(out, outer, inner, 1, params);
  return out;
}

// Narrows down from blocks to 4-voxel sub-blocks, 2-voxel cells and single voxels, dropping
// whatever misses the outer sphere. Mode 0 removes down to single voxels, mode 1 paints, and mode
// 2 removes only whole blocks, sub-blocks and cells. Removed regions go to boxes[1], painted ones
// to boxes[2].
void EffectCache<64>::ProcessSphere(ModifAABBSet& out, const float outer[4], const float inner[4], int32_t mode,
                                    const EffectParams& params)
{
  const int64_t t0 = mStopwatch.GetElapsedUs();
  // Cleared ahead of the checks, so a refused sphere reports no change instead of the caller's old
  // contents.
  ClearModifAABB(out);
  // Spheres come from client tool events: a non-finite or non-positive one changes nothing.
  if (!mHead || KmBoxIIsEmpty(mEffectBox) || mode < 0 || mode > 2 || !KmSphereIsUsable(outer) ||
      !KmSphereIsUsable(inner)) {
    mTiming.effect += mStopwatch.GetElapsedUs() - t0;
    return;
  }
  const bool paint = mode == 1;
  // The offsets below take a block as 8 voxels a side, so step has to equal 8 * s: a voxel size of
  // 2 needs mBtShift 4.
  const int32_t s = mVoxelSize, step = int32_t(1) << mBtShift;
  const float tint[3] = {params.tint[0], params.tint[1], params.tint[2]};
  const float reachSpan = outer[3] - inner[3];

  auto paintVoxel = [&](int32_t x, int32_t y, int32_t z, int bt) {
    // From the inner centre to the voxel's centre; it serves both as the sampling direction and
    // for the distance test.
    const float d[3] = {float(x) + 0.5f * float(s) - inner[0], float(y) + 0.5f * float(s) - inner[1],
                        float(z) + 0.5f * float(s) - inner[2]};
    const float q = params.shape ? float(params.shape->Sample(d, params.rotationIndex)) : 0.0f;
    // The byte picks a point between the two radii: inner 10, outer 20 and byte 51 give 10 + 0.2 *
    // 10 = 12. Without a shape the reach is the inner radius.
    const float reach = inner[3] + q / 255.0f * reachSpan;
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > reach * reach) return;
    const TVector3<int> c = CellOf(TVector3<int>(x, y, z));
    const int g = ColourGroupOf(c.x, c.y, c.z);
    // Colour groups are loaded only when a voxel in them is really painted, so the handle must be
    // resolved after this line.
    if (mColour.State(g) == GroupTable<kColourGroups>::kNotLoaded) LoadColorGroup(c, MaskOf(mSurface, bt), false);
    uint8_t* data = Resolve(mColour.handle[g]);
    if (!data) return;
    uint32_t word;
    std::memcpy(&word, data + 4 * ColourElementOf(c.x, c.y, c.z), 4);
    float rgb[3];
    KmDecodeC32(word, rgb);
    // The largest channel carries the old brightness into the tint: (0.2, 0.5, 0.1) with tint (1,
    // 0.5, 0) becomes (0.5, 0.25, 0).
    const float v = std::max({rgb[0], rgb[1], rgb[2]});
    float n[3] = {NonNegative(v * tint[0]), NonNegative(v * tint[1]), NonNegative(v * tint[2])};
    // Keeps pure black from reaching the encoder by leaving a trace of red.
    if (n[0] <= 0.0f && n[1] <= 0.0f && n[2] <= 0.0f) n[0] += 0.001f;
    word = KmEncodeC32(n[0], n[1], n[2]);
    std::memcpy(data + 4 * ColourElementOf(c.x, c.y, c.z), &word, 4);
    mColour.flags[g] |= GroupTable<kColourGroups>::kDirty;
    KmBoxIUnion(out.boxes[2], Cube(x, y, z, s), false);
  };

  // Each position is used as a block's own corner, so mEffectBox.min must lie on a block boundary.
  for (int32_t pz = mEffectBox.min.z; pz < mEffectBox.max.z; pz += step)
    for (int32_t py = mEffectBox.min.y; py < mEffectBox.max.y; py += step)
      for (int32_t px = mEffectBox.min.x; px < mEffectBox.max.x; px += step) {
        const TVector3<int> c = CellOf(TVector3<int>(px, py, pz));
        if (c.x < 0 || c.y < 0 || c.z < 0 || (c.x >> 3) >= mBtCount.x || (c.y >> 3) >= mBtCount.y ||
            (c.z >> 3) >= mBtCount.z)
          continue;
        const int bt = BtIndexOf(c.x, c.y, c.z);
        // Painting visits the voxels of the surface mask, while removal works on the occupancy
        // mask.
        const BtTable& source = paint ? mSurface : mOccupancy;
        const uint8_t state = source.State(bt);
        if (state != BtTable::kFull && state != BtTable::kPartial) continue;
        const Box3<int> btBox = Cube(px, py, pz, step);
        if (!SphereOverlapsBox(btBox, outer)) continue;
        uint8_t* stored = Resolve(source.handle[bt]);
        if (!stored) continue;
        if (!paint && BoxInsideSphere(btBox, inner)) {
          // A full block counts as 8 * 8 * 8 = 512 voxels without looking at its bits; a partial
          // one has them counted.
          out.removed += state == BtTable::kFull ? 512 : int64_t(KmCountSetBits(stored, 64));
          std::memset(stored, 0, 64);
          mOccupancy.SetState(bt, BtTable::kEmpty, true);
          KmBoxIUnion(out.boxes[1], btBox, false);
          continue;
        }
        // Edits go to a copy, which is written back once and only if a bit was cleared.
        uint64_t local[8];
        std::memcpy(local, stored, 64);
        bool changed = false;
        for (int k = 0; k < 8; ++k) {
          if (!local[k]) continue;
          // At each level bit 0 of the index steps in x, bit 1 in y and bit 2 in z. Voxel (5, 2,
          // 1) of a block is therefore k = 1, j = 2, i = 5, which is mask bit 64 + 16 + 5 = 85.
          const int32_t sx = px + (k & 1) * 4 * s, sy = py + ((k >> 1) & 1) * 4 * s, sz = pz + ((k >> 2) & 1) * 4 * s;
          const Box3<int> sub = Cube(sx, sy, sz, 4 * s);
          if (!SphereOverlapsBox(sub, outer)) continue;
          if (!paint && BoxInsideSphere(sub, inner)) {
            out.removed += std::popcount(local[k]);
            local[k] = 0;
            KmBoxIUnion(out.boxes[1], sub, false);
            changed = true;
            continue;
          }
          for (int j = 0; j < 8; ++j) {
            const uint32_t byte = uint32_t(local[k] >> (8 * j)) & 0xFF;
            if (!byte) continue;
            const int32_t cx = sx + (j & 1) * 2 * s, cy = sy + ((j >> 1) & 1) * 2 * s, cz = sz + ((j >> 2) & 1) * 2 * s;
            const Box3<int> cell = Cube(cx, cy, cz, 2 * s);
            if (!SphereOverlapsBox(cell, outer)) continue;
            if (!paint && BoxInsideSphere(cell, inner)) {
              out.removed += std::popcount(byte);
              local[k] &= ~(uint64_t(0xFF) << (8 * j));
              KmBoxIUnion(out.boxes[1], cell, false);
              changed = true;
              continue;
            }
            // byte was taken before the loop, so clearing bits in local does not disturb the
            // voxels still to come.
            for (int i = 0; i < 8; ++i) {
              if (!((byte >> i) & 1)) continue;
              const int32_t vx = cx + (i & 1) * s, vy = cy + ((i >> 1) & 1) * s, vz = cz + ((i >> 2) & 1) * s;
              const Box3<int> voxel = Cube(vx, vy, vz, s);
              if (mode == 0) {
                if (BoxInsideSphere(voxel, inner)) {
                  local[k] &= ~(uint64_t(1) << (8 * j + i));
                  ++out.removed;
                  KmBoxIUnion(out.boxes[1], voxel, false);
                  changed = true;
                }
              } else if (paint && SphereOverlapsBox(voxel, outer)) {
                paintVoxel(vx, vy, vz, bt);
              }
            }
          }
        }
        // Painting never sets changed, so mode 1 leaves occupancy bits and states alone.
        if (!changed) continue;
        std::memcpy(stored, local, 64);
        mOccupancy.SetState(bt, AllZero(stored) ? BtTable::kEmpty : BtTable::kPartial, true);
      }
  mTiming.effect += mStopwatch.GetElapsedUs() - t0;
}

// With check set, a layer whose voxel is absent or already 0 is not written. The result is that of
// the last write made, so a 32-bit write replaces the 16-bit layer's result, and it stays 0 if
// nothing was written.
int32_t ClearVoxelAttributes(const KmVoxelInteractionContext& ctx, const TVector3<int>& p, bool check)
{
  int32_t result = 0;
  if (ctx.first && ctx.first->GetBtCount() > 0) {
    // 16-bit layers keep y and z exchanged, as the plotter head's 16-bit plots write them.
    const TVector3<int> q(p.x, p.z, p.y);
    const KmBTVolume::Located at = KmBTVolume::LocateVoxel(*ctx.first, q);
    if (!check || (at.element && *at.element != 0)) {
      result = KmWriteVoxel16(*ctx.first, q, 0);
      if (ctx.refresh && result == 0) (void)ke::database::VoxelReader::GetAttrib16(*ctx.first, q.x, q.y, q.z, 0);
    }
  }
  if (ctx.second && ctx.second->GetBtCount() > 0) {
    const KmVoxelRead32 v = KmReadVoxel32(*ctx.second, p);
    if (check && (!v.found || v.value == 0)) return result;
    result = KmWriteVoxel32(*ctx.second, p, 0);
    if (ctx.refresh) (void)ke::database::VoxelReader::GetAttrib32(*ctx.second, p.x, p.y, p.z, 0);
  }
  return result;
}
