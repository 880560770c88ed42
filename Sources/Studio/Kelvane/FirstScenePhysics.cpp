// The legacy physics hookup of the server's voxel world: the per-frame step timing and
// one physics step per fixed update, the motion of physics-driven legacy objects copied
// into the renderer entities that draw them, the terrain as a physics collidee, and the
// announcement of a loaded scene's vehicles.
#include "FrameGuards.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "game_core/KmProjCore.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "game_core/Vehicles/LegacyVehicleSetup.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysStep.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/TStopwatch.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace ke::studio {

namespace {

// The gen-colliders hint of the project core's physics settings (its two low bits are
// the timing mode).
constexpr uint32_t kGenCollidersFlag = 4u;

// The two stopwatches of the physics: the simulation clock, which the step advances, and
// the wall clock the step driver is timed by.
TStopwatch& SimulationWatch()
{
  // The function-local static is built on the first call and lives for the process, so its address
  // can be handed out, as BindLegacySimulationControls does.
  static TStopwatch watch;
  return watch;
}
TStopwatch& WallWatch()
{
  // Only the difference of two readings taken around a step measures its cost; the earlier reading
  // is also passed to the step itself.
  static TStopwatch watch;
  return watch;
}

// A step's length at the speed factor, truncated to whole microseconds. A speed that is
// not positive (or not a number) stands the clock instead of running it backwards.
int64_t ScaledStepUs(int64_t stepUs, float speed)
{
  // The product is taken in double because a float carries 24 significant bits, too few for a long
  // step in microseconds. A step of 16667 at speed 0.5 gives 8333.5, which the cast below cuts to
  // 8333.
  const double us = double(stepUs) * double(speed);
  // The test is written as a negation because each comparison with a NaN is false; us <= 0.0 would
  // let a NaN through to the cast.
  if (!(us > 0.0)) return 0;
  // Casting a double beyond the int64_t range is undefined behaviour, so huge products, infinity
  // included, are capped at 2^62 before the cast.
  return us < 0x1p62 ? int64_t(us) : int64_t(1) << 62;
}

// Each product is formed in double, so the squares of large floats do not overflow to infinity
// before Longer compares them.
double SquaredLength3(const float v[3]) { return double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]; }

// The longer of two triples; the later one when both are equally long.
const float* Longer(const float* first, const float* later)
{
  // The strict comparison sends ties to the later triple, and a NaN in either one as well. For
  // example {3,0,0} with 9 beats {0,2,2} with 8.
  return SquaredLength3(first) > SquaredLength3(later) ? first : later;
}

// Exact float comparison of n values; a NaN on either side counts as a change.
bool Differs(const float* a, const float* b, int n)
{
  // This is a comparison of values, not of bits: -0.0 equals 0.0, so a flipped sign on a zero is
  // no change.
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return true;
  return false;
}

const char* NameOf(const _VmObj2_* object)
{
  // The object itself must not be null; only a missing or empty name is replaced, so that a log
  // line still shows something in its place.
  const char* text = object->name.Text();
  return text && *text ? text : "?";
}

// The collidee refresh over a set of boxes. The collidee updater's volume refresh has no
// effect in this system; the calls are counted so that the hookup's use of it shows.
uint64_t gCollideeRefreshes = 0;
void KmUpdateCollideesInBoxes(_KmProjCore*, const IntBoxSetRecord&, int32_t, uint64_t, bool) { ++gCollideeRefreshes; }

// The driver fields of a terrain collidee hint, as the hookup writes and checks them.
enum : int32_t {
  // These are indexes into driverFields, whose entries are packed 64-bit words. Writer and checker
  // share them, so a changed packing has to be changed on both sides of
  // InitLegacyPhysicsSurfaceCollidees.
  kHintCollection = 0, // collection id | identifier << 32
  kHintLods = 1,       // the LOD byte pair
  kHintExponents = 2,  // three cell-size exponents, a byte each
  kHintCellSizes = 3,  // three cell sizes, 16 bits each
  kHintParamA = 4,
  kHintParamB = 5,
  kHintRange = 6, // low and high 32 bits
  kHintBudget = 7,
};

// The first physics material whose name contains the text, or -1.
int32_t FindPhysMaterial(const char* text)
{
  // Slots are tried in ascending order, so the lowest matching index wins. Slots that are not
  // valid and materials without a name are passed over. The match is a case-sensitive substring: a
  // material called "base/rock/default/normal" would satisfy "rock/default/normal".
  const KmSlotTable& table = gKmPhysWorld->materials;
  for (uint32_t i = 0; i < table.highWater; ++i) {
    if (!table.IsValid(int32_t(i))) continue;
    const auto* m = static_cast<const _KmPhysMaterial*>(table.At(int32_t(i)));
    const char* name = m ? m->name.Text() : nullptr;
    if (name && std::strstr(name, text)) return int32_t(i);
  }
  return -1;
}

} // namespace

// The world pointer is used here without a check, as it is in the step methods below, so the
// physics world has to exist before they are called.
bool VoxelFirstScene::LegacyPhysicsActive() { return gKmPhysWorld->IsActive(); }

// One record for the whole process, not one per scene: offsetUs collects what the steps add to the
// stopwatch, and lastReadUs is the stopwatch reading of the last free-running step.
VoxelFirstScene::LegacyPhysicsClock& VoxelFirstScene::LegacySimulationClock()
{
  static LegacyPhysicsClock clock;
  return clock;
}

int64_t VoxelFirstScene::ReadLegacySimulationClock()
{
  // The offset is what makes this clock differ from the stopwatch: a watch at 2,000,000 us with an
  // offset of 16,667 reads 2,016,667. Reading it changes nothing, so it may be called at any point
  // of a frame.
  return SimulationWatch().GetElapsedUs() + LegacySimulationClock().offsetUs;
}

uint64_t VoxelFirstScene::LegacyCollideeRefreshes() { return gCollideeRefreshes; }

void VoxelFirstScene::BindLegacySimulationControls(bool bind)
{
  // Earth's gravity until a script changes it; the record lives for the process.
  static KmPhysGravityRecord sGravity{{0.0f, -9.81f, 0.0f}, 9.81f};
  // The binding receives the address of this array, so it is static like the record it points to
  // and outlives the call.
  static KmPhysGravityRecord* const sRecords[] = {&sGravity};
  // Unbinding hands over a default-made binding, which carries none of the pointers set below.
  if (!bind) {
    KmBindPhysicsSimulation(KmPhysSimBinding{});
    return;
  }
  KmPhysSimBinding binding;
  binding.clocks = &SimulationWatch();
  binding.clockCount = 1;
  binding.clockId = 0;
  binding.dynamicProps = sRecords;
  binding.dynamicPropsCount = 1;
  binding.gravityId = 0;
  // This address lies inside the world object, so the world has to stay alive for as long as the
  // binding is in use.
  binding.activity = &gKmPhysWorld->simParams.catchUpLimitUs;
  KmBindPhysicsSimulation(binding);
}

namespace {

// A borrowed pointer, not an owner. The frame time source is a plain function and cannot carry a
// scene, so it finds its object here; the object must be uninstalled before it is destroyed.
const VPuzzleObject* gFrameTimeObject = nullptr;

// The newest ended frame of the renderer's timing ring, in seconds; -1 (the control's
// 0.03 s) while the ring holds none.
float NewestRendererFrameSeconds()
{
  const VPuzzleObject* o = gFrameTimeObject;
  // A frame counter of zero means no frame has ended yet, and subtracting one from it would pick
  // an unrelated slot.
  if (!o || o->rendererFrame == 0) return -1.0f;
  // The ring has 16 records and the mask wraps the index: with rendererFrame at 17 the newest
  // ended frame is 16, which sits in slot 0.
  const VPuzzleObject::FrameRecord& r = o->frameRecords[(o->rendererFrame - 1) & 15u];
  // A record without this flag bit, or one whose end lies before its start, gives the fallback
  // instead of a bogus or negative length.
  if (!(r.flags & 2u) || r.endUs < r.startUs) return -1.0f;
  // The stamps are subtracted as integers first and only the short difference becomes a float, so
  // large stamps cost no precision. A difference of 16,667 us gives 0.016667 s.
  return float(double(r.endUs - r.startUs) * 1e-6);
}

} // namespace

void VoxelFirstScene::InstallVehicleFrameTime(bool install)
{
  if (install) {
    // The object is stored before the source is registered, so the source finds it from its first
    // call on.
    gFrameTimeObject = voxelObject.get();
    _KmProjCore::_VehicleMan::SetFrameTimeSource(&NewestRendererFrameSeconds);
  } else if (gFrameTimeObject == voxelObject.get()) {
    // Only the scene whose object is installed takes the source away. If another scene has
    // installed itself since, this call leaves that one in place.
    gFrameTimeObject = nullptr;
    _KmProjCore::_VehicleMan::SetFrameTimeSource(nullptr);
  }
}

// ---- the step

void VoxelFirstScene::PrepareLegacyPhysicsFrame(uint64_t, int64_t, int64_t fixedStepUs)
{
  KmPhysWorld& world = *gKmPhysWorld;
  // The statistics are emptied before the early return, so a frame without a fixed step also
  // starts with none.
  world.frameStepStats.Empty();
  if (fixedStepUs < 1) return;
  _KmPhysSimParams& sp = world.simParams;
  // The lower bound of 1 keeps a zero or negative setting from reaching the division below.
  const int64_t maxStep = std::max<int64_t>(sp.maxBaseStepUs, 1);
  // The fixed step is cut into the fewest equal parts that do not exceed the longest base step.
  // With 16,667 us and a limit of 10,000 that is two parts of 8,333; the odd microsecond is
  // dropped by the integer division. Both inputs are at least 1, so the result is too.
  const int64_t stepUs = fixedStepUs / KmCeilDiv(fixedStepUs, maxStep);
  _KmProjCore* core = KmGetProjCore();
  // Only the two timing bits are replaced, by mode 2; the other flags, the gen-colliders hint
  // among them, stay. A value of 5 becomes 6.
  if (core) core->mPhysicsSettings.flags = (core->mPhysicsSettings.flags & ~3u) | 2u;
  sp.SetDomainStepLength(stepUs);
}

void VoxelFirstScene::KeepIdleLegacyPhysicsClock()
{
  // An empty world takes no step, so its clock would stand while the simulation clock runs
  // on; the first object would then be caught up on by the whole catch-up limit (half a
  // second of steps in one frame). Kept level, it starts from this frame.
  if (IsPhysicsSimulationPaused()) return;
  _KmPhysSimParams& sp = gKmPhysWorld->simParams;
  // Taking the larger value means the physics time can jump forward here but not back. Nothing
  // here tests that the world is empty: calling this for a world with moving objects would skip
  // the steps they are still owed.
  sp.physTimeUs = std::max(sp.physTimeUs, ReadLegacySimulationClock());
}

void VoxelFirstScene::DoLegacyPhysicsStep(uint64_t frame, int64_t, uint32_t, int64_t fixedStepUs)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.010, 1.0, 1.0, frame, "FirstScene::DoLegacyPhysicsStep");
  // The interaction list is cleared before the pause test below, so a paused frame does not keep
  // the interactions of the last step that ran.
  KmPhysWorld& world = *gKmPhysWorld;
  // Every step starts with an empty interaction list; the carve-op filter at its end runs
  // only while edit-op interactions wait.
  world.interactions.mInteractionArray.clear();
  // A paused simulation (the scene's pause service, IsPhysicsSimulationPaused) takes no
  // step: its clock stands and nothing moves.
  if (IsPhysicsSimulationPaused()) return;

  // The simulation clock: a fixed step advances it by its length times the scene's speed
  // service (GetPhysicsSimulationSpeed, the project core's factor); a free-running clock
  // runs at that factor too.
  LegacyPhysicsClock& clock = LegacySimulationClock();
  TStopwatch& watch = SimulationWatch();
  _KmProjCore* core = KmGetProjCore();
  // Without a project core the mode is 0 and the speed 1, so a call without a fixed step falls
  // through to the free-running clock at normal speed.
  const uint32_t mode = core ? core->mPhysicsSettings.flags & 3u : 0u;
  const float speed = core ? core->mPhysicsSettings.b : 1.0f;
  int64_t t = 0;
  if (fixedStepUs > 0) {
    // The fixed step wins over the timing mode. At speed 0.5 a step of 16,667 us moves the offset
    // by 8,333.
    clock.offsetUs += ScaledStepUs(fixedStepUs, speed);
    t = ReadLegacySimulationClock();
  } else if (mode == 2 && core) {
    // Mode 2 without a fixed step from the caller takes its step length from the core's own
    // settings.
    clock.offsetUs += ScaledStepUs(core->mPhysicsSettings.a, speed);
    t = ReadLegacySimulationClock();
  } else {
    const int64_t now = watch.GetElapsedUs();
    // The stopwatch has already advanced by the full elapsed time, so only the difference to the
    // scaled time goes into the offset. With 10,000 us elapsed at speed 0.5 the offset changes by
    // -5,000 and the clock gains 5,000. A negative lastReadUs marks that there is no earlier
    // reading to measure from.
    if (speed != 1.0f && clock.lastReadUs >= 0) {
      const int64_t elapsed = now - clock.lastReadUs;
      clock.offsetUs += int64_t(double(elapsed) * double(speed)) - elapsed;
    }
    // The reading is stored at normal speed as well, so that a later change of speed scales only
    // the time since the last step and not the whole past.
    clock.lastReadUs = now;
    t = now + clock.offsetUs;
  }

  // The record belongs to the application frame and its slot is the frame number modulo 16. The
  // time is cut to 32 bits of milliseconds, which wrap after about 49.7 days.
  if (voxelObject) voxelObject->frameRecords[Time::Get().mAppFrame & 15u].physTimeMs = uint32_t(t / 1000);

  TStopwatch& wall = WallWatch();
  const int64_t before = wall.GetElapsedUs();
  // The step gets the time to reach, not a length to advance by. Only the low 32 bits of the frame
  // number are passed on.
  KmPhysRunStep(uint32_t(frame), t, uint64_t(before));
  const int64_t after = wall.GetElapsedUs();
  // A running average that gives the newest step a tenth of the weight: at an average of 2 ms, one
  // step of 12 ms raises it to 3 ms, so a single spike hardly shows in the report.
  sLegacyStepTimeS = 0.9f * sLegacyStepTimeS + 0.1f * float(double(after - before) * 1e-6);

  const double now = ScopeTimeGuard::Now();
  // A negative report time stands for no report yet, so the first step reports at once and later
  // ones at most every 15 seconds.
  if (sLegacyStepReportTime < 0.0 || now - sLegacyStepReportTime >= 15.0) {
    sLegacyStepReportTime = now;
    const _KmVSegmBtCache& cache = world.btCache;
    // The lower bound of 1 makes an unused cache report 0% instead of dividing by zero; 90 hits
    // and 10 misses give 90%.
    const double hitPercent = double(cache.hits) / double(std::max<uint64_t>(1, cache.hits + cache.misses)) * 100.0;
    gLog.SetAttr(KM_ATTR_GREEN) << "Phys step takes " << TmpStrDoublePrec(double(sLegacyStepTimeS) * 1000.0, 2, false)
                                << "ms; Terrain BT cache writes/misses/collis/hits/hit%: "
                                << TmpStrUInt64(cache.stores, 0, '0', ',') << " / "
                                << TmpStrUInt64(cache.misses, 0, '0', ',') << " / "
                                << TmpStrUInt64(cache.overwrites, 0, '0', ',') << " / "
                                << TmpStrUInt64(cache.hits, 0, '0', ',') << " / "
                                << TmpStrDoublePrec(hitPercent, 1, false) << "\n";
    // The colour set for the message is put back by hand; each coloured message in these methods
    // does the same.
    gLog.SetAttr(KM_ATTR_GREY);
  }

  // This comes after the step, so that the filter works on the interactions the step has left in
  // the list. It takes the simulation time in seconds.
  if (!world.interactions.mEditOpInteractionArray.empty())
    world.interactions.FilterInteractionsForCarveOps(double(t) * 1e-6);
}

// ---- the entities' dynamics

void VoxelFirstScene::UpdateDynamicsInRendEntitiesOnServer(int64_t frameStart, int64_t streamNow,
                                                           int64_t fixedStepOffset, float timeScale)
{
  // The arguments are recorded before the scan, so they are kept even when no entity refers to a
  // legacy object.
  lastDynamicsHandOver = {frameStart, streamNow, fixedStepOffset, timeScale};
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const VmScene& scene = KmGetVmScene();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    const KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    if (!e) continue;
    // The id is narrowed to a signed value and a negative one means that the entity draws no
    // legacy object; an id of 0xFFFFFFFF becomes -1 and is skipped without a warning.
    const int32_t objectId = int32_t(e->mTransformRec.xf.id);
    if (objectId < 0) continue;
    if (scene.GetObject(objectId)) {
      UpdateDynamicsInRendEntityOnServer(objectId, int32_t(id), frameStart, streamNow, fixedStepOffset, timeScale);
      continue;
    }
    // The flag limits the warning to the first dangling reference found; later ones are skipped
    // silently, as a broken entity would otherwise fill the log each frame.
    if (!sLegacyEntityWarned) {
      sLegacyEntityWarned = true;
      gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: FirstScene::UpdateDynamicsInRendEntitiesOnServer: found renderer's entity #"
                                   << int32_t(id) << " referring an invalid legacy-scene object #" << objectId << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
  }
}

void VoxelFirstScene::UpdateDynamicsInRendEntityOnServer(int32_t objectId, int32_t entityId, int64_t frameStart,
                                                         int64_t streamNow, int64_t fixedStepOffset, float timeScale)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.001, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::UpdateDynamicsInRendEntityOnServer");
  // This counts entities handed in, not objects: the parts walked below a container do not raise
  // it.
  ++dynamicsEntityVisits;
  // A container's parts are walked over their joints; joints may form a cycle, so every
  // object is visited at most once per update.
  std::set<int32_t> visited;
  UpdateDynamicsOfObject(objectId, entityId, frameStart, streamNow, fixedStepOffset, timeScale, visited);
}

void VoxelFirstScene::UpdateDynamicsOfObject(int32_t objectId, int32_t entityId, int64_t frameStart, int64_t streamNow,
                                             int64_t fixedStepOffset, float timeScale, std::set<int32_t>& visited)
{
  // The insert reports false for an object that is already in the set, which ends the recursion on
  // a cycle of joints.
  if (!visited.insert(objectId).second) return;
  VmScene& scene = KmGetVmScene();
  _VmObj2_* object = scene.GetObject(objectId);
  if (!object) return;
  KmPhysWorld& world = *gKmPhysWorld;

  const _KmPhysKineticProps* kin = object->kinetic;
  // An object without kinetic data has no motion of its own to copy. Its parts are followed
  // instead, and they write to the same entity, because entityId is handed down unchanged.
  if (!kin) {
    // A container of joined parts: its parts' joints lead back to it.
    for (int32_t n = 0; n < 4; ++n) {
      // At most four joint groups are looked at, and the search stops at the first missing one; a
      // group whose slot is no longer valid is only skipped.
      const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(object, kKmPhysJointGroupTag, n);
      if (!p) break;
      const int32_t group = int32_t(p->id);
      if (!world.jointGroups.IsValid(group)) continue;
      const auto* g = static_cast<const _KmPhysJointGroup*>(world.jointGroups.At(group));
      for (const KmPhysJointChain* c = g ? g->joints : nullptr; c; c = c->next) {
        const _KmPhysJoint* j = c->value;
        // Only joints whose second object is this container count, and of those only the dummy and
        // fixed kinds. Parts held by other kinds of joint do not feed the container's entity.
        if (!j || j->obj2Idx != objectId || (j->kind != KM_JOINT_DUMMY && j->kind != KM_JOINT_FIXED)) continue;
        if (scene.GetObject(j->obj1Idx))
          UpdateDynamicsOfObject(j->obj1Idx, entityId, frameStart, streamNow, fixedStepOffset, timeScale, visited);
      }
    }
    return;
  }

  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  KERendVolume::_Entity* entity = renderer.GetEntity(entityId);
  KERendVolume::EntityMotion* motion = entity ? renderer.streaming.Motion(entityId) : nullptr;
  // An entity that is gone or has no motion record has nowhere to take the dynamics, so nothing is
  // written.
  if (!motion) return;
  using Record = KERendVolume::EntityDynamicsRecord;
  Record& d = motion->latest;
  // A copy, not a reference: the record is overwritten in place below, and the change test at the
  // end needs the old values.
  const Record before = d;

  const _KmPhysDynamicProps* dyn =
      object->dynPropsIdx != _VmObj2_::kNoDynProps ? world.GetDynamicProps(int32_t(object->dynPropsIdx)) : nullptr;
  // The flags are worked out in a local copy and stored in one assignment, so flag bits that are
  // not handled here keep their value.
  uint32_t flags = d.flags;
  if (dyn && dyn->hasOffset) {
    flags |= Record::kAboutCentreOfMass;
    std::memcpy(d.centreOfMass, dyn->comOffset, sizeof d.centreOfMass);
  } else {
    // The offset is zeroed together with its flag, so a centre of mass from an earlier update does
    // not linger in the record.
    flags &= ~Record::kAboutCentreOfMass;
    std::fill(d.centreOfMass, d.centreOfMass + 3, 0.0f);
  }
  // The kinetic data holds two linear and two angular velocities. The longer of each pair is taken
  // independently, so the two results may come from different halves.
  std::memcpy(d.velocity, Longer(kin->linVel, kin->linVel2), sizeof d.velocity);
  std::memcpy(d.angularVelocity, Longer(kin->angVel, kin->angVel2), sizeof d.angularVelocity);
  // The stamp is widened before it is scaled, so the microseconds do not overflow 32 bits: a stamp
  // of 1500 ms becomes 1,500,000.
  const int64_t stepUs = int64_t(kin->stampMs) * 1000;
  d.sampleTime = stepUs;
  d.latency = stepUs;
  d.serverB = frameStart;
  // The offset is brought back from scaled to real time, and the floor of 0.01 keeps a standing
  // time scale from dividing by zero. With an offset of 5,000, a scale of 0.5, a frame start of
  // 1,000,000 and a stream time of 1,000,400 the result is 10,000 + 400 = 10,400.
  d.serverClock = int64_t(double(fixedStepOffset) / double(std::max(timeScale, 0.01f))) - frameStart + streamNow;
  d.serverA = fixedStepOffset;
  d.receivedAt = int64_t(renderer.frameInfo.frameTime);
  const bool resting = kin->restingFlag != 0;
  // Only a resting object carries a weight; a moving one gets zero, so the value from its last
  // rest does not stay behind.
  d.weight = resting ? kin->restingFactor : 0.0f;
  flags = resting ? flags | Record::kPredicted : flags & ~Record::kPredicted;
  flags |= Record::kValid;
  d.flags = flags;
  // An object with a joint supplies its whole world matrix. Without one the pose is the identity
  // with the position in elements 12 to 14, so the object is drawn unrotated.
  if (object->joint) {
    std::memcpy(d.pose, object->joint->world, sizeof d.pose);
  } else {
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(d.pose, kIdentity, sizeof d.pose);
    for (int k = 0; k < 3; ++k) d.pose[12 + k] = float(object->pos[k]);
  }

  // Only what belongs to the object is compared. The server times and the receive time come from
  // the frame and would make each update look like a change.
  const bool changed = d.flags != before.flags || Differs(d.centreOfMass, before.centreOfMass, 3) ||
                       Differs(d.velocity, before.velocity, 3) || Differs(d.angularVelocity, before.angularVelocity, 3) ||
                       Differs(&d.weight, &before.weight, 1) || d.sampleTime != before.sampleTime ||
                       Differs(d.pose, before.pose, 8) || Vec4Differs(d.pose + 8, before.pose + 8) ||
                       Vec4Differs(d.pose + 12, before.pose + 12);
  // All 64 bits are set when a resting object differs from its last record. The kPredicted flag is
  // part of the comparison, so the update in which an object comes to rest sets the mask too;
  // changes of a moving object leave it alone here.
  if (changed && resting) entity->mDynamicsPendingMask = ~uint64_t(0);
}

// ---- the terrain as a collidee

void VoxelFirstScene::InitLegacyPhysicsSurfaceCollidees(int32_t minLevel)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 60.0, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::InitLegacyPhysicsSurfaceCollidees");
  _KmProjCore* core = KmGetProjCore();
  KmPhysSurfaceCollidees& collidees = gKmPhysWorld->collidees;
  // The hint is only reported here; it does not choose between the paths below.
  const bool genColliders = core && (core->mPhysicsSettings.flags & kGenCollidersFlag);
  gLog.SetAttr(KM_ATTR_YELLOW) << "FirstScene::InitLegacyPhysicsSurfaceCollidees: gen-colliders hint is set to "
                               << (genColliders ? "Yes" : "No") << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
  collidees.Clear();

  if (sLegacyCollideesInitialised) {
    gLog.SetAttr(KM_ATTR_YELLOW)
        << "FirstScene::InitLegacyPhysicsSurfaceCollidees: re-initializing terrain collidees (may be expensive)!\n";
    gLog.SetAttr(KM_ATTR_GREY);
    IntBoxSetRecord boxes;
    boxes.id = 0;
    // The box reaches from -33,554,432 to 33,554,432 on each axis, and each box of the set gets
    // the same extent.
    const int32_t half = int32_t(1) << 25;
    for (KmAabbI& box : boxes.boxes) box = KmAabbI{{-half, -half, -half}, {half, half, half}};
    KmUpdateCollideesInBoxes(core, boxes, 0, Time::Get().mAppFrame, false);
    return;
  }
  sLegacyCollideesInitialised = true;

  static constexpr const char* kMaterial = "rock/default/normal";
  if (collidees.collidees.empty()) {
    // A negative index means that no collidee was added, and the hint is then left unwritten.
    const int32_t index = collidees.Add();
    if (index >= 0) {
      KmPhysSurfaceCollidee& hint = collidees.collidees[size_t(index)];
      // A missing material gives -1, which the cast below turns into 0xFFFFFFFF in the hint.
      const int32_t material = FindPhysMaterial(kMaterial);
      KmPhysSurfaceCollidee::SetName(&hint, kMaterial, uint32_t(material));
      const _KmVPlotterHead* head = core && core->mHeads.mCount > 0 ? core->mHeads.mHeads[0] : nullptr;
      const uint64_t identifier = head ? uint64_t(uint32_t(head->mCollectionIndex)) : 0;
      // Without a head or any records the level is 0, and a negative difference is raised to 0. A
      // minimum level of 0 with a base level of 10 gives 3, stored in both low bytes as 0x0303.
      const int32_t lod = head && head->GetRecordCount() > 0 ? std::max(0, minLevel + 13 - head->mBaseLevel) : 0;
      hint.driverFields[kHintCollection] = 0 | identifier << 32;
      hint.driverFields[kHintLods] = uint64_t(uint8_t(lod)) | uint64_t(uint8_t(lod)) << 8;
      uint64_t exponents = 0, sizes = 0;
      for (int a = 0; a < 3; ++a) {
        // The bit width of 2 is 2, which the clamp leaves as it is. Each axis so gets exponent 2
        // and cell size 4, packed as 0x020202 and 0x000400040004.
        const int32_t e = std::clamp(int32_t(std::bit_width(2u)), 0, 2);
        exponents |= uint64_t(e) << (8 * a);
        sizes |= uint64_t(1u << e) << (16 * a);
      }
      hint.driverFields[kHintExponents] = exponents;
      hint.driverFields[kHintCellSizes] = sizes;
      hint.driverFields[kHintParamA] = 1;
      hint.driverFields[kHintParamB] = 2;
      hint.driverFields[kHintRange] = 2 | uint64_t(7) << 32;
      hint.driverFields[kHintBudget] = 1000;
    }
    gLog << "Generating volume collidees ..\n";
  } else {
    const KmPhysSurfaceCollidee& hint = collidees.collidees[0];
    // The cast drops the identifier in the upper 32 bits, so only the collection id is checked.
    if (uint32_t(hint.driverFields[kHintCollection]) != 0) {
      KE_LOG_WARN("Collection (ph) mismatch in collidee gen hint #0");
      gLog.SetAttr(KM_ATTR_YELLOW)
          << "Warning: FirstScene::InitLegacyPhysicsSurfaceCollidees: Collection (ph) mismatch in collidee gen hint #0\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    // The comparison is bounded by the size of the name field, so it does not read past a name
    // that fills it.
    if (std::strncmp(hint.name, kMaterial, sizeof hint.name) != 0) {
      KE_LOG_WARN("Material hint string error in hint #0");
      gLog.SetAttr(KM_ATTR_YELLOW)
          << "Warning: FirstScene::InitLegacyPhysicsSurfaceCollidees: Material hint string error in hint #0\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    gLog << "Updating volume collidees .. ";
  }
  const auto start = std::chrono::steady_clock::now();
  // Nothing is produced from voxel data here: the updater's refresh has no effect.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gLog.SetAttr(KM_ATTR_YELLOW) << "FirstScene::InitLegacyPhysicsSurfaceCollidees: UpdateVolume created cldees=" << 0
                               << " done in " << TmpStrScaled(seconds, 1, true, false, false) << "s\n";
  gLog.SetAttr(KM_ATTR_GREY);

  // This is reached on the first initialisation only, as the repeated one returns earlier. A
  // missing command line counts as the option being off.
  const int32_t wheelTracks = GetCommandLine() ? GetCommandLine()->GetOptionInt("enable-wheeltracks", 0) : 0;
  if (core) {
    if (wheelTracks != 0) {
      core->mOptionFlags |= 2u;
      gLog << "NOTE: FirstScene::InitLegacyPhysicsSurfaceCollidees: Wheeltracks enabled but NOT calculating surface "
              "layer - we're not using the surface layer anymore\n";
    } else {
      core->mOptionFlags &= ~2u;
    }
  }
}

// ---- the vehicles of a loaded scene

void VoxelFirstScene::AckSceneWithVehicles()
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  ArmFrameGuard(guard, sThrottle, 0.010, 1.0, 1.0, Time::Get().mAppFrame, "FirstScene::AckSceneWithVehicles");
  gLog << "FirstScene::AckSceneWithVehicles: Acking new scene with pre-created legacy vehicles\n";
  _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  VmScene& scene = KmGetVmScene();
  // The setup is given the addresses of the live object and volume tables, so what the creator
  // makes through it at the end appears in the scene itself.
  LegacyPhysics::DemoVehicleSetup setup(&scene.objects, &scene.volumes, gKmPhysWorld);
  const _KmProjCore::_VehicleMan& vehicles = core->mVehicles;
  // The count is taken before the creator runs, so vehicles that it makes at the end are not
  // announced by this loop.
  const int32_t count = vehicles.CountVehicles();
  for (int32_t slot = 0; slot < count; ++slot) {
    const int32_t vehicleId = vehicles.GetVehicleObjectId(slot);
    const _VmObj2_* vehicle = scene.GetObject(vehicleId);
    // A slot may name an object that is not in the scene; it is passed over without a report.
    if (!vehicle) continue;
    LegacyVehicleReport report;
    report.vehicle = vehicleId;
    auto announce = [&](const char* prefix, int32_t objectId, const _VmObj2_* object) {
      // Both the vehicle and its parts are logged in any case, but only those with a renderer
      // entity enter the report.
      const int32_t entity = FindRendEntityOfLegacyObject(objectId);
      gLog << prefix << NameOf(object);
      if (entity >= 0) {
        gLog << " added\n";
        report.parts.emplace_back(objectId, entity);
      } else {
        gLog << " doesn't have a renderable entity (not adding it)\n";
      }
    };
    announce("\nVehicle: ", vehicleId, vehicle);
    // The joint count is not known beforehand: the loop ends when GetJoint finds no further one.
    // The number in the log is the joint's index, so it has gaps where a part is missing from the
    // scene.
    for (int32_t i = 0;; ++i) {
      int32_t part = -1;
      if (!setup.GetJoint(vehicleId, i, -1, -1, ~0u, nullptr, nullptr, &part)) break;
      const _VmObj2_* object = scene.GetObject(part);
      if (!object) continue;
      const std::string prefix = "  part #" + std::to_string(i) + ": ";
      announce(prefix.c_str(), part, object);
    }
    // The report is a local of this iteration, so a listener that needs it after the call has to
    // copy it. It is sent even when no part has an entity.
    if (legacyVehicleListener) legacyVehicleListener->OnLegacyVehicle(report);
  }
  if (legacyVehicleCreator) legacyVehicleCreator->CreateLegacyVehicles(setup);
}

namespace {

using PresetFn = void (LegacyPhysics::DemoVehicleSetup::*)(const char*);

// The match is exact and case-sensitive. An unknown key gives a null member pointer, which must
// not be called; ParseRequests uses this to reject such entries.
PresetFn FindPreset(const std::string& preset)
{
  using S = LegacyPhysics::DemoVehicleSetup;
  static const std::pair<const char*, PresetFn> kPresets[] = {
      {"car", &S::CreateDemoCar},     {"van", &S::CreateDemoVan},     {"truck", &S::CreateDemoTruck},
      {"six-wheeler", &S::CreateDemoSixWheeler}, {"rover", &S::CreateDemoRover}, {"tank", &S::CreateDemoTank}};
  for (const auto& [key, fn] : kPresets)
    if (preset == key) return fn;
  return nullptr;
}

int32_t FindLegacyObjectByName(const VmScene& scene, const std::string& name)
{
  for (uint32_t i = 0; i < scene.objects.highWater; ++i) {
    const _VmObj2_* o = scene.GetObject(int32_t(i));
    // Unnamed objects are skipped because comparing a std::string with a null pointer is
    // undefined. With duplicate names the lowest id wins.
    if (o && o->name.Get() && name == o->name.Get()) return int32_t(i);
  }
  return -1;
}

} // namespace

std::vector<PresetVehicleCreator::Request> PresetVehicleCreator::ParseRequests(const std::string& text)
{
  std::vector<Request> out;
  size_t start = 0;
  // The bound includes the size itself; the last entry sets start to one past it, which ends the
  // loop. The text "car:A,,van:B" gives "car:A", an empty piece that is skipped, and "van:B".
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    const size_t colon = entry.find(':');
    Request r;
    // The split is at the first colon, so "car:my:name" leaves the name "my:name", which the next
    // test refuses for its second colon.
    if (colon != std::string::npos) r = {entry.substr(0, colon), entry.substr(colon + 1)};
    if (colon == std::string::npos || r.name.empty() || r.name.find(':') != std::string::npos) {
      KE_LOG_ERROR("PresetVehicleCreator::ParseRequests: not a preset:name entry ({})", entry);
      continue;
    }
    // Rejecting unknown presets here is what allows CreateLegacyVehicles to call the looked-up
    // function without a null test. An empty preset, as in ":A", also ends here.
    if (!FindPreset(r.preset)) {
      KE_LOG_ERROR("PresetVehicleCreator::ParseRequests: unknown vehicle preset ({})", r.preset);
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void PresetVehicleCreator::CreateLegacyVehicles(LegacyPhysics::DemoVehicleSetup& setup)
{
  _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  VmScene& scene = KmGetVmScene();
  _KmProjCore::_VehicleMan& vehicles = core->mVehicles;
  for (const Request& r : mRequests) {
    // A name that is already in the scene is left alone, so a repeated call, or the same name
    // requested twice, does not make a second vehicle.
    if (FindLegacyObjectByName(scene, r.name) >= 0) continue;
    // The count doubles as the index of the next slot, which relies on the used slots being packed
    // from zero. It is read before the preset runs.
    int32_t slot = vehicles.CountVehicles();
    if (slot >= _KmProjCore::_VehicleMan::kSlotCount) {
      KE_LOG_ERROR("PresetVehicleCreator::CreateLegacyVehicles: no free vehicle slot ({})", r.name);
      continue;
    }
    (setup.*FindPreset(r.preset))(r.name.c_str());
    // The preset functions return nothing, so the new hull is found by its name. The check above
    // showed the name to be unused, so a match can only be the new object.
    const int32_t hull = FindLegacyObjectByName(scene, r.name);
    if (hull < 0) {
      KE_LOG_ERROR("PresetVehicleCreator::CreateLegacyVehicles: the vehicle was not made ({})", r.name);
      continue;
    }
    // The slot is written only once the hull is known, so a failed creation does not leave an
    // invalid id behind here.
    vehicles.mSlots[slot].objectId = hull;
  }
}

int32_t VoxelFirstScene::FindRendEntityOfLegacyObject(int32_t objectId)
{
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const KmSlotTable& slots = renderer.EntityMan().slots;
  for (uint32_t id = 0; id < slots.highWater; ++id) {
    const KERendVolume::_Entity* e = renderer.GetEntity(int32_t(id));
    // If several entities draw the same object, the lowest entity id is returned. The scan runs
    // over the whole table for each call, which suits loading better than per-frame use.
    if (e && int32_t(e->mTransformRec.xf.id) == objectId) return int32_t(id);
  }
  return -1;
}

} // namespace ke::studio
