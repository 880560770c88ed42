/*
 * Tests a capsule or a ray against candidate boxes and the eight-way node trees below them, and
 * reports what was found. A shape is normalized, the candidates are sorted by key into a list of
 * pointers, and each one with a valid box is descended until a level has to answer for itself
 * through the caller's own-level callback. Statuses combine by maximum, while -1 from a child
 * hands the decision back to its parent. The sort has to run before the candidate test, which
 * reads only the sorted list. Helpers for samples, cell corners, debug drawing and rate-limited
 * messages complete it.
 */
#include "kmRendCollision.h"

#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendNodeGraph.h"
#include "kmRendSampleFormats.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace KERendVolume {

// Counts each call of VmVolumeCDHierarchyTest, including those that return early on non-finite
// input.
uint64_t gCDHierarchyTests = 0;

const char* CDResult::ResultName(int32_t code)
{
  switch (code)
  {
  case kCDInvalid: return "Invalid";
  case kCDNone: return "None";
  case kCDRastNotInRam: return "Rast-not-in-ram";
  case kCDRastNotDecoded: return "Rast-not-decoded";
  case kCDCollision: return "Collision";
  default: return "*error*";
  }
}

// The distance is kept in voxels and printed in metres, so 4096 appears as 0.500m; cpuTime is in
// seconds and printed in milliseconds. A result of None has no distance and prints N/A.
std::string CDResult::Text() const
{
  char buf[256];
  const double ms = cpuTime * 1000.0;
  if (result != kCDNone)
    std::snprintf(buf, sizeof buf,
                  "Collision detection: result=%s  dist=%.3fm  entityId=%d  voxelMSDP=%d  CPU-thread-time=%.2fms",
                  ResultName(result), dist / 8192.0, entityId, voxelMSDP, ms);
  else
    std::snprintf(buf, sizeof buf,
                  "Collision detection: result=%s  dist=N/A  entityId=%d  voxelMSDP=%d  CPU-thread-time=%.2fms",
                  ResultName(result), entityId, voxelMSDP, ms);
  return buf;
}

void CDResult::Print() const
{
  detail::Plain(Text() + "\n");
  const double ms = cpuTime * 1000.0;
  if (result != kCDNone)
    KE_LOG_INFO("Collision detection: result={}  dist={}m  entityId={}  voxelMSDP={}  CPU-thread-time={}ms",
                ResultName(result), dist / 8192.0, entityId, voxelMSDP, ms);
  else
    KE_LOG_INFO("Collision detection: result={}  dist=N/A  entityId={}  voxelMSDP={}  CPU-thread-time={}ms",
                ResultName(result), entityId, voxelMSDP, ms);
}

// Maps the two visibility bits to one of four single-bit classes: 1 for neither, 2 for local only,
// 4 for global only, 8 for both. Flags of 6 give 1 << 3 = 8. Masks built from these bits can admit
// any mix of classes.
uint32_t CDVisibilityClass(uint32_t renderFlags)
{
  const bool local = renderFlags & 2u;
  const bool global = renderFlags & 4u;
  return 1u << (uint32_t(local) | uint32_t(global) << 1);
}

namespace {

bool Finite(const float* v, int n)
{
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Length is a separate quantity and is not rescaled with the direction: (0, 0, 2) with length 5
// becomes (0, 0, 1) with length 5. A length that is zero or negative is raised to 1e-6.
void Normalize(float* dir, float& length)
{
  const float sq = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
  const bool unit = sq >= 0.9999f && sq <= 1.0001f;
  if (length <= 1e-6f) length = 1e-6f;
  // A direction already close to unit length keeps its exact bits, so normalizing a shape again
  // does not make it drift.
  if (unit) return;
  if (sq > 1e-6f)
  {
    const float l = std::sqrt(sq);
    for (int i = 0; i < 3; ++i) dir[i] /= l;
  }
  else
  {
    // Too short to carry a direction, so a fixed axis stands in and the division by a near-zero
    // length is avoided.
    dir[0] = 0, dir[1] = 1, dir[2] = 0;
  }
}

} // namespace

// Returns false on any NaN or infinity and then leaves the shape untouched. The radius is checked
// for being finite but neither clamped nor changed.
bool CDNormalizeShape(CDCapsule& s)
{
  if (!Finite(s.origin, 3) || !Finite(s.direction, 3) || !std::isfinite(s.length) || !std::isfinite(s.radius))
    return false;
  Normalize(s.direction, s.length);
  return true;
}

bool CDNormalizeShape(CDRay& s)
{
  if (!Finite(s.origin, 3) || !Finite(s.direction, 3) || !std::isfinite(s.length)) return false;
  Normalize(s.direction, s.length);
  return true;
}

namespace {

// Squared distance between segments p1+s*d1 and p2+t*d2, s, t in [0, 1].
double SegmentDistanceSq(const double p1[3], const double d1[3], const double p2[3], const double d2[3])
{
  auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  double r[3] = {p1[0] - p2[0], p1[1] - p2[1], p1[2] - p2[2]};
  const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  // Squared lengths at or below this count as points, which keeps the divisions by a and e away
  // from zero.
  constexpr double eps = 1e-12;
  double s = 0, t = 0;
  if (a <= eps && e <= eps)
  {
    s = t = 0;
  }
  else if (a <= eps)
  {
    t = std::clamp(f / e, 0.0, 1.0);
  }
  else
  {
    const double c = dot(d1, r);
    if (e <= eps)
    {
      s = std::clamp(-c / a, 0.0, 1.0);
    }
    else
    {
      // Zero for parallel segments, where any s is as good as another; s = 0 is taken and t
      // follows from it.
      const double b = dot(d1, d2), denom = a * e - b * b;
      s = denom > eps ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      // Best t for the s just found. If it leaves [0, 1] it is pinned to that end and s is solved
      // again for it. From (0,0,0) along (10,0,0) against (4,3,0) along (0,5,0), s is 0.4 and t is
      // -0.6; t becomes 0, s stays 0.4 and the squared distance is 9.
      t = (b * s + f) / e;
      if (t < 0)
      {
        t = 0;
        s = std::clamp(-c / a, 0.0, 1.0);
      }
      else if (t > 1)
      {
        t = 1;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  double q[3];
  for (int i = 0; i < 3; ++i) q[i] = (p1[i] + d1[i] * s) - (p2[i] + d2[i] * t);
  return dot(q, q);
}

bool FiniteCapsule(const CDCapsule& c)
{
  return Finite(c.origin, 3) && Finite(c.direction, 3) && std::isfinite(c.length) && std::isfinite(c.radius);
}

} // namespace

// Returns 1 when the axes come within the two radii plus swell, touching included, and 0 for
// non-finite input. Directions are used as given, so one that is not unit length stretches its
// capsule.
int32_t VmVolumeCDHierarchyTest(const CDCapsule& a, const CDCapsule& b, int32_t swell, bool /*closestPoints*/)
{
  ++gCDHierarchyTests;
  if (!FiniteCapsule(a) || !FiniteCapsule(b)) return 0;
  double pa[3], da[3], pb[3], db[3];
  for (int i = 0; i < 3; ++i)
  {
    pa[i] = a.origin[i], da[i] = double(a.direction[i]) * a.length;
    pb[i] = b.origin[i], db[i] = double(b.direction[i]) * b.length;
  }
  const double reach = double(a.radius) + double(b.radius) + double(swell);
  // Has to come before the squaring: radii 2 and 3 with swell -7 give -2, whose square would
  // accept distances up to 2.
  if (reach < 0) return 0;
  return SegmentDistanceSq(pa, da, pb, db) <= reach * reach ? 1 : 0;
}

// The first call passes whatever the clock says. A refused call does not move mLast, so a steady
// flood still gets one message per interval: with 5000, calls at 0 and 5000 pass and one at 3000
// does not.
bool CDReportLimiter::Allow(int64_t now, int64_t interval)
{
  if (mStarted && now - mLast < interval) return false;
  mStarted = true;
  mLast = now;
  return true;
}

namespace {

constexpr int64_t kReportIntervalMs = 5000;

// Milliseconds since the first call of this function, from a clock that never runs backwards; only
// differences between two values mean anything.
int64_t ProcessMs()
{
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct ReportTimes
{
  std::mutex mutex;
  CDReportLimiter skipPrint, skipInvalid, visibility;
};
ReportTimes& Reports()
{
  static ReportTimes t;
  return t;
}

// Takes the mutex of Reports(), so l has to be one of the limiters held there.
bool Allow(CDReportLimiter& l, int64_t now, int64_t interval)
{
  std::lock_guard<std::mutex> lock(Reports().mutex);
  return l.Allow(now, interval);
}

} // namespace

void CDResetReportTimes()
{
  std::lock_guard<std::mutex> lock(Reports().mutex);
  Reports().skipPrint.Reset();
  Reports().skipInvalid.Reset();
  Reports().visibility.Reset();
}

// Throttled by the renderer's clock and the caller's interval, unlike the two validators below,
// which use process time and a fixed interval. Ids without an entity are marked, as in "12,
// 7(null), ". A null array prints an empty list.
void CDWithVVPrintEntitiesToSkipArray(const _KEVVRenderer& r, const uint32_t* skipIds, uint64_t skipCount,
                                      int32_t intervalMs)
{
  if (!Allow(Reports().skipPrint, r.ClockMs(), intervalMs)) return;
  std::string text = "CDWithVV: Ignore list: ";
  for (uint64_t k = 0; skipIds && k < skipCount; ++k)
  {
    const uint32_t id = skipIds[k];
    // Ids above INT32_MAX are ruled out first, since the cast would make them negative.
    const bool known = id <= uint32_t(INT32_MAX) && r.GetEntity(int32_t(id)) != nullptr;
    text += std::to_string(id) + (known ? ", " : "(null), ");
  }
  detail::Plain(text + "\n");
  KE_LOG_INFO("{}", text);
}

void CDWithVVValidateEntitiesToSkipArray(const _KEVVRenderer& r, const uint32_t* skipIds, uint64_t skipCount)
{
  for (uint64_t k = 0; skipIds && k < skipCount; ++k)
  {
    const uint32_t id = skipIds[k];
    if (id <= uint32_t(INT32_MAX) && r.GetEntity(int32_t(id))) continue;
    // The limiter is shared by all entries, so a second bad id in the same call is normally
    // dropped while the loop goes on.
    if (!Allow(Reports().skipInvalid, ProcessMs(), kReportIntervalMs)) continue;
    detail::Plain("Warning: KEVVRendererWithCD::CDWithVVValidateEntitiesToSkipArray:: found an invalid entity with id=" +
                  std::to_string(id) + " at index " + std::to_string(k) + " in the ignore list\n");
    KE_LOG_WARN("Warning: KEVVRendererWithCD::CDWithVVValidateEntitiesToSkipArray:: found an invalid entity with "
                   "id={} at index {} in the ignore list",
                   id, k);
  }
}

void CDWithVVValidateEntityVisibility(const _KEVVRenderer& r, const CDParams& params, uint32_t entityId)
{
  const _Entity* e = entityId <= uint32_t(INT32_MAX) ? r.GetEntity(int32_t(entityId)) : nullptr;
  if (!e) return;
  const uint32_t flags = e->mRenderFlags;
  const bool glob = flags & 4u, loc = flags & 2u;
  const uint32_t mask = params.mEntityVisibilityMask;
  // The class test at the end is needed because the first two can be met by different bits: with
  // mask 9 and a local-only entity, bit 1 satisfies the first and bit 8 the second, yet class 2 is
  // not in the mask.
  const bool ok = (glob ? (mask & (4 | 8)) : (mask & (1 | 2))) && (loc ? (mask & (2 | 8)) : (mask & (1 | 4))) &&
                  (mask & CDVisibilityClass(flags));
  if (ok || !Allow(Reports().visibility, ProcessMs(), kReportIntervalMs)) return;
  const char* g = glob ? "Y" : "N";
  const char* l = loc ? "Y" : "N";
  detail::Plain("Warning: KEVVRendererWithCD::CDWithVVValidateEntityVisibility:: error in visibility test of returned "
                "entity with id=" +
                std::to_string(entityId) + ", globVis=" + g + ", locVis=" + l +
                "; mEntityVisibilityMask combo constr=" + std::to_string(mask) + "\n");
  KE_LOG_WARN("Warning: KEVVRendererWithCD::CDWithVVValidateEntityVisibility:: error in visibility test of returned "
                 "entity with id={}, globVis={}, locVis={}; mEntityVisibilityMask combo constr={}",
                 entityId, g, l, mask);
}

// Corners have to run around the outline, since edges join each corner to the next.
// CDGElmCellCorners delivers them row by row instead, with corner 3 opposite corner 0.
void CDDebugDrawQuad(const _KEVVRenderer& r, const double corners[4][3], const double offset[3], const double rgb[3],
                     double normalLength)
{
  DebugSink* sink = r.GetDebugSink();
  if (!sink) return;
  const float colour[3] = {float(rgb[0]), float(rgb[1]), float(rgb[2])};
  float p[4][3];
  double centre[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k)
    {
      p[i][k] = float(corners[i][k] + offset[k]);
      centre[k] += (corners[i][k] + offset[k]) * 0.25;
    }
  for (int i = 0; i < 4; ++i) sink->DrawLine(p[i], p[(i + 1) % 4], 1.0f, colour);
  // Normal from the two diagonals, so a slightly warped quad still gets one.
  double a[3], b[3];
  for (int k = 0; k < 3; ++k) a[k] = corners[2][k] - corners[0][k], b[k] = corners[3][k] - corners[1][k];
  double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // A quad without area keeps a zero normal, and the normal line shrinks to a point at the centre.
  if (len > 0)
    for (double& v : n) v /= len;
  const float from[3] = {float(centre[0]), float(centre[1]), float(centre[2])};
  const float to[3] = {float(centre[0] + n[0] * normalLength), float(centre[1] + n[1] * normalLength),
                       float(centre[2] + n[2] * normalLength)};
  sink->DrawLine(from, to, 1.0f, colour);
}

KmCapsule CDToKmCapsule(const CDCapsule& c)
{
  KmCapsule k;
  k.origin = {c.origin[0], c.origin[1], c.origin[2]};
  k.dir = {c.direction[0], c.direction[1], c.direction[2]};
  k.length = c.length;
  k.radius = c.radius;
  return k;
}

KmCapsule CDToKmCapsule(const CDRay& r)
{
  KmCapsule k;
  k.origin = {r.origin[0], r.origin[1], r.origin[2]};
  k.dir = {r.direction[0], r.direction[1], r.direction[2]};
  k.length = r.length;
  // A ray is passed on as a capsule without thickness; it still ends at its length.
  k.radius = 0;
  return k;
}

bool CDShapeMeetsIntBox(const CDCapsule& c, const KmAabbI& box)
{
  return KmCapsule::OverlapsAabbSphere(CDToKmCapsule(c), box);
}
bool CDShapeMeetsIntBox(const CDRay& r, const KmAabbI& box)
{
  return KmCapsule::RayOverlapsAabbSphere(CDToKmCapsule(r), box);
}
bool CDShapeMeetsBox(const CDCapsule& c, const CDBox& box) { return KmObb::OverlapsCapsule(CDToKmCapsule(c), box); }
bool CDShapeMeetsBox(const CDRay& r, const CDBox& box) { return KmObb::OverlapsSegment(CDToKmCapsule(r), box, 0); }
float CDBoxKey(const CDCapsule& c, const CDBox& box) { return KmObb::CapsuleFarCornerDistance(box, CDToKmCapsule(c)); }
// For a ray the key is measured from the origin alone, without regard to direction or length.
float CDBoxKey(const CDRay& r, const CDBox& box) { return KmObb::FarCornerDistance(box, r.origin); }
float CDBoxLodDistance(const CDCapsule& c, const CDBox& box) { return KmObb::CapsuleDistance(box, CDToKmCapsule(c)); }
float CDBoxLodDistance(const CDRay& r, const CDBox& box) { return KmObb::DistanceToPoint(box, r.origin); }

// Sorts the half-open range [first, last). The strict comparison leaves candidates with equal keys
// in their incoming order, and an empty range is left alone.
void CDInsertionSortByKey(CDCandidate** list, size_t first, size_t last)
{
  for (size_t i = first + 1; i < last; ++i)
  {
    CDCandidate* c = list[i];
    size_t j = i;
    for (; j > first && list[j - 1]->key > c->key; --j) list[j] = list[j - 1];
    list[j] = c;
  }
}

// The list holds pointers into ws.candidates, so it has to be rebuilt whenever that container is
// refilled or moves its elements. Past eight entries std::sort takes over, which does not keep the
// order of equal keys.
void CDSortCandidates(CDWorkspace& ws)
{
  ws.sortedCandidates.clear();
  for (CDCandidate& c : ws.candidates) ws.sortedCandidates.push_back(&c);
  auto& s = ws.sortedCandidates;
  if (s.size() == 2)
  {
    if (s[0]->key > s[1]->key) std::swap(s[0], s[1]);
  }
  else if (s.size() <= 8)
  {
    CDInsertionSortByKey(s.data(), 0, s.size());
  }
  else
  {
    std::sort(s.begin(), s.end(), [](const CDCandidate* a, const CDCandidate* b) { return a->key < b->key; });
  }
}

void CDDrawBox(DebugSink* sink, const CDBox& box, float shrink, const float rgb[3], const char* label)
{
  if (!sink) return;
  const float f[3] = {shrink, shrink, shrink};
  const CDBox b = KmObb::Scale(box, f);
  for (int32_t i = 0; i < 8; ++i)
    for (int32_t k = 0; k < 3; ++k)
    {
      // Bit k of a corner index selects the side on axis k. Starting only from corners with the
      // bit clear draws each of the 12 edges once: corner 5 (binary 101) yields just the line to
      // 7.
      if (i >> k & 1) continue;
      float p[3], q[3];
      KmObb::Corner(b, i, p);
      KmObb::Corner(b, i | (1 << k), q);
      sink->DrawLine(p, q, 1.0f, rgb);
    }
  if (label && *label)
  {
    float c[3];
    b.Centre(c);
    sink->DrawText(c, label, rgb);
  }
}

namespace {

constexpr float kCyan[3] = {0, 1, 1};
constexpr float kGreen[3] = {0, 1, 0};
constexpr float kRed[3] = {1, 0, 0};
constexpr float kMagenta[3] = {1, 0, 1};

struct UnexpectedStatusLimit
{
  std::mutex mutex;
  bool started = false;
  int64_t windowStart = 0;
  int32_t count = 0;
};

// At most 10 reports per 60 s window of process time.
bool AllowUnexpectedStatus()
{
  static UnexpectedStatusLimit l;
  std::lock_guard<std::mutex> lock(l.mutex);
  const int64_t now = ProcessMs();
  // The window opens with the first call after the previous one ran out, not on a fixed beat.
  if (!l.started || now - l.windowStart >= 60000)
  {
    l.started = true;
    l.windowStart = now;
    l.count = 0;
  }
  return l.count++ < 10;
}

// One descent level's children, on the stack.
struct CDChildSet
{
  int32_t count = 0;
  CDCandidate child[8];
  // Points into child of this same object, so a set must not be copied once it is filled.
  CDCandidate* sorted[8];
};

template <typename Shape>
int32_t NodeGeom(const Shape& shape, const CDCandidate& cand, const CDParams& params, DebugSink* sink,
                 CDOwnLevelTest ownLevel, void* context)
{
  // Recursive descent. The node's children decide when all those the shape meets are available;
  // otherwise this node's own level does. A -1 from a child drops the siblings' statuses as well,
  // but their callbacks have already run, so whatever they left in context is still there when
  // this node is tested.
  _RendKEVVGraphNode* node = cand.node;
  if (!node) return 0;
  const bool debugBoxes = sink && (params.debugFlags & kCDDrawBoxes);
  const bool debugLabels = sink && (params.debugFlags & kCDDrawLabels);
  const CDBox& box = cand.box;
  const float size = std::max({box.size[0], box.size[1], box.size[2]}) / 64.0f;
  const bool hasChildren = node->EmptyChildMask() != 0xFF;
  // Descends only while the box is coarse for its distance. A longest edge of 8192 gives size 128;
  // with lodDistanceFactor 0.01 that allows descent for distances below 12800. An invalid box
  // never descends.
  bool descend = cand.boxValid && size > float(params.minDescentVoxelSize) && hasChildren &&
                 size > CDBoxLodDistance(shape, box) * params.lodDistanceFactor;
  if (descend)
  {
    CDChildSet set;
    for (uint32_t i = 0; i < 8 && descend; ++i)
    {
      // A set bit marks an empty child, which needs neither a box test nor a node.
      if (node->EmptyChildMask() >> i & 1u) continue;
      const CDBox childBox = KmObb::Child(box, int32_t(i));
      if (!CDShapeMeetsBox(shape, childBox)) continue;
      if (debugBoxes) CDDrawBox(sink, childBox, 0.99f, kCyan, "\nPN");
      _RendKEVVGraphNode* child = node->child[i];
      // The shape meets a child that is not marked empty but has no node. Skipping it could miss a
      // hit, so the coarser level has to answer.
      if (!child)
      {
        if (debugLabels) CDDrawBox(sink, childBox, 0.95f, kRed, "\nMI1");
        descend = false;
        break;
      }
      const uint32_t st = child->Status();
      switch (st)
      {
      case NODE_STATUS_FREED:
      case NODE_STATUS_EMPTY:
      case NODE_STATUS_STANDBY: continue;
      case NODE_STATUS_NEW:
      case NODE_STATUS_INVALIDATED:
        if (debugLabels) CDDrawBox(sink, childBox, 0.95f, kRed, "\nMI2");
        descend = false;
        // Same fallback as for a missing node; the loop condition ends the scan.
        continue;
      case NODE_STATUS_TERM_DATA:
      case NODE_STATUS_NON_TERM_DATA:
      case NODE_STATUS_DATA:
      case NODE_STATUS_SUPERNODE:
      {
        CDCandidate& c = set.child[set.count];
        c = CDCandidate{};
        c.entity = cand.entity;
        c.parentNode = node;
        c.node = child;
        c.childIndex = i;
        c.reserved = cand.reserved;
        c.boxValid = cand.boxValid;
        c.box = childBox;
        c.key = CDBoxKey(shape, childBox);
        set.sorted[set.count] = &c;
        ++set.count;
        if (debugBoxes) CDDrawBox(sink, childBox, 0.97f, kGreen, "\nOK");
        continue;
      }
      default:
        if (AllowUnexpectedStatus())
        {
          const char* name = NodeStatusName(st, false);
          detail::Plain(std::string("KEVVRendererWithCD::CDWithVVNodeGeom: Unexpected status of a child node in CD "
                                    "test - status is ") +
                        name + "\n");
          KE_LOG_WARN("KEVVRendererWithCD::CDWithVVNodeGeom: Unexpected status of a child node in CD test - status "
                      "is {}",
                      name);
        }
        // An unknown status is reported and then skipped as if the child were empty; it does not
        // stop the descent.
        continue;
      }
    }
    // Testing starts only after all children have been gathered, so a child that is not ready is
    // found before any callback has run.
    if (descend)
    {
      if (set.count == 2)
      {
        if (set.sorted[0]->key > set.sorted[1]->key) std::swap(set.sorted[0], set.sorted[1]);
      }
      else if (set.count > 2)
      {
        CDInsertionSortByKey(set.sorted, 0, size_t(set.count));
      }
      int32_t status = 0;
      for (int32_t k = 0; k < set.count; ++k)
      {
        const CDCandidate& c = *set.sorted[k];
        const int32_t r = NodeGeom(shape, c, params, sink, ownLevel, context);
        if (r == -1)
        {
          if (debugLabels) CDDrawBox(sink, c.box, 1.0f, kMagenta, "\nPR");
          descend = false;
          break;
        }
        status = std::max(status, r);
      }
      // With no child met, status is still 0: the shape passes through empty space and this node's
      // coarser data is not consulted.
      if (descend) return status;
    }
  }
  if (!cand.boxValid) return 0;
  if (debugLabels) CDDrawBox(sink, box, 1.0f, kGreen, (std::string("\n") + NodeStatusName(node->Status(), true)).c_str());
  // The callback's value goes up unchanged, -1 included. Without a callback nothing can be hit.
  return ownLevel ? ownLevel(context, cand) : 0;
}

} // namespace

int32_t CDWithVVNodeGeom(const CDCapsule& shape, const CDCandidate& candidate, const CDParams& params,
                         DebugSink* sink, CDOwnLevelTest ownLevel, void* context)
{
  return NodeGeom(shape, candidate, params, sink, ownLevel, context);
}

int32_t CDWithVVNodeGeom(const CDRay& shape, const CDCandidate& candidate, const CDParams& params, DebugSink* sink,
                         CDOwnLevelTest ownLevel, void* context)
{
  return NodeGeom(shape, candidate, params, sink, ownLevel, context);
}

int32_t CDWithVVTestTSegmSample(uint8_t format, uint32_t width, uint32_t height, const void* samples,
                                size_t sampleBytes, int32_t x, int32_t y)
{
  // Result codes: -1 for a format that cannot be tested, 0 for an empty sample, 3 for an occupied
  // one. The message appears once per process, so a second unsupported format stays silent.
  if (format > FORMAT_S3TC_DXT1)
  {
    static std::once_flag once;
    std::call_once(once, [format] {
      const char* name = SampleFormatName(format, false);
      detail::Warning(std::string("Warning: KEVVRendererWithCD::CDWithVVGElm: CD with ") + name +
                      " encoded VV geometry not supported\n");
      KE_LOG_WARN("KEVVRendererWithCD::CDWithVVGElm: CD with {} encoded VV geometry not supported", name);
    });
    return -1;
  }
  // Gelms near a tsegm's edge reach past it: such samples are empty.
  if (!samples || x < 0 || y < 0 || uint32_t(x) >= width || uint32_t(y) >= height) return 0;
  const auto* bytes = static_cast<const uint8_t*>(samples);
  if (format != FORMAT_S3TC_DXT1)
  {
    const uint64_t index = uint64_t(uint32_t(y)) * width + uint32_t(x);
    // A sample beyond the end of the buffer counts as empty rather than being read.
    if ((index + 1) * 4 > sampleBytes) return 0;
    uint32_t word;
    std::memcpy(&word, bytes + index * 4, 4);
    return word ? 3 : 0;
  }
  // DXT1 stores 4 x 4 texels in 8 bytes. For x = 6, y = 5 and width 16 the block is 1 * 4 + 1 = 5,
  // at bytes 40 to 47; inside it k is 1 * 4 + 2 = 6, whose index sits in bits 12 and 13 of the
  // upper word.
  const uint64_t block = uint64_t(uint32_t(y) >> 2) * (width >> 2) + (uint32_t(x) >> 2);
  if ((block + 1) * 8 > sampleBytes) return 0;
  uint64_t b;
  std::memcpy(&b, bytes + block * 8, 8);
  if (b == 0) return 0;
  const uint32_t k = (uint32_t(y) & 3) * 4 + (uint32_t(x) & 3);
  const uint32_t idx = uint32_t(b >> 32) >> (2 * k) & 3u;
  if (idx < 3) return 3;
  const uint16_t c0 = uint16_t(b), c1 = uint16_t(b >> 16);
  // Index 3 is a real colour only in four-colour blocks, where c0 > c1; otherwise DXT1 makes it
  // transparent, which is empty here.
  return c0 > c1 ? 3 : 0;
}

// Corners 0 and 1 span u at v = 0, and corners 2 and 3 span u at v = 1.
void BilerpQuad(double out[3], const double q[4][3], double u, double v)
{
  for (int k = 0; k < 3; ++k)
    out[k] = (q[0][k] * (1 - u) + q[1][k] * u) * (1 - v) + (q[2][k] * (1 - u) + q[3][k] * u) * v;
}

void CDGElmCellCorners(const double q[4][3], const int32_t grid[2], const uint32_t cell[2], double margin,
                       double out[4][3], uint8_t flip)
{
  // A grid dimension of zero or less is treated as 1, so the divisions below are defined.
  const double W = std::max(grid[0], 1), H = std::max(grid[1], 1);
  const double i = cell[0], j = cell[1];
  double c[4][3];
  // The margin is a fraction of a cell, taken off every side. In a grid 4 wide, cell 1 with margin
  // 0.1 runs from u = 1.1 / 4 = 0.275 to 1.9 / 4 = 0.475.
  if (margin > 0)
  {
    BilerpQuad(c[0], q, (i + margin) / W, (j + margin) / H);
    BilerpQuad(c[1], q, (i + 1 - margin) / W, (j + margin) / H);
    BilerpQuad(c[2], q, (i + margin) / W, (j + 1 - margin) / H);
    BilerpQuad(c[3], q, (i + 1 - margin) / W, (j + 1 - margin) / H);
  }
  else
  {
    for (int k = 0; k < 3; ++k)
    {
      // Without a margin the quad is taken as the parallelogram of corners 0, 1 and 2. Corner 3 is
      // not read, so on a warped quad these cells differ from the bilinear ones above.
      const double du = (q[1][k] - q[0][k]) / W, dv = (q[2][k] - q[0][k]) / H;
      const double p = q[0][k] + i * du + j * dv;
      c[0][k] = p, c[1][k] = p + du, c[2][k] = p + dv, c[3][k] = p + du + dv;
    }
  }
  const uint32_t f = flip ? 1u : 0u;
  // Flipping swaps 0 with 1 and 2 with 3, which mirrors the cell along u and reverses its winding.
  for (uint32_t k = 0; k < 4; ++k) std::memcpy(out[k ^ f], c[k], sizeof c[k]);
}

namespace {

template <typename Shape>
int32_t TestCandidates(const Shape& shape, const CDWorkspace& ws, const CDParams& params, DebugSink* sink,
                       CDOwnLevelTest ownLevel, void* context)
{
  // Candidates are all tested, without stopping at a hit. Starting from 0 also means that a -1
  // from a top node never reaches the caller.
  int32_t status = 0;
  for (const CDCandidate* c : ws.sortedCandidates)
    if (c->boxValid) status = std::max(status, CDWithVVNodeGeom(shape, *c, params, sink, ownLevel, context));
  return status;
}

} // namespace

int32_t CDWithVVTestCandidates(const CDCapsule& shape, const CDWorkspace& ws, const CDParams& params,
                               DebugSink* sink, CDOwnLevelTest ownLevel, void* context)
{
  return TestCandidates(shape, ws, params, sink, ownLevel, context);
}

int32_t CDWithVVTestCandidates(const CDRay& shape, const CDWorkspace& ws, const CDParams& params, DebugSink* sink,
                               CDOwnLevelTest ownLevel, void* context)
{
  return TestCandidates(shape, ws, params, sink, ownLevel, context);
}

bool CDResultLog::MaybePrint(const CDResult& result, const CDParams& params, uint64_t elapsedUs, int64_t nowUs)
{
  if (!(params.debugFlags & kCDLogResult) || elapsedUs < params.logMinCpuUs) return false;
  // The cap keeps a huge unsigned interval from turning negative in the cast.
  const int64_t interval =
    int64_t(std::min<uint64_t>(result.result == kCDCollision ? params.logIntervalCollisionUs : params.logIntervalOtherUs,
                               uint64_t(INT64_MAX / 2)));
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted)
    {
      mStarted = true;
      // Backdated by one interval so that the first result passes the test below.
      mLast = nowUs - interval;
    }
    if (nowUs - mLast < interval) return false;
    // One time stamp serves both kinds of result, so printing a miss also delays the next
    // collision.
    mLast = nowUs;
  }
  // Printed after the lock is released, so slow output does not hold up other threads.
  result.Print();
  return true;
}

} // namespace KERendVolume
