// The instant-edit cache. An explosion is not applied to the voxel database
// voxel by voxel: `EffectCache<64>` copies one cell of the database (at most
// 8 x 8 x 8 BTs of one LOD) into flat tables, the sphere effects work on those
// tables, and the flush writes back only what changed, then the coarser LODs
// are rebuilt over the edited boxes (KmEditRefresh.h). The cell layout and the
// phase timings are in KmEffectCacheLayout.h, the effect shapes in
// KmEffectShape.h. Sources: KmEffectCache.cpp (arena, Begin, mask and colour
// loading), KmEffectSphere.cpp (the sphere kernel), KmEffectFlush.cpp (the
// flush and the reconstruction call).
//
// Callers: the game core's explosion driver and the `ke_instant_edit` tool.
// A cache is used by one thread at a time; different caches may run Begin,
// LoadMask and their effects in parallel. The flush runs afterwards, cache by
// cache, on one thread.
#pragma once

#include "KmEffectCacheLayout.h"
#include "KmEffectShape.h"
#include "game_core/Query/KmVolumePyramid.h"

#include "Database/Private/BtStorage/BtStorage.h"
#include "Database/Private/KmVBTCache.h"
#include "kmRendScene/TStopwatch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class _KmVPlotterHead;
namespace ke::database {
class LayerLod;
}

// ---- colour words

// C32: red bits 0-10, green 11-21, blue 22-31; 0 is no colour. A colour with
// a channel above 0 never encodes as 0. Non-finite channels count as 0.
uint32_t KmEncodeC32(float r, float g, float b);
void KmDecodeC32(uint32_t word, float out[3]);
// A C4 block: colours A (bits 0-15) and B (16-31) as RGB 5-6-5, then sixteen
// 2-bit palette indices from bit 32. Expands to sixteen C32 words.
void DecodeC4Block(uint64_t block, uint32_t out[16]);

// Gather: a group's elements (cache order, x fastest) at surface voxels into
// its layer BT's 64 bytes (Morton order; 16-bit layers with y and z
// exchanged); pos is the group's corner inside its occupancy BT. Filter: a
// layer BT's own elements at non-surface voxels set to 0. Both return true
// when the result is all zero.
bool GatherGroup32(const uint32_t group[16], const uint8_t surface[64], const TVector3<int>& pos, uint8_t out[64]);
bool GatherGroup16(const uint16_t group[32], const uint8_t surface[64], const TVector3<int>& pos, uint8_t out[64]);
bool FilterGroup32(uint8_t data[64], const uint8_t surface[64], const TVector3<int>& pos);
bool FilterGroup16(uint8_t data[64], const uint8_t surface[64], const TVector3<int>& pos);

// ---- material properties

// Metallicity and roughness (4-bit values) of each material, and the default
// material. Process-wide; filled by whoever owns the material set.
struct KmMaterialPrecedenceTable
{
  struct Material
  {
    uint8_t metallicity = 0;
    uint8_t roughness = 0;
  };
  std::vector<Material> materials;
  uint32_t defaultIndex = 0;

  static KmMaterialPrecedenceTable& Get();
};

// ---- records

// What an effect changed: boxes 0 and 1 occupancy, 2 and 3 attributes, 4 and
// 5 carried along; and the number of voxels removed.
struct ModifAABBSet
{
  Box3<int> boxes[6] = {Box3<int>(true), Box3<int>(true), Box3<int>(true),
                        Box3<int>(true), Box3<int>(true), Box3<int>(true)};
  int64_t removed = 0;

  // The name the explosion code merges records by.
  void Merge(const ModifAABBSet& from);
};
using EffectCacheModif = ModifAABBSet;

struct EffectParams
{
  uint32_t rotationIndex = 0; // 0: the shape unrotated
  float tint[3] = {1.0f, 1.0f, 1.0f};
  const EffectShape* shape = nullptr;
};

// LoadMask's filter: coarse skip (only with an LOD L + 3 record), an f32 box
// (min xyz, max xyz) and an f32 sphere (centre xyz, radius), each optional.
struct EffectLoadFilter
{
  bool coarseSkip = false;
  const float* box = nullptr;
  const float* sphere = nullptr;
};

// The layer LOD of one material's mask layer, for the material-mask flush.
class EffectMaterialLayer
{
public:
  virtual ~EffectMaterialLayer() = default;
  virtual const ke::database::LayerLod* GetLayerLod(int32_t which) const = 0;
};

template <int kEntries>
struct TEffectTable
{
  static constexpr int kCount = kEntries;
  static constexpr uint8_t kStateMask = 3, kNotLoaded = 0, kEmpty = 1, kFull = 2, kPartial = 3;
  static constexpr uint8_t kDirty1 = 4, kDirty2 = 8, kDirty = kDirty1 | kDirty2;

  const class EffectCacheBase* owner = nullptr;
  uint32_t handle[kEntries];
  uint8_t flags[kEntries];
  alignas(8) uint8_t zero[64] = {};
  alignas(8) uint8_t ones[64];

  TEffectTable() { Clear(); }
  void Clear();
  uint8_t State(int i) const { return flags[i] & kStateMask; }
  void SetState(int i, uint8_t state, bool dirty)
  {
    flags[i] = uint8_t((flags[i] & ~kStateMask) | state | (dirty ? kDirty : 0));
  }
};
using BtTable = TEffectTable<512>;
template <int kEntries>
using GroupTable = TEffectTable<kEntries>;

// The arena the tables' data lives in: 1 MiB blocks that stay allocated from
// cell to cell. A handle is the block index in bits 20 and up and the byte
// offset below.
class EffectCacheBase
{
public:
  static constexpr uint32_t kBlockBytes = 1u << 20;
  static constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
  // Block 4095 would make every handle of its last byte 0xFFFFFFFF.
  static constexpr size_t kMaxBlocks = 4095;

  struct Allocation
  {
    uint32_t handle = kNoHandle;
    uint8_t* data = nullptr;
  };

  EffectCacheBase();
  ~EffectCacheBase();
  EffectCacheBase(const EffectCacheBase&) = delete;
  EffectCacheBase& operator=(const EffectCacheBase&) = delete;

  // Size at most one block; a null allocation when no block can be had.
  Allocation Alloc(uint32_t size);
  // Null for a handle past the blocks or the counter.
  uint8_t* Resolve(uint32_t handle) const;
  size_t GetBlockCount() const { return mBlocks.size(); }
  uint64_t GetNextHandle() const { return mNext; }
  void ResetArena() { mNext = 0; }

private:
  std::vector<uint8_t*> mBlocks;
  uint64_t mNext = 0;
};

template <int kEdge>
class EffectCache;

template <>
class EffectCache<64> : public EffectCacheBase
{
public:
  static constexpr int kEdge = 64;
  static constexpr int kBts = 8; // per axis
  static constexpr int kColourGroups = 16384, kNormalGroups = 8192, kMaterialGroups = 2048;
  static constexpr int kMaterialCount = 64;

  EffectCache();
  ~EffectCache();

  // Binds the cache to a plotter head's LOD and one cell; everything of the
  // previous cell is forgotten. 0, or -1 when the head has no such LOD or the
  // cell's load box is not a BT-aligned box of at most 8 BTs per axis.
  int32_t Begin(_KmVPlotterHead& head, int32_t lod, const EffectCacheCell& cell);
  int32_t Init(_KmVPlotterHead& head, int32_t lod, const EffectCacheCell& cell) { return Begin(head, lod, cell); }
  void LoadMask(bool loadOccupancy, bool loadSurface, const EffectLoadFilter& filter);
  // Loads the colour (or albedo) group holding a cache cell coordinate.
  void LoadColorGroup(const TVector3<int>& cell, const uint8_t* surfaceMask, bool albedo);
  // Null for an index beyond the list; no operation here makes the list longer.
  BtTable* GetMaterialMaskTable(uint32_t index);

  // ---- effects (KmEffectSphere.cpp)
  ModifAABBSet& ApplySphereEffect(ModifAABBSet& out, const float outer[4], const float inner[4],
                                  const EffectParams& params);
  // Mode 0 removes voxels, 1 paints surface voxels, 2 removes whole blocks only.
  void ProcessSphere(ModifAABBSet& out, const float outer[4], const float inner[4], int32_t mode,
                     const EffectParams& params);
  static void ClearModifAABB(ModifAABBSet& record);
  static void MergeModifAABB(ModifAABBSet& into, const ModifAABBSet& from);

  // ---- flush (KmEffectFlush.cpp)
  uint64_t FlushChangesToDB(const ModifAABBSet& record, bool albedo, bool normals, bool materials,
                            bool materialMasks, const std::vector<EffectMaterialLayer*>* materialLayers);
  void FlushVMaskChangesToDB(const Box3<int>& box);
  void FlushColorLayers(const Box3<int>& box, GroupTable<kColourGroups>& table,
                        const ke::database::LayerLod* const* layers, int32_t count);
  void FlushNormalLayers(const Box3<int>& box, GroupTable<kNormalGroups>& table,
                         const ke::database::LayerLod* const* layers, int32_t count);
  // N: the layer's element count; T: the table's element type (u16 normals, u32 colours).
  template <int N, typename T, int kGroups>
  void FlushLayerChanges(GroupTable<kGroups>& table, const Box3<int>& box, const ke::database::LayerLod* layer,
                         uint32_t bit);
  void FlushMaterialChangesToDB(const Box3<int>& box, GroupTable<kMaterialGroups>& table,
                                const ke::database::LayerLod* layer, int32_t property);
  bool FlushMaterialMaskChangesToDB(uint32_t material, const Box3<int>& box, const ke::database::LayerLod* layer);
  void ReconstructDb(const ModifAABBSet& merged);
  void ReconDb(const ModifAABBSet& merged) { ReconstructDb(merged); }

  // ---- layout and timings
  static void PrintTimings(const EffectCacheTiming& record);
  // The explosion code's name for EffectCacheLayout::Create: the offset is
  // the per-axis margin and the option the neighbour flag. A LOD beyond the
  // layout's range gives a layout of -1 cell counts.
  static EffectCacheLayout MakeLayout(uint32_t lod, const Box3<int>& box, const TVector3<int>& offset, bool option);
  static TVector3<int> CellFromIndex(const EffectCacheLayout& layout, int32_t index)
  {
    return layout.CellFromIndex(index);
  }
  static EffectCacheCell GetCellBox(const EffectCacheLayout& layout, const TVector3<int>& cell)
  {
    return layout.GetCellBox(cell);
  }

  // ---- geometry of the bound cell
  // BT index (bz * 8 + by) * 8 + bx of a cache cell coordinate.
  static int BtIndexOf(int x, int y, int z) { return ((z >> 3) * 8 + (y >> 3)) * 8 + (x >> 3); }
  static int ColourGroupOf(int x, int y, int z) { return ((z >> 1) * 32 + (y >> 1)) * 16 + (x >> 2); }
  static int ColourElementOf(int x, int y, int z) { return (x & 3) + ((y & 1) + (z & 1) * 2) * 4; }
  static int NormalGroupOf(int x, int y, int z) { return ((z >> 2) * 32 + (y >> 1)) * 16 + (x >> 2); }
  static int MaterialGroupOf(int x, int y, int z) { return ((z >> 2) * 16 + (y >> 2)) * 8 + (x >> 3); }
  // The cache cell of a world position (meaningful inside the load box).
  TVector3<int> CellOf(const TVector3<int>& p) const
  {
    return TVector3<int>((p.x - mBase.x) >> mShift, (p.y - mBase.y) >> mShift, (p.z - mBase.z) >> mShift);
  }
  // The mask of a table entry: its block, null when it has none.
  const uint8_t* MaskOf(const BtTable& table, int bt) const;

  BtTable mOccupancy;
  BtTable mSurface;
  GroupTable<kColourGroups> mColour;
  GroupTable<kColourGroups> mAlbedo;
  GroupTable<kNormalGroups> mNormal;
  GroupTable<kMaterialGroups> mMetallicity;
  GroupTable<kMaterialGroups> mRoughness;
  std::vector<std::unique_ptr<BtTable>> mMaterialMasks;
  uint64_t mMaterialPresence = 0;

  _KmVPlotterHead* mHead = nullptr;
  int32_t mLod = -1;
  bool mHasCoarse = false;
  uint32_t mShift = 0;     // LOD L's voxel shift
  int32_t mVoxelSize = 1;  // in world units
  uint32_t mBtShift = 3;   // world position >> it is the BT key
  TVector3<int> mBase;     // the load box's minimum
  TVector3<int> mBtCount;  // BTs of the load box per axis
  Box3<int> mLoadBox{true};
  Box3<int> mEffectBox{true};
  uint32_t mZeroHandle = kNoHandle;

  TStopwatch mStopwatch;
  EffectCacheTiming mTiming;

private:
  void BindLayers(_KmVPlotterHead& head, int32_t lod);

  _KmVBTCache<6> mFine;
  _KmVBTCache<6> mCoarse;
  bool mFineCentred = false;
  const ke::database::LayerLod* mBoundFine = nullptr;
  bool mBoundFineParent = false;
  const ke::database::LayerLod* mBoundCoarse = nullptr;
  // Read cursors: "rend/color4", "rend/color4bck", "rend/color32", "rend/color32bck", "rend/n16".
  ke::database::ReadBtHandle mCursors[5];
  const ke::database::LayerLod* mCursorLods[5] = {};
  std::optional<KmPlotterHeadColourSource> mPyramidSource;
  _KmVolumePyramid mPyramids[2];
  uint8_t mPyramidCells[2][_KmVolumePyramid::kLevelCount * _KmVolumePyramid::kLevelBytes];
};

// The interaction context ClearVoxelAttributes works in: the two attribute
// layers (a 16-bit and a 32-bit one, either may be null) and whether a
// cleared voxel is read back through the thread's voxel reader.
struct KmVoxelInteractionContext
{
  const ke::database::LayerLod* first = nullptr;
  const ke::database::LayerLod* second = nullptr;
  bool refresh = false;
};
// Clears one voxel's attributes; with check, only where they hold a value.
// The result of the last write, 0 on success.
int32_t ClearVoxelAttributes(const KmVoxelInteractionContext& context, const TVector3<int>& p, bool check);
