// The client's particle drawing and lights on the studio's own objects, without a window:
// which object a system's particles go to, the culling counts, the spheres' far-to-near
// order, and the caps of the frame's light list.
#include "ParticleDrawing.h"

#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Scene/Particles/Particles.h"
#include "Studio/Render/BillboardObjects.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ke::studio {
namespace {

using scene::Particles;
using scene::ParticleRenderMode;

// The view: x and y within ±10, z from 0 to 100.
render::FrustumPlanes Box()
{
  // A plane is a normal and an offset, and a point is in view when normal · point + offset is not
  // negative for all six. At x = 50 the second plane gives -50 + 10 = -40, so the point is out.
  return {Vec4f{1, 0, 0, 10},  Vec4f{-1, 0, 0, 10}, Vec4f{0, -1, 0, 10},
          Vec4f{0, 1, 0, 10},  Vec4f{0, 0, 1, 0},   Vec4f{0, 0, -1, 100}};
}

// Fills the pool by hand instead of emitting and stepping, so a test knows each particle's place
// and size exactly.
std::shared_ptr<Particles> System(ParticleRenderMode mode, const std::vector<Vec3f>& at, float size = 0.5f)
{
  auto p = std::make_shared<Particles>();
  p->renderMode = mode;
  p->maxParticles = uint32_t(at.size()) + 1;
  p->pool.Resize(p->maxParticles);
  uint32_t first = 0;
  p->pool.Allocate(uint32_t(at.size()), first);
  // Writes from index 0 and ignores first, which relies on a new pool handing out its slots from
  // the start.
  for (uint32_t i = 0; i < at.size(); ++i) {
    // With both positions equal, any blend between the previous and the current one gives the
    // listed point.
    p->pool.position[i] = p->pool.prevPosition[i] = at[i];
    p->pool.size[i] = size;
    p->pool.lifetime[i] = 10;
    p->pool.age[i] = 5;
    p->pool.id[i] = i;
    p->pool.color[i] = {0.5f, 0.5f, 0.5f, 1};
  }
  // Has to follow the loop: the box comes from the particles written there, and the culling test
  // needs it to reject a whole system at once.
  p->ComputeBounds();
  return p;
}

class ParticleDrawingTest : public ::testing::Test
{
protected:
  // Null planes switch culling off. The eye is at the origin, so for particles on the z axis the
  // distance is z.
  ParticleDrawCounts Draw(const std::vector<std::shared_ptr<scene::Component>>& systems, bool cull = true)
  {
    const render::FrustumPlanes planes = Box();
    return DrawParticleSystems(systems, cull ? &planes : nullptr, {0, 0, 0}, targets, nullptr, sortList);
  }

  SphereSpriteObject spheres{SphereSpriteObject::Kind::Billboard, "BillboardSphereObject"};
  ParticleCubeObject cubes;
  // The two nulls are the quad object and the default particle texture.
  ParticleDrawTargets targets{&spheres, &cubes, nullptr, nullptr};
  std::vector<SphereSortRecord> sortList;
};

TEST_F(ParticleDrawingTest, EachModeGoesToItsObjectAndUntexturedQuadsAreSpheres)
{
  struct Case
  {
    ParticleRenderMode mode;
    // False leaves the target's cube pointer null, and the cubes are then expected as spheres.
    bool cubeObject;
    int64_t spheres;
    size_t cubes;
  };
  const Case cases[] = {
      {ParticleRenderMode::Sphere, true, 2, 0},
      {ParticleRenderMode::Billboard, true, 2, 0}, // no texture of its own
      {ParticleRenderMode::Stretched, true, 2, 0}, // no quad object
      {ParticleRenderMode::Cube, true, 0, 2},
      {ParticleRenderMode::Cube, false, 2, 0},
  };
  for (const Case& c : cases) {
    // New objects for each case, so counts left by an earlier one cannot satisfy the next.
    SphereSpriteObject s{SphereSpriteObject::Kind::Billboard, "BillboardSphereObject"};
    ParticleCubeObject k;
    const ParticleDrawTargets t{&s, c.cubeObject ? &k : nullptr, nullptr, nullptr};
    const render::FrustumPlanes planes = Box();
    const auto counts = DrawParticleSystems({System(c.mode, {{0, 0, 5}, {1, 0, 5}})}, &planes, {0, 0, 0}, t,
                                            nullptr, sortList);
    EXPECT_EQ(counts.drawn, 2u) << int(c.mode);
    EXPECT_EQ(s.GetActiveCount(), c.spheres) << int(c.mode);
    EXPECT_EQ(k.GetCubes().size(), c.cubes) << int(c.mode);
  }
  // Without the sphere object nothing is drawn at all.
  const ParticleDrawTargets none{nullptr, &cubes, nullptr, nullptr};
  // The cube object is present and culling is off, so only the missing sphere object can explain
  // the zero.
  EXPECT_EQ(DrawParticleSystems({System(ParticleRenderMode::Cube, {{0, 0, 5}})}, nullptr, {0, 0, 0}, none,
                                nullptr, sortList)
                .drawn,
            0u);
}

// An untextured 'Stretched' system draws with the default particle texture and the
// system's tail; without that asset the quad object's built-in streak stands in.
TEST_F(ParticleDrawingTest, UntexturedStretchedParticlesTakeTheDefaultTexture)
{
  auto defaultTexture = std::make_shared<render::Texture>();
  for (const bool withDefault : {true, false}) {
    SCOPED_TRACE(withDefault);
    ParticleBillboardObject quads;
    ParticleDrawTargets t{&spheres, &cubes, &quads, withDefault ? defaultTexture : nullptr};
    auto system = System(ParticleRenderMode::Stretched, {{0, 0, 5}});
    system->stretchTail = 0.25f;
    const render::FrustumPlanes planes = Box();
    EXPECT_EQ(DrawParticleSystems({system}, &planes, {0, 0, 0}, t, nullptr, sortList).drawn, 1u);
    const std::shared_ptr<render::Texture> want = withDefault ? defaultTexture : quads.GetStreakTexture();
    if (!want) continue; // no streak made without a device
    ASSERT_EQ(quads.GetActiveBatchCount(), 1u);
    EXPECT_EQ(quads.GetBatches()[0].texture, want);
    ASSERT_EQ(quads.GetBatches()[0].instances.size(), 1u);
  }
}

TEST_F(ParticleDrawingTest, CullingCountsSystemsAndParticles)
{
  // Its x of 50 to 52 lies past the limit of 10, so the whole box fails and counts 3. The box of
  // mixed spans z = 0, so its particles are tested singly and the one at z = -20 makes 4.
  auto outside = System(ParticleRenderMode::Sphere, {{50, 0, 5}, {51, 0, 5}, {52, 0, 5}});
  auto mixed = System(ParticleRenderMode::Sphere, {{0, 0, 5}, {0, 0, -20}});
  auto counts = Draw({outside, mixed});
  EXPECT_EQ(counts.culled, 4u) << "the box out of view with its whole count, then one particle";
  EXPECT_EQ(counts.drawn, 1u);

  counts = Draw({outside, mixed}, false);
  EXPECT_EQ(counts.culled, 0u);
  EXPECT_EQ(counts.drawn, 5u);
}

TEST_F(ParticleDrawingTest, SpheresGoFarthestFirst)
{
  // The order 1, 5, 3 is neither rising nor falling, so a list left unsorted or merely reversed
  // fails.
  Draw({System(ParticleRenderMode::Sphere, {{0, 0, 1}, {0, 0, 5}, {0, 0, 3}})});
  ASSERT_EQ(spheres.GetActiveCount(), 3);
  const auto& pool = spheres.GetPool();
  EXPECT_EQ(pool[0].position[2], 5.0f);
  EXPECT_EQ(pool[1].position[2], 3.0f);
  EXPECT_EQ(pool[2].position[2], 1.0f);
  EXPECT_EQ(pool[0].size, 0.25f) << "the radius: half the particle's size";
  EXPECT_EQ(pool[0].shade, 1u);
}

TEST(ParticleLights, ParticleLightsStopAt128AndTheListAt512)
{
  // 200 lit particles in view: 128 lights.
  std::vector<Vec3f> at;
  for (int i = 0; i < 200; ++i) at.push_back({float(i % 10) - 5, 0, 5});
  auto p = System(ParticleRenderMode::Sphere, at);
  // Four updaters of 64 ask for up to 256 lights. Two would end at 128 by themselves and show no
  // cap.
  for (int k = 0; k < 4; ++k) {
    auto u = std::static_pointer_cast<scene::ParticleUpdaterLights>(
      p->AddUpdaterOfType(scene::ParticleUpdaterLights::kType));
    u->SetMaxLights(64);
    u->selection = scene::ParticleUpdaterLights::Selection::Brightest;
  }
  std::vector<ShadowCaster> casters;
  std::vector<FrameLight> lights;
  const render::FrustumPlanes planes = Box();
  EXPECT_EQ(GatherFrameLights({}, {p}, planes, {0, 0, 0}, nullptr, casters, lights), 128u);
  EXPECT_EQ(lights.size(), 128u);

  // 600 scene lights: the 512 nearest the view survive, one out of view loses to all.
  std::vector<scene::PointLightRecord> scene(600);
  for (size_t i = 0; i < scene.size(); ++i) {
    // z runs from 2.0 to 61.9, inside the view's depth, so index order is also distance order.
    scene[i].worldPos[2] = 2.0f + float(i) * 0.1f;
    scene[i].radius = 1;
  }
  // This is 30 past the side plane, far more than the radius of 1, so the light does not reach
  // into the view.
  scene[0].worldPos[0] = 40; // the nearest, but outside
  scene[1].shadows = true;
  scene[1].componentUid = Guid(3, 4);
  // Both vectors still hold the first call's results, so the checks below also expect them to be
  // replaced, not appended to.
  GatherFrameLights(scene, {}, planes, {0, 0, 0}, [](const ShadowCaster&) { return 7; }, casters, lights);
  ASSERT_EQ(lights.size(), 512u);
  EXPECT_EQ(lights[0].position[2], scene[1].worldPos[2]);
  EXPECT_EQ(lights[0].shadowSlot, 7);
  ASSERT_EQ(casters.size(), 1u);
  EXPECT_EQ(casters[0].id[0], 3u);
  for (size_t i = 1; i < lights.size(); ++i) EXPECT_LE(lights[i - 1].position[2], lights[i].position[2]);
  // Lights 1 to 512 fill the list, ending at z = 2 + 51.2 = 53.2. Had light 0 kept a place, the
  // last would be scene[511] at 53.1.
  EXPECT_EQ(lights.back().position[2], scene[512].worldPos[2]);
}

} // namespace
} // namespace ke::studio
