/*
 * Fires projectile explosions into a small voxel world and checks the crater, the chosen radius,
 * the counters and the log text. Crater builds a fresh World, sets the shared state behind
 * KmExplosion() and returns a coarse occupancy grid, so two runs can be compared as plain vectors.
 * That state outlives a test, so both tests choose the mode they need at the start and put
 * multiThreaded back to true at the end.
 */
#include "MatterFixture.h"

#include "game_core/Edit/KmClientInteract.h"
#include "game_core/Effects/KmEffectCache.h"

#include "km_t/TmpStr.h"

#include "Core/Thread/ThreadPool.h"

#include <vector>

namespace {

using namespace mtest;

// Both position fields get the same point. Collection 0 at LOD 0 is accepted by the world used
// here; the refusal test starts from this hit and spoils one field at a time.
KESceneIsect::_VolumeIsectInfo Hit(int x, int y, int z)
{
  KESceneIsect::_VolumeIsectInfo h;
  h.position = h.pos = V(x, y, z);
  h.collection_id = 0;
  h.lod_i = 0;
  return h;
}

// Takes one voxel per kEdge step in a fixed z, y, x order, so equal indices in two results mean
// the same place. A difference that falls between the sampled voxels goes unseen.
std::vector<bool> Occupancy(const _KmVPlotterHead& h)
{
  std::vector<bool> out;
  for (int z = 0; z < 512; z += kEdge)
    for (int y = 0; y < 64; y += kEdge)
      for (int x = 0; x < 512; x += kEdge) out.push_back(IsSet(h, V(x, y, z)));
  return out;
}

// One explosion on a fresh slab in the given mode; the event counter is put
// back first so that both modes use the same noise rotation.
std::vector<bool> Crater(bool multiThreaded, int64_t& removed)
{
  // The world lives for this call only, and its end is what releases the effect caches.
  // KmExplosionHasCaches() must therefore be asked before the return here, and again by the caller
  // afterwards.
  World w(true, false);
  KmExplosionState& st = KmExplosion();
  st.multiThreaded = multiThreaded;
  st.eventCounter = 0;
  ClientInteractEventExec exec;
  exec.world = w.core.get();
  exec.ProjectileExplosionEvent(Hit(256, 64, 256), {10, 200}, {0.5f, 0.4f, 0.3f}, 1);
  removed = st.lastRemoved;
  EXPECT_EQ(st.lastRadius, 200);
  // With the centre at (256, 64, 256) and radius 200, this voxel is 8 away and goes, while the one
  // at z = 16 is 240 away and stays.
  EXPECT_FALSE(IsSet(w.T(), V(256, 56, 256))) << "the inner sphere is removed";
  EXPECT_TRUE(IsSet(w.T(), V(256, 56, 16)));
  EXPECT_TRUE(KmExplosionHasCaches());
  return Occupancy(w.T());
}

TEST(ProjectileExplosion, SingleAndMultiThreadedCratersAgree)
{
  ke::FramePool frame(false);
  // The pool is a local, so the global pointer is cleared again before Stop and before the pool
  // goes out of scope.
  ke::SetAppFramePool(&frame);
  KmExplosionState& st = KmExplosion();
  // The run counters keep growing over the process, so the test compares differences and not
  // absolute values.
  const int32_t runs[2] = {st.runs[0], st.runs[1]};
  kmtest::GLogCapture log;
  int64_t removedSt = 0, removedMt = 0;
  const std::vector<bool> a = Crater(false, removedSt);
  EXPECT_FALSE(KmExplosionHasCaches()) << "the world's end releases the caches";
  const std::vector<bool> b = Crater(true, removedMt);
  ke::SetAppFramePool(nullptr);
  frame.Stop(false);
  EXPECT_GT(removedSt, 0);
  EXPECT_EQ(removedSt, removedMt);
  EXPECT_EQ(a, b);
  EXPECT_EQ(st.runs[0], runs[0] + 1);
  EXPECT_EQ(st.runs[1], runs[1] + 1);
  EXPECT_EQ(log.Count("Effect total cost benchmark (single-threaded):"), 1u);
  EXPECT_EQ(log.Count("Effect total cost benchmark (multi-threaded):"), 1u);
  // This line is written by both runs, whichever mode they use.
  EXPECT_EQ(log.Count("MT speedup="), 2u);
  EXPECT_NE(log.Text().find("100.0% of max"), std::string::npos);
  EXPECT_NE(log.Text().find("Removed " + std::string(TmpStrInt64(removedSt, 0, '0', ',')) + " voxels"),
            std::string::npos);
  st.multiThreaded = true;
}

TEST(ProjectileExplosion, RadiusSearchAndRefusals)
{
  World w(true, false);
  ClientInteractEventExec exec;
  exec.world = w.core.get();
  KmExplosionState& st = KmExplosion();
  st.multiThreaded = false;
  kmtest::GLogCapture log;
  // Below one voxel, a bad collection or LOD: nothing, silently.
  exec.ProjectileExplosionEvent(Hit(256, 64, 256), {2, 7}, {1, 1, 1}, 1);
  KESceneIsect::_VolumeIsectInfo bad = Hit(256, 64, 256);
  bad.collection_id = 3;
  exec.ProjectileExplosionEvent(bad, {10, 100}, {1, 1, 1}, 1);
  bad = Hit(256, 64, 256);
  bad.lod_i = 9;
  exec.ProjectileExplosionEvent(bad, {10, 100}, {1, 1, 1}, 1);
  // Checked before the explosions below add their own text to the same capture.
  EXPECT_EQ(log.Text(), "");

  // Too large for 512 caches: the radius shrinks along the curve, staying above the minimum.
  exec.ProjectileExplosionEvent(Hit(256, 64, 256), {1000, 60000}, {1, 1, 1}, 1);
  EXPECT_LT(st.lastRadius, 60000);
  EXPECT_GE(st.lastRadius, 1000);
  EXPECT_LE(st.lastCaches, 512);
  // Rebuilds the cube around the hit at the radius that was finally chosen, to show that its
  // layout really fits the limit of 512 caches.
  const Box3<int> box = KmBoxIMake(256 - st.lastRadius, 64 - st.lastRadius, 256 - st.lastRadius, 256 + st.lastRadius,
                                   64 + st.lastRadius, 256 + st.lastRadius);
  EXPECT_TRUE(EffectCache<64>::MakeLayout(3, box, {0, 0, 0}, false).Accepts(512));

  // Nothing fits: the warning names the counts of the minimum's layout.
  const std::vector<bool> before = Occupancy(w.T());
  // Even the minimum radius of 70000 is too large, so the event gives up; comparing the grids
  // shows that a refused explosion leaves the sampled terrain unchanged.
  exec.ProjectileExplosionEvent(Hit(256, 64, 256), {70000, 80000}, {1, 1, 1}, 1);
  EXPECT_NE(log.Text().find("Warning: DemoExecuteProjectileExplosionEvent: Failed to set up effect-cache layout for "
                            "the current edit (caches=-1,-1,-1).\n"),
            std::string::npos)
    << log.Text();
  EXPECT_EQ(Occupancy(w.T()), before);
  st.multiThreaded = true;
}

} // namespace
