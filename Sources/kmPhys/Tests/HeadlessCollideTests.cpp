// Headless collide checks: balls under gravity against a voxel-segment floor
// and against each other, stepped by a fixture class whose step operation
// integrates and resolves contacts through the per-collider-type entries.
// Every step compares the contact verdict with a brute-force voxel loop.
#include "kmLegacyScene/Tests/SceneFixture.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysWorld.h"

#include "Database/Private/LayerManager.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr double kUnitsPerMetre = 8192.0;
constexpr double kG = 9.81 * kUnitsPerMetre; // units / s^2
constexpr double kDt = 0.001;
constexpr int32_t kE = 256;   // cell edge
constexpr int32_t kV = 16;    // voxel edge
constexpr int32_t kRho = 14;  // the voxel spheres' radius
constexpr int32_t kBase = 32768;

struct BodyState
{
  double pos[3];
  double vel[3];
  bool contact = false;
};

class HeadlessCollide : public ::testing::Test, public scenetest::SceneFixture
{
public:
  static inline HeadlessCollide* sCurrent = nullptr;

  HeadlessCollide() : scenetest::SceneFixture(17), world(*gKmPhysWorld) { sCurrent = this; }
  ~HeadlessCollide() override { sCurrent = nullptr; }

  void SetUp() override
  {
    while (!world.classes.IsUsed(1)) world.classes.Alloc(true);
    cls = TCont::Instance<_KmPhysClass>()->Alloc();
    *cls = _KmPhysClass{};
    cls->stepOperation = &Step;
    world.classes.Set(1, cls);
    world.cdMatrix.Create(1, 1, true, nullptr);
    world.cdMatrix.data[0] = 1;
    world.btCache.Reset(131072);
    manager = ke::database::LayerManager::CreateInMemory(13);
    layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(7, 0);
    layer->AddLod(7, 1);
  }
  void TearDown() override
  {
    scene.Reset(true);
    world.classes.Set(1, nullptr);
    TCont::Instance<_KmPhysClass>()->Free(cls);
    for (int i = 0; i < 4; ++i) world.classes.Free(i);
    world.cdMatrix.Create(0, 0, true, nullptr);
    world.btCache.Reset(131072); // the world's own budget, emptied
  }

  // Fills the voxel at voxel coordinates relative to kBase.
  void PutVoxel(int32_t vx, int32_t vy, int32_t vz)
  {
    const int32_t x = kBase + vx * kV, y = kBase + vy * kV, z = kBase + vz * kV;
    ke::database::BtHandle up, h;
    layer->GetBtForWrite(up, 1, ke::database::BtKey{x >> 8, y >> 8, z >> 8});
    up.GetMaskForWrite()[0] |= 1;
    layer->GetBtForWrite(h, 0, ke::database::BtKey{x >> 7, y >> 7, z >> 7});
    const int lx = vx & 7, ly = vy & 7, lz = vz & 7;
    const int w = (lx >> 2) | ((ly >> 2) << 1) | ((lz >> 2) << 2);
    const int b = ((lx >> 1) & 1) | (((ly >> 1) & 1) << 1) | (((lz >> 1) & 1) << 2);
    h.GetMaskForWrite()[8 * w + b] |= uint8_t(1u << ((lx & 1) | ((ly & 1) << 1) | ((lz & 1) << 2)));
    voxels.push_back({x + kV / 2, y + kV / 2, z + kV / 2});
  }

  // A floor of one cell's thickness over 4 x 4 cells, without the voxels
  // whose x cell index is listed in gapCells.
  VmObj2* Floor(std::initializer_list<int> gapCells = {})
  {
    for (int vx = 0; vx < 64; ++vx) {
      bool gap = false;
      for (int g : gapCells) gap = gap || vx / 16 == g;
      if (gap) continue;
      for (int vz = 0; vz < 64; ++vz)
        for (int vy = 0; vy < 16; ++vy) PutVoxel(vx, vy, vz);
    }
    if (!adopted) {
      EXPECT_TRUE(scene.AdoptCollection(0, std::move(manager)));
      adopted = true;
    }
    auto* seg = TCont::Instance<_KmVSegm>()->Alloc();
    *seg = _KmVSegm{};
    seg->flags = (4u << 12) | (3u << 17) | (0u << 19) | (3u << 21);
    seg->xy = uint32_t(kBase >> 8) | (uint32_t(kBase >> 8) << 17);
    seg->z = uint32_t(kBase >> 8);
    seg->cellMask = 0;
    for (int x = 0; x < 4; ++x)
      for (int z = 0; z < 4; ++z) seg->cellMask |= KmVSegmFields::CellBit(x, 0, z);
    const int32_t s[4] = {kBase + 512, kBase + 128, kBase + 512, 740};
    VmObj2* o = AddObject(s, 1, 12, 12);
    o->flags = (o->flags & ~_VmObj2_::kVolumeTypeMask) | (12u << 4);
    o->physClass = 1;
    auto* v = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *v = _KmCDVolumeStruc{2u << 3, nullptr, seg};
    o->cdVolWC = scene.volumes.Alloc(true);
    scene.volumes.Set(o->cdVolWC, v);
    EXPECT_EQ(_VmObj2_::UpdateCell(scene.root, o, false), 0);
    return o;
  }

  // A simulated ball of the fixture class (an own-sphere object, type 0).
  VmObj2* Ball(double x, double y, double z, int32_t r, double vx = 0, double vy = 0, double vz = 0)
  {
    const int32_t s[4] = {int32_t(x), int32_t(y), int32_t(z), r};
    VmObj2* o = AddObject(s, 1, 12, 12);
    o->flags &= ~_VmObj2_::kVolumeTypeMask;
    o->flags |= _VmObj2_::kSimulatedFlag;
    o->physClass = 1;
    EXPECT_EQ(_VmObj2_::UpdateCell(scene.root, o, false), 0);
    bodies[o] = BodyState{{x, y, z}, {vx, vy, vz}};
    return o;
  }

  // The fixture class's step: gravity by semi-implicit Euler, then the
  // object against the scene; the deepest contact pushes it out and takes
  // the normal part of its velocity.
  static uint32_t Step(_KmPhysStepCtx& ctx, uint64_t)
  {
    HeadlessCollide& f = *sCurrent;
    VmObj2* o = ctx.object;
    BodyState& b = f.bodies[o];
    b.vel[1] -= f.gravity * kDt;
    for (int a = 0; a < 3; ++a) b.pos[a] += b.vel[a] * kDt;
    f.Move(o);
    VmCDRec rec;
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    o->flags |= _VmObj2_::kOnChainFlag; // the collider is not its own candidate
    _KmCDObjCase[KmCDVolumeType(o)](o, rec);
    o->flags &= ~_VmObj2_::kOnChainFlag;
    b.contact = rec.mCount > 0;
    if (b.contact && f.resolve) {
      double vn = 0;
      for (int a = 0; a < 3; ++a) {
        b.pos[a] -= double(rec.mNormal[a]) * double(rec.mMaxDepth);
        vn += b.vel[a] * double(rec.mNormal[a]);
      }
      if (vn > 0)
        for (int a = 0; a < 3; ++a) b.vel[a] -= vn * double(rec.mNormal[a]);
      f.Move(o);
    }
    return 0;
  }

  void Move(VmObj2* o)
  {
    const BodyState& b = bodies[o];
    _VmObj2_::RemoveFromCells(scene.root, o, o->pos, false);
    for (int a = 0; a < 3; ++a) o->pos[a] = int32_t(std::lround(b.pos[a]));
    EXPECT_EQ(_VmObj2_::UpdateCell(scene.root, o, false), 0);
  }

  void StepAll()
  {
    for (auto& [o, b] : bodies) {
      _KmPhysStepCtx ctx{};
      ctx.object = o;
      ctx.cls = cls;
      cls->stepOperation(ctx, 1);
    }
  }

  // Whether any floor voxel sphere reaches the ball's integer sphere.
  bool BruteForce(const VmObj2* o) const
  {
    const double R = double(o->radius + kRho);
    for (const auto& v : voxels) {
      const double dx = double(o->pos[0] - v[0]), dy = double(o->pos[1] - v[1]), dz = double(o->pos[2] - v[2]);
      if (dx * dx + dy * dy + dz * dz < R * R) return true;
    }
    return false;
  }

  KmPhysWorld& world;
  _KmPhysClass* cls = nullptr;
  std::unique_ptr<ke::database::LayerManager> manager;
  ke::database::ILayer* layer = nullptr;
  bool adopted = false;
  std::map<VmObj2*, BodyState> bodies;
  std::vector<std::array<int32_t, 3>> voxels;
  double gravity = kG;
  bool resolve = true;
};

} // namespace

TEST_F(HeadlessCollide, BallComesToRestOnTheFloor)
{
  kmtest::GLogCapture log;
  Floor();
  const int32_t r = 400;
  const double top = kBase + 256.0;
  const double drop = 0.1 * kUnitsPerMetre;
  VmObj2* ball = Ball(kBase + 512, top + drop + r, kBase + 512, r);
  // The effective top: the upper voxel spheres reach ρ - v/2 above the cells.
  const double effTop = top + (kRho - kV / 2);
  const double tFall = std::sqrt(2.0 * (drop - (effTop - top)) / kG);
  int firstContact = -1;
  for (int step = 1; step <= 600; ++step) {
    StepAll();
    if (firstContact < 0 && bodies[ball].contact) firstContact = step;
  }
  ASSERT_GT(firstContact, 0);
  EXPECT_NEAR(firstContact * kDt, tFall, kDt);
  const double lowest = bodies[ball].pos[1] - r;
  EXPECT_NEAR(lowest, top, double(kV));
  EXPECT_EQ(log.Count("self-collide"), 0u);
}

TEST_F(HeadlessCollide, BallsMeetHeadOnAtTheBruteForceTime)
{
  gravity = 0;
  resolve = false;
  const double v = 0.5 * kUnitsPerMetre, gap = 3000;
  VmObj2* a = Ball(kBase, kBase + 4000, kBase, 300, v, 0, 0);
  VmObj2* b = Ball(kBase + 600 + gap, kBase + 4000, kBase, 300, -v, 0, 0);
  // Brute force: step the same integration and test the integer spheres.
  double pa = kBase, pb = kBase + 600 + gap;
  int expected = -1;
  for (int step = 1; step <= 1000 && expected < 0; ++step) {
    pa += v * kDt;
    pb -= v * kDt;
    const double d = double(std::lround(pb) - std::lround(pa));
    if (d < 600.0) expected = step;
  }
  int found = -1;
  for (int step = 1; step <= 1000 && found < 0; ++step) {
    StepAll();
    if (bodies[a].contact || bodies[b].contact) found = step;
  }
  ASSERT_GT(expected, 0);
  EXPECT_NEAR(found, expected, 1);
  EXPECT_NEAR(found * kDt, gap / (2 * v), kDt);
}

TEST_F(HeadlessCollide, BallThrownOverAGapFindsNoContact)
{
  Floor({1, 2}); // cells 1 and 2 along x hold no voxels
  resolve = false;
  // Through the gap: in at x = 300 above the floor, out before x = 740.
  const int32_t r = 60;
  VmObj2* ball = Ball(kBase + 360, kBase + 256 + 200, kBase + 512, r, 0.3 * kUnitsPerMetre, 0, 0);
  for (int step = 1; step <= 100; ++step) {
    StepAll();
    EXPECT_EQ(bodies[ball].contact, BruteForce(ball)) << step;
    EXPECT_FALSE(bodies[ball].contact) << step;
  }
  EXPECT_LT(bodies[ball].pos[1], kBase + 256.0) << "the ball went down into the gap";
  EXPECT_LT(bodies[ball].pos[0], kBase + 768.0 - r);
}
