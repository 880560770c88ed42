// Raytracer runs: the ray-list entry, the body of a job, the camera part of
// a job header, progress and the remote-job collection.
#include "KERaytrace.h"

#include "KmProjCore.h"

#include "LegacyGraphics/KmGeometry.h"
#include "LegacyGraphics/LProbeCompiler.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <cstring>
#include <string>

// Runs the raytracer on a job, which holds either a list of rays or one image tile. TraceRays
// checks a caller's list, copies it into a job, has _RunJob trace it and copies the results back.
// _RunJob first sees to the materials, sky and direction sets, then picks the ray or the tile
// branch by mRayCount; worker processes enter here with the records they claimed.
// _RemoteProcessing stores tiles finished elsewhere and adds their counts to mRunStats, from which
// _PrintProgress works out its fraction.
static_assert(sizeof(KmRayRecord) == sizeof(_KERaytrace::_Ray));

namespace {

void Line(uint16_t attr, const char* text)
{
  gLog.SetAttr(attr);
  gLog << text;
  gLog.SetAttr(KM_ATTR_GREY);
}

// The level field of collection 0's first LOD record, or -1 without one.
int32_t FirstLodLevel(const _KmProjCore* core)
{
  if (!core || core->mHeads.mCount < 1 || !core->mHeads.mHeads[0]) return -1;
  const _KmVPlotterHead& h = *core->mHeads.mHeads[0];
  if (h.GetRecordCount() < 1) return -1;
  return int32_t(h.GetLodRecord(0).VoxelShift());
}

// out must not overlap a or b, because the inputs are still read after the first component is
// written.
void Cross(float out[3], const float a[3], const float b[3])
{
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

} // namespace

// Without a frustum, as in TraceRays, the tangent fields are left as they were.
void _KERaytrace::_Job::SetView(const _ViewRec& view, const _KmFrustum* frustum)
{
  std::memcpy(mCamera, view.mCamera, sizeof mCamera);
  for (int a = 0; a < 3; ++a) {
    mOrigin[a] = view.mPosition[a];
    // The cast cuts toward zero, so -2.5 becomes -2.
    mOriginI[a] = int32_t(view.mPosition[a]);
    mForward[a] = view.mForward[a];
    mRight[a] = view.mRight[a];
    mUp[a] = view.mUp[a];
  }
  mViewParams[0] = view.mParams[0];
  mViewParams[1] = view.mParams[1];
  mNear = view.mNear;
  mViewParam = view.mParams[2];
  std::memcpy(mPlanes, view.mPlanes, sizeof mPlanes);
  std::memset(mZero0, 0, sizeof mZero0);
  if (frustum) {
    const auto dot = [](const TVector3<float>& a, const float b[3]) { return a.x * b[0] + a.y * b[1] + a.z * b[2]; };
    TVector3<float> left, top;
    // The middle of the left edge and of the top edge give the two half-angles. Dividing by the
    // forward part cancels the direction's length: a left ray with forward 0.8 and right -0.6
    // gives a tangent of 0.75, and with a near distance of 0.1 mNearTan is 0.075.
    frustum->GetRayDirection(left, 0.0f, 0.5f, false);
    frustum->GetRayDirection(top, 0.5f, 0.0f, false);
    const float lf = dot(left, mForward), tf = dot(top, mForward);
    mTan[0] = lf != 0.0f ? std::fabs(dot(left, mRight) / lf) : 0.0f;
    mTan[1] = tf != 0.0f ? std::fabs(dot(top, mUp) / tf) : 0.0f;
    for (int i = 0; i < 2; ++i) {
      mInvTan[i] = mTan[i] != 0.0f ? 1.0f / mTan[i] : 0.0f;
      mNearTan[i] = mNear * mTan[i];
    }
  }
}

// Raises min_term_sdp to the starting level of collection 0 unless the run is sky only: a given 1
// with level 3 becomes 3. With no settings and no level (-1) it is 0.
_KERaytrace::_RaySettings _KERaytrace::_ImageSettings(const _RaySettings* settings) const
{
  _RaySettings s;
  const int32_t level = FirstLodLevel(mProjCore);
  if (settings) std::memcpy(&s, settings, sizeof s);
  else s.min_term_sdp = uint32_t(std::max(level, 0));
  if (!s.mSkyOnly && level > 0) s.min_term_sdp = std::max(s.min_term_sdp, uint32_t(level));
  return s;
}

int32_t _KERaytrace::TraceRays(_Ray* rays, int32_t count, const _RaySettings* settings)
{
  // One unsigned comparison covers both ends of the range: a count of 0 wraps to 0xFFFFFFFF and a
  // negative one also lands far above the limit, while kMaxRays itself still passes.
  if (uint32_t(count) - 1u > uint32_t(kMaxRays - 1) || !rays) {
    static bool sReported = false;
    if (!sReported) {
      sReported = true;
      gLog.SetAttr(KM_ATTR_RED);
      gLog << "Error: Raytrace started with " << count << " rays (must be within <1, " << kMaxRays
           << ">), job_size=" << kJobSize << "B.. \n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    return -1;
  }
  _RaySettings s;
  if (settings) std::memcpy(&s, settings, sizeof s);
  const int32_t level = FirstLodLevel(mProjCore);
  if (!s.mSkyOnly) {
    // Casting needs the project core and collection 0's starting level.
    if (level < 0) {
      static bool sNoCore = false;
      if (!sNoCore) {
        sNoCore = true;
        Line(KM_ATTR_RED, "Error: _KERaytrace::TraceRays: no project core with a LOD of collection 0; nothing is "
                          "traced.\n");
      }
      // The message is logged once per process, but each such call fails.
      return -1;
    }
    if (!settings) s.min_term_sdp = uint32_t(level);
    static bool sTodo = false;
    if (!sTodo) {
      sTodo = true;
      gLog << "TODO: min_term_sdp should be calculated from all raytraced databases.\n";
    }
    s.min_term_sdp = std::max(s.min_term_sdp, uint32_t(level));
  } else if (!settings) {
    s.min_term_sdp = level > 0 ? uint32_t(level) : 0u;
  }

  _Job job;
  // Supplies the view parameters, near distance and planes. _RunJob rewrites the origin, axes and
  // camera matrix for each ray.
  if (mView) job.SetView(*mView);
  job.mSize[0] = count;
  job.mSize[1] = 1;
  job.mInvSize[0] = 1.0f / float(count);
  job.mInvSize[1] = 1.0f;
  job.mStats = _RunStats{};
  job.mSettings = s;
  job.mSettings.mReserved = 0;
  job.mTileOrigin[0] = job.mTileOrigin[1] = 0;
  job.mTileSize = 0;
  // A count above 0 is what sends _RunJob into the ray branch.
  job.mRayCount = count;
  std::memcpy(job.mRays, rays, sizeof(_Ray) * size_t(count));

  mRunStats = _RunStats{};
  mRunTimer.mFlags &= ~(_KmTimer::kStarted | _KmTimer::kPaused);
  mRunTimer.GetElapsedUs();
  mProgressStep = 0;
  mLastProgress = -1.0f;
  _RunJob(job);
  mRunTimer.GetElapsedUs();
  // Results return in the rays' own words, so the caller's input is overwritten.
  std::memcpy(rays, job.mRays, sizeof(_Ray) * size_t(count));
  return 0;
}

void _KERaytrace::_RunJob(_Job& job)
{
  const bool skyOnly = job.mSettings.mSkyOnly != 0;
  if (!skyOnly) {
    // One built table is enough to skip this step. The LOD rebuild hangs on the same test, so it
    // doesn't run again for later jobs either.
    bool built = false;
    for (const _TracedDb& db : mTracedDbs) built = built || db.mMaterialTableBuilt;
    if (!built) {
      _CheckMaterials();
      Line(KM_ATTR_RED, "NOTE: Disable material LODs reconstruction if done properly in scene generation!\n");
      _ReconstructMaterialLods();
    }
  }
  if (!mSky.mReady) _LoadSkyboxInfo(nullptr);
  // One diffuse set and the specular set stand for all of them: if either is empty, everything is
  // made. Sky-only jobs go without.
  if (!skyOnly && (mDiffuseSets[0][0].mCount == 0 || mSpecular.mSet.mCount == 0))
    _MakeAllDirSets();

  const int32_t count = std::clamp(job.mRayCount, 0, kMaxRays);
  if (count >= 1) {
    static bool sStarted = false;
    if (!sStarted) {
      sStarted = true;
      gLog << "\nRaytrace started with " << count << " rays with job_size=" << kJobSize << "B..\n";
    }
    static constexpr float kY[3] = {0, 1, 0}, kX[3] = {1, 0, 0};
    for (int32_t i = 0; i < count; ++i) {
      // Words 0 to 2 are the origin, 3 to 5 the direction, 6 the first end and 7 the start.
      const float* w = job.mRays[i].mWords;
      _RayState st;
      st.mStart = w[7];
      st.mFirstEnd = w[6];
      for (int a = 0; a < 3; ++a) {
        job.mOrigin[a] = w[a];
        job.mOriginI[a] = int32_t(w[a]);
        job.mForward[a] = w[3 + a];
      }
      // A vertical ray has no right axis from Y (forward x Y is zero, and so would be
      // every camera axis): take X as the reference then.
      float r[3];
      // For a forward of (0, 0, 1) this gives the right axis (-1, 0, 0), and the up axis below
      // becomes (0, 1, 0).
      Cross(r, job.mForward, kY);
      float len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
      if (len < 1e-6f) {
        // For a forward of (0, 1, 0) the right axis is then (0, 0, -1) and up is (1, 0, 0).
        Cross(r, job.mForward, kX);
        len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
      }
      // The small addend matters for a direction of zero length: the axis stays zero instead of
      // turning into NaN.
      for (float& c : r) c /= len + 1e-18f;
      std::memcpy(job.mRight, r, 12);
      Cross(job.mUp, r, job.mForward);
      // Rows hold right, up, forward and origin, so the translation sits in elements 12 to 14.
      const float m[16] = {r[0],           r[1],           r[2],           0, job.mUp[0],     job.mUp[1],
                           job.mUp[2],     0,              job.mForward[0], job.mForward[1], job.mForward[2], 0,
                           job.mOrigin[0], job.mOrigin[1], job.mOrigin[2], 1};
      std::memcpy(job.mCamera, m, sizeof m);
      // Capped before the narrowing cast; a level of 300 would otherwise wrap to 44.
      st.mStartLevel = uint8_t(std::min<uint32_t>(job.mSettings.min_term_sdp, 255));
      st.mWeight = 1.0f / float(count);
      _TraceRay(job, i, 0, 1.0f, st);
    }
    _RunStats::Add(mRunStats, job.mStats);
    return;
  }
  _TraceTileJob(job);
  // Must come before the progress line, which would otherwise miss this tile's pixels.
  _RunStats::Add(mRunStats, job.mStats);
  // The tile's progress line ends its trace, before the tile is stored.
  if (job.mTileSize > 16 && mTargetMap.data) _PrintProgress(job);
  const float one[3] = {1, 1, 1};
  _StoreTile(job, one);
}

void _KERaytrace::_PrintProgress(const _Job& job)
{
  const float total = float(job.mSize[0]) * float(job.mSize[1]);
  if (!(total > 0.0f)) return;
  const float fraction = float(mRunStats.mPixels) / total;
  // Prints when the fraction has grown by at least 1 / mProgressStep, so a step of 20 means every
  // 5 percent and a step of 0 prints nothing. mLastProgress starts at -1, which lets the first
  // call through for any step of 1 or more.
  if (!((fraction - mLastProgress) * float(mProgressStep) >= 1.0f)) return;
  mLastProgress = fraction;
  const double elapsed = double(mRunTimer.GetElapsedUs()) * 1e-6;
  // Elapsed time over fraction: 12 s at 25 percent estimates 48 s. The floor of 0.001 avoids
  // dividing by 0 at the start.
  const double estimate = elapsed / std::max(double(fraction), 0.001);
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.1f", double(fraction) * 100.0);
  std::string text = std::string(TmpStrScaled(elapsed, 1, true, true, false)) + " (" + pct + "%) of " +
                     TmpStrScaled(estimate, 1, true, true, false) + ", " +
                     std::to_string(mRemoteDone) + " of " + std::to_string(mRemoteSubmitted) + " remote jobs done  ";
  // The backspaces put the cursor back at the start, so the next text is written over this one.
  gLog << text.c_str() << std::string(text.size(), '\b').c_str();
}

// Collects finished tiles, or with stop set discards what workers hold. Returns the number of
// slots handled, and 0 outside a remote run, when the two pointers are unset.
uint32_t _KERaytrace::_RemoteProcessing(int32_t stop)
{
  auto* blocks = static_cast<KmProjIPCSharedMem*>(mJobBlocks);
  auto* mutexes = static_cast<KmMutexTable*>(mRemoteJobs);
  if (!blocks || !mutexes || blocks->mBlockCount <= 0) return 0;
  uint32_t handled = 0;
  std::unique_ptr<_Job> job;
  const int32_t count = std::min(blocks->mBlockCount, KmProjIPCSharedMem::kMaxBlocks);
  for (int32_t b = 0; b < count; ++b) {
    TMappedFile& file = blocks->mBlocks[b].file;
    const int32_t mutex = int32_t(blocks->mBlocks[b].mutexIndex);
    if (!file.mView) continue;
    // A zero wait: a block that is busy now is left for the next call.
    const uint32_t w = KmMutexWait(*mutexes, mutex, 0);
    if (w != 0 && w != 0x80) continue;
    const int32_t slots = KmProjIPCSharedMem::SlotCount(file);
    for (int32_t i = 0; i < slots; ++i) {
      uint8_t* s = KmProjIPCSharedMem::Slot(file, i);
      std::atomic_ref<uint32_t> owner(*reinterpret_cast<uint32_t*>(s + 24));
      std::atomic_ref<uint32_t> state(*reinterpret_cast<uint32_t*>(s + 28));
      if (owner.load(std::memory_order_acquire) != 3) continue;
      const uint32_t st = state.load(std::memory_order_acquire);
      if (stop) {
        // Every slot a worker holds, a finished one too: its tile belongs to the
        // run being stopped and must not be collected into a later one.
        state.store(5, std::memory_order_release);
        ++handled;
        continue;
      }
      if (st != 4) continue;
      const uint8_t* record = KmProjIPCSharedMem::SlotJob(file, i);
      if (record) {
        if (!job) job = std::make_unique<_Job>();
        std::memcpy(static_cast<void*>(job.get()), record, sizeof(_Job));
        // The record comes from another process: a tile job only, counts capped.
        if (job->mRayCount == 0) {
          const float one[3] = {1, 1, 1};
          // Caps the count at 1024, one full tile, so a wrong number in the record can't inflate
          // the progress.
          job->mStats.mPixels = std::min<uint32_t>(job->mStats.mPixels, 32u * 32u);
          _RunStats::Add(mRunStats, job->mStats);
          _StoreTile(*job, one);
        }
      }
      // Set after the record has been copied out, because a slot with state 0 no longer guards its
      // contents.
      state.store(0, std::memory_order_release);
      // Counts a record that was not stored too, since the submitter's loop waits for this number
      // to reach its tile count.
      ++mRemoteDone;
      ++handled;
    }
    KmMutexRelease(*mutexes, mutex);
  }
  return handled;
}

// Entry for callers without a raytracer pointer; gives -1 when none exists, the same value
// TraceRays uses for refusal.
int32_t KmRaytraceRays(_KERaytrace::_Ray* rays, int32_t count, const _KERaytrace::_RaySettings* settings)
{
  _KERaytrace* rt = KmGetRaytrace();
  return rt ? rt->TraceRays(rays, count, settings) : -1;
}
