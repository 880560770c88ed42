// The building tool: a sphere of new matter in one LOD of a collection, with
// material marks and, near its surface, colours from the matter around and
// normals pointing out of the sphere.
#include "KmDemoInteract.h"

#include "game_core/Query/KmEditRefresh.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumePyramid.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "km_t/Direction15.h"
#include "km_t/KmRandTable.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using ke::database::LayerLod;

int32_t ClampI(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// A missing layer, BT or mask reads as empty. PlotMatter compares against this result and so does
// not create BTs in which nothing was plotted.
void ReadMask(const LayerLod* lod, const int32_t o[3], uint8_t out[64])
{
  std::memset(out, 0, 64);
  if (!lod) return;
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*lod, {o[0] >> e, o[1] >> e, o[2] >> e});
  if (h.IsUnbound() || !h.Exists() || h.HasNoMaskData()) return;
  std::memcpy(out, h.GetMask(), 64);
}

// The write handle creates a missing BT.
void WriteMask(const LayerLod* lod, const int32_t o[3], const uint8_t m[64])
{
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*lod, {o[0] >> e, o[1] >> e, o[2] >> e});
  if (uint8_t* w = h.IsUnbound() ? nullptr : h.GetMaskForWrite()) std::memcpy(w, m, 64);
}

// Both corners are taken as they are, and a null box is ignored. A box that starts inverted, with
// min at INT32_MAX and max at INT32_MIN, becomes exactly the first one added.
void GrowBox(Box3<int>* b, const int32_t lo[3], const int32_t hi[3])
{
  if (!b) return;
  b->min = {std::min(b->min.x, lo[0]), std::min(b->min.y, lo[1]), std::min(b->min.z, lo[2])};
  b->max = {std::max(b->max.x, hi[0]), std::max(b->max.y, hi[1]), std::max(b->max.z, hi[2])};
}

// Whole-box test: the box grown by margin, its far corner from the centre
// inside the sphere.
bool BoxInSphere(const int32_t lo[3], int32_t edge, int32_t margin, const float sphere[4])
{
  // Takes the farther face on each axis. For lo = 0, edge = 8, margin = 2 and a centre at 3, the
  // middle 4 lies above 3, so the far face is 10 and the distance 7. With the same on all three
  // axes d2 is 147, and the radius must be about 12.13 or more.
  float d2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const int64_t mn = int64_t(lo[a]) - margin, mx = int64_t(lo[a]) + edge + margin;
    const int64_t mid = (int64_t(lo[a]) + int64_t(lo[a]) + edge) >> 1;
    const int64_t c = int64_t(sphere[a]);
    const float d = float((mid > c ? mx : mn) - c);
    d2 += d * d;
  }
  return sphere[3] * sphere[3] >= d2;
}

// Lets the missing-colour warning through once; KmDemoPlotNoColourReset arms it again.
bool sPlotNoColour = true;
// Runs on without a mask. That is fine because 2^32 is a multiple of the 4096 table entries, so
// the masked index stays continuous when the counter wraps.
uint32_t sPlotCursor = 0;

} // namespace

void KmDemoPlotNoColourReset() { sPlotNoColour = true; }

void _DemoPlot::TintBytes(const float s[3], const _DemoMatterParams& params, uint8_t out[3])
{
  float c[3] = {s[0], s[1], s[2]};
  if (params.alpha > 0.0f) {
    const float lum = 0.299f * s[0] + 0.587f * s[1] + 0.114f * s[2];
    for (int a = 0; a < 3; ++a) c[a] = lum * 1.9f * params.colour[a];
  }
  for (int a = 0; a < 3; ++a) {
    const float v = c[a] * 255.0f;
    // NaN and huge values land in range before the conversion.
    out[a] = uint8_t(v >= 255.0f ? 255 : (v > 0.0f ? int32_t(v) : 0));
  }
}

uint32_t _DemoPlot::ExpandBytes(const uint8_t rgb[3])
{
  // Widens the bytes to 11, 11 and 10 bits by repeating their top bits, so full stays full: 255
  // gives 2040 + 7 = 2047 for red and green, and 1020 + 3 = 1023 for blue.
  const uint32_t r = rgb[0] * 8u + rgb[0] / 32u, g = rgb[1] * 8u + rgb[1] / 32u, b = rgb[2] * 4u + rgb[2] / 64u;
  const uint32_t w = r | g << 11 | b << 22;
  // Black becomes 1, since the removal tool reads a stored 0 as a voxel without colour.
  return w ? w : 1u;
}

// Sets the voxel's bits in the mask copies that st points to, which PlotMatter writes back once
// the BT is done. Colour and normal go straight to their layers, and just for voxels near the
// surface.
void _DemoInteract::_PlotVoxel(const _KmVPlotterHead::LodRecord& pen, const float sp[4], const int32_t q[3],
                               const _DemoMatterParams& params, _DemoPlotState& st, _KmVolumePyramid& pyramid)
{
  float n[3] = {float(q[0]) - sp[0], float(q[1]) - sp[1], float(q[2]) - sp[2]};
  // The tiny term keeps the division defined for a voxel exactly at the centre.
  const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-18f;
  for (float& a : n) a /= len;
  // Squared gap between the voxel and the sphere's surface along its own radius. With radius 10
  // and vs = 1 the limit is 2.61 squared, about 6.81: a voxel at distance 8 has 4 and is coloured,
  // one at distance 7 has 9 and is not.
  float d2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float d = sp[a] + n[a] * sp[3] - float(q[a]);
    d2 += d * d;
  }
  const bool nearSurface = st.nearSq > d2;
  uint8_t rgb[3] = {};
  if (nearSurface) {
    float s[3] = {0.3f, 0.3f, 0.3f};
    // A keep above 0.99 skips the lookup and uses plain grey. Otherwise the colour comes from the
    // pyramid, from this pen up to the last, with green where nothing is found.
    if (!(params.keep > 0.99f)) {
      const int32_t last = KmPenCount(*head) - 1;
      const _KmVolumePyramid::ColourRec r =
        pyramid.LookupColor(nullptr, st.colourBits, {q[0], q[1], q[2]}, pen.index, last, 0);
      // The read may have moved the colour layer's cached handle.
      st.colours->Rebind();
      if (r.found) std::memcpy(s, r.rgba, sizeof s);
      else s[0] = 0.0f, s[1] = 1.0f, s[2] = 0.0f;
    }
    _DemoPlot::TintBytes(s, params, rgb);
    // Runs after the surface test, so noise changes the stored normal but not which voxels get
    // one.
    if (params.noise > 0.0f) {
      const uint32_t k = sPlotCursor;
      for (int a = 0; a < 3; ++a) n[a] += (_KmRandTable::sFloats[(k + uint32_t(a)) & 4095] - 0.5f) * params.noise;
      sPlotCursor += 3;
      const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (l > 0.0f)
        for (float& a : n) a /= l;
    }
  }
  // The shift drops the half-voxel offset in q, and the mask gives the place within the BT even
  // below zero: with shift 2, q = 14 gives 3 and q = -2 gives -1, which masks to 7.
  const uint32_t bit =
    ke::database::MortonIndex(uint32_t(q[0] >> st.shift) & 7, uint32_t(q[1] >> st.shift) & 7, uint32_t(q[2] >> st.shift) & 7);
  st.occ[bit >> 3] = uint8_t(st.occ[bit >> 3] | (1u << (bit & 7)));
  const int32_t hi[3] = {q[0], q[1], q[2]};
  GrowBox(st.occBox, q, hi);
  if (st.mat) st.mat[bit >> 3] = uint8_t(st.mat[bit >> 3] | (1u << (bit & 7)));
  if (!nearSurface) return;
  // PlotColor32 and KmPlotVoxel, a block's handle fetched once.
  const int32_t a = st.colours->Write(q[0], q[1], q[2], _DemoPlot::ExpandBytes(rgb));
  const int32_t b = st.normals->Write(q[0], q[2], q[1], ke::math::PackDirection15(n[0], n[1], n[2]));
  if (st.modified && (a == 0 || b == 0)) ke::database::VoxelWriter::SetVoxel(*st.modified, q[0], q[1], q[2]);
  GrowBox(st.colBox, q, hi);
}

// Fills the sphere BT by BT in three steps: a whole BT, then an octant, then single voxels. The
// two block fills set mask bits only; colours and normals come from _PlotVoxel. The material slots
// must be bound before the call.
void _DemoInteract::PlotMatter(const _KmVPlotterHead::LodRecord& pen, const float sp[4],
                               const _DemoMatterParams& params)
{
  const LayerLod* vol = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!vol || !head) return;
  KmPlotterHeadColourSource source(*head);
  _KmVolumePyramid pyramid;
  pyramid.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 20);

  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s, bt = 8 * vs;
  // Both boxes start inverted, and one that is still inverted at the end shows that nothing was
  // added to it.
  Box3<int> occ(true), col(true);
  occ.min = col.min = {INT32_MAX, INT32_MAX, INT32_MAX};
  occ.max = col.max = {INT32_MIN, INT32_MIN, INT32_MIN};

  const int mat = params.material;
  // An index below 2 or a slot without a layer still plots matter, just without a material mark,
  // and the result then reports layer -1.
  const LayerLod* matLod = mat >= 2 && mat < kSlotCount ? slots[mat].lod : nullptr;
  result.materialLayerId = matLod ? slots[mat].layerId : -1;

  _DemoPlotState st;
  st.shift = s;
  // The 32-bit and palette layers, as painting reads them; the 16-bit layer takes no part.
  st.colourBits = KmPenColourBits(pen) & (32u | 4u);
  // Only a warning; the matter is still plotted.
  if (st.colourBits == 0 && sPlotNoColour) {
    sPlotNoColour = false;
    gLog << "_DemoInteractPlotMatter: no color data provided!\n";
  }
  const float t = float(vs) * 1.5f * 1.74f;
  st.nearSq = t * t;
  st.occBox = &occ;
  st.colBox = &col;
  KmBlockWordWriter<uint32_t> colours(pen.slots[_KmVPlotterHead::kSlotColor32].lod, 5);
  KmBlockWordWriter<uint16_t> normals(pen.slots[_KmVPlotterHead::kSlotN16].lod, 4);
  st.colours = &colours;
  st.normals = &normals;
  st.modified = pen.markModified ? pen.slots[_KmVPlotterHead::kSlotModBT].lod : nullptr;
  // Margins for filling a whole BT and a whole octant. They keep these fills away from the
  // surface, where voxels need colours and normals. With vs = 4 they are 10 and 6 units.
  const int32_t mB = int32_t(float(vs) * 1.73f * 1.5f), mC = int32_t(float(vs) * 1.73f);

  Box3<int> vb;
  vb.min = {ClampI(int64_t(sp[0] - sp[3])), ClampI(int64_t(sp[1] - sp[3])), ClampI(int64_t(sp[2] - sp[3]))};
  vb.max = {ClampI(int64_t(sp[0] + sp[3])), ClampI(int64_t(sp[1] + sp[3])), ClampI(int64_t(sp[2] + sp[3]))};
  KmBoxIAlign(vb, uint64_t(vs));
  KmBoxIExpand(vb, vb, vs);
  const int32_t vmin[3] = {vb.min.x, vb.min.y, vb.min.z}, vmax[3] = {vb.max.x, vb.max.y, vb.max.z};
  int64_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Integer division cuts towards zero, so negative values need their own branch to round the
    // start down and the end up. With bt = 8, a start of -3 becomes -8, an end of -3 becomes 0 and
    // an end of 9 becomes 16.
    lo[a] = int64_t(vmin[a]) >= 0 ? int64_t(vmin[a]) / bt * bt : -((-int64_t(vmin[a]) + bt - 1) / bt) * bt;
    hi[a] = int64_t(vmax[a]) >= 0 ? (int64_t(vmax[a]) + bt - 1) / bt * bt : -(-int64_t(vmax[a]) / bt) * bt;
  }
  // Nothing is plotted below y = 0; a sphere entirely below it leaves the y loop empty.
  if (lo[1] < 0) lo[1] = 0;

  uint8_t occM[64], matM[64], occS[64], matS[64];
  for (int64_t z = lo[2]; z < hi[2]; z += bt)
    for (int64_t y = lo[1]; y < hi[1]; y += bt)
      for (int64_t x = lo[0]; x < hi[0]; x += bt) {
        const int32_t o[3] = {ClampI(x), ClampI(y), ClampI(z)};
        // The BT lies deep enough inside to be overwritten without reading its old mask.
        if (BoxInSphere(o, bt, mB, sp)) {
          const int32_t e[3] = {ClampI(x + bt), ClampI(y + bt), ClampI(z + bt)};
          GrowBox(&occ, o, e);
          uint8_t full[64];
          std::memset(full, 0xff, 64);
          WriteMask(vol, o, full);
          if (matLod) WriteMask(matLod, o, full);
          continue;
        }
        ReadMask(vol, o, occM);
        // Copies of the masks before the edit. Comparing with them at the end avoids writing an
        // unchanged BT, which would also create a missing one.
        std::memcpy(occS, occM, 64);
        if (matLod) ReadMask(matLod, o, matM);
        else std::memset(matM, 0, 64);
        std::memcpy(matS, matM, 64);
        // These point at buffers that are reused for the next BT, so they are set again each time.
        st.occ = occM;
        st.mat = matLod ? matM : nullptr;
        for (int i = 0; i < 8; ++i) {
          const int32_t c[3] = {o[0] + ((i & 1) << (s + 2)), o[1] + (((i >> 1) & 1) << (s + 2)),
                                o[2] + (((i >> 2) & 1) << (s + 2))};
          if (BoxInSphere(c, 4 * vs, mC, sp)) {
            const int32_t e[3] = {c[0] + 4 * vs, c[1] + 4 * vs, c[2] + 4 * vs};
            GrowBox(&occ, c, e);
            // Octant i owns bytes 8 * i to 8 * i + 7, because the top three bits of the voxel
            // index choose the octant.
            std::memset(occM + 8 * i, 0xff, 8);
            if (matLod) std::memset(matM + 8 * i, 0xff, 8);
            continue;
          }
          for (int j = 0; j < 64; ++j) {
            // Here j counts in plain x, y, z order, not in the mask's bit order: j = 27 is (3, 2,
            // 1). _PlotVoxel works out the mask bit from the position itself.
            const int32_t p[3] = {c[0] + ((j & 3) << s), c[1] + (((j >> 2) & 3) << s), c[2] + (((j >> 4) & 3) << s)};
            bool in = true;
            for (int a = 0; a < 3; ++a) in = in && vmin[a] <= p[a] && p[a] < vmax[a];
            if (!in) continue;
            const int32_t q[3] = {p[0] + (vs >> 1), p[1] + (vs >> 1), p[2] + (vs >> 1)};
            float d2 = 0.0f;
            for (int a = 0; a < 3; ++a) {
              const float d = float(q[a]) - sp[a];
              d2 += d * d;
            }
            if (sp[3] * sp[3] >= d2) _PlotVoxel(pen, sp, q, params, st, pyramid);
          }
        }
        if (std::memcmp(occM, occS, 64) != 0) WriteMask(vol, o, occM);
        if (matLod && std::memcmp(matM, matS, 64) != 0) WriteMask(matLod, o, matM);
      }
  // The boxes hold voxel centres, so they are grown by one voxel to cover the voxels themselves
  // before joining the caller's box.
  if (occ.min.x <= occ.max.x && occBox) {
    Box3<int> g;
    KmBoxIUnion(*occBox, KmBoxIExpand(occ, g, vs), false);
  }
  if (col.min.x <= col.max.x && colBox) {
    Box3<int> g;
    KmBoxIUnion(*colBox, KmBoxIExpand(col, g, vs), false);
  }
  pyramid.Reset();
}

// Checks the input and prepares the context for PlotMatter. A rejected call returns the untouched
// default result, and a missing hit means collection 0.
_DemoEditResult DemoPlotMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                               const float sphere[4], const _DemoMatterParams& params, const void*,
                               Box3<int>* occupancyBox, Box3<int>* colourBox)
{
  KmAssertFrameThread();
  _DemoInteract ctx;
  const int32_t i = hit ? hit->collection_id : 0;
  _KmVPlotterHead* head =
    world && i >= 0 && i < world->mHeads.mCount && i < KmPlotterHeadSet::kCapacity ? world->mHeads.mHeads[i] : nullptr;
  if (!head || lod < 0 || lod >= KmPenCount(*head) || !sphere) return ctx.result;
  for (int a = 0; a < 4; ++a)
    if (!std::isfinite(sphere[a])) return ctx.result;
  if (sphere[3] < 0.0f || sphere[3] > kMaxToolRadius) return ctx.result;
  // Keeps the later float to int32 casts in range; infinities and NaN have already been turned
  // away above.
  for (int a = 0; a < 3; ++a)
    if (std::fabs(sphere[a]) > 1073741824.0f) return ctx.result;
  ctx.world = world;
  ctx.head = head;
  ctx.occBox = occupancyBox;
  ctx.colBox = colourBox;
  // Colours and masks are set up before PlotMatter, which looks up the material's layer in those
  // slots.
  ctx.SetMaterialColors();
  ctx.BindMaterialMasks(uint32_t(lod));
  ctx.primBox.min = {int32_t(sphere[0] - sphere[3]), int32_t(sphere[1] - sphere[3]), int32_t(sphere[2] - sphere[3])};
  ctx.primBox.max = {int32_t(sphere[0] + sphere[3]), int32_t(sphere[1] + sphere[3]), int32_t(sphere[2] + sphere[3])};
  ctx.PlotMatter(head->GetLodRecord(lod), sphere, params);
  return ctx.result;
}
