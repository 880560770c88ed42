// The legacy layer of a server's voxel world on the Null backend: the physics step timing
// and its clock, the entities' dynamics from kinetic records (a joint cycle among them),
// the terrain collidee set-up, the vehicle announcement, and the vehicle control: keys,
// binding, rotation, detaching, the automatic drive, the selection flash, the follow
// camera and the control records a hostile client may send.
#include "VoxelWorldFixture.h"

#include "Studio/Kelvane/FirstSceneLegacy.h"
#include "Studio/Kelvane/FirstSceneLegacyObjects.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"
#include "Core/Math/Frustum.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "Core/Script/FrameTime.h"
#include "game_core/KmProjCore.h"
#include "game_core/Vehicles/KmPhysSimControls.h"
#include "game_core/Vehicles/LegacyVehicleSetup.h"
#include "game_core/Streaming/kmStreaming.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using KERendVolume::KevvRenderer;
using Man = _KmProjCore::_VehicleMan;
// Scene units per metre. Object boxes, matrices and entity transforms are in these units, while
// AddBody and the studio camera take metres, so expected values are multiplied by it where the two
// meet.
constexpr float kM = 8192.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The renderer's debug lines, with their colours.
class LineSink : public KERendVolume::_KEVVRenderer::_DebugDraw
{
public:
  // Holds copies, because the arrays behind AddLine's pointers need not outlive the call.
  struct Line
  {
    float from[3], to[3], colour[4];
    uint32_t lifetime;
  };
  // Records the ends, the colour and the lifetime; the two unnamed arguments are not kept, so no
  // test can check them.
  void AddLine(const float from[3], const float to[3], const float colour[4], const float*, float,
               uint32_t lifetime) override
  {
    Line l{};
    std::memcpy(l.from, from, sizeof l.from);
    std::memcpy(l.to, to, sizeof l.to);
    std::memcpy(l.colour, colour, sizeof l.colour);
    l.lifetime = lifetime;
    lines->push_back(l);
  }
  // Points at the fixture's vector and has to be set before the first line is drawn. The renderer
  // takes ownership of the sink, so the lines live outside it, where the tests can read and clear
  // them.
  std::vector<Line>* lines = nullptr;
};

// Runs a server world over a physics fixture and hands the tests the project core, the stream and
// the renderer behind it. Those three belong to the process and outlive a test, so SetUp and
// TearDown both clear the vehicles and the mode bits.
class LegacyLayerTest : public test::VoxelWorldFixture
{
protected:
  // The camera callbacks go into mSetup before Make builds the scene. The physics fixture and the
  // core's reset come after it, so that each test starts with no vehicles and mode bits of 0.
  void SetUp() override
  {
    test::VoxelWorldFixture::SetUp();
    mSetup.getStudioCamera = [this](CameraState& out) {
      out = camera;
      return true;
    };
    // Counts the calls as well as storing the camera, so that a test can tell a camera that was
    // not moved from one that was set to the same place.
    mSetup.setStudioCamera = [this](const CameraState& c) {
      camera = c;
      ++cameraMoves;
    };
    Make(false);
    physics = std::make_unique<phystest::PhysicsFixture>(1, 4, 1, 1000);
    // Works on tables inside the physics fixture through pointers, so it must be destroyed before
    // the fixture is.
    setup = std::make_unique<LegacyPhysics::DemoVehicleSetup>(&physics->scene.objects, &physics->scene.volumes,
                                                              &physics->world);
    core = KmGetProjCore();
    core->mVehicles.Reset();
    // Frames of earlier tests prepared the physics (mode 2) while it was enabled.
    core->mPhysicsSettings.flags &= ~3u;
    // Holds the stream's clock still at 1000000 us, that is 1000 ms, so that ages measured against
    // it come out the same on every run.
    stream().mNowOverride = 1000000;
    // A negative time stands for no report yet: the first step of a test reports at once, whatever
    // an earlier test did.
    VoxelFirstScene::sLegacyStepReportTime = -1.0;
    auto sink = std::make_unique<LineSink>();
    sink->lines = &lines;
    KevvRenderer().SetDebugDraw(std::move(sink));
  }
  // Takes things down from the users to the used: the renderer's sink, the process-wide state, the
  // scene's objects, then the records they referred to, the set-up object, the physics, and last
  // the world itself.
  void TearDown() override
  {
    // The sink writes into this fixture's vector, so the renderer has to let go of it before the
    // fixture is gone.
    KevvRenderer().SetDebugDraw(nullptr);
    stream().mNowOverride = -1;
    stream().mClientLists.Reset();
    core->mVehicles.Reset();
    core->mPhysicsSettings.flags &= ~3u;
    KmPhysWorld& world = physics->world;
    physics->scene.Reset(true);
    // Car properties and joint groups are stored in the physics world, not in the scene just
    // reset, so they are released here, each index below the high-water mark in turn.
    for (uint32_t i = 0; i < world.carProps.highWater; ++i) world.ReleaseCarProps(int32_t(i));
    for (uint32_t i = 0; i < world.jointGroups.highWater; ++i) world.ReleaseJointGroup(int32_t(i));
    setup.reset();
    physics.reset();
    test::VoxelWorldFixture::TearDown();
  }

  static kmstreaming::_KmStreaming& stream() { return kmstreaming::KmGetStreaming(); }
  VoxelFirstScene& world() { return *mScene; }

  // Returns the lowest id whose object has this name, or -1. Empty slots and objects without a
  // name are passed over, since comparing with a null name would be undefined.
  int32_t FindByName(const std::string& name) const
  {
    for (uint32_t i = 0; i < physics->scene.objects.highWater; ++i) {
      const _VmObj2_* o = physics->scene.GetObject(int32_t(i));
      if (o && o->name.Get() && name == o->name.Get()) return int32_t(i);
    }
    return -1;
  }
  // A demo car in the next vehicle slot, with a renderer entity that draws its hull.
  int32_t AddCar(const std::string& name, bool withEntity = true)
  {
    setup->CreateDemoCar(name.c_str());
    const int32_t id = FindByName(name);
    EXPECT_GE(id, 0);
    // The count serves as the index of the next slot, so the first car goes into slot 0, the
    // second into 1. It holds only while the used slots have no gap.
    const int32_t slot = core->mVehicles.CountVehicles();
    core->mVehicles.mSlots[slot].objectId = id;
    if (withEntity) {
      // Drawn: a voxel body and an entity.
      voxelBodies.push_back(std::make_unique<_KmLegacyObjExtension>(
          _KmLegacyObjExtension{_KmLegacyObjExtension::kVoxelVolumeTag, this, nullptr}));
      // The object gets a plain pointer; voxelBodies owns the extension and outlives the scene's
      // reset in TearDown.
      physics->scene.GetObject(id)->extensions = voxelBodies.back().get();
      EntityFor(id);
    }
    return id;
  }
  // Ties a new entity to an object by writing the object's id into the transform record. The id is
  // not checked here, which lets a test name an object that does not exist.
  int32_t EntityFor(int32_t objectId)
  {
    KERendVolume::_KEVVRenderer& r = KevvRenderer();
    const int32_t source = r.AllocSource();
    r.SetSource(source, 0, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
    const int32_t entity = r.CreateEntity(source, 20);
    r.GetEntity(entity)->mTransformRec.xf.id = uint32_t(objectId);
    // Starts from an empty motion record, as updates are compared with the last one stored and a
    // leftover could hide a change.
    r.streaming.Motion(entity)->Reset();
    return entity;
  }
  // Makes the client known to the stream as connected.
  void Connect(int32_t client, uint64_t gid)
  {
    // gids and ctx are parallel arrays: the entries at one index describe one client, so both are
    // written before the count goes up.
    auto& list = stream().mClientLists.connected;
    list.gids[list.count] = gid;
    list.ctx[list.count] = client;
    ++list.count;
  }
  // No history is stored, so the keys count as pressed as well as held until StoreHistory is
  // called.
  static LegacyUserControl Keys(std::initializer_list<uint32_t> held)
  {
    LegacyUserControl c;
    for (uint32_t k : held) c.SetKey(k, true);
    return c;
  }

  std::unique_ptr<phystest::PhysicsFixture> physics;
  std::unique_ptr<LegacyPhysics::DemoVehicleSetup> setup;
  // Not owned: this is the process's project core, and whatever a test changes in it stays changed
  // unless it is put back.
  _KmProjCore* core = nullptr;
  CameraState camera;
  int cameraMoves = 0;
  std::vector<LineSink::Line> lines;
  std::vector<std::unique_ptr<_KmLegacyObjExtension>> voxelBodies;
};

// ---- the step

TEST_F(LegacyLayerTest, FrameStepLengthSplitsTheFixedStepIntoEqualSteps)
{
  _KmPhysSimParams& sp = physics->world.simParams;
  const int64_t maxBefore = sp.maxBaseStepUs;
  sp.maxBaseStepUs = 10000;
  struct Case
  {
    // With the limit of 10000 us, 25000 needs three steps of 25000 / 3 = 8333, truncated, and
    // 10000 fits into one. A negative length still selects mode 2 and takes the limit as its step;
    // 0 selects mode 0.
    int64_t fixedUs;
    int32_t wantStepUs; // of the base domain
    uint32_t wantMode;
  } cases[] = {{0, 1000, 0}, {25000, 8333, 2}, {10000, 10000, 2}, {-5, 10000, 2}};
  for (const Case& c : cases) {
    world().PrepareLegacyPhysicsFrame(7, 0, c.fixedUs);
    EXPECT_EQ(sp.Domain(sp.lo).stepUs, c.wantStepUs) << c.fixedUs;
    EXPECT_EQ(core->mPhysicsSettings.flags & 3u, c.wantMode) << c.fixedUs;
    EXPECT_EQ(physics->world.frameStepStats.count, 0u);
  }
  sp.maxBaseStepUs = maxBefore;
}

TEST_F(LegacyLayerTest, TheSimulationClockAdvancesByFixedStepsOrRunsAtTheSpeedFactor)
{
  // The clock is shared by the whole process and may already have run, so the test compares
  // offsets with the one read at its start and never with a fixed value.
  VoxelFirstScene::LegacyPhysicsClock& clock = VoxelFirstScene::LegacySimulationClock();
  const float speedBefore = core->mPhysicsSettings.b;
  // Fixed steps add their length; the frame statistics take the stamp in ms.
  const int64_t offset = clock.offsetUs;
  // The clock also runs on wall time: the stamp lies between the clock before the step
  // (plus the step) and the clock read after it.
  const int64_t before = VoxelFirstScene::ReadLegacySimulationClock();
  world().DoLegacyPhysicsStep(1, 0, 0, 25000);
  EXPECT_EQ(clock.offsetUs - offset, 25000);
  // The frame records form a ring of 16, indexed by the low four bits of the application's frame
  // number.
  const uint32_t stamp = world().voxelObject->frameRecords[Time::Get().mAppFrame & 15u].physTimeMs;
  EXPECT_GE(stamp, uint32_t((before + 25000) / 1000));
  EXPECT_LE(stamp, uint32_t(VoxelFirstScene::ReadLegacySimulationClock() / 1000));

  // Mode 2 without a fixed step: the project core's step times its speed factor.
  core->mPhysicsSettings.flags = (core->mPhysicsSettings.flags & ~3u) | 2u;
  // 40000 us at speed 0.5 adds 20000, so the offset since the start is 25000 + 20000 = 45000, the
  // value the next checks build on.
  core->mPhysicsSettings.a = 40000;
  SetPhysicsSimulationSpeed(0.5f); // what a script's Scene.simulationSpeed stores
  world().DoLegacyPhysicsStep(2, 0, 0, 0);
  EXPECT_EQ(clock.offsetUs - offset, 25000 + 20000);

  // Free running at speed 1.0 the clock is only read.
  core->mPhysicsSettings.flags &= ~3u;
  core->mPhysicsSettings.b = 1.0f;
  for (int i = 0; i < 3; ++i) world().DoLegacyPhysicsStep(3, 0, 0, 0);
  EXPECT_EQ(clock.offsetUs - offset, 45000);
  // At another speed the time since the last reading is scaled.
  core->mPhysicsSettings.b = 3.0f;
  // Two calls, because scaling needs an earlier reading to measure from. The wall time between
  // them is unknown, so the test asks only that the clock does not fall back.
  world().DoLegacyPhysicsStep(4, 0, 0, 0);
  world().DoLegacyPhysicsStep(4, 0, 0, 0);
  EXPECT_GE(clock.offsetUs - offset, 45000);
  core->mPhysicsSettings.b = speedBefore;
}

// A body that falls under the controls' gravity; it sums the time it was stepped.
double gFallTimeS = 0.0;
// Stands in for the class's step operation. That is a plain function pointer without captures,
// hence the global for the summed time. It changes the velocity and leaves the position alone, so
// velocity divided by time is the gravity itself.
uint32_t FallUnderGravity(_KmPhysStepCtx& ctx, uint64_t)
{
  const double dt = double(ctx.step->stepUs) * 1e-6;
  const TVector3<float> g = GetPhysicsGravity();
  const float gv[3] = {g.x, g.y, g.z};
  for (int k = 0; k < 3; ++k) ctx.kin->linVel[k] += float(double(gv[k]) * dt);
  gFallTimeS += dt;
  _KmPhysKineticProps::ReleaseInfluences(ctx.kin);
  _KmPhysKineticProps::SetActivity(ctx.kin, 1.0f);
  // Reports the whole step as done for this body.
  ctx.kin->unitsDone = int32_t(ctx.step->units);
  return 1;
}

TEST_F(LegacyLayerTest, TheScriptControlsPauseTheStepAndSetTheGravityABodyFallsBy)
{
  // The server's world binds the controls, with Earth's gravity to start.
  EXPECT_FLOAT_EQ(GetPhysicsGravity().y, -9.81f);
  // Replaces the operation for the fixture's class before the body is added; the class goes with
  // the fixture, so nothing is put back.
  physics->cls->stepOperation = &FallUnderGravity;
  const double at[3] = {1, 1, 1};
  _VmObj2_* body = physics->AddBody(at, 1);
  // Scene.gravity = g stores (0, -g, 0): the body's speed after the steps is g times the
  // time it was stepped.
  for (const float g : {9.81f, 1.62f}) {
    SCOPED_TRACE(g);
    SetPhysicsGravity({0.0f, -g, 0.0f});
    body->kinetic->linVel[1] = 0.0f;
    gFallTimeS = 0.0;
    // Five frames bring at least their fixed time, but wall time may add steps, so the final speed
    // is not known beforehand. Dividing it by the time the body summed itself gives -9.81 or -1.62
    // all the same.
    for (uint64_t frame = 1; frame <= 5; ++frame) world().DoLegacyPhysicsStep(frame, 0, 0, 20000);
    ASSERT_GT(gFallTimeS, 0.0);
    EXPECT_NEAR(double(body->kinetic->linVel[1]) / gFallTimeS, -double(g), 1e-3);
  }

  // Scene.simulationPaused = true: no step runs and the clock stands.
  VoxelFirstScene::LegacyPhysicsClock& clock = VoxelFirstScene::LegacySimulationClock();
  // Pausing is checked twice over: the step operation must not run and the clock's offset must not
  // move, although each call still passes a fixed step of 20000 us.
  SetPhysicsSimulationPaused(true);
  const int64_t offset = clock.offsetUs;
  gFallTimeS = 0.0;
  for (uint64_t frame = 6; frame <= 8; ++frame) world().DoLegacyPhysicsStep(frame, 0, 0, 20000);
  EXPECT_EQ(gFallTimeS, 0.0);
  EXPECT_EQ(clock.offsetUs, offset);
  SetPhysicsSimulationPaused(false);
  world().DoLegacyPhysicsStep(9, 0, 0, 20000);
  EXPECT_GT(gFallTimeS, 0.0) << "resumed";
  SetPhysicsGravity({0.0f, -9.81f, 0.0f});
}

TEST_F(LegacyLayerTest, StepReportComesAtOnceThenNotWithinFifteenSeconds)
{
  kmtest::GLogCapture log;
  KmPhysExecuteStep::Interactions& in = physics->world.interactions;
  // A step starts with no interactions of its own; waiting edits go through the filter
  // (which, allowed no edit, drops them).
  in.mInteractionArray.resize(2);
  in.mEditOpInteractionArray.resize(2);
  const int32_t maxEdits = in.mMaxEditsToExecPerInterval;
  // A limit of 0 lets no edit through, so an empty list afterwards can only mean that the filter
  // ran.
  in.mMaxEditsToExecPerInterval = 0;
  world().DoLegacyPhysicsStep(1, 0, 0, 1000);
  in.mMaxEditsToExecPerInterval = maxEdits;
  EXPECT_TRUE(in.mInteractionArray.empty()) << "emptied at the step's start";
  EXPECT_TRUE(in.mEditOpInteractionArray.empty()) << "the filter ran on the waiting edits";
  EXPECT_EQ(log.Count("Phys step takes "), 1u);
  EXPECT_EQ(log.Count("ms; Terrain BT cache writes/misses/collis/hits/hit%: 0 / 0 / 0 / 0 / 0.0\n"), 1u)
      << "no hits and no misses: the divisor is clamped to 1";
  world().DoLegacyPhysicsStep(2, 0, 0, 1000);
  EXPECT_EQ(log.Count("Phys step takes "), 1u);
  // Moves the stored report time back instead of waiting: the next step then sees 15 s gone by.
  VoxelFirstScene::sLegacyStepReportTime -= 15.0;
  world().DoLegacyPhysicsStep(3, 0, 0, 1000);
  EXPECT_EQ(log.Count("Phys step takes "), 2u) << "15 s later";
}

// The physics steps on the server while it is enabled (catch-up limit above 0) and holds
// objects. Empty, it takes no step and no frame is prepared, but its clock keeps level, so
// a first object is not caught up on.
TEST_F(LegacyLayerTest, TheFrameHooksStepThePhysicsWhileItIsEnabledAndHoldsObjects)
{
  Time& time = Time::Get();
  const double fixed = time.mFixedDeltaTime;
  // 20 ms, or 20000 us, per FixedUpdate. The setting belongs to the process, so the old value is
  // put back at the end.
  time.mFixedDeltaTime = 0.02;
  // One frame in the order of the hooks: begin, early update, then two fixed steps, 40 ms of
  // physics in all.
  const auto frame = [&] {
    world().BeginFrame();
    world().EarlyUpdate();
    world().FixedUpdate();
    world().FixedUpdate();
  };
  EXPECT_FALSE(VoxelFirstScene::LegacyPhysicsActive()) << "no simulated object";
  EXPECT_TRUE(IsLegacyPhysicsActive()) << "the game core reads the catch-up limit through the binding";
  // Both values are taken before the empty frames: the counter would show a step, the step length
  // a prepared frame.
  const uint32_t physicsFrames = physics->sp.frameCounter;
  const int32_t stepUs = physics->sp.Domain(physics->sp.lo).stepUs;
  frame();
  frame();
  EXPECT_EQ(physics->sp.frameCounter, physicsFrames) << "no physics step ran";
  EXPECT_EQ(physics->sp.Domain(physics->sp.lo).stepUs, stepUs) << "and no frame was prepared";
  EXPECT_GT(physics->sp.physTimeUs, 0) << "the clock kept level without objects";
  EXPECT_EQ(physics->stepped, 0);

  const double at[3] = {1, 1, 1};
  physics->AddBody(at, 1);
  ASSERT_TRUE(VoxelFirstScene::LegacyPhysicsActive());
  // Had the clock stood while the world was empty, up to 500000 us could be due now, 100 steps of
  // 5000 us. The bound of 40 below separates that from the eight steps of this frame and the few
  // that wall time adds.
  frame();
  EXPECT_GT(physics->stepped, 0) << "the headless world runs the steps";
  EXPECT_GT(physics->sp.frameCounter, physicsFrames);
  EXPECT_EQ(physics->sp.Domain(physics->sp.lo).stepUs, 5000) << "20 ms in steps of at most 5 ms";
  // Two fixed steps of four 5 ms steps (and the wall clock's few): no half second caught up.
  EXPECT_LT(physics->stepped, 40);

  // Disabled: no step, however many objects it holds.
  physics->sp.catchUpLimitUs = 0;
  EXPECT_FALSE(IsLegacyPhysicsActive());
  const int stepped = physics->stepped;
  // A disabled physics keeps its time, unlike the empty world above, whose clock ran on.
  const int64_t stood = physics->sp.physTimeUs;
  frame();
  EXPECT_EQ(physics->stepped, stepped);
  EXPECT_EQ(physics->sp.physTimeUs, stood);
  physics->sp.catchUpLimitUs = 500000;
  time.mFixedDeltaTime = fixed;
}

// The frame hooks' fixed steps run at the script's simulation speed: the clock gains the
// step times the speed (truncated to whole microseconds), nothing at speed 0.
TEST_F(LegacyLayerTest, FixedStepsAdvanceThePhysicsClockAtTheSimulationSpeed)
{
  Time& time = Time::Get();
  const double fixed = time.mFixedDeltaTime;
  const float speedBefore = core->mPhysicsSettings.b;
  time.mFixedDeltaTime = 0.02;
  VoxelFirstScene::LegacyPhysicsClock& clock = VoxelFirstScene::LegacySimulationClock();
  const double at[3] = {1, 1, 1};
  physics->AddBody(at, 1); // an empty world takes no step
  struct Case
  {
    float speed;
    // Truncation happens in each step: 20000 / 3 gives 6666, so two steps gain 13332 and not
    // 13333. NaN and negative speeds count as 0.
    int64_t wantPerStepUs;
  } cases[] = {{1.0f, 20000}, {2.0f, 40000}, {0.5f, 10000}, {0.0f, 0}, {1.0f / 3.0f, 6666}, {kNaN, 0}, {-1.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    SetPhysicsSimulationSpeed(c.speed);
    world().BeginFrame();
    world().EarlyUpdate();
    const int64_t offset = clock.offsetUs;
    const int64_t before = VoxelFirstScene::ReadLegacySimulationClock();
    world().FixedUpdate();
    world().FixedUpdate();
    EXPECT_EQ(clock.offsetUs - offset, 2 * c.wantPerStepUs);
    // The frame's stamp follows the scaled clock (which also runs on wall time).
    const uint32_t stamp = world().voxelObject->frameRecords[time.mAppFrame & 15u].physTimeMs;
    EXPECT_GE(stamp, uint32_t((before + 2 * c.wantPerStepUs) / 1000));
    EXPECT_LE(stamp, uint32_t(VoxelFirstScene::ReadLegacySimulationClock() / 1000));
  }
  SetPhysicsSimulationSpeed(speedBefore);
  time.mFixedDeltaTime = fixed;
}

// The vehicle control's frame time is the length of the renderer's newest ended frame;
// with none yet it falls back to its 0.03 s.
TEST_F(LegacyLayerTest, VehicleControlTakesTheRenderersNewestFrameTime)
{
  const auto source = _KmProjCore::_VehicleMan::GetFrameTimeSource();
  ASSERT_NE(source, nullptr) << "the world installs it";
  VPuzzleObject& o = *world().voxelObject;
  const uint64_t frame = o.rendererFrame;
  o.rendererFrame = 0;
  // A negative time means that no frame has ended yet; the fallback value is chosen by the vehicle
  // control and not by this source.
  EXPECT_LT(source(), 0.0f);
  o.frameRecords[4].flags = 2u;
  o.frameRecords[4].startUs = 1000;
  o.frameRecords[4].endUs = 21000;
  // With the renderer at frame 5, record 4 is the newest ended one: (21000 - 1000) us is 0.02 s.
  o.rendererFrame = 5;
  EXPECT_NEAR(source(), 0.02f, 1e-6);
  o.rendererFrame = frame;
}

// ---- the entities' dynamics

TEST_F(LegacyLayerTest, DynamicsRecordTakesTheLongerVelocityAndMarksChangesOfRestingObjects)
{
  const double at[3] = {2, 3, 4};
  _VmObj2_* body = physics->AddBody(at, 1);
  const int32_t entity = EntityFor(body->oidx);
  _KmPhysKineticProps* kin = body->kinetic;
  // Both have length 3, as 1 + 4 + 4 = 9, so the x of 3 expected below shows which one a tie goes
  // to.
  const float lin[3] = {1, 2, 2}, lin2[3] = {3, 0, 0}; // equally long: the later one
  // Here the first is the longer, 5 against 1, so the record must keep angVel and its z of 5.
  const float ang[3] = {0, 0, 5}, ang2[3] = {0, 1, 0};
  std::memcpy(kin->linVel, lin, sizeof lin);
  std::memcpy(kin->linVel2, lin2, sizeof lin2);
  std::memcpy(kin->angVel, ang, sizeof ang);
  std::memcpy(kin->angVel2, ang2, sizeof ang2);
  // Milliseconds here, microseconds in the record: 40 becomes 40000 in sampleTime and latency.
  kin->stampMs = 40;
  kin->restingFlag = 1;
  kin->restingFactor = 0.25f;
  _KmPhysDynamicProps* dyn = physics->world.GetDynamicProps(int32_t(body->dynPropsIdx));
  dyn->hasOffset = 1;
  dyn->comOffset[0] = 0.5f;

  KERendVolume::_Entity& e = *KevvRenderer().GetEntity(entity);
  e.mDynamicsPendingMask = 0;
  struct Case
  {
    float timeScale;
    int64_t wantStamp; // offset / max(scale, 0.01) - frame start + now
  } cases[] = {{1.0f, 3000 - 100 + 500}, {0.5f, 6000 - 100 + 500}, {0.001f, 300000 - 100 + 500}, {0.0f, 300000 - 100 + 500}};
  for (const Case& c : cases) {
    // The first three arguments are the frame start, the present time and the offset. At scale 0.5
    // that gives 3000 / 0.5 - 100 + 500 = 6400. Both 0.001 and 0 are raised to 0.01 and give
    // 300400, so a scale of 0 never divides.
    world().UpdateDynamicsInRendEntitiesOnServer(100, 500, 3000, c.timeScale);
    const KERendVolume::EntityDynamicsRecord& d = KevvRenderer().streaming.Motion(entity)->latest;
    EXPECT_EQ(d.serverClock, c.wantStamp) << c.timeScale;
    EXPECT_EQ(d.velocity[0], 3.0f);
    EXPECT_EQ(d.angularVelocity[2], 5.0f);
    EXPECT_EQ(d.sampleTime, 40000);
    EXPECT_EQ(d.latency, 40000);
    EXPECT_EQ(d.serverA, 3000);
    EXPECT_EQ(d.serverB, 100);
    EXPECT_EQ(d.weight, 0.25f);
    // The mask 0xD covers bits 0, 2 and 3. Bit 1 is left out, so its state does not matter to this
    // check.
    EXPECT_EQ(d.flags & 0xDu, 0xDu) << "present, resting, about the centre of mass";
    EXPECT_EQ(d.centreOfMass[0], 0.5f);
    EXPECT_EQ(d.pose[12], 2.0f * kM);
  }
  EXPECT_EQ(e.mDynamicsPendingMask, ~uint64_t(0)) << "a resting object that changed is sent to everyone";

  // The same values again: nothing changed, nothing to send.
  e.mDynamicsPendingMask = 0;
  // Repeats the arguments of the last case, so that the new record equals the stored one value for
  // value.
  world().UpdateDynamicsInRendEntitiesOnServer(100, 500, 3000, 0.0f);
  EXPECT_EQ(e.mDynamicsPendingMask, 0u);
  // A NaN never equals itself: it counts as a change every time.
  kin->linVel[0] = kNaN;
  // NaN goes into both linear velocities, so the chosen one carries it whichever way the
  // comparison of lengths turns out.
  kin->linVel2[0] = kNaN;
  for (int i = 0; i < 2; ++i) {
    e.mDynamicsPendingMask = 0;
    world().UpdateDynamicsInRendEntitiesOnServer(100, 500, 3000, 0.0f);
    EXPECT_EQ(e.mDynamicsPendingMask, ~uint64_t(0)) << i;
  }
  // No offset: the flag and the parameters are cleared.
  dyn->hasOffset = 0;
  kin->restingFlag = 0;
  world().UpdateDynamicsInRendEntitiesOnServer(100, 500, 3000, 1.0f);
  const KERendVolume::EntityDynamicsRecord& d = KevvRenderer().streaming.Motion(entity)->latest;
  EXPECT_EQ(d.flags & 0xDu, 0x1u);
  // dyn->comOffset still holds 0.5 and the resting factor 0.25. The record reads 0 for both
  // because the flags decide, not the values left behind.
  EXPECT_EQ(d.centreOfMass[0], 0.0f);
  EXPECT_EQ(d.weight, 0.0f);
}

// A walk that did not remember the objects it had visited would go from a to b and back without
// end, so returning at all is part of what is tested.
TEST_F(LegacyLayerTest, AJointCycleBetweenContainersIsWalkedOnce)
{
  // Two containers joined to each other both ways, and a simulated part joined to the first.
  const int32_t sphere[4] = {100, 100, 100, 50};
  _VmObj2_* a = physics->AddObject(sphere);
  _VmObj2_* b = physics->AddObject(sphere);
  const double at[3] = {0.5, 0.5, 0.5};
  _VmObj2_* part = physics->AddBody(at, 1);
  part->kinetic->linVel[1] = 7.0f;
  // Makes sure the owner has a joint group, then adds one fixed joint between the two ids to it. A
  // failed ASSERT leaves just this lambda, not the test.
  auto join = [&](_VmObj2_* owner, int32_t first, int32_t second) {
    ASSERT_EQ(setup->EnsureLegacyObjectJointGroup(owner->oidx, true), 0);
    const int32_t g = setup->FindLegacyObjectJointGroup(owner->oidx, owner->oidx, false);
    _KmPhysJoint* j = _KmPhysJointGroup::AddJoint(setup->GetJointGroup(g), KM_JOINT_FIXED);
    ASSERT_NE(j, nullptr);
    _KmPhysJoint::SetObjects(j, first, second);
  };
  join(a, b->oidx, a->oidx);
  join(b, a->oidx, b->oidx);
  join(a, part->oidx, a->oidx);
  // The entity belongs to a, which has no kinetic record of its own, so the 7 expected below can
  // only have come over the joint to the part.
  const int32_t entity = EntityFor(a->oidx);
  world().UpdateDynamicsInRendEntitiesOnServer(0, 0, 0, 1.0f);
  EXPECT_EQ(KevvRenderer().streaming.Motion(entity)->latest.velocity[1], 7.0f) << "the part's motion reaches the entity";
  EXPECT_EQ(KevvRenderer().streaming.Motion(entity)->latest.flags & 1u, 1u);
}

TEST_F(LegacyLayerTest, AnEntityOfAMissingObjectWarnsOncePerProcess)
{
  // The flag lasts for the whole process; clearing it makes the test independent of warnings given
  // before.
  VoxelFirstScene::sLegacyEntityWarned = false;
  // Neither id exists. Two entities over two updates give four occasions for the warning, and the
  // single line has to name the first entity.
  const int32_t e1 = EntityFor(900), e2 = EntityFor(901);
  kmtest::GLogCapture log;
  world().UpdateDynamicsInRendEntitiesOnServer(0, 0, 0, 1.0f);
  world().UpdateDynamicsInRendEntitiesOnServer(0, 0, 0, 1.0f);
  EXPECT_EQ(log.Count("Warning: FirstScene::UpdateDynamicsInRendEntitiesOnServer: found renderer's entity #" +
                      std::to_string(e1) + " referring an invalid legacy-scene object #900\n"),
            1u);
  EXPECT_EQ(log.Count("referring an invalid legacy-scene object"), 1u) << e2;
}

// ---- the terrain collidees and the vehicle announcement

TEST_F(LegacyLayerTest, TheFirstCollideeSetUpConfiguresTheHintAndLaterOnesOnlyRefresh)
{
  KmPhysSurfaceCollidees& collidees = physics->world.collidees;
  collidees.collidees.clear();
  // Makes the next call count as the first one. Together with the emptied hints this is the state
  // in which the default hint is added.
  VoxelFirstScene::sLegacyCollideesInitialised = false;
  kmtest::GLogCapture log;
  world().InitLegacyPhysicsSurfaceCollidees(-5);
  ASSERT_EQ(collidees.collidees.size(), 1u);
  EXPECT_STREQ(collidees.collidees[0].name, "rock/default/normal");
  // The id is compared as a signed number: -1 marks a material name that was not found, and the
  // hint is kept all the same.
  EXPECT_EQ(int32_t(collidees.collidees[0].id), -1) << "no such physics material";
  EXPECT_EQ(log.Count("gen-colliders hint is set to No\n"), 1u);
  EXPECT_EQ(log.Count("Generating volume collidees ..\n"), 1u);
  EXPECT_EQ(log.Count("FirstScene::InitLegacyPhysicsSurfaceCollidees: UpdateVolume created cldees=0 done in "), 1u);
  EXPECT_EQ(core->mOptionFlags & 2u, 0u) << "no wheel tracks without the option";

  const uint64_t refreshes = VoxelFirstScene::LegacyCollideeRefreshes();
  collidees.collidees[0].name[0] = 'X'; // a later call neither checks nor adds a hint
  world().InitLegacyPhysicsSurfaceCollidees(-5);
  EXPECT_EQ(collidees.collidees.size(), 1u);
  EXPECT_EQ(log.Count("re-initializing terrain collidees (may be expensive)!\n"), 1u);
  EXPECT_EQ(log.Count("Material hint string error"), 0u);
  EXPECT_EQ(VoxelFirstScene::LegacyCollideeRefreshes(), refreshes + 1);

  // A first call that finds a foreign hint warns and leaves it.
  VoxelFirstScene::sLegacyCollideesInitialised = false;
  // With the name changed above, the hint now differs in two ways from the one set up before, and
  // each of the two warnings is expected once.
  collidees.collidees[0].driverFields[0] = 3;
  world().InitLegacyPhysicsSurfaceCollidees(-5);
  EXPECT_EQ(log.Count("Warning: FirstScene::InitLegacyPhysicsSurfaceCollidees: Collection (ph) mismatch in collidee "
                      "gen hint #0\n"),
            1u);
  EXPECT_EQ(log.Count("Warning: FirstScene::InitLegacyPhysicsSurfaceCollidees: Material hint string error in hint #0\n"),
            1u);
  EXPECT_EQ(log.Count("Updating volume collidees .. "), 1u);
  EXPECT_EQ(collidees.collidees[0].name[0], 'X');
  collidees.collidees.clear();
}

// Copies the reports in the order they arrive, since the reference need not outlive the call.
class Listener : public ILegacyVehicleListener
{
public:
  void OnLegacyVehicle(const LegacyVehicleReport& report) override { reports.push_back(report); }
  std::vector<LegacyVehicleReport> reports;
};

TEST_F(LegacyLayerTest, VehiclesUpToTheFirstEmptySlotAreAnnounced)
{
  const int32_t a = AddCar("alpha"), b = AddCar("beta", false);
  AddCar("gamma");
  // AddCar put gamma into slot 2. It moves to slot 3 so that the gap made next lies in front of a
  // vehicle that exists.
  core->mVehicles.mSlots[3].objectId = FindByName("gamma");
  core->mVehicles.mSlots[2].objectId = -1; // the third slot is empty
  const int32_t wheel = FindByName("alpha/wheel0");
  ASSERT_GE(wheel, 0);
  // Wheel 0 alone gets an entity, so the same car shows both outcomes: a part that is added and a
  // part that is passed over.
  const int32_t wheelEntity = EntityFor(wheel);
  auto listener = std::make_shared<Listener>();
  world().legacyVehicleListener = listener;
  kmtest::GLogCapture log;
  world().AckSceneWithVehicles();
  EXPECT_EQ(log.Count("FirstScene::AckSceneWithVehicles: Acking new scene with pre-created legacy vehicles\n"), 1u);
  EXPECT_EQ(log.Count("\nVehicle: alpha added\n"), 1u);
  EXPECT_EQ(log.Count("  part #0: alpha/wheel0 added\n"), 1u);
  EXPECT_EQ(log.Count("  part #1: alpha/wheel1 doesn't have a renderable entity (not adding it)\n"), 1u);
  EXPECT_EQ(log.Count("\nVehicle: beta doesn't have a renderable entity (not adding it)\n"), 1u);
  EXPECT_EQ(log.Count("gamma"), 0u) << "the list ends at the empty slot";
  ASSERT_EQ(listener->reports.size(), 2u);
  EXPECT_EQ(listener->reports[0].vehicle, a);
  // The hull and wheel 0. Parts without an entity are named in the log but do not enter the
  // report.
  ASSERT_EQ(listener->reports[0].parts.size(), 2u);
  EXPECT_EQ(listener->reports[0].parts[1], std::make_pair(wheel, wheelEntity));
  EXPECT_EQ(listener->reports[1].vehicle, b);
  // A vehicle without an entity is still reported, with an empty list of parts, so a listener must
  // not assume that a first part exists.
  EXPECT_TRUE(listener->reports[1].parts.empty());
  world().legacyVehicleListener.reset();
}

TEST_F(LegacyLayerTest, TheVehicleCreatorIsHandedTheSetUpObjectAndBuildsPresets)
{
  struct Creator : ILegacyVehicleCreator
  {
    // Builds through the object it is handed. The names are then looked up in the fixture's own
    // scene, which shows that both work on the same tables.
    void CreateLegacyVehicles(LegacyPhysics::DemoVehicleSetup& setup) override
    {
      setup.CreateDemoTank("t1");
      setup.CreateDemoSixWheeler("six");
      ++calls;
    }
    int calls = 0;
  };
  auto creator = std::make_shared<Creator>();
  world().legacyVehicleCreator = creator;
  world().AckSceneWithVehicles();
  world().legacyVehicleCreator.reset();
  EXPECT_EQ(creator->calls, 1);
  // Made in the server's legacy scene and physics state.
  for (const char* name : {"t1", "t1/wheel0", "t1/wheel3", "t1/turret", "t1/cannon", "six", "six/wheel5"})
    EXPECT_GE(FindByName(name), 0) << name;
  const _KmPhysCarProps* tank = setup->GetLegacyObjectCarProps(FindByName("t1"));
  const _KmPhysCarProps* six = setup->GetLegacyObjectCarProps(FindByName("six"));
  ASSERT_TRUE(tank && six);
  EXPECT_EQ(tank->wheelCount, 4u);
  EXPECT_EQ(six->wheelCount, 6u);
}

TEST_F(LegacyLayerTest, ASceneLoadedWithDemoVehiclesGetsThemInItsVehicleSlots)
{
  // The scene made by SetUp had no such option. It is destroyed first, so that two worlds never
  // exist side by side over the same process-wide state.
  mScene.reset();
  // Three of the five requests count: boat is no known preset and rover has no name. With the car
  // added next that makes 1 + 3 = 4 vehicles.
  Make(false, "-demo-vehicles tank:t1,car:c1,boat:b1,rover,six-wheeler:six");
  ASSERT_NE(world().legacyVehicleCreator, nullptr);
  AddCar("pre"); // already in the scene, in slot 0
  // The second round must find the vehicles of the first by their names and leave count and slots
  // as they are.
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    world().AckSceneWithVehicles();
    // The hulls follow the vehicle already there; a second load builds nothing again.
    ASSERT_EQ(core->mVehicles.CountVehicles(), 4);
    EXPECT_EQ(core->mVehicles.GetVehicleObjectId(1), FindByName("t1"));
    EXPECT_EQ(core->mVehicles.GetVehicleObjectId(2), FindByName("c1"));
    EXPECT_EQ(core->mVehicles.GetVehicleObjectId(3), FindByName("six"));
  }
  for (const char* name : {"t1/turret", "t1/cannon", "c1/wheel3", "six/wheel5"}) EXPECT_GE(FindByName(name), 0) << name;
  const _KmPhysCarProps* tank = setup->GetLegacyObjectCarProps(FindByName("t1"));
  const _KmPhysCarProps* car = setup->GetLegacyObjectCarProps(FindByName("c1"));
  ASSERT_TRUE(tank && car);
  EXPECT_EQ(tank->wheelCount, 4u);
  EXPECT_EQ(car->wheelCount, 4u);
  world().legacyVehicleCreator.reset();
}

TEST(PresetVehicleCreator, RequestsKeepOnlyKnownPresetsWithNames)
{
  const struct
  {
    // Entries are split at commas, and one is kept if it has a single colon, text on both sides
    // and a known preset. Empty entries are skipped without spoiling the rest, and case matters:
    // "Car" is dropped.
    const char* text;
    std::vector<std::string> kept; // preset:name
  } cases[] = {
      {"", {}},
      {"van:v,truck:t,,rover:r,", {"van:v", "truck:t", "rover:r"}},
      {"tank", {}},
      {"tank:", {}},
      {":x", {}},
      {"car:a:b", {}},
      {"Car:c,six-wheeler:s", {"six-wheeler:s"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : PresetVehicleCreator::ParseRequests(c.text)) got.push_back(r.preset + ":" + r.name);
    EXPECT_EQ(got, c.kept) << c.text;
  }
}

// ---- the vehicle control

TEST_F(LegacyLayerTest, AKeyIsPressedForOneFrameAndHeldWhileDown)
{
  LegacyUserControl c;
  // The keys are kept in 64-bit words: 63 and 64 lie on either side of a word border, 0 and 255 at
  // the two ends of the range.
  const uint32_t keys[] = {0, LegacyKey::U, 63, 64, 255};
  for (uint32_t k : keys) {
    c.SetKey(k, true);
    EXPECT_TRUE(c.IsPressed(k) && c.IsHeld(k)) << k;
    // Makes the present keys those of the last frame. A key that stays down is then no longer new,
    // so it is held but not pressed.
    c.StoreHistory();
    EXPECT_FALSE(c.IsPressed(k)) << k;
    EXPECT_TRUE(c.IsHeld(k)) << k;
    c.SetKey(k, false);
    EXPECT_FALSE(c.IsHeld(k)) << k;
  }
  c.SetKey(256, true);
  EXPECT_FALSE(c.IsHeld(256)) << "no key beyond the 256";
}

TEST_F(LegacyLayerTest, HoldingUAndJLeavesTheVehicleToTheAutomaticDrive)
{
  const int32_t car = AddCar("car");
  Man& man = core->mVehicles;
  // A straight path with the car at its point: the target is too close, the path drive brakes.
  _KmKeyPath& path = man.mPaths[0];
  std::free(path.mKeys);
  // The path's array is released with std::free, so the new one has to come from malloc, and each
  // key is constructed in place because malloc runs no constructor.
  path.mKeys = static_cast<_KmProjBatchParam::_CamState*>(std::malloc(8 * sizeof(*path.mKeys)));
  for (int k = 0; k < 8; ++k) {
    new (&path.mKeys[k]) _KmProjBatchParam::_CamState();
    path.mKeys[k].mTransform[12] = float(k) * 25.0f * kM;
  }
  path.mCount = 8;
  path.mCapacity = 8;
  // Eight keys 25 m apart leave seven gaps: 7 * 25 = 175 m. The length is in metres although the
  // keys' positions are in scene units.
  path.mLength = 175.0f;
  path.mLoopMode = 1;
  man.mPathWidth[0] = 0.0f;
  man.mSlots[0].path = 0;
  man.mSlots[0].param = 0.5f;
  const TMatrix4<float> pose = man.GetPathPose(0, 0.5f);
  float* m = physics->scene.GetObject(car)->joint->world;
  m[12] = pose.row[3].x;
  m[13] = pose.row[3].y;
  m[14] = pose.row[3].z;

  struct Case
  {
    const char* name;
    std::initializer_list<uint32_t> keys;
    // U with J is not the sum of the two keys: the automatic drive takes over and gives the brake
    // alone, 0 forward and 1 backward.
    float forward, backward, left, right;
  } cases[] = {{"U", {LegacyKey::U}, 1, 0, 0, 0},
               {"U and J", {LegacyKey::U, LegacyKey::J}, 0, 1, 0, 0},
               {"J and H", {LegacyKey::J, LegacyKey::H}, 0, 1, 1, 0},
               {"K", {LegacyKey::K}, 0, 0, 0, 1}};
  for (const Case& c : cases) {
    // Clears the keys but not the binding made in the first case, so the user stays on slot 0
    // throughout.
    world().localLegacyControl.ClearKeys();
    for (uint32_t k : c.keys) world().localLegacyControl.SetKey(k, true);
    world().DoLegacyVehicleControlOnServer();
    ASSERT_EQ(world().localLegacyControl.slot, 0) << "the server user takes the free vehicle";
    const LegacyDriveAccumulator& d = world().legacyDrive[0];
    EXPECT_NEAR(d.forward, c.forward, 0.03f) << c.name;
    EXPECT_NEAR(d.backward, c.backward, 0.03f) << c.name;
    EXPECT_NEAR(d.left, c.left, 0.03f) << c.name;
    EXPECT_NEAR(d.right, c.right, 0.03f) << c.name;
    man.mSlots[0].param = 0.5f; // the drive moves on along the path
  }
}

TEST_F(LegacyLayerTest, RotatingWrapsAroundToTheFirstFreeVehicle)
{
  AddCar("v0");
  AddCar("v1");
  AddCar("v2");
  Man& man = core->mVehicles;
  man.mSlots[1].clientGid = 77; // a client's
  Connect(4, 77);
  // Starts on the last vehicle, so that the search has to wrap around: after slot 2 comes slot 0,
  // which is free.
  world().BindLegacyVehicleToUser(kLegacyServerUser, 2);
  ASSERT_EQ(world().localLegacyControl.slot, 2);
  EXPECT_EQ(man.mSlots[2].clientGid, kLegacyServerGid);

  kmtest::GLogCapture log;
  world().localLegacyControl = Keys({LegacyKey::O}) ;
  // The assignment above replaced the whole record, binding included, so the slot is put back by
  // hand; without it the user would hold no vehicle to change from.
  world().localLegacyControl.slot = 2;
  world().localLegacyControl.entity = -1;
  world().ApplyUserLegacyControl(kLegacyServerUser, world().localLegacyControl, "You (Server)");
  EXPECT_EQ(world().localLegacyControl.slot, 0);
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyServerGid);
  EXPECT_EQ(man.mSlots[2].clientGid, kLegacyFreeGid);
  EXPECT_EQ(log.Count("You (Server) changed vehicle to #0 (rend entity #"), 1u) << log.Text();
  EXPECT_EQ(log.Count("Unselecting "), 1u);

  // Nothing free: the user keeps its vehicle.
  man.mSlots[2].clientGid = 78;
  // O acts when it is pressed, not while it is held. The key therefore goes up and down again with
  // the history stored in between, or the second call would see no press.
  world().localLegacyControl.StoreHistory();
  world().localLegacyControl.SetKey(LegacyKey::O, false);
  world().localLegacyControl.StoreHistory();
  world().localLegacyControl.SetKey(LegacyKey::O, true);
  world().ApplyUserLegacyControl(kLegacyServerUser, world().localLegacyControl, "You (Server)");
  EXPECT_EQ(log.Count("No free vehicle found - skipping\n"), 1u);
  EXPECT_EQ(world().localLegacyControl.slot, 0);
}

// A vehicle moves the world's objects: a client that may only view takes none and drives
// none, with the refusal line; an Edit client does both.
TEST_F(LegacyLayerTest, OnlyAClientThatMayEditTakesAndDrivesAVehicle)
{
  AddCar("v0");
  Man& man = core->mVehicles;
  Connect(3, 55);
  Connect(4, 66);
  LegacyUserControl keys = Keys({LegacyKey::O, LegacyKey::U});
  // A record without a usable ray makes ReceiveClientLegacyControl return false, which would end
  // the test at the next two lines.
  keys.pickRay = {{0, 0, 0}, {0, -1, 0}, 100};
  ASSERT_TRUE(world().ReceiveClientLegacyControl(3, 55, keys));
  ASSERT_TRUE(world().ReceiveClientLegacyControl(4, 66, keys));
  // Client 3 is given no permission at all and must be treated as one that may only view.
  world().SetClientLegacyPermission(4, ClientPermission::Edit);
  kmtest::ProcessLogCapture logger;
  VoxelFirstScene::sRefusedEditLineTime = -1.0;
  const auto drive = [&](int32_t user, const std::string& name) {
    // The accumulators would otherwise carry the drive of the last call over; after this the
    // forward value belongs to the present call alone.
    for (LegacyDriveAccumulator& d : world().legacyDrive) d = LegacyDriveAccumulator{};
    world().ApplyUserLegacyControl(user, *world().GetUserLegacyControl(user), name);
    return world().legacyDrive[0].forward;
  };

  EXPECT_EQ(drive(3, "Client 3 (GID=55)"), 0.0f);
  EXPECT_FALSE(world().GetUserLegacyControl(3)->HasSlot()) << "O takes no vehicle";
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyFreeGid);
  world().BindLegacyVehicleToUser(3, 0); // bound by the server all the same
  EXPECT_EQ(drive(3, "Client 3 (GID=55)"), 0.0f) << "U drives nothing";
  size_t refusals = 0;
  for (const auto& e : logger.Entries())
    refusals += e.text == "FirstScene: Client 3 (GID=55) may only view: driving a vehicle refused";
  EXPECT_EQ(refusals, 1u) << "rate-limited";

  // There is one vehicle, and a user can take only a free one, so client 3 has to give it up
  // before client 4 tries.
  world().UnbindLegacyVehicleFromUserOnServer(3);
  // A single call does both: O takes the vehicle, and U already drives it at full forward.
  EXPECT_EQ(drive(4, "Client 4 (GID=66)"), 1.0f);
  EXPECT_EQ(world().GetUserLegacyControl(4)->slot, 0);
  EXPECT_EQ(man.mSlots[0].clientGid, 66u);
}

TEST_F(LegacyLayerTest, AVanishedClientLosesItsVehicleButTheServersStays)
{
  AddCar("v0");
  AddCar("v1");
  AddCar("v2");
  Man& man = core->mVehicles;
  Connect(3, 55);
  LegacyUserControl fromClient;
  fromClient.pickRay = {{0, 0, 0}, {0, -1, 0}, 100};
  ASSERT_TRUE(world().ReceiveClientLegacyControl(3, 55, fromClient));
  world().BindLegacyVehicleToUser(3, 1);
  world().BindLegacyVehicleToUser(kLegacyServerUser, 0);
  man.mSlots[2].clientGid = 0x123456789ABCDEFull; // a client the stream never knew
  EXPECT_EQ(man.mSlots[1].clientGid, 55u);

  kmtest::GLogCapture log;
  world().CheckBindLegacyVehiclesToUsers(false);
  // The GID is printed in two forms: in decimal with thousands separators, and as sixteen hex
  // digits with the leading zero kept.
  EXPECT_EQ(log.Count("Detaching vehicle #2 from a (probably) diconnected client with GID=81,985,529,216,486,895 "
                      "(hex=0123456789abcdef)\n"),
            1u)
      << log.Text();
  EXPECT_EQ(man.mSlots[2].clientGid, kLegacyFreeGid);
  EXPECT_EQ(man.mSlots[1].clientGid, 55u) << "a connected client keeps its vehicle";
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyServerGid);

  // Emptying the stream's client lists is all that a departure amounts to here: the next check
  // finds GID 55 no longer connected and frees its vehicle.
  stream().mClientLists.Reset(); // the client leaves
  world().CheckBindLegacyVehiclesToUsers(false);
  EXPECT_EQ(man.mSlots[1].clientGid, kLegacyFreeGid);
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyServerGid) << "the server's own vehicle is never detached";
  // Callers have to expect null for an index whose client has left, and must not hold on to a
  // pointer they got before.
  EXPECT_EQ(world().GetUserLegacyControl(3), nullptr) << "nothing of the client's state is kept";
  EXPECT_EQ(log.Count("Detaching vehicle #0"), 0u);
}

TEST_F(LegacyLayerTest, TheSelectionFlashFadesFromGreenToGreyAndEndsAfterHalfASecond)
{
  const int32_t car = AddCar("car");
  _VmObj2_* object = physics->scene.GetObject(car);
  const int32_t box[6] = {-1000, 0, -2000, 1000, 800, 2000};
  std::memcpy(object->box, box, sizeof box);
  Man& man = core->mVehicles;
  // The fixture's fixed clock makes this 1000 ms, so even the longest age, 900, leaves a positive
  // time of 100 for the unsigned selection time.
  const int64_t nowMs = stream().Now() / 1000;
  struct Case
  {
    int64_t agoMs;
    size_t lines;
    // The colour runs over 500 ms from (0, 1) to (0.4, 0.4). At 250 ms, half-way, red is 0.4 * 0.5
    // = 0.2 and green 1 - 0.6 * 0.5 = 0.7; at 499 ms the factor is 0.998.
    float r, g;
  } cases[] = {{0, 0, 0, 1}, {250, 48, 0.2f, 0.7f}, {499, 48, 0.3992f, 0.4012f}, {500, 0, 0, 0}, {900, 0, 0, 0}};
  world().BindLegacyVehicleToUser(kLegacyServerUser, 0);
  for (const Case& c : cases) {
    man.mSlots[0].selectionTimeMs = uint64_t(nowMs - c.agoMs);
    lines.clear();
    world().DoLegacyVehicleControlOnServer();
    size_t boxes = 0;
    // Counts the lines with lifetime 0, the ones drawn for this frame alone; lines with a longer
    // life are left out.
    for (const LineSink::Line& l : lines) boxes += l.lifetime == 0;
    if (c.agoMs == 0) {
      // Right after the selection the box has not swollen yet: a point, drawn green.
      ASSERT_EQ(boxes, 48u);
      EXPECT_EQ(lines[0].colour[1], 1.0f);
      EXPECT_EQ(lines[0].colour[0], 0.0f);
      continue;
    }
    ASSERT_EQ(boxes, c.lines) << c.agoMs;
    if (!c.lines) continue;
    EXPECT_NEAR(lines[0].colour[0], c.r, 1e-3f) << c.agoMs;
    EXPECT_NEAR(lines[0].colour[1], c.g, 1e-3f) << c.agoMs;
  }
  // Half-way the grown box is the full box.
  const KmAabbI full = VoxelFirstScene::GrowIntBox({{-1000, 0, -2000}, {1000, 800, 2000}}, std::array<float, 3>{0, 0, 0}.data());
  EXPECT_EQ(full.max[2], 2000);
  // Margins are added outwards after truncation, and negative ones shrink the box: -25.9 becomes
  // -25 and moves min x from -1000 to -975, -10 takes max y from 800 to 790, and 0.5 becomes 0.
  const float shrink[3] = {-25.9f, -10.0f, 0.5f};
  const KmAabbI grown = VoxelFirstScene::GrowIntBox(full, shrink);
  EXPECT_EQ(grown.min[0], -975);
  EXPECT_EQ(grown.max[1], 790);
  EXPECT_EQ(grown.max[2], 2000) << "margins are truncated";
}

TEST_F(LegacyLayerTest, TheCameraFollowsTenMetresBehindAndAboveButNotAVerticalHeading)
{
  const int32_t car = AddCar("car");
  const int32_t entity = VoxelFirstScene::FindRendEntityOfLegacyObject(car);
  KERendVolume::_Entity& e = *KevvRenderer().GetEntity(entity);
  // The box is 8192 units high from 0, so its centre is 0.5 m above the entity's origin. At y = 2
  // m that puts the centre the camera circles at 2.5 m.
  e.mBounds.aabb = {{-8192, 0, -4096}, {8192, 8192, 4096}};
  TMatrix4<float> M; // heading +x, at (100, 2, 50) m
  M(3, 0) = 100.0f * kM;
  M(3, 1) = 2.0f * kM;
  M(3, 2) = 50.0f * kM;
  e.mTransformRec.xf.SetMatrix(uint32_t(car), M);
  world().FollowLegacyVehicleWithCamera();
  EXPECT_EQ(cameraMoves, 0) << "no entity follows yet";

  LegacyUserControl& me = world().localLegacyControl;
  me.follow = 1;
  world().BindLegacyVehicleToUser(kLegacyServerUser, 0);
  ASSERT_EQ(me.entity, entity);
  world().FollowLegacyVehicleWithCamera();
  ASSERT_EQ(cameraMoves, 1);
  const TVector3<float> p = camera.GetPosition();
  const float centre[3] = {100.0f, 2.5f, 50.0f};
  const float d[3] = {p.x - centre[0], p.y - centre[1], p.z - centre[2]};
  EXPECT_NEAR(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 10.0f, 1e-3f);
  // The heading is +x, so behind means a smaller x. With 10 m in all and more than 7 m of it
  // behind, at most sqrt(100 - 49) = 7.14 m is left for the height.
  EXPECT_LT(d[0], -7.0f) << "behind";
  EXPECT_GT(d[1], 6.0f) << "above";
  EXPECT_NEAR(d[2], 0.0f, 1e-4f);
  EXPECT_NEAR(camera.GetEulerAngles().x, -90.0f, 1e-2f);
  EXPECT_NEAR(camera.GetEulerAngles().y, -25.0f, 1e-2f);

  // Heading straight up: no horizontal direction, the camera stays.
  TMatrix4<float> up;
  // Row 0 of the matrix is the heading. It becomes +y, and row 1 becomes -x, so that the matrix
  // stays a proper rotation.
  up(0, 0) = 0.0f;
  up(0, 1) = 1.0f;
  up(1, 0) = -1.0f;
  up(1, 1) = 0.0f;
  e.mTransformRec.xf.SetMatrix(uint32_t(car), up);
  world().FollowLegacyVehicleWithCamera();
  EXPECT_EQ(cameraMoves, 1);

  // Unbinding clears the follow bit.
  world().UnbindLegacyVehicleFromUserOnServer(kLegacyServerUser);
  // The level pose comes back first, so that only the missing binding can keep the camera still
  // and not the vertical heading.
  e.mTransformRec.xf.SetMatrix(uint32_t(car), M);
  world().FollowLegacyVehicleWithCamera();
  EXPECT_EQ(cameraMoves, 1);
}

TEST_F(LegacyLayerTest, HostileControlRecordsAreRefused)
{
  AddCar("v0");
  Man& man = core->mVehicles;
  Connect(5, 99);
  // A client's record: only its keys, a usable pick ray and the follow flag are taken.
  LegacyUserControl forged = Keys({LegacyKey::U});
  forged.slot = 0;
  forged.entity = 12345;
  forged.toolId = 7;
  // Neither 0 nor 1: the value is stored as a plain flag, so 3 comes back as 1.
  forged.follow = 3;
  forged.pickRay = {{1, 2, 3}, {0, 0, 2}, 100};
  ASSERT_TRUE(world().ReceiveClientLegacyControl(5, 99, forged));
  const LegacyUserControl* held = world().GetUserLegacyControl(5);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->slot, -1);
  EXPECT_EQ(held->entity, -1);
  EXPECT_EQ(held->toolId, 0);
  EXPECT_EQ(held->follow, 1u);
  EXPECT_TRUE(held->IsHeld(LegacyKey::U));
  EXPECT_EQ(held->pickRay.direction[2], 1.0f) << "normalised";
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyFreeGid) << "a forged slot binds nothing";

  // Each ray breaks one rule: origin, direction and length must be finite, the length not
  // negative, and the direction long enough to normalise. For the tiny one, 1e-30 squared is
  // 1e-60, which is zero in a float.
  struct RayCase
  {
    const char* name;
    LegacyPickRay ray;
  } rays[] = {{"NaN direction", {{0, 0, 0}, {kNaN, 0, 1}, 10}},
              {"zero direction", {{0, 0, 0}, {0, 0, 0}, 10}},
              {"infinite origin", {{INFINITY, 0, 0}, {1, 0, 0}, 10}},
              {"NaN length", {{0, 0, 0}, {1, 0, 0}, kNaN}},
              {"negative length", {{0, 0, 0}, {1, 0, 0}, -1}},
              {"tiny direction", {{0, 0, 0}, {1e-30f, 0, 0}, 10}}};
  for (const RayCase& c : rays) {
    forged.pickRay = c.ray;
    EXPECT_FALSE(world().ReceiveClientLegacyControl(5, 99, forged)) << c.name;
    // A refused ray does not leave the last good one in force: the stored ray has length 0
    // afterwards.
    EXPECT_EQ(world().GetUserLegacyControl(5)->pickRay.length, 0.0f) << c.name;
  }
  // Indices and GIDs that name no client.
  EXPECT_FALSE(world().ReceiveClientLegacyControl(64, 99, forged));
  EXPECT_FALSE(world().ReceiveClientLegacyControl(-1, 99, forged));
  EXPECT_FALSE(world().ReceiveClientLegacyControl(6, kLegacyServerGid, forged));

  // Slots outside 0..15 are none.
  const int32_t slots[] = {-2, 16, int32_t(uint32_t(1) << 31), 0x7FFFFFFF};
  for (int32_t slot : slots) {
    // -2 and 16 lie just outside the values in use, where -1 already means none; the other two are
    // the extremes of int32_t.
    world().BindLegacyVehicleToUser(5, slot);
    EXPECT_EQ(world().GetUserLegacyControl(5)->slot, -1) << slot;
    EXPECT_FALSE(world().GetUserLegacyControl(5)->HasSlot()) << slot;
  }
  EXPECT_EQ(man.mSlots[0].clientGid, kLegacyFreeGid);
  world().BindLegacyVehicleToUser(5, 0);
  EXPECT_EQ(man.mSlots[0].clientGid, 99u);

  // A new client in the same index starts without the old one's vehicle.
  EXPECT_FALSE(world().ReceiveClientLegacyControl(5, 100, LegacyUserControl{})) << "a record without a ray";
  ASSERT_NE(world().GetUserLegacyControl(5), nullptr) << "its keys are taken all the same";
  // The state is kept by index, and index 5 has gone from GID 99 to 100. Without a reset on that
  // change the new client would inherit the binding to slot 0.
  EXPECT_EQ(world().GetUserLegacyControl(5)->slot, -1);
}

TEST_F(LegacyLayerTest, InjectedInputBuildsThePickRayFromTheStudioCamera)
{
  camera.SetPosition(TVector3<float>(1.0f, 2.0f, 3.0f));
  world().InjectLocalLegacyControl();
  const LegacyUserControl& me = world().localLegacyControl;
  EXPECT_EQ(me.valid, 1u);
  EXPECT_EQ(me.pickRay.origin[1], 2.0f * kM);
  // 300 m in scene units: 300 * 8192 = 2457600.
  EXPECT_EQ(me.pickRay.length, 2457600.0f);
  const float* d = me.pickRay.direction;
  EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0f, 1e-5f);
  for (uint64_t w : me.keys) EXPECT_EQ(w, 0u) << "no input injected: no keys";
}

TEST_F(LegacyLayerTest, TheStudiosKeysCountOnlyWhileServerInputInjectIsTrue)
{
  Input& input = Input::Get();
  Event down = MakeEvent(ev::kKeyDown);
  down.key.scancode = LegacyKey::U;
  down.key.down = true;
  // The key goes down once, before the loop, and stays down in Input, so the setting is the one
  // thing that differs between the cases.
  input.ProcessEvent(down);
  ConfigMapBasic& config = GlobalConfig::Get();
  struct Case
  {
    const char* name;
    int kind; // 0 missing, 1 an integer 1, 2 bool false, 3 bool true
    bool held;
  } cases[] = {{"missing", 0, false}, {"not a bool", 1, false}, {"false", 2, false}, {"true", 3, true}};
  for (const Case& c : cases) {
    config.Remove("Server Input Inject");
    // An integer 1 would pass for true if it were converted; it must not count, because the
    // setting is accepted only as a bool.
    if (c.kind == 1) config.Set("Server Input Inject", 1);
    if (c.kind >= 2) config.Set("Server Input Inject", c.kind == 3, KETYPE_bool);
    world().InjectLocalLegacyControl();
    EXPECT_EQ(world().localLegacyControl.IsHeld(LegacyKey::U), c.held) << c.name;
    // The record is valid in all four cases: the setting decides about the keys, while the rest of
    // the record is filled in regardless.
    EXPECT_EQ(world().localLegacyControl.valid, 1u) << c.name;
  }
  config.Remove("Server Input Inject");
  input.ReleaseAll();
}

// At a low frame rate a whole tap falls inside one frame: down and up, or up and down
// again while the last frame saw the key held. A frame with a press counts it once.
TEST_F(LegacyLayerTest, ATapWithinOneFrameIsPressedOnce)
{
  Input& input = Input::Get();
  ConfigMapBasic& config = GlobalConfig::Get();
  config.Set("Server Input Inject", true, KETYPE_bool);
  const struct
  {
    // "ud" is the hard case: the key was held at the end of the last frame and is held again at
    // the end of this one, so comparing the two states would miss the press. "dudu" holds two
    // presses and still counts as one.
    const char* events; // d down, u up, in the frame's order
    bool pressed;
  } frames[] = {{"du", true}, {"du", true}, {"", false}, {"d", true}, {"ud", true},
                {"", false},  {"u", false}, {"dudu", true}, {"", false}};
  LegacyUserControl& me = world().localLegacyControl;
  me.ClearKeys();
  // Stores the cleared keys as history, so that the first frame is compared with a key that is up.
  me.StoreHistory();
  int n = 0;
  for (const auto& f : frames) {
    input.BeginFrame();
    for (const char* e = f.events; *e; ++e) {
      Event key = MakeEvent(*e == 'd' ? ev::kKeyDown : ev::kKeyUp);
      key.key.scancode = LegacyKey::Period;
      key.key.down = *e == 'd';
      input.ProcessEvent(key);
    }
    world().InjectLocalLegacyControl();
    EXPECT_EQ(me.IsPressed(LegacyKey::Period), f.pressed) << "frame " << n << " '" << f.events << "'";
    // Closes the frame. Without it the next frame would be compared with an older state, and a key
    // still down would count as pressed again.
    me.StoreHistory();
    ++n;
  }
  config.Remove("Server Input Inject");
  input.ReleaseAll();
  // Input is shared by the process; a fresh frame after the release keeps this test's key events
  // from being seen as new ones later.
  input.BeginFrame();
}

TEST_F(LegacyLayerTest, EntitiesFollowTheSceneObjectsAndClientsMoveOnlyUnsimulatedOnes)
{
  // The world reads VmScene's table: a moved body takes its entity along.
  const double at[3] = {1, 2, 3};
  _VmObj2_* body = physics->AddBody(at, 1);
  const int32_t entity = EntityFor(body->oidx);
  KevvRenderer().GetEntity(entity)->mBounds.aabb = {{0, 0, 0}, {0, 0, 0}};
  // Writes the joint's world matrix directly, 4 m further along x than the body was added; the
  // entity has to pick this up on the next update.
  body->joint->world[12] = 5.0f * kM;
  world().voxelObject->UpdateVoxelEntitiesOnServer();
  TMatrix4<float> m;
  KevvRenderer().GetEntity(entity)->mTransformRec.xf.GetMatrix(m);
  EXPECT_EQ(m(3, 0), 5.0f * kM);
  EXPECT_EQ(m(3, 2), 3.0f * kM);

  // A client's transform: a simulated body is the physics' own, a plain object moves.
  VmSceneObjectMover mover;
  const int32_t sphere[4] = {8192, 8192, 8192, 100};
  _VmObj2_* prop = physics->AddObject(sphere);
  // Elements 12 to 14 hold the translation, in scene units and not in metres, so 300 arrives in
  // pos unchanged.
  const float to[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 300, 400, 500, 1};
  // The two objects differ in that the body was added with a kinetic record and the prop without
  // one.
  EXPECT_TRUE(mover.IsExternallyDriven(uint32_t(body->oidx)));
  EXPECT_FALSE(mover.IsExternallyDriven(uint32_t(prop->oidx)));
  EXPECT_FALSE(mover.Exists(4000));
  mover.KmLegacyObjectSetTransform(uint32_t(prop->oidx), to, 0, false);
  EXPECT_EQ(prop->pos[0], 300);
  EXPECT_EQ(prop->pos[2], 500);
  float poisoned[16];
  std::memcpy(poisoned, to, sizeof poisoned);
  // A single bad element, the y of the translation, must turn down the whole transform.
  poisoned[13] = kNaN;
  mover.KmLegacyObjectSetTransform(uint32_t(prop->oidx), poisoned, 0, false);
  EXPECT_EQ(prop->pos[1], 400) << "a transform that is not finite moves nothing";
}

} // namespace
} // namespace ke::studio
