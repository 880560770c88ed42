// The ray tracing kernel: doubling segments through the levels of detail,
// hit shading with the material mix and the pyramid colour, light gathering
// over the cached direction sets, the mirror ray and the sky lookup.
#include "KERaytrace.h"

#include "KmHalf.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"

#include "Core/Math/Matrix.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "km_t/Direction15.h"
#include "km_t/KmRandTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr float kGatherLength = 819200.0f; // 100 m
constexpr int32_t kMaxSegments = 16;
constexpr int32_t kMaxGather = 1000;

float Lum(const float c[3]) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; }
float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A fixed permutation of 0..255 (167 is odd, so i -> 167 i + 13 is a bijection mod 256).
struct Perm
{
  uint8_t t[256];
  constexpr Perm() : t{}
  {
    for (int i = 0; i < 256; ++i) t[i] = uint8_t((i * 167 + 13) & 255);
  }
};
constexpr Perm kPerm;

int32_t ClampByte(int32_t v) { return std::clamp(v, 0, 255); }

// The normal of a far hit's whole node (a 2x2x2 group, 4x4x4 cell or BT of
// edge 2^s in a pen of voxel shift F) from its 26 neighbour nodes of the same
// size: the empty ones push, as a voxel's empty neighbours do. A node is
// matter when its part of the BT mask is not empty. False when all push alike.
bool NodeNormal(const ke::database::LayerLod& vol, const TVector3<int>& p, int32_t F, int32_t s, float n[3])
{
  const int32_t bs = int32_t(vol.GetBtEdgeExponent());
  // Handles node edges of 2, 4 or 8 voxels, and just blocks of 8 voxels a side, whose 512-bit mask
  // is the eight words read below.
  if (s <= F || s > F + 3 || bs != F + 3 || s > 30) return false;
  const int64_t e = int64_t(1) << s;
  // Shifting down and back up rounds towards minus infinity, so negative positions land on their
  // node's corner as well. 64 bits leave room for a neighbour past the int32 range.
  const int64_t o[3] = {(int64_t(p.x) >> s) << s, (int64_t(p.y) >> s) << s, (int64_t(p.z) >> s) << s};
  ke::database::ReadBtHandle h;
  bool bound = false;
  int32_t push[3] = {0, 0, 0};
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if (!dx && !dy && !dz) continue;
        const int64_t q[3] = {o[0] + dx * e, o[1] + dy * e, o[2] + dz * e};
        if (q[0] < INT32_MIN || q[1] < INT32_MIN || q[2] < INT32_MIN || q[0] > INT32_MAX || q[1] > INT32_MAX ||
            q[2] > INT32_MAX)
          continue;
        const ke::database::BtKey key{int32_t(q[0] >> bs), int32_t(q[1] >> bs), int32_t(q[2] >> bs)};
        if (!bound) {
          vol.GetBt(h, key);
          bound = !h.IsUnbound();
        } else {
          h.MoveTo(key);
        }
        bool matter = false;
        if (bound && h.Exists() && !h.HasNoMaskData()) {
          uint64_t words[8];
          std::memcpy(words, h.GetMask(), sizeof words);
          const auto bit = [&](int a, int32_t shift) { return int((q[a] >> shift) & 1); };
          // Each word holds a 4 x 4 x 4 cell and each byte of it a 2 x 2 x 2 group, both indexed x
          // + 2y + 4z: the group at (1, 0, 1) is byte 5, bits 40 to 47.
          const int cell = bit(0, F + 2) | bit(1, F + 2) << 1 | bit(2, F + 2) << 2;
          const int group = bit(0, F + 1) | bit(1, F + 1) << 1 | bit(2, F + 1) << 2;
          if (s == F + 3)
            for (const uint64_t w : words) matter = matter || w != 0;
          else if (s == F + 2)
            matter = words[cell] != 0;
          else
            matter = ((words[cell] >> (8 * group)) & 0xFF) != 0;
        }
        // The 26 offsets sum to zero, so the push is the opposite of the matter's offsets: with
        // the nine nodes at dy = -1 filled and the rest empty it is (0, 9, 0), a normal straight
        // up.
        if (!matter) push[0] += dx, push[1] += dy, push[2] += dz;
      }
  if (!push[0] && !push[1] && !push[2]) return false;
  const float len = std::sqrt(float(push[0] * push[0] + push[1] * push[1] + push[2] * push[2]));
  for (int a = 0; a < 3; ++a) n[a] = float(push[a]) / len;
  return true;
}

} // namespace

// ---- statistics

int32_t _KERaytrace::_RunStats::Bucket(int32_t v)
{
  // Floor of log2, so bucket 3 holds 8 to 15; 0 and 1 share bucket 0. A negative value is a count
  // whose top bit is set, hence the last bucket.
  if (v < 0) return 31;
  if (v <= 1) return 0;
  int32_t b = 0;
  while ((uint32_t(v) >> (b + 1)) != 0) ++b;
  return b;
}

void _KERaytrace::_RunStats::AddSample(_RunStats& stats, int32_t v)
{
  stats.mSampleTotal += uint64_t(int64_t(v));
  ++stats.mHistogram[Bucket(v)];
}

void _KERaytrace::_RunStats::Add(_RunStats& into, const _RunStats& from)
{
  into.mCounter[0] += from.mCounter[0];
  into.mCounter[1] += from.mCounter[1];
  into.mTotalA += from.mTotalA;
  into.mTotalB += from.mTotalB;
  into.mSampleTotal += from.mSampleTotal;
  into.mDirsConsidered += from.mDirsConsidered;
  into.mDirsTooWeak += from.mDirsTooWeak;
  into.mGathersBudget += from.mGathersBudget;
  into.mGathersNoRays += from.mGathersNoRays;
  for (int i = 0; i < 32; ++i) into.mHistogram[i] += from.mHistogram[i];
  into.mPixels += from.mPixels;
}

TVector3<int> KmVec3IClamp(const TVector3<int>& a, int32_t lo, int32_t hi)
{
  return {std::clamp(a.x, lo, hi), std::clamp(a.y, lo, hi), std::clamp(a.z, lo, hi)};
}

// ---- camera rays

_KERaytrace::_CamRay _KERaytrace::_CameraRay(const _Job& job, int32_t x, int32_t y)
{
  _CamRay r;
  r.x = x;
  r.y = y;
  // From the pixel's centre to -1..1 across the image, then times the tangent: in an image 4
  // pixels wide, x = 0 gives -0.75 and x = 3 gives 0.75 of mTan.
  const float u = ((float(x) + 0.5f) * job.mInvSize[0] - 0.5f) * 2.0f * job.mTan[0];
  const float v = ((float(y) + 0.5f) * job.mInvSize[1] - 0.5f) * 2.0f * job.mTan[1];
  float d[3];
  for (int a = 0; a < 3; ++a) d[a] = job.mForward[a] + u * job.mRight[a] + v * job.mUp[a];
  const float len = std::sqrt(Dot(d, d)) + 1e-18f;
  for (int a = 0; a < 3; ++a) r.dir[a] = d[a] / len;
  const float along = Dot(r.dir, job.mForward);
  // One over the cosine to the view axis: multiplying a view depth by it gives the distance along
  // this ray.
  r.scale = along != 0.0f ? 1.0f / along : 1.0f;
  return r;
}

// ---- records

_KERaytrace::_Ray& _KERaytrace::_Record(_Job& job, int32_t x, int32_t y)
{
  // With a ray list, x is the index of the ray; for an image the record is the pixel's place in
  // the tile, in rows of 32. The clamp keeps a stray index inside mRays.
  if (job.mRayCount > 0) return job.mRays[std::clamp(x, 0, kMaxRays - 1)];
  const int32_t i = (y - job.mTileOrigin[1]) * 32 + (x - job.mTileOrigin[0]);
  return job.mRays[std::clamp(i, 0, kMaxRays - 1)];
}

namespace {

void CountPixel(_KERaytrace::_Job& job, const _KERaytrace::_RayState& st)
{
  ++job.mStats.mPixels;
  job.mStats.mTotalA += st.mCasts & 0xFFFFu;
  job.mStats.mTotalB += uint64_t(int64_t(int32_t(uint32_t(st.mSteps))));
}

void PutCounters(_KERaytrace::_PropsPixel& p, const _KERaytrace::_RayState& st)
{
  // Both counts keep their low 16 bits and wrap: 70000 steps are stored as 4464.
  p.mWords[6] = (st.mCasts & 0xFFFFu) | (uint32_t(st.mSteps & 0xFFFFu) << 16);
  const float v = st.mWeight * st.mStepWeight;
  std::memcpy(&p.mWords[7], &v, 4);
}

void PutHalves(_KERaytrace::_PropsPixel& p, const float a[3], const float b[3])
{
  uint16_t h[6];
  KmHalf3FromVec3(h, a);
  KmHalf3FromVec3(h + 3, b);
  std::memcpy(p.mWords, h, 12);
}

} // namespace

// Packs a shaded hit into the pixel's record: words 0 to 2 are the total colour as floats, words 3
// to 12 the ten property words. _StoreTile copies by this layout, so the two must change together.
void _KERaytrace::_StoreHit(_Job& job, int32_t x, int32_t y, const _Shade& shade, const _RayState& st)
{
  _Ray& r = _Record(job, x, y);
  _PropsPixel p{};
  PutHalves(p, shade.t[0], shade.t[1]);
  uint8_t* b = reinterpret_cast<uint8_t*>(p.mWords);
  // The normal in camera axes, -1..1 mapped to 0..254 with 127 for zero. The forward axis is
  // negated, so a surface facing the camera gives 254 in byte 14.
  b[12] = uint8_t(ClampByte(127 - int32_t(-127.0f * Dot(st.mNormal, job.mRight))));
  b[13] = uint8_t(ClampByte(127 - int32_t(-127.0f * Dot(st.mNormal, job.mUp))));
  b[14] = uint8_t(ClampByte(127 - int32_t(127.0f * Dot(st.mNormal, job.mForward))));
  b[15] = uint8_t((st.mNormalSource & 3) | ((uint32_t(st.mMinLevelHit) & 31) << 2));
  const uint32_t mortar = uint32_t(std::clamp(int32_t(st.mMortarFraction * 256.0f), 0, 255));
  p.mWords[4] = (uint32_t(st.mMinLodLevel) & 31) | mortar << 5 | uint32_t(st.mKindMask) << 13;
  p.mWords[5] = uint32_t(std::clamp(int32_t(Lum(st.mSurfColour) * 4096.0f), 0, 4095));
  PutCounters(p, st);
  std::memcpy(r.mWords, shade.t[2], 12);
  std::memcpy(r.mWords + 3, p.mWords, 40);
  CountPixel(job, st);
}

void _KERaytrace::_StoreMiss(_Job& job, int32_t x, int32_t y, const float dir[3], const _RayState& st)
{
  float sky[3];
  _SkyLookup(sky, job, dir, 0);
  _Ray& r = _Record(job, x, y);
  _PropsPixel p{};
  PutHalves(p, sky, sky);
  reinterpret_cast<uint8_t*>(p.mWords)[15] = uint8_t(31 << 2);
  p.mWords[4] = 31;
  PutCounters(p, st);
  std::memcpy(r.mWords, sky, 12);
  std::memcpy(r.mWords + 3, p.mWords, 40);
  CountPixel(job, st);
}

// A ray that used up its segments before the far limit shows as magenta, which tells it apart from
// sky.
void _KERaytrace::_StoreGiveUp(_Job& job, int32_t x, int32_t y, const _RayState& st)
{
  const float magenta[3] = {1, 0, 1};
  _Ray& r = _Record(job, x, y);
  _PropsPixel p{};
  PutHalves(p, magenta, magenta);
  reinterpret_cast<uint8_t*>(p.mWords)[15] = uint8_t(31 << 2);
  p.mWords[4] = 31;
  PutCounters(p, st);
  std::memcpy(r.mWords, magenta, 12);
  std::memcpy(r.mWords + 3, p.mWords, 40);
  CountPixel(job, st);
}

// ---- sky

void _KERaytrace::_SkyLookup(float out[3], const _Job& job, const float dir[3], int32_t level) const
{
  static constexpr float kPalette[10][3] = {{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}, {0, 0, 1},    {0, 0.5f, 1},
                                            {0, 1, 0.5f},       {0.5f, 1, 0.5f}, {1, 1, 0}, {1, 0.5f, 0},
                                            {1, 0, 0},          {1, 0, 1}};
  level = std::clamp(level, 0, _SkyProps::kLevels - 1);
  const _KmBitmapRGB16f& map = mSky.mLevels[level];
  if (!mSky.mReady || !map.data || map.width <= 0 || map.height <= 0) {
    // Picks entry 1 to 9, so the grey entry 0 is left out: a mFallbackColour of 10 gives 1 + 10 %
    // 9 = 2.
    const uint32_t i = 1u + uint32_t(job.mFallbackColour) % 9u;
    std::memcpy(out, kPalette[i], 12);
    return;
  }
  const float el = std::atan2(dir[1], std::sqrt(dir[0] * dir[0] + dir[2] * dir[2]));
  // A dome picture covers the upper half of the sphere, so directions below the horizon get a
  // fixed colour.
  if (!mSky.mSpherical && el < 0.0f) {
    std::memcpy(out, mSky.mBelowHorizonColor, 12);
    return;
  }
  const int32_t W = map.width, H = map.height;
  constexpr float kPi = 3.14159265358979f;
  float u = (std::atan2(dir[2], dir[0]) + kPi + mSky.mYaw) / (2.0f * kPi);
  // Adding 1000 and the dropped whole turns makes u positive without changing its place on the
  // circle: -0.25 becomes 999.75, which lands on the same column after the modulo.
  if (u < 0.0f) u += 1000.0f - std::trunc(u);
  const float cx = float(W) * u + float(W);
  const float cxf = std::floor(cx);
  const int32_t c0 = int32_t(int64_t(cxf) % W);
  const int32_t c1 = (c0 + 1) % W;
  const float wx = cx - cxf;
  // A dome spreads 0 to 90 degrees over its H rows, a spherical picture -90 to 90: with H = 4, 45
  // degrees give row 2 of a dome and row 3 of a sphere.
  float cy = mSky.mSpherical ? float(H) * (el / kPi + 0.5f) : float(H) * el * 2.0f / kPi;
  cy = std::min(cy, float(H - 1));
  int32_t r0, r1;
  float wy;
  if (cy < 0.0f) {
    r0 = 0;
    r1 = std::min(1, H - 1);
    wy = 0.0f;
  } else {
    r0 = int32_t(cy);
    r1 = std::min(r0 + 1, H - 1);
    wy = cy - float(r0);
  }
  const auto texel = [&](int32_t x, int32_t y, int a) {
    return KmHalfToFloat(map.data[int64_t(map.stride) * y + x].c[a]);
  };
  for (int a = 0; a < 3; ++a) {
    const float top = texel(c0, r0, a) * (1 - wx) + texel(c1, r0, a) * wx;
    const float bot = texel(c0, r1, a) * (1 - wx) + texel(c1, r1, a) * wx;
    out[a] = std::clamp(top * (1 - wy) + bot * wy, 0.0f, mSky.mAmplitudeLimit);
  }
}

// ---- casting

KESceneIsect::_VolumeIsectInfo _KERaytrace::_CastCounted(_Job& job, const _Seg& seg, int32_t level,
                                                        uint32_t widening, _RayState& st, bool cameraRay,
                                                        bool anyHit)
{
  KESceneIsect::_VolumeIsectInfo hit;
  if (!mProjCore) return hit;
  _PrimVolumeIsectAgent agent(mProjCore, 0xFFFFFFFFu);
  agent.mAnyHit = anyHit;
  // Rays without the camera flag, such as bounces and tile casts, keep this coarser scale. A
  // camera ray of an image 1000 wide with mInvTan 1 gets 2 / 1000 = 0.002.
  agent.mDistanceScale = 0.1f;
  // At 0.1 a node is taken whole while it spans a tenth of a radian, dozens of pixels of an
  // image: the picture would be a field of spheres. A camera ray opens nodes down to its pixel.
  if (cameraRay && job.mRayCount <= 0 && job.mSize[0] > 0 && job.mInvTan[0] > 0.0f)
    agent.mDistanceScale = std::min(agent.mDistanceScale, 2.0f / (float(job.mSize[0]) * job.mInvTan[0]));
  const KmRayf ray{{seg.o[0], seg.o[1], seg.o[2]}, {seg.d[0], seg.d[1], seg.d[2]}, seg.length};
  hit = agent.Query(ray, _PrimVolumeIsectAgent::PackLevels(uint32_t(std::max(level, 0)), 0xFFFFFFFFu), widening, 2);
  const uint64_t steps = uint64_t(agent.mCounters[0]) + agent.mCounters[1] + agent.mCounters[2];
  // The state collects over the whole pixel, bounces included, because the secondary traces pass
  // the same st down.
  st.mSteps += steps;
  st.mStepWeight += float(steps);
  ++st.mCasts;
  ++job.mStats.mCounter[0];
  return hit;
}

// Chooses the direction: the job's forward axis for a ray of a list, the pixel's camera ray for an
// image. scale comes from the caller; the camera ray's own scale is not used.
void _KERaytrace::_TraceRay(_Job& job, int32_t x, int32_t y, float scale, _RayState& st)
{
  if (job.mRayCount > 0) {
    _TraceRayAlong(job, x, y, job.mForward, scale, st);
    return;
  }
  const _CamRay cam = _CameraRay(job, x, y);
  _TraceRayAlong(job, x, y, cam.dir, scale, st);
}

// Marches one ray outwards in segments, each ending twice as far as the last and one level
// coarser, and stores one result: the shaded first hit, the sky or the give-up mark. Each exit
// calls finish, so the histogram gets one sample a ray. st brings the first segment as view
// depths, which scale turns into distances along the ray.
void _KERaytrace::_TraceRayAlong(_Job& job, int32_t x, int32_t y, const float dir[3], float scale, _RayState& st)
{
  const auto finish = [&] { _RunStats::AddSample(job.mStats, int32_t(uint32_t(st.mSteps))); };
  if (job.mSettings.mSkyOnly) {
    _StoreMiss(job, x, y, dir, st);
    return finish();
  }
  st.mStepWeight *= 0.25f;
  const float D = job.mSettings.mMaxDistance;
  float t0 = scale * st.mStart, t1 = scale * st.mFirstEnd;
  int32_t level = st.mStartLevel;
  if (t0 >= D * 0.999f) {
    _StoreMiss(job, x, y, dir, st);
    return finish();
  }
  const float base[3] = {float(job.mOriginI[0]), float(job.mOriginI[1]), float(job.mOriginI[2])};
  for (int32_t i = 0;; ++i) {
    _Seg seg;
    for (int a = 0; a < 3; ++a) {
      seg.o[a] = base[a] + dir[a] * t0;
      seg.d[a] = dir[a];
    }
    seg.length = std::min(t1, D) - t0;
    if (seg.length <= 1.0f) {
      _StoreMiss(job, x, y, dir, st);
      return finish();
    }
    const KESceneIsect::_VolumeIsectInfo hit = _CastCounted(job, seg, level, job.mSettings.mWidening, st, true);
    if (hit.collection_id != -1) {
      const float dx = float(hit.position.x) - base[0], dy = float(hit.position.y) - base[1],
                  dz = float(hit.position.z) - base[2];
      const float dist2 = dx * dx + dy * dy + dz * dz;
      if (std::sqrt(dist2) >= D) {
        _StoreMiss(job, x, y, dir, st);
        return finish();
      }
      st.mDebug = uint8_t(KmRendRand().GetFloat(0, -1) * 255.0f);
      const _Shade shade = _ShadeHit(job, seg, hit, st, _Bounce{});
      _StoreHit(job, x, y, shade, st);
      return finish();
    }
    if (i + 1 >= kMaxSegments) {
      _StoreGiveUp(job, x, y, st);
      return finish();
    }
    t0 = t1;
    t1 = 2.0f * t1;
    ++level;
    if (t0 >= D * 0.999f) {
      _StoreMiss(job, x, y, dir, st);
      return finish();
    }
  }
}

_KERaytrace::_Seg _KERaytrace::_ReflectRay(const _Job& job, const _Seg& ray, const float v[3], const float n[3],
                                           float z)
{
  // Half the diagonal of a cube of edge z (sqrt(3) / 2). t is the point of the ray nearest the
  // node's centre, moved back by that much, so it lies before the node; the lift of 1.5 z along n
  // then takes it off the surface. With z = 8 these are about 6.9 and 12.
  const float h = z * 0.8660254f;
  float t = 0.0f;
  for (int a = 0; a < 3; ++a) t += ((v[a] - ray.d[a] * h) - ray.o[a]) * ray.d[a];
  const float nd = Dot(n, ray.d);
  _Seg out;
  for (int a = 0; a < 3; ++a) {
    out.o[a] = ray.o[a] + ray.d[a] * t + n[a] * (z * 1.5f);
    out.d[a] = ray.d[a] - 2.0f * nd * n[a];
  }
  out.length = job.mSettings.mMaxDistance;
  return out;
}

// Shades one hit: finds its node size, normal, material and cached colour, then adds up to three
// kinds of secondary light, each of which may come back here through _TraceSecondary one bounce
// deeper. Channel 0 of the result is diffuse light, channel 1 specular plus mirror, channel 2 the
// sum.
_KERaytrace::_Shade _KERaytrace::_ShadeHit(_Job& job, const _Seg& ray, const KESceneIsect::_VolumeIsectInfo& hit,
                                           _RayState& st, const _Bounce& bounce)
{
  _Shade out;
  const int32_t c = hit.collection_id;
  if (!mProjCore || c < 0 || c >= mProjCore->mHeads.mCount || !mProjCore->mHeads.mHeads[c]) return out;
  const _KmVPlotterHead& head = *mProjCore->mHeads.mHeads[c];
  const int32_t L = std::clamp<int32_t>(hit.lod_i, 0, _KmVPlotterHead::kLodRecordCount - 1);
  const _KmVPlotterHead::LodRecord& R = head.GetLodRecord(L);
  const int32_t F = int32_t(R.VoxelShift());
  const int32_t s = hit.size ? int32_t(hit.size) : F;
  const float size = std::ldexp(1.0f, std::clamp(s, 0, 30));
  st.mMinLodLevel = int8_t(std::min<int32_t>(st.mMinLodLevel, F));
  st.mMinLevelHit = int8_t(std::min<int32_t>(st.mMinLevelHit, L));

  const TVector3<int> p = hit.position;
  float n[3] = {0, 0, 0};
  uint8_t source = 1;
  const ke::database::LayerLod* n16 = R.slots[_KmVPlotterHead::kSlotN16].lod;
  // The plotter keeps N16 words at (x, z, y).
  const uint16_t packed = n16 ? ke::database::VoxelReader::GetAttrib16(*n16, p.x, p.z, p.y, 0) : 0;
  if (packed) {
    const auto d = ke::math::UnpackDirection15(packed);
    n[0] = d.x, n[1] = d.y, n[2] = d.z;
    source = 2;
  } else {
    TVector3<float> nv{0, 0, 0};
    CalcVoxelNormalFromNeighbours(R, nv, p, true, nullptr);
    // The small term keeps a zero sum from dividing by zero; n then stays zero, and with such a
    // normal the diffuse gather finds no direction worth a ray.
    const float len = std::sqrt(nv.x * nv.x + nv.y * nv.y + nv.z * nv.z) + 1e-18f;
    n[0] = nv.x / len, n[1] = nv.y / len, n[2] = nv.z / len;
    // A far hit's node centre is often deep in matter or in the open, where a
    // voxel has no normal and the hit would gather nothing: the node has one.
    const ke::database::LayerLod* vol = R.slots[_KmVPlotterHead::kSlotVolume].lod;
    if (nv.x == 0.0f && nv.y == 0.0f && nv.z == 0.0f && s > F && vol) NodeNormal(*vol, p, F, s, n);
  }

  _MaterialMix mix;
  const int32_t pi[3] = {p.x, p.y, p.z};
  _MixMaterial(mix, pi, c, L);
  // Only the first hit fills these fields, as st is shared with the bounces and they would
  // overwrite the pixel's own surface.
  if (bounce.depth == 0) {
    std::memcpy(st.mSurfColour, mix.mColour, 12);
    std::memcpy(st.mSurfColour2, mix.mColour2, 12);
    st.mMortarFraction = mix.mMortarFraction;
    st.mKindMask = uint8_t(mix.mKinds & 0xFF);
    std::memcpy(st.mNormal, n, 12);
    st.mNormalSource = source;
  }
  const float v[3] = {float(p.x), float(p.y), float(p.z)};
  // Its origin, lifted off the surface, also serves as the start of the diffuse and specular rays.
  const _Seg mirror = _ReflectRay(job, ray, v, n, size);

  float cached[3] = {0, 0, 1};
  if (c < kTracedDbCount && mTracedDbs[c].mPyramid.mSource) {
    _KmVolumePyramid& pyramid = mTracedDbs[c].mPyramid;
    // Every colour layer: a LOD may hold only its 16-bit or 4-bit colours.
    const uint32_t bits = 32u | 16u | 4u;
    // The head's LODs that hold matter; records past them have no layers.
    const int32_t last = KmPenCount(head) - 1;
    _KmVolumePyramid::ColourRec rec = pyramid.LookupColor(nullptr, bits, p, L, last, 0);
    // A far hit is a whole group, cell or BT, and its centre need not be
    // matter at pen L: it takes the colour of its own cell, the pyramid level
    // of its size.
    const int32_t k = s - int32_t(pyramid.mLevelShift);
    if (!rec.found && s > F && k > L) rec = pyramid.LookupColor(nullptr, bits, p, k, std::max(k, last), 0);
    if (rec.found) std::memcpy(cached, rec.rgba, 12);
  }
  const float sw = job.mSettings.mSurfaceWeight;
  // Mixes the cached luminance with 1: a surface weight of 0 gives 1, so diffuse bounces keep
  // their full weight, and a surface weight of 1 gives the luminance itself.
  const float f = Lum(cached) * sw + (1.0f - sw);
  const float k = Lum(mix.mColour2);
  // 0.007874016 is 1 / 127, so r runs from 0 to 1 as mParam goes from 0 to 127. The specular cone
  // below is then scaled by 0.1 at r = 0 and by 1 at r = 1.
  const float r = std::sqrt(std::max(mix.mParam, 0.0f) * 0.007874016f);

  _Shade D, S, M;
  const bool deeper = bounce.depth < int32_t(std::min<uint32_t>(job.mSettings.mMaxBounces, 1u << 30));
  if (deeper) {
    _Bounce b = bounce;
    b.depth = bounce.depth + 1;
    b.cone = bounce.cone * f;
    b.weight = bounce.weight * f;
    D = _GatherDiffuse(job, s, mirror.o, n, cached, b, st);
    if (mix.mColour[0] + mix.mColour[1] + mix.mColour[2] > 0.001f) {
      _Bounce bs = bounce;
      bs.depth = bounce.depth + 1;
      bs.cone = bounce.cone * ((1.0f - r) * 0.1f + r * r);
      bs.weight = bounce.weight * Lum(mix.mColour);
      S = _GatherSpecular(job, s, mirror.o, mirror.d, n, mix.mParam, mix.mColour, bs, st);
    }
    if (k > 0.00001f) {
      _Bounce bm = bounce;
      bm.depth = bounce.depth + 1;
      bm.weight = bounce.weight * k;
      M = _TraceSecondary(job, mirror, s, st, bm);
    }
  }
  for (int a = 0; a < 3; ++a) {
    out.t[0][a] = D.t[0][a];
    // The two gathers have already multiplied in their colours; the mirror ray has not, so
    // mColour2 is applied here.
    out.t[1][a] = S.t[1][a] + mix.mColour2[a] * M.t[1][a];
    out.t[2][a] = D.t[2][a] + S.t[2][a] + mix.mColour2[a] * M.t[2][a];
  }
  return out;
}

// Traces one bounce ray as a single cast, without the doubling segments of a camera ray, and
// returns the light it brings: the shaded hit, or the sky for a miss that points upwards.
_KERaytrace::_Shade _KERaytrace::_TraceSecondary(_Job& job, const _Seg& ray, int32_t level, _RayState& st,
                                                 const _Bounce& bounce)
{
  _Shade out;
  const KESceneIsect::_VolumeIsectInfo hit = _CastCounted(job, ray, level, job.mSettings.mWidening, st);
  if (hit.collection_id != -1) {
    // With mMaxBounces 2, hits at depth 1 are shaded and hits at depth 2 bring nothing, while a
    // ray that misses at depth 2 can still see the sky.
    if (bounce.depth < int32_t(std::min<uint32_t>(job.mSettings.mMaxBounces, 1u << 30)))
      return _ShadeHit(job, ray, hit, st, bounce);
    return out;
  }
  // Rays that miss while level or pointing down bring no light, even under a spherical sky.
  if (!(ray.d[1] > 0.0f)) return out;
  const float inv = 1.0f / std::max(bounce.cone, 0.000001f);
  // 2147483520 is the largest float below 2^31; anything above it would overflow the cast.
  int32_t skyLevel = inv >= 2147483520.0f ? INT32_MAX : int32_t(inv);
  // A smaller cone reads a blurrier level, kept between the two chosen by _GenHDRMipmap. With
  // mMip4096 = 3 and mMip64 = 6, a cone of 1 reads level 3, 0.25 level 4 and 0.1 level 6.
  skyLevel = std::max(skyLevel, mSky.mMip4096);
  skyLevel = std::min(skyLevel, mSky.mMip64);
  float sky[3];
  _SkyLookup(sky, job, ray.d, skyLevel);
  for (auto& t : out.t) std::memcpy(t, sky, 12);
  return out;
}

// ---- light gathering

TMatrix3<float> KmRotationFromEuler(float x, float y, float z)
{
  const float cz = std::cos(z), sz = std::sin(z), cx = std::cos(x), sx = std::sin(x), cy = std::cos(y),
              sy = std::sin(y);
  const TMatrix3<float> rz(cz, -sz, 0, sz, cz, 0, 0, 0, 1);
  const TMatrix3<float> rx(1, 0, 0, 0, cx, -sx, 0, sx, cx);
  const TMatrix3<float> ry(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
  TMatrix3<float> m;
  ke::math::Mat3Multiply(m, rz, rx);
  ke::math::Mat3Multiply(m, m, ry);
  return m;
}

// Positions in the same cell of edge 2^s get the same value, 0 to 255, so hits within one cell
// share their directions and a rerun repeats them. Each axis goes through the permutation in turn,
// which makes the order of the axes matter.
uint32_t _KERaytrace::_PositionHash(const float p[3], int32_t s)
{
  const int32_t sh = std::clamp(s, 0, 31);
  const uint32_t ix = uint32_t(int32_t(p[0]) >> sh), iy = uint32_t(int32_t(p[1]) >> sh),
                 iz = uint32_t(int32_t(p[2]) >> sh);
  return kPerm.t[(kPerm.t[(kPerm.t[ix & 255] + iy) & 255] + iz) & 255];
}

// Picks a set from z, the size of the group's first set, and the n rays wanted: index 0 while z is
// under twice n, else the floor of log2(z / n), capped at the last level. z = 1024 and n = 100
// give a quotient of 10 and so index 3.
int32_t _KERaytrace::_DiffuseSetIndex(int32_t z, int32_t n)
{
  if (n <= 0) return 0;
  const int32_t q = z / n;
  if (q < 2) return 0;
  return std::min(_RunStats::Bucket(q), kDirLevels - 1);
}

float _KERaytrace::_SpecularRand(uint16_t& cursor)
{
  if (cursor >= 4007) {
    cursor = 1;
    return _KmRandTable::sFloats[0];
  }
  return _KmRandTable::sFloats[cursor++];
}

namespace {

struct Kept
{
  float d[kMaxGather][3];
  float w[kMaxGather];
  int32_t count = 0;
  float sum = 0.0f;
};

// Made by a thread's first gather: a thread-local block this size would be zeroed in
// every thread of the process, most of which never trace a ray.
Kept& ThreadKept()
{
  static thread_local std::unique_ptr<Kept> kept;
  if (!kept) kept = std::make_unique<Kept>();
  return *kept;
}

} // namespace

// Gathers diffuse light at p: takes directions from a cached set, keeps those above the surface,
// traces each and averages the results by their cosine to N, tinted by c. Channels 0 and 2 are
// filled; channel 1 belongs to the specular gather.
_KERaytrace::_Shade _KERaytrace::_GatherDiffuse(_Job& job, int32_t s, const float p[3], const float N[3],
                                                const float c[3], const _Bounce& bounce, _RayState& st)
{
  _Shade out;
  // The ray count shrinks with the weight of the path: 64 samples at weight 0.25 make 16 rays, and
  // below 1/64 none, which ends deep recursion.
  const int32_t n = int32_t(float(job.mSettings.mDiffuseSamples) * bounce.weight);
  if (n <= 0) {
    ++mRunStats.mGathersNoRays;
    return out;
  }
  const uint32_t h = _PositionHash(p, s);
  const auto& group = mDiffuseSets[h % kDirGroups];
  const _DirSet& set = group[_DiffuseSetIndex(group[0].mCount, n)];
  const int32_t m = set.mData ? set.mCount : 0;
  const int32_t want = std::min(n, kMaxGather);
  Kept& kept = ThreadKept();
  kept.count = 0;
  kept.sum = 0.0f;
  if (m > 0) {
    const int32_t k0 = int32_t(float(m - 1) * _KmRandTable::sFloats[h] + 0.5f);
    for (int32_t i = 0; i < m && kept.count < want; ++i) {
      const float* d = set.mData + size_t((k0 + i) % m) * 3;
      const float w = Dot(d, N);
      if (!(w >= 0.0f)) continue;
      ++mRunStats.mDirsConsidered;
      if (w * bounce.weight < 0.0001f) {
        ++mRunStats.mDirsTooWeak;
        continue;
      }
      std::memcpy(kept.d[kept.count], d, 12);
      kept.w[kept.count++] = w;
      kept.sum += w;
    }
  }
  ++mRunStats.mGathersBudget;
  if (kept.count == 0) {
    ++mRunStats.mGathersNoRays;
    return out;
  }
  // The secondary traces may gather again: work on a copy.
  const Kept mine = kept;
  float a0[3] = {}, a2[3] = {};
  for (int32_t i = 0; i < mine.count; ++i) {
    _Seg ray;
    std::memcpy(ray.o, p, 12);
    std::memcpy(ray.d, mine.d[i], 12);
    ray.length = kGatherLength;
    _Bounce b = bounce;
    // The path's weight is divided among the rays: 0.5 over cosines 0.9 and 0.3 gives 0.375 and
    // 0.125.
    b.weight = bounce.weight * mine.w[i] / mine.sum;
    const _Shade r = _TraceSecondary(job, ray, s, st, b);
    for (int a = 0; a < 3; ++a) {
      a0[a] += c[a] * r.t[0][a] * mine.w[i];
      a2[a] += c[a] * r.t[2][a] * mine.w[i];
    }
  }
  for (int a = 0; a < 3; ++a) {
    out.t[0][a] = a0[a] / mine.sum;
    out.t[2][a] = a2[a] / mine.sum;
  }
  return out;
}

// The specular counterpart of _GatherDiffuse: directions stored around +X are turned onto the
// mirror direction R and weighted by the cosine to R raised to e. Fills channels 1 and 2.
_KERaytrace::_Shade _KERaytrace::_GatherSpecular(_Job& job, int32_t s, const float p[3], const float R[3],
                                                 const float N[3], float e, const float c[3], const _Bounce& bounce,
                                                 _RayState& st)
{
  _Shade out;
  const int32_t n = int32_t(float(job.mSettings.mSpecularSamples) * bounce.weight);
  if (n <= 0) {
    ++mRunStats.mGathersNoRays;
    return out;
  }
  // With these angles the first row of m is (cos el cos az, sin el, cos el sin az), which is R
  // itself.
  const float az = std::atan2(R[2], R[0]);
  const float el = std::atan2(R[1], std::sqrt(R[0] * R[0] + R[2] * R[2]));
  // Row vectors: d * M takes +X onto R.
  const TMatrix3<float> m = KmRotationFromEuler(0.0f, az, -el);

  const int32_t entry = std::clamp(int32_t(e + 0.5f), 0, 127);
  const _DirSet& set = mSpecular.mSet;
  const int32_t count = set.mData ? set.mCount : 0;
  // Draws come from the first L directions, the cutoff for this exponent; the bounds keep L at 1
  // or more even with an empty set, when the loop below does not run.
  const int32_t L = std::clamp<int32_t>(int32_t(mSpecular.mCutoff[entry]), 1, std::max(count, 1));
  const int32_t want = std::min(n, kMaxGather);
  Kept& kept = ThreadKept();
  kept.count = 0;
  kept.sum = 0.0f;
  uint16_t cursor = uint16_t(_PositionHash(p, s));
  for (int32_t i = 0; i < count && kept.count < want; ++i) {
    const float rnd = _SpecularRand(cursor);
    // The min guards against a random value of exactly 1. The same k may be drawn again and then
    // counts twice.
    const int32_t k = std::min(L - 1, int32_t(float(L) * rnd));
    const float* d = set.mData + size_t(k) * 3;
    float dr[3];
    for (int a = 0; a < 3; ++a) dr[a] = d[0] * m.row[0][a] + d[1] * m.row[1][a] + d[2] * m.row[2][a];
    const float t = Dot(dr, R);
    if (!(Dot(dr, N) >= 0.0f) || !(t >= 0.0f)) continue;
    // A high exponent narrows the lobe: at t = 0.9 the weight is 0.9 for e = 1 and about 0.12 for
    // e = 20.
    const float w = std::pow(t, e);
    ++mRunStats.mDirsConsidered;
    if (!(w * bounce.weight >= 0.0001f)) {
      ++mRunStats.mDirsTooWeak;
      continue;
    }
    std::memcpy(kept.d[kept.count], dr, 12);
    kept.w[kept.count++] = w;
    kept.sum += w;
  }
  ++mRunStats.mGathersBudget;
  if (kept.count == 0) {
    ++mRunStats.mGathersNoRays;
    return out;
  }
  const Kept mine = kept;
  float a1[3] = {}, a2[3] = {};
  for (int32_t i = 0; i < mine.count; ++i) {
    _Seg ray;
    std::memcpy(ray.o, p, 12);
    std::memcpy(ray.d, mine.d[i], 12);
    ray.length = kGatherLength;
    _Bounce b = bounce;
    b.weight = bounce.weight * mine.w[i] / mine.sum;
    const _Shade r = _TraceSecondary(job, ray, s, st, b);
    for (int a = 0; a < 3; ++a) {
      a1[a] += c[a] * r.t[1][a] * mine.w[i];
      a2[a] += c[a] * r.t[2][a] * mine.w[i];
    }
  }
  for (int a = 0; a < 3; ++a) {
    out.t[1][a] = a1[a] / mine.sum;
    out.t[2][a] = a2[a] / mine.sum;
  }
  return out;
}
