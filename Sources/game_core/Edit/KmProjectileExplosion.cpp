/*
 * Applies one projectile explosion to a voxel object: it picks a radius whose grid of effect
 * caches fits a fixed pool, lets each cache compute the changes of its own cell, then flushes the
 * caches to the database and runs a single ReconDb over the merged changes. Only the computing may
 * be spread over worker threads; setup and flushing stay on the calling frame thread. The pool,
 * change sets and status array are file-level and reused, so two events must not overlap. Costs
 * add up in the state that KmExplosion returns, from which the log compares threaded and
 * single-threaded averages.
 */
#include "KmClientInteract.h"

#include "KmProjCore.h"
#include "game_core/Effects/KmEffectCache.h"

#include "Core/Thread/ThreadPool.h"
#include "game_volume/KmBoxI.h"
#include "kmRendScene/TStopwatch.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace {

// Sizes the caches, the change sets and the status array alike, because one cache index addresses
// all three; the layout is tested against the same number.
constexpr int kPoolSize = 512;
constexpr int kTasks = 9;

struct Pool
{
  // Each cache is made when its index is first used; the pool keeps it.
  std::unique_ptr<EffectCache<64>> caches[kPoolSize];
  // Creates without a lock, so two threads must not ask for the same missing index.
  EffectCache<64>& At(int i)
  {
    if (!caches[i]) caches[i] = std::make_unique<EffectCache<64>>();
    return *caches[i];
  }
};

std::unique_ptr<Pool> sPool;
// The game core's two effect shapes, made together once, on the frame thread,
// before the first effect samples one; the explosions use the second.
struct Shapes
{
  EffectShape fine{64, 4.0f, 3};
  EffectShape explosion{64, 8.0f, -2};
};
std::unique_ptr<Shapes> sShapes;
// Results by cache index. Each task writes only the slots in its own range, so the tasks need no
// lock here.
ModifAABBSet sChanges[kPoolSize];
int32_t sStatus[kPoolSize];

// The factor is 1/8192: 8192 units print as one metre, 4096 as half a metre.
const char* M2(double units) { return TmpStrDoublePrec(units * 0.0001220703125, 2, false); }
const char* Ms(int64_t us) { return TmpStrDoublePrec(double(us) / 1000.0, 2, false); }
// Divides by total as given; the caller keeps it at 1 or more.
const char* Pct(int64_t part, int64_t total) { return TmpStrDoublePrec(double(part) * 100.0 / double(total), 1, false); }

} // namespace

KmExplosionState& KmExplosion()
{
  static KmExplosionState s;
  return s;
}

// Drops the caches but not the shapes; the next explosion builds a new pool.
void KmExplosionReleaseCaches() { sPool.reset(); }
bool KmExplosionHasCaches() { return sPool != nullptr; }

void ClientInteractEventExec::ProjectileExplosionEvent(const KESceneIsect::_VolumeIsectInfo& isect,
                                                       TVector2<int> range, TVector3<float> tint, uint64_t)
{
  KmAssertFrameThread();
  const int32_t ci = isect.collection_id;
  if (!world || ci < 0 || ci >= world->mHeads.mCount || ci >= KmPlotterHeadSet::kCapacity) return;
  _KmVPlotterHead* head = world->mHeads.mHeads[ci];
  if (!head || isect.lod_i < 0 || isect.lod_i >= KmPenCount(*head)) return;
  const _KmVPlotterHead::LodRecord& pen = head->GetLodRecord(isect.lod_i);
  const uint32_t L = pen.VoxelShift();
  const int64_t vs = int64_t(1) << L;
  const int32_t rMin = range.x, rMax = range.y;
  // Even the larger end of the range is below one voxel here, so no radius could work.
  if (std::max(rMin, rMax) < vs) return;

  // The largest radius along the curve whose layout fits the pool.
  EffectCacheLayout layout;
  int32_t r = 0;
  bool accepted = false;
  for (int i = 0; i <= 20 && !accepted; ++i) {
    // t runs from 0 (rMax) to 1 (rMin), and the exponent makes the first steps the largest. With
    // rMax 1000 and rMin 200, i = 0 tries 1000 and i = 1 has t of about 0.166, so it tries 867.
    const float t = std::pow(0.05f * float(i), 0.6f);
    r = int32_t((1.0f - t) * float(rMax) + t * float(rMin));
    const TVector3<int>& p = isect.pos;
    const Box3<int> box = KmBoxIMake(p.x - r, p.y - r, p.z - r, p.x + r, p.y + r, p.z + r);
    layout = EffectCache<64>::MakeLayout(L, box, {0, 0, 0}, false);
    accepted = layout.Accepts(kPoolSize);
  }
  // Read before the test because the warning prints them too; after a failure they belong to the
  // last radius tried, rMin.
  const int32_t nx = layout.mAxis[0].cellCount, ny = layout.mAxis[1].cellCount, nz = layout.mAxis[2].cellCount;
  if (!accepted) {
    gLog.SetAttr(KM_ATTR_MAGENTA) << "Warning: DemoExecuteProjectileExplosionEvent: Failed to set up effect-cache "
                                     "layout for the current edit (caches="
                                  << nx << "," << ny << "," << nz << ").\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return;
  }
  // Needed besides the earlier range test, because the search may have shrunk r below one voxel.
  if (float(vs) > float(r)) return;

  const float outer[4] = {float(isect.pos.x), float(isect.pos.y), float(isect.pos.z), float(r)};
  const float inner[4] = {outer[0], outer[1], outer[2], float(r) * 0.5f};
  TStopwatch watch;
  // The clock starts before the shapes and caches are made, so an event that has to create them
  // carries that cost in its effect time.
  const int64_t t0 = watch.GetElapsedUs();
  if (!sShapes) sShapes = std::make_unique<Shapes>();
  if (!sPool) sPool = std::make_unique<Pool>();
  KmExplosionState& st = KmExplosion();
  EffectParams params;
  params.shape = &sShapes->explosion;
  params.tint[0] = tint.x, params.tint[1] = tint.y, params.tint[2] = tint.z;
  params.rotationIndex = ++st.eventCounter;
  // Clears all the sets, not just the first n, so nothing stays behind from an earlier event with
  // more caches.
  for (ModifAABBSet& c : sChanges) EffectCache<64>::ClearModifAABB(c);
  const int32_t n = nx * ny * nz;
  const bool mt = st.multiThreaded;
  Pool& pool = *sPool;
  // Made here, on the calling thread: the tasks only use them.
  for (int i = 0; i < n; ++i) pool.At(i);
  const bool coarse = isect.lod_i + 3 < KmPenCount(*head) && head->GetLodRecord(isect.lod_i + 3).slots[0].lod;

  auto runOne = [&](int i) {
    EffectCache<64>& c = *pool.caches[i];
    const EffectCacheCell cell = EffectCache<64>::GetCellBox(layout, EffectCache<64>::CellFromIndex(layout, i));
    // LoadMask adds to the record, and a pooled cache still holds the sums of its last event.
    c.mTiming = {};
    // The status is stored because the threaded loop ignores runOne's result; the check after the
    // loops reads it.
    sStatus[i] = c.Init(*head, isect.lod_i, cell);
    if (sStatus[i] < 0) return false;
    // Markers are drawn only with threading off, so the worker tasks do not call the renderer.
    if (!mt && renderer) {
      const int32_t b[6] = {cell.load.min.x, cell.load.min.y, cell.load.min.z,
                            cell.load.max.x, cell.load.max.y, cell.load.max.z};
      const float blue[3] = {0, 0, 1};
      renderer->DebugDrawMarkerI(b, 1.0f, blue, 10000);
    }
    EffectLoadFilter filter;
    filter.coarseSkip = coarse;
    filter.sphere = outer;
    c.LoadMask(true, true, filter);
    // The removal is collected apart from the colour effect's changes and merged at the end, so
    // the flush receives both in one set.
    ModifAABBSet removal;
    c.ProcessSphere(removal, outer, inner, 0, params);
    c.ApplySphereEffect(sChanges[i], outer, inner, params);
    sChanges[i].Merge(removal);
    return true;
  };
  for (int i = 0; i < n; ++i) sStatus[i] = 0;
  ke::FramePool* frame = ke::GetAppFramePool();
  if (mt && frame) {
    frame->GetPool(false).ParallelFor(0, n - 1, kTasks, true, [&](int from, int to) {
      for (int i = from; i < to; ++i) runOne(i);
    });
  } else if (mt) {
    // Without a frame pool the threaded mode runs on the calling thread, and is still counted as
    // multi-threaded.
    for (int i = 0; i < n; ++i) runOne(i);
  } else {
    for (int i = 0; i < n; ++i)
      if (!runOne(i)) break;
  }
  const int64_t t1 = watch.GetElapsedUs();
  // The first failed cache ends the event before any flush: the database stays untouched and no
  // run is counted, though eventCounter has already advanced.
  for (int i = 0; i < n; ++i)
    if (sStatus[i] < 0) {
      const TVector3<int> c = EffectCache<64>::CellFromIndex(layout, i);
      gLog.SetAttr(KM_ATTR_MAGENTA) << "Warning: DemoExecuteProjectileExplosionEvent: Failed to initialize effect-cache #"
                                    << i << " (#" << c.x << "," << c.y << "," << c.z << ") for the current edit.\n";
      gLog.SetAttr(KM_ATTR_GREY);
      return;
    }

  ModifAABBSet total;
  for (int i = 0; i < n; ++i) {
    pool.caches[i]->FlushChangesToDB(sChanges[i], false, false, false, false, nullptr);
    total.Merge(sChanges[i]);
  }
  const int64_t t2 = watch.GetElapsedUs();
  // Runs once, after each cache has flushed, over the merged area instead of once per cache.
  pool.caches[0]->ReconDb(total);
  const int64_t t3 = watch.GetElapsedUs();
  // At least 1, so the percentages cannot divide by zero.
  const int64_t all = std::max<int64_t>(watch.GetElapsedUs() - t0, 1);

  const int m = mt ? 1 : 0;
  ++st.runs[m];
  st.effectUs[m] += t1 - t0;
  st.lastRadius = r;
  st.lastCaches = n;
  st.lastRemoved = total.removed;

  EffectCacheTiming sum;
  // Both start at cache 0 and the comparisons are strict, so on a tie the lower index stays.
  int lo = 0, hi = 0;
  for (int i = 0; i < n; ++i) {
    const EffectCacheTiming& t = pool.caches[i]->mTiming;
    EffectCacheTiming::Accumulate(sum, t);
    if (EffectCacheTiming::Total(t) < EffectCacheTiming::Total(pool.caches[lo]->mTiming)) lo = i;
    if (EffectCacheTiming::Total(t) > EffectCacheTiming::Total(pool.caches[hi]->mTiming)) hi = i;
  }
  gLog.SetAttr(KM_ATTR_WHITE) << "DemoExecuteProjectileExplosionEvent caches' compute cost: \n";
  gLog.SetAttr(KM_ATTR_GREY);
  gLog.SetAttr(KM_ATTR_WHITE) << "Min:\n";
  gLog.SetAttr(KM_ATTR_GREY);
  EffectCache<64>::PrintTimings(pool.caches[lo]->mTiming);
  gLog.SetAttr(KM_ATTR_WHITE) << "Max:\n";
  gLog.SetAttr(KM_ATTR_GREY);
  EffectCache<64>::PrintTimings(pool.caches[hi]->mTiming);
  gLog.SetAttr(KM_ATTR_WHITE) << "Average:\n";
  gLog.SetAttr(KM_ATTR_GREY);
  EffectCache<64>::PrintTimings(EffectCacheTiming::Average(sum, n));

  gLog.SetAttr(mt ? KM_ATTR_GREEN : KM_ATTR_YELLOW) << "Effect total cost benchmark ("
                                                    << (mt ? "multi-threaded" : "single-threaded") << "):";
  gLog.SetAttr(KM_ATTR_GREY);
  {
    TLogBlock block(gLog, 1);
    gLog << "\nRadius: " << M2(r) << "m (" << TmpStrDoublePrec(double(r) * 100.0 / double(std::max(rMax, 1)), 1, false)
         << "% of max from range " << M2(rMax) << "m .. " << M2(rMin) << "m)";
    gLog << "\nCaches: " << n << " (" << nx << "," << ny << "," << nz << ")";
    gLog << "\nEffect=" << Ms(t1 - t0) << "ms (" << Pct(t1 - t0, all) << "%)";
    gLog << "\nFlushToDb=" << Ms(t2 - t1) << "ms (" << Pct(t2 - t1, all) << "%)";
    gLog << "\nReconDb=" << Ms(t3 - t2) << "ms (" << Pct(t3 - t2, all) << "%)";
    gLog.SetAttr(KM_ATTR_MAGENTA) << "\nRemoved " << TmpStrInt64(total.removed, 0, '0', ',') << " voxels\n";
    gLog.SetAttr(KM_ATTR_GREY) << "\n";
  }
  // A mode that has not run yet averages 0 / 1 = 0. With 9000 us over 3 single-threaded runs and
  // 1500 us over 2 threaded ones, the averages are 3000 and 750 and the speedup is 4.
  const int64_t avgSt = st.effectUs[0] / std::max(st.runs[0], 1), avgMt = st.effectUs[1] / std::max(st.runs[1], 1);
  gLog.SetAttr(KM_ATTR_WHITE) << "Average ST cost:" << Ms(avgSt) << "ms\n"
                              << "Average MT cost:" << Ms(avgMt) << "ms\n"
                              << "MT speedup="
                              << TmpStrDoublePrec(double(avgSt) / double(std::max<int64_t>(avgMt, 1)), 2, false)
                              << "\n";
}
