/*
 * Checks how the physics world registers objects, undoes failed additions and gives pooled records
 * back. An object with kinetic properties gets an entry in a bucket chosen by its domain and
 * index, and the tests walk that bucket's chain directly to see what an addition or removal did.
 * The world and the pools are reached through shared instances, so pool checks compare counts
 * taken before and after an action. The last test is built only in debug builds and expects the
 * process to die.
 */
#include "PhysicsFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

using namespace phystest;

namespace {

// Counts matches instead of stopping at the first, because adding an object twice leaves two nodes
// with the same value in one chain.
int32_t Entries(const KmIntChainBucket& b, int32_t value)
{
  int32_t n = 0;
  for (const KmIntChainNode* node = b.head; node; node = node->next) n += node->value == value;
  return n;
}

// Domains are numbered from 1 but stored from 0: domain 4 and object 70 give
// domains[3].buckets[6]. Nothing is clamped here, so callers pass the domain the object really
// ends up in.
const KmIntChainBucket& BucketOf(PhysicsFixture& f, int32_t domain, int32_t oidx)
{
  return f.sp.domains[domain - 1].buckets[oidx % 64];
}

} // namespace

TEST(PhysicsWorld, BuiltWithItsDefaults)
{
  const KmPhysWorld& w = *gKmPhysWorld;
  EXPECT_EQ(w.btCache.EntryCount(), 2048);
  EXPECT_EQ(w.interactions.lastEditStampUs, ~uint64_t(0));
  EXPECT_TRUE(w.debugShowCDRepPerLevelColors);
  EXPECT_EQ(w.frameStepStats.entries[31].frameId, -1);
  bool found = false;
  for (const KmPhysSetting& s : KmPhysWorldSettings(*gKmPhysWorld))
    if (std::string(s.key) == "Phys/RigidBody/10cmSleepCf") found = *static_cast<float*>(s.value) == 5.0f;
  EXPECT_TRUE(found);
}

TEST(PhysicsWorld, AddAndRemoveObjects)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(2, 4);
  const int32_t sphere[4] = {100, 100, 100, 10};

  // No kinetic properties: cells only.
  _VmObj2_* plain = f.AddObject(sphere);
  EXPECT_EQ(KmPhysAddObject(&f.sp, plain->oidx, true, true), 0u);
  EXPECT_FALSE(f.world.IsActive());
  EXPECT_NE(plain->placedCells, nullptr);
  EXPECT_EQ(KmPhysAddObject(&f.sp, 999, true, true), 0xFFFFFFFFu);
  EXPECT_EQ(KmPhysRemoveObject(&f.sp, 999, true, true, true), -1);

  // Added twice, removed once; the domain clamped into [lo, hi].
  _VmObj2_* obj = f.AddObject(sphere);
  obj->kinetic = _KmPhysKineticProps::Alloc();
  obj->kinetic->domain = 9;
  EXPECT_EQ(KmPhysAddObject(&f.sp, obj->oidx, true, false), 0u);
  // The requested domain 9 lies above the fixture's upper bound of 4, so the entry is looked for
  // in domain 4.
  EXPECT_EQ(Entries(BucketOf(f, 4, obj->oidx), obj->oidx), 1);
  EXPECT_EQ(KmPhysAddObject(&f.sp, obj->oidx, true, false), 0u);
  EXPECT_EQ(Entries(BucketOf(f, 4, obj->oidx), obj->oidx), 2);
  EXPECT_TRUE(f.world.IsActive());
  auto* kinPool = TCont::Instance<_KmPhysKineticProps>();
  const uint32_t kinUsed = kinPool->GetNumUsed();
  // One call takes out one of the two entries, yet it already frees the kinetic properties. The
  // entry that stays behind therefore belongs to an object without them.
  EXPECT_EQ(KmPhysRemoveObject(&f.sp, obj->oidx, true, false, false), 0);
  EXPECT_EQ(Entries(BucketOf(f, 4, obj->oidx), obj->oidx), 1);
  EXPECT_EQ(obj->kinetic, nullptr);
  EXPECT_EQ(kinPool->GetNumUsed(), kinUsed - 1);

  // Removal frees the kinetic properties also without a bucket entry.
  _VmObj2_* loose = f.AddObject(sphere);
  loose->kinetic = _KmPhysKineticProps::Alloc();
  loose->kinetic->domain = 1; // below lo: looked for in domain 2
  EXPECT_EQ(KmPhysRemoveObject(&f.sp, loose->oidx, true, false, false), 0);
  EXPECT_EQ(loose->kinetic, nullptr);
  // The count is the same as after the first removal: loose took one record from the pool and its
  // removal gave that one back.
  EXPECT_EQ(kinPool->GetNumUsed(), kinUsed - 1);
}

TEST(PhysicsWorld, FailedPlacementRestoresTheBucket)
{
  PhysicsFixture f(1, 3);
  const int32_t inside[4] = {100, 100, 100, 10};
  _VmObj2_* other = f.AddObject(inside);
  other->kinetic = _KmPhysKineticProps::Alloc();
  // Objects 64 apart share a bucket: the undo must take out only the new entry.
  for (int i = 0; i < 63; ++i) f.AddObject(inside);
  ASSERT_EQ(KmPhysAddObject(&f.sp, other->oidx, true, false), 0u);
  const int32_t outside[4] = {-1000000, 0, 0, 10};
  _VmObj2_* obj = f.AddObject(outside);
  // The shared bucket depends on the fixture handing out consecutive indices. Without this check
  // the comparisons below could pass on a bucket that never held the other object.
  ASSERT_EQ(obj->oidx % 64, other->oidx % 64);
  obj->kinetic = _KmPhysKineticProps::Alloc();
  const KmIntChainBucket& b = BucketOf(f, 1, obj->oidx);
  // The bucket is held by reference, so b.head is read afresh after the failed call and compared
  // with this saved node. As other is its sole entry, head and tail must both end up at that node
  // again.
  const KmIntChainNode* head = b.head;
  EXPECT_NE(KmPhysAddObject(&f.sp, obj->oidx, true, true), 0u);
  EXPECT_EQ(b.head, head);
  EXPECT_EQ(b.tail, head);
  EXPECT_EQ(Entries(b, obj->oidx), 0);
}

TEST(PhysicsWorld, SceneResetTakesObjectsOutOfTheSimulation)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 2);
  const double p0[3] = {1, 1, 1}, p1[3] = {2, 1, 1};
  _VmObj2_* a = f.AddBody(p0, 1);
  _VmObj2_* b = f.AddBody(p0, 1);
  KmPhysAddObject(&f.sp, a->oidx, true, false); // a second entry
  ASSERT_NE(f.world.springs.AddSpring(a->oidx, b->oidx), nullptr);
  (void)p1;
  auto* kinPool = TCont::Instance<_KmPhysKineticProps>();
  const uint32_t before = kinPool->GetNumUsed();
  f.scene.Reset(false);
  EXPECT_FALSE(f.world.IsActive());
  // There are two bodies and so two property records. The second entry of a must not lead to a
  // second free, which would lower the count by three.
  EXPECT_EQ(kinPool->GetNumUsed(), before - 2);
  EXPECT_EQ(f.world.springs.Table().count, 0u);
  // The spring table was emptied by the reset, but without the log line for a removed spring.
  EXPECT_EQ(log.Count("Removing spring"), 0u);
}

TEST(PhysicsWorld, TableReleases)
{
  KmPhysWorld& w = *gKmPhysWorld;
  auto* carPool = TCont::Instance<_KmPhysCarProps>();
  const uint32_t cars = carPool->GetNumUsed();
  const int32_t slot = w.carProps.Alloc(true);
  // The record is put into the slot by hand, so the release has to free the wheel shape, the
  // pooled record and the slot itself.
  _KmPhysCarProps* car = carPool->Alloc();
  car->wheels[3].shape.Create(4, 4, true, nullptr);
  w.carProps.Set(slot, car);
  w.ReleaseCarProps(slot);
  EXPECT_FALSE(w.carProps.IsUsed(slot));
  EXPECT_EQ(carPool->GetNumUsed(), cars);
  w.ReleaseCarProps(slot); // a free slot: nothing

  auto* groupPool = TCont::Instance<_KmPhysJointGroup>();
  const uint32_t groups = groupPool->GetNumUsed();
  const int32_t g = w.jointGroups.AllocBy1024(true);
  auto* group = groupPool->Alloc();
  // Zeroing gives the release null pointers and zero counts whatever the pool node held before.
  // The cast to void* tells the compiler that the raw overwrite of a class object is intended.
  std::memset(static_cast<void*>(group), 0, sizeof *group);
  w.jointGroups.Set(g, group);
  w.ReleaseJointGroup(g);
  EXPECT_EQ(groupPool->GetNumUsed(), groups);
  EXPECT_EQ(w.jointGroups.count, 0u);
}

#ifndef NDEBUG
namespace {
// Runs as the class's step operation, that is, while the step is still walking the bucket holding
// ctx.objIdx, and removes exactly that entry.
uint32_t RemovingStep(_KmPhysStepCtx& ctx, uint64_t)
{
  KmPhysRemoveObject(ctx.simParams, ctx.objIdx, true, false, false);
  return 0;
}
} // namespace

// A step run whose operation takes its own object out of the walked bucket.
void RunRemovingStep()
{
  PhysicsFixture f(1, 1, 1, 1000);
  f.cls->stepOperation = &RemovingStep;
  const double p[3] = {1, 1, 1};
  f.AddBody(p, 1);
  KmPhysRunStep(1, 1000, 0);
}

TEST(PhysicsWorldDeathTest, StepOperationMustNotRemoveFromTheWalkedBucket)
{
  // The threadsafe style starts the test binary anew for the child process instead of only
  // forking, so threads already running in the parent do not disturb it. The expected text is
  // matched against what the child writes to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunRemovingStep(), "bucket being walked");
}
#endif
