// The refresh after an edit of the voxel database: the coarser LODs of the
// edited layers are rebuilt over the notice's boxes, voxels that became hidden
// are removed, and the demo render graph and the voxel-volume renderer are told
// which box changed. The instant-edit cache fills the notice and calls
// DemoRefreshAfterEdit; the interaction code uses the same box helpers.
//
// Boxes are Box3<int> in finest-level voxels (KmBoxI.h): the empty box has min
// INT32_MAX and max INT32_MIN on every axis. The box arithmetic (union,
// alignment, growth) runs in 64 bits and is clamped to the 32-bit range.
#pragma once

#include "game_volume/KmBoxI.h"
#include "km_t/KmBase.h"

#include <cstdint>

class _KmVPlotterHead;
struct _KmProjCore;

struct DemoEditNotice
{
  uint32_t mCollection;    // the edited collection; also its bit in collection masks
  uint8_t mRemoveHidden;    // remove voxels hidden around the rebuilt boxes
  uint8_t mPhysicsSurfaces; // refresh the legacy-physics surfaces
  Box3<int> mBox1;          // colour
  Box3<int> mBox2;          // plotted matter
  Box3<int> mBox3;          // removed matter
  Box3<int> mBox4;          // the extra material mask layer
  Box3<int> mBox5;          // normals

  DemoEditNotice() { Reset(); }
  // No collection, remove-hidden on, physics surfaces off, five empty boxes.
  void Reset();
};

// Grows box by other; with skipEmpty an other whose min x is above its max x changes nothing.
void KmBoxIUnion(Box3<int>& box, const Box3<int>& other, bool skipEmpty);

// min < max on all three axes: a box the LOD rebuild handles.
inline bool KmBoxIHasVolume(const Box3<int>& b) { return !KmBoxIIsEmpty(b); }

// What the refresh takes from a plotter head: its occupancy layer and the
// colour and normal layers, the cell size, and the hidden-voxel removal's LOD
// range and layer.
struct KmEditRefreshLayers
{
  int32_t main = -1;
  int32_t colour16 = -1;
  int32_t colour32 = -1;
  int32_t normal16 = -1;
  uint32_t cell = 8; // the occupancy layer's BT edge at LOD 0, in finest-level voxels
  int32_t removeLo = 0, removeHi = 0;
  int32_t removeLayer = -1;

  static KmEditRefreshLayers Of(const _KmVPlotterHead& head);
};

void DemoRefreshAfterEdit(_KmProjCore* core, const DemoEditNotice& notice, _KmVPlotterHead& head, int32_t extraLayer);
void DemoRebuildEditedLods(_KmProjCore* core, const DemoEditNotice& notice, _KmVPlotterHead& head, int32_t extraLayer);
// Forms the union boxes; the legacy-physics surface refresh it would start has
// no effect in this system.
void DemoRefreshPhysicsSurfaces(_KmProjCore* core, const DemoEditNotice& notice, _KmVPlotterHead& head, int32_t a,
                                int32_t b);
void DemoInvalidateEditedBox(_KmProjCore* core, const DemoEditNotice& notice, _KmVPlotterHead& head);
// The region DemoInvalidateEditedBox hands the renderer: the edited union
// aligned to the head's cell size; empty when the edit touched nothing.
Box3<int> DemoEditedInvalidationBox(const DemoEditNotice& notice, _KmVPlotterHead& head);

// The name the instant-edit cache's code calls the refresh by.
inline void KmReconstructEditRegion(const DemoEditNotice& notice, _KmVPlotterHead& head, int32_t extraLayer)
{
  DemoRefreshAfterEdit(nullptr, notice, head, extraLayer);
}

// A record of two 64-bit values and two texts, built around the legacy-physics surface refresh.
struct _DemoNamedRec
{
  uint64_t mFirst = 0;
  uint64_t mSecond = 0;
  const char* mText1 = "";
  const char* mText2 = "";
  _DemoNamedRec(uint64_t first, uint64_t second) : mFirst(first), mSecond(second) {}
};
