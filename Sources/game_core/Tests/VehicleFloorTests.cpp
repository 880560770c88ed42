// The six presets over a flat voxel floor: each hull falls under the physics
// step and comes to rest on the floor; wheels and pivoted parts stay joined
// records the step does not move.
#include "VehicleFloorFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <vector>

using LegacyPhysics::DemoVehicleSetup;
using namespace vehtest;

namespace {

constexpr const char* kJoinedWarning = "Warning: possible problem here - kin in included, but wheel should not enter "
                                       "simulation as cldr";

TEST_F(VehicleFloorTest, EveryPresetFallsAndRestsOnTheFloor)
{
  using Build = void (DemoVehicleSetup::*)(const char*);
  struct Case
  {
    const char* name;
    Build build;
    uint32_t parts;
  } cases[] = {{"t1", &DemoVehicleSetup::CreateDemoTank, 6},   {"car", &DemoVehicleSetup::CreateDemoCar, 4},
               {"van", &DemoVehicleSetup::CreateDemoVan, 4},   {"truck", &DemoVehicleSetup::CreateDemoTruck, 4},
               {"six", &DemoVehicleSetup::CreateDemoSixWheeler, 6}, {"rover", &DemoVehicleSetup::CreateDemoRover, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmtest::GLogCapture log;
    (setup.*c.build)(c.name);
    EXPECT_EQ(log.Count(kJoinedWarning), size_t(c.parts));
    const int32_t hull = FindByName(c.name);
    ASSERT_GE(hull, 0);
    std::vector<std::pair<int32_t, std::vector<float>>> parts;
    for (uint32_t i = 0; i < scene.objects.highWater; ++i) {
      const _VmObj2_* o = scene.GetObject(int32_t(i));
      const std::string prefix = std::string(c.name) + "/";
      if (o && o->name.Get() && std::string(o->name.Get()).rfind(prefix, 0) == 0)
        parts.emplace_back(o->oidx, std::vector<float>(o->joint->local, o->joint->local + 16));
    }
    ASSERT_EQ(parts.size(), size_t(c.parts));

    // One metre of free fall below the hull's lowest point.
    const double above = Lowest(hull) - double(scene.GetObject(hull)->joint->local[13]);
    const double start[3] = {kFloorCentre[0], kFloorTop - above + kUnitsPerMetre, kFloorCentre[2]};
    Drop(hull, start);
    Run(2.0);
    const FallState& s = falls[hull];
    EXPECT_GT(s.timeS, 1.9);
    EXPECT_TRUE(s.contact);
    // The fall ends where the voxel spheres begin, 3/8 of a voxel above the top.
    const double fall = 1.0 - 3.0 / 8.0 * kVoxel / kUnitsPerMetre;
    EXPECT_NEAR(s.firstContactS, std::sqrt(2.0 * fall / gravity), 0.01);
    EXPECT_EQ(scene.GetObject(hull)->kinetic->linVel[1], 0.0f);
    // The voxel spheres reach a fraction of a voxel above the voxels' top.
    EXPECT_NEAR(Lowest(hull), kFloorTop + 3.0 / 8.0 * kVoxel, kVoxel / 4);
    EXPECT_NEAR(Pos(hull, 0), start[0], 1.0);
    EXPECT_NEAR(Pos(hull, 2), start[2], 1.0);
    // It stays there.
    const double rest = Pos(hull, 1);
    Run(0.25);
    EXPECT_NEAR(Pos(hull, 1), rest, 1.0);
    for (const auto& [idx, m] : parts)
      EXPECT_EQ(std::memcmp(scene.GetObject(idx)->joint->local, m.data(), 16 * sizeof(float)), 0) << idx;
    falls.erase(hull);
    scene.GetObject(hull)->physClass = 0;
  }
}

} // namespace
