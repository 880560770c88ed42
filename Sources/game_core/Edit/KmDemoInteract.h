// The server-side matter edits of the demo tools on one LOD of one voxel
// collection: painting (colour, material marks, tilted normals on the surface
// voxels inside a capsule) and removal (the capsule's voxels cleared, the
// shell around the hole recoloured with normals into it), with the material
// mask slots both bind. Work goes BT by BT; the caller owns the change boxes,
// which the edits only grow. Frame thread only: the statics are unlocked.
#pragma once

#include "game_core/Query/KmVolumeIsect.h"

#include "Database/Private/KmVBTCache.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <cstdint>

struct _KmProjCore;
struct _KmVolumePyramid;
class KmRemovalCoarseColours;
namespace ke::database {
class ILayer;
class IReadBt;
class IWriteBt;
} // namespace ke::database

struct _DemoMatterParams
{
  float colour[3] = {};
  float alpha = 0.0f;
  int32_t material = -1; // 2..13 marks that material
  float spare = 0.0f;
  float noise = 0.0f; // normals tilted only above 0.05
  float keep = 0.0f;  // colours written only below 0.99
};

struct _DemoEditResult
{
  uint64_t words[3] = {};
  int32_t materialLayerId = -1;
  int32_t spare = 0;
};

// One material mask of the edited collection at the edited LOD.
struct _DemoMaskSlot
{
  int32_t layerId = -1;
  uint32_t lodIndex = 0;
  ke::database::ILayer* layer = nullptr;
  const ke::database::LayerLod* lod = nullptr;
  float colour[3] = {};
  // No BT cache per slot: each edit reads and writes a mask BT once, through
  // the database's cached handles, so there is nothing to reset at the end.
};

// The removal's capsule grown by its margin, once per LOD.
struct KmCapsuleCache
{
  Capsulef caps[_KmVPlotterHead::kLodRecordCount];
  uint8_t set[_KmVPlotterHead::kLodRecordCount] = {};
};
const Capsulef& KmCapsuleGrowCached(KmCapsuleCache& cache, uint32_t lod, const Capsulef& capsule, float margin);
// All eight corners inside the capsule.
bool KmIsBoxInCapsule(const Capsulef& capsule, const Box3<int>& box);
// The "rend/color32" word: 11:11:10 bits, a word of 0 becomes 1.
uint32_t KmDemoColorWord(const float rgb[3]);
// The colour layers of a pen that hold BTs, as colour bits: 32 "rend/color32",
// 16 "rend/color16", 4 "rend/color4".
uint32_t KmPenColourBits(const _KmVPlotterHead::LodRecord& pen);
// Finite, a direction of length 0.5..2, a radius 0..kMaxToolRadius, a length >= 0.
bool KmCapsuleUsable(const Capsulef& capsule);

// One attribute layer written voxel after voxel as KmPlotVoxel and the colour
// plots write it, but the block's handle and mask are fetched only when a voxel
// lies in another block. For a pass in which nothing else moves the thread's
// cached handle of that layer; Rebind after anything that may (colour reads).
template <typename T>
class KmBlockWordWriter
{
public:
  KmBlockWordWriter(const ke::database::LayerLod* lod, uint32_t elementExponent);
  // 0, or -1 when the voxel's block cannot be written (or there is no layer).
  int32_t Write(int32_t x, int32_t y, int32_t z, T value);
  void Rebind() { mBound = false; }

private:
  const ke::database::LayerLod* mLod;
  uint32_t mExponent, mLevel = 0, mEdge = 0;
  int32_t mKey[3] = {};
  bool mBound = false;
  uint8_t* mMask = nullptr;
};

struct _DemoPlotState;
struct _DemoMaterialWork;

struct _DemoInteract
{
  static constexpr int kSlotCount = 14;
  static constexpr int kVolume = 0, kSurfmask = 1, kRock = 2, kSand = 3, kConcrete = 4, kStone = 5, kPlaster = 6,
                       kWallPaint = 7, kMortar = 8, kBrick = 9, kGold = 10, kCopper = 11, kSilver = 12, kBronze = 13;
  static const char* const kMaskNames[kSlotCount];

  const _KmProjCore* world = nullptr;
  void* legacyScene = nullptr;
  _KmVPlotterHead* head = nullptr;
  _DemoMaskSlot slots[kSlotCount];
  float paintColour[3] = {};
  Box3<int> primBox{true};
  float removalMargin = 1.9f;
  KmCapsuleCache* capsCache = nullptr;
  Box3<int> btBox;
  Box3<int>* occBox = nullptr;
  Box3<int>* colBox = nullptr;
  Box3<int>* matBox = nullptr;
  Box3<int>* nrmBox = nullptr;
  _KmVBTCache<4> surfaceWindow; // the volume around the BT, for surfaces
  _DemoEditResult result;

  _DemoInteract() = default;
  _DemoInteract(const _DemoInteract&) = delete;
  _DemoInteract& operator=(const _DemoInteract&) = delete;

  void SetMaterialColors();
  void BindMaterialMasks(uint32_t lod);

  void PaintMatterBT(const _KmVPlotterHead::LodRecord& pen, const Capsulef& capsule, const _DemoMatterParams& params);
  void _PaintBT(const _KmVPlotterHead::LodRecord& pen, const uint8_t surface[64], const Capsulef& capsule,
                const _DemoMatterParams& params, const ke::database::IReadBt& bt);

  void RemoveMatter(const _KmVPlotterHead::LodRecord& pen, const Capsulef& capsule);
  void RemoveMatterBT(const _KmVPlotterHead::LodRecord& pen, const Capsulef& capsule, _KmVolumePyramid& main,
                      _KmVolumePyramid& backup, KmRemovalCoarseColours& coarseColours, ke::database::IWriteBt& bt);

  void PlotMatter(const _KmVPlotterHead::LodRecord& pen, const float sphere[4], const _DemoMatterParams& params);
  void _PlotVoxel(const _KmVPlotterHead::LodRecord& pen, const float sphere[4], const int32_t q[3],
                  const _DemoMatterParams& params, _DemoPlotState& state, _KmVolumePyramid& pyramid);

  void RemoveMaterialBT(_DemoMaterialWork& work, const _KmVPlotterHead::LodRecord& pen, const float sphere[4],
                        int pass);
};

// BTs the edits have visited in this process (painting and removal each count
// a BT they test against the capsule); for the benchmarks' cull ratio.
uint64_t KmDemoEditBtVisits();

// The next mask binding reports missing masks again (a new world, tests).
void KmDemoMaskReportReset();
// The next paint and plot say "no color data" again (tests).
void KmDemoPaintNoColourReset();
void KmDemoPlotNoColourReset();
void KmDemoRemoveNoColourReset();
// The next removal draws its shell's normal jitter from the start of the random table (tests).
void KmDemoRemoveJitterReset();

// A layer name matches a mask name as a whole word; a mask name that starts
// with '/' also matches a name that starts with the rest of it.
bool KmMaskNameMatches(const char* layerName, const char* maskName);

_DemoEditResult DemoPaintMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                                const Capsulef& capsule, const _DemoMatterParams& params, const void* unused,
                                Box3<int>* colourBox, Box3<int>* materialBox, Box3<int>* normalBox);
void DemoRemoveMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                      const Capsulef& capsule, const void* unused, Box3<int>* removedBox, Box3<int>* colourBox);

// ---- plotting (building tool)

struct _DemoPlotState
{
  uint8_t* occ = nullptr;
  uint8_t* mat = nullptr; // none when no material is marked
  int32_t shift = 0;
  uint32_t colourBits = 0;
  float nearSq = 0.0f;
  Box3<int>* colBox = nullptr;
  Box3<int>* occBox = nullptr;
  KmBlockWordWriter<uint32_t>* colours = nullptr; // the pen's "rend/color32"
  KmBlockWordWriter<uint16_t>* normals = nullptr; // its normals, at (x, z, y)
  const ke::database::LayerLod* modified = nullptr; // marks written voxels when the pen asks
};

namespace _DemoPlot {
// The near-surface voxel's colour from the surrounding colour s and the tool's
// tint (applied when alpha > 0), as bytes.
void TintBytes(const float s[3], const _DemoMatterParams& params, uint8_t out[3]);
// Bytes expanded to the 11:11:10 colour word; 0 becomes 1.
uint32_t ExpandBytes(const uint8_t rgb[3]);
} // namespace _DemoPlot

_DemoEditResult DemoPlotMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                               const float sphere[4], const _DemoMatterParams& params, const void* unused,
                               Box3<int>* occupancyBox, Box3<int>* colourBox);

// ---- material removal (the Removal tool's modes below 7)

// The caller's work buffer, reused by every call.
struct _DemoMaterialWork
{
  uint32_t removable = 0;  // bit k: material slot k
  int32_t order[8] = {-1}; // colour order, ends with -1
};

// The removable-material set of a removal mode (7 and above: all but the metals and wall paint).
uint32_t KmMaterialRemoveSet(uint32_t mode);
// The next recolouring draws its normal jitter from the start of the random table (tests).
void KmMaterialRemoveRandReset();

void DemoMaterialRemoveTool(_DemoMaterialWork* work, const _KmProjCore* world,
                            const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod, const float sphere[4],
                            Box3<int>* removedBox, Box3<int>* colourBox, uint32_t mode);
