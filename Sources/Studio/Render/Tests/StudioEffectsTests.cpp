// The studio's passes and post-process effects against the real pre-render recording into
// the recording fakes, with the built-in studio materials read from a copy of Data.
#include "Studio/Render/PostprocessEffect.h"
#include "Studio/Render/SceneRendering.h"

#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace ke::studio {
namespace {

using render::FullscreenPassResult;
namespace fs = std::filesystem;

// A draw path whose views start where the test says.
class OffsetViews final : public render::SceneDrawPath {
public:
  bool GetViewViewport(uint64_t, render::Viewport& out) override
  {
    out = render::Viewport{};
    out.x = x;
    out.width = 64;
    out.height = 64;
    return true;
  }
  bool Draw(const render::VertexBuffer&, const std::shared_ptr<render::Material>&, const render::DrawRange&,
            const TMatrix4<float>&) override
  {
    return false;
  }
  int32_t x = 0;
};

class StudioEffects : public render::test::ResourceAssetTest {
protected:
  void SetUp() override
  {
    ResourceAssetTest::SetUp();
    const fs::path data = fs::path(KE_SOURCE_ROOT) / "Data";
    fs::copy(data / "Shaders", fs::path(Src()) / "Shaders", fs::copy_options::recursive);
    fs::copy(data / "Materials" / "Studio", fs::path(Src()) / "Materials", fs::copy_options::recursive);
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(Src() + "Shaders")});
    ASSERT_NE(Scan(), nullptr);

    render::PreRender& pre = render::PreRender::Get();
    pre.GetRecorder().Reset();
    pre.Disconnect();
    pre.Connect(&gpu, &gpu, 12, true);
    ASSERT_TRUE(render::test::BeginTestFrame(pre.GetRecorder(), gpu));
    target.handle = render::test::FakeHandleTable::Issue(gpu.mTable);
    target.width = 64;
    target.height = 64;
    target.attachmentMask = uint64_t(render::RTAttachmentFlags::Color0);
    target.attachmentInfos = {render::test::ColorAttachment()};
    render::RenderTargetAttachmentInfo depth;
    depth.attachmentBit = uint64_t(render::RTAttachmentFlags::DepthAndStencil);
    depth.description.type = render::TextureType::Texture2D;
    depth.description.format = PixelFormat::Depth24Stencil8;
    target.attachmentMask |= depth.attachmentBit | uint64_t(render::RTAttachmentFlags::Color1);
    target.attachmentInfos.push_back(depth);
    pre.scenePassState.sceneTarget = &target;
    pre.viewStack.back().resize(1);
    pre.viewStack.back()[0].viewportWidth = 64;
    pre.viewStack.back()[0].viewportHeight = 64;
    pre.currentView = 0;
    pre.frameNumber = 1;
    ResetSkippedEffectReports();
    for (const Default& d : kDefaults) KELog::SetValue(d.key, d.value);
  }
  void TearDown() override
  {
    rendering.Deinit();
    render::SetSceneDrawPath(nullptr);
    render::PreRender& pre = render::PreRender::Get();
    pre.scenePassState = render::ScenePassState{};
    pre.frameNumber = 0;
    pre.GetRecorder().Reset();
    pre.ReleaseResources();
    pre.Disconnect();
    render::PreRender::Get().ConnectBackend(*mBackend);
    ResourceAssetTest::TearDown();
  }

  // The registry keeps values for the process: each test starts from the effects' own.
  struct Default {
    const char* key;
    float value;
  };
  static constexpr Default kDefaults[] = {
    {"Dev/EnableDOF", 0}, {"Effect/FXAA", 1}, {"Dev/EnableToneMapping", 0}, {"Dev/ToneMapping/Brightness", 0},
    {"Dev/ToneMapping/Contrast", 1.001f}, {"Dev/EnableOutline", 1}, {"Dev/EnableSSR", 0}, {"Dev/EnableSSAO", 0},
    {"Dev/SSAORadius", 1}, {"Dev/SSAOIntensity", 0.8f}, {"Dev/GodRays", 1}, {"Dev/GodRays/Intensity", 2},
    {"Dev/GodRays/Exposure", 0.25f}, {"Dev/LensFlare", 1}, {"Dev/LensFlare/Intensity", 1},
    {"Dev/EnableScreenColor", 1}, {"Dev/EnableScreenTransition", 1}, {"Dev/ScreenTransition/AnimationDuration", 2},
    {"Dev/ScreenTransition/FadeType", 0}, {"Dev/SunAltitude", 0}, {"Dev/SunAzimuth", 0}};

  void Init(const std::string& options)
  {
    rendering.Deinit();
    mOptions = std::make_unique<CommandLine>(options, "studio");
    rendering.Init(nullptr, mOptions.get());
  }
  std::vector<std::string> Names() const
  {
    std::vector<std::string> out;
    for (SceneRenderObject* o : rendering.GetEffectsAndAuxiliaryObjects()) out.push_back(o->name);
    return out;
  }
  size_t Passes() const { return render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mFullscreenPasses.size(); }
  // Every built-in pipeline made so far ready.
  void AllReady()
  {
    for (render::BuiltinPassRecord& r : render::PreRender::Get().builtinPasses)
      for (render::ResourceHandle* h : {&r.pending, &r.current})
        if (h->IsValid()) gpu.scripted->states[h->GetId()] = 2;
  }
  // Prepares and renders the object twice (the first builds its pipelines); the passes the
  // second call records.
  size_t RecordedBy(SceneRenderObject& object)
  {
    if (object.UseViewViewport(0)) object.Render();
    AllReady();
    const size_t before = Passes();
    if (object.UseViewViewport(0)) object.Render();
    return Passes() - before;
  }
  size_t Logged(const std::string& prefix) const
  {
    size_t n = 0;
    for (const std::string& t : mLog.Texts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  void SkyThisFrame()
  {
    render::PreRender& pre = render::PreRender::Get();
    pre.scenePassState.skyTexture = render::test::FakeHandleTable::Issue(gpu.mTable);
    gpu.scripted->states[pre.scenePassState.skyTexture.GetId()] = 2;
    pre.scenePassState.skyTextureFrame = pre.frameNumber;
  }

  render::test::ScriptedGpu gpu;
  render::RenderTargetInfo target;
  SceneRendering rendering;
  std::unique_ptr<CommandLine> mOptions;
};

const std::vector<std::string> kAllEffects = {
  "SSAOEffect", "GodRaysEffect", "ScreenSpaceReflectionEffect", "DepthOfFieldEffect", "TonemappingEffect",
  "OutlineEffect", "FXAAEffect", "ScreenTransitionEffect", "ScreenColorEffect"};

TEST_F(StudioEffects, InitCreatesTheEffectsTheOptionsLeave)
{
  struct Case {
    const char* options;
    std::vector<std::string> removed;
    const char* warning;
  };
  const Case cases[] = {
    {"", {}, nullptr},
    {"-null-renderer", kAllEffects, nullptr},
    {"-disable-postprocess", kAllEffects, "postprocess effects disabled by CLI"},
    {"-disable-ssao", {"SSAOEffect"}, nullptr},
    {"-disable-god-rays", {"GodRaysEffect"}, nullptr},
    {"-disable-ssr", {"ScreenSpaceReflectionEffect"}, nullptr},
    {"-disable-dof", {"DepthOfFieldEffect"}, nullptr},
    {"-disable-tonemapping", {"TonemappingEffect"}, nullptr},
    {"-disable-outline-effect", {"OutlineEffect"}, nullptr},
    {"-disable-fxaa", {"FXAAEffect"}, nullptr},
    {"-disable-screen-transition-effect", {"ScreenTransitionEffect"}, nullptr},
    {"-disable-screen-color-effect", {"ScreenColorEffect"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    mLog.Reset();
    Init(c.options);
    std::vector<std::string> want;
    for (const std::string& n : kAllEffects)
      if (std::find(c.removed.begin(), c.removed.end(), n) == c.removed.end()) want.push_back(n);
    EXPECT_EQ(Names(), want);
    EXPECT_EQ(Logged("postprocess effects disabled"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(Logged(c.warning), 1u);
    }
    EXPECT_EQ(rendering.GetSlot(SceneRendering::kSsaoSlot) != nullptr,
              std::find(want.begin(), want.end(), "SSAOEffect") != want.end());
  }
  // The SSAO switch: exactly "enable-ssao"; untouched when SSAO is not made.
  rendering.mEnableSSAO = true;
  Init("-disable-ssao");
  EXPECT_TRUE(rendering.mEnableSSAO);
  Init("");
  EXPECT_FALSE(rendering.mEnableSSAO);
  Init("-enable-ssao");
  EXPECT_TRUE(rendering.mEnableSSAO);
  // A VR device: no effects, the multiview warning.
  mLog.Reset();
  rendering.Deinit();
  rendering.Init(reinterpret_cast<VR*>(uintptr_t(16)), nullptr);
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(Logged("postprocess effects disabled in VR as they don't handle multiview mode correctly"), 1u);

  rendering.Deinit();
  EXPECT_TRUE(rendering.GetEffectsAndAuxiliaryObjects().empty());
  for (uint32_t s = 0; s < SceneRendering::kSlotCount; ++s) EXPECT_EQ(rendering.GetSlot(s), nullptr) << s;
}

TEST_F(StudioEffects, EveryMaterialIdResolves)
{
  for (const Guid& id : {kDepthOfFieldMaterialId, kFxaaMaterialId, kTonemappingMaterialId, kOutlineMaterialId,
                         kOutlineMaskMaterialId, kSsrMaterialId, kSsrSecondMaterialId, kSsaoMaterialId,
                         kSsaoCompositeMaterialId, kSsaoBlurMaterialId, kGodRaysMaterialId, kLensFlareMaterialId,
                         kScreenCompositeMaterialId}) {
    std::shared_ptr<render::Material> m = render::GetMaterialAsset(id);
    ASSERT_TRUE(m) << id.ToString();
    std::string_view v, f;
    GetSources(m.get(), v, f);
    EXPECT_FALSE(v.empty() || f.empty()) << id.ToString();
  }
  EXPECT_EQ(Logged("AssetsReworkError"), 0u);
}

TEST_F(StudioEffects, BothPassesRecordTheirRegionEvenWhenEmpty)
{
  Init("-null-renderer");
  const auto& ops = render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mOperations;
  for (int frame = 0; frame < 2; ++frame) {
    const size_t before = ops.size();
    rendering.AddObjectsOverUIPass(0);
    ASSERT_EQ(ops.size(), before + 2);
    EXPECT_EQ(ops[before].kind, render::RecordedOperationKind::DebugRegionBegin);
    EXPECT_EQ(ops[before + 1].kind, render::RecordedOperationKind::DebugRegionEnd);
  }
}

TEST_F(StudioEffects, TheSettingsRule)
{
  float out = 7.0f;
  KELog::SetValue("Test/Rule", 0.0f);
  EXPECT_FALSE(KELog::SetValueIfChanged("Test/Rule", 0.0f, out)) << "equal";
  EXPECT_TRUE(KELog::SetValueIfChanged("Test/Rule", 1.0f, out)) << "changed";
  EXPECT_EQ(out, 0.0f);
  EXPECT_EQ(KELog::GetValue("Test/Rule", -1.0f), 0.0f) << "the stored value stays";
  EXPECT_FALSE(KELog::SetValueIfChanged("Test/Absent/" + std::to_string(::getpid()), 3.0f, out)) << "absent: created";
  EXPECT_EQ(KELog::GetValue("Test/Absent/" + std::to_string(::getpid()), -1.0f), 3.0f);

  Init("");
  auto* dof = static_cast<DepthOfFieldEffect*>(rendering.GetSlot(SceneRendering::kDofSlot));
  ASSERT_TRUE(dof);
  KELog::SetValue("Dev/EnableDOF", 0.0f);
  dof->UseViewViewport(0);
  EXPECT_FALSE(rendering.mEnableDOF);
  KELog::SetValue("Dev/EnableDOF", 1.0f);
  dof->UseViewViewport(0);
  EXPECT_TRUE(rendering.mEnableDOF);
  EXPECT_EQ(KELog::GetValue("Dev/EnableDOF", -1.0f), 1.0f);
}

TEST_F(StudioEffects, ToneMappingOutlineSsrAndFxaaFollowTheirRules)
{
  Init("-render-report");
  auto& tone = *static_cast<TonemappingEffect*>(rendering.GetSlot(SceneRendering::kToneMappingSlot));
  rendering.mEnableToneMapping = true;
  KELog::SetValue("Dev/EnableToneMapping", 1.0f);
  EXPECT_EQ(RecordedBy(tone), 1u) << "the initial contrast 1.001 records";
  KELog::SetValue("Dev/ToneMapping/Contrast", 1.0f);
  EXPECT_EQ(RecordedBy(tone), 0u) << "brightness 0 and contrast 1 record nothing";

  auto& outline = *static_cast<OutlineEffect*>(rendering.GetSlot(SceneRendering::kOutlineSlot));
  rendering.mOutlineFrame = 5;
  EXPECT_EQ(RecordedBy(outline), 0u) << "not the outline frame";
  rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
  EXPECT_EQ(RecordedBy(outline), 2u) << "mask and outline";

  auto& ssr = *static_cast<ScreenSpaceReflectionEffect*>(rendering.GetSlot(SceneRendering::kSsrSlot));
  EXPECT_EQ(RecordedBy(ssr), 0u) << "off until Dev/EnableSSR";
  KELog::SetValue("Dev/EnableSSR", 1.0f);
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 7;
  EXPECT_EQ(RecordedBy(ssr), 0u);
  EXPECT_EQ(Logged("RenderEffect: Ssr"), 0u) << "under 8 wide: silent";
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 64;

  auto& fxaa = *static_cast<FXAAEffect*>(rendering.GetSlot(SceneRendering::kFxaaSlot));
  EXPECT_EQ(RecordedBy(fxaa), 1u);
  render::MaterialProperty wrong;
  wrong.tag = render::MaterialProperty::Int;
  fxaa.material->properties["fxaaQualityEdgeThreshold"] = wrong;
  EXPECT_EQ(RecordedBy(fxaa), 0u);
  EXPECT_EQ(Logged("RenderEffect: Fxaa skipped its frame pass this frame"), 1u);
  fxaa.material->properties.erase("fxaaQualityEdgeThreshold");
}

TEST_F(StudioEffects, AViewOffTheOriginIsReportedOncePerEffectWithRenderReport)
{
  OffsetViews views;
  views.x = 5;
  render::SetSceneDrawPath(&views);
  for (const char* options : {"", "-render-report"}) {
    SCOPED_TRACE(options);
    ResetSkippedEffectReports();
    mLog.Reset();
    Init(options);
    rendering.mEnableDOF = rendering.mEnableToneMapping = rendering.mEnableSSAO = true;
    KELog::SetValue("Dev/EnableDOF", 1.0f);
    KELog::SetValue("Dev/EnableToneMapping", 1.0f);
    KELog::SetValue("Dev/EnableSSAO", 1.0f);
    KELog::SetValue("Dev/EnableSSR", 1.0f);
    rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
    ScreenColorEffect& colour = *rendering.GetScreenColor();
    const float c[4] = {1, 0, 0, 0.5f};
    for (int frame = 0; frame < 3; ++frame) {
      colour.Request(c, false);
      ++render::PreRender::Get().frameNumber;
      rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
      rendering.AddEffectsAndAuxiliaryObjectsPass(0);
    }
    const bool report = std::string(options) == "-render-report";
    for (const char* name : {"DepthOfField", "Fxaa", "Tonemapping", "Outline", "Ssr", "Ssao", "ScreenComposite"})
      EXPECT_EQ(Logged(std::string("RenderEffect: ") + name + " skipped its frame pass this frame ("), report ? 1u : 0u)
        << name;
  }
}

TEST_F(StudioEffects, SsaoPublishesItsPendingComposite)
{
  Init("");
  auto& ssao = *static_cast<SSAOEffect*>(rendering.GetSlot(SceneRendering::kSsaoSlot));
  render::PreRender& pre = render::PreRender::Get();
  KELog::SetValue("Client/PostCompositePending", 0.5f);
  ssao.UseViewViewport(0);
  EXPECT_TRUE(ssao.Render());
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 0.0f) << "off and no fog: nothing, not pending";
  EXPECT_EQ(Passes(), 0u);

  pre.SetStateFlags(2); // fog alone
  ssao.UseViewViewport(0);
  ssao.Render();
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 1.0f) << "the composite is still building";
  AllReady();
  const size_t before = Passes();
  ssao.UseViewViewport(0);
  ssao.Render();
  EXPECT_GT(Passes(), before) << "fog alone records the composite";
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 0.0f);
  EXPECT_TRUE(ssao.mSkyCubeVariant.empty()) << "no sky this frame";

  SkyThisFrame();
  ssao.UseViewViewport(0);
  ssao.Render();
  EXPECT_EQ(ssao.mSkyCubeVariant.rfind("#define KE_SKY_CUBE\n", 0), 0u) << "the composite names c_skyCube";
  pre.ClearStateFlags(2);
}

TEST_F(StudioEffects, GodRaysLeaveSilentlyAndComputeTheirParameters)
{
  EXPECT_EQ(SmoothStep(1.0f, 1.8f, 1.0f), 0.0f);
  EXPECT_EQ(SmoothStep(1.0f, 1.8f, 1.8f), 1.0f);
  EXPECT_EQ(SmoothStep(-1.0f, 4.0f, 1.5f), 0.5f);
  EXPECT_EQ(SmoothStep(2.0f, 25.0f, -10.0f), 0.0f);

  Init("-render-report");
  auto& rays = *static_cast<GodRaysEffect*>(rendering.GetSlot(SceneRendering::kGodRaysSlot));
  // A camera looking along +z: the view-projection maps (x, y, z, 0) to clip (x, y, _, z).
  TMatrix4<float> vp(0.0f);
  vp.row[0].x = 1.0f;
  vp.row[1].y = 1.0f;
  vp.row[2].z = 1.0f;
  vp.row[2].w = 1.0f;
  render::PreRender::Get().viewStack.back()[0].viewProjPersp = vp;
  struct Case {
    const char* what;
    float altitude, azimuth;
    bool sky, recorded;
  };
  const Case cases[] = {
    {"in view", 10.0f, 0.0f, true, true},
    {"altitude -1", -1.0f, 0.0f, true, false},
    {"|s.x| 1.8 or more", 10.0f, 61.0f, true, false},
    {"no sky this frame", 10.0f, 0.0f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLog.Reset();
    rays.mLastParams.reset();
    ++render::PreRender::Get().frameNumber;
    if (c.sky) SkyThisFrame();
    KELog::SetValue("Dev/SunAltitude", c.altitude);
    KELog::SetValue("Dev/SunAzimuth", c.azimuth);
    EXPECT_EQ(RecordedBy(rays), c.recorded ? 2u : 0u);
    EXPECT_EQ(rays.mLastParams.has_value(), c.recorded);
    EXPECT_TRUE(mLog.Texts().empty());
  }
  KELog::SetValue("Dev/SunAltitude", 10.0f);
  KELog::SetValue("Dev/SunAzimuth", 0.0f);
  KELog::SetValue("Dev/GodRays/Exposure", std::numeric_limits<float>::infinity());
  SkyThisFrame();
  RecordedBy(rays);
  ASSERT_TRUE(rays.mLastParams);
  EXPECT_EQ(rays.mLastParams->rays.w, 0.25f);
  EXPECT_EQ(rays.mLastParams->rays.x, 32.0f);
  EXPECT_NEAR(rays.mLastParams->rays.z, 0.965f, 1e-6f);
  // Rays off, flare on: no samples and the decay 0.965^(32/0) = 0, which the recorder refuses.
  KELog::SetValue("Dev/GodRays", 0.0f);
  EXPECT_FALSE(rays.UseViewViewport(0) && rays.Render());
  ASSERT_TRUE(rays.mLastParams);
  EXPECT_EQ(rays.mLastParams->rays.x, 0.0f);
  EXPECT_EQ(rays.mLastParams->rays.z, 0.0f);
  EXPECT_EQ(rays.mLastParams->raysTint.w, 0.0f);
}

TEST_F(StudioEffects, ScreenColourAndTransition)
{
  Init("");
  ScreenColorEffect& colour = *rendering.GetScreenColor();
  render::PreRender& pre = render::PreRender::Get();
  auto frame = [&](SceneRenderObject& o) {
    ++pre.frameNumber;
    return RecordedBy(o);
  };
  const float red[4] = {1, 0, 0, 0.25f};
  colour.Request(red, false);
  EXPECT_EQ(frame(colour), 1u);
  EXPECT_EQ(frame(colour), 0u) << "one frame only";
  colour.Request(red, true);
  EXPECT_EQ(frame(colour), 1u);
  EXPECT_EQ(frame(colour), 1u) << "permanent";
  colour.Request(red, false);
  KELog::SetValue("Dev/EnableScreenColor", 0.0f);
  EXPECT_EQ(frame(colour), 0u) << "switched off";
  KELog::SetValue("Dev/EnableScreenColor", 1.0f);
  EXPECT_EQ(frame(colour), 1u) << "the request was kept";
  EXPECT_EQ(frame(colour), 0u);

  ScreenTransitionEffect& fade = *rendering.GetScreenTransition();
  const uint8_t blue[4] = {0, 0, 255, 255};
  KELog::SetValue("Dev/ScreenTransition/AnimationDuration", 1000.0f);
  fade.RestartAnimation(blue);
  EXPECT_EQ(frame(fade), 1u);
  ASSERT_TRUE(fade.mCompositeParams);
  EXPECT_EQ((*fade.mCompositeParams)[2], 1.0f);
  EXPECT_LT((*fade.mCompositeParams)[3], 0.01f) << "a fade runs up from 0";
  fade.mReversed = true;
  fade.RestartAnimation(blue);
  frame(fade);
  EXPECT_GT((*fade.mCompositeParams)[3], 0.99f) << "reversed: from 1 down";
  fade.mProgress = 0.5f;
  fade.RestartAnimation(blue);
  EXPECT_EQ(fade.mProgress, 0.0f) << "a restart starts again";
  KELog::SetValue("Dev/ScreenTransition/FadeType", 2.7f);
  fade.UseViewViewport(0);
  const render::MaterialProperty& mode = fade.material->properties.at("mode");
  int32_t value = -1;
  std::memcpy(&value, mode.bytes.data(), 4);
  EXPECT_EQ(value, 2);
  KELog::SetValue("Dev/ScreenTransition/AnimationDuration", 0.0f);
  fade.RestartAnimation(blue);
  frame(fade);
  EXPECT_FALSE(fade.mCompositeParams) << "a duration of 0 ends the fade at once";
  EXPECT_EQ(fade.mProgress, 2.0f);
}

} // namespace
} // namespace ke::studio
