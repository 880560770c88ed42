// The Removal tool's weaker modes: inside a sphere only the voxels of the
// materials the mode allows go; the voxels the removal exposes get the colour
// of their material, shaded with a normal estimated from the empty space
// around them. The walk goes through the LOD four levels up so that only the
// BTs under occupied coarse voxels near the sphere are visited.
#include "KmDemoInteract.h"

#include "KmProjCore.h"

#include "game_volume/KmBoxI.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmDemoShading.h"
#include "km_t/KmRandTable.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using ke::database::BtKey;
using ke::database::LayerLod;

// Saturates instead of wrapping, so a BT corner worked out in 64 bits near the end of the range
// stays a valid int32.
int32_t ClampI(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Returns false with out all zero when the layer, the BT or its mask is missing. Pass 1 of
// RemoveMaterialBT ignores the result for the surface and material masks and relies on those
// zeros. The right shift floors, so negative corners find the right BT too.
bool ReadMask(const LayerLod* lod, const TVector3<int>& o, uint8_t out[64])
{
  std::memset(out, 0, 64);
  if (!lod) return false;
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*lod, {o.x >> e, o.y >> e, o.z >> e});
  if (h.IsUnbound() || !h.Exists() || h.HasNoMaskData()) return false;
  std::memcpy(out, h.GetMask(), 64);
  return true;
}

// Replaces all 64 bytes, so the caller has to merge its change into the old mask first. An unbound
// handle or a null write pointer drops the write silently.
void WriteMask(const LayerLod* lod, const TVector3<int>& o, const uint8_t m[64])
{
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*lod, {o.x >> e, o.y >> e, o.z >> e});
  if (uint8_t* w = h.IsUnbound() ? nullptr : h.GetMaskForWrite()) std::memcpy(w, m, 64);
}

// The inverse of the BT's voxel bit index (x in bits 3i, y in 3i + 1, z in 3i + 2).
void MortonDecode(uint32_t bit, uint32_t& x, uint32_t& y, uint32_t& z)
{
  // Three rounds cover the nine bits of 0..511. For bit 11 (binary 1011), round 0 gives x = 1, y =
  // 1, z = 0 and round 1 adds 2 to x, so the voxel is (3, 1, 0).
  x = y = z = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    x |= ((bit >> (3 * i)) & 1) << i;
    y |= ((bit >> (3 * i + 1)) & 1) << i;
    z |= ((bit >> (3 * i + 2)) & 1) << i;
  }
}

// The shading light of the recoloured voxels: one white light from above.
const _DemoLightSet& Lights()
{
  // Static because the light set below keeps a pointer to this entry.
  static const _DemoLightSet::Entry kEntry = [] {
    _DemoLightSet::Entry e;
    e.flags = 1;
    return e;
  }();
  static const _DemoLightSet kSet = [] {
    _DemoLightSet l;
    l.count = 1;
    l.entries = &kEntry;
    return l;
  }();
  return kSet;
}

bool Bit(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }

// Distance from the centre to the box (per axis, how far the centre lies outside).
float BoxDistance(const float sp[4], const int32_t lo[3], int32_t edge)
{
  // The result is 0 for a centre inside the box or on its faces. The far face is summed in 64
  // bits, since a clamped corner near INT32_MAX plus the edge would overflow.
  float d2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    float d = 0.0f;
    if (sp[a] < float(lo[a])) d = float(lo[a]) - sp[a];
    else if (sp[a] > float(int64_t(lo[a]) + edge)) d = sp[a] - float(int64_t(lo[a]) + edge);
    d2 += d * d;
  }
  return std::sqrt(d2);
}

// Process-wide, frame thread only.
float sKernel[125];
bool sKernelBuilt = false;
// Next entry of the random table for the normal noise. It moves on by three for each recoloured
// voxel and carries over from one tool call to the next.
uint32_t sRandIndex = 0;

void BuildKernel()
{
  // Index i stands for dx + 2 + 5 * (dy + 2) + 25 * (dz + 2). The normal loop in RemoveMaterialBT
  // unpacks i in the same way, so the two must change together.
  for (int i = 0; i < 125; ++i) {
    const int dx = i % 5 - 2, dy = (i / 5) % 5 - 2, dz = i / 25 - 2;
    const float l = std::sqrt(float(dx * dx + dy * dy + dz * dz));
    // The centre gets 0 to avoid dividing by zero. Dividing by l turns the later product with dx,
    // dy, dz into a unit direction times a falloff: about 0.90 at distance 1, 0.72 at distance 2,
    // and 0 from 2.5 on, which drops the cube's corners.
    sKernel[i] = l == 0.0f ? 0.0f : std::pow(std::max(1.0f - l / 2.5f, 0.0f), 0.2f) / l;
  }
  sKernelBuilt = true;
}

} // namespace

void KmMaterialRemoveRandReset() { sRandIndex = 0; }

// Bit k of the result lets slot k be removed, and modes above 7 act as 7. The sets do not simply
// grow: mode 2 (0x248) has bits 3, 6 and 9, while mode 3 (0x148) has 3, 6 and 8.
uint32_t KmMaterialRemoveSet(uint32_t mode)
{
  static const uint32_t kSets[8] = {0x008, 0x048, 0x248, 0x148, 0x348, 0x368, 0x378, 0x37C};
  return kSets[std::min<uint32_t>(mode, 7)];
}

// Works on the single BT at btBox.min. Pass 0 clears volume bits; pass 1 recomputes the surface
// and colours what appeared. Pass 0 has to be finished for the neighbouring BTs before pass 1
// starts, because both the surface and the normals read across BT borders.
void _DemoInteract::RemoveMaterialBT(_DemoMaterialWork& work, const _KmVPlotterHead::LodRecord& pen,
                                     const float sp[4], int pass)
{
  const LayerLod* vol = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s;
  const TVector3<int> o{btBox.min.x, btBox.min.y, btBox.min.z};
  if (pass == 0) {
    uint8_t occ[64];
    if (!ReadMask(vol, o, occ)) return;
    // Union of the removable materials' masks, one 64-bit word per octant of 4x4x4 voxels. The
    // tests below strike out the voxels beyond the sphere, and what is left gets removed.
    uint64_t m[8] = {};
    for (int k = 2; k < kSlotCount; ++k) {
      if (!(work.removable >> k & 1) || !slots[k].lod) continue;
      uint8_t mk[64];
      if (!ReadMask(slots[k].lod, o, mk)) continue;
      for (int i = 0; i < 8; ++i) {
        uint64_t w;
        std::memcpy(&w, mk + 8 * i, 8);
        m[i] |= w;
      }
    }
    bool any = false;
    for (int i = 0; i < 8; ++i) {
      if (!m[i]) continue;
      // Corner of octant i, whose three bits choose the upper half in x, y and z. With s = 1 half
      // a BT is 8 units, so i = 5 gives o + (8, 0, 8).
      const int32_t c[3] = {o.x + ((i & 1) << (s + 2)), o.y + (((i >> 1) & 1) << (s + 2)),
                            o.z + (((i >> 2) & 1) << (s + 2))};
      // Drops a whole octant out of reach before its 64 voxels are tested one by one.
      if (!(BoxDistance(sp, c, 4 * vs) < sp[3])) {
        m[i] = 0;
        continue;
      }
      for (uint32_t b = 0; b < 64; ++b) {
        if (!(m[i] >> b & 1)) continue;
        const uint32_t bit = 64u * uint32_t(i) + b;
        uint32_t x, y, z;
        MortonDecode(bit, x, y, z);
        // Centre of the voxel: with s = 2, x = 3 lies at o.x + 12 + 2. At s = 0 the half is 0, so
        // the voxel's own corner is tested.
        const float q[3] = {float(o.x + int32_t(x << s)) + float(vs >> 1), float(o.y + int32_t(y << s)) + float(vs >> 1),
                            float(o.z + int32_t(z << s)) + float(vs >> 1)};
        const float d2 = (q[0] - sp[0]) * (q[0] - sp[0]) + (q[1] - sp[1]) * (q[1] - sp[1]) + (q[2] - sp[2]) * (q[2] - sp[2]);
        if (d2 > sp[3] * sp[3]) {
          m[i] &= ~(uint64_t(1) << b);
          continue;
        }
        any = true;
        if (occBox) occBox->AddPoint({int32_t(q[0]), int32_t(q[1]), int32_t(q[2])});
      }
    }
    if (!any) return;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, occ + 8 * i, 8);
      // Clears the volume bits alone; the material masks are left as they were.
      w &= ~m[i];
      std::memcpy(occ + 8 * i, &w, 8);
    }
    WriteMask(vol, o, occ);
    return;
  }

  // Pass 1: the surface after the removal, and colours for what it exposed.
  uint8_t occ[64], s0[64], s1[64];
  if (!ReadMask(vol, o, occ)) return;
  ReadMask(slots[kSurfmask].lod, o, s0);
  const int32_t e = int32_t(vol->GetBtEdgeExponent());
  const BtKey key{o.x >> e, o.y >> e, o.z >> e};
  // The window starts at an even BT key and the low bit of the key picks the BT within it. This
  // holds for negative keys as well: -3 gives origin -4 and offset 1.
  surfaceWindow.SetOrigin({key.x & ~1, key.y & ~1, key.z & ~1}, true);
  surfaceWindow.GetSurfaceMask({key.x & 1, key.y & 1, key.z & 1}, s1);
  if (std::memcmp(s0, s1, 64) == 0) return;
  // Written before the colour layer is checked, so the surface mask follows the removal even in a
  // pen without 32-bit colours.
  if (slots[kSurfmask].lod) WriteMask(slots[kSurfmask].lod, o, s1);
  const LayerLod* c32 = pen.slots[_KmVPlotterHead::kSlotColor32].lod;
  if (!c32) return;
  uint8_t mats[kSlotCount][64];
  for (int k = 2; k < kSlotCount; ++k) ReadMask(slots[k].lod, o, mats[k]);
  for (uint32_t z = 0; z < 8; ++z)
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t bit = ke::database::MortonIndex(x, y, z);
        // Newly exposed means on the surface now but not in the stored mask read before it was
        // overwritten.
        if (!Bit(s1, bit) || Bit(s0, bit)) continue;
        const TVector3<int> p{o.x + int32_t(x << s), o.y + int32_t(y << s), o.z + int32_t(z << s)};
        // Zero means no colour yet; a voxel that already has one keeps it.
        if (ke::database::VoxelReader::GetAttrib32(*c32, p.x, p.y, p.z, 0) != 0) continue;
        if (!sKernelBuilt) BuildKernel();
        float mc[3];
        std::memcpy(mc, slots[kRock].colour, sizeof mc);
        // There is no break, so the last matching material in the order wins, and rock stands in
        // when none matches. A negative entry ends the list. The check on k matters because mats
        // is filled from slot 2 up.
        for (int j = 0; j < 8 && work.order[j] >= 0; ++j) {
          const int k = work.order[j];
          if (k >= 2 && k < kSlotCount && slots[k].lod && Bit(mats[k], bit)) std::memcpy(mc, slots[k].colour, sizeof mc);
        }
        float n[3] = {};
        for (int i = 0; i < 125; ++i) {
          const int dx = i % 5 - 2, dy = (i / 5) % 5 - 2, dz = i / 25 - 2;
          if (!dx && !dy && !dz) continue;
          // Empty neighbours pull the normal towards themselves and filled ones add nothing. The
          // volume already lacks the voxels taken out in pass 0, so the normal points into the new
          // hole.
          if (ke::database::VoxelReader::IsVoxelSet(*vol, p.x + dx * vs, p.y + dy * vs, p.z + dz * vs)) continue;
          n[0] += sKernel[i] * float(dx), n[1] += sKernel[i] * float(dy), n[2] += sKernel[i] * float(dz);
        }
        float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Empty space spread evenly on all sides cancels to a zero sum; dividing by 1 then leaves
        // just the noise as the direction.
        if (l == 0.0f) l = 1.0f;
        for (int a = 0; a < 3; ++a)
          n[a] = n[a] / l + (_KmRandTable::sFloats[(sRandIndex + uint32_t(a)) & 4095] - 0.5f) * 0.25f;
        sRandIndex = (sRandIndex + 3) & 4095;
        l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (l > 0.0f)
          for (float& a : n) a /= l;
        TVector3<float> shaded{};
        KmDemoJitter jitter;
        KmDemoShadeVoxel(pen, shaded, Lights(), {mc[0], mc[1], mc[2]}, p, p, {n[0], n[1], n[2]}, {n[0], n[1], n[2]},
                         jitter, true, false, 0.0f);
        // A fifth of the flat material colour is mixed in, so an unlit voxel does not go black:
        // shaded 0.5 with material 1.0 gives 0.4 + 0.2 = 0.6.
        const float f = 0.19999999f;
        PlotColorF(pen, p, {0.8f * shaded.x + f * mc[0], 0.8f * shaded.y + f * mc[1], 0.8f * shaded.z + f * mc[2]}, 1);
        if (colBox) colBox->AddPoint({p.x + 1, p.y + 1, p.z + 1});
      }
}

// Walks the coarse occupancy twice, first to remove voxels and then to repair surface and colours.
// Bad input ends the call without an edit. Without a hit, collection 0 is edited.
void DemoMaterialRemoveTool(_DemoMaterialWork* work, const _KmProjCore* world,
                            const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod, const float sp[4],
                            Box3<int>* removedBox, Box3<int>* colourBox, uint32_t mode)
{
  KmAssertFrameThread();
  if (!work || !sp) return;
  for (int a = 0; a < 4; ++a)
    if (!std::isfinite(sp[a])) return;
  // The bound is 2^30. It is checked before the casts to int32 below, which are undefined for
  // values out of range.
  for (int a = 0; a < 3; ++a)
    if (std::fabs(sp[a]) > 1073741824.0f) return;
  if (sp[3] < 0.0f || sp[3] > kMaxToolRadius) return;
  work->removable = KmMaterialRemoveSet(mode);
  static const int32_t kOrder[8] = {_DemoInteract::kSand,     _DemoInteract::kPlaster, _DemoInteract::kStone,
                                    _DemoInteract::kMortar,   _DemoInteract::kBrick,   _DemoInteract::kConcrete,
                                    _DemoInteract::kRock,     -1};
  std::memcpy(work->order, kOrder, sizeof kOrder);
  const int32_t ci = hit ? hit->collection_id : 0;
  _KmVPlotterHead* head =
    world && ci >= 0 && ci < world->mHeads.mCount && ci < KmPlotterHeadSet::kCapacity ? world->mHeads.mHeads[ci] : nullptr;
  if (!head) return;
  _DemoInteract ctx;
  ctx.world = world;
  ctx.head = head;
  ctx.occBox = removedBox;
  ctx.colBox = colourBox;
  // Four levels up a voxel is 16 fine voxels wide, which is two BTs per axis. That is why each
  // occupied coarse voxel leads to eight BTs below.
  const int32_t low = lod + 4;
  if (low < 0 || low >= KmPenCount(*head)) {
    gLog << "WARN: Material RM Tool: cannot load matter mask low-LOD pen #" << low << "!\n";
    return;
  }
  if (lod < 0) return; // no pen of that level to edit
  ctx.SetMaterialColors();
  ctx.BindMaterialMasks(uint32_t(lod));
  const _KmVPlotterHead::LodRecord& pen = head->GetLodRecord(lod);
  const LayerLod* vol = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  const LayerLod* coarse = head->GetLodRecord(low).slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!vol || !coarse) return;
  ctx.primBox.min = {int32_t(sp[0] - sp[3]), int32_t(sp[1] - sp[3]), int32_t(sp[2] - sp[3])};
  ctx.primBox.max = {int32_t(sp[0] + sp[3]), int32_t(sp[1] + sp[3]), int32_t(sp[2] + sp[3])};
  const int32_t vs = 1 << pen.VoxelShift(), bs = int32_t(vol->GetBtEdgeExponent());
  const int32_t cs = int32_t(coarse->GetLevel()), cbs = int32_t(coarse->GetBtEdgeExponent());
  for (int pass = 0; pass < 2; ++pass) {
    Box3<int> region = ctx.primBox;
    if (pass == 1) KmBoxIExpand(ctx.primBox, region, 2 * vs);
    // The window is bound only for pass 1, after the volume masks have been changed, so it works
    // on the state after the removal.
    ctx.surfaceWindow.Reset();
    if (pass == 1) ctx.surfaceWindow.Bind(vol->GetLayer(), vol->GetLodIndex(), false);
    Box3<int> ib = region;
    KmBoxIAlign(ib, uint64_t(1) << cbs);
    ke::database::ReadBtIterator it;
    coarse->ReadBtIteratorAabb(it, &ib, false);
    for (; it.IsValid(); it.Next()) {
      if (it.HasNoMaskData()) continue;
      const BtKey ck = it.GetBtPosition();
      uint8_t cm[64];
      std::memcpy(cm, it.GetMask(), 64);
      for (uint32_t bit = 0; bit < 512; ++bit) {
        if (!Bit(cm, bit)) continue;
        uint32_t x, y, z;
        MortonDecode(bit, x, y, z);
        const int64_t e = int64_t(1) << cs;
        const int64_t p[3] = {(int64_t(ck.x) << cbs) + (int64_t(x) << cs), (int64_t(ck.y) << cbs) + (int64_t(y) << cs),
                              (int64_t(ck.z) << cbs) + (int64_t(z) << cs)};
        const int32_t rmin[3] = {region.min.x, region.min.y, region.min.z}, rmax[3] = {region.max.x, region.max.y, region.max.z};
        bool overlap = true;
        // Half-open test in 64 bits: a coarse voxel from 0 to 16 does not overlap a region that
        // starts at 16.
        for (int a = 0; a < 3; ++a) overlap = overlap && rmin[a] < p[a] + e && p[a] < rmax[a];
        if (!overlap) continue;
        for (int c = 0; c < 8; ++c) {
          const int32_t lo[3] = {ClampI(p[0] + (int64_t(c & 1) << bs)), ClampI(p[1] + (int64_t((c >> 1) & 1) << bs)),
                                 ClampI(p[2] + (int64_t((c >> 2) & 1) << bs))};
          // The coarse voxel may reach far past the sphere, so each of its eight BTs is tested
          // again on its own.
          if (BoxDistance(sp, lo, 8 * vs) > sp[3]) continue;
          ctx.btBox.min = {lo[0], lo[1], lo[2]};
          ctx.btBox.max = {ClampI(int64_t(lo[0]) + 8 * vs), ClampI(int64_t(lo[1]) + 8 * vs), ClampI(int64_t(lo[2]) + 8 * vs)};
          ctx.RemoveMaterialBT(*work, pen, sp, pass);
        }
      }
    }
  }
  ctx.surfaceWindow.Reset();
}
