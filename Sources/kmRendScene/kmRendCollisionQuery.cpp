/*
 * Answers capsule overlap and ray queries against the geometry held for drawing. A query gathers
 * the root nodes its shape meets as candidates in the renderer's shared workspace, sorts them by
 * key and hands them to the descent, which calls back into the R-atom test for the nodes it
 * reaches. That test picks the state for the query time, decodes its gelms and tests each as a
 * quad or down to single tsegm samples. CDResult::dist carries the best answer between these
 * steps: minus the penetration depth for a capsule, the hit distance for a ray. Hits tighten later
 * tests, by a smaller working radius or a shorter ray, so the result must start out fresh for each
 * query.
 */
#include "kmRendCollisionWalk.h"

#include "kmRendLog.h"
#include "kmRendNodeGraph.h"
#include "kmRendStateData.h"

#include "Core/Log/Log.h"
#include "TStopwatch.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace KERendVolume {

namespace {

constexpr float kGreen[3] = {0, 1, 0};
constexpr float kCyan[3] = {0, 1, 1};
constexpr float kMagenta[3] = {1, 0, 1};
constexpr float kYellow[3] = {1, 1, 0};
constexpr double kQuadRgb[3] = {1, 0.5, 0};
constexpr double kCellRgb[3] = {0, 0.6, 1};
constexpr double kContactRgb[3] = {1, 0, 0};
constexpr double kHitRgb[3] = {1, 1, 1};
constexpr double kSkipRgb[3] = {0.4, 0.4, 0.4};

// Process-wide report state, shared by the capsule and ray walks.
std::atomic<bool> gOutsideWarned{false};
// CDReportLimiter keeps plain fields, so calls to Allow on the shared limiter have to be made
// under this mutex.
std::mutex gNotSerializedMutex;
CDReportLimiter gNotSerialized;

// Counts from the first call, which therefore returns about 0. The steady clock keeps report
// intervals right when the wall clock is changed.
int64_t ProcessMs()
{
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

double Dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Row-vector point mapping, as the scan maps node corners.
void MapPoint(const TMatrix4<float>& m, const float p[3], float out[3])
{
  // The translation sits in row 3, and the fourth column is left out, so there is no perspective
  // division. With row 0 = (2, 0, 0) and row 3 = (10, 0, 0), the point (3, 0, 0) maps to x = 16.
  for (int i = 0; i < 3; ++i) out[i] = p[0] * m(0, i) + p[1] * m(1, i) + p[2] * m(2, i) + m(3, i);
}

Capsulef ToCapsulef(const CDCapsule& c)
{
  Capsulef k;
  k.origin = {c.origin[0], c.origin[1], c.origin[2]};
  k.dir = {c.direction[0], c.direction[1], c.direction[2]};
  k.length = c.length;
  k.radius = c.radius;
  return k;
}

// Keeps the corner order used throughout: c0-c1 and c0-c2 are edges, and c3 lies opposite c0.
KmQuad ToQuad(const double q[4][3])
{
  KmQuad k;
  for (int i = 0; i < 4; ++i) k.p[i] = {q[i][0], q[i][1], q[i][2]};
  return k;
}

// Needs a non-null sink, unlike DrawQuad and DrawCell, which return without one.
void ShapeLines(DebugSink* sink, const float origin[3], const float dir[3], float length, float radius)
{
  const float end[3] = {origin[0] + dir[0] * length, origin[1] + dir[1] * length, origin[2] + dir[2] * length};
  sink->DrawLine(origin, end, 1.0f, kGreen);
  // Rays are drawn with radius 0 and end here with the axis line.
  if (radius <= 0) return;
  // Three diameters at each end show the radius.
  for (const float* p : {origin, static_cast<const float*>(end)})
    for (int a = 0; a < 3; ++a) {
      float lo[3] = {p[0], p[1], p[2]}, hi[3] = {p[0], p[1], p[2]};
      lo[a] -= radius, hi[a] += radius;
      sink->DrawLine(lo, hi, 1.0f, kGreen);
    }
}
void DrawShape(DebugSink* sink, const CDCapsule& c) { ShapeLines(sink, c.origin, c.direction, c.length, c.radius); }
void DrawShape(DebugSink* sink, const CDRay& c) { ShapeLines(sink, c.origin, c.direction, c.length, 0); }

void DrawQuad(DebugSink* sink, const double q[4][3], const double rgb[3], double normalLength)
{
  if (!sink) return;
  // Edges in boundary order c0, c1, c3, c2, then the stub.
  const float colour[3] = {float(rgb[0]), float(rgb[1]), float(rgb[2])};
  float p[4][3];
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k) p[i][k] = float(q[i][k]);
  // The corners are numbered as a grid, not around the edge: joining them as 0, 1, 2, 3 would draw
  // the diagonals 1-2 and 3-0.
  const int order[4] = {0, 1, 3, 2};
  for (int i = 0; i < 4; ++i) sink->DrawLine(p[order[i]], p[order[(i + 1) % 4]], 1.0f, colour);
  if (normalLength == 0) return;
  double a[3], b[3], c[3];
  for (int k = 0; k < 3; ++k)
    a[k] = q[1][k] - q[0][k], b[k] = q[2][k] - q[0][k], c[k] = (q[0][k] + q[1][k] + q[2][k] + q[3][k]) * 0.25;
  // The normal is the cross product of edges c0-c1 and c0-c2. Callers turn the stub round for a
  // flipped gelm by passing a negative normalLength.
  double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double len = std::sqrt(Dot(n, n));
  // A quad collapsed to a line or point has no normal; leaving here avoids dividing by zero.
  if (len <= 0) return;
  const float from[3] = {float(c[0]), float(c[1]), float(c[2])};
  const float to[3] = {float(c[0] + n[0] / len * normalLength), float(c[1] + n[1] / len * normalLength),
                       float(c[2] + n[2] / len * normalLength)};
  sink->DrawLine(from, to, 1.0f, colour);
}

// ---- entities and root nodes

const _StreamRec* StreamOf(const _Source* s)
{
  // The R-atom stream is preferred and outStream is the fallback. Null means the source has
  // nothing to query.
  if (!s) return nullptr;
  return s->rAtomStream ? s->rAtomStream : s->outStream;
}

// Supernodes are not counted here: callers admit them by a separate test, when their empty-child
// mask leaves at least one child.
bool Usable(uint32_t status)
{
  return status == NODE_STATUS_TERM_DATA || status == NODE_STATUS_NON_TERM_DATA || status == NODE_STATUS_DATA;
}

// The root slots a ray can reach, one bit per grid index along each axis
// (slot i holds the cell whose index is i & 7, i >> 3 & 7, i >> 6 along x, y,
// z, and its node's box is that cell). The ray's local bounds are widened
// well past the float error of the world-space box test, so a slot left out
// is one that test would refuse. Every bit stays set where that test is not a
// plain geometric one (rows not orthogonal) or the grid may not be the cells
// (not placed yet, clamped at the ends of the integer range).
void ReachableSlots(const _Entity& e, const TMatrix4<float>& m, const CDRay& ray, uint8_t mask[3])
{
  // Starting from full masks makes each early return below mean "prune nothing", which costs time
  // but loses no hit.
  mask[0] = mask[1] = mask[2] = 0xFF;
  // Edge of a root cell in local units, held in 64 bits so that the range checks below cannot
  // overflow.
  const int64_t s = int64_t(1) << (e.mRootSdp & 31u);
  if (!e.mRootPrepared) return;
  for (int a = 0; a < 3; ++a)
    if (int64_t(e.mPreparedAabb.min[a]) <= int64_t(INT32_MIN) + s ||
        int64_t(e.mPreparedAabb.max[a]) >= int64_t(INT32_MAX) - s)
      return;
  // The projection below is valid for an affine matrix, whose fourth column is 0, 0, 0, 1.
  if (m(0, 3) != 0 || m(1, 3) != 0 || m(2, 3) != 0 || m(3, 3) != 1) return;
  double row[3][3], len2[3];
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 3; ++k) row[a][k] = m(a, k);
    len2[a] = Dot(row[a], row[a]);
    // Written as a negated comparison so that a NaN row is refused together with a zero one.
    if (!(len2[a] > 0)) return;
  }
  // The bound is on the cosine between two rows, so it does not depend on the entity's scale.
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b)
      if (std::fabs(Dot(row[a], row[b])) > 1e-5 * std::sqrt(len2[a] * len2[b])) return;
  // reach adds up the magnitudes of the coordinates involved, because float rounding error grows
  // with them.
  double p[2][3], reach = double(ray.length);
  for (int k = 0; k < 3; ++k) {
    p[0][k] = double(ray.origin[k]) - double(m(3, k));
    p[1][k] = p[0][k] + double(ray.direction[k]) * double(ray.length);
    reach += std::fabs(double(ray.origin[k])) + std::fabs(double(m(3, k)));
  }
  for (int a = 0; a < 3; ++a) {
    // With orthogonal rows, a dot product divided by the squared row length inverts the matrix
    // along that axis. For row (2, 0, 0) and p = (10, 0, 0) this gives 20 / 4 = 5 local units.
    const double u0 = Dot(p[0], row[a]) / len2[a], u1 = Dot(p[1], row[a]) / len2[a];
    // A 64th of a cell plus a world-space error, which is divided by the row length to bring it
    // into local units. With s = 1024, unit rows and reach = 10000 the margin is 16 + 2 = 18, so a
    // ray spanning 900 to 2100 becomes 882 to 2118 and touches cells 0 to 2.
    const double margin = double(s) / 64 + (1e-4 * reach + 1) / std::sqrt(len2[a]);
    const double c0 = std::floor((std::min(u0, u1) - margin) / double(s));
    const double c1 = std::floor((std::max(u0, u1) + margin) / double(s));
    // Eight or more consecutive cells cover each index modulo 8, so the full mask stays. The
    // negated tests also keep it for NaN, and the 1e12 limit keeps the conversion to int64_t in
    // range.
    if (!(c1 - c0 < 7) || !(std::fabs(c0) < 1e12)) continue;
    uint8_t bits = 0;
    // Masking with 7 wraps negative cells the way the slots do: cells -1 to 1 set bits 7, 0 and 1,
    // giving 0x83.
    for (int64_t c = int64_t(c0); c <= int64_t(c1); ++c) bits = uint8_t(bits | 1u << (c & 7));
    mask[a] = bits;
  }
}

// Capsules keep every slot.
void ReachableSlots(const _Entity&, const TMatrix4<float>&, const CDCapsule&, uint8_t mask[3])
{
  mask[0] = mask[1] = mask[2] = 0xFF;
}

// Returns 0 when the entity has no stream or the shape misses its box, -1 when the entity's box is
// empty, and 3 when the slots were walked. The 3 says nothing about a hit; it is returned even
// when no candidate was added.
template <typename Shape>
int32_t CollectRootNodes(_KEVVRenderer& r, int32_t entityId, const Shape& shape, bool localSpace,
                         const CDParams& params, CDWorkspace& ws)
{
  _Entity* e = r.GetEntity(entityId);
  if (!e) return 0;
  if (!StreamOf(r.GetSource(e->mSourceId))) return 0;
  bool nonEmpty = false;
  const KmAabbI ebox = r.GetEntityAabbChecked(entityId, true, true, nonEmpty);
  if (!nonEmpty) return -1;
  DebugSink* sink = r.GetDebugSink();
  TMatrix4<float> m;
  e->mTransformRec.xf.GetMatrix(m);
  CDBox world;
  float rootEdge[3] = {0, 0, 0};
  if (!localSpace) {
    // One test against the whole entity's box spares the walk over 512 slots for entities the
    // shape does not come near.
    world = CDBoxFromMatrix(ebox, m);
    if (!CDShapeMeetsBox(shape, world)) return 0;
    if (sink && (params.debugFlags & kCDDrawEntityBounds)) CDDrawBox(sink, world, 1.0f, kMagenta, nullptr);
    // World length of a root cell's edge per axis: the length of the matrix row times the cell
    // edge. For row (0, 2, 0) and mRootSdp 10 it is 2 * 1024 = 2048.
    for (int a = 0; a < 3; ++a)
      rootEdge[a] =
        std::sqrt(m(a, 0) * m(a, 0) + m(a, 1) * m(a, 1) + m(a, 2) * m(a, 2)) * float(1u << (e->mRootSdp & 31u));
  } else {
    if (!CDShapeMeetsIntBox(shape, ebox)) return 0;
    if (sink && (params.debugFlags & kCDDrawEntityBounds)) {
      const TMatrix4<float> id = TMatrix4<float>::Identity();
      r.DebugDrawIntBox(ebox, &id.row[0].x, 1.0f, kGreen);
    }
  }
  // The first usable root outside the entity's box is reported once per run.
  // The pruning below hides the slots the shape cannot reach, so until the
  // report is out every slot is looked at for it.
  if (!gOutsideWarned.load(std::memory_order_relaxed))
    for (const _RootSlot& slot : e->mRoots) {
      const auto* node = static_cast<const _RendKEVVGraphNode*>(slot.node);
      if (!node) continue;
      const uint32_t st = node->Status();
      // A set bit in the mask marks an empty child, so 0xFF is a supernode with nothing below it.
      if (!Usable(st) && !(st == NODE_STATUS_SUPERNODE && node->EmptyChildMask() != 0xFF)) continue;
      bool overlap = true;
      // The comparisons are strict, so a slot that merely touches the entity's box counts as
      // outside.
      for (int a = 0; a < 3; ++a) overlap = overlap && slot.box.min[a] < ebox.max[a] && ebox.min[a] < slot.box.max[a];
      if (overlap) continue;
      // Several threads may have read false above; the exchange lets just one of them print.
      if (!gOutsideWarned.exchange(true)) {
        const char* name = NodeStatusName(st, false);
        detail::Warning(std::string("Warning: _KEVVRenderer::CDWithVVCollectRootNodes: Node status outside of entity "
                                    "AABB should be EMPTY, or there should be no node at all (node status is ") +
                        name + ")\n");
        // Where the text stream is itself the log, the line above is the log's line.
        if (!KmIsTextStreamLogged())
          KE_LOG_WARN("_KEVVRenderer::CDWithVVCollectRootNodes: Node status outside of entity AABB should be EMPTY, "
                      "or there should be no node at all (node status is {})",
                      name);
      }
      break;
    }
  uint8_t mask[3] = {0xFF, 0xFF, 0xFF};
  // The masks come from mapping the shape back through the entity's matrix, which applies to
  // world-space shapes alone.
  if (!localSpace) ReachableSlots(*e, m, shape, mask);
  // Slots in index order, as the full walk visits them.
  int32_t order[512], count = 0;
  // The bit of an outer axis is tested in the condition of the loop inside it, so a clear z bit
  // skips its layer of 64 slots at once. The slot index packs the axes three bits each: z = 1, y =
  // 2, x = 3 gives 64 + 16 + 3 = 83.
  for (int32_t z = 0; z < 8; ++z)
    for (int32_t y = 0; y < 8 && mask[2] >> z & 1; ++y)
      for (int32_t x = 0; x < 8 && mask[1] >> y & 1; ++x)
        if (mask[0] >> x & 1) order[count++] = z << 6 | y << 3 | x;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t i = order[k];
    const _RootSlot& slot = e->mRoots[i];
    auto* node = static_cast<_RendKEVVGraphNode*>(slot.node);
    if (!node) continue;
    bool overlap = true;
    for (int a = 0; a < 3; ++a) overlap = overlap && slot.box.min[a] < ebox.max[a] && ebox.min[a] < slot.box.max[a];
    // A root node sits at its slot's corner, so the slot alone shows whether
    // the shape meets the node's box; most slots are refused without loading
    // their node.
    CDBox box;
    if (overlap && !localSpace) {
      const float p[3] = {float(slot.box.min[0]), float(slot.box.min[1]), float(slot.box.min[2])};
      float corner[3];
      MapPoint(m, p, corner);
      // Roots of one entity share its axes and edge lengths, so just the corner has to be mapped
      // for each slot.
      box = CDBoxFromAxes(corner, world.axis, rootEdge);
      if (!CDShapeMeetsBox(shape, box)) continue;
    }
    // The node's memory is first read here, after the cheap box test.
    const uint32_t st = node->Status();
    if (!Usable(st) && !(st == NODE_STATUS_SUPERNODE && node->EmptyChildMask() != 0xFF)) continue;
    // Reported above.
    if (!overlap) continue;
    if (localSpace) {
      CDShapeMeetsIntBox(shape, slot.box);
      continue;
    }
    // The box above was built from the slot's corner. If the node stood elsewhere, the descent
    // would work with a box that is not the node's.
    assert(node->x == slot.box.min[0] && node->y == slot.box.min[1] && node->z == slot.box.min[2]);
    // Parent and child index record the last step down the chain; null and 0xFFFFFFFF mean the
    // candidate is the root itself.
    _RendKEVVGraphNode* parent = nullptr;
    uint32_t childIndex = 0xFFFFFFFFu;
    bool dropped = false;
    // Single-child supernode chains tighten the candidate's box.
    while (node->Status() == NODE_STATUS_SUPERNODE && __builtin_popcount(uint8_t(~node->EmptyChildMask())) == 1) {
      // The inverted mask has a bit for each non-empty child: 0xFB becomes 0x04, so c = 2. The
      // cast to uint8_t matters because ~ works on int and would otherwise set the upper bits as
      // well.
      const uint32_t c = uint32_t(__builtin_ctz(uint8_t(~node->EmptyChildMask())));
      _RendKEVVGraphNode* child = node->child[c];
      // The one child that holds something is not there, so the chain leads to no node that could
      // be tested.
      if (!child) {
        dropped = true;
        break;
      }
      parent = node;
      childIndex = c;
      node = child;
      box = KmObb::Child(box, int32_t(c));
      // The shape met the parent's box but may still miss the child's, which has half its edge;
      // then the whole root is dropped.
      if (!CDShapeMeetsBox(shape, box)) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    CDCandidate cand;
    cand.entity = e;
    cand.parentNode = parent;
    cand.node = node;
    cand.childIndex = childIndex;
    cand.reserved = 0xFFFFFFFFu;
    // Taken from the tightened box, so the sort sees the node that will really be descended from.
    cand.key = CDBoxKey(shape, box);
    cand.boxValid = 1;
    cand.box = box;
    ws.candidates.push_back(cand);
    if (sink && (params.debugFlags & kCDDrawBoxes)) CDDrawBox(sink, box, 0.99f, kCyan, "CR");
  }
  return 3;
}

// ---- R-atoms

void Label(DebugSink* sink, const CDParams& params, const CDBox& box, const char* text)
{
  if (sink && (params.debugFlags & kCDDrawLabels)) CDDrawBox(sink, box, 0.95f, kYellow, text);
}

// Returns 0 for nothing there, -1 for geometry that should exist but is missing, 1 or 2 for
// geometry that is not in memory or not decoded, and otherwise the outcome of the gchunks. The
// labels RA1 to RA6 show in a debug view which exit was taken.
template <typename Shape>
int32_t RAtom(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, Shape& shape, CDResult& result,
              const CDParams& params)
{
  const _RendKEVVGraphNode* node = cand.node;
  if (!node || !cand.entity) return 0;
  DebugSink* sink = r.GetDebugSink();
  const _RAtomPos pos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(node->Sdp()), 0);
  // The cached sample pointers belong to the state tested before. Without this reset, the gelms of
  // this R-atom would be tested against another one's samples.
  ws.tsegmCacheValid = 0;
  _Source* source = r.GetSource(cand.entity->mSourceId);
  _StreamRec* stream = const_cast<_StreamRec*>(StreamOf(source));
  if (!stream) return 0;
  const _RAtomTimelineMan& tls = stream->timelines;
  const int32_t index = tls.hash.Find(pos.x, pos.y, pos.z, pos.level);
  // The index is checked against the slot table and its used flag before the timeline is read.
  if (index < 0 || uint32_t(index) >= tls.capacity || !tls.IsUsed(uint32_t(index))) {
    Label(sink, params, cand.box, "  RA1");
    return 0;
  }
  const _RAtomTimeline& tl = tls.slots[index];
  const int32_t s = tl.states ? FindStateAtTime(tl, int32_t(params.stateTime)) : -1;
  // A position marked as having no surface is rightly empty and gives 0. An unmarked one gives -1,
  // on which the descent falls back to the parent node's own geometry.
  const auto missing = [&](const char* label) {
    Label(sink, params, cand.box, label);
    return CDWithVVIsRAtomMarked(source->noSurfaceMarks, pos) ? 0 : -1;
  };
  if (s < 0 || uint32_t(s) >= tl.count) return missing("  RA2");
  const _RAtomStateRec& state = tl.states[s];
  // A state with neither decoded tsegms nor decoded geometry is treated like a missing state.
  if (TSegmHeader::DecodedSize(state.tsegm.header) <= 0 && state.geom.decodedSize <= 0) return missing("  RA3");
  if (!state.geom.data) {
    Label(sink, params, cand.box, "  RA4");
    return kCDRastNotInRam;
  }
  // Forms 1 and 2 stop here as not decoded; GChunks then takes forms 0 and 4 and returns 0 for
  // others.
  const uint32_t form = GeomHeader::Form(state.geom.header);
  if (form == 1 || form == 2) {
    Label(sink, params, cand.box, "  RA5");
    return kCDRastNotDecoded;
  }
  Label(sink, params, cand.box, "  RA6");
  return CDWithVVGChunks(r, ws, cand, *stream, state, shape, result, params);
}

// ---- gchunks and gelms

// The tsegm edge a state's serialised texel codes were written with: the
// state's tsegm width when it is one the serialiser uses, else 64.
uint32_t TexelCodeEdge(const _RAtomStateRec& state)
{
  // The tsegm has to be square as well: 36 x 36 gives 36, while 36 x 32 gives 64.
  const uint32_t w = TSegmHeader::Width(state.tsegm.header);
  return (w == 32 || w == 36) && TSegmHeader::Height(state.tsegm.header) == w ? w : 64;
}

// Walks the state's chunk list and tests each gelm, keeping the highest code. It does not stop at
// a hit, since a later gelm may be deeper or nearer.
template <typename Shape>
int32_t GChunks(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, _StreamRec& stream,
                const _RAtomStateRec& state, Shape& shape, CDResult& result, const CDParams& params)
{
  const uint8_t* gh = state.geom.header;
  const uint32_t form = GeomHeader::Form(gh);
  if (form != 0 && form != 4) return 0;
  const uint32_t perChunk = GeomHeader::PerChunk(gh), gelmSize = GeomHeader::GElmSize(gh);
  // A gelm's first 8 bytes hold its word; wider gelms carry more after it.
  if (perChunk == 0 || (gelmSize != 8 && gelmSize != 16)) return 0;
  TSizedElmMan* man = GChunkElmMan(stream, state.geom);
  // An element must have room for a full chunk, or the loop below would read past its end. The
  // product is formed in 64 bits so that it cannot wrap.
  if (!man || uint64_t(man->elemSize) < uint64_t(perChunk) * gelmSize) return 0;
  // The render mode influences decoding for form 4 only; form 0 is decoded with mode 0.
  const int32_t mode = form == 4 ? r.renderMode.load(std::memory_order_relaxed) : 0;
  const uint32_t tsegms = TSegmHeader::Count(state.tsegm.header);
  const uint32_t edge = TexelCodeEdge(state);
  const _RendKEVVGraphNode* node = cand.node;
  const int32_t nodePos[3] = {node->x, node->y, node->z};
  // Bounds the walk by the gelm count, since the last chunk may be partly filled: 300 gelms at 128
  // per chunk are read as 128, 128 and 44.
  int64_t remaining = GeomHeader::GElmCount(gh);
  int32_t status = 0;
  for (auto* c = static_cast<const _GChunkListElm*>(state.geom.data); c && remaining > 0; c = c->next) {
    const uint8_t* data = nullptr;
    {
      // Held for the handle check and the lookup together, so both see the same state of the
      // element manager.
      std::lock_guard<TSizedElmMan::Mutex> lock(man->mutex);
      if (c->handle >= 0 && c->handle < man->numCreated) data = static_cast<const uint8_t*>(man->GetElm(c->handle));
    }
    const uint32_t n = uint32_t(std::min<int64_t>(perChunk, remaining));
    // Counted down before a chunk without data is skipped; otherwise the chunks after it would be
    // read beyond their filled part.
    remaining -= n;
    if (!data) continue;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t words[2];
      // Copied out rather than cast, so the chunk data needs no particular alignment. For 16-byte
      // gelms, just the first half is used.
      std::memcpy(words, data + size_t(k) * gelmSize, 8);
      DecodedGElm g;
      DecodeGElm(g, words, 6, nodePos, uint32_t(node->Sdp()), mode);
      if (edge != 64) {
        // Joins the low 26 bits of the second word into one texel code, x + edge * (y + edge *
        // index), and splits it again by the edge it was written with. For edge 36, code 3000
        // gives x = 12, y = 11 and index 2, since 2 * 1296 + 11 * 36 + 12 = 3000.
        const uint32_t code = (words[1] & 8191u) | ((words[1] >> 13) & 8191u) << 13;
        g.tsegmX = int32_t(code % edge);
        g.tsegmY = int32_t(code / edge % edge);
        g.tsegmIndex = int32_t(code / edge / edge);
      }
      if (g.orientation > 2) continue; // no face
      // The unsigned cast turns a negative index into a huge one, so this comparison catches both
      // ends.
      if (uint32_t(g.tsegmIndex) >= tsegms) {
        bool report;
        {
          std::lock_guard<std::mutex> lock(gNotSerializedMutex);
          // Lets at most one report through per 5000 ms for the whole process, whichever query
          // meets the case.
          report = gNotSerialized.Allow(ProcessMs(), 5000);
        }
        if (report) {
          detail::Error("Error: KEVVRendererWithCD::CDWithVVGChunks: gchunk(s) not serialized!\n");
          KE_LOG_ERROR("KEVVRendererWithCD::CDWithVVGChunks: gchunk(s) not serialized!");
        }
        // A quad-level query needs no samples, so it can still test this gelm; a sample-level one
        // has to pass over it.
        if (!params.quadLevelHits) continue;
      }
      // Taking the maximum puts a collision (3) above "not decoded" (2) and "not in RAM" (1). A -1
      // from one gelm is lost against the starting 0.
      status = std::max(status, CDWithVVGElm(r, ws, cand, state, g, shape, result, params));
    }
  }
  return status;
}

// The sample array of the gelm's tsegm, the cache filled on first need.
CDSampleSource SamplesOf(CDWorkspace& ws, _KEVVRenderer&, const _RAtomStateRec& state, const DecodedGElm& g,
                         _StreamRec* stream)
{
  // Filled when a gelm first needs samples, so a query that ends at quads or misses them all does
  // not pay for it.
  if (!ws.tsegmCacheValid && stream) CDWithVVCacheTSegms(ws, *stream, state);
  CDSampleSource s;
  s.format = state.tsegm.header[5];
  s.width = TSegmHeader::Width(state.tsegm.header);
  s.height = TSegmHeader::Height(state.tsegm.header);
  s.bytes = TSegmHeader::ElmBytes(state.tsegm.header);
  // An index outside the cache, or a failed fill, leaves the samples pointer as it was
  // initialised.
  if (ws.tsegmCacheValid && g.tsegmIndex >= 0 && size_t(g.tsegmIndex) < ws.tsegmCache.size())
    s.samples = ws.tsegmCache[size_t(g.tsegmIndex)];
  return s;
}

// Records what was hit. Distance, point and vector are written by the callers, which know the kind
// of contact.
void Hit(CDResult& result, const CDCandidate& cand, const _RAtomStateRec& state)
{
  const _RendKEVVGraphNode* node = cand.node;
  result.result = kCDCollision;
  // With 64 voxels along a brick and 8192 units to the metre, Sdp 13 is a 1 m brick with voxels of
  // 1/64 m, and 13 - 19 = -6 is the power of two of that edge, before any scale of the entity.
  result.voxelMSDP = node->Sdp() - 19;
  result.entityId = cand.entity->mId;
  // The state's time span is packed with begin in the low half and end in the high half. Going
  // through uint32_t keeps a negative begin from spreading its sign bits over end.
  result.raPos = _RAtomPos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(node->Sdp()),
                           uint64_t(uint32_t(state.begin)) | uint64_t(uint32_t(state.end)) << 32);
}

// Uses the longest side, so on an unevenly scaled box this is the largest voxel edge.
double BrickVoxel(const CDBox& box) { return std::max({box.size[0], box.size[1], box.size[2]}) / 64.0; }

void DrawCell(DebugSink* sink, const CDSampleScan& s, uint32_t i, uint32_t j, double inset, const double rgb[3],
              double normalLength)
{
  if (!sink) return;
  const int32_t grid[2] = {s.W, s.H};
  const uint32_t cell[2] = {i, j};
  double q[4][3];
  CDGElmCellCorners(s.quad, grid, cell, inset, q, 0);
  DrawQuad(sink, q, rgb, normalLength);
}

// The bounding capsule of rows j .. j + rows - 1 and columns i .. i + cols - 1:
// its axis along axis 0 through the middle of the rows, its radius half their
// extent along axis 1.
CDCapsule BlockCapsule(const CDSampleScan& s, uint32_t i, uint32_t cols, uint32_t j, uint32_t rows)
{
  double p[4][3];
  // At least 1, so that an empty grid does not divide by zero. In a grid 8 wide, columns 4 to 7
  // span u = 0.5 to 1.
  const double W = std::max(s.W, 1), H = std::max(s.H, 1);
  const double u0 = i / W, u1 = (i + cols) / W, v0 = j / H, v1 = (j + rows) / H;
  BilerpQuad(p[0], s.quad, u0, v0);
  BilerpQuad(p[1], s.quad, u1, v0);
  BilerpQuad(p[2], s.quad, u0, v1);
  BilerpQuad(p[3], s.quad, u1, v1);
  double a[3], b[3], d[3], side[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = (p[0][k] + p[2][k]) * 0.5;
    b[k] = (p[1][k] + p[3][k]) * 0.5;
    d[k] = b[k] - a[k];
    // Measured at the u0 end only, which is enough for a parallelogram. Each corner of the block
    // then lies exactly one radius from an end of the axis, so the capsule encloses the whole
    // block and a miss rules out its cells.
    side[k] = p[2][k] - p[0][k];
  }
  CDCapsule c;
  const double len = std::sqrt(Dot(d, d));
  for (int k = 0; k < 3; ++k) {
    c.origin[k] = float(a[k]);
    // A block of no length gets the +Y direction instead of a division by zero.
    c.direction[k] = len > 0 ? float(d[k] / len) : (k == 1 ? 1.0f : 0.0f);
  }
  c.length = float(len);
  c.radius = float(std::sqrt(Dot(side, side)) * 0.5);
  return c;
}

// Tests two capsules by their bounding spheres first, then exactly. Pairs refused by the spheres
// never reach VmVolumeCDHierarchyTest and so do not show up in its counter.
bool BlockMeets(const CDCapsule& block, const CDCapsule& w)
{
  double cb[3], cw[3];
  for (int k = 0; k < 3; ++k) {
    cb[k] = block.origin[k] + double(block.direction[k]) * block.length * 0.5;
    cw[k] = w.origin[k] + double(w.direction[k]) * w.length * 0.5;
  }
  const double d[3] = {cb[0] - cw[0], cb[1] - cw[1], cb[2] - cw[2]};
  // Sum of both sphere radii, each the capsule's radius plus half its length. Two capsules of
  // length 10 and radius 1 cannot meet when their centres are 12 or more apart.
  const double reach = double(block.radius) + w.radius + (double(block.length) + w.length) * 0.5;
  if (!(Dot(d, d) < reach * reach)) return false;
  return VmVolumeCDHierarchyTest(block, w, 0, false) != 0;
}

// Shows the blocks the scan ruled out without looking at their samples, using the same u and v
// limits as BlockCapsule.
void DrawSkipped(DebugSink* sink, const CDParams& params, const CDSampleScan& s, uint32_t i, uint32_t cols,
                 uint32_t j, uint32_t rows)
{
  if (!sink || !(params.debugFlags & kCDDrawSampleCells)) return;
  double q[4][3];
  const double W = std::max(s.W, 1), H = std::max(s.H, 1);
  BilerpQuad(q[0], s.quad, i / W, j / H);
  BilerpQuad(q[1], s.quad, (i + cols) / W, j / H);
  BilerpQuad(q[2], s.quad, i / W, (j + rows) / H);
  BilerpQuad(q[3], s.quad, (i + cols) / W, (j + rows) / H);
  DrawQuad(sink, q, kSkipRgb, 0);
}

// The face normal of the gelm in world space: the box axis of its normal
// axis, negated for a negative face.
void FaceNormal(const DecodedGElm& g, const CDBox& box, double n[3])
{
  // Orientation 0 has its normal along z, 1 along y, 2 along x. Larger values were dropped in
  // GChunks.
  const int a = g.orientation == 0 ? 2 : g.orientation == 1 ? 1 : 0;
  for (int k = 0; k < 3; ++k) n[k] = g.normalPositive ? box.axis[a][k] : -box.axis[a][k];
}

// The ray's line against the gelm's plane; t in [0, length] and the point in
// the rectangle grown by margin voxels on each side.
bool RayMeetsGElmQuad(const CDRay& ray, const double q[4][3], const DecodedGElm& g, double margin, double& t)
{
  double e0[3], e1[3], o[3], d[3];
  for (int k = 0; k < 3; ++k) {
    e0[k] = q[1][k] - q[0][k], e1[k] = q[2][k] - q[0][k];
    o[k] = ray.origin[k], d[k] = ray.direction[k];
  }
  const double n[3] = {e0[1] * e1[2] - e0[2] * e1[1], e0[2] * e1[0] - e0[0] * e1[2], e0[0] * e1[1] - e0[1] * e1[0]};
  const double dn = Dot(d, n);
  // A ray parallel to the plane, or a quad without area, leaves nothing to divide by.
  if (std::fabs(dn) <= 1e-34) return false;
  const double w[3] = {q[0][0] - o[0], q[0][1] - o[1], q[0][2] - o[2]};
  const double tt = Dot(w, n) / dn;
  // The length is that of the shortened ray, so gelms behind an earlier hit fail here. The negated
  // form also refuses NaN.
  if (!(tt >= 0 && tt <= ray.length)) return false;
  const double p[3] = {o[0] + d[0] * tt - q[0][0], o[1] + d[1] * tt - q[0][1], o[2] + d[2] * tt - q[0][2]};
  const double l0 = Dot(e0, e0), l1 = Dot(e1, e1);
  if (l0 <= 0 || l1 <= 0) return false;
  // Position along each edge as a fraction, 0 at c0 and 1 at the far end. This projection relies
  // on the two edges being perpendicular.
  const double fu = Dot(p, e0) / l0, fv = Dot(p, e1) / l1;
  // Turns the margin from voxels into a fraction of the edge: 0.05 over 10 voxels is 0.005.
  const double mu = margin / g.size0, mv = margin / g.size1;
  if (fu < -mu || fu > 1 + mu || fv < -mv || fv > 1 + mv) return false;
  t = tt;
  return true;
}

// Scans the gelm's samples with a capsule reduced by the depth already found; the scan itself
// updates the result's distance, point and vector.
int32_t CDWithVVGElmSamples(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                       const DecodedGElm& g, const double quad[4][3], const CDCapsule& query, CDResult& result,
                       const CDParams& params, _StreamRec* stream)
{
  CDSampleScan s;
  s.W = g.size0, s.H = g.size1;
  s.level = cand.node->Sdp() - 6;
  s.tsegm = SamplesOf(ws, r, state, g, stream);
  s.tsegmX = g.tsegmX, s.tsegmY = g.tsegmY;
  s.flip = g.flip;
  std::memcpy(s.quad, quad, sizeof s.quad);
  s.working = query;
  // A capsule smaller by the best depth so far can touch only what lies deeper. With radius 100
  // and dist -30 the working radius is 70, and a contact of depth 5 on it means 35 in all.
  if (result.dist < 0) s.working.radius = float(double(s.working.radius) + result.dist);
  // Once the working radius is down to a thousandth of the query's, no notably deeper contact is
  // left to find. A capsule of radius 0 always leaves here without a hit.
  if (double(query.radius) * 0.001 >= s.working.radius) return 0;
  DebugSink* sink = r.GetDebugSink();
  CDWithVVScanSampleBlocks(sink, s, query, result, params, 1);
  if (!s.hit) return 0;
  Hit(result, cand, state);
  if (sink && (params.debugFlags & kCDDrawSampleCells)) {
    // The sign makes the stub point the other way for a flipped gelm, whose corners are ordered in
    // reverse.
    const double stub = (g.flip ? -1.0 : 1.0) * BrickVoxel(cand.box);
    DrawCell(sink, s, s.lastHit[0], s.lastHit[1], 0.06, kHitRgb, stub);
  }
  return kCDCollision;
}

_StreamRec* StreamOfCandidate(_KEVVRenderer& r, const CDCandidate& cand)
{
  return const_cast<_StreamRec*>(StreamOf(r.GetSource(cand.entity->mSourceId)));
}

int32_t GElmCapsule(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                    const DecodedGElm& g, CDCapsule& query, CDResult& result, const CDParams& params)
{
  CDCapsule working = query;
  if (result.dist < 0) working.radius = float(double(working.radius) + result.dist);
  if (double(query.radius) * 0.001 >= working.radius) return 0;
  double quad[4][3];
  CDGElmQuad(g, cand.box, quad);
  DebugSink* sink = r.GetDebugSink();
  const bool drawQuad = sink && (params.debugFlags & kCDDrawGelmQuads);
  const double stub = (g.flip ? -1.0 : 1.0) * BrickVoxel(cand.box);
  const KmQuad kq = ToQuad(quad);
  if (!params.quadLevelHits) {
    // A coarse filter with the full radius; the sample scan then applies the reduced one.
    if (!KmCapsuleQuadOverlap(ToCapsulef(query), kq, 0, true)) return 0;
    if (drawQuad) DrawQuad(sink, quad, kQuadRgb, stub);
    return CDWithVVGElmSamples(r, ws, cand, state, g, quad, query, result, params, StreamOfCandidate(r, cand));
  }
  KmCapsuleContact contact;
  if (!KmCapsuleQuadContact(ToCapsulef(working), kq, 0, true, contact)) return 0;
  // A fresh result holds 1e34, which min turns into 0. From then on, the depth measured on the
  // working capsule adds to the earlier one: -30 and a depth of 5 give -35.
  result.dist = std::min(result.dist, 0.0) - contact.depth;
  for (int k = 0; k < 3; ++k) result.point[k] = contact.point[k], result.vector[k] = contact.normal[k];
  Hit(result, cand, state);
  if (drawQuad) DrawQuad(sink, quad, kQuadRgb, stub);
  return kCDCollision;
}

// The ray's hit point located in the gelm's samples (the index clamped into
// the gelm): -1, 0, or 3 with the hit written and the ray shortened to t.
int32_t CDWithVVGElmSamples(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                            const DecodedGElm& g, const double quad[4][3], double t, CDRay& ray, CDResult& result,
                            const CDParams& params)
{
  const CDSampleSource src = SamplesOf(ws, r, state, g, StreamOfCandidate(r, cand));
  float p[3];
  for (int k = 0; k < 3; ++k) p[k] = ray.origin[k] + float(t) * ray.direction[k];
  double e0[3], e1[3], w[3];
  for (int k = 0; k < 3; ++k)
    e0[k] = quad[1][k] - quad[0][k], e1[k] = quad[2][k] - quad[0][k], w[k] = double(p[k]) - quad[0][k];
  const double fu = Dot(w, e0) / Dot(e0, e0), fv = Dot(w, e1) / Dot(e1, e1);
  const double m = params.sampleMargin;
  // Undoes the grown rectangle that the quad test accepted. For size 8, first 16 and margin 0.05,
  // f = 0.3 gives 18.38 and so sample 18. At f = 1.005, just outside the gelm, the value 24.09 is
  // clamped to 23, its last sample.
  const auto index = [m](double f, int32_t size, int32_t first) {
    const double v = std::trunc(f * (size + 2 * m) + first - m);
    return int32_t(std::clamp(v, double(first), double(first + size - 1)));
  };
  const int32_t x = index(fu, g.size0, g.tsegmX), y = index(fv, g.size1, g.tsegmY);
  const int32_t code = CDWithVVTestTSegmSample(src.format, src.width, src.height, src.samples, src.bytes, x, y);
  // The ray went through a hole in the surface, or the format is unsupported; ray and result stay
  // as they were, so geometry behind can still be hit.
  if (code != kCDCollision) return code;
  result.dist = t;
  // For rays the vector is the ray's direction, not a surface normal.
  for (int k = 0; k < 3; ++k) result.point[k] = p[k], result.vector[k] = ray.direction[k];
  Hit(result, cand, state);
  // The shape belongs to the query and not to this gelm, so the shortening also prunes the gelms
  // and boxes tested afterwards.
  ray.length = float(t);
  DebugSink* sink = r.GetDebugSink();
  if (sink && (params.debugFlags & kCDDrawSampleCells)) {
    CDSampleScan s;
    s.W = g.size0, s.H = g.size1;
    std::memcpy(s.quad, quad, sizeof s.quad);
    // For drawing only: each solid cell of the gelm is shown, with the one that was hit in white.
    for (int32_t j = 0; j < g.size1; ++j)
      for (int32_t i = 0; i < g.size0; ++i)
        if (CDWithVVTestTSegmSample(src.format, src.width, src.height, src.samples, src.bytes, g.tsegmX + i,
                                    g.tsegmY + j) == kCDCollision)
          DrawCell(sink, s, uint32_t(i), uint32_t(j), 0.05,
                   (g.tsegmX + i == x && g.tsegmY + j == y) ? kHitRgb : kCellRgb, 0);
  }
  return kCDCollision;
}

int32_t GElmRay(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                const DecodedGElm& g, CDRay& ray, CDResult& result, const CDParams& params)
{
  const CDBox& box = cand.box;
  if (params.frontFacesOnly) {
    double n[3];
    FaceNormal(g, box, n);
    const double d[3] = {ray.direction[0], ray.direction[1], ray.direction[2]};
    // Zero or more means the ray meets the face from behind or runs along it. The sign alone
    // counts, so the normal need not have unit length.
    if (Dot(n, d) >= 0) return 0;
  }
  double quad[4][3];
  CDGElmQuad(g, box, quad);
  double t = 1e100;
  if (!RayMeetsGElmQuad(ray, quad, g, params.sampleMargin, t)) return 0;
  DebugSink* sink = r.GetDebugSink();
  if (sink && (params.debugFlags & kCDDrawGelmQuads))
    DrawQuad(sink, quad, kQuadRgb, (g.flip ? -1.0 : 1.0) * BrickVoxel(box));
  // Guards the nearest hit recorded so far; at equal distance the earlier one stays.
  if (t >= result.dist) return 0;
  if (!params.quadLevelHits) return CDWithVVGElmSamples(r, ws, cand, state, g, quad, t, ray, result, params);
  result.dist = t;
  for (int k = 0; k < 3; ++k)
    result.point[k] = ray.origin[k] + float(t) * ray.direction[k], result.vector[k] = ray.direction[k];
  Hit(result, cand, state);
  ray.length = float(t);
  return kCDCollision;
}

// ---- the queries

struct OwnLevel
{
  // Carries one query's objects through the untyped context pointer of CDOwnLevelTest. It lives on
  // the stack of the query function and is valid just for that call.
  _KEVVRenderer* r;
  CDWorkspace* ws;
  // Points at the query's own shape, not a copy, so that a shortened ray is seen by the descent
  // too. OwnLevelTest casts it back and has to be instantiated with the same type.
  void* shape;
  CDResult* result;
  const CDParams* params;
};

template <typename Shape>
int32_t OwnLevelTest(void* context, const CDCandidate& cand)
{
  OwnLevel& c = *static_cast<OwnLevel*>(context);
  return CDWithVVRAtom(*c.r, *c.ws, cand, *static_cast<Shape*>(c.shape), *c.result, *c.params);
}

bool Accepted(const _Entity* e, const CDParams& params)
{
  // The entity's own stored box, not the prepared root grid: an entity with no box is skipped.
  if (!e || e->mBounds.aabb.min[0] > e->mBounds.aabb.max[0]) return false;
  // The class is a single bit, so the mask is a set of accepted classes: 8 takes entities with
  // both visibility bits, and 10 also those with local visibility alone.
  return (params.mEntityVisibilityMask & CDVisibilityClass(e->mRenderFlags)) != 0;
}

} // namespace

int32_t CDWithVVCollectRootNodes(_KEVVRenderer& r, int32_t entityId, const CDCapsule& shape, bool localSpace,
                                 const CDParams& params, CDWorkspace& ws)
{
  return CollectRootNodes(r, entityId, shape, localSpace, params, ws);
}
int32_t CDWithVVCollectRootNodes(_KEVVRenderer& r, int32_t entityId, const CDRay& shape, bool localSpace,
                                 const CDParams& params, CDWorkspace& ws)
{
  return CollectRootNodes(r, entityId, shape, localSpace, params, ws);
}

// A mark is an entry whose user field is all ones. The key is given that value first, so whatever
// the caller has in pos.user plays no part.
bool CDWithVVIsRAtomMarked(const RASTHashTable& marks, const _RAtomPos& pos)
{
  _RAtomPos key = pos;
  key.user = ~uint64_t(0);
  return marks.Find(RASTHashTraits::Hash(key),
                    [&](const _RAtomPos& k) { return k.Equals(key) && k.user == ~uint64_t(0); }) != nullptr;
}

// Bits 0, 1 and 2 of child choose the upper half along x, y and z. For a node at the origin with
// Sdp 10, child 5 spans 512 to 1024 in x and z and 0 to 512 in y.
void CDNodeChildBox(const _RendKEVVGraphNode& node, KmAabbI& out, uint32_t child)
{
  // The clamp keeps the shift within int32_t; a node of Sdp 0 gets children of edge 1.
  const int32_t s = std::clamp(node.Sdp() - 1, 0, 30);
  const int32_t half = int32_t(1u << s);
  const int32_t p[3] = {node.x, node.y, node.z};
  for (int a = 0; a < 3; ++a) {
    out.min[a] = p[a] + ((child >> a) & 1 ? half : 0);
    out.max[a] = out.min[a] + half;
  }
}

int32_t CDWithVVRAtom(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, CDCapsule& shape, CDResult& result,
                      const CDParams& params)
{
  return RAtom(r, ws, cand, shape, result, params);
}
int32_t CDWithVVRAtom(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, CDRay& shape, CDResult& result,
                      const CDParams& params)
{
  return RAtom(r, ws, cand, shape, result, params);
}

int32_t CDWithVVGChunks(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, _StreamRec& stream,
                        const _RAtomStateRec& state, CDCapsule& shape, CDResult& result, const CDParams& params)
{
  return GChunks(r, ws, cand, stream, state, shape, result, params);
}
int32_t CDWithVVGChunks(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, _StreamRec& stream,
                        const _RAtomStateRec& state, CDRay& shape, CDResult& result, const CDParams& params)
{
  return GChunks(r, ws, cand, stream, state, shape, result, params);
}

// Fills the workspace with one sample pointer per tsegm, in list order, because a gelm's
// tsegmIndex is a position in that list. The memory stays with the element manager.
void CDWithVVCacheTSegms(CDWorkspace& ws, _StreamRec& stream, const _RAtomStateRec& state)
{
  const uint32_t count = TSegmHeader::Count(state.tsegm.header);
  ws.tsegmCache.assign(count, nullptr);
  // Set before the early returns on purpose: when nothing can be looked up, the null entries are
  // the answer and the attempt is not repeated for each gelm.
  ws.tsegmCacheValid = 1;
  if (TSegmHeader::Form(state.tsegm.header) != 0) return;
  TSizedElmMan* man = TSegmElmMan(stream, state.tsegm);
  if (!man || uint64_t(man->elemSize) < TSegmHeader::ElmBytes(state.tsegm.header)) return;
  uint32_t k = 0;
  // k advances past an element with an unusable handle as well, leaving its entry null, so the
  // entries after it keep their index.
  for (auto* t = static_cast<const _TSegmListElm*>(state.tsegm.data); t && k < count; t = t->next, ++k) {
    std::lock_guard<TSizedElmMan::Mutex> lock(man->mutex);
    if (t->handle >= 0 && t->handle < man->numCreated) ws.tsegmCache[k] = man->GetElm(t->handle);
  }
}

// GetBrickCorners gives the corners as fractions of the brick, which are scaled by the box's sides
// and laid along its axes. On a side of 2048, a fraction of 0.25 lies 512 from the box's origin.
void CDGElmQuad(const DecodedGElm& g, const CDBox& box, double out[4][3])
{
  GElmF3 b[4];
  _PtRendVertex::GetBrickCorners(g, b);
  for (int c = 0; c < 4; ++c) {
    const double f[3] = {b[c].x, b[c].y, b[c].z};
    for (int k = 0; k < 3; ++k) {
      double v = box.origin[k];
      for (int a = 0; a < 3; ++a) v += double(box.axis[a][k]) * box.size[a] * f[a];
      out[c][k] = v;
    }
  }
}

int32_t CDWithVVGElm(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                     const DecodedGElm& g, CDCapsule& shape, CDResult& result, const CDParams& params)
{
  return GElmCapsule(r, ws, cand, state, g, shape, result, params);
}
int32_t CDWithVVGElm(_KEVVRenderer& r, CDWorkspace& ws, const CDCandidate& cand, const _RAtomStateRec& state,
                     const DecodedGElm& g, CDRay& shape, CDResult& result, const CDParams& params)
{
  return GElmRay(r, ws, cand, state, g, shape, result, params);
}

// Visits the gelm's cells but skips groups whose enclosing capsule misses the working capsule. As
// hits shrink the working radius, later groups are skipped more readily. With hierarchical 0, each
// cell is tested until the scan stops.
void CDWithVVScanSampleBlocks(DebugSink* sink, CDSampleScan& s, const CDCapsule& query, CDResult& result,
                              const CDParams& params, uint8_t hierarchical)
{
  const uint32_t W = uint32_t(std::max(s.W, 1)), H = uint32_t(std::max(s.H, 1));
  const auto scanRow = [&](uint32_t j) {
    for (uint32_t i = 0; i < W && !s.stop;) {
      // Groups start at multiples of 4 and need two cells or more; for a single one the group test
      // would save nothing. A row of 9 is taken as 4, 4 and one cell on its own.
      if (hierarchical && i % 4 == 0 && W - i >= 2) {
        const uint32_t k = std::min(4u, W - i);
        const CDCapsule block = BlockCapsule(s, i, k, j, 1);
        if (!BlockMeets(block, s.working)) {
          DrawSkipped(sink, params, s, i, k, j, 1);
          i += k;
          continue;
        }
      }
      CDWithVVTestSampleCell(sink, s, i, j, query, result, params);
      ++i;
    }
  };
  if (!hierarchical || H < 2) {
    for (uint32_t j = 0; j < H && !s.stop; ++j) scanRow(j);
    return;
  }
  for (uint32_t j = 0; j < H && !s.stop;) {
    // Four rows are tried together when j is a multiple of 4 and four are left, otherwise one.
    // With H = 10, groups of four can start at rows 0 and 4, while rows 8 and 9 go singly.
    uint32_t block = (j % 4 == 0 && H - j >= 4) ? 4 : 1;
    bool skipped = false;
    while (block != 0) {
      // For a single row of 2 to 4 cells, scanRow makes the same test itself, so it is left to
      // that.
      if (W > 4 || block > 1) {
        const CDCapsule c = BlockCapsule(s, 0, W, j, block);
        if (!BlockMeets(c, s.working)) {
          DrawSkipped(sink, params, s, 0, W, j, block);
          j += block;
          skipped = true;
          break;
        }
      }
      // Halves the group from 4 to 2 to 1 while it still meets the capsule. At 0 nothing could be
      // skipped, and row j has to be scanned.
      block /= 2;
    }
    // j has already moved past the skipped rows and may equal H, so the loop condition must be
    // checked again before a row is scanned.
    if (skipped) continue;
    scanRow(j);
    ++j;
  }
}

// Expects s.working.radius to equal the query radius plus any negative result.dist, and restores
// that relation after a hit.
int32_t CDWithVVTestSampleCell(DebugSink* sink, CDSampleScan& s, uint32_t i, uint32_t j, const CDCapsule& query,
                               CDResult& result, const CDParams& params)
{
  if (CDWithVVTestTSegmSample(s.tsegm.format, s.tsegm.width, s.tsegm.height, s.tsegm.samples, s.tsegm.bytes,
                              s.tsegmX + int32_t(i), s.tsegmY + int32_t(j)) != kCDCollision)
    return 0;
  const int32_t grid[2] = {s.W, s.H};
  const uint32_t cell[2] = {i, j};
  double q[4][3];
  CDGElmCellCorners(s.quad, grid, cell, 0, q, s.flip);
  const bool draw = sink && (params.debugFlags & kCDDrawSampleCells);
  if (draw) DrawCell(sink, s, i, j, 0.02, kCellRgb, 0);
  KmCapsuleContact contact;
  if (!KmCapsuleQuadContact(ToCapsulef(s.working), ToQuad(q), 0, true, contact)) return 0;
  if (draw) DrawCell(sink, s, i, j, 0.04, kContactRgb, 0);
  // Depth below the full query radius: what this contact adds on the working capsule plus what
  // earlier ones had reached. For query radius 100, dist -30 and depth 5, total is 35, dist
  // becomes -35 and the working radius 65.
  const double total = double(contact.depth) - std::min(result.dist, 0.0);
  s.hit = 1;
  s.working.radius = float(double(query.radius) - total);
  result.dist = -total;
  for (int k = 0; k < 3; ++k) result.point[k] = contact.point[k], result.vector[k] = contact.normal[k];
  s.lastHit[0] = i, s.lastHit[1] = j;
  // Ends the scan of this gelm; the same comparison in GElmCapsule then turns away the gelms that
  // follow.
  if (double(query.radius) * 0.001 >= s.working.radius) s.stop = 1;
  return kCDCollision;
}

// ---- entry points

namespace {

// Queries the listed entities. A shape that cannot be normalised, or a null list, gathers nothing
// and gives 0, but the time is still recorded and the log still asked.
template <typename Shape>
int32_t ListQuery(KEVVRendererWithCD& r, CDResultLog& log, const uint32_t* ids, uint64_t count, Shape& shape,
                  bool localSpace, CDResult& result, const CDParams& params)
{
  TStopwatch watch;
  const bool usable = CDNormalizeShape(shape);
  watch.Restart();
  // There is one workspace per renderer, used by the four entry points, so two queries on the same
  // renderer must not run at the same time.
  CDWorkspace& ws = r.cdWorkspace;
  ws.Clear();
  int32_t status = 0;
  for (uint64_t k = 0; usable && ids && k < count; ++k) {
    // Entity ids are signed from here on; a larger value would turn negative in the cast.
    if (ids[k] > uint32_t(INT32_MAX)) continue;
    const int32_t id = int32_t(ids[k]);
    if (!Accepted(r.GetEntity(id), params)) continue;
    const Shape copy = shape;
    // The -1 for an entity with an empty box is returned only if no listed entity yields a
    // candidate; otherwise the descent's code replaces it.
    if (CDWithVVCollectRootNodes(r, id, copy, localSpace, params, ws) == -1) status = -1;
  }
  if (!ws.candidates.empty()) {
    // The sorted list points into ws.candidates, so nothing may be added to that vector from here
    // on: growth would move the entries.
    CDSortCandidates(ws);
    OwnLevel ctx{&r, &ws, &shape, &result, &params};
    status = CDWithVVTestCandidates(shape, ws, params, r.GetDebugSink(), &OwnLevelTest<Shape>, &ctx);
  }
  const uint64_t us = uint64_t(std::max<int64_t>(watch.GetElapsedUs(), 0));
  result.cpuTime = double(us) * 1e-6;
  // The log compares its intervals in microseconds, hence the factor on the millisecond clock.
  log.MaybePrint(result, params, us, r.ClockMs() * 1000);
  if (status == kCDCollision && result.entityId >= 0)
    CDWithVVValidateEntityVisibility(r, params, uint32_t(result.entityId));
  return status;
}

// Queries each entity up to the slot high-water mark except those in the skip list. Unlike the
// list query, it leaves before the log when the shape is unusable.
template <typename Shape>
int32_t ScanQuery(KEVVRendererWithCD& r, CDResultLog& log, Shape& shape, CDResult& result, const CDParams& params,
                  const uint32_t* skipIds, uint64_t skipCount)
{
  if (!CDNormalizeShape(shape)) {
    result.cpuTime = 0;
    return 0;
  }
  if (params.debugFlags & kCDPrintSkipList) CDWithVVPrintEntitiesToSkipArray(r, skipIds, skipCount, 0);
  CDWithVVValidateEntitiesToSkipArray(r, skipIds, skipCount);
  if (DebugSink* sink = r.GetDebugSink(); sink && (params.debugFlags & kCDDrawShape)) DrawShape(sink, shape);
  // Started after the developer checks and the drawing of the shape, so these do not count towards
  // cpuTime.
  TStopwatch watch;
  watch.Restart();
  CDWorkspace& ws = r.cdWorkspace;
  ws.Clear();
  const uint32_t highWater = r.EntityMan().slots.highWater;
  for (uint32_t id = 0; id < highWater && id <= uint32_t(INT32_MAX); ++id) {
    if (!Accepted(r.GetEntity(int32_t(id)), params)) continue;
    // A linear search for each accepted entity, so the cost grows with the length of the skip
    // list. A null list skips nothing, whatever the count.
    if (skipIds && std::find(skipIds, skipIds + skipCount, id) != skipIds + skipCount) continue;
    // The return code is dropped: in a scan of the whole scene, an entity with an empty box is
    // nothing to report.
    CDWithVVCollectRootNodes(r, int32_t(id), shape, false, params, ws);
  }
  int32_t status = 0;
  if (!ws.candidates.empty()) {
    CDSortCandidates(ws);
    OwnLevel ctx{&r, &ws, &shape, &result, &params};
    status = CDWithVVTestCandidates(shape, ws, params, r.GetDebugSink(), &OwnLevelTest<Shape>, &ctx);
  }
  const uint64_t us = uint64_t(std::max<int64_t>(watch.GetElapsedUs(), 0));
  result.cpuTime = double(us) * 1e-6;
  log.MaybePrint(result, params, us, r.ClockMs() * 1000);
  if (status == kCDCollision && result.entityId >= 0)
    CDWithVVValidateEntityVisibility(r, params, uint32_t(result.entityId));
  return status;
}

} // namespace

int32_t KEVVRendererWithCD::CDCapsuleOverlaps(const uint32_t* entityIds, uint64_t count, CDCapsule* shape,
                                              double /*reserved*/, bool localSpace, CDResult* result,
                                              const CDParams* params)
{
  // With a null pointer the result is left untouched. Nothing here resets a result either: a
  // distance kept from an earlier query would hide weaker hits in this one.
  if (!shape || !result || !params) return 0;
  return ListQuery(*this, mCDLogs[0], entityIds, count, *shape, localSpace, *result, *params);
}

int32_t KEVVRendererWithCD::CDRaycast(const uint32_t* entityIds, uint64_t count, CDRay* shape, double /*reserved*/,
                                      bool localSpace, CDResult* result, const CDParams* params)
{
  // The caller's ray is changed: it is normalised, and after a hit its length is the hit distance.
  if (!shape || !result || !params) return 0;
  return ListQuery(*this, mCDLogs[1], entityIds, count, *shape, localSpace, *result, *params);
}

int32_t KEVVRendererWithCD::CDWithVVCapsule(CDCapsule* shape, double /*reserved*/, CDResult* result,
                                            const CDParams* params, const uint32_t* skipIds, uint64_t skipCount)
{
  if (!shape || !result || !params) return 0;
  // Each entry point has its own log, so a printed result of one does not hold back the output of
  // another.
  return ScanQuery(*this, mCDLogs[2], *shape, *result, *params, skipIds, skipCount);
}

int32_t KEVVRendererWithCD::CDWithVVRay(CDRay* shape, double /*reserved*/, CDResult* result, const CDParams* params,
                                        const uint32_t* skipIds, uint64_t skipCount)
{
  if (!shape || !result || !params) return 0;
  return ScanQuery(*this, mCDLogs[3], *shape, *result, *params, skipIds, skipCount);
}

} // namespace KERendVolume
