// Render-data invalidation on the streaming server: after voxel data of some
// collections or R-atom streams changed in a region, the nodes of every
// entity showing them there are invalidated (the scan rebuilds them) and the
// clients are told to drop what they were sent for it.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"
#include "kmRendStats.h"
#include "kmRendNodeStats.h"
#include "kmRendChangeDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KERendVolume {

using namespace detail;

namespace {

bool Overlap(const KmAabbI& a, const KmAabbI& b)
{
  for (int i = 0; i < 3; ++i)
    if (!(a.min[i] < b.max[i] && b.min[i] < a.max[i])) return false;
  return true;
}

KmAabbI Widen(const KmAabbI& b, int64_t m)
{
  KmAabbI r;
  for (int i = 0; i < 3; ++i) {
    r.min[i] = int32_t(std::max<int64_t>(INT32_MIN, int64_t(b.min[i]) - m));
    r.max[i] = int32_t(std::min<int64_t>(INT32_MAX, int64_t(b.max[i]) + m));
  }
  return r;
}

// Separating axes of an oriented box against an axis-aligned one.
bool KmObbOverlapsAabbI(const KmObb& o, const KmAabbI& b)
{
  float bc[3], bh[3], oc[3], oh[3];
  for (int i = 0; i < 3; ++i) {
    bc[i] = (float(b.min[i]) + float(b.max[i])) * 0.5f;
    bh[i] = (float(b.max[i]) - float(b.min[i])) * 0.5f;
    oh[i] = o.size[i] * 0.5f;
  }
  o.Centre(oc);
  const float d[3] = {oc[0] - bc[0], oc[1] - bc[1], oc[2] - bc[2]};
  const auto separated = [&](const float ax[3]) {
    const float len = std::fabs(ax[0]) + std::fabs(ax[1]) + std::fabs(ax[2]);
    if (len < 1e-12f) return false;
    float rb = 0, ro = 0;
    for (int i = 0; i < 3; ++i) rb += bh[i] * std::fabs(ax[i]);
    for (int k = 0; k < 3; ++k)
      ro += oh[k] * std::fabs(o.axis[k][0] * ax[0] + o.axis[k][1] * ax[1] + o.axis[k][2] * ax[2]);
    return std::fabs(d[0] * ax[0] + d[1] * ax[1] + d[2] * ax[2]) >= rb + ro;
  };
  for (int i = 0; i < 3; ++i) {
    const float e[3] = {float(i == 0), float(i == 1), float(i == 2)};
    if (separated(e) || separated(o.axis[i])) return false;
  }
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      const float e[3] = {float(i == 0), float(i == 1), float(i == 2)};
      const float* a = o.axis[k];
      const float c[3] = {e[1] * a[2] - e[2] * a[1], e[2] * a[0] - e[0] * a[2], e[0] * a[1] - e[1] * a[0]};
      if (separated(c)) return false;
    }
  return true;
}

// The distance from the box centre to the segment below the radius plus half
// the box's diagonal.
bool KmCapsuleOverlapsAabbI(const KmCapsule& c, const KmAabbI& b) { return KmCapsule::OverlapsAabbSphere(c, b); }

// The region box brought into an entity's space through the inverse transform.
KmObb KmObbFromAabb(const KmAabbI& box, const TMatrix4<float>& inverse)
{
  return KmObb::FromTransformedAabb(box, inverse);
}

// The region of one call in one entity's space: a box, an oriented box or a capsule.
struct Region
{
  enum Kind { kBox, kObb, kCapsule } kind = kBox;
  KmAabbI box;      // also the enclosing box of the other two
  KmObb obb;
  KmCapsule capsule;

  bool Overlaps(const KmAabbI& b) const
  {
    switch (kind) {
    case kObb: return KmObbOverlapsAabbI(obb, b);
    case kCapsule: return KmCapsuleOverlapsAabbI(capsule, b);
    default: return Overlap(box, b);
    }
  }
};

KmAabbI CapsuleBox(const KmCapsule& c)
{
  KmAabbI b = KmAabbI::Empty();
  const float p0[3] = {c.origin.x, c.origin.y, c.origin.z};
  const float p1[3] = {c.origin.x + c.dir.x * c.length, c.origin.y + c.dir.y * c.length,
                       c.origin.z + c.dir.z * c.length};
  b.AddSphere(p0, c.radius);
  b.AddSphere(p1, c.radius);
  return b;
}

} // namespace

struct _KEVVRenderer::InvalidateWalk
{
  _KEVVRenderer& r;
  _Entity& e;
  const Region& region;
  uint32_t margin;
  uint32_t flags;
  bool timeline;

  void Node(_RendKEVVGraphNode* n, const KmAabbI& box)
  {
    ++r.stats.invalidationNodeVisits;
    const int32_t sdp = n->Sdp();
    const _KmRendVScene& scene = r.Scene();
    const int32_t shift = sdp - scene.levelOffsets[0] - scene.levelOffsets[1] - 5;
    const uint32_t m = margin << (uint32_t(shift) & 31u);
    for (int32_t c = 0; c < 8; ++c) {
      const KmAabbI cb = KmAabbI::Octant(box, c);
      if (!region.Overlaps(Widen(cb, m))) continue;
      if (n->child[c]) {
        Node(n->child[c], cb);
      } else if (((n->childFlags >> c) & 1u) && (flags & 2u)) {
        if (r.serverStreaming && sdp >= 1) {
          _RAtomPos key(uint32_t(e.mId), cb.min[0], cb.min[1], cb.min[2], uint8_t(sdp - 1), kDbUserWord);
          uint64_t all = ~uint64_t(0);
          r.streaming.QueueRAtomRemove(key, all, false);
        }
        n->childFlags &= ~(1u << c);
      }
    }
    const uint32_t st = n->Status();
    if (st != NODE_STATUS_EMPTY && st != NODE_STATUS_STANDBY && !n->HasDataStatus()) return;
    // A change the node's current geometry does not show keeps the node.
    if (r.serverStreaming && e.mTransformRec.collection_id >= 0 && r.mChangeDetector) {
      const int32_t area[6] = {region.box.min[0], region.box.min[1], region.box.min[2],
                               region.box.max[0], region.box.max[1], region.box.max[2]};
      bool negligible = false;
      if (r.mChangeDetector->GetVoxelFromRAtom(*n, area, negligible) >= 0 && negligible) return;
    }
    // A timeline node went out under its state's time range: the removal
    // must name the same key, or the client keeps the R-atom.
    const bool timed = timeline && n->stateIdx >= 0;
    const uint64_t user = timed ? uint64_t(uint32_t(n->stateBegin)) | uint64_t(uint32_t(n->stateEnd)) << 32 : kDbUserWord;
    const uint64_t sentTo = n->streamedToMask;
    r._ReleaseStreamResource(n, false);
    r._ReleaseOutStreamResource(n);
    r._SetNodeStatus(n, NODE_STATUS_INVALIDATED, 9, true, false, user, false);
    if (r.serverStreaming) {
      // The clients it went to heard of it above; every other client is told too.
      const _RAtomPos key(uint32_t(e.mId), n->x, n->y, n->z, uint8_t(sdp), user);
      uint64_t others = ~sentTo;
      r.streaming.QueueRAtomRemove(key, others, false);
      // Rebuilt, the node goes out to every client again.
      n->streamedToMask = 0;
    }
    if (r.debugDrawFlags & 4u) {
      KmAabbI shown = box;
      shown.Scale(0.95f);
      TMatrix4<float> xf;
      e.mTransformRec.xf.GetMatrix(xf);
      float m16[16];
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) m16[4 * i + k] = xf(i, k);
      const float red[3] = {1, 0, 0};
      const KmObb o = KmTransformAabbI(shown, m16);
      float edges[3][3];
      for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 3; ++i) edges[a][i] = o.size[a] * o.axis[a][i];
      r.DebugDrawOrientedBox(o.origin, edges[0], edges[1], edges[2], 1.0f, red, 300);
    }
  }
};

void _KEVVRenderer::_InvalidateEntities(const void* regionPtr, uint32_t margin, const uint64_t masks[2], uint32_t flags,
                                        bool inEntitySpace)
{
  static KmOnceSwitch sSkipNote;
  const Region& worldRegion = *static_cast<const Region*>(regionPtr);
  if (!serverStreaming) return;
  bool printStats = false;
  if (invalidateStatsFrame != frameInfo.rendFrameIdx) {
    invalidateStatsFrame = frameInfo.rendFrameIdx;
    printStats = frameInfo.rendFrameIdx < 2 || frameInfo.rendFrameIdx > debugStatsFrameLimit;
    if (!printStats && sSkipNote.First())
      Plain("Skipping debug Entity node hierarchy stats for frames (2," + std::to_string(debugStatsFrameLimit) + ")\n");
  }
  if (mChangeDetector) mChangeDetector->ResetStats(RenderContext().raGroupingMode.load(), false);
  for (uint32_t id = 0; id < EntityMan().slots.highWater; ++id) {
    _Entity* e = GetEntity(int32_t(id));
    if (!e || EntityMan().IsPending(int32_t(id))) continue;
    const _Source* s = GetSource(e->mSourceId);
    if (!s) continue;
    if (mChangeDetector && e->mTransformRec.collection_id >= 0) mChangeDetector->BindEntity(e);
    const bool match = (s->dbCollection && ((masks[0] >> (uint32_t(s->dbCollectionIdx) & 63u)) & 1u)) ||
                       (s->rAtomStreamId >= 0 && ((masks[1] >> (uint32_t(s->rAtomStreamId) & 63u)) & 1u));
    if (!match || e->mPreparedAabb.IsEmpty()) continue;

    const KmAabbI ebox = GetEntityAabb(int32_t(id), true, true);
    const int64_t shift0 = std::clamp<int64_t>(int64_t(e->mRootSdp) - 6, 0, 31);
    const int64_t wide = int64_t(margin) << shift0;
    Region region = worldRegion;
    if (!inEntitySpace && e->mTransformRec.xf.kind != _KmTransform::kIdentity) {
      TMatrix4<float> m;
      e->mTransformRec.xf.GetMatrix(m);
      const TMatrix4<float> inv = m.GetInverted();
      if (region.kind == Region::kCapsule) {
        region.capsule = KmCapsule::ToLocal(worldRegion.capsule, m);
        region.box = CapsuleBox(region.capsule);
      } else {
        region.kind = Region::kObb;
        region.obb = KmObbFromAabb(worldRegion.box, inv);
        region.box = KmAabbI::TransformBox(worldRegion.box, inv);
      }
    }
    // A matching entity whose box misses the region has nothing to invalidate, but its
    // statistics are still printed in a statistics frame.
    if (ebox.IsEmpty() || Overlap(region.box, Widen(ebox, wide))) {
      InvalidateWalk walk{*this, *e, region, margin, flags, s->rAtomStream != nullptr};
      for (_RootSlot& slot : e->mRoots) {
        if (!slot.node || slot.box.IsEmpty()) continue;
        if (!ebox.IsEmpty() && !Overlap(slot.box, ebox)) continue;
        if (!region.Overlaps(Widen(slot.box, wide))) continue;
        walk.Node(static_cast<_RendKEVVGraphNode*>(slot.node), slot.box);
      }
    }
    if (printStats) {
      NodeStats nodeStats;
      CollectEntityNodeStats(int32_t(id), nodeStats);
      Plain("Frm " + std::to_string(int64_t(frameInfo.rendFrameIdx)) + " Entity #" + std::to_string(id) +
            " node hierarchy stats after invalidate:\n");
      nodeStats.Print(gLog, true, false, false, "  ");
    }
  }
  if (mChangeDetector) mChangeDetector->stats.Print();
}

void _KEVVRenderer::InvalidateEntityData(const KmAabbI& box, uint32_t margin, const uint64_t masks[2], uint32_t flags,
                                         bool inEntitySpace)
{
  Region region;
  region.kind = Region::kBox;
  region.box = box;
  _InvalidateEntities(&region, margin, masks, flags, inEntitySpace);
}

void _KEVVRenderer::InvalidateEntityDataInCapsule(const float capsule[8], uint32_t margin, const uint64_t masks[2],
                                                  uint32_t flags, bool inEntitySpace)
{
  for (int i = 0; i < 8; ++i)
    if (!std::isfinite(capsule[i])) return;
  Region region;
  region.kind = Region::kCapsule;
  region.capsule.origin = {capsule[0], capsule[1], capsule[2]};
  region.capsule.dir = {capsule[3], capsule[4], capsule[5]};
  region.capsule.length = capsule[6];
  region.capsule.radius = capsule[7];
  region.box = CapsuleBox(region.capsule);
  _InvalidateEntities(&region, margin, masks, flags, inEntitySpace);
}

} // namespace KERendVolume
