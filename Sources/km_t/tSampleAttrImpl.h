// Internals of the HU set (tSampleAttr.h): the generator's working set, the
// per-level lookup hash tables and the set state they belong to. The public
// _HUSet functions act on one global state; the generator tool and the tests
// drive the same steps on states of their own.
#pragma once

#include "tSampleAttr.h"

#include <cstdint>
#include <vector>

namespace KE_SAMPLE_ATTR {

// A range of sample indices, both ends included.
struct SampleRange
{
  int32_t first;
  int32_t last;
};

// The generator's working set: samples on the unit sphere and a cubic cell
// grid over [-1, 1]^3 whose cells chain the samples inside them.
struct _DirSetHelper
{
  struct Sample
  {
    float x, y, z;
    int32_t next; // following sample of the same cell, -1 ends the chain
  };

  std::vector<Sample> samples;
  int32_t count = 0;
  uint32_t res = 0;
  uint32_t res2 = 0;
  std::vector<int32_t> cells; // res^3 chain heads, -1 when empty

  // Resizes to n samples keeping the first ones; new samples are (0, 0, 0).
  void _Alloc(int32_t n);
  void _Free();

  // Builds levels.first..levels.last one after the other; sample i ends up
  // at table index i + 1.
  void _PrepareHyperuniformSet(SampleRange levels, uint32_t flags);
  // Relaxes the movers by repulsion from the influencers.
  void _CalcHyperuniformSubset(SampleRange influencers, SampleRange movers, int32_t passes, uint32_t flags);
  void _DistributeToHalfspaces(SampleRange range, uint32_t flags);
  void _MoveClosestToOtherHalfspace(SampleRange range, bool fromLower);
  void _Interleave(SampleRange range, bool lowerAtEven, uint32_t flags);
  void _PrintCellSampleCounts() const;

  uint32_t CellIndexOf(const Sample& s) const;
};

// One level's closest-sample lookup: the level's cells hashed into an odd
// number of buckets, each bucket a chain of table indices.
struct _SampleLookupHT
{
  std::vector<int32_t> heads;
  std::vector<int32_t> next;
  int32_t buckets = 0;
  int32_t mul[3] = {139, 1051, 7919};
  float cellSize = 0.0f;
  int32_t res = 0;

  void Init(int32_t n, uint32_t flags);
  void CellOf(const float v[3], int32_t c[3]) const;
  int32_t BucketOf(int32_t cx, int32_t cy, int32_t cz) const;
};

// Runs the whole generator for levels (8, 16) into table (all 65,536 words).
void GenerateHUSet(uint32_t* table, uint32_t flags);

class HUSetState
{
public:
  using Generator = void (*)(uint32_t* table, uint32_t flags);

  // Acts on the caller's table of _HUSet::kWordCount words; generator fills
  // it when the set file is unusable.
  explicit HUSetState(uint32_t* table, Generator generator = &GenerateHUSet) : mTable(table), mGenerator(generator) {}

  int32_t Init(const char* path, uint32_t flags);
  int32_t LoadFromFile(const char* path);
  int32_t SaveToFile(const char* path) const;
  void _EncodeSamples(const _DirSetHelper& set);
  void _PrepareSampleLookupHTs(uint32_t flags);
  int32_t FindClosestSample(const float dir[3], int32_t level, uint32_t* visited) const;
  // Exhaustive search over the level's subset; the fallback for a lookup
  // that finds nothing in its cells.
  int32_t FindClosestSampleBruteForce(const float dir[3], int32_t level) const;
  int32_t InitHUSubsetMap(int32_t level);

  bool IsReady() const { return mReady; }
  const uint32_t* Table() const { return mTable; }
  uint32_t* Table() { return mTable; }
  const _N16Sample::_NLUT& Lut(int32_t level) const { return mLuts[level - _HUSet::kMinLevel]; }

private:
  uint32_t* mTable;
  Generator mGenerator;
  bool mReady = false;
  _SampleLookupHT mHTs[_HUSet::kMaxLevel - _HUSet::kMinLevel + 1];
  _N16Sample::_NLUT mLuts[_HUSet::kMaxLevel - _HUSet::kMinLevel + 1];
};

HUSetState& GlobalHUSet();

} // namespace KE_SAMPLE_ATTR
