// The walk of a collision query below its entry points: the root-node
// candidates of an entity, the R-atom state of a node reached by the descent,
// its gchunks and gelms, and the capsule and ray tests against a gelm's quad
// and the tsegm samples under it. Every function exists for capsules and
// rays; the shape is updated in place (a ray shortens to each accepted hit).
// Fields of gelms, tsegm lists and headers come from stream data: each one
// used as an index is checked against what it indexes.
#pragma once

#include "kmRendCollision.h"
#include "kmRendGelm.h"
#include "kmRendKEVV.h"

#include <cstdint>

namespace KERendVolume {

// The entity's root slots whose boxes the shape meets become candidates in
// ws (world space); 0 when it cannot be hit, -1 when its bounds cannot be
// determined, else 3. In local space (shape in the entity's voxel units) the
// slots are tested but none becomes a candidate.
int32_t CDWithVVCollectRootNodes(_KEVVRenderer& r, int32_t entityId, const CDCapsule& shape, bool localSpace,
                                 const CDParams& params, CDWorkspace& ws);
int32_t CDWithVVCollectRootNodes(_KEVVRenderer& r, int32_t entityId, const CDRay& shape, bool localSpace,
                                 const CDParams& params, CDWorkspace& ws);

// Whether the no-surface mark table holds the position with an all-ones user word.
bool CDWithVVIsRAtomMarked(const RASTHashTable& marks, const _RAtomPos& pos);
// The integer box of child octant i of the node.
void CDNodeChildBox(const _RendKEVVGraphNode& node, KmAabbI& out, uint32_t child);

// The candidate's node at its own level: its R-atom state at stateTime and
// that state's geometry. -1 geometry that should exist is missing, 0 nothing
// to hit, 1 not in memory, 2 not decoded, 3 hit.
int32_t CDWithVVRAtom(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, CDCapsule& shape, CDResult& result,
                      const CDParams& params);
int32_t CDWithVVRAtom(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, CDRay& shape, CDResult& result,
                      const CDParams& params);

// Every gelm of the state's gchunks; 0 or 3.
int32_t CDWithVVGChunks(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, _StreamRec& stream,
                        const _RAtomStateRec& state, CDCapsule& shape, CDResult& result, const CDParams& params);
int32_t CDWithVVGChunks(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, _StreamRec& stream,
                        const _RAtomStateRec& state, CDRay& shape, CDResult& result, const CDParams& params);

// The state's tsegm sample arrays in list order (null for an element that
// cannot be had), sized to the state's tsegm count.
void CDWithVVCacheTSegms(CDWorkspace& ws, _StreamRec& stream, const _RAtomStateRec& state);

// A state's tsegm samples as the sample test reads them.
struct CDSampleSource
{
  uint8_t format = 0;
  uint32_t width = 0, height = 0;
  size_t bytes = 0; // of one tsegm
  const void* samples = nullptr;
};

// The capsule sample scan of one gelm.
struct CDSampleScan
{
  int32_t W = 1, H = 1;
  int32_t level = 0;
  uint8_t hit = 0, stop = 0;
  uint32_t lastHit[2] = {0, 0};
  CDCapsule working;
  CDSampleSource tsegm;
  int32_t tsegmX = 0, tsegmY = 0;
  uint8_t flip = 0;
  uint8_t hierarchical = 1;
  double quad[4][3] = {};
};

// The gelm's quad corners c0, c1 (along axis 0), c2 (along axis 1), c3 in
// world coordinates through the node's box.
void CDGElmQuad(const DecodedGElm& g, const CDBox& box, double out[4][3]);

// One gelm: 0 or 3 for capsules; rays also pass on the sample test's -1.
int32_t CDWithVVGElm(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                     const DecodedGElm& g, CDCapsule& shape, CDResult& result, const CDParams& params);
int32_t CDWithVVGElm(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                     const DecodedGElm& g, CDRay& shape, CDResult& result, const CDParams& params);

// The capsule block culling over the scan's W x H cells, each cell reached
// going to CDWithVVTestSampleCell; ends at once when stop is set.
void CDWithVVScanSampleBlocks(DebugSink* sink, CDSampleScan& scan, const CDCapsule& query, CDResult& result,
                              const CDParams& params, uint8_t hierarchical);
// Cell (i, j): a solid sample the working capsule touches deepens the
// penetration in result and shrinks the working capsule; 0 or 3.
int32_t CDWithVVTestSampleCell(DebugSink* sink, CDSampleScan& scan, uint32_t i, uint32_t j, const CDCapsule& query,
                               CDResult& result, const CDParams& params);

} // namespace KERendVolume
