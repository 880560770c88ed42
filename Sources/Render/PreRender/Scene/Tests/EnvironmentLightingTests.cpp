// Environment lighting: the bake switch, the backends that may bake, the lookup table
// (baked once, its target retried), and the 36-face sky bake with its order, waits,
// retries, restarts and the published results.
#include "Render/PreRender/Scene/DrawState.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"

#include <algorithm>

namespace ke::render {
namespace {

TEST(EnvironmentBake, SwitchFromTheCommandLine)
{
  struct Case
  {
    const char* line;
    bool on;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, true, "RenderEnvironmentBake: on (platform default)"},
      {"-other 1", true, "RenderEnvironmentBake: on (platform default)"},
      {"-render-environment-bake 0", false, "RenderEnvironmentBake: off (command line)"},
      {"-render-environment-bake 1", true, "RenderEnvironmentBake: on (command line)"},
  };
  for (const Case& c : cases) {
    ke::test::LogCapture log;
    std::unique_ptr<CommandLine> line;
    if (c.line) line = std::make_unique<CommandLine>(c.line, "");
    EXPECT_EQ(ReadEnvironmentBakeSwitch(line.get()).on, c.on) << c.text;
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.text});
  }
}

class Environment : public test::ScriptedPasses
{
public:
  void SetUp() override
  {
    ScriptedPasses::SetUp();
    lighting = std::make_unique<EnvironmentLighting>(BackendType::GL, &pre, nullptr);
    lighting->SetShaderTextSource([this](const Guid& id, std::string& out) {
      ++loads;
      if (failLoads > 0) {
        --failLoads;
        return false;
      }
      out = "text " + id.ToString();
      return true;
    });
  }
  ResourceHandle Texture(TextureType type, uint32_t state = 2)
  {
    TextureDescription d;
    d.type = type;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = 16;
    d.depth = 1;
    d.layers = type == TextureType::TextureCube ? 6 : type == TextureType::TextureCubeArray ? 12 : 1;
    d.levelCount = 1;
    ResourceHandle h = pre.CreateTexture(d, PixelFormat::Unknown, {}, false, "sky");
    SetState(h, state);
    return h;
  }
  void AllTargetsReady()
  {
    SkyBox& sky = *lighting->GetSkyBox();
    for (const RenderTargetInfo& t : sky.GetIrradianceTargets()) SetState(t.handle, 2);
    for (const RenderTargetInfo& t : sky.GetPrefilterTargets()) SetState(t.handle, 2);
  }
  void FacePipelinesReady()
  {
    for (uint32_t pass : {15u, 16u, 17u})
      for (const ResourceHandle* h : {&pre.builtinPasses[pass].pending, &pre.builtinPasses[pass].current})
        if (h->IsValid()) SetState(*h, 2);
  }
  size_t FacePasses()
  {
    return std::count_if(Frame().mFullscreenPasses.begin(), Frame().mFullscreenPasses.end(),
                         [](const RecordedFullscreenPass& p) { return p.effectKind == 15 || p.effectKind == 16; });
  }

  std::unique_ptr<EnvironmentLighting> lighting;
  int loads = 0;
  int failLoads = 0;
};

TEST_F(Environment, OnlyReplayingBackendsBake)
{
  EXPECT_TRUE(EnvironmentBakeEnabled()); // read once, logged on this first use
  // Every backend that does not record frames refuses with an error, on every attempt.
  const struct {
    BackendType type;
    std::vector<spdlog::level::level_enum> levels;
  } cases[] = {{BackendType::Null, {spdlog::level::err}},
               {BackendType::Null, {spdlog::level::err}},
               {BackendType::Unknown, {spdlog::level::err}},
               {BackendType::Vulkan, {spdlog::level::err}},
               {BackendType::D3D, {spdlog::level::err}}};
  for (const auto& c : cases) {
    EnvironmentLighting other(c.type, &pre, nullptr);
    ke::test::LogCapture log;
    EXPECT_FALSE(other.SetSkyCubemap(Texture(TextureType::TextureCube), false));
    std::vector<spdlog::level::level_enum> levels;
    for (const ke::test::LogLine& l : log.Lines()) {
      EXPECT_EQ(l.text, "Sky lighting requires frame recording on this backend");
      levels.push_back(l.level);
    }
    EXPECT_EQ(levels, c.levels) << int(c.type);
    EXPECT_FALSE(other.IsActive());
    EXPECT_EQ(other.GetSkyBox(), nullptr);
    other.Update(); // nothing without a sky box
    EXPECT_FALSE(other.GetLookupTexture().IsValid());
  }
  EXPECT_NE(SkyBox::Create(BackendType::WebGPU, &pre, nullptr), nullptr);
}

TEST_F(Environment, NonCubeTexturesAreRefusedAndThePublishedBakeStays)
{
  ASSERT_TRUE(lighting->SetSkyCubemap(Texture(TextureType::TextureCube), true));
  EXPECT_TRUE(lighting->IsActive());
  EXPECT_TRUE(lighting->IsVertexBake());
  SkyBox& sky = *lighting->GetSkyBox();
  const ResourceHandle source = sky.GetSource();
  for (TextureType type : {TextureType::Texture2D, TextureType::TextureCubeArray}) {
    ke::test::LogCapture log;
    EXPECT_FALSE(lighting->SetSkyCubemap(Texture(type), false));
    EXPECT_EQ(log.Texts(),
              std::vector<std::string>{"Failed to set sky light probe: the environment texture is not a cubemap"});
    EXPECT_TRUE(sky.GetSource().SameResource(source));
    EXPECT_TRUE(lighting->IsVertexBake());
  }
  ResourceHandle unknown = test::FakeHandleTable::Issue(gpu.mTable); // no description at all
  EXPECT_FALSE(sky.UpdateCubemap(unknown));
}

TEST_F(Environment, FullBakeRecordsThirtySixFacesInOrder)
{
  const ResourceHandle cube = Texture(TextureType::TextureCube);
  ASSERT_TRUE(lighting->SetSkyCubemap(cube, false));
  SkyBox& sky = *lighting->GetSkyBox();
  // The first step made the textures and all 36 targets; none is ready yet.
  ASSERT_TRUE(sky.GetIrradiance().IsValid());
  EXPECT_EQ(gpu.renderTargets.size(), 36u);
  EXPECT_EQ(gpu.described[sky.GetIrradiance().GetId()].layers, 6u);
  EXPECT_EQ(gpu.described[sky.GetPrefilter().GetId()].levelCount, 5u);
  EXPECT_EQ(gpu.described[sky.GetPrefilter().GetId()].format, PixelFormat::RGBA16f);
  for (const ResourceHandle& baked : {sky.GetIrradiance(), sky.GetPrefilter()})
    EXPECT_EQ(gpu.described[baked.GetId()].usageFlags,
              uint32_t(GfxITextureUsage::UsageSampledBIT) | uint32_t(GfxITextureUsage::UsageColorAttachmentBIT));
  const RenderTargetInfo& seven = sky.GetPrefilterTargets()[7];
  EXPECT_EQ(seven.width, 64u);
  // Made face by face: face 1 is irradiance (6), level 0 (7), level 1 (8).
  const RenderTargetDescription& sevenDesc = gpu.renderTargets[8];
  EXPECT_EQ(sevenDesc.name, "Sky lighting face");
  EXPECT_EQ(sevenDesc.width, 64u);
  EXPECT_EQ(sevenDesc.attachments[0].level, 1u);
  EXPECT_EQ(sevenDesc.attachments[0].layer, 1u);
  EXPECT_EQ(FacePasses(), 0u);

  lighting->Update(); // targets still building
  EXPECT_EQ(FacePasses(), 0u);
  AllTargetsReady();
  lighting->Update(); // pipelines building: the same face waits
  EXPECT_EQ(sky.GetFaceCounter(), 0u);
  FacePipelinesReady();

  bool stalled = false;
  for (int frame = 0; frame < 60 && !sky.GetPublishedIrradiance().IsValid(); ++frame) {
    if (sky.GetFaceCounter() == 10 && !stalled) { // a frame in which the face cannot be recorded
      stalled = true;
      SetState(pre.builtinPasses[16].current, 1);
      lighting->Update();
      EXPECT_EQ(sky.GetFaceCounter(), 10u);
      SetState(pre.builtinPasses[16].current, 2);
    }
    const uint32_t counter = sky.GetFaceCounter();
    lighting->Update();
    EXPECT_LE(sky.GetFaceCounter(), counter + 1); // never skips a face
    FacePipelinesReady(); // the prefilter pipeline is first asked for at face 6
  }
  EXPECT_TRUE(stalled);
  ASSERT_EQ(FacePasses(), 36u);
  EXPECT_EQ(sky.GetFaceCounter(), 36u);
  EXPECT_FALSE(sky.GetSource().IsValid());
  EXPECT_TRUE(sky.GetPublishedSource().SameResource(cube));
  EXPECT_TRUE(sky.GetPublishedIrradiance().SameResource(sky.GetIrradiance()));
  EXPECT_TRUE(sky.GetPublishedPrefilter().SameResource(sky.GetPrefilter()));

  // Order: six irradiance faces, then the prefilter faces level by level.
  std::vector<const RecordedFullscreenPass*> faces;
  for (const RecordedFullscreenPass& p : Frame().mFullscreenPasses)
    if (p.effectKind == 15 || p.effectKind == 16) faces.push_back(&p);
  for (uint32_t c = 0; c < 36; ++c) {
    EXPECT_EQ(faces[c]->effectKind, c < 6 ? 15u : 16u) << c;
    const float roughness = c < 6 ? 0.0f : float((c - 6) / 6) * 0.25f;
    EXPECT_EQ(Slot(*faces[c], 16), roughness) << c;
  }
  const size_t before = Frame().mFullscreenPasses.size();
  lighting->Update(); // published: nothing more
  EXPECT_EQ(Frame().mFullscreenPasses.size(), before);

  // A new cube restarts at face 0 with new textures; the old results stay published.
  const ResourceHandle oldIrradiance = sky.GetIrradiance();
  ASSERT_TRUE(sky.UpdateCubemap(Texture(TextureType::TextureCube)));
  EXPECT_EQ(sky.GetFaceCounter(), 0u);
  EXPECT_FALSE(sky.GetIrradiance().SameResource(oldIrradiance));
  EXPECT_TRUE(sky.GetPublishedIrradiance().SameResource(oldIrradiance));

  lighting->Reset();
  EXPECT_FALSE(lighting->IsActive());
  EXPECT_FALSE(sky.GetSource().IsValid());
  EXPECT_FALSE(sky.GetPublishedIrradiance().IsValid());
  EXPECT_EQ(sky.GetFaceCounter(), 0u);
}

TEST_F(Environment, FailedSourcesShadersAndTargetsAreRetried)
{
  // A source that will never be ready is dropped; the published results are untouched.
  ASSERT_TRUE(lighting->SetSkyCubemap(Texture(TextureType::TextureCube, 3), false));
  SkyBox& sky = *lighting->GetSkyBox();
  EXPECT_FALSE(sky.GetSource().IsValid());
  EXPECT_EQ(gpu.renderTargets.size(), 0u);

  // Shader texts failing: nothing made, all three loaded again next step.
  failLoads = 1;
  ASSERT_TRUE(sky.UpdateCubemap(Texture(TextureType::TextureCube)));
  EXPECT_FALSE(sky.GetIrradiance().IsValid());
  loads = 0;
  gpu.refuseTargetsLeft = 1; // the first face target is refused once
  sky.Update();
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(gpu.renderTargets.size(), 36u);
  EXPECT_FALSE(sky.GetIrradianceTargets()[0].handle.IsValid());
  sky.Update(); // only the missing target is made again
  EXPECT_EQ(gpu.renderTargets.size(), 37u);
  EXPECT_TRUE(sky.GetIrradianceTargets()[0].handle.IsValid());
  EXPECT_EQ(loads, 3); // the sky texts are kept
  // A target the backend failed to make (state 3 for good) is made again like a missing one.
  const uint64_t failed = sky.GetPrefilterTargets()[7].handle.GetId();
  gpu.scripted->states[failed] = 3;
  sky.Update();
  EXPECT_EQ(gpu.renderTargets.size(), 38u);
  EXPECT_NE(sky.GetPrefilterTargets()[7].handle.GetId(), failed);
  EXPECT_EQ(gpu.renderTargets.back().attachments[0].level, 1u); // level 1, face 1
  EXPECT_EQ(gpu.renderTargets.back().attachments[0].layer, 1u);

  // Refused cube textures: both released, asked again next step.
  const ResourceHandle next = Texture(TextureType::TextureCube);
  gpu.refuseTextures = true;
  ASSERT_TRUE(sky.UpdateCubemap(next));
  EXPECT_FALSE(sky.GetIrradiance().IsValid());
  EXPECT_FALSE(sky.GetPrefilter().IsValid());
  gpu.refuseTextures = false;
  sky.Update();
  EXPECT_TRUE(sky.GetIrradiance().IsValid());
}

TEST_F(Environment, LookupTableIsBakedOnceAndItsTargetRetried)
{
  ASSERT_TRUE(lighting->SetSkyCubemap(Texture(TextureType::TextureCube), false));
  gpu.refuseTargetsLeft = 1;
  lighting->BakeBrdfLut(); // texture made, its target refused
  ASSERT_TRUE(lighting->GetLookupTexture().IsValid());
  EXPECT_FALSE(lighting->GetLookupTarget().handle.IsValid());
  EXPECT_EQ(gpu.described[lighting->GetLookupTexture().GetId()].width, 512u);
  lighting->BakeBrdfLut(); // the target is made again although the texture exists
  ASSERT_TRUE(lighting->GetLookupTarget().handle.IsValid());
  EXPECT_EQ(gpu.fromAttachments, 2);
  const size_t textures = gpu.textures.size();

  lighting->BakeBrdfLut(); // target not ready: no texts loaded
  const int loadsBefore = loads;
  SetState(lighting->GetLookupTarget().handle, 2);
  failLoads = 1;
  lighting->BakeBrdfLut();
  EXPECT_FALSE(lighting->GetBakedLookupTexture().IsValid());
  lighting->BakeBrdfLut(); // pipeline building
  EXPECT_FALSE(lighting->GetBakedLookupTexture().IsValid());
  EXPECT_GT(loads, loadsBefore + 2); // loaded afresh on each attempt
  FacePipelinesReady();
  const size_t passes = Passes();
  lighting->BakeBrdfLut();
  ASSERT_TRUE(lighting->GetBakedLookupTexture().SameResource(lighting->GetLookupTexture()));
  ASSERT_EQ(Passes(), passes + 1);
  EXPECT_EQ(Pass(passes).effectKind, 17u);
  for (int i = 0; i < 3; ++i) lighting->Update();
  size_t brdf = 0;
  for (const RecordedFullscreenPass& p : Frame().mFullscreenPasses) brdf += p.effectKind == 17;
  EXPECT_EQ(brdf, 1u);
  EXPECT_EQ(gpu.textures.size() - textures, 0u + 0u); // no new lookup texture
  lighting->Reset(); // the table outlives a reset
  EXPECT_TRUE(lighting->GetBakedLookupTexture().IsValid());
}

TEST_F(Environment, BuiltinUniformsBindTheProcessLightingsTableAndCubes)
{
  EnvironmentLighting* env = EnvironmentLighting::CreateInstance(BackendType::GL, &pre, nullptr);
  ASSERT_EQ(EnvironmentLighting::GetInstance(), env);
  env->SetShaderTextSource([](const Guid& id, std::string& out) {
    out = "text " + id.ToString();
    return true;
  });
  PreRenderConstantScene scene(pre);
  ShaderConstantProvider provider;
  provider.SetScene(&scene);
  ASSERT_TRUE(provider.SetLocalToWorldMatrix(TMatrix4<float>()));
  auto textureOf = [&](const char* name) {
    std::array<uint64_t, 4> value;
    value.fill(~0ull);
    uint8_t flag = 0;
    EXPECT_TRUE(provider.GetShaderConstant(name, kShaderDataTypeTexture, 1, flag, value.data())) << name;
    return value[0];
  };
  EXPECT_EQ(textureOf("h_brdfLUT"), 0u); // not baked yet

  env->BakeBrdfLut();
  SetState(env->GetLookupTarget().handle, 2);
  env->BakeBrdfLut();
  FacePipelinesReady();
  env->BakeBrdfLut();
  ASSERT_TRUE(env->GetBakedLookupTexture().IsValid());
  EXPECT_EQ(textureOf("h_brdfLUT"), env->GetBakedLookupTexture().GetId());

  // The cubes once published, only while the lighting is active.
  ASSERT_TRUE(env->SetSkyCubemap(Texture(TextureType::TextureCube), false));
  SkyBox& sky = *env->GetSkyBox();
  EXPECT_EQ(textureOf("h_irradianceMap"), 0u);
  for (const RenderTargetInfo& t : sky.GetIrradianceTargets()) SetState(t.handle, 2);
  for (const RenderTargetInfo& t : sky.GetPrefilterTargets()) SetState(t.handle, 2);
  for (int frame = 0; frame < 80 && !sky.GetPublishedPrefilter().IsValid(); ++frame) {
    env->Update();
    FacePipelinesReady();
  }
  ASSERT_TRUE(sky.GetPublishedPrefilter().IsValid());
  EXPECT_EQ(textureOf("h_irradianceMap"), sky.GetPublishedIrradiance().GetId());
  EXPECT_EQ(textureOf("h_prefilterMap"), sky.GetPublishedPrefilter().GetId());
  env->Reset();
  EXPECT_EQ(textureOf("h_irradianceMap"), 0u);
  EXPECT_EQ(textureOf("h_prefilterMap"), 0u);
  EXPECT_EQ(textureOf("h_brdfLUT"), env->GetBakedLookupTexture().GetId()); // the table outlives a reset
  EnvironmentLighting::DestroyInstance();
  EXPECT_EQ(textureOf("h_brdfLUT"), 0u);
}

} // namespace
} // namespace ke::render
