// Vehicles over a flat voxel floor on the physics test scene.
//
// The floor is 3 x 3 voxel segments, each of 4 x 4 cells of 4 m (voxels of
// 0.25 m) with its two top voxel rows filled: a 48 m square around the origin
// whose top lies at y = 0. The scene's root is a 256 m cube centred on the
// origin, so that presets of 5 to 8 m fit and can fall below the floor. The
// fixture's physics class (named "wheel", which the random placement looks
// for) stands in for a rigid-body class: its step operation lets the object
// fall under gravity (y up) from where it is with its kinetic velocity, moves
// its world-coordinate volumes with it and resolves the deepest contact the
// per-collider-type entry reports by pushing the object out and taking its
// velocity (friction takes the tangential part too). It does not rotate: the
// hulls fall flat.
#pragma once

#include "game_core/Vehicles/LegacyVehicleSetup.h"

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
constexpr int32_t kSegments = 3;   // per axis
constexpr double kFloorEdge = double(kSegments * (4 << kCellShift));
constexpr double kFloorTop = 0.0;
constexpr double kFloorCentre[3] = {0.0, 0.0, 0.0};
constexpr double kUnitsPerMetre = 8192.0;

struct FallState
{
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
    cls->name.Set("wheel");
    world.cdMatrix.Create(1, 1, true, nullptr);
    world.cdMatrix.data[0] = 1;
    world.btCache.Reset(131072);
    auto manager = ke::database::LayerManager::CreateInMemory(13);
    layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(kCellShift - 1, 0);
    layer->AddLod(kCellShift - 1, 1);
    BuildFloor();
    EXPECT_TRUE(scene.AdoptCollection(0, std::move(manager)));
    for (int sx = 0; sx < kSegments; ++sx)
      for (int sz = 0; sz < kSegments; ++sz) AddFloorObject(FloorCell(sx), FloorCell(sz));
  }
  ~VehicleFloorTest() override
  {
    cls->name.Release();
    scene.Reset(true);
    world.cdMatrix.Create(0, 0, true, nullptr);
    world.btCache.Reset(131072);
    sFloor = nullptr;
  }

  // Puts a hull (its origin) at rest at pos and lets the fixture's class step it.
  void Drop(int32_t object, const double pos[3])
  {
    _VmObj2_* o = scene.GetObject(object);
    o->physClass = 1;
    falls[object] = FallState{};
    for (int a = 0; a < 3; ++a) o->kinetic->linVel[a] = 0.0f;
    const float p[3] = {float(pos[0]), float(pos[1]), float(pos[2])};
    Move(o, p);
  }
  double Pos(int32_t object, int axis) const { return double(scene.GetObject(object)->joint->local[12 + axis]); }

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
    if (it == f.falls.end() || !o->joint) return 1;
    FallState& s = it->second;
    _KmPhysKineticProps* kin = ctx.kin;
    const double dt = double(ctx.step->stepUs) * 1e-6;
    s.timeS += dt;
    double pos[3], vel[3];
    for (int a = 0; a < 3; ++a) {
      vel[a] = double(kin->linVel[a]) * kUnitsPerMetre;
      pos[a] = double(o->joint->local[12 + a]);
    }
    vel[1] -= f.gravity * kUnitsPerMetre * dt;
    for (int a = 0; a < 3; ++a) pos[a] += vel[a] * dt;
    f.Move(o, pos);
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
        pos[a] -= double(rec.mNormal[a]) * double(rec.mMaxDepth);
        vn += vel[a] * double(rec.mNormal[a]);
      }
      // Contact takes the velocity into the floor and, as friction, the rest.
      if (vn > 0)
        for (double& v : vel) v = 0;
      f.Move(o, pos);
    }
    const double speed2 = vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2];
    _KmPhysKineticProps::SetActivity(kin, speed2 > 1.0 ? 1.0f : 0.5f);
    for (int a = 0; a < 3; ++a) kin->linVel[a] = float(vel[a] / kUnitsPerMetre);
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
    const int32_t half = int32_t(1) << (kRootLevel - 1);
    for (int a = 0; a < 3; ++a) {
      scene.gridMin[a] = -half;
      scene.gridMax[a] = half;
    }
    SceneCell* root = TCont::Instance<SceneCell>()->Alloc();
    *root = SceneCell{};
    root->info = uint32_t(kRootLevel) << SceneCell::kLevelShift;
    for (int a = 0; a < 3; ++a) {
      root->min[a] = -half;
      root->max[a] = half;
      root->centre[a] = 0.0f;
    }
    root->radius = float(half) * std::sqrt(3.0f) * 1.0001f;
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

  // The first cell (x or z) of segment k.
  static int32_t FloorCell(int k) { return (k - 1) * 4 - 2; }

  void BuildFloor()
  {
    const int32_t x0 = FloorCell(0) << kCellShift, z0 = x0, n = kSegments * 64;
    for (int32_t vx = 0; vx < n; ++vx)
      for (int32_t vz = 0; vz < n; ++vz)
        for (int32_t row = 1; row <= 2; ++row) PutVoxel(x0 + vx * kVoxel, -row * kVoxel, z0 + vz * kVoxel);
  }

  void AddFloorObject(int32_t cx, int32_t cz)
  {
    auto* seg = TCont::Instance<_KmVSegm>()->Alloc();
    *seg = _KmVSegm{};
    seg->flags = (uint32_t(kCellShift - 4) << 12) | (3u << 17) | (0u << 19) | (3u << 21);
    seg->xy = (uint32_t(cx) & 0x1FFFFu) | (uint32_t(-1) << 17);
    seg->z = uint32_t(cz) & 0x1FFFFu;
    for (int x = 0; x < 4; ++x)
      for (int z = 0; z < 4; ++z) seg->cellMask |= KmVSegmFields::CellBit(x, 0, z);
    const int32_t cell = 1 << kCellShift, half = 2 * cell;
    const int32_t s[4] = {cx * cell + half, -cell / 2, cz * cell + half,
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
  }

  template <typename T>
  void Move(_VmObj2_* o, const T pos[3])
  {
    const float p[3] = {float(pos[0]), float(pos[1]), float(pos[2])};
    _VmObj2_::SetPosition(o, p, true, true);
    std::memcpy(o->joint->world + 12, p, sizeof p);
  }

};

} // namespace vehtest
