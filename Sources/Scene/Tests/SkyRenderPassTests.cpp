// The sky render pass against scripted resource states and a recording draw path: the
// pending report of the three kinds of sky, the procedural bake's grades and preview
// order, the retry schedule of failing targets and the reflection source.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"
#include "Scene/SkyRenderPass.h"

#include <cmath>
#include <map>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using render::Material;
using render::SkyAsset;

// Resources are ready unless a test scripts another state.
class ReadyStates : public render::test::ScriptedStates
{
public:
  uint32_t GetState(uint64_t id) const override
  {
    // Going by the tests below, 1 is a resource still on its way, 2 a ready one and 3 a failed
    // one.
    auto it = states.find(id);
    return it == states.end() ? 2 : it->second;
  }
};

// Also describes the buffers it reserved, so the sky cube's writes are recorded.
class SkyGpu : public render::test::ScriptedGpu
{
public:
  render::ResourceHandle ReserveBuffer(const render::BufferDescription& d) override
  {
    render::ResourceHandle h = ScriptedGpu::ReserveBuffer(d);
    // Only a valid handle is remembered, so DescribeBuffer answers false for a reservation that
    // failed.
    if (h.IsValid()) buffers[h.GetId()] = d;
    return h;
  }
  bool DescribeBuffer(const render::ResourceHandle& h, render::BufferDescription& out) override
  {
    auto it = buffers.find(h.GetId());
    if (it == buffers.end()) return false;
    out = it->second;
    return true;
  }
  std::map<uint64_t, render::BufferDescription> buffers;
};

// Records every draw: the current target and the material's band uniform.
class RecordingPath : public render::SceneDrawPath
{
public:
  struct Recorded
  {
    uint64_t target;
    std::shared_ptr<Material> material;
    float bake[4];
  };
  bool GetViewViewport(uint64_t, render::Viewport& out) override
  {
    out.width = 64;
    out.height = 32;
    return true;
  }
  bool Draw(const render::VertexBuffer& vb, const std::shared_ptr<Material>& m, const render::DrawRange& range,
            const TMatrix4<float>&) override
  {
    // Cube faces and screen are drawn with the same geometry: 36 vertices are the 12 triangles of
    // a cube.
    EXPECT_EQ(range.count, 36u);
    EXPECT_EQ(vb.name, "VB-SkyPass");
    Recorded d{};
    // The target has to be read during the draw, because the pass changes it between cube faces
    // and the screen. No current target is recorded as 0.
    const render::RenderTargetInfo* t = render::PreRender::Get().GetCurrentTargetInfo();
    d.target = t ? t->handle.GetId() : 0;
    d.material = m;
    // A material without the uniform leaves the four zeros from the initialisation above.
    if (const render::MaterialProperty* p = m ? m->FindProperty("uVsBake") : nullptr) p->GetFloats(d.bake, 4);
    draws.push_back(d);
    return succeed;
  }
  std::vector<Recorded> draws;
  bool succeed = true;
};

std::shared_ptr<Asset> AssetOf(uint16_t type, KEAny&& resource)
{
  auto a = std::make_shared<Asset>();
  a->mId = Guid::Generate();
  a->mType = type;
  a->mResource = std::move(resource);
  return a;
}

KEAny Vec4Value()
{
  // The tests put this under a uniform's name to make a material declare it, as the pass chooses
  // its behaviour by which uniforms exist.
  KEAny v;
  v.Set(Vec4f{0, 0, 0, 0}, KETYPE_Vec4f);
  return v;
}

template <typename T>
std::shared_ptr<Asset> SharedAsset(uint16_t type, std::shared_ptr<T> value)
{
  KEAny any;
  // The asset shares the object with the test, so later edits to the sky or a material reach the
  // pass without setting the asset again.
  any.SetShared(std::move(value), type);
  return AssetOf(type, std::move(any));
}

class SkyPassTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    gpu.scripted = std::make_shared<ReadyStates>();
    // The state table has to be in place before Connect, and the frame has to be open before a
    // test lets the pass record anything.
    gpu.mTable = gpu.scripted;
    render::PreRender::Get().Connect(&gpu, &gpu, 12, false);
    ASSERT_TRUE(render::test::BeginTestFrame(render::PreRender::Get().GetRecorder(), gpu));
    render::SetSceneDrawPath(&path);
    sky = std::make_shared<SkyAsset>();
    skyAsset = SharedAsset(SkyAsset::kType, sky);
    display = std::make_shared<Material>();
    displayAsset = SharedAsset(Material::kType, display);
    sky->material = AssetLink(displayAsset);
    // The clock is a plain function pointer, so the lambda cannot capture the fixture; that is why
    // now is a static member.
    pass.clock = +[]() { return now; };
    now = 1'000'000'000;
    GetSkyBakeOptions() = {};
    // Log values are global, so the budget is set anew for each test; the band counts of the last
    // test depend on it.
    KELog::SetValue("Dev/Sky/BakeBudgetMs", 2.5f);
  }
  void TearDown() override
  {
    // The pass lets go of its resources while the renderer is still connected. The draw path is a
    // member of this fixture, so the global pointer to it must be cleared before the fixture ends.
    pass.Release();
    render::SetSceneDrawPath(nullptr);
    render::PreRender::Get().GetRecorder().Reset();
    render::PreRender::Get().Disconnect();
  }
  void MakeProcedural(bool banded)
  {
    procedural = std::make_shared<Material>();
    if (banded) procedural->uniforms["uVsBake"] = Vec4Value();
    sky->proceduralMaterial = AssetLink(SharedAsset(Material::kType, procedural));
  }
  bool Frame()
  {
    // One frame at about 60 Hz, in nanoseconds.
    now += 16'000'000;
    return pass.Render();
  }
  // The fallback of -1 tells a value that was never reported from a reported 0.
  static float Pending() { return KELog::GetValue(SkyRenderPass::kPendingValue, -1.0f); }
  int TargetIndex(uint64_t handle) const
  {
    for (int i = 0; i < SkyRenderPass::kTargetCount; ++i)
      for (int f = 0; f < 6; ++f)
        if (pass.targets[i].faces[f].handle.GetId() == handle) return i * 6 + f;
    return -1;
  }

  static inline int64_t now = 0;
  SkyGpu gpu;
  RecordingPath path;
  SkyRenderPass pass;
  std::shared_ptr<SkyAsset> sky;
  std::shared_ptr<Asset> skyAsset, displayAsset;
  std::shared_ptr<Material> display, procedural;
  ke::test::LogCapture log;
};

TEST_F(SkyPassTest, PendingReportsOfTheThreeKindsOfSky)
{
  // A shader sky draws every frame and stays pending: no texture will ever be ready.
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Frame());
    EXPECT_EQ(Pending(), 1.0f);
  }
  EXPECT_EQ(path.draws.size(), 2u);
  EXPECT_EQ(pass.viewport.width, 64);
  EXPECT_NE(display->FindOverride("skyTintExposure"), nullptr);
  EXPECT_EQ(display->FindOverride("skyVariant"), nullptr) << "a negative variant keeps the material's own";

  // A cube-map sky reports pending until its texture is ready.
  auto cube = std::make_shared<render::SkyboxTexture>();
  cube->loadRequested = true;
  // The link changes under the running pass; the next frame has to notice that the sky is now of
  // another kind.
  sky->environment = AssetLink(SharedAsset(render::SkyboxTexture::kType, cube));
  EXPECT_TRUE(Frame());
  EXPECT_EQ(Pending(), 1.0f);
  EXPECT_EQ(display->FindOverride("skyboxTex"), nullptr);
  render::TextureDescription d;
  d.type = render::TextureType::TextureCube;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 8;
  d.depth = 1;
  d.layers = 6;
  d.levelCount = 1;
  cube->texture = render::PreRender::Get().CreateTexture(d, PixelFormat::Unknown, {}, false, "cube");
  ASSERT_TRUE(cube->texture.IsValid());
  // A valid handle is not enough: while the texture is in state 1 the sky stays pending.
  gpu.scripted->states[cube->texture.GetId()] = 1;
  EXPECT_TRUE(Frame());
  EXPECT_EQ(Pending(), 1.0f);
  gpu.scripted->states[cube->texture.GetId()] = 2;
  EXPECT_TRUE(Frame());
  EXPECT_EQ(Pending(), 0.0f);
  EXPECT_NE(display->FindOverride("skyboxTex"), nullptr);

  // A failed draw keeps it pending; disabled or released, the pass reports 0.
  path.succeed = false;
  // Render still returns true when the draw fails; only the pending value shows that nothing
  // reached the screen.
  EXPECT_TRUE(Frame());
  EXPECT_EQ(Pending(), 1.0f);
  pass.enabled = 0;
  EXPECT_FALSE(Frame());
  EXPECT_EQ(Pending(), 0.0f);
  pass.enabled = 1;
  EXPECT_TRUE(Frame());
  pass.Release();
  EXPECT_EQ(Pending(), 0.0f);
  EXPECT_FALSE(Frame());
  EXPECT_EQ(Pending(), 0.0f);
}

TEST_F(SkyPassTest, ProceduralSkyShowsPreviewThenMiddleThenFull)
{
  MakeProcedural(true);
  sky->bakeResolution = 512;
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  // Frame 1 bakes the six preview faces and shows them.
  EXPECT_TRUE(Frame());
  ASSERT_NE(pass.toTarget, nullptr);
  EXPECT_EQ(pass.toTarget, &pass.targets[SkyRenderPass::kPreview]);
  EXPECT_EQ(pass.toTarget->resolution, 96u);
  display->uniforms["uVsSun"] = Vec4Value();
  std::vector<uint32_t> shown{96};
  // The bake is spread over frames by its budget, so the number of frames is not fixed. The limit
  // of 400 only stops a bake that never finishes.
  for (int i = 0; i < 400 && shown.back() != 512; ++i) {
    ASSERT_TRUE(Frame());
    EXPECT_EQ(Pending(), 0.0f);
    // Records changes only, so the list shows the order of the grades and not how long each was on
    // screen.
    if (pass.toTarget && pass.toTarget->resolution != shown.back()) shown.push_back(pass.toTarget->resolution);
  }
  EXPECT_EQ(shown, (std::vector<uint32_t>{96, 256, 512}));
  EXPECT_EQ(pass.targets[SkyRenderPass::kPreview].pixelFormat, uint32_t(PixelFormat::RGBA8888));
  EXPECT_TRUE(HasLine(log, "SkyRenderPass: baking the procedural sky - preview 96 px, 6 face(s) a frame; middle 256 "
                           "px; full 512 px (asset 512)"));
  // The bands carried the quality and their band counts; the preview's were whole faces.
  ASSERT_GE(path.draws.size(), 6u);
  // Baking comes before the display draw in a frame, so the first six draws are the preview faces:
  // quality 0 and one band each.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(path.draws[i].bake[0], 0.0f);
    EXPECT_EQ(path.draws[i].bake[1], 1.0f);
  }
  // Without "uVsBlend" the display is bound to the newer cube alone.
  EXPECT_EQ(display->FindOverride("skyboxTexB"), nullptr);
  EXPECT_NE(display->FindOverride("skyboxTex"), nullptr);
}

TEST_F(SkyPassTest, AReloadedProceduralShaderRestartsTheBake)
{
  MakeProcedural(true);
  auto effect = std::make_shared<render::Effect>();
  procedural->effect = AssetLink(SharedAsset(render::Effect::kType, effect));
  sky->bakeResolution = 512;
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  display->uniforms["uVsSun"] = Vec4Value();
  for (int i = 0; i < 400 && !pass.lastMiddle; ++i) ASSERT_TRUE(Frame());
  // The loop above also ends after 400 frames; without this check the rest would run without a
  // finished middle bake.
  ASSERT_NE(pass.lastMiddle, nullptr);
  ASSERT_NE(pass.toTarget, &pass.targets[SkyRenderPass::kPreview]);
  // A frame with nothing changed comes first, so that the restart below can only be due to the
  // reload.
  ASSERT_TRUE(Frame());
  EXPECT_NE(pass.lastMiddle, nullptr) << "an unchanged shader keeps the bake";
  // The effect object stays the same one, so comparing pointers would not reveal the change.
  effect->Reload();
  ASSERT_TRUE(Frame());
  // Back to the start: the preview is baked again and shown.
  EXPECT_EQ(pass.toTarget, &pass.targets[SkyRenderPass::kPreview]);
  EXPECT_EQ(pass.lastMiddle, nullptr);
}

TEST_F(SkyPassTest, PreviewFacesBakeInCubeOrderAtTheGivenRate)
{
  MakeProcedural(true);
  display->uniforms["uVsSun"] = Vec4Value();
  GetSkyBakeOptions().facesPerFrame = 1;
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  std::vector<int> faces;
  for (int frame = 0; frame < 6; ++frame) {
    // No cube is shown until all six faces are baked; the sixth frame sets it, which is checked
    // after the loop.
    EXPECT_EQ(pass.toTarget, nullptr) << frame;
    const size_t before = path.draws.size();
    ASSERT_TRUE(Frame()) << "drawn before any cube: the display material has uVsSun";
    for (size_t i = before; i < path.draws.size(); ++i) {
      const int index = TargetIndex(path.draws[i].target);
      // Leaves out the display draws and the bakes of larger cubes. An unknown target has index
      // -1, passes this filter and makes the comparison below fail.
      if (path.draws[i].material == procedural && index < 6) faces.push_back(index);
    }
    EXPECT_EQ(Pending(), frame < 5 ? 1.0f : 0.0f) << frame;
  }
  EXPECT_EQ(faces, (std::vector<int>{0, 1, 2, 3, 4, 5})); // +X, -X, +Y, -Y, +Z, -Z
  EXPECT_EQ(pass.toTarget, &pass.targets[SkyRenderPass::kPreview]);
  EXPECT_TRUE(HasLine(log, "SkyRenderPass: baking the procedural sky - preview 96 px, 1 face(s) a frame; middle 256 "
                           "px; full 512 px (asset 512)"));

  // Without "uVsBake" the cubes are float cubes baked a whole face at a time.
  procedural->uniforms.clear();
  EXPECT_EQ(pass.GetBakeFormat(), uint32_t(PixelFormat::RGBA32f));
}

TEST_F(SkyPassTest, FailingTargetsRetryAfterGrowingDelays)
{
  MakeProcedural(true);
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  Frame();
  SkyBakeTarget& t = pass.targets[SkyRenderPass::kMiddleB];
  // The delay doubles from 30 frames with each failure and stops at 1800, because 960 * 2 = 1920
  // would exceed it.
  const int32_t expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
  for (uint32_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(pass.EnsureBakeTarget(t, 256, "SkyAsset procedural cubemap (middle)"));
    // Creation itself succeeds and the failure shows only later in the state. A successful
    // creation must therefore not reset the count, or the delay would stay at 30.
    gpu.scripted->states[t.cube.GetId()] = 3;
    pass.RecoverFailedTargets();
    EXPECT_FALSE(t.cube.IsValid());
    EXPECT_EQ(t.retryCountdown, expected[n]);
    EXPECT_TRUE(HasLine(log, "SkyRenderPass: SkyAsset procedural cubemap (middle) failed to create (" +
                                 std::to_string(n + 1) + " in a row); creating it again in " +
                                 std::to_string(expected[n]) + " frames"));
    // Creation waits out the delay, then succeeds again.
    for (int32_t i = 0; i < expected[n]; ++i) ASSERT_FALSE(pass.EnsureBakeTarget(t, 256, "x"));
  }
}

TEST_F(SkyPassTest, ReflectionSourceOnlyForNeutralGrading)
{
  MakeProcedural(true);
  display->uniforms["uVsSun"] = Vec4Value();
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  struct Case
  {
    float rotation, exposure, tint;
    bool published;
  };
  // What counts is exposure times tint: 2 * 0.5 = 1 is neutral and published, 1.5 * 1 is not. Any
  // turn of the sky rules it out as well.
  const Case cases[] = {{0, 1, 1, true}, {0, 2, 0.5f, true}, {10, 1, 1, false}, {0, 1.5f, 1, false}};
  for (const Case& c : cases) {
    sky->yRotationAngle = c.rotation;
    sky->exposure = c.exposure;
    sky->tint = {c.tint, c.tint, c.tint, 1};
    ASSERT_TRUE(Frame());
    ASSERT_TRUE(Frame());
    EXPECT_EQ(GetSkyReflectionSource().cube.IsValid(), c.published) << c.rotation << " " << c.exposure;
    // A negative stamp marks that there is no source, so the stamp and the cube handle have to
    // agree.
    EXPECT_EQ(GetSkyReflectionSource().frameStamp >= 0, c.published);
  }
  // A sun direction of the asset's angles: azimuth 0, altitude 0 points along +Z.
  sky->sunAzimuth = 0;
  sky->sunAltitude = 0;
  const TVector3<float> sun = SkyRenderPass::GetSunDirection(*sky);
  EXPECT_NEAR(sun.z, 1.0f, 1e-6f);
  EXPECT_NEAR(sun.y, 0.0f, 1e-6f);
}

TEST_F(SkyPassTest, LookVectorsSunAndResolutionLimits)
{
  MakeProcedural(true);
  ASSERT_TRUE(pass.SetAsset(skyAsset));
  SkyLook look;
  EXPECT_FALSE(pass.GetSunLight(look, true)) << "the procedural material declares no look vectors";
  KEAny a, b;
  a.Set(Vec4f{1, 2, 3, 4}, KETYPE_Vec4f);
  b.Set(Vec4f{5, 6, 7, 8}, KETYPE_Vec4f);
  procedural->uniforms["uVsLookA"] = std::move(a);
  procedural->uniforms["uVsLookB"] = std::move(b);
  pass.SetSunLightOverride(true, {9, 9, 9, 9}, {8, 8, 8, 8});
  // Without the force flag the override wins and gives 9. With it, below, the material's own
  // vector comes back and a.y is 2.
  ASSERT_TRUE(pass.GetSunLight(look, false));
  EXPECT_EQ(look.a.x, 9.0f);
  ASSERT_TRUE(pass.GetSunLight(look, true)) << "forced: the asset's values, not the override";
  EXPECT_EQ(look.a.y, 2.0f);
  EXPECT_EQ(look.b.w, 8.0f);

  sky->followSceneSun = true;
  // Once the asset follows the scene sun, its own angles no longer count. An altitude of 90 points
  // straight up along +Y, and 0 with azimuth 0 along +Z.
  KELog::SetValue("Dev/SunAltitude", 90.0f);
  KELog::SetValue("Dev/SunAzimuth", 0.0f);
  EXPECT_NEAR(SkyRenderPass::GetSunDirection(*sky).y, 1.0f, 1e-6f);
  KELog::SetValue("Dev/SunAltitude", 0.0f);
  EXPECT_NEAR(SkyRenderPass::GetSunDirection(*sky).z, 1.0f, 1e-6f);

  // Sizes are kept within 16 to 2048. 300 stays as it is, so there is no rounding to a power of
  // two.
  const std::pair<uint32_t, uint32_t> limits[] = {{8, 16}, {4096, 2048}, {300, 300}};
  for (auto [requested, made] : limits) {
    SkyBakeTarget t;
    ASSERT_TRUE(pass.EnsureBakeTarget(t, requested, "limits"));
    EXPECT_EQ(t.resolution, made) << requested;
    pass.ReleaseBakeTarget(t);
  }
  // The first middle bake cuts its faces against twice the frame budget (2.5 ms).
  sky->bakeResolution = 256;
  Frame();
  ASSERT_NE(pass.middleInProgress, nullptr);
  SkyLook used;
  // Reads the look with the override still active, the same one the bake used, so that the cost
  // estimate matches.
  pass.GetSunLight(used, false);
  const float side = SkyRenderPass::EstimateFaceCost(0, 256, used);
  EXPECT_EQ(pass.middleInProgress->bandsPerFace[0], int32_t(std::ceil(side / 5.0f)));
  // Keeps the check above meaningful. With a cost of 12 the two budgets give 3 and 5 bands, but at
  // 2.5 or less both give 1 and the doubled budget would go unproven.
  EXPECT_NE(pass.middleInProgress->bandsPerFace[0], int32_t(std::ceil(side / 2.5f)));
}

} // namespace
} // namespace ke::scene::test
