// Vehicles over a flat voxel floor on the physics test scene.
//
// The floor is one voxel segment of 4 x 4 cells of 4 m (voxels of 0.25 m)
// whose two top voxel rows are filled: a 16 m square whose top lies at
// kFloorTop. The scene's root is widened to 256 m so that presets of 5 to
// 8 m fit. The fixture's physics class stands in for a rigid-body class: its
// step operation lets the object fall under gravity (y up), moves its
// world-coordinate volumes with it and resolves the deepest contact the
// per-collider-type entry reports by pushing the object out and taking its
// velocity along the normal (and, on contact, the tangential one). It does
// not rotate: the hulls fall flat.
#pragma once

#include "game_core/LegacyVehicleSetup.h"

#include "Database/Private/LayerManager.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"
#include "kmVolumeCD/KmCDVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace vehtest {

constexpr int32_t kRootLevel = 21;
constexpr int32_t kCellShift = 15; // 4 m
constexpr int32_t kVoxel = 2048;   // 0.25 m
constexpr int32_t kFloorCell[3] = {8, 4, 8};
constexpr double kFloorMin[3] = {double(kFloorCell[0] << kCellShift), double(kFloorCell[1] << kCellShift),
                                 double(kFloorCell[2] << kCellShift)};
constexpr double kFloorTop = double((kFloorCell[1] + 1) << kCellShift);
constexpr double kFloorEdge = double(4 << kCellShift);
constexpr double kFloorCentre[3] = {kFloorMin[0] + kFloorEdge / 2, kFloorTop, kFloorMin[2] + kFloorEdge / 2};
constexpr double kUnitsPerMetre = 8192.0;

struct FallState
{
  double pos[3];
  double vel[3]; // units per second
  bool contact = false;
  double timeS = 0;
  double firstContactS = -1;
};

// Vehicles on the physics test scene, with the scene's and the world's
// vehicle records released at the end.
class VehicleSceneTest : public ::testing::Test, public phystest::PhysicsFixture
{
public:
  VehicleSceneTest() : phystest::PhysicsFixture(1, 4, 1, 1000), setup(&scene.objects, &scene.volumes, &world) {}
  ~VehicleSceneTest() override
  {
    scene.Reset(true);
    for (uint32_t i = 0; i < world.carProps.highWater; ++i) world.ReleaseCarProps(int32_t(i));
    for (uint32_t i = 0; i < world.jointGroups.highWater; ++i) world.ReleaseJointGroup(int32_t(i));
    for (uint32_t i = 0; i < world.dynamicProps.highWater; ++i) {
      if (auto* d = world.GetDynamicProps(int32_t(i))) TCont::Instance<_KmPhysDynamicProps>()->Free(d);
      world.dynamicProps.Free(int32_t(i));
    }
  }

  int32_t FindByName(const std::string& name) const
  {
    for (uint32_t i = 0; i < scene.objects.highWater; ++i) {
      const _VmObj2_* o = scene.GetObject(int32_t(i));
      if (o && o->name.Get() && name == o->name.Get()) return int32_t(i);
    }
    return -1;
  }

  LegacyPhysics::DemoVehicleSetup setup;
};

class VehicleFloorTest : public VehicleSceneTest
{
public:
  static inline VehicleFloorTest* sFloor = nullptr;

  VehicleFloorTest()
  {
    sFloor = this;
    Reroot();
    cls->stepOperation = &FallStep;
    world.cdMatrix.Create(1, 1, true, nullptr);
    world.cdMatrix.data[0] = 1;
    world.btCache.Reset(131072);
    auto manager = ke::database::LayerManager::CreateInMemory(13);
    layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(kCellShift - 1, 0);
    layer->AddLod(kCellShift - 1, 1);
    BuildFloor();
    EXPECT_TRUE(scene.AdoptCollection(0, std::move(manager)));
    AddFloorObject();
  }
  ~VehicleFloorTest() override
  {
    scene.Reset(true);
    world.cdMatrix.Create(0, 0, true, nullptr);
    world.btCache.Reset(131072);
    sFloor = nullptr;
  }

  // Puts a hull (its origin) at pos and lets the fixture's class step it.
  void Drop(int32_t object, const double pos[3])
  {
    _VmObj2_* o = scene.GetObject(object);
    o->physClass = 1;
    FallState& s = falls[object];
    s = FallState{{pos[0], pos[1], pos[2]}, {0, 0, 0}};
    Move(o, s);
  }

  // The lowest point of the object's world-coordinate hierarchy (y).
  double Lowest(int32_t object) const
  {
    const _VmObj2_* o = scene.GetObject(object);
    const _KmCDVolumeStruc* wc = scene.GetVolume(o->cdVolWC);
    if (!wc || wc->ComplexKind() != 1) return double(o->pos[1] - o->radius);
    const KmAabbF box = VmvHierarchyElm::GetAABB(static_cast<const VmvHierarchyElm*>(wc->complex), true);
    return double(box.min[1]);
  }

  // Runs the physics step for the simulated span (seconds) in calls of 5 ms.
  void Run(double seconds)
  {
    const int calls = int(std::lround(seconds / 0.005));
    for (int k = 1; k <= calls; ++k) {
      ++frame;
      KmPhysRunStep(uint32_t(frame), frame * 5000, 0);
    }
  }

  static uint32_t FallStep(_KmPhysStepCtx& ctx, uint64_t)
  {
    VehicleFloorTest& f = *sFloor;
    _VmObj2_* o = ctx.object;
    auto it = f.falls.find(ctx.objIdx);
    if (it == f.falls.end()) return 1;
    FallState& s = it->second;
    const double dt = double(ctx.step->stepUs) * 1e-6;
    s.timeS += dt;
    s.vel[1] -= f.gravity * kUnitsPerMetre * dt;
    for (int a = 0; a < 3; ++a) s.pos[a] += s.vel[a] * dt;
    f.Move(o, s);
    VmCDRec rec;
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    o->flags |= _VmObj2_::kOnChainFlag; // the collider is not its own candidate
    _KmCDObjCase[KmCDVolumeType(o)](o, rec);
    o->flags &= ~_VmObj2_::kOnChainFlag;
    s.contact = rec.mCount > 0;
    if (s.contact && s.firstContactS < 0) s.firstContactS = s.timeS;
    if (s.contact) {
      double vn = 0;
      for (int a = 0; a < 3; ++a) {
        s.pos[a] -= double(rec.mNormal[a]) * double(rec.mMaxDepth);
        vn += s.vel[a] * double(rec.mNormal[a]);
      }
      // Contact takes the velocity into the floor and, as friction, the rest.
      if (vn > 0)
        for (double& v : s.vel) v = 0;
      f.Move(o, s);
    }
    _KmPhysKineticProps* kin = ctx.kin;
    const double speed2 = s.vel[0] * s.vel[0] + s.vel[1] * s.vel[1] + s.vel[2] * s.vel[2];
    _KmPhysKineticProps::SetActivity(kin, speed2 > 1.0 ? 1.0f : 0.5f);
    for (int a = 0; a < 3; ++a) kin->linVel[a] = float(s.vel[a] / kUnitsPerMetre);
    kin->unitsDone = int32_t(ctx.step->units);
    ++f.stepped;
    return 1;
  }

  ke::database::ILayer* layer = nullptr;
  std::map<int32_t, FallState> falls;
  int64_t frame = 0;

private:
  void Reroot()
  {
    scene.Reset(false);
    for (int a = 0; a < 3; ++a) {
      scene.gridMin[a] = 0;
      scene.gridMax[a] = int32_t(1) << kRootLevel;
    }
    SceneCell* root = TCont::Instance<SceneCell>()->Alloc();
    *root = SceneCell{};
    root->info = uint32_t(kRootLevel) << SceneCell::kLevelShift;
    const float half = std::ldexp(1.0f, kRootLevel - 1);
    for (int a = 0; a < 3; ++a) {
      root->min[a] = 0;
      root->max[a] = int32_t(1) << kRootLevel;
      root->centre[a] = half;
    }
    root->radius = half * std::sqrt(3.0f) * 1.0001f;
    scene.root = root;
  }

  void PutVoxel(int32_t x, int32_t y, int32_t z)
  {
    ke::database::BtHandle up, h;
    const int32_t s0 = kCellShift - 1;
    layer->GetBtForWrite(up, 1, ke::database::BtKey{x >> kCellShift, y >> kCellShift, z >> kCellShift});
    up.GetMaskForWrite()[0] |= 1;
    layer->GetBtForWrite(h, 0, ke::database::BtKey{x >> s0, y >> s0, z >> s0});
    const int lx = (x / kVoxel) & 7, ly = (y / kVoxel) & 7, lz = (z / kVoxel) & 7;
    const int w = (lx >> 2) | ((ly >> 2) << 1) | ((lz >> 2) << 2);
    const int b = ((lx >> 1) & 1) | (((ly >> 1) & 1) << 1) | (((lz >> 1) & 1) << 2);
    h.GetMaskForWrite()[8 * w + b] |= uint8_t(1u << ((lx & 1) | ((ly & 1) << 1) | ((lz & 1) << 2)));
  }

  void BuildFloor()
  {
    const int32_t x0 = kFloorCell[0] << kCellShift, z0 = kFloorCell[2] << kCellShift;
    const int32_t top = int32_t(kFloorTop);
    for (int32_t vx = 0; vx < 64; ++vx)
      for (int32_t vz = 0; vz < 64; ++vz)
        for (int32_t row = 1; row <= 2; ++row) PutVoxel(x0 + vx * kVoxel, top - row * kVoxel, z0 + vz * kVoxel);
  }

  void AddFloorObject()
  {
    auto* seg = TCont::Instance<_KmVSegm>()->Alloc();
    *seg = _KmVSegm{};
    seg->flags = (uint32_t(kCellShift - 4) << 12) | (3u << 17) | (0u << 19) | (3u << 21);
    seg->xy = uint32_t(kFloorCell[0]) | (uint32_t(kFloorCell[1]) << 17);
    seg->z = uint32_t(kFloorCell[2]);
    for (int x = 0; x < 4; ++x)
      for (int z = 0; z < 4; ++z) seg->cellMask |= KmVSegmFields::CellBit(x, 0, z);
    const int32_t half = int32_t(kFloorEdge / 2), cell = 1 << kCellShift;
    const int32_t s[4] = {int32_t(kFloorCentre[0]), int32_t(kFloorTop) - cell / 2, int32_t(kFloorCentre[2]),
                          int32_t(std::sqrt(2.0 * half * half + double(cell) * cell / 4) + 1)};
    _VmObj2_* o = AddObject(s, 1, 18, 18);
    o->name.Set("floor");
    o->flags = (o->flags & ~_VmObj2_::kVolumeTypeMask) | (uint32_t(V_COMPLEX_WC_AA) << 6);
    o->physClass = 1;
    auto* v = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *v = _KmCDVolumeStruc{2u << 3, nullptr, seg};
    o->cdVolWC = scene.volumes.Alloc(true);
    scene.volumes.Set(o->cdVolWC, v);
    EXPECT_EQ(_VmObj2_::UpdateCell(scene.root, o, false), 0);
    floor = o->oidx;
  }

  void Move(_VmObj2_* o, const FallState& s)
  {
    const float p[3] = {float(s.pos[0]), float(s.pos[1]), float(s.pos[2])};
    _VmObj2_::SetPosition(o, p, true, true);
    std::memcpy(o->joint->world + 12, p, sizeof p);
  }

public:
  int32_t floor = -1;
};

} // namespace vehtest
