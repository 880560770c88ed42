// Legacy vehicle assembly on the physics test scene: objects, volumes,
// domains, car records, wheels, dynamic properties, presets and the debug
// primitive export.
#include "game_core/Vehicles/LegacyVehicleSetup.h"

#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using LegacyPhysics::DemoVehicleSetup;
namespace W = LegacyWheel;

namespace {

// Logged once for each wheel or pivoted part that gets joined, so the tests also use its count as
// a tally of attachments.
constexpr const char* kJoinedWarning = "Warning: possible problem here - kin in included, but wheel should not enter "
                                       "simulation as cldr";

// Gives the tests a setup object that works directly on the fixture's scene and world.
// PhysicsFixture is a base class, so scene and world exist before setup takes their addresses and
// outlive it.
class VehicleSetupTest : public ::testing::Test, public phystest::PhysicsFixture
{
public:
  VehicleSetupTest() : phystest::PhysicsFixture(1, 4, 1, 1000), setup(&scene.objects, &scene.volumes, &world) {}
  ~VehicleSetupTest()
  {
    // The scene is reset before the records go, because its objects refer to them. The loops then
    // run up to the high-water mark, which takes in slots that are already free.
    scene.Reset(false);
    for (uint32_t i = 0; i < world.carProps.highWater; ++i) world.ReleaseCarProps(int32_t(i));
    for (uint32_t i = 0; i < world.jointGroups.highWater; ++i) world.ReleaseJointGroup(int32_t(i));
    for (uint32_t i = 0; i < world.dynamicProps.highWater; ++i) {
      // The record comes from the shared container and the index from the table, so they are given
      // back separately, the record first while the table can still find it.
      if (auto* d = world.GetDynamicProps(int32_t(i))) TCont::Instance<_KmPhysDynamicProps>()->Free(d);
      world.dynamicProps.Free(int32_t(i));
    }
  }

  // Skips empty slots and objects without a name. The first match wins when a name occurs twice,
  // and -1 means there is none.
  int32_t FindByName(const std::string& name) const
  {
    for (uint32_t i = 0; i < scene.objects.highWater; ++i) {
      const _VmObj2_* o = scene.GetObject(int32_t(i));
      if (o && o->name.Get() && name == o->name.Get()) return int32_t(i);
    }
    return -1;
  }
  int32_t CountObjects() const
  {
    int32_t n = 0;
    // Slots below the high-water mark may be empty, so they are tested one by one.
    for (uint32_t i = 0; i < scene.objects.highWater; ++i) n += scene.GetObject(int32_t(i)) ? 1 : 0;
    return n;
  }
  // A hull in the first domain with its car record.
  int32_t MakeHull()
  {
    const int32_t v = setup.CreateLegacyObject("hull", nullptr, 8192);
    // The domain has to come first: it gives the object its dynamic properties, and the vehicle
    // setup takes the car's massCf from their mass.
    setup.SetLegacyObjectDomain(v, 1);
    setup.SetupLegacyObjectAsVehicle(v, 10.0f);
    return v;
  }

  DemoVehicleSetup setup;
};

// Builds sibling capsules along x, one per z value. It runs backwards because each new element is
// put in front of the previous ones, so the finished list follows the order of z. The caller owns
// the tree and frees it with ReleaseTree; n = 0 gives null.
VmvHierarchyElm* Capsules(const float z[], int n, float x, float y, float length, float radius)
{
  VmvHierarchyElm* root = nullptr;
  for (int k = n - 1; k >= 0; --k) {
    const VmvCapsf32 c{{x, y, z[k]}, {1, 0, 0}, length, radius};
    root = VmvHierarchyElm::Create(VmvHierarchyElm::kCaps, root, nullptr, &c);
  }
  return root;
}

TEST_F(VehicleSetupTest, CreateLegacyObjectSizeLevelFlagsAndSphere)
{
  // The levels fit the smallest power of two that holds the radius, kept within 16 to 20: 200000
  // is below 2^18 = 262144, 10000 is raised to 16 and 1 << 22 lowered to 20. A radius of zero or
  // less gets 20.
  struct Case
  {
    int32_t radius;
    uint32_t level;
  } cases[] = {{0, 20}, {-5, 20}, {10000, 16}, {200000, 18}, {1 << 22, 20}};
  for (const Case& c : cases) {
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100.9f, -7.5f, 3.0f, 1};
    const int32_t idx = setup.CreateLegacyObject("obj", m, c.radius);
    const _VmObj2_* o = scene.GetObject(idx);
    ASSERT_NE(o, nullptr) << c.radius;
    EXPECT_EQ(o->oidx, idx);
    EXPECT_EQ(o->StorageLevel(), c.level) << c.radius;
    EXPECT_EQ(o->SubdivisionLevel(), c.level + 3) << c.radius;
    // The mask drops bits 3 to 12; of the remaining bits exactly 0 and 26 must be set.
    EXPECT_EQ(o->cellInfo & ~0x1FF8u, 1u | (1u << 26)) << c.radius;
    EXPECT_EQ(o->flags & 0x20Fu, 1u);
    // Positions are cut toward zero: 100.9 becomes 100 and -7.5 becomes -7, where rounding down
    // would give -8.
    EXPECT_EQ(o->bsphere[0], 100);
    EXPECT_EQ(o->bsphere[1], -7);
    EXPECT_EQ(o->bsphere[2], 3);
    EXPECT_EQ(o->bsphere[3], c.radius);
    EXPECT_EQ(o->cdVolOC, -1);
    EXPECT_EQ(o->cdVolWC, -1);
    EXPECT_EQ(o->dynPropsIdx, _VmObj2_::kNoDynProps);
    EXPECT_STREQ(o->name.Get(), "obj");
  }
}

TEST_F(VehicleSetupTest, CollisionVolumeKeepsTwoCopiesAndNeverSlotZero)
{
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 81920, 0, 0, 1};
  const int32_t idx = setup.CreateLegacyObject("obj", m, 8192);
  // The sphere sits 8192 from the object's origin and the object at x = 81920, so the local copy
  // keeps 8192 and the world copy must read 90112.
  const VmvSphf32 s{8192, 0, 0, 4096};
  VmvHierarchyElm* h = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, nullptr, &s);
  float sphere[4];
  setup.SetLegacyObjectCollisionVolume(sphere, idx, h);
  const _VmObj2_* o = scene.GetObject(idx);
  // Slot 0 is kept occupied, so a real volume's index is greater than 0.
  EXPECT_TRUE(scene.volumes.IsUsed(0));
  ASSERT_GT(o->cdVolOC, 0);
  ASSERT_GT(o->cdVolWC, 0);
  EXPECT_NE(o->cdVolOC, o->cdVolWC);
  const _KmCDVolumeStruc* oc = scene.GetVolume(o->cdVolOC);
  const _KmCDVolumeStruc* wc = scene.GetVolume(o->cdVolWC);
  ASSERT_EQ(oc->ComplexKind(), 1u);
  ASSERT_EQ(wc->ComplexKind(), 1u);
  auto* local = static_cast<const VmvHierarchyElm*>(oc->complex);
  auto* world = static_cast<const VmvHierarchyElm*>(wc->complex);
  // The object holds two copies of its own. The tree passed in still belongs to the caller, who
  // releases it below.
  EXPECT_NE(local, h);
  EXPECT_NE(world, h);
  EXPECT_FLOAT_EQ(static_cast<const VmvSphf32*>(local->prim)->x, 8192.0f);
  EXPECT_FLOAT_EQ(static_cast<const VmvSphf32*>(world->prim)->x, 90112.0f);
  EXPECT_FLOAT_EQ(sphere[0], 81920.0f);
  // The returned sphere is centred on the object, not on the volume, so its radius is the offset
  // plus the sphere's own radius, 12288.
  EXPECT_FLOAT_EQ(sphere[3], 8192.0f + 4096.0f);
  VmvHierarchyElm::ReleaseTree(h);

  // Without a hierarchy the object keeps two empty volumes.
  setup.ClearWheelCollisionVolume(idx);
  // Clearing does not bring back the index -1 of a new object; two valid volumes with nothing in
  // them take the place of the old ones.
  ASSERT_GT(o->cdVolWC, 0);
  EXPECT_EQ(scene.GetVolume(o->cdVolWC)->ComplexKind(), 0u);
  EXPECT_EQ(scene.GetVolume(o->cdVolOC)->ComplexKind(), 0u);
}

TEST_F(VehicleSetupTest, DomainIsClampedAndStaticLeavesTheKineticRecord)
{
  const int32_t idx = setup.CreateLegacyObject("obj", nullptr, 8192);
  setup.SetLegacyObjectDomain(idx, 5000);
  const _VmObj2_* o = scene.GetObject(idx);
  ASSERT_NE(o->kinetic, nullptr);
  // 5000 is beyond the last domain and is cut to 4. Assigning a domain also creates the kinetic
  // and dynamic records, marks the object as simulated and activates the world.
  EXPECT_EQ(o->kinetic->domain, 4);
  EXPECT_NE(o->flags & _VmObj2_::kSimulatedFlag, 0u);
  EXPECT_NE(setup.GetLegacyObjectDynProps(idx), nullptr);
  EXPECT_TRUE(world.IsActive());

  const _KmPhysKineticProps* kin = o->kinetic;
  setup.SetLegacyObjectDomain(idx, KMPHYS_STATIC_DOMAIN_ID);
  // The static domain is not written into the kinetic record, which stays in place with its old
  // domain number.
  EXPECT_EQ(o->kinetic, kin);
  EXPECT_EQ(o->kinetic->domain, 4);
}

TEST_F(VehicleSetupTest, VehicleCarRecordDefaultsAndSecondCallKeepsIt)
{
  const int32_t v = MakeHull();
  _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
  ASSERT_NE(car, nullptr);
  const float mass = setup.GetLegacyObjectDynProps(v)->mass;
  EXPECT_FLOAT_EQ(car->massCf, 10.0f * mass);
  EXPECT_EQ(car->wheelCount, 0u);
  EXPECT_EQ(car->pivotCount, 0u);
  // Unused wheel records carry these defaults too, so an ordinal can be read before a wheel is
  // attached to it.
  for (const _KmPhysWheelProps& w : car->wheels) {
    EXPECT_EQ(W::Sampled(w), 0);
    EXPECT_EQ(w.state[W::kWheelFactor], 1.0f);
    EXPECT_EQ(w.state[W::kTravel], -0.5f);
    EXPECT_EQ(w.state[W::kTravel + 1], 0.0f);
    EXPECT_EQ(w.state[W::kTravel + 2], 0.5f);
    // The inverse of the default travel range: 1 / (0.5 - (-0.5)) = 1.
    EXPECT_EQ(w.state[W::kInvTravelRange], 1.0f);
    const float vec[4] = {0.1f, 0, 1.0f, 0};
    EXPECT_EQ(std::memcmp(&w.state[W::kSuspVector], vec, sizeof vec), 0);
    EXPECT_EQ(w.state[W::kSuspCoef + 2], 1.0f);
    EXPECT_EQ(w.state[W::kRadius], 0.0f);
  }
  // The vehicle is the owner of its own joint group; wheels and pivoted parts are joined into it
  // later.
  const int32_t group = setup.FindLegacyObjectJointGroup(v, v, false);
  EXPECT_GE(group, 0);

  setup.SetupLegacyObjectAsVehicle(v, 99.0f);
  EXPECT_EQ(setup.GetLegacyObjectCarProps(v), car);
  // The second call is ignored as a whole: same record, same group, and the factor 99 has no
  // effect.
  EXPECT_FLOAT_EQ(car->massCf, 10.0f * mass);
  EXPECT_EQ(setup.FindLegacyObjectJointGroup(v, v, false), group);
}

TEST_F(VehicleSetupTest, WheelsAreNumberedInAttachmentOrder)
{
  const int32_t v = MakeHull();
  kmtest::GLogCapture log;
  int32_t wheels[5];
  for (int k = 0; k < 5; ++k) {
    const float pos[3] = {float(k), 0.5f, 1.0f};
    // The first two wheels are the steered ones, which the steer flags and the joint limits
    // further down must show.
    wheels[k] = setup.AttachHeavyWheel(v, ("w" + std::to_string(k)).c_str(), pos, k < 2, 1.3f, 0.8f, 0.4f, 4);
    ASSERT_GE(wheels[k], 0);
  }
  const _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
  EXPECT_EQ(car->wheelCount, 5u);
  EXPECT_EQ(setup.CountLegacyObjectJoints(v, v, v, -1, 1u << KM_JOINT_WHEEL), 5);
  EXPECT_EQ(log.Count(kJoinedWarning), 5u);
  for (int k = 0; k < 5; ++k) {
    int32_t ordinal = -1, second = -1;
    // Finds the joint from the wheel and reports its ordinal. The lookup below goes the other way,
    // from the ordinal to the joint and the wheel, and the two must agree.
    EXPECT_NE(setup.FindLegacyObjectJoint(v, wheels[k], v, v, 16, nullptr, nullptr, &ordinal), nullptr);
    EXPECT_EQ(ordinal, k);
    EXPECT_EQ(W::Index(car->wheels[k]), uint32_t(k));
    ASSERT_NE(setup.GetLegacyObjectJoint(v, k, v, v, 16, nullptr, nullptr, &second), nullptr);
    EXPECT_EQ(second, wheels[k]);
    // Joined, out of the simulation, with a kinetic record in the first domain.
    const _VmObj2_* w = scene.GetObject(wheels[k]);
    ASSERT_NE(w->kinetic, nullptr);
    EXPECT_EQ(w->kinetic->domain, 1);
    EXPECT_EQ(w->SimpleType(), 0u);
    const uint32_t steer = W::GetU(car->wheels[k], W::kSteerFlags);
    EXPECT_EQ(steer & 3u, k < 2 ? 1u : 0u);
  }
  // The joint carries the wheel's place relative to the hull and the travel in units.
  _KmPhysJoint* j = setup.GetLegacyObjectJoint(v, 1, v, v, 16, nullptr, nullptr, nullptr);
  const auto* d = j->Data<_KmPhysJointWheel>();
  // One metre is 8192 units: wheel 1 was placed at (1, 0.5, 1), so its joint holds 8192 and 4096.
  EXPECT_FLOAT_EQ(d->transform[12], 8192.0f);
  EXPECT_FLOAT_EQ(d->transform[13], 4096.0f);
  // The upper travel is 0.63 of the wheel's radius, which is half the diameter of 1.3, and is then
  // turned into units.
  EXPECT_FLOAT_EQ(d->damper.limits[2], 0.63f * 0.65f * 8192.0f);
  // Wheel 1 is steered and has 1 here; wheel 2, the first without steering, is marked by -1.
  EXPECT_EQ(d->steer.limits[0], 1.0f);
  EXPECT_EQ(setup.GetLegacyObjectJoint(v, 2, v, v, 16, nullptr, nullptr, nullptr)->Data<_KmPhysJointWheel>()
              ->steer.limits[0],
            -1.0f);
}

TEST_F(VehicleSetupTest, WheelRefusals)
{
  const float pos[3] = {1, 0, 0};
  // No car record: nothing is created.
  const int32_t bare = setup.CreateLegacyObject("bare", nullptr, 8192);
  const int32_t before = CountObjects();
  EXPECT_EQ(setup.AttachLightWheel(bare, "w", pos, true, 0.7f, 0.3f, 0.2f, 0.125f, 1.0f), -1);
  EXPECT_EQ(setup.AttachPivotedPart(bare, "p", pos), -1);
  // The car record must be looked up before the part is created, or a refused call would leave a
  // stray object in the scene.
  EXPECT_EQ(CountObjects(), before);

  // A wheel already in another group the vehicle owns.
  const int32_t v = MakeHull();
  const int32_t w = setup.CreateLegacyObject("w", nullptr, 4096);
  ASSERT_EQ(setup.EnsureLegacyObjectJointGroup(w, true), 0);
  // Hands the wheel's own group to the vehicle, so the wheel already belongs to a group of that
  // owner and attaching it again is refused with count and joints unchanged.
  setup.GetJointGroup(setup.FindLegacyObjectJointGroup(w, w, false))->ownerObj = v;
  EXPECT_EQ(setup.AttachLegacyObjectAsWheel(v, w), -1);
  EXPECT_EQ(setup.GetLegacyObjectCarProps(v)->wheelCount, 0u);
  EXPECT_EQ(setup.CountLegacyObjectJoints(v, v, v, -1, 0xFFFFFFFFu), 0);

  // Ordinals beyond the 16 wheel records and invalid objects are ignored.
  const float coef[3] = {1, 1, 1}, travel[3] = {0, 0, 0}, vec[4] = {};
  // The records run from 0 to 15, so 16 is the first ordinal past the end. These two calls return
  // nothing to check; they must simply do no harm.
  setup.SetWheelShape(v, 16, 1, 1, 1, coef, 1, true);
  setup.SetWheelSuspension(-1, 0, 1, 1, travel, vec, coef);
  EXPECT_EQ(setup.GetLegacyObjectCarProps(12345), nullptr);
  EXPECT_EQ(setup.FindLegacyObjectJointGroup(12345, v, false), -1);
}

TEST_F(VehicleSetupTest, ZeroThicknessAndTravelGiveInverse1000)
{
  const int32_t v = MakeHull();
  // Both travel ends are 0.2, so the range is zero, and the thickness below is zero as well. The
  // inverses are then set to 1000 instead of dividing by zero.
  const float coef[3] = {0.03f, 3, 7}, travel[3] = {0.2f, 0.2f, 0.2f}, vec[4] = {0, 0, 1, 0};
  setup.SetWheelShape(v, 3, 0.5f, 0.0f, 0.2f, coef, 0.75f, false);
  setup.SetWheelSuspension(v, 3, 2.0f, 0.1f, travel, vec, coef);
  const _KmPhysWheelProps& w = setup.GetLegacyObjectCarProps(v)->wheels[3];
  EXPECT_FLOAT_EQ(w.state[W::kInvThickness], 1000.0f);
  EXPECT_FLOAT_EQ(w.state[W::kInvTravelRange], 1000.0f);
  EXPECT_FLOAT_EQ(w.state[W::kRimRadius], 0.5f);
  // The travel is stored scaled by the 2.0 passed above: 0.2 * 2 = 0.4.
  EXPECT_FLOAT_EQ(w.state[W::kTravel], 0.4f);
  EXPECT_EQ(W::GetU(w, W::kContact), 0u) << "contact kept without the clear flag";
}

TEST_F(VehicleSetupTest, HeavyAndLightWheelRows)
{
  struct Row
  {
    bool heavy;
    // The heavy wheel takes its z component from the wheel count in its last argument, 4 / 6; the
    // light wheel has a fixed 0.75 and takes its factor and suspension value from the caller.
    float mass, factor, suspValue, travelHi, vecZ;
  } rows[] = {{true, 70.0f, 1.0f, 0.225f, 0.63f, 4.0f / 6.0f}, {false, 20.0f, 0.5f, 0.3f, 0.83f, 0.75f}};
  for (const Row& r : rows) {
    const int32_t v = MakeHull();
    const float pos[3] = {1, 0, 1};
    const int32_t w = r.heavy ? setup.AttachHeavyWheel(v, "w", pos, true, 1.0f, 0.6f, 0.4f, 6)
                              : setup.AttachLightWheel(v, "w", pos, true, 1.0f, 0.6f, 0.4f, 0.3f, 0.5f);
    ASSERT_GE(w, 0);
    const _KmPhysWheelProps& wr = setup.GetLegacyObjectCarProps(v)->wheels[0];
    const _KmPhysDynamicProps* dyn = setup.GetLegacyObjectDynProps(w);
    EXPECT_FLOAT_EQ(dyn->mass, r.mass);
    EXPECT_FLOAT_EQ(wr.state[W::kWheelFactor], r.factor);
    EXPECT_FLOAT_EQ(wr.state[W::kSuspValue], r.suspValue);
    // Travel is kept relative to the wheel: the row's limit times the radius of 0.5, which is half
    // the diameter of 1.0 passed in.
    EXPECT_FLOAT_EQ(wr.state[W::kTravel + 2], r.travelHi * 0.5f);
    EXPECT_FLOAT_EQ(wr.state[W::kSuspVector + 2], r.vecZ);
    EXPECT_FLOAT_EQ(wr.state[W::kRadius], 0.5f);
    EXPECT_FLOAT_EQ(wr.state[W::kRimRadius], 0.3f);
    EXPECT_FLOAT_EQ(wr.state[W::kTireWidth], 0.4f);
    // Attaching clears the contact to all ones, unlike the SetWheelShape call without the clear
    // flag in the test above.
    EXPECT_EQ(int32_t(W::GetU(wr, W::kContact)), -1);
    // This is pi / 5, a steering limit of 36 degrees.
    EXPECT_FLOAT_EQ(wr.state[W::kSteerLimits + 1], 0.62831855f);
    EXPECT_FLOAT_EQ(wr.state[W::kSuspCoef], 3.0f);
    EXPECT_EQ(W::TireMaterial(wr), -1);
  }
}

TEST_F(VehicleSetupTest, FallbackSphereTireAndBoundingSphere)
{
  kmtest::GLogCapture log;
  struct Case
  {
    int32_t radius;
    // At the default density of 100, a radius of 8192 units is a 1 m sphere: 4.18879 * 100 =
    // 418.879 kg, with inertia 0.4 * m * r^2 = 167.55. A radius of 0 is replaced by 0.25 m, which
    // gives the volume 0.0654498 and r^2 = 0.0625.
    double mass, invInertia;
  } cases[] = {{8192, 418.87903, 1.0 / 167.55161}, {0, 0.0654498 * 100.0, 1.0 / (0.0654498 * 100.0 * 0.4 * 0.0625)}};
  for (const Case& c : cases) {
    const int32_t idx = setup.CreateLegacyObject("s", nullptr, c.radius);
    // A budget of one cell gives a single hit: too few, so the sphere stands in.
    setup.RecomputeHullDynProps(idx, 1, 1.0f, 1.0f);
    const _KmPhysDynamicProps* d = setup.GetLegacyObjectDynProps(idx);
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->mass, c.mass, c.mass * 1e-6);
    EXPECT_NEAR(d->invInertia[0], c.invInertia, c.invInertia * 1e-6);
    EXPECT_EQ(d->massKind(), _KmPhysDynamicProps::kIsotropic);
    EXPECT_EQ(d->shapeCode, 3u);
    EXPECT_EQ(d->scale, 1.0f);
    // No material fits the hull at this point, so the object stays without one and the default
    // density applies.
    EXPECT_EQ(scene.GetObject(idx)->materialId, ~0u);
  }
  EXPECT_EQ(log.Count("no samples found; approximating to a lightweight (small) sphere"), 2u);

  // A hull material whose collision class weighs 250 kg/m3: its density is used.
  _KmPhysCDClass cd;
  cd.density = 250.0f;
  cd.name.Set("steel");
  const int32_t cdId = world.cdClasses.Alloc(true);
  world.cdClasses.Set(cdId, &cd);
  _KmPhysMaterial hull;
  // The hull's material is found by its path-like name, which is why the record needs this prefix.
  hull.name.Set("dynamic/articulated/vehicle/hull/normal/x");
  hull.cdClass = cdId;
  const int32_t matId = world.materials.Alloc(true);
  world.materials.Set(matId, &hull);
  const int32_t heavy = setup.CreateLegacyObject("heavy", nullptr, 8192);
  setup.RecomputeHullDynProps(heavy, 1, 2.0f, 1.0f);
  EXPECT_EQ(scene.GetObject(heavy)->materialId, uint32_t(matId));
  // The factor 5 is the density ratio 250 / 100 times the mass scale of 2 passed above.
  EXPECT_NEAR(setup.GetLegacyObjectDynProps(heavy)->mass, 418.87903 * 5.0, 418.87903 * 5.0 * 1e-6);
  // A class id that names no record: the default density.
  hull.cdClass = cdId + 1;
  // The material table refers to the local record itself, so the class id changed above takes
  // effect without another Set.
  setup.RecomputeHullDynProps(heavy, 1, 1.0f, 1.0f);
  EXPECT_NEAR(setup.GetLegacyObjectDynProps(heavy)->mass, 418.87903, 418.87903 * 1e-6);
  // The tables must not keep the addresses of these locals after the test, so the entries are set
  // to null before their slots are freed.
  world.materials.Set(matId, nullptr);
  world.materials.Free(matId);
  world.cdClasses.Set(cdId, nullptr);
  world.cdClasses.Free(cdId);
  hull.name.Release();
  cd.name.Release();

  const int32_t tire = setup.CreateLegacyObject("t", nullptr, 4096);
  setup.SetupLegacyObjectAsTire(tire, 1.3f, 70.0f);
  // A solid cylinder's inertia about its axis, 0.5 * m * r^2 = 0.5 * 70 * 1.3^2 = 59.15. The 1.3
  // passed to the call counts here, not the object's own radius.
  EXPECT_NEAR(setup.GetLegacyObjectDynProps(tire)->invInertia[0], 1.0 / 59.15, 1e-7);

  const float z[3] = {-5406.72f, 0.0f, 5406.72f};
  VmvHierarchyElm* h = Capsules(z, 3, -20480.0f, 10649.6f, 40960.0f, 4915.2f);
  float sphere[4];
  setup.ComputeBoundingSphere(sphere, h);
  // The furthest capsule end is sqrt(20480^2 + 10649.6^2 + 5406.72^2) = 23708.16 from the origin,
  // and the capsule radius of 4915.2 adds up to 28623.36. The centre stays at the origin.
  EXPECT_NEAR(sphere[3], 28623.36f, 0.01f);
  EXPECT_EQ(sphere[0], 0.0f);
  VmvHierarchyElm::ReleaseTree(h);

  // A containing sphere replaces the grown one when the centre may move.
  float s[4] = {1, 0, 0, 1};
  const float t[4] = {0, 0, 0, 5};
  KmSphereGrow(s, t, true);
  EXPECT_EQ(std::memcmp(s, t, sizeof t), 0);
}

TEST_F(VehicleSetupTest, SampledHullGetsMassFromItsVolume)
{
  const float z[3] = {-5406.72f, 0.0f, 5406.72f};
  VmvHierarchyElm* h = Capsules(z, 3, -20480.0f, 10649.6f, 40960.0f, 4915.2f);
  const int32_t idx = setup.CreateLegacyObject("hull", nullptr, 30000);
  float sphere[4];
  setup.SetLegacyObjectCollisionVolume(sphere, idx, h);
  // The object works on its own copies, so the tree can go before the hull is sampled.
  VmvHierarchyElm::ReleaseTree(h);
  setup.RecomputeHullDynProps(idx, 10000, 1.0f, 1.0f);
  const _KmPhysDynamicProps* d = setup.GetLegacyObjectDynProps(idx);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->shapeCode, 3u);
  // Three overlapping capsules of 0.6 m radius and 5 m length: more than one,
  // less than three apart.
  EXPECT_GT(d->volume, 6.56f);
  EXPECT_LT(d->volume, 19.7f);
  EXPECT_NEAR(d->mass, d->volume * 100.0f, d->mass * 1e-4);
}

TEST_F(VehicleSetupTest, WheelsAndPivotedPartsClearTheirVolumesThroughTheirOwnVirtual)
{
  // Records which of the two virtuals the preset calls and then passes the call on, so the vehicle
  // is still built in full. A derived setup can replace one kind of part without the other as long
  // as both go through virtual dispatch.
  struct Recording final : DemoVehicleSetup
  {
    using DemoVehicleSetup::DemoVehicleSetup;
    std::vector<std::string> calls;
    void ClearWheelCollisionVolume(int32_t object) override
    {
      calls.push_back("wheel");
      DemoVehicleSetup::ClearWheelCollisionVolume(object);
    }
    void ClearPivotedPartCollisionVolume(int32_t object) override
    {
      calls.push_back("pivoted");
      DemoVehicleSetup::ClearPivotedPartCollisionVolume(object);
    }
  } rec(&scene.objects, &scene.volumes, &world);
  rec.CreateDemoTank("t1");
  // The order counts as well: four wheels first, then the two pivoted parts.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"wheel", "wheel", "wheel", "wheel", "pivoted", "pivoted"}));
}

TEST_F(VehicleSetupTest, PresetsBuildTheirObjectsAndJoints)
{
  using Build = void (DemoVehicleSetup::*)(const char*);
  struct Case
  {
    const char* name;
    Build build;
    uint32_t wheels, pivots;
  } cases[] = {{"t1", &DemoVehicleSetup::CreateDemoTank, 4, 2},   {"car", &DemoVehicleSetup::CreateDemoCar, 4, 0},
               {"van", &DemoVehicleSetup::CreateDemoVan, 4, 0},   {"truck", &DemoVehicleSetup::CreateDemoTruck, 4, 0},
               {"six", &DemoVehicleSetup::CreateDemoSixWheeler, 6, 0}, {"rover", &DemoVehicleSetup::CreateDemoRover, 4, 0}};
  for (const Case& c : cases) {
    kmtest::GLogCapture log;
    // Vehicles of earlier turns stay in the scene, so the number of new objects is taken as a
    // difference.
    const int32_t before = CountObjects();
    const auto t0 = std::chrono::steady_clock::now();
    (setup.*c.build)(c.name);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // The time is printed for information and has no limit to meet.
    std::printf("[ preset ] %s built in %lld us\n", c.name, static_cast<long long>(us.count()));

    const int32_t v = FindByName(c.name);
    ASSERT_GE(v, 0) << c.name;
    // One hull, plus one object per wheel and per pivoted part.
    EXPECT_EQ(CountObjects() - before, int32_t(1 + c.wheels + c.pivots)) << c.name;
    const _KmPhysCarProps* car = setup.GetLegacyObjectCarProps(v);
    ASSERT_NE(car, nullptr) << c.name;
    EXPECT_EQ(car->wheelCount, c.wheels) << c.name;
    EXPECT_EQ(car->pivotCount, c.pivots) << c.name;
    EXPECT_EQ(setup.CountLegacyObjectJoints(v, v, v, -1, 1u << KM_JOINT_WHEEL), int32_t(c.wheels)) << c.name;
    EXPECT_EQ(setup.CountLegacyObjectJoints(v, v, v, -1, 1u << KM_JOINT_PIVOTED), int32_t(c.pivots)) << c.name;
    // The capture is made anew for each preset, so warnings of earlier ones don't add up here.
    EXPECT_EQ(log.Count(kJoinedWarning), size_t(c.wheels + c.pivots)) << c.name;
    for (uint32_t k = 0; k < c.wheels; ++k)
      EXPECT_GE(FindByName(std::string(c.name) + "/wheel" + std::to_string(k)), 0) << c.name << k;
    const _VmObj2_* hull = scene.GetObject(v);
    EXPECT_EQ(hull->StorageLevel(), 20u) << c.name;
    EXPECT_GT(hull->cdVolWC, 0) << c.name;
    ASSERT_NE(hull->kinetic, nullptr);
    EXPECT_EQ(hull->kinetic->domain, 1);
    EXPECT_GT(car->massCf, 0.0f) << c.name;
  }
  EXPECT_GE(FindByName("t1/turret"), 0);
  EXPECT_GE(FindByName("t1/cannon"), 0);
  const _KmPhysCarProps* tank = setup.GetLegacyObjectCarProps(FindByName("t1"));
  EXPECT_EQ(tank->pivots[1].flags & 1u, 1u);
  // The upper limit is pi / 3, or 60 degrees, and the rate below is twice that, 2 * pi / 3.
  EXPECT_FLOAT_EQ(tank->pivots[1].limits[1], 1.0471976f);
  EXPECT_FLOAT_EQ(LegacyPivot::Rate(tank->pivots[1], 1), 2.0943952f);
  // The same three capsules as in the bounding sphere test, so the 28623.36 found there comes back
  // as a whole number.
  EXPECT_NEAR(scene.GetObject(FindByName("t1"))->radius, 28623, 1);

  const _KmPhysCarProps* six = setup.GetLegacyObjectCarProps(FindByName("six"));
  for (uint32_t k = 0; k < 6; ++k) {
    const float* vec = &six->wheels[k].state[W::kSuspVector];
    EXPECT_EQ(vec[0], 0.0f);
    EXPECT_EQ(vec[1], 0.0f);
    // The value depends on the wheel count, 4 / 6 for a six-wheeler.
    EXPECT_FLOAT_EQ(vec[2], 0.6666667f);
    EXPECT_EQ(vec[3], 0.0f);
  }
  const _KmPhysCarProps* rover = setup.GetLegacyObjectCarProps(FindByName("rover"));
  // The rover mixes both kinds of wheel: the front pair has the heavy factor of 1 and the others
  // 0.5.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rover->wheels[k].state[W::kWheelFactor], k < 2 ? 1.0f : 0.5f);
}

TEST_F(VehicleSetupTest, StepMovesTheHullButNotItsJoinedParts)
{
  setup.CreateDemoTank("t1");
  const int32_t hull = FindByName("t1");
  _VmObj2_* h = scene.GetObject(hull);
  h->physClass = 1; // the fixture's falling class
  // The fixture's bodies are found by object index, so the vector must reach the high-water mark
  // before the hull's entry is written.
  bodies.resize(scene.objects.highWater);
  // Starts the body where the hull already stands; joint matrices are in units and bodies in
  // metres, hence the division by 8192.
  for (int k = 0; k < 3; ++k) bodies[size_t(hull)].pos[k] = double(h->joint->world[12 + k]) / 8192.0;
  std::vector<std::pair<int32_t, std::vector<float>>> parts;
  for (const char* n : {"t1/wheel0", "t1/wheel3", "t1/turret", "t1/cannon"}) {
    const _VmObj2_* o = scene.GetObject(FindByName(n));
    ASSERT_NE(o, nullptr) << n;
    // Copies the 16 floats, because comparing through the pointer after the steps would compare
    // the matrix with itself.
    parts.emplace_back(o->oidx, std::vector<float>(o->joint->local, o->joint->local + 16));
  }
  for (int call = 1; call <= 100; ++call) KmPhysRunStep(uint32_t(call), int64_t(call) * 5000, 0);
  // If no body were stepped, the comparison of the parts below would hold without proving
  // anything.
  EXPECT_GT(stepped, 0);
  EXPECT_LT(bodies[size_t(hull)].pos[2], -0.1) << "the hull falls";
  for (const auto& [idx, m] : parts)
    EXPECT_EQ(std::memcmp(scene.GetObject(idx)->joint->local, m.data(), 16 * sizeof(float)), 0) << idx;
}

// ---- the debug primitive export

class ExportTest : public VehicleSetupTest
{
public:
  // The alpha of vc blends the level's palette colour toward vc: 0 keeps the palette and 1 gives
  // vc itself. With leaves set, inner nodes of the hierarchy are left out.
  std::vector<DebugPrimitive> Export(int32_t idx, bool leaves, const float vc[4])
  {
    std::vector<DebugPrimitive> out;
    const float sc[4] = {1, 1, 1, 1};
    setup.ExportPrimitives(uint32_t(idx), out, true, leaves, sc, vc);
    return out;
  }
  // A float sphere root with three capsule children.
  int32_t ObjectWithTree()
  {
    const float z[3] = {-1, 0, 1};
    VmvHierarchyElm* kids = Capsules(z, 3, 0, 0, 100, 10);
    const VmvSphf32 s{0, 0, 0, 200};
    // The siblings become the children of the sphere, so releasing the root below frees the whole
    // tree; the object has its own copies by then.
    VmvHierarchyElm* root = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, kids, &s);
    const int32_t idx = setup.CreateLegacyObject("tree", nullptr, 8192);
    float sphere[4];
    setup.SetLegacyObjectCollisionVolume(sphere, idx, root);
    VmvHierarchyElm::ReleaseTree(root);
    return idx;
  }
};

TEST_F(ExportTest, ObjectWithoutVolumeGivesOneLeafSphere)
{
  const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  const int32_t idx = setup.CreateLegacyObject("o", m, 500);
  const float vc[4] = {0, 0, 0, 1};
  const auto out = Export(idx, false, vc);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mType, DebugPrimitive::kSphere);
  // With no volume below it, the object's own sphere is the leaf and carries the flag.
  EXPECT_EQ(out[0].mFlags, DebugPrimitive::kFlagBit);
  EXPECT_EQ(out[0].mStyle, 0);
  EXPECT_EQ(out[0].mShape[0], 10.0f);
  EXPECT_EQ(out[0].mShape[3], 500.0f);
  std::vector<DebugPrimitive> none;
  // An index that names no object adds nothing to the list.
  setup.ExportPrimitives(~0u, none, true, false, vc, vc);
  EXPECT_TRUE(none.empty());
}

TEST_F(ExportTest, LeavesOnlyLevelsAndColours)
{
  const int32_t idx = ObjectWithTree();
  const float clear[4] = {0.5f, 0.5f, 0.5f, 0.0f}, solid[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  auto out = Export(idx, true, clear);
  // The object's sphere at level 0 and the three capsules at level 2; the tree's root at level 1
  // is not a leaf and is skipped.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].mFlags, 0) << "the volume has a complex part";
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(out[k].mType, 2);
    EXPECT_EQ(out[k].mStyle, 2);
    EXPECT_EQ(out[k].mFlags, DebugPrimitive::kFlagBit);
    const float cyan[4] = {0, 1, 1, 1};
    EXPECT_EQ(std::memcmp(out[k].mColour, cyan, 16), 0) << "palette entry 2";
  }
  out = Export(idx, false, solid);
  // With inner nodes included, the root sphere comes second, at level 1 and without the leaf flag.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].mStyle, 1);
  EXPECT_EQ(out[1].mFlags, 0);
  EXPECT_EQ(std::memcmp(out[2].mColour, solid, 16), 0);

  // A simple part puts the hierarchy one level deeper.
  _KmCDVolumeStruc* wc = scene.GetVolume(scene.GetObject(idx)->cdVolWC);
  // The sphere comes from the shared container because the volume takes it over. The kind bits
  // must be set along with the pointer, or the export would not see it.
  auto* simple = TCont::Instance<VmvSphf32>()->Alloc();
  *simple = VmvSphf32{1, 2, 3, 4};
  wc->simple = simple;
  wc->kind |= 2;
  out = Export(idx, true, clear);
  ASSERT_EQ(out.size(), 5u);
  // The simple part takes level 1 and is listed although leaves were asked for. The tree's root
  // moves to level 2, still left out, and the capsules to level 3.
  EXPECT_EQ(out[1].mStyle, 1);
  EXPECT_EQ(out[1].mShape[3], 4.0f);
  EXPECT_EQ(out[1].mFlags, 0);
  for (size_t k = 2; k < 5; ++k) EXPECT_EQ(out[k].mStyle, 3);
}

TEST_F(ExportTest, DeepLevelsWrapThePalette)
{
  VmvHierarchyElm* root = nullptr;
  for (int k = 0; k < 7; ++k) {
    const VmvSphf32 s{0, 0, 0, float(10 - k)};
    // Each turn wraps the tree so far as the child of a new sphere, which makes a single chain of
    // seven levels.
    root = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, root, &s);
  }
  const int32_t idx = setup.CreateLegacyObject("deep", nullptr, 8192);
  float sphere[4];
  setup.SetLegacyObjectCollisionVolume(sphere, idx, root);
  VmvHierarchyElm::ReleaseTree(root);
  const float clear[4] = {0, 0, 0, 0};
  const auto out = Export(idx, false, clear);
  // The object's sphere plus seven nodes. Level 7 gets blue, the colour of level 1, so the palette
  // has started again from there.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[7].mStyle, 7);
  EXPECT_EQ(out[7].mFlags, DebugPrimitive::kFlagBit);
  const float blue[4] = {0, 0, 1, 1};
  EXPECT_EQ(std::memcmp(out[7].mColour, blue, 16), 0);
}

TEST_F(ExportTest, TankGivesItsSphereAndThreeCapsuleLeaves)
{
  setup.CreateDemoTank("t1");
  const float vc[4] = {1, 0, 0, 0.5f};
  const auto out = Export(FindByName("t1"), true, vc);
  // The tank's capsules are siblings without a common root, so they lie at level 1 directly under
  // the object's sphere.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].mType, DebugPrimitive::kSphere);
  EXPECT_EQ(out[0].mStyle, 0);
  EXPECT_NEAR(out[0].mShape[3], 28623.0f, 1.0f);
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(out[k].mType, 2);
    EXPECT_EQ(out[k].mStyle, 1);
    EXPECT_EQ(out[k].mFlags, DebugPrimitive::kFlagBit);
    // Element 7 of a capsule's shape is its radius.
    EXPECT_FLOAT_EQ(out[k].mShape[7], 4915.2f);
    EXPECT_FLOAT_EQ(out[k].mColour[0], 0.5f); // blue of level 1 half-way to red
    EXPECT_FLOAT_EQ(out[k].mColour[2], 0.5f);
  }
}

TEST_F(ExportTest, UnknownKindsWarnOnce)
{
  const int32_t idx = ObjectWithTree();
  _KmCDVolumeStruc* wc = scene.GetVolume(scene.GetObject(idx)->cdVolWC);
  // The real contents are kept and put back at the end, so the teardown meets a volume whose kind
  // and pointer fit together.
  void* complex = wc->complex;
  const uint32_t kind = wc->kind;
  wc->complex = nullptr;
  wc->kind = 4 | (2u << _KmCDVolumeStruc::kComplexShift); // a box primitive and a voxel segment
  kmtest::GLogCapture log;
  const float clear[4] = {0, 0, 0, 0};
  // Unknown parts are left out but don't stop the export: the object's sphere is still delivered
  // both times, and the second pass adds no further warning.
  for (int k = 0; k < 2; ++k) EXPECT_EQ(Export(idx, false, clear).size(), 1u);
  EXPECT_EQ(log.Count("Warn: LegacyObjectSetup::ExportPrimitives ignores this simple CD primitive\n"), 1u);
  EXPECT_EQ(log.Count("Warn: LegacyObjectSetup::ExportPrimitives ignores this complex CD primitive\n"), 1u);
  wc->kind = kind;
  wc->complex = complex;
}

TEST(DynamicPropsAlloc, TakesAZeroedRecordOrRefuses)
{
  KmSlotTable table;
  const int32_t a = _KmPhysDynamicProps::Alloc(table, true);
  ASSERT_GE(a, 0);
  auto* d = static_cast<_KmPhysDynamicProps*>(table.At(a));
  // The container hands out raw records, and callers count on mass and flags starting at zero.
  EXPECT_EQ(d->mass, 0.0f);
  EXPECT_EQ(d->flags, 0u);
  const int32_t b = _KmPhysDynamicProps::Alloc(table, true);
  EXPECT_NE(a, b);
  EXPECT_EQ(table.count, 2u);
  EXPECT_STREQ(TCont::Instance<_KmPhysDynamicProps>()->mName, "KmPhysDynamicProps");
  // The record goes back to the container while its slot can still be looked up; freeing the slot
  // first would lose the pointer.
  for (int32_t i : {a, b}) {
    TCont::Instance<_KmPhysDynamicProps>()->Free(static_cast<_KmPhysDynamicProps*>(table.At(i)));
    table.Free(i);
  }
  table.Clear();
}

} // namespace
