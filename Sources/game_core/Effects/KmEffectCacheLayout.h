// The instant-edit cache's cell layout and its phase timings. An edit region
// is usually larger than one cache: the layout cuts it into a grid of cells of
// 4 or 8 BTs per axis (margins included); neighbouring cells overlap by twice
// the margin and their inner parts (the effect boxes) tile the region. The
// driver runs one cache per cell and takes each cell's boxes from here.
//
// Boxes are Box3<int> in finest-level voxels, max exclusive. Extents are
// computed in 64 bits, so a hostile region cannot wrap the grid.
#pragma once

#include "Core/Math/Vector.h"
#include "km_t/KmBase.h"

#include <cstdint>
#include <string>

// One margin record: per-axis margins in voxels of the working LOD and the
// neighbour flag, which adds one voxel to each margin and to the region.
struct EffectCacheMargin
{
  int32_t margin[3] = {0, 0, 0};
  uint8_t neighbour = 0;
};

// The boxes of one cell, as Begin takes them.
struct EffectCacheCell
{
  Box3<int> requested{true}; // the effect box inside the region
  uint32_t firstBt[3] = {0, 0, 0};
  uint32_t btCount[3] = {0, 0, 0};
  Box3<int> load{true};
  uint32_t firstInnerBt[3] = {0, 0, 0};
  uint32_t innerBtCount[3] = {0, 0, 0};
  Box3<int> effect{true};
};

class EffectCacheLayout
{
public:
  static constexpr int kMaxCells = 16;
  static constexpr int kMaxMargins = 4;

  struct CellRange
  {
    uint16_t firstBt = 0;
    uint16_t firstInnerBt = 0;
    uint8_t btCount = 0;
    uint8_t innerBtCount = 0;
  };
  struct Axis
  {
    int32_t extent = 0;       // T: the expanded box in BTs
    int32_t lead = 0;         // region min minus expanded min, in BTs
    int32_t regionExtent = 0; // the region in BTs
    int32_t cellCount = 0;    // -1 when 16 cells do not suffice
    CellRange cells[kMaxCells];
  };

  // Every box empty, no cells.
  EffectCacheLayout() = default;
  EffectCacheLayout(const int32_t cellSizes[3], int32_t lod, const Box3<int>& region, const int32_t margins[3],
                    uint8_t neighbour);

  // Picks the cell size (32 voxels when the region's largest extent at the
  // LOD is below 96, else 64) and builds the layout with one margin record.
  static void Create(EffectCacheLayout& out, int32_t lod, const Box3<int>& region, const int32_t margins[3],
                     uint8_t neighbour);
  // 0, or -1 when a count is 5 or more, an axis needs more than 16 cells or
  // the region is empty or wider than 2^30 voxels; region is aligned in place.
  int32_t Compute(const int32_t cellSizes[3], int32_t lod, Box3<int>& region, const EffectCacheMargin* records,
                  int32_t count);

  TVector3<int> CellFromIndex(int32_t index) const;
  // Empty boxes for a cell outside the grid.
  EffectCacheCell GetCellBox(const TVector3<int>& cell) const;
  // All three counts positive and their product at most maxCells.
  bool Accepts(int64_t maxCells) const;
  int64_t CellCount() const;

  int32_t mLod = 0;
  int32_t mVoxelSize = 1;
  int32_t mBtShift = 3;
  int32_t mBtSize = 8;
  int32_t mCellVoxels[3] = {0, 0, 0};
  int32_t mCellBts[3] = {0, 0, 0};
  EffectCacheMargin mMargins[kMaxMargins];
  int32_t mMarginCount = 0;
  uint8_t mMarginsAfter[kMaxMargins][3] = {};
  Box3<int> mRegion{true};
  Box3<int> mRegionBtAligned{true};
  Box3<int> mRegionBt{true};
  Box3<int> mExpanded{true};
  Box3<int> mExpandedBtAligned{true};
  Box3<int> mExpandedBt{true};
  Axis mAxis[3];
};

// Microsecond counters of a cache's phases, in this order.
struct EffectCacheTiming
{
  int64_t init = 0;
  int64_t load = 0;
  int64_t effect = 0;
  int64_t flushModif = 0;
  int64_t flushDb = 0;

  static void Accumulate(EffectCacheTiming& into, const EffectCacheTiming& from);
  static EffectCacheTiming Average(const EffectCacheTiming& record, int64_t count);
  static int64_t Total(const EffectCacheTiming& record);
  // The line PrintTimings writes: each phase's milliseconds and share, then the sum.
  static std::string Format(const EffectCacheTiming& record);
};
