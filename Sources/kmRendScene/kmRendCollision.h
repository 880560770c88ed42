// Collision queries against the geometry the renderer holds for drawing:
// shapes, the query parameter and result records, and the capsule-capsule
// overlap test the candidate descent uses. Lengths are internal units
// (1/8192 m) in the renderer's world space.
#pragma once

#include "kmRendVolumeVideo.h"
#include "Shared/KmObb.h"

#include <atomic>
#include <mutex>

#include <cstdint>
#include <string>
#include <vector>

namespace KERendVolume {

struct CDCapsule
{
  float origin[3] = {0, 0, 0};
  float direction[3] = {0, 1, 0};
  float length = 0;
  float radius = 0;
};

struct CDRay
{
  float origin[3] = {0, 0, 0};
  float direction[3] = {0, 1, 0};
  float length = 0;
};

// Debug switches of CDParams::debugFlags.
enum : uint32_t
{
  kCDDrawShape = 0x1,
  kCDDrawEntityBounds = 0x2,
  kCDDrawBoxes = 0x4,
  kCDDrawLabels = 0x8,
  kCDDrawGelmQuads = 0x10,
  kCDDrawSampleCells = 0x20,
  kCDLogResult = 0x40,
  kCDCallerMark = 0x100, // set by the callers, read by nobody
  kCDPrintSkipList = 0x200,
};

struct CDParams
{
  uint8_t quadLevelHits = 0;
  uint8_t frontFacesOnly = 1;
  uint16_t reserved0 = 0;
  float sampleMargin = 0.05f;
  uint32_t mEntityVisibilityMask = 8;
  float lodDistanceFactor = 0.01f;
  int32_t minDescentVoxelSize = 1228;
  uint32_t stateTime = 0;
  uint32_t debugFlags = kCDCallerMark;
  uint32_t reserved1 = 0;
  uint64_t logMinCpuUs = 0;
  uint64_t logIntervalCollisionUs = 100000;
  uint64_t logIntervalOtherUs = 1000000;
};

// The renderer's copy of the last five CDParams fields.
struct CDLogSettings
{
  uint32_t debugFlags = kCDCallerMark;
  uint32_t reserved = 0;
  uint64_t logMinCpuUs = 0;
  uint64_t logIntervalCollisionUs = 100000;
  uint64_t logIntervalOtherUs = 1000000;
};

enum : int32_t
{
  kCDInvalid = -1,
  kCDNone = 0,
  kCDRastNotInRam = 1,
  kCDRastNotDecoded = 2,
  kCDCollision = 3,
};

struct CDResult
{
  int32_t result = kCDNone;
  double dist = 1e34;
  double point[3] = {0, 0, 0};
  double vector[3] = {0, 0, 0};
  double cpuTime = -1.0;
  int32_t entityId = -1;
  int32_t voxelMSDP = -1;
  _RAtomPos raPos{0, -1, -1, -1, 0, ~uint64_t(0)};

  static const char* ResultName(int32_t code);
  // The printed line, without the newline.
  std::string Text() const;
  // Writes Text() to the text log and the same message to the logger.
  void Print() const;
};

// Class bit of an entity from its render flags: bit 1 local, bit 2 global
// visibility; neither 1, local only 2, global only 4, both 8.
uint32_t CDVisibilityClass(uint32_t renderFlags);

// Gives the shape a usable direction and a non-zero length. False (shape
// untouched) when a field is not finite: such shapes are refused.
bool CDNormalizeShape(CDCapsule& shape);
bool CDNormalizeShape(CDRay& shape);

// Capsule-capsule overlap with swell added to the sum of the radii; non-zero
// on overlap. Every call is counted in gCDHierarchyTests. closestPoints asks
// for nothing more: no caller reads them. Non-finite capsules never overlap.
int32_t VmVolumeCDHierarchyTest(const CDCapsule& a, const CDCapsule& b, int32_t swell, bool closestPoints);
extern uint64_t gCDHierarchyTests;

// One entry point's result logging: with kCDLogResult set and the query at
// least logMinCpuUs long, prints the result when the interval for its code
// has passed on the renderer clock (microseconds) since the last print.
class CDResultLog
{
public:
  bool MaybePrint(const CDResult& result, const CDParams& params, uint64_t elapsedUs, int64_t nowUs);

private:
  std::mutex mMutex;
  bool mStarted = false;
  int64_t mLast = 0;
};

class _KEVVRenderer;
struct _Entity;
struct _RendKEVVGraphNode;

struct CDCandidate
{
  _Entity* entity = nullptr;
  _RendKEVVGraphNode* parentNode = nullptr;
  _RendKEVVGraphNode* node = nullptr;
  uint32_t childIndex = 0xFFFFFFFFu;
  uint32_t reserved = 0xFFFFFFFFu;
  float key = 1e34f;
  uint8_t boxValid = 0;
  CDBox box;
};

struct CDWorkspace
{
  std::vector<CDCandidate> candidates;
  std::vector<CDCandidate*> sortedCandidates;
  uint8_t tsegmCacheValid = 0;
  std::vector<const void*> tsegmCache;

  // Empties the work lists, keeping their storage.
  void Clear()
  {
    candidates.clear();
    sortedCandidates.clear();
  }
};

// The shapes as the shared box and capsule primitives take them.
KmCapsule CDToKmCapsule(const CDCapsule& c);
KmCapsule CDToKmCapsule(const CDRay& r);

// Shape against an integer box, replaced by its bounding sphere.
bool CDShapeMeetsIntBox(const CDCapsule& c, const KmAabbI& box);
bool CDShapeMeetsIntBox(const CDRay& r, const KmAabbI& box);
// Shape against an oriented box: a capsule as its axis segment against the
// box grown by its radius.
bool CDShapeMeetsBox(const CDCapsule& c, const CDBox& box);
bool CDShapeMeetsBox(const CDRay& r, const CDBox& box);
// Sort key: distance to the box corner farthest from the reference point
// (the capsule axis point nearest the box centre, or the ray origin).
float CDBoxKey(const CDCapsule& c, const CDBox& box);
float CDBoxKey(const CDRay& r, const CDBox& box);
// Signed distance from the same reference point to the box.
float CDBoxLodDistance(const CDCapsule& c, const CDBox& box);
float CDBoxLodDistance(const CDRay& r, const CDBox& box);

class DebugSink;

// A box's 12 edges scaled about its centre by shrink, and a label at its
// centre when label is non-empty; nothing without a sink.
void CDDrawBox(DebugSink* sink, const CDBox& box, float shrink, const float rgb[3], const char* label);

// The node's own-level test of a descent: the R-atom geometry of the
// candidate's node, returning -1 to 3.
using CDOwnLevelTest = int32_t (*)(void* context, const CDCandidate& candidate);

// Descends from the candidate while its nodes are coarser than the query
// asks (voxel size against minDescentVoxelSize and the level-of-detail
// distance), nearest child first, and tests the nodes reached at their own
// level. A -1 from a child (geometry that should exist but is missing), a
// missing child or one not loaded yet makes the node test its own level.
int32_t CDWithVVNodeGeom(const CDCapsule& shape, const CDCandidate& candidate, const CDParams& params,
                         DebugSink* sink, CDOwnLevelTest ownLevel, void* context);
int32_t CDWithVVNodeGeom(const CDRay& shape, const CDCandidate& candidate, const CDParams& params, DebugSink* sink,
                         CDOwnLevelTest ownLevel, void* context);

// Sample (x, y) of a tsegm of width x height samples in the given sample
// format: 3 solid, 0 empty, -1 unsupported format. A sample outside the
// tsegm, or whose word or block lies past sampleBytes, is empty.
int32_t CDWithVVTestTSegmSample(uint8_t format, uint32_t width, uint32_t height, const void* samples,
                                size_t sampleBytes, int32_t x, int32_t y);

// (c0 (1 - u) + c1 u)(1 - v) + (c2 (1 - u) + c3 u) v.
void BilerpQuad(double out[3], const double quad[4][3], double u, double v);
// Corners of cell (i, j) of a W x H grid over the quad (each at least 1),
// inset by margin in cell units when above 0; corner k goes to k ^ flip.
void CDGElmCellCorners(const double quad[4][3], const int32_t grid[2], const uint32_t cell[2], double margin,
                       double out[4][3], uint8_t flip);

// Every sorted candidate with a box descended in key order, with no early
// exit; a -1 at a candidate counts as 0. The highest code met.
int32_t CDWithVVTestCandidates(const CDCapsule& shape, const CDWorkspace& ws, const CDParams& params,
                               DebugSink* sink, CDOwnLevelTest ownLevel, void* context);
int32_t CDWithVVTestCandidates(const CDRay& shape, const CDWorkspace& ws, const CDParams& params, DebugSink* sink,
                               CDOwnLevelTest ownLevel, void* context);

// Ascending by key, stable.
void CDInsertionSortByKey(CDCandidate** list, size_t first, size_t last);
// Rebuilds the sorted pointer list in ascending key order.
void CDSortCandidates(CDWorkspace& ws);

// Lets one report through per interval; the first is immediate.
class CDReportLimiter
{
public:
  bool Allow(int64_t now, int64_t interval);
  void Reset() { mStarted = false; }

private:
  bool mStarted = false;
  int64_t mLast = 0;
};

// Developer checks of a query; none changes its result. Their last-report
// times are process-wide, read on the steady clock since start (Reset for
// tests).
void CDWithVVPrintEntitiesToSkipArray(const _KEVVRenderer& r, const uint32_t* skipIds, uint64_t skipCount,
                                      int32_t intervalMs);
void CDWithVVValidateEntitiesToSkipArray(const _KEVVRenderer& r, const uint32_t* skipIds, uint64_t skipCount);
void CDWithVVValidateEntityVisibility(const _KEVVRenderer& r, const CDParams& params, uint32_t entityId);
void CDResetReportTimes();

// Draws the quad's edges shifted by offset and a stub of normalLength along
// its normal from the centre.
void CDDebugDrawQuad(const _KEVVRenderer& r, const double corners[4][3], const double offset[3],
                     const double rgb[3], double normalLength);

} // namespace KERendVolume
