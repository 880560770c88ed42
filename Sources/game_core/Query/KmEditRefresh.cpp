/*
 * Turns an edit notice's boxes into LOD rebuilds, hidden-voxel removal and render invalidation.
 * DemoRefreshAfterEdit runs the steps in a fixed order: the coarser LODs are brought up to date
 * first, and then the render graph and the volume renderer are told what changed. The steps share
 * no stored state; layer ids and the cell size are read from the head again when needed. An empty
 * box in the notice means that its part of the work is skipped.
 */
#include "KmEditRefresh.h"

#include "KmDemoRendGraph.h"
#include "KmGameCoreStatics.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"

#include <algorithm>

using ke::database::ILayer;

// The all-ones collection number fails the range check in DemoInvalidateEditedBox, so a notice
// whose collection was never set reaches no renderer.
void DemoEditNotice::Reset()
{
  mCollection = 0xFFFFFFFFu;
  mRemoveHidden = 1;
  mPhysicsSurfaces = 0;
  mBox1 = mBox2 = mBox3 = mBox4 = mBox5 = Box3<int>(true);
}

void KmBoxIUnion(Box3<int>& box, const Box3<int>& other, bool skipEmpty)
{
  // Only x is tested. An other that is inverted in x but ordinary in y and z would otherwise still
  // stretch those two axes.
  if (skipEmpty && other.min.x > other.max.x) return;
  box.min = {std::min(box.min.x, other.min.x), std::min(box.min.y, other.min.y), std::min(box.min.z, other.min.z)};
  box.max = {std::max(box.max.x, other.max.x), std::max(box.max.y, other.max.y), std::max(box.max.z, other.max.z)};
}

KmEditRefreshLayers KmEditRefreshLayers::Of(const _KmVPlotterHead& head)
{
  KmEditRefreshLayers l;
  l.main = head.GetSlotLayerId(_KmVPlotterHead::kSlotVolume);
  l.colour16 = head.GetSlotLayerId(_KmVPlotterHead::kSlotColor16);
  l.colour32 = head.GetSlotLayerId(_KmVPlotterHead::kSlotColor32);
  l.normal16 = head.GetSlotLayerId(_KmVPlotterHead::kSlotN16);
  // Hidden voxels are removed from the 32-bit colour layer; removeLo and removeHi stay 0, so the
  // removal covers LOD 0 alone.
  l.removeLayer = l.colour32;
  if (ILayer* occupancy = head.GetLayerManager() ? head.GetLayerManager()->GetLayerSafe(l.main) : nullptr)
    if (const ke::database::LayerLod* lod = occupancy->GetLod(0)) {
      const uint32_t e = lod->GetBtEdgeExponent();
      // An exponent of 3 gives a cell of 8. From 31 on the edge no longer fits a signed
      // coordinate, so 8 is used.
      l.cell = e < 31 ? 1u << e : 8u;
    }
  return l;
}

namespace {

ILayer* LayerOf(const _KmVPlotterHead& head, int32_t id)
{
  // A negative id stands for a slot without a layer.
  return id >= 0 && head.GetLayerManager() ? head.GetLayerManager()->GetLayerSafe(id) : nullptr;
}

// Rebuilds every LOD of the layer above the first over the box.
void Rebuild(_KmVPlotterHead& head, int32_t id, bool clear, const Box3<int>& box)
{
  ILayer* layer = LayerOf(head, id);
  // With a single LOD there is nothing coarser to rebuild.
  if (!layer || layer->GetLodCount() < 2) return;
  head.RebuildLodsInAabb(id, 0, int32_t(layer->GetLodCount()) - 1, clear, &box, false, 0);
}

bool HoldsBlocks(const _KmVPlotterHead& head, int32_t id)
{
  ILayer* layer = LayerOf(head, id);
  // A layer that exists but has no BTs at LOD 0 counts as holding nothing.
  return layer && layer->GetBtCount(0) > 0;
}

// The box of everything the edit touched, empty when it touched nothing.
Box3<int> EditedUnion(const DemoEditNotice& n)
{
  // mBox3 needs no test as the seed, since an empty box gives way to the first real box joined to
  // it. The normals box mBox5 takes no part.
  Box3<int> u = n.mBox3;
  KmBoxIUnion(u, n.mBox2, true);
  KmBoxIUnion(u, n.mBox1, true);
  KmBoxIUnion(u, n.mBox4, true);
  return u;
}

} // namespace

void DemoRebuildEditedLods(_KmProjCore*, const DemoEditNotice& n, _KmVPlotterHead& head, int32_t extraLayer)
{
  const KmEditRefreshLayers l = KmEditRefreshLayers::Of(head);
  const bool d = KmBoxIHasVolume(n.mBox4);
  bool extraDone = false;
  auto handle = [&](const Box3<int>& x) {
    Rebuild(head, l.main, true, x);
    if (extraLayer != -1) {
      // The mask layer follows its own box when that has volume, otherwise the box being handled.
      Rebuild(head, extraLayer, true, d ? n.mBox4 : x);
      extraDone = true;
    }
    if (n.mRemoveHidden && LayerOf(head, l.removeLayer)) {
      Box3<int> grown;
      // The removal reaches one cell past the rebuilt box, because voxels beside the edit can
      // become hidden too.
      KmBoxIExpand(x, grown, l.cell);
      head.RemoveHiddenVoxelsInLayers({l.removeLo, l.removeHi}, &l.removeLayer, 1, false, false, &grown, false, 1);
    }
  };
  const bool removed = KmBoxIHasVolume(n.mBox3), plotted = KmBoxIHasVolume(n.mBox2);
  // Overlapping boxes are merged so that the shared part is rebuilt once: x 0..8 and 4..12 become
  // 0..12. Boxes far apart stay separate, which spares the gap between them.
  if (removed && plotted && KmBoxIOverlaps(n.mBox3, n.mBox2)) {
    Box3<int> u = n.mBox3;
    KmBoxIUnion(u, n.mBox2, false);
    handle(u);
  } else {
    if (removed) handle(n.mBox3);
    if (plotted) handle(n.mBox2);
  }
  // Covers an edit that changed just the mask layer, where handle never ran.
  if (extraLayer != -1 && d && !extraDone) Rebuild(head, extraLayer, true, n.mBox4);

  const bool normalsHold = HoldsBlocks(head, l.normal16);
  if (n.mBox1.min.x <= n.mBox1.max.x) {
    for (int32_t colour : {l.colour16, l.colour32})
      if (HoldsBlocks(head, colour)) Rebuild(head, colour, false, n.mBox1);
    if (normalsHold) {
      Rebuild(head, l.normal16, false, KmBoxIHasVolume(n.mBox5) ? n.mBox5 : n.mBox1);
      // Leaving here keeps the normals from being rebuilt a second time by the last line.
      return;
    }
  }
  // Reached when there is no colour box or the normal layer has no BTs at LOD 0; the normals then
  // depend on mBox5 alone.
  if (LayerOf(head, l.normal16) && KmBoxIHasVolume(n.mBox5)) Rebuild(head, l.normal16, false, n.mBox5);
}

void DemoRefreshPhysicsSurfaces(_KmProjCore*, const DemoEditNotice&, _KmVPlotterHead&, int32_t, int32_t)
{
  // The legacy-physics surfaces are not kept in this system; nothing to refresh.
}

Box3<int> DemoEditedInvalidationBox(const DemoEditNotice& n, _KmVPlotterHead& head)
{
  Box3<int> u = EditedUnion(n);
  // The empty box is returned before alignment, so callers can still recognise it by its inverted
  // x.
  if (u.min.x > u.max.x) return u;
  KmBoxIAlign(u, KmEditRefreshLayers::Of(head).cell);
  return u;
}

void DemoInvalidateEditedBox(_KmProjCore*, const DemoEditNotice& n, _KmVPlotterHead& head)
{
  // Tested before the collection number, so a notice without any edit returns without logging an
  // error.
  if (EditedUnion(n).min.x > EditedUnion(n).max.x) return;
  // A collection number comes from the edit's caller; one that has no bit in
  // the masks must not become a shift past their width.
  if (n.mCollection >= 128) {
    KE_LOG_ERROR("DemoInvalidateEditedBox: collection out of range ({})", n.mCollection);
    return;
  }
  const Box3<int> u = DemoEditedInvalidationBox(n, head);
  // The graph takes one 64-bit mask, so collections 64 to 127 are reported to the volume renderer
  // alone.
  if (n.mCollection < 64)
    if (_VRendGraphRGBA8888* graph = KmGetDemoRendGraph())
      graph->InvalidateBox({u.min.x, u.min.y, u.min.z}, {u.max.x, u.max.y, u.max.z}, uint64_t(1) << n.mCollection, 3);
  uint64_t mask[2] = {0, 0};
  // Collection 70 sets bit 6 of the second word.
  mask[n.mCollection / 64] = uint64_t(1) << (n.mCollection % 64);
  const KmAabbI region{{u.min.x, u.min.y, u.min.z}, {u.max.x, u.max.y, u.max.z}};
  KERendVolume::KevvRenderer().InvalidateEntityData(region, 2, mask, 3, true);
}

void DemoRefreshAfterEdit(_KmProjCore* core, const DemoEditNotice& notice, _KmVPlotterHead& head, int32_t extraLayer)
{
  DemoRebuildEditedLods(core, notice, head, extraLayer);
  DemoRefreshPhysicsSurfaces(core, notice, head, 0, 0);
  DemoInvalidateEditedBox(core, notice, head);
}
