// The plotter head: the processing front of one voxel collection. It points at
// the collection's layer manager and keeps a table of layer slots (which layer
// plays which role) and per-LOD records (the LOD accessor of every slot's layer
// at each level). On top of them: layer preparation, the LOD rebuild with its
// per-data-type rules (occupancy logical sum, 4-bit material means, skin
// cells), hidden voxel removal, normal generation, content bounds and the
// single-voxel plot operations. Callers: the voxel world driver, the server's
// scene generators and commands, the raytracer and the game core.
//
// Work that spreads over threads runs on the frame-task pool
// (GetAppFramePool()->GetPool(false)); without an installed pool it runs on
// the calling thread.
#pragma once

#include "Core/Math/Vector.h"
#include "LegacyGraphics/KmRecordResets.h"
#include "LegacyGraphics/KmTransform.h"
#include "km_t/KmBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke::database {
class ILayer;
class ILayerManager;
class LayerLod;
} // namespace ke::database

// Render settings of a collection; only passed on by the head.
struct _KmRendVolumeSettings;

class _KmVPlotterHead
{
public:
  static constexpr int kSlotCount = 92;
  static constexpr int kNamedSlotCount = 42;
  static constexpr int kLodRecordCount = 20;
  static constexpr int kAuxSlotBase = 41;
  static constexpr int kAuxCount = 51;
  static constexpr int kHighAuxFirst = 41;
  static constexpr int kSlotVolume = 0, kSlotColor16 = 5, kSlotColor32 = 6, kSlotColor32Bck = 8, kSlotN16 = 11,
                       kSlotModBT = 26, kSlotMetallicity4 = 31, kSlotRoughness4 = 34, kSlotSkin128 = 39,
                       kSlotColorBT = 42;

  // One slot's view of one level.
  struct SlotEntry
  {
    int32_t id = -1;
    int32_t lodIndex = -1;
    ke::database::ILayer* layer = nullptr;
    ke::database::LayerLod* lod = nullptr;
    uint32_t level = 0;
    uint32_t voxelSize = 1;
  };

  struct LodRecord
  {
    int32_t index = 0;
    _KmVPlotterHead* head = nullptr;
    const _KmRendVolumeSettings* settings = nullptr;
    SlotEntry slots[kSlotCount];
    uint8_t altLight = 0;
    // Every successful plot also marks the voxel in the "modBT" layer.
    uint8_t markModified = 0;
    Box3<int> box{true};
    uint8_t spare = 0;

    uint32_t VoxelShift() const { return slots[0].level; }
    uint32_t VoxelSize() const { return slots[0].voxelSize; }
  };

  // The work list of a rebuild: kind 0 the whole LOD, kind 1 the boxes.
  class SpatialList
  {
  public:
    uint32_t mKind = 0;
    std::vector<Box3<int>> mBoxes;

    void AddBox(const Box3<int>& box);
    // Kind 1: makes the boxes pairwise disjoint, same union.
    void Merge();
    static void InsertDisjoint(std::vector<Box3<int>>& boxes, const Box3<int>& box);
    static std::vector<Box3<int>> SubtractBox(const std::vector<Box3<int>>& pieces, const Box3<int>& cutter);
  };

  explicit _KmVPlotterHead(int32_t collectionIndex = 0);
  ~_KmVPlotterHead();
  _KmVPlotterHead(const _KmVPlotterHead&) = delete;
  _KmVPlotterHead& operator=(const _KmVPlotterHead&) = delete;

  // ---- binding and layer preparation
  int32_t Init(uint32_t collectionIndex, const _KmRendVolumeSettings* settings, ke::database::ILayerManager* manager,
               const char* name);
  void CleanupData();
  void InitLodRecord(int32_t j, const _KmRendVolumeSettings* settings, _KmVPlotterHead* head);
  void FillLodRecord(int32_t j);
  int32_t PrepareRenderLayers(int32_t mode);
  int32_t PrepareLayer(uint32_t slot, const char* name, int32_t level, int32_t lodCount, uint32_t dataType,
                       uint32_t methodB, uint32_t methodA, int32_t existingId);
  int32_t PrepareGetAuxLayer(const char* name, bool highRange, int32_t levelOffset, int32_t lodCount,
                             uint32_t dataType, uint32_t methodB, uint32_t methodA);
  int32_t GetOrCreateAuxLayer(const char* name, bool highRange, int32_t levelShift, int32_t lodCount,
                              uint32_t dataType, uint32_t methodB, uint32_t methodA);
  int32_t CreateLayer(const char* name, uint32_t firstLevel, uint32_t lodCount, uint32_t dataType, uint32_t methodB,
                      uint32_t methodA);
  void ShiftSlotLevels(int32_t slot, int32_t levelDelta, int32_t exponentDelta);

  // ---- settings
  void SetLevelRange(int32_t base, int32_t depth, int32_t offset, uint32_t second);
  void SetCollectionFlags(int32_t a, int32_t b, int32_t c);
  void SetCollectionParams(int32_t a, float b, int32_t c, uint8_t d);
  void SetC4Pair0(float a, float b) { mC4Pairs[0][0] = a, mC4Pairs[0][1] = b; }
  void SetC4Pair1(float a, float b) { mC4Pairs[1][0] = a, mC4Pairs[1][1] = b; }
  void SetC4Pair2(float a, float b) { mC4Pairs[2][0] = a, mC4Pairs[2][1] = b; }
  void SetAltLightSet(bool on);
  void SetLodBoxes(const TVector3<int>& centre, const TVector3<int>& halfExtent, int32_t step);
  void ShiftLevels(int32_t n);
  static const char* GetLayerSlotName(int32_t slot);

  // Names other parts of the engine call the setters by.
  void ScaleByPoT(int32_t n) { ShiftLevels(n); }
  void ShiftLayerLods(int32_t slot, int32_t a, int32_t e) { ShiftSlotLevels(slot, a, e); }
  static const char* GetLayerName(int32_t slot) { return GetLayerSlotName(slot); }

  // ---- LOD rebuild
  int32_t RebuildLodsInAabb(int32_t layerId, int32_t startLod, int32_t endLod, bool clear, const Box3<int>* box,
                            bool weighted, int32_t logLevel);
  int32_t RebuildLods(int32_t layerId, int32_t startLod, int32_t endLod, bool clear, const SpatialList& list,
                      bool weighted, int32_t logLevel);
  int32_t ClearLodInBox(ke::database::ILayer* layer, uint32_t lod, const Box3<int>& box);
  static std::vector<Box3<int>>& SplitIntoBtPieces(std::vector<Box3<int>>& out, ke::database::ILayer* layer,
                                                   int32_t& lodFloor, uint64_t wanted, const Box3<int>& box);

  static int32_t _CalcLodLogicalSum(ke::database::ILayer* layer, int32_t d, bool unused, const Box3<int>* box,
                                    int32_t logLevel);
  static uint64_t _CalcLodLogicalSumPiece(ke::database::LayerLod* src, ke::database::LayerLod* dst,
                                          const Box3<int>& piece);

  int32_t RebuildC32N16LodsInAabb(int32_t startLod, int32_t endLod, bool clear, const Box3<int>* box);
  int32_t RebuildC32N16Lods(int32_t startLod, int32_t endLod, bool clear, const SpatialList& list);

  // Plain colour means: C4 cells (occupancy may be null) and C32 words.
  static int32_t CalcAverage4bitRGB(ke::database::ILayer* c4, ke::database::ILayer* occupancy, int32_t p,
                                    const SpatialList& list);
  static int32_t _CalcAverage32bitRGBFast(ke::database::ILayer* c32, int32_t p, const SpatialList& list);
  // 16-bit means: instance 14 (C16 colours) and 22 (N16 normals).
  template <int kType>
  static int32_t _CalcLodAverageRGB(const _KmRendVolumeSettings* settings, ke::database::ILayerManager* manager,
                                    int32_t layerId, int32_t d, int32_t depth, const SpatialList& list, float radius);
  // Pieces of the 16-bit means: one destination block, and one parent voxel's
  // children (optionally further down, or weighted over a sphere).
  struct AverageContext;
  struct AverageItem;
  struct Weighted16;
  template <int kType>
  static int32_t _CalcLodAverageRGBBlock(const AverageContext& ctx, const AverageItem& item);
  template <int kType>
  static Weighted16 _AverageChildren(const AverageContext& ctx, const TVector3<int>& p, size_t i);
  template <int kType>
  static Weighted16 _AverageChildrenInSphere(const AverageContext& ctx, const TVector3<int>& p, size_t i,
                                             const float centre[3], float radius);
  // Weighted means: instance 15 (C32) and 22 (N16).
  template <int kType>
  int32_t CalcLodBrightnessWeightedAverage(int32_t layer, int32_t lod, int32_t depth, const SpatialList& list);
  template <int kType>
  int32_t CalcLodGradientWeightedAverage(int32_t layer, int32_t lod, int32_t depth, const SpatialList& list);

  // C32 blocks to C4 cells over LODs first..last; boxes in the C32 layer's grid.
  int32_t CompressC32ToC4(int32_t source, int32_t destination, int32_t firstLod, int32_t lastLod, bool clearSource,
                          const Box3<int>* box);
  static int32_t _CompressLodC32ToC4(const LodRecord* record, const Box3<int>* box, ke::database::LayerLod* src,
                                     ke::database::LayerLod* dst);

  // 4-bit material means over surface children, and skin cells.
  int64_t _CalcLodMaterial4bit(int32_t layerId, int32_t d, int32_t unused, const Box3<int>* box);
  int32_t _CalcLodSkin(int32_t layerId, int32_t d, const Box3<int>* box);

  struct SkinCell
  {
    uint16_t id[4];
    uint8_t weight[4];
  };
  static SkinCell ReadSkinCell(const LodRecord& record, int32_t slot, const TVector3<int>& p,
                               const SkinCell& defaultCell);
  static int32_t WriteSkinCell(const LodRecord& record, int32_t slot, const TVector3<int>& p, const SkinCell& cell);
  static int32_t MergeSkinCell(SkinCell& cell, uint16_t id, uint8_t weight);

  // ---- hidden voxels, normals, bounds
  TVector4<int> RemoveHiddenVoxels(const TVector2<int>& lods, int32_t layerId, bool useSurfaceLod,
                                   const Box3<int>* aabb, bool eraseEmpty, int32_t cacheMode);
  TVector4<int> RemoveHiddenVoxelsInLayers(const TVector2<int>& lods, const int32_t* layers, int32_t count,
                                           bool allMaterialLayers, bool useSurfaceLod, const Box3<int>* aabb,
                                           bool eraseEmpty, int32_t cacheMode);
  bool GenNormals(const Box3<int>* aabb, bool rebuildLods, Box3<int>* outAabb);
  Box3<int>& GetContentAABB(Box3<int>& out, int32_t firstLod, int32_t lastLod, bool voxelPrecision,
                            const Box3<int>* bounds, const float* transform, bool wholeBlocks);
  Box3<int>& GetContentAABBDcFast(Box3<int>& out, int32_t firstLod, int32_t lastLod, bool voxelPrecision,
                                  const Box3<int>* bounds, bool wholeBlocks);
  static Box3<int> _GetLodContentAABB(const LodRecord& record, bool voxelPrecision, const LodRecord* finer,
                                      const Box3<int>* bounds, const float* transform, bool wholeBlocks);

  // ---- state
  int32_t GetRecordCount() const { return mRecordCount; }
  LodRecord& GetLodRecord(int32_t j) { return mRecords[j]; }
  const LodRecord& GetLodRecord(int32_t j) const { return mRecords[j]; }
  int32_t GetSlotLayerId(int32_t slot) const { return mSlots[slot]; }
  const std::string& GetSlotName(int32_t slot) const { return mSlotNames[slot]; }
  ke::database::ILayerManager* GetLayerManager() const { return mManager; }
  const std::string& GetName() const { return mName; }

  int32_t mCollectionIndex = 0;
  const _KmRendVolumeSettings* mSettings = nullptr;
  ke::database::ILayerManager* mManager = nullptr;
  int32_t mSlots[kSlotCount];
  uint8_t mAltLight = 0;
  int32_t mBaseLevel = 0;
  int32_t mAveragingDepth = 0;
  float mSmoothingRadius = 0.0f;
  int32_t mLevelOffset = 0;
  int32_t mSecondLevelOffset = 0;
  Box3<int> mContentBox{true};
  uint8_t mCollectionParamD = 1;
  int32_t mCollectionParamA = 0;
  float mCollectionParamB = 1.5f;
  int32_t mCollectionParamC = 1;
  int32_t mCollectionParamE = 0;
  int32_t mCollectionFlags[3] = {0, 0, 0};
  float mC4Pairs[3][2] = {};
  // The atlas graph of an atlas head (always present) and its layer's index in
  // the manager, -1 when the head has none.
  struct AtlasGraphRec
  {
    int32_t version = 0;
  };
  AtlasGraphRec mAtlasGraph;
  int32_t mAtlasGraphLayerIndex = -1;
  // The level the renderer and the agents work at (an index into the records).
  int32_t mCurrentLevel = 0;
  // The legacy object a head belongs to, -1 for a world collection; the ray
  // query searches only unlinked heads.
  int32_t mObjectLink = -1;
  // Records the world driver and streaming keep in the head; the head only resets them.
  _KmTransform mTransform;
  KmPlotterWorkRec mWorkRec;

private:
  // The rule of a data type refuses LOD d (a missing layer or LOD it needs)
  // before anything is cleared; the text says why.
  const char* RuleRefuses(ke::database::ILayer* layer, int32_t d, bool weighted) const;
  void ApplyRule(ke::database::ILayer* layer, int32_t layerId, int32_t d, const SpatialList& list, bool weighted,
                 int32_t logLevel);
  bool RecordZeroHasOccupancy() const;
  const LodRecord* RecordAtLevel(uint32_t level) const;
  template <int kType, bool kGradient>
  int32_t WeightedAverage(int32_t layerId, int32_t p, int32_t depth, const SpatialList& list);
  int32_t AverageDepth() const { return mSmoothingRadius > 0.0f ? 1 : mAveragingDepth; }

  LodRecord mRecords[kLodRecordCount];
  int32_t mRecordCount = 0;
  std::string mSlotNames[kSlotCount];
  std::string mName;
};

// The world driver's and project's set of collection heads (room for 16).
struct KmPlotterHeadSet
{
  static constexpr int kCapacity = 16;
  int32_t mCount = 0;
  _KmVPlotterHead* mHeads[kCapacity] = {};

  // Last head first: cleaned up, deleted, slot nulled; the count ends at 0.
  void Clear();
};

// ---- single-voxel access through a per-LOD record

int32_t KmWriteVoxel16(const ke::database::LayerLod& lod, const TVector3<int>& p, uint16_t value);
int32_t KmWriteVoxel32(const ke::database::LayerLod& lod, const TVector3<int>& p, uint32_t value);
struct KmVoxelRead32
{
  uint32_t value;
  bool found;
};
KmVoxelRead32 KmReadVoxel32(const ke::database::LayerLod& lod, const TVector3<int>& p);
int32_t KmPlotVoxel(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint16_t n16);
int32_t KmPlotVoxelC16(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint16_t c16);
int32_t KmPlotVoxelC32(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32);
int32_t KmPlotVoxelC32Bck(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32);
int32_t KmPlotVoxelColor(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, const TVector3<float>& colour,
                         uint8_t minimum);
int32_t KmPlotVoxelSolidC32(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32);
int32_t KmPlotVoxelSolid(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, const TVector3<float>& colour,
                         uint8_t minimum);
uint32_t KmGetVoxelRGB8(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, bool nonzeroIfPresent);
// The C32 word of a float colour: 11, 11 and 10 bits, each trunc(v * max + 0.5) clamped.
uint32_t KmPackColorC32(const TVector3<float>& colour);

// Names the game core and the instant-edit cache use.
inline int32_t KmPlotColoredVoxel(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p,
                                  const TVector3<float>& c, uint8_t minimum)
{
  return KmPlotVoxelSolid(r, p, c, minimum);
}
inline int32_t PlotColor32(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, uint32_t c32)
{
  return KmPlotVoxelC32(r, p, c32);
}
inline int32_t PlotColorF(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, const TVector3<float>& c,
                          uint8_t minimum)
{
  return KmPlotVoxelColor(r, p, c, minimum);
}
inline uint32_t ReadColor(const _KmVPlotterHead::LodRecord& r, const TVector3<int>& p, bool nonzeroIfPresent)
{
  return KmGetVoxelRGB8(r, p, nonzeroIfPresent);
}

// The surface normal of a voxel from its empty neighbours (6 or 26), zero
// when there are none or they cancel.
void CalcVoxelNormalFromNeighbours(const _KmVPlotterHead::LodRecord& record, TVector3<float>& normal,
                                   const TVector3<int>& p, bool all26, const Box3<int>* clip);
