// RAtomChangeDetector: asked by render-data invalidation, node by node,
// whether a voxel change shows in the node's current R-atom geometry, so a
// negligible change can keep the node. It answers only while a source is
// bound, and the renderer's per-entity bind binds nothing, so today every
// query answers -1 and the caller invalidates. Owned by _KEVVRenderer (made
// by its Init); keeps per-pass statistics and can draw what it tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KERendVolume {

struct _RendKEVVGraphNode;
struct _Entity;
struct _StreamRec;
struct _RAtomStateRec;
struct DecodedGElm;
class _KEVVRenderer;

class RAtomChangeDetector
{
public:
  // The bound entity's source: id (all bits set = none), a count that must be
  // positive, and the first level of its selected level-of-detail table.
  struct SourceDesc
  {
    uint32_t id = 0xFFFFFFFFu;
    int32_t count = 0;
    int32_t lodFirstLevel = 0;
  };

  struct Stats
  {
    uint32_t encounteredRaCnt = 0;
    uint64_t encounteredRaTotal = 0;
    int32_t minEncounteredLodIdx = 1000, maxEncounteredLodIdx = -1;
    uint32_t fullyTestedRaCnt = 0;
    uint32_t testedVoxelCnt = 0;
    uint32_t negligibleRaCnt = 0;
    uint64_t negligibleRaTotal = 0;
    int32_t minNegligibleLodIdx = 1000, maxNegligibleLodIdx = -1;
    uint32_t testedVoxelCntNegligible = 0;
    const uint8_t* printStats = nullptr; // the owner's flag

    // Two information lines to the logger when the owner's printStats is set.
    void Print() const;
  };

  RAtomChangeDetector();
  RAtomChangeDetector(const RAtomChangeDetector&) = delete;
  RAtomChangeDetector& operator=(const RAtomChangeDetector&) = delete;

  // Binds nothing and answers -1: the renderer then invalidates every node.
  int32_t BindEntity(const _Entity* entity);
  // Zeroes the pass counters and ranges; the two totals keep counting.
  void ResetStats(uint32_t groupingMode, bool printStats);
  // 0 with the verdict in negligible, or -1 (no source), -2 (source without a
  // count), -3 (R-atom state unreadable), -4 (pool missing, gelm not serialized).
  // region: min x, y, z, max x, y, z in voxel units.
  int32_t GetVoxelFromRAtom(const _RendKEVVGraphNode& node, const int32_t region[6], bool& negligible);
  // enabled, printStats, debugDraw, in that order.
  uint8_t* GetFlags() { return &enabled; }

  // One texel of a sample chunk: present, the chunk's format, the material (-1 when
  // none) and its colour. Formats: 0 RGBA8 words, 1 encoded material words, 2 DXT1
  // blocks; others and texels past the chunk's bytes are not present.
  struct GElmSample
  {
    bool present = false;
    uint32_t format = 0;
    int32_t material = -1;
    float colour[3] = {0, 0, 0};
  };
  static GElmSample SampleGElm(uint32_t format, uint32_t width, const uint8_t* chunk, size_t bytes, uint32_t u,
                               uint32_t v);
  // Optional: where debugDraw draws; null draws nothing.
  void SetRenderer(_KEVVRenderer* renderer) { mRenderer = renderer; }

  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const SourceDesc* source = nullptr;
  _StreamRec* ratomSource = nullptr; // the bound entity's R-atom stream
  uint8_t enabled = 1;
  uint8_t printStats = 0;
  uint8_t debugDraw = 0;
  uint32_t groupingMode = 0;
  Stats stats;

private:
  // 0 with cell range cmin..cmax (in voxels, step 2^e) to test, or 1 for no verdict.
  int32_t ClipRegionToNode(const _RendKEVVGraphNode& node, const int32_t region[6], int32_t cmin[3],
                           int32_t cmax[3]) const;
  // The node's R-atom state at time 0 and its sample chunks (null for one the pool
  // cannot give): -1 without a bound stream, 0 (state null when there is none to read),
  // -2 without a geometry chunk list, -3 for an encoded state.
  int32_t FindRAtomGeometry(const _RendKEVVGraphNode& node, const _RAtomStateRec*& state,
                            std::vector<const uint8_t*>& samples) const;
  // The first element over the cell (cell units inside the node) with a present sample
  // decides; 0, or -4 for a missing pool or an element whose sample chunk is not there.
  int32_t TestCell(const _RendKEVVGraphNode& node, const _RAtomStateRec& state,
                   const std::vector<const uint8_t*>& samples, const int32_t cell[3], int32_t lodIdx);
  // The element's world corners through transform as a green quad, labelled with the LOD index.
  void DebugDrawGElm(const DecodedGElm& g, int32_t lodIdx);
  // The tested cell's face on the element's plane, in the sample's colour.
  void DebugDrawCell(const _RendKEVVGraphNode& node, const DecodedGElm& g, const int32_t cell[3],
                     const float colour[3]);

  _KEVVRenderer* mRenderer = nullptr;
};

} // namespace KERendVolume
