/*
 * Keeps the single physics world in static storage and moves scene objects in and out of the step
 * domains' buckets. KmPhysAddObject links an object's index into the bucket that its kinetic
 * record's domain selects, and KmPhysRemoveObject finds the bucket again by the same lookup, so
 * that domain must stay the same in between. The constructor registers a hook with the scene that
 * empties the buckets ahead of a scene reset, and the destructor withdraws it. Teardown walks the
 * record tables and passes their records to callbacks that return them to the pool of their type.
 */
#include "KmPhysWorld.h"

#include "kmLegacyScene/VmScene.h"

#include "km_t/KmTime.h"

#include <cassert>

namespace {

// The world lives in static storage, built by the first static initialiser
// that needs it and destroyed at exit; the pointer itself is fixed at load.
alignas(KmPhysWorld) unsigned char gWorldStorage[sizeof(KmPhysWorld)];

struct WorldLifetime
{
  WorldLifetime() { new (gWorldStorage) KmPhysWorld(); }
  // The storage is a plain byte array, so the destructor has to be called by hand.
  ~WorldLifetime() { reinterpret_cast<KmPhysWorld*>(gWorldStorage)->~KmPhysWorld(); }
};
WorldLifetime gWorldLifetime;

template <typename T>
void GiveRecord(void* record)
{
  // Without a pool instance the record is left as it is.
  if (auto* pool = TCont::Instance<T>()) pool->Free(static_cast<T*>(record));
}

void ReleaseCarRecord(void* r)
{
  auto* car = static_cast<_KmPhysCarProps*>(r);
  // All 16 wheels are emptied, whatever wheelCount says, and before the record goes back: from
  // then on the pool's link lies over its first fields.
  for (_KmPhysWheelProps& w : car->wheels) w.shape.Create(0, 0, true, nullptr);
  GiveRecord<_KmPhysCarProps>(r);
}

// The group's joints with their data and chain nodes, then the group.
void ReleaseJointGroupRecord(void* r)
{
  _KmPhysJointGroup::Release(static_cast<_KmPhysJointGroup*>(r), true);
}

// The scene's reset frees objects whose indices new objects reuse: before it
// runs, every simulated object leaves its domain and drops its springs, and
// no bucket entry is left behind.
void BeforeSceneReset(VmScene& scene, void* user)
{
  auto* world = static_cast<KmPhysWorld*>(user);
  for (int32_t i = int32_t(scene.objects.highWater) - 1; i >= 0; --i) {
    const _VmObj2_* obj = scene.GetObject(i);
    // An object with the flag but no kinetic record just loses its springs. Cell membership is
    // left alone here.
    if (obj && (obj->kinetic || (obj->flags & _VmObj2_::kSimulatedFlag)))
      KmPhysRemoveObject(&world->simParams, i, true, false, true);
  }
  // Catches entries the loop above cannot reach, such as an index whose object is gone or has lost
  // its kinetic record.
  for (_KmPhysStepDomain& d : world->simParams.domains)
    for (KmIntChainBucket& b : d.buckets) KmIntChain::FreeAll(b);
}

} // namespace

KmPhysWorld* const gKmPhysWorld = reinterpret_cast<KmPhysWorld*>(gWorldStorage);

namespace {
KmPhysClockFn gClock = nullptr;
}

double KmPhysNowS()
{
  // The start-up clock counts nanoseconds: 2500000000 becomes 2.5.
  return gClock ? gClock() : double(TimeNowNs()) / 1e9;
}

void KmPhysSetClock(KmPhysClockFn clock)
{
  gClock = clock;
}

void KmPhysFrameStepStats::Empty()
{
  for (Entry& e : entries) e = Entry{-1, -1, 0, 0};
  count = 0;
}

void KmPhysFrameStepStats::Append(int64_t frameId, int64_t elapsedUs, uint64_t objects, uint64_t sleeping)
{
  // When full, the newest entry is dropped, not the oldest: a 33rd call changes nothing until
  // Empty runs.
  if (count >= kEntries) return;
  entries[count++] = Entry{frameId, elapsedUs, objects, sleeping};
}

KmPhysWorld::KmPhysWorld()
{
  // The catch-up limit and the domain range are ours: nothing else sets them.
  simParams.lo = simParams.refDomain = 1;
  simParams.hi = 10;
  // Half a second. The driver steps only while this is positive.
  simParams.catchUpLimitUs = 500000;
  simParams.nextDomain = simParams.lo;
  btCache.Reset(131072);
  KmGetVmScene().SetPreResetHook(&BeforeSceneReset, this);
}

KmPhysWorld::~KmPhysWorld()
{
  VmScene& scene = KmGetVmScene();
  // Withdraws the hook only if it still carries this world, so another user's hook survives. Left
  // registered, ours would be called with a destroyed world.
  if (scene.PreResetUser() == this) scene.SetPreResetHook(nullptr, nullptr);
  // Reverse member order.
  debugShapes.clear();
  interactions.mInteractionArray.clear();
  interactions.mEditOpInteractionArray.clear();
  btCache.Reset(0);
  for (_KmPhysStepDomain& d : simParams.domains)
    for (KmIntChainBucket& b : d.buckets) KmIntChain::FreeAll(b);
  springs.Clear();
  // Car records go before the joint groups because their pivots hold pointers to joints.
  ReleaseTable(carProps, &ReleaseCarRecord);
  ReleaseTable(jointGroups, &ReleaseJointGroupRecord);
  ReleaseTable(dynamicProps, [](void* r) { GiveRecord<_KmPhysDynamicProps>(r); });
  cdMatrix.Create(0, 0, true, nullptr);
  ReleaseTable(cdClasses, [](void* r) {
    // The name is released while the record is still ours; after GiveRecord it belongs to the
    // pool.
    static_cast<_KmPhysCDClass*>(r)->name.Release();
    GiveRecord<_KmPhysCDClass>(r);
  });
  ReleaseTable(classes, [](void* r) {
    static_cast<_KmPhysClass*>(r)->name.Release();
    GiveRecord<_KmPhysClass>(r);
  });
  ReleaseTable(materials, [](void* r) {
    static_cast<_KmPhysMaterial*>(r)->name.Release();
    GiveRecord<_KmPhysMaterial>(r);
  });
}

// The callback must release the record alone and leave the slot to this loop. Used slots may hold
// a null record and are then just passed over.
void KmPhysWorld::ReleaseTable(KmSlotTable& table, void (*release)(void* record))
{
  for (int32_t i = int32_t(table.highWater) - 1; i >= 0; --i) {
    if (!table.IsUsed(i)) continue;
    if (void* record = table.At(i)) release(record);
    // Keeps the table from pointing at a record that is already back in its pool.
    table.Set(i, nullptr);
  }
  table.Clear();
}

void KmPhysWorld::ReleaseCarProps(int32_t idx)
{
  KmPhysReleaseCarProps(carProps, idx);
}

void KmPhysWorld::ReleaseJointGroup(int32_t idx)
{
  // Makes a second release of the same index harmless.
  if (!jointGroups.IsUsed(idx)) return;
  if (void* r = jointGroups.At(idx)) ReleaseJointGroupRecord(r);
  jointGroups.Free(idx);
}

bool KmPhysWorld::IsActive() const
{
  for (const _KmPhysStepDomain& d : simParams.domains)
    for (const KmIntChainBucket& b : d.buckets)
      if (b.head) return true;
  return false;
}

uint32_t KmPhysAddObject(_KmPhysSimParams* sp, int32_t objIdx, bool enterDomain, bool enterCells)
{
  VmScene& scene = KmGetVmScene();
  _VmObj2_* obj = scene.GetObject(objIdx);
  if (!obj) return 0xFFFFFFFFu;
  KmIntChainBucket* bucket = nullptr;
  if (enterDomain && obj->kinetic) {
    // The record keeps its domain; the bucket is that of the clamped one,
    // where removal looks too.
    KmIntChainBucket& b = sp->Domain(obj->kinetic->domain).BucketOf(objIdx);
    // Remembered only when Add reports success, so that a failed cell placement undoes just what
    // this call linked.
    if (KmIntChain::Add(b, objIdx)) bucket = &b;
  }
  if (!enterCells) return 0;
  const int32_t r = _VmObj2_::UpdateCell(scene.root, obj, false);
  if (r == 0) return 0;
  if (bucket) KmIntChain::Remove(*bucket, objIdx);
  // A code of -1 comes out as 0xFFFFFFFF, the same value as for an index without an object.
  return uint32_t(r);
}

int32_t KmPhysRemoveObject(_KmPhysSimParams* sp, int32_t objIdx, bool leaveDomain, bool leaveCells, bool dropSprings)
{
  VmScene& scene = KmGetVmScene();
  _VmObj2_* obj = scene.GetObject(objIdx);
  if (!obj) return -1;
  if (leaveDomain && obj->kinetic) {
    // The bucket is found through kinetic->domain, so this lookup has to come before the record is
    // released.
    KmIntChainBucket& b = sp->Domain(obj->kinetic->domain).BucketOf(objIdx);
    assert(&b != gKmPhysWorld->walkedBucket && "a step operation removed an object from the bucket being walked");
    KmIntChain::Remove(b, objIdx);
    _KmPhysKineticProps::Release(obj->kinetic, true);
    // A later call then skips this branch instead of releasing the record twice.
    obj->kinetic = nullptr;
  }
  if (dropSprings) gKmPhysWorld->springs.RemoveAllSprings(objIdx);
  if (leaveCells) return _VmObj2_::RemoveFromCells(scene.root, obj, obj->pos, false);
  return 0;
}

// The entries point straight into w and are usable only while it lives. Building the list writes
// no setting; the defaults repeat the members' initial values and must be changed together with
// them. A kBool value points at a one-byte field, either bool or uint8_t, with its default given
// as 0 or 1 in a float.
std::vector<KmPhysSetting> KmPhysWorldSettings(KmPhysWorld& w)
{
  using K = KmPhysSetting;
  _KmPhysSimParams& p = w.simParams;
  KmPhysExecuteStep::Interactions& i = w.interactions;
  return {
      {"Phys/VehiclePhys/TireSlidingFrictionCf", K::kF32, &p.tireSlidingFrictionCf, 1.4f},
      {"Phys/VehiclePhys/WheelTracksDepthCf", K::kF32, &p.wheelTracksDepthCf, 1.0f},
      {"Dev/Phys/mAcquireDragAndDropVelocityCf", K::kF32, &p.acquireDragAndDropVelocityCf, 0.0f},
      {"Phys/RigidBody/10cmSleepCf", K::kF32, &p.sleepCf10cm, 5.0f},
      {"Phys/RigidBody/1mSleepCf", K::kF32, &p.sleepCf1m, 1.0f},
      {"Phys/RigidBody/10mSleepCf", K::kF32, &p.sleepCf10m, 1.0f},
      {"Phys/RigidBody/MinVxSzToInclude", K::kF32, &p.minVxSzToInclude, 0.32f},
      {"Phys/RigidBody/ShrinkageEffort", K::kF32, &p.shrinkageEffort, 0.41f},
      {"Phys/CD/CarveDYCoeff", K::kF32, &i.mPhysImpulseCarveDepthCf, 1.0f},
      {"Phys/CD/10cmCarveDy", K::kF32, &i.carveDy10cm, 0.0f},
      {"Phys/CD/1mCarveDy", K::kF32, &i.carveDy1m, 0.0f},
      {"Phys/CD/10mCarveDy", K::kF32, &i.carveDy10m, 0.0f},
      {"Phys/CD/10cmCarveFreq", K::kF32, &i.carveFreq10cm, 20.0f},
      {"Phys/CD/1mCarveFreq", K::kF32, &i.carveFreq1m, 20.0f},
      {"Phys/CD/10mCarveFreq", K::kF32, &i.carveFreq10m, 20.0f},
      {"Phys/CD/CarveFreq", K::kF32, &i.carveFreq, 30.0f},
      {"Phys/CD/CarveByVehicles", K::kBool, &i.carveByVehicles, 0.0f},
      {"Dev/Phys/InteractionDebugPrints", K::kBool, &i.debugPrints, 0.0f},
      {"Dev/Phys/InteractionDebugLogs", K::kBool, &i.debugLogs, 0.0f},
      {"Dev/Phys/mDebugShowCDRepTermOnlyx", K::kBool, &w.debugShowCDRepTermOnly, 0.0f},
      {"Dev/Phys/mDebugShowCDYOffsMx", K::kF32, &w.debugShowCDYOffsM, 0.0f},
      {"Dev/Phys/mDebugShowCDYOffsPerLevelM", K::kF32, &w.debugShowCDYOffsPerLevelM, 0.0f},
      {"Dev/Phys/mDebugShowCDRepPerLevelColors", K::kBool, &w.debugShowCDRepPerLevelColors, 1.0f},
      {"Dev/Phys/mDebugShowCldeeCDRep", K::kBool, &w.debugShowCldeeCDRep, 0.0f},
  };
}
