// Image tiles: a tile is traced as a cone of pixel rectangles. A rectangle is
// cast as one widened any-hit ray at the level its footprint allows;
// rectangles that meet nothing are filled with the sky, the others are split
// into quadrants down to 2 x 2 pixels, whose pixels the kernel traces one by
// one.
#include "KERaytrace.h"

#include "KmHalf.h"
#include "game_core/Query/KmVolumeIsect.h"

#include "LegacyGraphics/KmGeometry.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

float Dist(const float a[3], const float b[3])
{
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Counts the significant bits: 0 gives 0, 1 gives 1, 100 gives 7. Less one, that is the floor of
// log2, which is how _TraceTile picks its cast level.
int32_t BitLength(uint32_t v)
{
  int32_t n = 0;
  while (v) ++n, v >>= 1;
  return n;
}

} // namespace

namespace {

using Rect = _KERaytrace::_TileRect;
using RT = _KERaytrace;

// The point at depth t along a corner's camera ray (from the origin).
void CornerAt(float out[3], const RT::_CamRay& r, float t)
{
  // t is a depth along the view direction, not a distance along the ray; scale, one over the
  // cosine to the view axis, converts it, so all four corners lie on one plane across the view.
  for (int a = 0; a < 3; ++a) out[a] = r.dir[a] * r.scale * t;
}

// Half the largest extent of the rectangle's corners at depth t.
float HalfExtent(const RT::_CamRay c[4], float t)
{
  float p[4][3];
  for (int i = 0; i < 4; ++i) CornerAt(p[i], c[i], t);
  // Corners come as top row then bottom row of indices, (x0, y0), (x1, y0), (x0, y1), (x1, y1), so
  // these pairs are the diagonals.
  return 0.5f * std::max(Dist(p[0], p[3]), Dist(p[1], p[2]));
}

} // namespace

// Half the longer midline of the rectangle at depth t, and at least 1 so that the level _TraceTile
// derives from it cannot fall below 0.
float _KERaytrace::_ConeOfRect(const _CamRay c[4], float t)
{
  float p[4][3];
  for (int i = 0; i < 4; ++i) CornerAt(p[i], c[i], t);
  float ml[3], mr[3], mt[3], mb[3];
  for (int a = 0; a < 3; ++a) {
    ml[a] = 0.5f * (p[0][a] + p[2][a]);
    mr[a] = 0.5f * (p[1][a] + p[3][a]);
    mt[a] = 0.5f * (p[0][a] + p[1][a]);
    mb[a] = 0.5f * (p[2][a] + p[3][a]);
  }
  return std::max({0.5f * Dist(ml, mr), 0.5f * Dist(mt, mb), 1.0f});
}

namespace {

bool Inside(const _KERaytrace::_Job& job, int32_t x, int32_t y) { return x < job.mSize[0] && y < job.mSize[1]; }

_KERaytrace::_RayState TileState(float t0, float t1, int32_t level, float weight)
{
  _KERaytrace::_RayState st;
  st.mStart = t0;
  st.mFirstEnd = t1;
  st.mStartLevel = uint8_t(std::clamp(level, 0, 255));
  st.mWeight = weight;
  return st;
}

} // namespace

void _KERaytrace::_FillSky(_Job& job, const _TileRect& r, float weight)
{
  const _RayState st = TileState(0, 0, 0, weight);
  for (int32_t y = r.y0; y <= r.y1; ++y)
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      if (!Inside(job, x, y)) continue;
      const _CamRay c = _CameraRay(job, x, y);
      _StoreMiss(job, x, y, c.dir, st);
    }
}

void _KERaytrace::_TracePixels(_Job& job, const _TileRect& r, float t0, float t1, int32_t level, float weight)
{
  for (int32_t y = r.y0; y <= r.y1; ++y)
    for (int32_t x = r.x0; x <= r.x1; ++x) {
      if (!Inside(job, x, y)) continue;
      _RayState st = TileState(t0, t1, level, weight);
      const _CamRay c = _CameraRay(job, x, y);
      _TraceRayAlong(job, x, y, c.dir, c.scale, st);
    }
}

// Walks the rectangle outwards in doubling segments with one wide ray each. A segment that hits
// something hands the rectangle to _SplitTile; if the walk reaches the far limit or uses up 16
// segments, the whole rectangle becomes sky. t0 and t1 are view depths.
void _KERaytrace::_TraceTile(_Job& job, const _TileRect& r, float t0, float t1, int32_t level, float weight)
{
  // 2 x 2 pixels: each traced by the kernel along its own camera ray.
  if (r.x1 - r.x0 < 2 && r.y1 - r.y0 < 2) return _TracePixels(job, r, t0, t1, level, weight);
  const _CamRay corners[4] = {_CameraRay(job, r.x0, r.y0), _CameraRay(job, r.x1, r.y0), _CameraRay(job, r.x0, r.y1),
                              _CameraRay(job, r.x1, r.y1)};
  float centre[3] = {};
  for (const _CamRay& c : corners)
    for (int a = 0; a < 3; ++a) centre[a] += c.dir[a];
  const float len = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]) + 1e-18f;
  for (float& v : centre) v /= len;
  float along = 0.0f;
  for (int a = 0; a < 3; ++a) along += centre[a] * job.mForward[a];
  const float scale = along > 0.0f ? 1.0f / along : 1.0f;
  const float D = job.mSettings.mMaxDistance;
  const float base[3] = {float(job.mOriginI[0]), float(job.mOriginI[1]), float(job.mOriginI[2])};

  for (int32_t i = 0; i < 16; ++i) {
    const float d0 = t0 * scale, d1 = std::min(t1 * scale, D);
    if (d0 >= D * 0.999f || d1 - d0 <= 1.0f) break;
    const float cone = _ConeOfRect(corners, t0);
    // Floor of log2 of the footprint, but no finer than the current level: a cone of 100 gives
    // level 6. The cap of 2.0e9 keeps the conversion within 32 bits.
    const int32_t castLevel = std::max(BitLength(uint32_t(std::min(cone, 2.0e9f))) - 1, level);
    // Widened so that the cast covers every pixel ray of the rectangle up to the segment's end.
    const float widen = HalfExtent(corners, t1) + std::ldexp(1.0f, std::clamp(castLevel, 0, 30)) +
                        float(job.mSettings.mWidening);
    _Seg seg;
    for (int a = 0; a < 3; ++a) {
      seg.o[a] = base[a] + centre[a] * d0;
      seg.d[a] = centre[a];
    }
    seg.length = d1 - d0;
    if (_CastHits(job, seg, castLevel, uint32_t(std::min(widen, 81920.0f)))) {
      // The parts go on from this segment, as the wide cast found nothing in the nearer ones. They
      // get level, not castLevel, which fits the larger rectangle.
      _SplitTile(job, r, t0, t1, level, weight);
      return;
    }
    // The next segment starts where this one ended and reaches twice as far: 100 to 200, then 200
    // to 400. At double the depth a pixel covers twice the width, so the level rises by one.
    t0 = t1;
    t1 = 2.0f * t1;
    ++level;
  }
  _FillSky(job, r, weight);
}

void _KERaytrace::_SplitTile(_Job& job, const _TileRect& r, float t0, float t1, int32_t level, float weight)
{
  // Sides are inclusive: 0 to 31 splits into 0 to 15 and 16 to 31. A side of one pixel has its
  // second half empty, with start past end, and the loop skips it.
  const int32_t xm = (r.x0 + r.x1) / 2, ym = (r.y0 + r.y1) / 2;
  const _TileRect q[4] = {{r.x0, r.y0, xm, ym}, {xm + 1, r.y0, r.x1, ym}, {r.x0, ym + 1, xm, r.y1},
                          {xm + 1, ym + 1, r.x1, r.y1}};
  for (const _TileRect& k : q) {
    if (k.x0 > k.x1 || k.y0 > k.y1 || !Inside(job, k.x0, k.y0)) continue;
    _TraceTile(job, k, t0, t1, level, weight);
  }
}

// Casts for a rectangle count in the job's statistics but not in a pixel's state, hence the
// scratch one. Any hit will do, as the answer is yes or no.
bool _KERaytrace::_CastHits(_Job& job, const _Seg& seg, int32_t level, uint32_t widening)
{
  _RayState scratch;
  return _CastCounted(job, seg, level, widening, scratch, false, true).collection_id != -1;
}

void _KERaytrace::_TraceTileJob(_Job& job)
{
  const int32_t s = job.mTileSize;
  // The record may come from another process: only sane tiles are traced.
  if (s < 1 || s > 32 || job.mTileOrigin[0] < 0 || job.mTileOrigin[1] < 0 || job.mSize[0] <= 0 ||
      job.mSize[1] <= 0 || job.mTileOrigin[0] >= job.mSize[0] || job.mTileOrigin[1] >= job.mSize[1])
    return;
  const int32_t sdp = int32_t(std::min<uint32_t>(job.mSettings.min_term_sdp, 30));
  // Depth at which a pixel spans 2^(sdp + 1) units, taking mInvTan as one over mTan: with sdp 0,
  // width 1000 and mInvTan 1 it is 1000, where a pixel is 2 * 1000 / 1000 = 2 wide. The first
  // segment is at least 1 long.
  float d = std::max(std::ldexp(2.0f, sdp) * float(job.mSize[0]) * job.mInvTan[0] * 0.5f, job.mNear + 1.0f);
  int32_t level = sdp;
  while (job.mNear >= d && level < 255) d *= 2.0f, ++level;
  const int32_t x = job.mTileOrigin[0], y = job.mTileOrigin[1];
  // Each pixel's weight is its share of the tile, 1/1024 for a side of 32.
  _TraceTile(job, {x, y, x + s - 1, y + s - 1}, job.mNear, d, level, 1.0f / float(s * s));
}

// Copies a traced tile out of the job's records into the two maps, clipped to the image and to
// both maps; weight scales the colour channels and leaves the property words alone.
void _KERaytrace::_StoreTile(const _Job& job, const float weight[3])
{
  const int32_t s = job.mTileSize;
  const int32_t x0 = job.mTileOrigin[0], y0 = job.mTileOrigin[1];
  if (s < 1 || s > 32 || x0 < 0 || y0 < 0 || !mTargetMap.data) return;
  int32_t w = std::min({s, job.mSize[0] - x0, mTargetMap.width - x0});
  int32_t h = std::min({s, job.mSize[1] - y0, mTargetMap.height - y0});
  if (mPropsMap.data) {
    w = std::min(w, mPropsMap.width - x0);
    h = std::min(h, mPropsMap.height - y0);
  }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const _Ray& r = job.mRays[y * 32 + x];
      KmHalf3FromFloats(mTargetMap.data[int64_t(mTargetMap.stride) * (y0 + y) + x0 + x].c, r.mWords[0] * weight[0],
                        r.mWords[1] * weight[1], r.mWords[2] * weight[2]);
      if (mPropsMap.data)
        std::memcpy(&mPropsMap.data[int64_t(mPropsMap.stride) * (y0 + y) + x0 + x], r.mWords + 3, 40);
    }
  // The chosen property fills in tile by tile while the run goes on.
  if (mShowProperty >= 0 && w > 0 && h > 0) SaveMap(mShowProperty, x0, y0, x0 + w - 1, y0 + h - 1);
}

int32_t _KERaytrace::RenderImage(const _ViewRec& view, const _KmFrustum& frustum, int32_t width, int32_t height,
                                 const _RaySettings* settings)
{
  if (width < 1 || height < 1 || width > _KmBitmapRGB16f::kMaxSide || height > _KmBitmapRGB16f::kMaxSide) return -1;
  if (mTargetMap.width != width || mTargetMap.height != height || !mTargetMap.data)
    mTargetMap.Create(width, height, true, nullptr);
  if (mPropsMap.width != width || mPropsMap.height != height || !mPropsMap.data)
    mPropsMap.Create(width, height, true, nullptr);
  if (!mTargetMap.data || !mPropsMap.data) return -1;

  _Job job;
  job.SetView(view, &frustum);
  job.mSize[0] = width;
  job.mSize[1] = height;
  job.mInvSize[0] = 1.0f / float(width);
  job.mInvSize[1] = 1.0f / float(height);
  job.mSettings = _ImageSettings(settings);
  // A ray count of 0 makes the kernel take rays from the camera and place records by tile
  // position.
  job.mRayCount = 0;
  job.mTileSize = 32;
  mRunStats = _RunStats{};
  mRunTimer.mFlags &= ~(_KmTimer::kStarted | _KmTimer::kPaused);
  mRunTimer.GetElapsedUs();
  mLastProgress = -1.0f;
  // Tiles on the right and bottom edge may reach past the image: at a width of 100 the last starts
  // at 96 and covers 4 columns; the pixels beyond are skipped by Inside.
  for (int32_t ty = 0; ty < height; ty += 32)
    for (int32_t tx = 0; tx < width; tx += 32) {
      job.mStats = _RunStats{};
      job.mTileOrigin[0] = tx;
      job.mTileOrigin[1] = ty;
      _RunJob(job);
    }
  return 0;
}
