// The collect phase: every visible entity with render data is walked once per
// pass in use, root by root, and the walk appends the R-atoms to draw to the
// pass's depth buckets.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <string>

namespace KERendVolume {

namespace {

// Row-vector points: p * m.
void MapPoint(const TMatrix4<float>& m, const float p[3], float out[3])
{
  for (int a = 0; a < 3; ++a) out[a] = p[0] * m(0, a) + p[1] * m(1, a) + p[2] * m(2, a) + m(3, a);
}

// Rows 0 to 2 of a row-vector matrix are the images of the local axes, so this length is the scale
// along local axis r.
float RowLength(const TMatrix4<float>& m, int r)
{
  return std::sqrt(m(r, 0) * m(r, 0) + m(r, 1) * m(r, 1) + m(r, 2) * m(r, 2));
}

} // namespace

// Ids run up to the slot table's high-water mark. Ids that yield no entity are skipped, so gaps in
// the table do no harm.
void _KEVVRenderer::RenderCollectRAs(uint32_t view)
{
  RenderPassArr& arr = renderPassArr;
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id) {
    _Entity* e = GetEntity(int32_t(id));
    // A minimum above the maximum is how an empty box is written; the x axis alone is enough to
    // tell.
    if (!e || e->mBounds.aabb.min[0] > e->mBounds.aabb.max[0]) continue;
    // Both bits have to be set: flags of 2 alone give 2 after the mask and the entity is left out.
    // The source is checked here because the walk's context is built from it.
    if ((e->mRenderFlags & 6u) != 6u || !GetSource(e->mSourceId)) continue;
    if (!arr.enabled) {
      // The legacy lists know one pass.
      RenderCollectEntityRAs(uint32_t(std::max(arr.colorFirst, 0)), view, int32_t(id));
      continue;
    }
    for (int32_t p = 0; p < arr.total; ++p)
      if (arr.InUse(p)) RenderCollectEntityRAs(uint32_t(p), view, int32_t(id));
  }
}

void _KEVVRenderer::RenderCollectEntityRAs(uint32_t pass, uint32_t view, int32_t id)
{
  _Entity* e = GetEntity(id);
  if (!e) return;
  // Set to the empty, inverted box ahead of the returns below, so an entity that is then skipped
  // does not keep the box of an earlier walk.
  e->mFallbackAabb = {{INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN}};
  if (e->mBounds.aabb.min[0] > e->mBounds.aabb.max[0]) return;

  const _KmTransform& xf = e->mTransformRec.xf;
  TVector3<float> origin;
  // The mapped point is only a probe: it is read by the NaN test below and nowhere else.
  xf.InverseTransformPoint(origin, TVector3<float>(0, 0, 0), TVector3<int>(0, 0, 0));
  if (std::isnan(origin.x) || std::isnan(origin.y) || std::isnan(origin.z)) {
    // One time stamp serves all entities, so a scene full of bad transforms still reports about
    // once a minute. INT64_MIN means no report yet and is tested by itself, as subtracting it from
    // the clock would overflow.
    static std::atomic<int64_t> sLastReport{INT64_MIN};
    const int64_t now = mWallClockMs ? mWallClockMs() : ClockMs();
    const int64_t last = sLastReport.load();
    if (last == INT64_MIN || now - last >= 60 * 1000) {
      sLastReport = now;
      KM_REND_LOG(Error,
                  "KEVVRenderer::RenderCollectEntityRAs: Entity {} db_segm_ptr_tr.tr record not filled in correctly, "
                  "some values are NaN",
                  id);
      detail::Error("Error: KEVVRenderer::RenderCollectEntityRAs: Entity " + std::to_string(id) +
                    " db_segm_ptr_tr.tr record not filled in correctly, some values are NaN\n");
    }
    return;
  }

  RenderContextArg ctx{e, GetSource(e->mSourceId)};
  ctx.clientState = streaming.ClientRenderStateAt(0);
  bool nonEmpty = false;
  const KmAabbI region = GetEntityRegion(id, nonEmpty);

  TMatrix4<float> m;
  xf.GetMatrix(m);
  // A negative radius means there is no priority segment this frame. Otherwise the segment is
  // brought into this entity's space, and the local copy is overwritten for each entity collected.
  if (prioritySegmentFrame.radius >= 0.0f) {
    const PrioritySegment& s = prioritySegmentFrame;
    if (xf.kind == _KmTransform::kIdentity) {
      for (int a = 0; a < 3; ++a) {
        prioritySegmentLocal.a[a] = int32_t(s.a[a]);
        prioritySegmentLocal.b[a] = s.b[a];
      }
    } else {
      const TMatrix4<float> inv = m.GetInverted();
      float a[3], b[3];
      MapPoint(inv, s.a, a);
      MapPoint(inv, s.b, b);
      for (int k = 0; k < 3; ++k) {
        // A point far outside the integer range cannot be near any node.
        prioritySegmentLocal.a[k] = std::fabs(a[k]) < 2.0e9f ? int32_t(a[k]) : (a[k] < 0 ? INT_MIN : INT_MAX);
        prioritySegmentLocal.b[k] = b[k];
      }
    }
    prioritySegmentLocal.radius = s.radius;
  }

  const KmObb entityBox = KmObb::FromTransformedAabb(region, m);
  const float scale = std::ldexp(1.0f, e->mRootSdp);
  // Roots of one entity share axes and size, so only the corner is worked out per root. With
  // mRootSdp 10 and a row length of 2 the edge is 2048.
  const float rootSize[3] = {RowLength(m, 0) * scale, RowLength(m, 1) * scale, RowLength(m, 2) * scale};
  ctx.intoPassBuckets = renderPassArr.enabled;
  ctx.entityMatrix = &m;

  // The dump appends to its file for one frame; a file that cannot be opened
  // leaves the stream without an output.
  std::unique_ptr<TLogStream> dump;
  if (nodeGraphDump.on && Scene().frameCounter == nodeGraphDump.frame) {
    dump = std::make_unique<TLogStream>();
    if (dump->OpenFile(nodeGraphDump.path.c_str(), false) != 0)
      KM_REND_LOG(Error, "KEVVRenderer::RenderCollectEntityRAs: cannot open the node graph dump ({})",
                  nodeGraphDump.path);
    DumpEntityHeader(*dump, id);
  }

  for (int32_t r = 0; r < 512; ++r) {
    auto* n = static_cast<_RendKEVVGraphNode*>(e->mRoots[r].node);
    if (!n) continue;
    const uint32_t st = n->Status();
    // An empty root shows up in the dump but is never walked.
    if (st == NODE_STATUS_EMPTY) {
      if (dump) DumpRoot(*dump, r, n);
      continue;
    }
    if (st != NODE_STATUS_SUPERNODE && st != NODE_STATUS_TERM_DATA && st != NODE_STATUS_NON_TERM_DATA &&
        st != NODE_STATUS_DATA)
      continue;
    // Held in 64 bits so that adding the edge to a corner near the end of the int range cannot
    // wrap.
    const int64_t edge = int64_t(1) << n->Sdp();
    const int64_t lo[3] = {n->x, n->y, n->z};
    if (nonEmpty) {
      bool outside = false;
      // Boxes are half open, so touching is outside: a root at 0 with edge 1024 is dropped when
      // the region starts at 1024. Without a non-empty region no root is culled.
      for (int a = 0; a < 3; ++a)
        outside |= lo[a] + edge <= region.min[a] || region.max[a] <= lo[a];
      if (outside) continue;
    }
    const float p[3] = {float(n->x), float(n->y), float(n->z)};
    float o[3];
    MapPoint(m, p, o);
    ctx.rootBox = KmObb::Make(o, &entityBox.axis[0][0], rootSize);
    if (dump) DumpRoot(*dump, r, n);
    _RenderGraph(pass, view, n, ctx);
  }
  // Runs once after the last root, also when no root was walked. The bound keeps a pass number
  // past the array from indexing it.
  if (pass < uint32_t(RenderPassArr::kMaxPasses)) renderPassArr.GetPass(int32_t(pass)).FlushQueuedRAs();
}

} // namespace KERendVolume
