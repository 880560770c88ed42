// The renderer's render passes of one frame: the view block each pass draws
// (planes, view matrix, covering box, map pixel sizes), the pass with its 512
// depth buckets of collected R-atoms, and the fixed array of 64 passes in a
// colour and a shadow group. Positions are in internal units (1/8192 m) when
// the builders are asked to convert. Used on the renderer's frame thread only.
#pragma once

#include "Shared/KmObb.h"

#include "LegacyGraphics/KmGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace KERendVolume {

struct _Entity;
struct _RAtomExtendedInfo;
struct _RendKEVVGraphNode;
} // namespace KERendVolume

// Unit copy; a zero vector stays zero.
TVector3<float> KmVec3NormalizeOrKeep(const TVector3<float>& v);

namespace KERendVolume {

struct RenderPassView
{
  enum : uint32_t { kNotSet = 0, kPerspective = 1, kOrthographic = 2 };

  uint32_t projectionKind = kNotSet;
  KmPlane planes[6];           // 0/1 axis 0 low/high, 2/3 axis 1 low/high, 4 near, 5 far
  float viewMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; // rows: axis 0, axis 1, backward, near centre
  KmObb box;
  float invBoxSize[3] = {};
  int32_t mapRes[2] = {};
  float lodPixelScale = 0;
  int32_t pixelSizeUnits[3] = {};
  float pixelSizeShift[3] = {};
  float pixelSize[3] = {};

  // Corners c0..c3 the near rectangle in order around it, c4..c7 behind them.
  void SetFromCorners(const TVector3<float> corners[8], bool convert, const int32_t mapRes[2], float lodPixelScale);
  void SetFromPlanes(const KmPlane planes[6], bool convert, const int32_t mapRes[2], float lodPixelScale);

  static void ViewMatrixFromCorners(const TVector3<float> corners[8], bool convert, float out[16]);
  // The identity when a corner of the planes cannot be derived.
  static void ViewMatrixFromPlanes(const KmPlane planes[6], bool convert, float out[16]);
  static KmObb BoxFromCorners(const TVector3<float> corners[8], bool convert);
  // The default box when a corner of the planes cannot be derived.
  static KmObb BoxFromPlanes(const KmPlane planes[6], bool convert);
  // Metres per map pixel along axes 0 and 1 and the depth, for input in
  // internal units; zero when the planes do not bound the view axis lines.
  static void MapPixelSize(const float viewMatrix[16], const KmPlane planes[6], const int32_t mapRes[2], float out[3]);
  // The eight corners of six planes; false when any is missing.
  static bool CornersFromPlanes(const KmPlane planes[6], TVector3<float> out[8]);

private:
  void FinishFromPlanes();
};

struct RenderPassRAEntry
{
  _Entity* entity;
  _RendKEVVGraphNode* node;
  _RAtomExtendedInfo* ratom;
};

struct RenderPass
{
  enum : uint32_t { kNotSet = 0, kColor = 1, kShadow = 2 };
  static constexpr int32_t kBucketCount = 512;

  int32_t globalIndex = -1;
  uint32_t purpose = kNotSet;
  int32_t subIndex = 0;
  RenderPassView view;
  // Emptied by length only, so that their storage is kept across frames.
  std::vector<RenderPassRAEntry> buckets[kBucketCount];
  // The queue, empty between collect steps: one 32-byte slot per R-atom, the entity
  // kept once (a queue holds one entity's R-atoms; another entity flushes it first).
  struct alignas(16) QueuedRA
  {
    _RendKEVVGraphNode* node;
    _RAtomExtendedInfo* ratom;
    float p[4]; // the position and a pad, so that a slot is two aligned 16-byte halves
  };

  void SetView(const RenderPassView& v) { view = v; }
  // 0..510 for a position in internal units; a position without a depth
  // (NaN) gives a value outside 0..511.
  int32_t GetBucketIndex(const float p[3]) const
  {
    const float* m = view.viewMatrix;
    // Forward is minus the backward row; the near-plane centre is row 3.
    const float f = ((p[0] - m[12]) * -m[8] + (p[1] - m[13]) * -m[9] + (p[2] - m[14]) * -m[10]) * view.invBoxSize[2];
    return BucketOfDepth(f, purpose == kColor);
  }
  // The bucket of depth f (forward distance over the box depth): -1 for NaN; the colour
  // passes spread the near depths over more buckets.
  static int32_t BucketOfDepth(float f, bool colour)
  {
    // NaN before any conversion: an integer cast of NaN is undefined, and a clamp lets
    // NaN through.
    if (std::isnan(f)) return -1;
    const float c = std::clamp(f, 0.0f, 0.998f);
    return colour ? int32_t(std::sqrt(c) * 511.0f) : int32_t(c * 511.0f);
  }
  void AddRA(const float p[3], _Entity* entity, _RendKEVVGraphNode* node, _RAtomExtendedInfo* ratom);
  // AddRA in two steps for the collect phase's walk: QueueRA keeps the entry with its
  // position, FlushQueuedRAs puts the queue into the buckets in queue order (bucket
  // indices four at a time, then each run of one bucket appended at once), so the
  // buckets end as AddRA would leave them. Appending straight into 512 buckets from a
  // recursive walk makes every call wait on the previous call's bucket store.
  void QueueRA(const float p[3], _Entity* entity, _RendKEVVGraphNode* node, _RAtomExtendedInfo* ratom)
  {
    if (queuedCount == queueSlots.size() || entity != queuedEntity) [[unlikely]]
      MakeQueueRoom(entity);
    QueuedRA& q = queueSlots.data()[queuedCount++];
    q.node = node;
    q.ratom = ratom;
    q.p[0] = p[0];
    q.p[1] = p[1];
    q.p[2] = p[2];
  }
  void FlushQueuedRAs();
  size_t QueuedCount() const { return queuedCount; }
  const char* PurposeName() const;
  void ClearBuckets();
  uint32_t EntryCount() const;

private:
  // Flushes a queue of another entity; grows full slots.
  void MakeQueueRoom(_Entity* entity);

  std::vector<QueuedRA> queueSlots; // sized to their capacity; the first queuedCount in use
  size_t queuedCount = 0;
  _Entity* queuedEntity = nullptr;
  std::vector<int32_t> queuedBuckets; // FlushQueuedRAs' scratch, kept for its storage
};

struct RenderPassArr
{
  static constexpr int32_t kMaxPasses = 64;

  bool enabled = false;
  int32_t colorFirst = -1;
  int32_t colorCount = 0;
  int32_t shadowFirst = -1;
  int32_t shadowCount = 0;
  int32_t total = 0;
  RenderPass passes[kMaxPasses];

  void ResetAll();
  void ReleaseColorPasses();
  void ReleaseShadowPasses();
  // The first pass's global index, or -1 when the 64 slots do not suffice.
  int32_t AllocColorPasses(int32_t n);
  int32_t AllocShadowPasses(int32_t n);
  RenderPass& GetPass(int32_t i) { return passes[i]; }
  RenderPass& GetColorPass(int32_t i) { return passes[colorFirst + i]; }
  RenderPass& GetShadowPass(int32_t i) { return passes[shadowFirst + i]; }
  // Bytes reserved by all buckets (capacity times entry size).
  uint64_t GetMemoryUsage() const;
  void DebugPrintPasses() const;
  // Whether pass index p lies in the colour or shadow group.
  bool InUse(int32_t p) const;

private:
  int32_t Alloc(int32_t& first, int32_t& count, int32_t n, uint32_t purpose);
  void Release(int32_t& first, int32_t& count);
};

} // namespace KERendVolume
