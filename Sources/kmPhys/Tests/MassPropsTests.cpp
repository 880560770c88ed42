#include "kmLegacyScene/Tests/SceneFixture.h"
#include "kmPhys/KmPhysMassProps.h"

#include "kmVolumeCD/KmCDVolume.h"
#include "kmVolumeCD/VmCDPrimitives.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

class MassProps : public ::testing::Test, public scenetest::SceneFixture
{
public:
  MassProps() : scenetest::SceneFixture(17) {}
  ~MassProps() override { scene.Reset(true); }

  int32_t Volume(uint32_t kind, void* simple, void* complex)
  {
    auto* v = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *v = _KmCDVolumeStruc{kind, simple, complex};
    const int32_t slot = scene.volumes.Alloc(true);
    scene.volumes.Set(slot, v);
    return slot;
  }
  // A type-0 object at the origin of radius r.
  VmObj2* Plain(int32_t r)
  {
    const int32_t s[4] = {0, 0, 0, r};
    VmObj2* o = AddObject(s);
    o->flags &= ~_VmObj2_::kVolumeTypeMask;
    return o;
  }
  // A hierarchy object (complex type 2) whose one leaf is the ball (x, y, z, r).
  VmObj2* Ball(float x, float y, float z, float r)
  {
    const int32_t s[4] = {int32_t(x), int32_t(y), int32_t(z), int32_t(r)};
    VmObj2* o = AddObject(s);
    o->flags = (o->flags & ~_VmObj2_::kVolumeTypeMask) | (V_COMPLEX_HOCOMBI << 6);
    const VmvSphf32 leaf{x, y, z, r};
    o->cdVolOC = Volume(1 << 3, nullptr, VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, nullptr, &leaf));
    return o;
  }
  // A box object: its bounding sphere at the origin, the box record in world
  // coordinates (the object has no transform).
  VmObj2* Box(float ex, float ey, float ez, float cz = 0.0f, int32_t r = 8192)
  {
    VmObj2* o = Plain(r);
    o->flags |= V_BBOX << 4;
    auto* b = TCont::Instance<VmCDOBBm4>()->Alloc();
    *b = VmCDOBBm4{{0, 0, cz}, {ex, ey, ez}, nullptr};
    o->cdVolWC = Volume(5, b, nullptr);
    return o;
  }
};

} // namespace

TEST_F(MassProps, RefusalsLeaveTheInitialRecord)
{
  kmtest::GLogCapture log;
  const _KmPhysMassProps none(nullptr, 1000.0f, 1000, 1, 0.0f, nullptr);
  EXPECT_EQ(none.useCentre, 1);
  EXPECT_EQ(none.density, 1000.0f);
  EXPECT_EQ(none.representation, 0u);
  EXPECT_EQ(log.Text(), "");

  VmObj2* tiny = Plain(40); // an 80-unit box
  const _KmPhysMassProps small(tiny, 1000.0f, 1000, 1, 0.0f, nullptr);
  EXPECT_EQ(small.mass, 0.0f);
  EXPECT_EQ(small.totalSamples, 0u);
  EXPECT_NE(log.Text().find("Warning: KmPhysGenCalcMassProps: Could not determine an usable AABB of CD volume of "
                            "obj with oidx="),
            std::string::npos);

  // One sample: a single cell along the thinnest axis never spans two.
  log.Clear();
  VmObj2* ball = Plain(4096);
  const _KmPhysMassProps one(ball, 1000.0f, 0, 1, 0.0f, nullptr);
  EXPECT_EQ(one.hits, 0u);
  EXPECT_EQ(log.Count("Did not find suitable isect samples"), 1u);

  // Hits in one plane of cells only.
  log.Clear();
  VmObj2* slab = Box(4096, 4096, 50, -400, 4096);
  const _KmPhysMassProps flat(slab, 1000.0f, 1000, 0, 1.0f, "slab");
  EXPECT_EQ(flat.mass, 0.0f);
  EXPECT_EQ(log.Count("Did not find suitable isect samples"), 1u);
}

TEST_F(MassProps, GridCellsAndSampleRadius)
{
  kmtest::GLogCapture log;
  VmObj2* o = Plain(4096);
  const _KmPhysMassProps p(o, 1000.0f, 1000, 1, 0.0f, "stone");
  EXPECT_EQ(p.totalSamples, 1000u);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(p.sampleSize[a], 0.1f, 1e-6f);
  EXPECT_NEAR(_KmPhysMassProps::SampleRadius(0.0f, 0.1f, 0.1f, 0.1f), 409.6f, 1e-3f);
  EXPECT_EQ(_KmPhysMassProps::SampleRadius(-1.0f, 0.1f, 0.1f, 0.1f), -1.0f);
  EXPECT_EQ(_KmPhysMassProps::SampleRadius(NAN, 0.1f, 0.1f, 0.1f), -1.0f);
  EXPECT_EQ(p.representation, 2u);
  EXPECT_GT(p.hits, 0u);
  EXPECT_NE(log.Text().find("KmPhysGenCalcMassProps:  scanning with samples_res=(10,10,10) "
                            "sample_dims=(0.100,0.100,0.100)m mat=stone density=1000.0kg/m3"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("of total samples=1,000 ("), std::string::npos);
}

TEST_F(MassProps, Bitmask3D)
{
  kmtest::GLogCapture log;
  Bitmask3D huge;
  EXPECT_EQ(Bitmask3D::Alloc(huge, 0, 0, 0, 2048, 2048, 4097), -1);
  EXPECT_NE(log.Text().find("Error: Bitmask3D::Alloc: segment mask too large"), std::string::npos);
  EXPECT_TRUE(huge.words.empty());
  Bitmask3D never;
  const int32_t zero[3] = {0, 0, 0};
  EXPECT_FALSE(Bitmask3D::Get(never, zero));

  Bitmask3D m;
  ASSERT_EQ(Bitmask3D::Alloc(m, -2, 3, 1, 5, 4, 3), 0);
  EXPECT_EQ(m.words.size(), 1u); // 60 cells
  const int32_t last[3] = {2, 6, 3}, outside[3] = {3, 6, 3}, first[3] = {-2, 3, 1};
  Bitmask3D::Set(m, last);
  Bitmask3D::Set(m, outside);
  EXPECT_TRUE(Bitmask3D::Get(m, last));
  EXPECT_FALSE(Bitmask3D::Get(m, outside));
  EXPECT_FALSE(Bitmask3D::Get(m, first));
  EXPECT_EQ(m.words[0], uint64_t(1) << 59);
}

TEST_F(MassProps, BallAndBoxAgainstClosedForms)
{
  const double kPi = std::numbers::pi;
  // A ball of 1 m at the origin, sampled against its hierarchy.
  {
    const _KmPhysMassProps p(Ball(0, 0, 0, 8192), 1000.0f, 27000, 1, -1.0f, nullptr);
    const double m = 1000.0 * 4.0 / 3.0 * kPi;
    EXPECT_NEAR(p.mass, m, m * 0.03);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(p.diagonal[a], 0.4 * p.mass, 0.4 * p.mass * 0.04) << a;
      EXPECT_NEAR(p.centre[a], 0.0f, 0.01f);
    }
    EXPECT_NEAR(p.inertia[0][1], 0.0f, 0.01 * p.mass);
    EXPECT_NEAR(p.inertia[1][2], 0.0f, 0.01 * p.mass);
  }
  // The same ball at (1 m, 1 m, 0): about the origin Ixy is -m x y; the
  // use-centre flag takes it back to the centre of mass.
  for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
    const _KmPhysMassProps p(Ball(8192, 8192, 0, 8192), 1000.0f, 27000, flag, -1.0f, nullptr);
    EXPECT_NEAR(p.centre[0], 1.0f, 0.01f);
    EXPECT_NEAR(p.centreOc[1], 8192.0f, 80.0f);
    if (flag) {
      EXPECT_NEAR(p.inertia[0][1], 0.0f, 0.01 * p.mass);
    } else {
      EXPECT_NEAR(p.inertia[0][1], -p.mass, 0.02 * p.mass);
    }
  }
  // A box of 10000 x 8000 x 6000 units, through the world-coordinate probes.
  {
    const _KmPhysMassProps p(Box(5000, 4000, 3000), 500.0f, 100000, 1, 1.0f, nullptr);
    const double a = 10000.0 / 8192, b = 8000.0 / 8192, c = 6000.0 / 8192;
    EXPECT_NEAR(p.mass, 500.0 * a * b * c, 500.0 * a * b * c * 0.1);
    EXPECT_NEAR(p.diagonal[0], p.mass * (b * b + c * c) / 12, p.mass * (b * b + c * c) / 12 * 0.1);
    EXPECT_NEAR(p.diagonal[2], p.mass * (a * a + b * b) / 12, p.mass * (a * a + b * b) / 12 * 0.1);
  }
}
