/*
 * Builds the volumes that render passes draw and sorts R-atoms into each pass's depth buckets. A
 * view is made from eight corners or six planes, and both ways end in FinishFromPlanes, which
 * derives the remaining values. Bucket choice reads the pass's view matrix, inverse box depth and
 * purpose, so these must be set before atoms are added or flushed. Queued atoms reach the buckets
 * only through FlushQueuedRAs. RenderPassArr hands out runs of consecutive passes from its fixed
 * array by moving a running total forward, which ResetAll puts back to zero.
 */
#include "kmRendPassViews.h"

#include "kmRendLog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include <fmt/format.h>

namespace {

using V3 = TVector3<float>;

V3 Sub(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 Mid(const V3& a, const V3& b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f}; }
float Len(const V3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

void SetRow(float m[16], int r, const V3& v, float w)
{
  m[r * 4 + 0] = v.x;
  m[r * 4 + 1] = v.y;
  m[r * 4 + 2] = v.z;
  m[r * 4 + 3] = w;
}
V3 Row(const float m[16], int r) { return {m[r * 4 + 0], m[r * 4 + 1], m[r * 4 + 2]}; }

void Identity(float m[16])
{
  // Indices 0, 5, 10 and 15 form the diagonal of a 4x4 matrix.
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The plane through three points, d in the chosen scale.
KmPlane PlaneThrough(const V3& a, const V3& b, const V3& c, float scale)
{
  KmPlane p;
  KmPlaneFromPoints(p, a, b, c);
  // Scaling all points by one factor leaves the normal alone and scales only the distance, so d is
  // the one value to convert.
  p.d *= scale;
  return p;
}

bool Orthographic(const KmPlane planes[6])
{
  _KmFrustum f;
  for (int i = 0; i < 6; ++i) f.planes[i] = planes[i];
  return f.HasParallelSides(0.002f);
}

} // namespace

TVector3<float> KmVec3NormalizeOrKeep(const TVector3<float>& v)
{
  float len = Len(v);
  // Dividing by 1 instead of 0 keeps a zero vector zero rather than turning it into NaN.
  if (len == 0.0f) len = 1.0f;
  return {v.x / len, v.y / len, v.z / len};
}

namespace KERendVolume {

bool RenderPassView::CornersFromPlanes(const KmPlane planes[6], TVector3<float> out[8])
{
  _KmFrustum f;
  for (int i = 0; i < 6; ++i) f.planes[i] = planes[i];
  // c0..c3 around the near rectangle, c4..c7 behind them.
  static constexpr int kIJ[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // k = 0 gives the near corners, k = 1 the far ones. The order makes c1 - c0 run along axis 0 and
  // c3 - c0 along axis 1, which the matrix and box builders rely on. On false, out may already be
  // partly written.
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 4; ++c)
      if (f.GetCorner(kIJ[c][0] != 0, kIJ[c][1] != 0, k == 0, out[k * 4 + c]) != 0) return false;
  return true;
}

void RenderPassView::ViewMatrixFromCorners(const TVector3<float> c[8], bool convert, float out[16])
{
  const float s = convert ? 8192.0f : 1.0f;
  // The midpoint of two opposite corners is the centre of the rectangle, here near and far.
  const V3 nc = Mid(c[0], c[2]), fc = Mid(c[4], c[6]);
  const V3 back = KmVec3NormalizeOrKeep(Sub(fc, nc));
  SetRow(out, 0, KmVec3NormalizeOrKeep(Sub(c[1], c[0])), 0);
  SetRow(out, 1, KmVec3NormalizeOrKeep(Sub(c[3], c[0])), 0);
  SetRow(out, 2, {-back.x, -back.y, -back.z}, 0);
  // Only this row is a position, so only it is scaled; the other rows are directions without a
  // unit.
  SetRow(out, 3, {nc.x * s, nc.y * s, nc.z * s}, 1);
}

void RenderPassView::ViewMatrixFromPlanes(const KmPlane planes[6], bool convert, float out[16])
{
  V3 c[8];
  if (!CornersFromPlanes(planes, c)) return Identity(out);
  ViewMatrixFromCorners(c, convert, out);
}

KmObb RenderPassView::BoxFromCorners(const TVector3<float> c[8], bool convert)
{
  const float s = convert ? 8192.0f : 1.0f;
  const V3 nc = Mid(c[0], c[2]), fc = Mid(c[4], c[6]);
  const V3 a0 = KmVec3NormalizeOrKeep(Sub(c[1], c[0])), a1 = KmVec3NormalizeOrKeep(Sub(c[3], c[0])),
           a2 = KmVec3NormalizeOrKeep(Sub(fc, nc));
  const float axes[9] = {a0.x, a0.y, a0.z, a1.x, a1.y, a1.z, a2.x, a2.y, a2.z};
  // Each size is the longer of two matching edges, one near and one far for axes 0 and 1: a near
  // width of 2 and a far width of 10 give 10. The depth uses side edges, which in a perspective
  // volume can be longer than the distance between the rectangle centres.
  const float size[3] = {std::max(Len(Sub(c[6], c[7])), Len(Sub(c[0], c[1]))) * s,
                         std::max(Len(Sub(c[6], c[5])), Len(Sub(c[3], c[0]))) * s,
                         std::max(Len(Sub(c[2], c[6])), Len(Sub(c[0], c[4]))) * s};
  const float origin[3] = {c[0].x * s, c[0].y * s, c[0].z * s};
  return KmObb::Make(origin, axes, size);
}

KmObb RenderPassView::BoxFromPlanes(const KmPlane planes[6], bool convert)
{
  V3 c[8];
  if (!CornersFromPlanes(planes, c)) return KmObb();
  return BoxFromCorners(c, convert);
}

// Follows the view axis from the near centre to the near and far planes (a, b), then goes sideways
// from a to the four side planes. The pixel sizes are therefore measured at the near plane. With
// 819200 units across and 1000 pixels, out[0] is 819200 / 1000 / 8192 = 0.1.
void RenderPassView::MapPixelSize(const float m[16], const KmPlane p[6], const int32_t mapRes[2], float out[3])
{
  out[0] = out[1] = out[2] = 0;
  const V3 r0 = Row(m, 0), r1 = Row(m, 1), r2 = Row(m, 2), r3 = Row(m, 3);
  V3 a, b, c, d, e, f;
  const auto hit = [](const KmPlane& pl, const V3& o, const V3& dir, V3& at) {
    return KmLinePlaneIntersect(pl.n, pl.d, o, dir, &at, nullptr) == 1;
  };
  // The results are written only after every intersection has succeeded, so one miss leaves all
  // three at zero.
  if (!hit(p[4], r3, r2, a) || !hit(p[5], r3, r2, b)) return;
  if (!hit(p[0], a, r0, c) || !hit(p[1], a, r0, d)) return;
  if (!hit(p[2], a, r1, e) || !hit(p[3], a, r1, f)) return;
  out[0] = Len(Sub(d, c)) / float(std::max(1, mapRes[0])) / 8192.0f;
  out[1] = Len(Sub(f, e)) / float(std::max(1, mapRes[1])) / 8192.0f;
  out[2] = Len(Sub(b, a)) / 8192.0f;
}

// Needs planes, box, viewMatrix and mapRes already set, so both setters call it last.
void RenderPassView::FinishFromPlanes()
{
  projectionKind = Orthographic(planes) ? kOrthographic : kPerspective;
  for (int i = 0; i < 3; ++i) invBoxSize[i] = 1.0f / box.size[i];
  MapPixelSize(viewMatrix, planes, mapRes, pixelSize);
  for (int i = 0; i < 3; ++i) {
    // The float-to-int conversion is only defined in range; a degenerate
    // volume gives huge or NaN sizes.
    const float units = pixelSize[i] * 8192.0f;
    // NaN fails both comparisons and becomes 0. The limit is the largest float below 2^31.
    pixelSizeUnits[i] = (units >= 0.0f && units < 2147483520.0f) ? int32_t(units) : 0;
    // Counts trailing zero bits, which equals the base-2 logarithm only for powers of two: 8 gives
    // 3, but 12 gives 2. Zero is handled apart because its count would be 32.
    pixelSizeShift[i] = pixelSizeUnits[i] ? float(std::countr_zero(uint32_t(pixelSizeUnits[i]))) : 0.0f;
  }
}

void RenderPassView::SetFromCorners(const TVector3<float> c[8], bool convert, const int32_t res[2], float lodScale)
{
  const float s = convert ? 8192.0f : 1.0f;
  // The three points of each call lie on one face, in the plane order the header gives. Keep their
  // order too: KmPlaneFromPoints is told nothing else about which side the normal should face.
  planes[0] = PlaneThrough(c[0], c[4], c[3], s);
  planes[1] = PlaneThrough(c[1], c[2], c[5], s);
  planes[2] = PlaneThrough(c[5], c[4], c[1], s);
  planes[3] = PlaneThrough(c[6], c[2], c[7], s);
  planes[4] = PlaneThrough(c[1], c[0], c[2], s);
  planes[5] = PlaneThrough(c[5], c[6], c[4], s);
  // The corners are still in the caller's units, so convert is passed on to the matrix and the
  // box.
  ViewMatrixFromCorners(c, convert, viewMatrix);
  box = BoxFromCorners(c, convert);
  mapRes[0] = res[0];
  mapRes[1] = res[1];
  lodPixelScale = lodScale;
  FinishFromPlanes();
}

void RenderPassView::SetFromPlanes(const KmPlane in[6], bool convert, const int32_t res[2], float lodScale)
{
  const float s = convert ? 8192.0f : 1.0f;
  for (int i = 0; i < 6; ++i) {
    planes[i] = in[i];
    planes[i].d *= s;
  }
  // The planes were scaled just above, so the corners derived from them are already converted;
  // passing convert on would scale twice.
  ViewMatrixFromPlanes(planes, false, viewMatrix);
  box = BoxFromPlanes(planes, false);
  mapRes[0] = res[0];
  mapRes[1] = res[1];
  lodPixelScale = lodScale;
  FinishFromPlanes();
}

void RenderPass::AddRA(const float p[3], _Entity* entity, _RendKEVVGraphNode* node, _RAtomExtendedInfo* ratom)
{
  const int32_t b = GetBucketIndex(p);
  // Drops a position whose depth is NaN. Positions in front of or behind the box are not dropped,
  // since their depth is clamped into the first or last reachable bucket: 510 for colour, 509
  // otherwise.
  if (b < 0 || b >= kBucketCount) return;
  buckets[b].push_back({entity, node, ratom});
}

void RenderPass::MakeQueueRoom(_Entity* entity)
{
  if (entity != queuedEntity) {
    // The flush must come before the new entity is stored, because it writes queuedEntity into
    // every entry it moves.
    FlushQueuedRAs();
    queuedEntity = entity;
  }
  // Resized rather than reserved, because QueueRA writes straight to data()[queuedCount]. The size
  // goes 0, 1024, 2048 and so on.
  if (queuedCount == queueSlots.size()) queueSlots.resize(std::max<size_t>(1024, queueSlots.size() * 2));
}

namespace {

// A run of queued slots read as bucket entries of one entity, so that a run goes into
// its bucket in one insert: one growth check, no store of the bucket's end per entry.
struct QueuedEntryIt
{
  using iterator_category = std::forward_iterator_tag;
  using value_type = RenderPassRAEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = const RenderPassRAEntry*;
  using reference = RenderPassRAEntry;

  const RenderPass::QueuedRA* q;
  _Entity* entity;

  // Slots do not hold the entity, so the entry is put together on each dereference and returned by
  // value.
  RenderPassRAEntry operator*() const { return {entity, q->node, q->ratom}; }
  QueuedEntryIt& operator++()
  {
    ++q;
    return *this;
  }
  QueuedEntryIt operator++(int)
  {
    QueuedEntryIt old = *this;
    ++q;
    return old;
  }
  // Comparing the position is enough, as both ends of a run carry the same entity.
  bool operator==(const QueuedEntryIt& o) const { return q == o.q; }
};

} // namespace

// Works in three stages: a bucket index for each queued slot, then the appending of runs of equal
// indices, then the emptying of the queue. Queue order is kept within each bucket.
void RenderPass::FlushQueuedRAs()
{
  const size_t n = queuedCount;
  if (n == 0) return;
  // Grown to the slot count rather than to n, so that somewhat larger queues later need no further
  // resize.
  if (queuedBuckets.size() < n) queuedBuckets.resize(queueSlots.size());
  int32_t* bucketOf = queuedBuckets.data();
  const QueuedRA* q = queueSlots.data();
  // The view once, in locals: every position is then one independent evaluation, with
  // the same products and sums as GetBucketIndex in its order.
  const float* m = view.viewMatrix;
  const float fx = -m[8], fy = -m[9], fz = -m[10], ox = m[12], oy = m[13], oz = m[14], inv = view.invBoxSize[2];
  // View and purpose are read at the flush, not when an atom is queued, so changing either in
  // between would sort the waiting atoms by the new values.
  const bool colour = purpose == kColor;
  size_t i = 0;
#if defined(__SSE2__)
  // Four at a time: the vector square root rounds as the scalar one does.
  const __m128 vfx = _mm_set1_ps(fx), vfy = _mm_set1_ps(fy), vfz = _mm_set1_ps(fz);
  const __m128 vox = _mm_set1_ps(ox), voy = _mm_set1_ps(oy), voz = _mm_set1_ps(oz), vinv = _mm_set1_ps(inv);
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(0.998f), scale = _mm_set1_ps(511.0f);
  for (; i + 4 <= n; i += 4) {
    // The aligned load needs p on a 16-byte boundary, which the slot's alignment and its two
    // leading 8-byte pointers provide. Keep that layout when adding fields.
    __m128 px = _mm_load_ps(q[i].p), py = _mm_load_ps(q[i + 1].p), pz = _mm_load_ps(q[i + 2].p),
           pw = _mm_load_ps(q[i + 3].p);
    // Turns four positions into one vector per coordinate; pw then holds the pads and is not used.
    _MM_TRANSPOSE4_PS(px, py, pz, pw);
    const __m128 f = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(px, vox), vfx),
                                                      _mm_mul_ps(_mm_sub_ps(py, voy), vfy)),
                                           _mm_mul_ps(_mm_sub_ps(pz, voz), vfz)),
                                vinv);
    // A value is unordered with itself only if it is NaN. Such lanes become all ones, which read
    // as an integer is -1, so the mask also supplies their result.
    const __m128 nan = _mm_cmpunord_ps(f, f);
    // max then min on a number is the clamp; NaN lanes are replaced below.
    __m128 c = _mm_min_ps(_mm_max_ps(f, zero), top);
    if (colour) c = _mm_sqrt_ps(c);
    // Truncates like the scalar cast. A depth of 0.25 gives 255 in a colour pass (0.5 * 511 =
    // 255.5) and 127 otherwise (127.75).
    __m128i b = _mm_cvttps_epi32(_mm_mul_ps(c, scale));
    b = _mm_or_si128(_mm_andnot_si128(_mm_castps_si128(nan), b), _mm_castps_si128(nan)); // NaN: -1
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bucketOf + i), b);
  }
#endif
  // Takes the last one to three slots, or all of them without SSE2.
  for (; i < n; ++i) {
    const float* p = q[i].p;
    const float f = ((p[0] - ox) * fx + (p[1] - oy) * fy + (p[2] - oz) * fz) * inv;
    bucketOf[i] = BucketOfDepth(f, colour);
  }
  // Filled by runs: the walk visits nodes near each other, so neighbours share buckets.
  _Entity* const entity = queuedEntity;
  // Indices 7, 7, 7, -1, 3 become one insert of three entries into bucket 7, a skipped run and a
  // single push_back into bucket 3.
  for (size_t at = 0; at < n;) {
    const int32_t b = bucketOf[at];
    size_t end = at + 1;
#if defined(__SSE2__)
    // The run's end four ids at a time once it is longer than one: depth-ordered walks
    // give runs of dozens, random ones runs of one.
    if (end < n && bucketOf[end] == b)
      for (++end; end + 4 <= n; end += 4) {
        const __m128i vb = _mm_set1_epi32(b);
        const __m128i ids = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucketOf + end));
        const unsigned same = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(ids, vb))));
        if (same != 0xFu) {
          // The lowest mask bit belongs to the first index, so the trailing ones count the matches
          // before the first difference: 1011 in binary extends the run by 2.
          end += size_t(std::countr_one(same));
          break;
        }
      }
#endif
    while (end < n && bucketOf[end] == b) ++end;
    if (b >= 0 && end - at == 1)
      buckets[b].push_back({entity, q[at].node, q[at].ratom});
    else if (b >= 0)
      buckets[b].insert(buckets[b].end(), QueuedEntryIt{q + at, entity}, QueuedEntryIt{q + end, entity});
    at = end;
  }
  // Only the count is reset; the slots keep their storage for the next queue.
  queuedCount = 0;
}

const char* RenderPass::PurposeName() const
{
  switch (purpose) {
    case kNotSet: return "NOT_SET";
    case kColor: return "COLOR";
    case kShadow: return "SHADOW";
    default: return "invalid";
  }
}

// Also discards queued atoms that were never flushed.
void RenderPass::ClearBuckets()
{
  for (auto& b : buckets) b.clear();
  queuedCount = 0;
}

// Atoms still waiting in the queue are not counted.
uint32_t RenderPass::EntryCount() const
{
  uint32_t n = 0;
  for (const auto& b : buckets) n += uint32_t(b.size());
  return n;
}

// Takes a group's first and count by reference and leaves them as -1 and 0, so a second call does
// nothing. The total is not lowered; the slots become available to Alloc again only after
// ResetAll.
void RenderPassArr::Release(int32_t& first, int32_t& count)
{
  for (int32_t i = 0; i < count && first >= 0; ++i) {
    RenderPass& p = passes[first + i];
    p.ClearBuckets();
    p.globalIndex = -1;
    p.purpose = RenderPass::kNotSet;
    p.subIndex = 0;
  }
  first = -1;
  count = 0;
}

void RenderPassArr::ReleaseColorPasses() { Release(colorFirst, colorCount); }
void RenderPassArr::ReleaseShadowPasses() { Release(shadowFirst, shadowCount); }

void RenderPassArr::ResetAll()
{
  // Clears every pass, not just those the two groups currently cover.
  for (auto& p : passes) p.ClearBuckets();
  ReleaseColorPasses();
  ReleaseShadowPasses();
  total = 0;
}

// A request that fits the group's current count reuses its start; a larger one takes a fresh run
// at total. With total 4, asking an empty group for 6 gives first = 4 and total = 10. A request
// below 1 changes nothing and returns the current first, which is -1 for an empty group.
int32_t RenderPassArr::Alloc(int32_t& first, int32_t& count, int32_t n, uint32_t purpose)
{
  if (n < 1) return first;
  if (n > count) {
    // Too large a request also releases the group: with total 62, asking for 3 more leaves it
    // empty.
    if (total + n > kMaxPasses) {
      Release(first, count);
      return -1;
    }
    first = total;
    total += n;
  }
  count = n;
  for (int32_t i = 0; i < n; ++i) {
    RenderPass& p = passes[first + i];
    p.ClearBuckets();
    p.subIndex = i;
    p.purpose = purpose;
  }
  return first;
}

int32_t RenderPassArr::AllocColorPasses(int32_t n) { return Alloc(colorFirst, colorCount, n, RenderPass::kColor); }
int32_t RenderPassArr::AllocShadowPasses(int32_t n) { return Alloc(shadowFirst, shadowCount, n, RenderPass::kShadow); }

bool RenderPassArr::InUse(int32_t p) const
{
  // Both ranges exclude their end; the test on first keeps an unallocated group from matching.
  return (colorFirst >= 0 && p >= colorFirst && p < colorFirst + colorCount) ||
         (shadowFirst >= 0 && p >= shadowFirst && p < shadowFirst + shadowCount);
}

uint64_t RenderPassArr::GetMemoryUsage() const
{
  uint64_t bytes = 0;
  for (const auto& p : passes)
    for (const auto& b : p.buckets) bytes += uint64_t(b.capacity()) * sizeof(RenderPassRAEntry);
  return bytes;
}

void RenderPassArr::DebugPrintPasses() const
{
  // Sends each line to the plain output and the log; header only decides the indentation in the
  // log.
  const auto both = [](const std::string& text, bool header) {
    detail::Plain(text + "\n");
    if (header)
      KM_REND_LOG(Info, "RenderPassArr: {}", text);
    else
      KM_REND_LOG(Info, "RenderPassArr:   {}", text);
  };
  both(fmt::format("Rend passes {}: Col={}@{} Sh={}@{} Tot={}", enabled ? "ENABLED" : "DISABLED", colorCount, colorFirst,
                   shadowCount, shadowFirst, total),
       true);
  for (int32_t i = 0; i < kMaxPasses; ++i) {
    const RenderPass& p = passes[i];
    uint64_t all = 0, maxRAs = 0, groups[20] = {};
    for (int32_t b = 0; b < RenderPass::kBucketCount; ++b) {
      const uint64_t n = p.buckets[b].size();
      all += n;
      maxRAs = std::max(maxRAs, n);
      // Spreads 512 buckets over 20 groups of 25 or 26: bucket 25 falls in group 0, bucket 26 in
      // group 1 and bucket 511 in group 19.
      groups[b * 20 / 512] += n;
    }
    // A pass without a purpose is still listed if its buckets hold entries.
    if (p.purpose == RenderPass::kNotSet && all == 0) continue;
    const RenderPassView& v = p.view;
    std::string line = fmt::format(
        "  Pass {}: purpose={} globI={} subI={} buckets=512 mapRes=({},{}) mapPxSz[m]=({:.4f},{:.4f},{:.4f}) "
        "nearMid[m]={:.1f},{:.1f},{:.1f} orthoBoxSz[m]={:.1f},{:.1f},{:.1f} maxRAs={} allRAs={} counts: ",
        i, p.PurposeName(), p.globalIndex, p.subIndex, v.mapRes[0], v.mapRes[1], v.pixelSize[0], v.pixelSize[1],
        v.pixelSize[2], v.viewMatrix[12] / 8192.0f, v.viewMatrix[13] / 8192.0f, v.viewMatrix[14] / 8192.0f,
        v.box.size[0] / 8192.0f, v.box.size[1] / 8192.0f, v.box.size[2] / 8192.0f, maxRAs, all);
    for (uint64_t g : groups) line += fmt::format("{} ", g);
    both(line, false);
  }
}

} // namespace KERendVolume
