// The demo vehicle control: the cannon limits, the tank aiming, the jointed
// moves, the fall fix and its random placement over the voxel floor, and the
// wheel-shape reset after an edit.
#include "VehicleFloorFixture.h"

#include "MatterFixture.h"

#include "game_core/Vehicles/KmDemoVehicleCtrl.h"
#include "game_core/KmProjCore.h"
#include "km_t/Tests/KmTestLog.h"
#include "kmRendScene/kmRendVScene.h"

#include <memory>

using namespace vehtest;
namespace W = LegacyWheel;

namespace {

constexpr float kDeg = 0.0174533f;

// Ties a vehicle control to the fixture's scene and to a core of its own. The control only holds
// raw pointers, so a test that lends it another core must put this one back before the other is
// destroyed.
class ControlTest : public VehicleFloorTest
{
public:
  ControlTest()
  {
    core->mHeads.Clear();
    ctrl.mCore = core.get();
    ctrl.mScene = &scene;
  }
  // A joint of the kind from a to b in a's own group.
  _KmPhysJoint* Join(int32_t a, int32_t b, uint8_t kind = KM_JOINT_FIXED)
  {
    // The group is created first if needed, then looked up by its owner. Join(a, b) and Join(b, a)
    // therefore put their joints into two different groups.
    EXPECT_EQ(setup.EnsureLegacyObjectJointGroup(a, true), 0);
    const int32_t g = setup.FindLegacyObjectJointGroup(a, a, false);
    _KmPhysJoint* j = _KmPhysJointGroup::AddJoint(setup.GetJointGroup(g), kind);
    _KmPhysJoint::SetObjects(j, a, b);
    return j;
  }
  int32_t Object(const char* name, float x, float y, float z)
  {
    // Row-major with the translation in the last row, in scene units, where 8192 make one metre.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    return setup.CreateLegacyObject(name, m, 8192);
  }

  // Declared before ctrl so that it is destroyed after it, as ctrl points to it.
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  _DemoVehicleCtrl ctrl;
};

TEST(VehicleControl, CannonLimitFollowsTheTurretAngle)
{
  struct Case
  {
    // The function works in radians, the table in degrees. 360 must wrap to the result of 0, and
    // -30 checks a negative angle. At 15 the limit is 4.625, not the 4 of a straight line from -2
    // to 10.
    float turretDeg, limitDeg;
  } cases[] = {{0, -2}, {30, 10}, {15, 4.625f}, {360, -2}, {-30, 0}, {90, 0}, {210, -8}, {225, -7.5f}};
  for (const Case& c : cases)
    EXPECT_NEAR(_DemoVehicleCtrl::CannonLimit(c.turretDeg * kDeg) / kDeg, c.limitDeg, 1e-3) << c.turretDeg;
}

TEST_F(ControlTest, MoveCarriesJointedObjectsOnceRotatingOnlyTheFirst)
{
  const int32_t a = Object("a", 8192, 8192, 8192), b = Object("b", 16384, 8192, 8192), c = Object("c", 0, 0, 0);
  Join(a, b);
  Join(a, c);
  Join(b, a); // a cycle through b's own group
  const float R[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0}; // 90 degrees about y
  const int32_t d[3] = {8192, -100, 3};
  EXPECT_GE(GameMoveObj(a, d, R, true, true), 0);
  // Each start position plus d, exactly once: a goes from 8192 to 16384 in x and b from 16384 to
  // 24576. Following the cycle back to a would add d a second time.
  const int32_t want[3][3] = {{16384, 8092, 8195}, {24576, 8092, 8195}, {8192, -100, 3}};
  for (int k = 0; k < 3; ++k) {
    const _VmObj2_* o = scene.GetObject(std::array<int32_t, 3>{a, b, c}[size_t(k)]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o->pos[i], want[k][i]) << k << " " << i;
  }
  EXPECT_NEAR(scene.GetObject(a)->joint->local[2], -1.0f, 1e-6f);
  EXPECT_EQ(scene.GetObject(b)->joint->local[0], 1.0f) << "only the first object turns";
  EXPECT_EQ(GameMoveObj(12345, d, nullptr, true, false), -1);

  // By a matrix (a client's entity transform): rows 0-2 the rotation, row 3
  // the position, truncated; a non-finite position moves nothing.
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100.9f, -7.9f, 3.0f, 1};
  EXPECT_GE(GameMoveObjByMatrix(c, m, false, false), 0);
  // 100.9 becomes 100 and -7.9 becomes -7, where rounding down would give -8. The object was at x
  // = 8192, so the move is absolute.
  EXPECT_EQ(scene.GetObject(c)->pos[0], 100);
  EXPECT_EQ(scene.GetObject(c)->pos[1], -7);
  // Converting NaN to an integer is undefined in C++, so such a matrix must be refused before any
  // coordinate is written.
  const float bad[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, NAN, 0, 0, 1};
  EXPECT_EQ(GameMoveObjByMatrix(c, bad, false, false), -1);
  EXPECT_EQ(scene.GetObject(c)->pos[0], 100);

  // A relative move by nothing still puts the object back into the cells.
  _VmObj2_::RemoveFromCells(scene.root, scene.GetObject(c), nullptr, false);
  const int32_t zero[3] = {0, 0, 0};
  // Returning early on a zero offset would leave the object out of the cells, with placedCells
  // still null.
  GameMoveObj(c, zero, nullptr, true, false);
  EXPECT_NE(scene.GetObject(c)->placedCells, nullptr);
}

TEST_F(ControlTest, TankAimsAndApcHoldsItsTurret)
{
  setup.CreateDemoTank("blockout17_export.max/hull");
  setup.CreateDemoTank("generated_apc");
  for (const char* name : {"blockout17_export.max/hull", "generated_apc"}) {
    const int32_t v = FindByName(name);
    _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
    // A target of 9 is a marker: reading 0 afterwards proves that the control wrote both pivots.
    LegacyPivot::SetTarget(car->pivots[0], 9.0f);
    LegacyPivot::SetTarget(car->pivots[1], 9.0f);
    ctrl.ControlVehicle(v, _DemoVehicleCtrl::_Input{});
    const int32_t cannon = FindByName(std::string(name) + "/cannon");
    int32_t go, g, second;
    const _KmPhysJoint* j = setup.FindLegacyObjectJoint(v, cannon, -1, v, 1u << KM_JOINT_PIVOTED, &go, &g, &second);
    ASSERT_NE(j, nullptr);
    // Both vehicles come from the same preset, so only the name sets them apart. For this one the
    // cannon's maximum is 0 instead of the -2 degrees derived from the turret angle.
    const bool apc = std::string(name) == "generated_apc";
    // Turret at 0: the cannon's maximum becomes -2 degrees; the target lies
    // 5.7 degrees below, under the joint's minimum of 0.
    EXPECT_NEAR(j->Data<_KmPhysJointPivoted>()->rot.limits[2], apc ? 0.0f : -2.0f * kDeg, 1e-5) << name;
    EXPECT_EQ(LegacyPivot::Target(car->pivots[0]), 0.0f) << name;
    EXPECT_EQ(LegacyPivot::Target(car->pivots[1]), 0.0f) << name;
  }
}

TEST_F(ControlTest, RateLimitedMessages)
{
  kmtest::GLogCapture log;
  const int32_t v = Object("generated_apc_without_parts", 0, 8192, 0);
  setup.SetupLegacyObjectAsVehicle(v, 1.0f); // no kinetic record, no pivots
  // 1001 calls include both ends of the interval: one message per 1000 calls appears at calls 1
  // and 1001, and one per 100 calls appears 11 times.
  for (int k = 0; k < 1001; ++k) ctrl.ControlVehicle(v, _DemoVehicleCtrl::_Input{});
  EXPECT_EQ(log.Count("couldn't find turret and/or cannon parts."), 2u);
  EXPECT_EQ(log.Count("_FixFreeFall: object doesn't have kin enabled!"), 11u);
}

TEST_F(ControlTest, FallFixCases)
{
  setup.CreateDemoCar("car");
  const int32_t v = FindByName("car");
  _VmObj2_* hull = scene.GetObject(v);
  core->mVehicles.mSlots[0].objectId = v;
  struct Case
  {
    const char* name;
    // Both conditions are needed for the fall fix. At -4 m even 20 m/s does nothing, and at -8 m a
    // speed of 4.9 m/s is still too slow while 6 m/s triggers it.
    float y, vy; // metres, m/s
    bool current, reposition, enforce;
    float dir[3];
    const char* line;  // expected, or null for none
    bool moved;
  } cases[] = {
      {"above the fall height", -4.0f, -20.0f, false, false, false, {0, 0, 0}, nullptr, false},
      {"falling slowly", -8.0f, -4.9f, false, false, false, {0, 0, 0}, nullptr, false},
      {"falling below it", -8.0f, -6.0f, false, false, false, {0, 0, 0}, "done to a random position.", true},
      {"enforced for the current vehicle", 3.0f, 0.0f, true, true, true, {0, 0, 0}, "spawning position enforced.",
       true},
      {"a request of another vehicle waits for the fall", 3.0f, 0.0f, false, true, true, {0, 0, 0}, nullptr, false},
      {"a short ray is malformed", 3.0f, 0.0f, true, true, false, {0.3f, 0, 0}, "ray is malformed.", true},
      {"a ray that finds no collection", 3.0f, 0.0f, true, true, false, {0, -1, 0},
       "Failed to find isect with scene to position vehicle.", true},
  };
  for (const Case& c : cases) {
    kmtest::GLogCapture log;
    // Slot 0 holds this hull, so 0 makes it the current vehicle and -1 makes it a vehicle whose
    // requests are ignored.
    core->mVehicles.mCurrentVehicle = c.current ? 0 : -1;
    const double at[3] = {2.0 * kUnitsPerMetre, c.y * kUnitsPerMetre, 0.0};
    Drop(v, at);
    // Must follow Drop, which sets the velocity to zero. Drop also undoes the placement made by
    // the previous case.
    hull->kinetic->linVel[1] = c.vy;
    _DemoVehicleCtrl::_Input in;
    in.reposition = c.reposition;
    in.enforcePosition = c.enforce;
    // With enforcePosition this origin is itself the target position; otherwise it is where the
    // ray starts. It differs from the drop point at x = 16384, so a move to it is visible.
    in.rayOrigin[0] = 8192.0f, in.rayOrigin[1] = 16384.0f, in.rayOrigin[2] = 24576.0f;
    std::copy(c.dir, c.dir + 3, in.rayDirection);
    in.rayLengthOverride = 81920.0f;
    ctrl.ControlVehicle(v, in);
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1u) << c.name;
    }
    EXPECT_EQ(log.Count("Vehicle position change done"), c.moved ? 1u : 0u) << c.name;
    const bool still = hull->pos[1] == int32_t(at[1]);
    EXPECT_EQ(!still, c.moved) << c.name;
    if (c.moved) {
      // Only the falling case starts with a speed, so it is the one that shows the velocity being
      // cleared.
      EXPECT_EQ(hull->kinetic->linVel[1], 0.0f) << c.name;
    }
    if (c.enforce && c.moved) {
      EXPECT_EQ(hull->pos[0], 8192) << c.name;
      // The hull is lifted by 0.7 of its radius above the requested point.
      EXPECT_EQ(hull->pos[1], 16384 + int32_t(0.7f * float(hull->radius))) << c.name;
    }
  }
}

TEST_F(ControlTest, RequestedRayFindsTheCollection)
{
  mtest::World w; // a slab of collection 0: x, z in [0, 512), y in [0, 64)
  // The ray search needs the collection in this core. The vehicle must be registered in the same
  // core for its request to count.
  ctrl.mCore = w.core.get();
  setup.CreateDemoCar("car");
  const int32_t v = FindByName("car");
  _VmObj2_* hull = scene.GetObject(v);
  w.core->mVehicles.mSlots[0].objectId = v;
  w.core->mVehicles.mCurrentVehicle = 0;
  _DemoVehicleCtrl::_Input in;
  in.reposition = 1;
  // The ray starts 236 units above the slab's top at y = 64, well within its length of 1000.
  in.rayOrigin[0] = 100.5f, in.rayOrigin[1] = 300.0f, in.rayOrigin[2] = 100.5f;
  in.rayDirection[1] = -1.0f;
  in.rayLengthOverride = 1000.0f;
  kmtest::GLogCapture log;
  ctrl.ControlVehicle(v, in);
  EXPECT_EQ(log.Count("Vehicle position-change ray specified."), 1u);
  EXPECT_EQ(log.Count("Found isect with scene to position vehicle."), 1u);
  EXPECT_EQ(log.Count("Vehicle position change done to a ray-specified position."), 1u);
  EXPECT_NEAR(hull->pos[0], 100, 8);
  EXPECT_NEAR(hull->pos[2], 100, 8);
  // Takes off the lift of 0.7 radius to get back the point the ray hit.
  EXPECT_NEAR(hull->pos[1] - int32_t(0.7f * float(hull->radius)), 64, 8) << "on the slab's top";
  // Inputs of the current vehicle reach the car record, clamped; NaN counts as 0.
  in.reposition = 0;
  // Each input is limited to 0..1 before opposite ones are subtracted: up 3 becomes 1 and dw
  // becomes 0, giving 1; ri -1 becomes 0, and 0 - 0.25 gives -0.25.
  in.up = 3.0f, in.dw = NAN, in.le = 0.25f, in.ri = -1.0f;
  ctrl.ControlVehicle(v, in);
  const _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
  EXPECT_EQ(car->tail[0], 1.0f);
  EXPECT_EQ(car->tail[1], -0.25f);
  // The borrowed core ends with this test's scope, while ctrl lives on in the fixture.
  ctrl.mCore = core.get();
}

TEST_F(ControlTest, AMalformedRayStartsFromTheRenderersViewCamera)
{
  mtest::World w; // a slab of collection 0: x, z in [0, 512), y in [0, 64)
  ctrl.mCore = w.core.get();
  setup.CreateDemoCar("car");
  const int32_t v = FindByName("car");
  _VmObj2_* hull = scene.GetObject(v);
  w.core->mVehicles.mSlots[0].objectId = v;
  w.core->mVehicles.mCurrentVehicle = 0;
  // The view camera 300 units above (400.5, 300.5), looking down its z axis.
  float* view = KERendVolume::RenderContext().viewParams.cameraToWorld;
  float before[16];
  std::copy(view, view + 16, before);
  // The third row, the camera's z axis, is (0, -1, 0), which points straight down at the slab.
  const float camera[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 400.5f, 300.0f, 300.5f, 1};
  std::copy(camera, camera + 16, view);
  _DemoVehicleCtrl::_Input in;
  in.reposition = 1;
  in.rayDirection[0] = 0.3f; // too short: the view camera's ray instead
  // The slab's top is 236 units below the camera, so the ray only reaches it if the length is
  // converted from metres.
  in.rayLength = 0.1f;       // metres: 819 units
  kmtest::GLogCapture log;
  ctrl.ControlVehicle(v, in);
  std::copy(before, before + 16, view);
  ctrl.mCore = core.get();
  EXPECT_EQ(log.Count("Vehicle position-change ray is malformed."), 1u);
  EXPECT_EQ(log.Count("Found isect with scene to position vehicle."), 1u) << log.Text();
  EXPECT_NEAR(hull->pos[0], 400, 8);
  EXPECT_NEAR(hull->pos[2], 300, 8);
}

TEST_F(ControlTest, PresetOffTheEdgeIsPutBackOntoTheFloor)
{
  setup.CreateDemoVan("van");
  const int32_t v = FindByName("van");
  // Half the floor is 24 m, so this is 28 m from the centre.
  const double edge[3] = {kFloorEdge / 2 + 4 * kUnitsPerMetre, 1.0 * kUnitsPerMetre, 0.0};
  Drop(v, edge);
  Run(1.5);
  EXPECT_LT(Pos(v, 1), -5.0 * kUnitsPerMetre) << "nothing below the edge";
  kmtest::GLogCapture log;
  // The default input asks for nothing, so the fall alone has to trigger the placement.
  ctrl.ControlVehicle(v, _DemoVehicleCtrl::_Input{});
  EXPECT_EQ(log.Count("Vehicle position change done to a random position."), 1u);
  EXPECT_GT(Pos(v, 1), 0.0);
  EXPECT_LT(std::abs(Pos(v, 0)), kFloorEdge / 2);
  EXPECT_LT(std::abs(Pos(v, 2)), kFloorEdge / 2);
  // Placed over the floor, it falls onto it and rests there.
  Run(3.0);
  // The flag is rewritten by each step, so it describes the end of the run and not just a touch on
  // the way.
  EXPECT_TRUE(falls[v].contact);
  EXPECT_NEAR(Lowest(v), kFloorTop + 3.0 / 8.0 * kVoxel, kVoxel / 4);
  EXPECT_EQ(scene.GetObject(v)->kinetic->linVel[1], 0.0f);
}

TEST_F(ControlTest, EditedTireIsSampledAgain)
{
  setup.CreateDemoCar("car");
  const int32_t v = FindByName("car");
  _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
  // All wheels start as sampled, so that any flag cleared by mistake shows up.
  for (uint32_t i = 0; i < car->wheelCount; ++i) W::SetSampled(car->wheels[i], 1);
  DemoResetWheelShape(scene.GetObject(v)); // the hull: no wheel joint names it
  DemoResetWheelShape(nullptr);
  for (uint32_t i = 0; i < car->wheelCount; ++i) EXPECT_EQ(W::Sampled(car->wheels[i]), 1u) << i;
  // Part names count from 0, so wheel2 is entry 2 of the car's wheels. Only its flag may be
  // cleared.
  DemoResetWheelShape(scene.GetObject(FindByName("car/wheel2")));
  for (uint32_t i = 0; i < car->wheelCount; ++i) EXPECT_EQ(W::Sampled(car->wheels[i]), i == 2 ? 0u : 1u) << i;
}

} // namespace
