// The studio's passes and post-process effects against the real pre-render recording into
// the recording fakes, with the built-in studio materials read from a copy of Data.
#include "Studio/Render/BillboardObjects.h"
#include "Studio/Render/PostprocessEffect.h"
#include "Studio/Render/SceneRendering.h"
#include "Studio/Render/Tests/StudioRenderingFixture.h"
#include "Studio/Kelvane/OutlinedFrame.h"

#include "Core/Log/KELog.h"
#include "Core/Text/CommandLine.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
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
  // Only x can be moved; y keeps the default of a fresh Viewport. A nonzero x is enough to make a
  // view that does not start at the origin.
  bool GetViewViewport(uint64_t, render::Viewport& out) override
  {
    out = render::Viewport{};
    out.x = x;
    out.width = 64;
    out.height = 64;
    return true;
  }
  // Refuses each draw and records nothing. The test that uses this path looks at the log.
  bool Draw(const render::VertexBuffer&, const std::shared_ptr<render::Material>&, const render::DrawRange&,
            const TMatrix4<float>&) override
  {
    return false;
  }
  int32_t x = 0;
};

// Gives the effects a target with depth, one 64 x 64 view and known settings. The helpers count
// passes in a recording that keeps growing, so tests compare differences instead of totals.
class StudioEffects : public test::StudioRenderingTest {
protected:
  void SetUp() override
  {
    StudioRenderingTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the lines
    // below would go on with a renderer that may not have been set up.
    if (HasFatalFailure()) return;
    render::PreRender& pre = render::PreRender::Get();
    render::RenderTargetAttachmentInfo depth;
    depth.attachmentBit = uint64_t(render::RTAttachmentFlags::DepthAndStencil);
    depth.description.type = render::TextureType::Texture2D;
    depth.description.format = PixelFormat::Depth24Stencil8;
    target.attachmentMask |= depth.attachmentBit | uint64_t(render::RTAttachmentFlags::Color1);
    // The depth attachment is appended as entry 1 of the target, and the particle fixture further
    // down relies on that place.
    target.attachmentInfos.push_back(depth);
    // One view, with the same 64 x 64 size that the draw paths report.
    pre.viewStack.back().resize(1);
    pre.viewStack.back()[0].viewportWidth = 64;
    pre.viewStack.back()[0].viewportHeight = 64;
    pre.frameNumber = 1;
    // An effect reports a skipped pass only once, so without this a report from an earlier test
    // could silence the one a later test counts.
    ResetSkippedEffectReports();
    for (const Default& d : kDefaults) KELog::SetValue(d.key, d.value);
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

  // Deinit goes first because the old options are freed by the assignment. The member keeps the
  // new ones alive, as rendering gets only a pointer to them.
  void Init(const std::string& options)
  {
    rendering.Deinit();
    mOptions = std::make_unique<CommandLine>(options, "studio");
    rendering.Init(nullptr, mOptions.get());
  }
  // Copies the names, so the result stays usable after the next Init has replaced the objects.
  std::vector<std::string> Names() const
  {
    std::vector<std::string> out;
    for (SceneRenderObject* o : rendering.GetEffectsAndAuxiliaryObjects()) out.push_back(o->name);
    return out;
  }
  // The post-process effects of the list, in its order.
  std::vector<std::string> EffectNames() const
  {
    std::vector<std::string> out;
    // Chosen by the ending of the name: SSAOEffect is taken and BillboardObject is not. The length
    // check comes first, because the subtraction would wrap around for names shorter than six
    // characters.
    for (const std::string& n : Names())
      if (n.size() > 6 && n.compare(n.size() - 6, 6, "Effect") == 0) out.push_back(n);
    return out;
  }
  // The number of passes recorded so far, not those of one frame. Callers take it before and after
  // the step they measure.
  size_t Passes() const { return render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mFullscreenPasses.size(); }
  // Every built-in pipeline made so far ready.
  void AllReady()
  {
    // Pipelines count as ready only when the scripted backend says so. Both handles of each record
    // are set, as a pipeline may still be pending or already be the current one, and invalid
    // handles are skipped.
    for (render::BuiltinPassRecord& r : render::PreRender::Get().builtinPasses)
      for (render::ResourceHandle* h : {&r.pending, &r.current})
        if (h->IsValid()) gpu.scripted->states[h->GetId()] = 2;
  }
  // Prepares and renders the object twice (the first builds its pipelines); the passes the
  // second call records.
  size_t RecordedBy(SceneRenderObject& object)
  {
    // Render is called only when the view step agrees. Both rounds happen in the same frame
    // number, so state that an object ties to the frame still holds in the second round.
    if (object.UseViewViewport(0)) object.Render();
    AllReady();
    // Taken after the first round, so passes that were recorded while the pipelines were being
    // built do not count.
    const size_t before = Passes();
    if (object.UseViewViewport(0)) object.Render();
    return Passes() - before;
  }
  size_t Logged(const std::string& prefix) const
  {
    size_t n = 0;
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The true or false result is added as 1 or 0.
    for (const std::string& t : mLog.Texts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  void SkyThisFrame()
  {
    render::PreRender& pre = render::PreRender::Get();
    // The sky counts only with all three parts: a texture, its ready state and the stamp of the
    // current frame. After frameNumber moves on the stamp is old, and this must be called again.
    pre.scenePassState.skyTexture = render::test::FakeHandleTable::Issue(gpu.mTable);
    gpu.scripted->states[pre.scenePassState.skyTexture.GetId()] = 2;
    pre.scenePassState.skyTextureFrame = pre.frameNumber;
  }

};

// The names stand in the order in which Init lists the effects, and the comparisons below depend
// on that order.
const std::vector<std::string> kAllEffects = {
  "SSAOEffect", "GodRaysEffect", "ScreenSpaceReflectionEffect", "DepthOfFieldEffect", "TonemappingEffect",
  "OutlineEffect", "FXAAEffect", "ScreenTransitionEffect", "ScreenColorEffect"};

TEST_F(StudioEffects, InitCreatesTheEffectsTheOptionsLeave)
{
  // One set of options, the effects that must be missing with it, and the warning expected in the
  // log, or null for none.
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
    // Filtering the full list keeps its order, so the comparison also proves that leaving one
    // effect out does not move the others.
    for (const std::string& n : kAllEffects)
      if (std::find(c.removed.begin(), c.removed.end(), n) == c.removed.end()) want.push_back(n);
    EXPECT_EQ(EffectNames(), want);
    // Counts the general beginning of the warnings, so an unexpected one of another kind would be
    // noticed too. Switching the effects off with -null-renderer is meant to be silent.
    EXPECT_EQ(Logged("postprocess effects disabled"), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(Logged(c.warning), 1u);
    }
    // The slot and the list have to agree: the SSAO slot is filled exactly when the effect is
    // listed.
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
  // An address that is not null but belongs to no object. It serves only as long as Init and
  // Deinit test or store the pointer and do not read through it.
  rendering.Init(reinterpret_cast<VR*>(uintptr_t(16)), nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"BillboardSphereObject", "PointSpriteSphereObject",
                                               "VRLeftPointerObject", "VRRightPointerObject", "BillboardObject",
                                               "BillboardTextureObject", "ParticleCubeObject", "ParticleBillboardObject"}))
    << "the billboard, particle and pointer objects stay with a VR device";
  EXPECT_EQ(Logged("postprocess effects disabled in VR as they don't handle multiview mode correctly"), 1u);

  rendering.Deinit();
  EXPECT_TRUE(rendering.GetEffectsAndAuxiliaryObjects().empty());
  // Slots are plain pointers to listed objects, so Deinit has to clear them together with the
  // list.
  for (uint32_t s = 0; s < SceneRendering::kSlotCount; ++s) EXPECT_EQ(rendering.GetSlot(s), nullptr) << s;
}

TEST_F(StudioEffects, EveryMaterialIdResolves)
{
  std::vector<Guid> ids = {kDepthOfFieldMaterialId, kFxaaMaterialId, kTonemappingMaterialId, kOutlineMaterialId,
                           kOutlineMaskMaterialId, kSsrMaterialId, kSsrSecondMaterialId, kSsaoMaterialId,
                           kSsaoCompositeMaterialId, kSsaoBlurMaterialId, kGodRaysMaterialId, kLensFlareMaterialId,
                           kScreenCompositeMaterialId, kBillboardMaterialId, kBillboardTextureMaterialId,
                           kBillboardSphereMaterialId, kPointSpriteSphereMaterialId, kParticleCubeMaterialId};
  // The particle materials are kept in an array, one per blend mode, and are added to the single
  // ids here.
  ids.insert(ids.end(), std::begin(kParticleBlendMaterialIds), std::end(kParticleBlendMaterialIds));
  for (const Guid& id : ids) {
    std::shared_ptr<render::Material> m = render::GetMaterialAsset(id);
    ASSERT_TRUE(m) << id.ToString();
    std::string_view v, f;
    GetSources(m.get(), v, f);
    // A material counts as resolved only if it brings both a vertex and a fragment source. A null
    // material has already ended the test above.
    EXPECT_FALSE(v.empty() || f.empty()) << id.ToString();
  }
  EXPECT_EQ(Logged("AssetsReworkError"), 0u);
}

TEST_F(StudioEffects, BothPassesRecordTheirRegionEvenWhenEmpty)
{
  Init("-null-renderer");
  // A reference to the live recording, so its size grows as passes are added.
  const auto& ops = render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mOperations;
  for (int frame = 0; frame < 2; ++frame) {
    const size_t before = ops.size();
    rendering.AddObjectsOverUIPass(0);
    // Exactly two operations, the begin and the end of the region. Two frames are run to show that
    // the empty pass behaves the same each time.
    ASSERT_EQ(ops.size(), before + 2);
    EXPECT_EQ(ops[before].kind, render::RecordedOperationKind::DebugRegionBegin);
    EXPECT_EQ(ops[before + 1].kind, render::RecordedOperationKind::DebugRegionEnd);
  }
}

TEST_F(StudioEffects, TheSettingsRule)
{
  // Starts at a value used nowhere else in the test, so the 0 read further down must have been
  // written by the call.
  float out = 7.0f;
  KELog::SetValue("Test/Rule", 0.0f);
  EXPECT_FALSE(KELog::SetValueIfChanged("Test/Rule", 0.0f, out)) << "equal";
  // The second argument is the value the caller already knows. It is 1 and the registry holds 0,
  // so the call returns true and hands 0 back through out. It does not write the 1 into the
  // registry.
  EXPECT_TRUE(KELog::SetValueIfChanged("Test/Rule", 1.0f, out)) << "changed";
  EXPECT_EQ(out, 0.0f);
  EXPECT_EQ(KELog::GetValue("Test/Rule", -1.0f), 0.0f) << "the stored value stays";
  // The process id gives the key a name that other code is unlikely to have set. An absent key is
  // created with the caller's value and does not count as a change.
  EXPECT_FALSE(KELog::SetValueIfChanged("Test/Absent/" + std::to_string(::getpid()), 3.0f, out)) << "absent: created";
  EXPECT_EQ(KELog::GetValue("Test/Absent/" + std::to_string(::getpid()), -1.0f), 3.0f);

  Init("");
  auto* dof = static_cast<DepthOfFieldEffect*>(rendering.GetSlot(SceneRendering::kDofSlot));
  ASSERT_TRUE(dof);
  KELog::SetValue("Dev/EnableDOF", 0.0f);
  // Preparing the view is what copies the setting into the flag of rendering. No Render call is
  // needed for it.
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
  // The flag and the setting are put to the same value, so the effect finds no difference to take
  // over and stays on.
  rendering.mEnableToneMapping = true;
  KELog::SetValue("Dev/EnableToneMapping", 1.0f);
  // The starting contrast of 1.001 differs slightly from the neutral 1, and that is enough for a
  // pass. With exactly 1 and a brightness of 0 the picture would not change, so the pass is left
  // out.
  EXPECT_EQ(RecordedBy(tone), 1u) << "the initial contrast 1.001 records";
  KELog::SetValue("Dev/ToneMapping/Contrast", 1.0f);
  EXPECT_EQ(RecordedBy(tone), 0u) << "brightness 0 and contrast 1 record nothing";

  auto& outline = *static_cast<OutlineEffect*>(rendering.GetSlot(SceneRendering::kOutlineSlot));
  // The frame number is 1 in this test, so 5 is not the current frame.
  rendering.mOutlineFrame = 5;
  EXPECT_EQ(RecordedBy(outline), 0u) << "not the outline frame";
  rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
  EXPECT_EQ(RecordedBy(outline), 2u) << "mask and outline";
  // The voxel world's draw marks the frame through its own value; the effect follows it.
  rendering.mOutlineFrame = 5;
  gOutlinedFrame = render::PreRender::Get().frameNumber;
  EXPECT_EQ(RecordedBy(outline), 2u) << "the world's outlined frame";
  gOutlinedFrame = render::PreRender::Get().frameNumber - 1;
  EXPECT_EQ(RecordedBy(outline), 0u) << "an earlier outlined frame";
  // A global value that would carry over to later tests. All bits set is a number that no frame
  // here reaches.
  gOutlinedFrame = ~uint64_t(0);

  auto& ssr = *static_cast<ScreenSpaceReflectionEffect*>(rendering.GetSlot(SceneRendering::kSsrSlot));
  EXPECT_EQ(RecordedBy(ssr), 0u) << "off until Dev/EnableSSR";
  KELog::SetValue("Dev/EnableSSR", 1.0f);
  // One below the smallest width the effect accepts. The options include -render-report, so a
  // report would be visible if the effect made one.
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 7;
  EXPECT_EQ(RecordedBy(ssr), 0u);
  EXPECT_EQ(Logged("RenderEffect: Ssr"), 0u) << "under 8 wide: silent";
  // The view is shared, so the width goes back before FXAA is measured on it.
  render::PreRender::Get().viewStack.back()[0].viewportWidth = 64;

  auto& fxaa = *static_cast<FXAAEffect*>(rendering.GetSlot(SceneRendering::kFxaaSlot));
  EXPECT_EQ(RecordedBy(fxaa), 1u);
  render::MaterialProperty wrong;
  // The effect expects another type for this property. It then skips its pass in both rounds of
  // RecordedBy, yet the log shows a single report.
  wrong.tag = render::MaterialProperty::Int;
  fxaa.material->properties["fxaaQualityEdgeThreshold"] = wrong;
  EXPECT_EQ(RecordedBy(fxaa), 0u);
  EXPECT_EQ(Logged("RenderEffect: Fxaa skipped its frame pass this frame"), 1u);
  // Removes the entry again, so the material does not keep a property of the wrong type.
  fxaa.material->properties.erase("fxaaQualityEdgeThreshold");
}

TEST_F(StudioEffects, AViewOffTheOriginIsReportedOncePerEffectWithRenderReport)
{
  OffsetViews views;
  views.x = 5;
  render::SetSceneDrawPath(&views);
  for (const char* options : {"", "-render-report"}) {
    SCOPED_TRACE(options);
    // Needed in each round of the loop, since a report is given once per effect and the second set
    // of options has to start fresh.
    ResetSkippedEffectReports();
    mLog.Reset();
    Init(options);
    // Flags and settings are switched on after Init, because Init sets mEnableSSAO from the
    // options. With everything on, the offset of the view is the reason left for skipping.
    rendering.mEnableDOF = rendering.mEnableToneMapping = rendering.mEnableSSAO = true;
    KELog::SetValue("Dev/EnableDOF", 1.0f);
    KELog::SetValue("Dev/EnableToneMapping", 1.0f);
    KELog::SetValue("Dev/EnableSSAO", 1.0f);
    KELog::SetValue("Dev/EnableSSR", 1.0f);
    rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
    // Fetched inside the loop, as each Init makes new effects and a reference from the round
    // before would point to a destroyed one.
    ScreenColorEffect& colour = *rendering.GetScreenColor();
    const float c[4] = {1, 0, 0, 0.5f};
    for (int frame = 0; frame < 3; ++frame) {
      // A request that is not permanent lasts for one frame, so it is repeated for each of the
      // three.
      colour.Request(c, false);
      ++render::PreRender::Get().frameNumber;
      rendering.mOutlineFrame = render::PreRender::Get().frameNumber;
      rendering.AddEffectsAndAuxiliaryObjectsPass(0);
    }
    // Three frames are run, but one report per effect is expected with the option and none without
    // it. The screen colour effect reports under the name ScreenComposite.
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
  // Neither 0 nor 1, so the 0 read below proves that the effect wrote the value.
  KELog::SetValue("Client/PostCompositePending", 0.5f);
  ssao.UseViewViewport(0);
  EXPECT_TRUE(ssao.Render());
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 0.0f) << "off and no fog: nothing, not pending";
  EXPECT_EQ(Passes(), 0u);

  pre.SetStateFlags(2); // fog alone
  ssao.UseViewViewport(0);
  ssao.Render();
  // Fog asks for the composite, but its pipeline is not ready at the first attempt. The setting
  // stays at 1 until a later Render can record the pass.
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 1.0f) << "the composite is still building";
  AllReady();
  const size_t before = Passes();
  ssao.UseViewViewport(0);
  ssao.Render();
  EXPECT_GT(Passes(), before) << "fog alone records the composite";
  EXPECT_EQ(KELog::GetValue("Client/PostCompositePending", -1.0f), 0.0f);
  EXPECT_TRUE(ssao.mSkyCubeVariant.empty()) << "no sky this frame";

  // Gives the composite a sky in the current frame. The variant text is empty without one and then
  // starts with the define for the sky cube.
  SkyThisFrame();
  ssao.UseViewViewport(0);
  ssao.Render();
  EXPECT_EQ(ssao.mSkyCubeVariant.rfind("#define KE_SKY_CUBE\n", 0), 0u) << "the composite names c_skyCube";
  // The flags sit on the shared PreRender, so the fog is switched off again for the tests that
  // follow.
  pre.ClearStateFlags(2);
}

TEST_F(StudioEffects, GodRaysLeaveSilentlyAndComputeTheirParameters)
{
  EXPECT_EQ(SmoothStep(1.0f, 1.8f, 1.0f), 0.0f);
  EXPECT_EQ(SmoothStep(1.0f, 1.8f, 1.8f), 1.0f);
  // The edges come first and the value last. 1.5 lies halfway from -1 to 4, so t is 0.5 and 0.25 x
  // (3 - 1) gives 0.5. A value outside the edges, like -10 below 2, is clamped to the end.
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
  // With this camera the sun's x on screen is the tangent of the azimuth. At 61 degrees it is
  // 1.804, just past the limit of 1.8, while 60 degrees would give 1.732 and still be recorded.
  const Case cases[] = {
    {"in view", 10.0f, 0.0f, true, true},
    {"altitude -1", -1.0f, 0.0f, true, false},
    {"|s.x| 1.8 or more", 10.0f, 61.0f, true, false},
    {"no sky this frame", 10.0f, 0.0f, false, false},
    // A value that is not finite counts as 0: the sun on the horizon, straight ahead.
    {"altitude NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f, true, true},
    {"azimuth infinite", 10.0f, std::numeric_limits<float>::infinity(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLog.Reset();
    // Cleared for each case, so has_value tells whether this case computed parameters and not an
    // earlier one.
    rays.mLastParams.reset();
    // Moving to a new frame makes the sky of the previous case out of date. A case without a sky
    // then really has none, although the texture is still set.
    ++render::PreRender::Get().frameNumber;
    if (c.sky) SkyThisFrame();
    KELog::SetValue("Dev/SunAltitude", c.altitude);
    KELog::SetValue("Dev/SunAzimuth", c.azimuth);
    EXPECT_EQ(RecordedBy(rays), c.recorded ? 2u : 0u);
    EXPECT_EQ(rays.mLastParams.has_value(), c.recorded);
    // The options ask for reports, yet leaving because of the sun or the sky is normal and must
    // not be logged.
    EXPECT_TRUE(mLog.Texts().empty());
  }
  KELog::SetValue("Dev/SunAltitude", 10.0f);
  KELog::SetValue("Dev/SunAzimuth", 0.0f);
  KELog::SetValue("Dev/GodRays/Exposure", std::numeric_limits<float>::infinity());
  SkyThisFrame();
  RecordedBy(rays);
  ASSERT_TRUE(rays.mLastParams);
  // An exposure that is not finite falls back to 0.25, the setting's starting value. With 32
  // samples the decay is 0.965 raised to 32 / 32, which is 0.965 itself.
  EXPECT_EQ(rays.mLastParams->rays.w, 0.25f);
  EXPECT_EQ(rays.mLastParams->rays.x, 32.0f);
  EXPECT_NEAR(rays.mLastParams->rays.z, 0.965f, 1e-6f);
  // Rays off, flare on: no samples and the decay 0.965^(32/0) = 0, which the recorder refuses.
  KELog::SetValue("Dev/GodRays", 0.0f);
  // The parameters are computed before the pass is refused, so they can still be read after the
  // failure.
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
  // Each call is one new frame, but RecordedBy renders twice inside it. A one-frame request must
  // therefore last for the whole frame and must not be used up by the first Render.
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
  // A new request replaces the permanent one. It is made just before the effect is switched off,
  // and a frame spent switched off does not use it up.
  colour.Request(red, false);
  KELog::SetValue("Dev/EnableScreenColor", 0.0f);
  EXPECT_EQ(frame(colour), 0u) << "switched off";
  KELog::SetValue("Dev/EnableScreenColor", 1.0f);
  EXPECT_EQ(frame(colour), 1u) << "the request was kept";
  EXPECT_EQ(frame(colour), 0u);

  ScreenTransitionEffect& fade = *rendering.GetScreenTransition();
  const uint8_t blue[4] = {0, 0, 255, 255};
  // So long a duration that the time the test itself takes is next to nothing. The progress then
  // stays close to its start, which the bounds 0.01 and 0.99 rely on.
  KELog::SetValue("Dev/ScreenTransition/AnimationDuration", 1000.0f);
  fade.RestartAnimation(blue);
  EXPECT_EQ(frame(fade), 1u);
  ASSERT_TRUE(fade.mCompositeParams);
  // Entries 0 to 2 are the colour scaled to 0 to 1, so the blue byte 255 becomes 1. Entry 3 is the
  // strength of the fade.
  EXPECT_EQ((*fade.mCompositeParams)[2], 1.0f);
  EXPECT_LT((*fade.mCompositeParams)[3], 0.01f) << "a fade runs up from 0";
  // Set before the restart, so the new animation runs the other way from its beginning.
  fade.mReversed = true;
  fade.RestartAnimation(blue);
  frame(fade);
  EXPECT_GT((*fade.mCompositeParams)[3], 0.99f) << "reversed: from 1 down";
  fade.mProgress = 0.5f;
  fade.RestartAnimation(blue);
  EXPECT_EQ(fade.mProgress, 0.0f) << "a restart starts again";
  // The setting is a float but the material wants a whole number. The fraction is cut off, so 2.7
  // gives 2 and not 3.
  KELog::SetValue("Dev/ScreenTransition/FadeType", 2.7f);
  fade.UseViewViewport(0);
  const render::MaterialProperty& mode = fade.material->properties.at("mode");
  int32_t value = -1;
  // The property stores raw bytes, so the integer is copied out. The starting value -1 cannot be
  // mistaken for a fade type.
  std::memcpy(&value, mode.bytes.data(), 4);
  EXPECT_EQ(value, 2);
  KELog::SetValue("Dev/ScreenTransition/AnimationDuration", 0.0f);
  fade.RestartAnimation(blue);
  frame(fade);
  EXPECT_FALSE(fade.mCompositeParams) << "a duration of 0 ends the fade at once";
  EXPECT_EQ(fade.mProgress, 2.0f);
}


// Draws as the objects hand them to the draw path, with the material's per-draw values.
class CapturedDraws final : public render::SceneDrawPath {
public:
  // One draw with the values it had at that moment. They are copied because the objects share a
  // material between draws and take the texture out of it afterwards.
  struct Captured {
    render::DrawRange range;
    const render::VertexBuffer* buffer;
    bool tex;
    float pos[4];
    uint32_t stage;
  };
  bool GetViewViewport(uint64_t, render::Viewport& out) override
  {
    out = render::Viewport{};
    out.width = 64;
    out.height = 64;
    return true;
  }
  bool Draw(const render::VertexBuffer& buffer, const std::shared_ptr<render::Material>& material,
            const render::DrawRange& range, const TMatrix4<float>&) override
  {
    // The stage is read during the draw, since the objects put the caller's stage back before
    // Render returns. The position stays at zeros for materials without bbt_pos.
    Captured d{range, &buffer, false, {}, render::GetCurrentRenderStage()};
    if (material) {
      d.tex = material->properties.count("tex") != 0;
      if (auto it = material->properties.find("bbt_pos"); it != material->properties.end()) it->second.GetFloats(d.pos, 4);
    }
    draws.push_back(d);
    return true;
  }
  std::vector<Captured> draws;
};

// Replaces the draw path with the capturing one and keeps the settings and helpers of the effects
// fixture.
class StudioBillboards : public StudioEffects {
protected:
  void SetUp() override
  {
    StudioEffects::SetUp();
    // With the camera at the origin, the sort key of an object is simply x * x + y * y + z * z of
    // its position, which makes the expected orders easy to work out.
    render::SetSceneDrawPath(&path);
    // The camera at the origin.
    render::PreRender::Get().viewStack.back()[0].eye = TMatrix4<float>::Identity();
  }
  // A reference to the growing list. Tests take its size first and then look at what was added
  // behind it.
  const std::vector<render::RecordedTimingScope>& Markers() const
  {
    return render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mTimingScopes;
  }
  CapturedDraws path;
};

TEST_F(StudioBillboards, InitMakesTheBillboardAndSphereObjectsAheadOfTheEffects)
{
  Init("");
  const std::vector<std::string> names = Names();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"BillboardSphereObject", "PointSpriteSphereObject", "VRLeftPointerObject",
                                      "VRRightPointerObject", "SSAOEffect"}));
  Init("-null-renderer -disable-billboard-sphere-object");
  EXPECT_EQ(Names(), (std::vector<std::string>{"PointSpriteSphereObject", "VRLeftPointerObject", "VRRightPointerObject",
                                               "BillboardObject", "BillboardTextureObject", "ParticleCubeObject", "ParticleBillboardObject"}));
  // The debug sprite object goes to the front, ahead of the regular ones. The switch for the
  // billboard object also takes away the textured billboards and both particle objects.
  Init("-disable-billboard-object -disable-postprocess -show-point-sprite-sphere-object");
  EXPECT_EQ(Names(), (std::vector<std::string>{"PointSpriteSphereObjectDebug", "BillboardSphereObject",
                                               "PointSpriteSphereObject", "VRLeftPointerObject",
                                               "VRRightPointerObject"}));
  EXPECT_EQ(rendering.GetOwnedObjectCount(), 3u);
}

TEST_F(StudioBillboards, AtlasBillboardsSortUploadAndDrawOnceInTheirStage)
{
  BillboardObject object;
  const float white[4] = {1, 1, 1, 1};
  const float nearPos[3] = {0, 0, 2}, farPos[3] = {0, 0, 9}, midPos[3] = {3, 0, 0};
  object.AddBillboard(1, nearPos, 1.0f, white, 3.14159265f / 2.0f);
  object.AddBillboard(2, farPos, 2.0f, white, 0.0f);
  object.AddBillboard(3, midPos, 2.0f, white, 0.0f);
  const BillboardInstance& first = object.GetInstances()[0];
  // Half the diagonal of a square with side 1, which is the square root of 2 divided by 2. The
  // rotation is stored as its sine and cosine, here for a quarter turn.
  EXPECT_EQ(first.halfDiagonal, 0.70710677f);
  EXPECT_EQ(first.sine, 1.0f);
  EXPECT_NEAR(first.cosine, 0.0f, 1e-7f);
  // The key is still 0, because the distance to the camera is known only when a view is prepared.
  EXPECT_EQ(first.sortKey, 0.0f);

  // Any stage other than the billboards' own would do. It shows that Render switches the stage and
  // then restores the one it found.
  render::SetCurrentRenderStage(7);
  ASSERT_TRUE(object.UseViewViewport(0));
  std::vector<uint32_t> order;
  for (const BillboardInstance& b : object.GetInstances()) order.push_back(b.atlasIndex);
  // The keys are 4, 81 and 9 for the billboards 1, 2 and 3. Blending needs the far ones first,
  // which gives 2, 3, 1.
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1})) << "far to near";
  EXPECT_EQ(object.GetInstances()[0].sortKey, 81.0f);
  const size_t markers = Markers().size();
  ASSERT_TRUE(object.Render());
  ASSERT_EQ(path.draws.size(), 1u);
  const render::DrawRange& r = path.draws[0].range;
  // All three billboards go out as one draw: four vertices of a strip, repeated for three
  // instances.
  EXPECT_EQ((std::array<uint32_t, 5>{r.first, r.count, r.firstInstance, r.instanceCount, r.baseVertex}),
            (std::array<uint32_t, 5>{0, 4, 0, 3, 0}));
  EXPECT_EQ(path.draws[0].stage, kBillboardsRenderStage);
  EXPECT_EQ(path.draws[0].buffer->topology, 3u);
  EXPECT_EQ(path.draws[0].buffer->faceCulling, 0u);
  EXPECT_EQ(render::GetCurrentRenderStage(), 7u) << "the thread's stage comes back";
  // The draw is enclosed by a pair of timing markers, one that opens the scope of the stage and
  // one that closes it.
  ASSERT_EQ(Markers().size(), markers + 2);
  EXPECT_EQ(Markers()[markers].scopeId, kBillboardsRenderStage);
  EXPECT_EQ(Markers()[markers].scopeValue, -1);
  EXPECT_EQ(Markers()[markers].opens, 1u);
  EXPECT_EQ(Markers()[markers + 1].scopeId, 0u);
  EXPECT_EQ(Markers()[markers + 1].opens, 0u);
  // Set back to 0 so the stage chosen here does not reach later tests.
  render::SetCurrentRenderStage(0);

  // Consumed: a second Render draws nothing; an empty object has no buffer.
  EXPECT_TRUE(object.Render());
  EXPECT_EQ(path.draws.size(), 1u);
  EXPECT_EQ(object.GetVertexBuffer(), nullptr);
  // Numbers that are not finite are not drawn.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float bad[3] = {nan, 0, 0};
  object.AddBillboard(0, bad, 1.0f, white, 0.0f);
  object.AddBillboard(0, nearPos, std::numeric_limits<float>::infinity(), white, 0.0f);
  // Refusing such values when they are added matters for the sort, because comparisons with a NaN
  // key have no consistent order.
  EXPECT_TRUE(object.GetInstances().empty());
}

TEST_F(StudioBillboards, TheUnitQuadIsFourCornersOfAStrip)
{
  render::VertexBuffer buffer("quad");
  AddUnitQuadStream(buffer);
  // The count is derived from the attached streams, so it has to be updated after the stream is
  // added.
  buffer.UpdateVertexCount();
  EXPECT_EQ(buffer.vertexCount, 4u);
  // Four corners with two floats each take 32 bytes, the least the buffer can report.
  EXPECT_EQ(buffer.GetSizeInBytes() >= 32, true);
}

TEST_F(StudioBillboards, TexturedBillboardsSetTheirValuesPerDrawAndDropTheTextureAfter)
{
  BillboardTextureObject object;
  const float white[4] = {1, 1, 1, 1};
  const float a[3] = {0, 0, 1}, b[3] = {0, 0, 5};
  object.AddBillboard(nullptr, a, 1.0f, white, 0.0f);
  EXPECT_TRUE(object.GetBillboards().empty()) << "no texture, nothing added";
  // The test holds the first reference. The list adds its own for each of the two billboards and
  // must give them back once they are drawn.
  auto texture = std::make_shared<render::Texture>();
  object.AddBillboard(texture, a, 1.0f, white, 0.0f);
  object.AddBillboard(texture, b, 1.0f, white, 0.0f);
  ASSERT_TRUE(object.UseViewViewport(0));
  ASSERT_TRUE(object.Render());
  ASSERT_EQ(path.draws.size(), 2u);
  // Each billboard is a draw of its own, because texture and position are material values that
  // change from one to the next.
  for (const CapturedDraws::Captured& d : path.draws) {
    EXPECT_TRUE(d.tex);
    EXPECT_EQ(d.range.count, 4u);
    EXPECT_EQ(d.range.instanceCount, 1u);
  }
  EXPECT_EQ(path.draws[0].pos[2], 5.0f) << "far first";
  // A texture left in the material would be kept alive by it after the billboards are gone, and
  // the count of 1 below would not hold.
  EXPECT_EQ(object.material->properties.count("tex"), 0u);
  EXPECT_TRUE(object.GetBillboards().empty());
  EXPECT_EQ(texture.use_count(), 1) << "the list keeps no reference";
  EXPECT_TRUE(object.Render());
  EXPECT_EQ(path.draws.size(), 2u);
}

TEST_F(StudioBillboards, SphereLifetimesCountDownPerPreparation)
{
  SphereSpriteObject spheres(SphereSpriteObject::Kind::Billboard, "BillboardSphereObject");
  EXPECT_EQ(spheres.GetVertexBuffer(), nullptr);
  const float p[3] = {0, 0, 3}, c[4] = {1, 0, 0, 1};
  // The preparation drops the sphere with lifetime 0 and takes 1 from the others, so 2 and 5
  // become 1 and 4.
  for (int32_t life : {2, 0, 5}) spheres.AddSphere(p, 1.0f, c, 1, life);
  ASSERT_TRUE(spheres.UseViewViewport(0));
  EXPECT_EQ(spheres.GetActiveCount(), 2);
  EXPECT_EQ(std::vector<int32_t>(spheres.GetLifetimes().begin(), spheres.GetLifetimes().begin() + 2),
            (std::vector<int32_t>{1, 4}));

  SphereSpriteObject three(SphereSpriteObject::Kind::PointSprite, "PointSpriteSphereObject");
  // A sphere is tested before its lifetime is lowered. With 3 it is drawn while the value goes to
  // 2, 1 and 0, and the fourth preparation removes it.
  three.AddSphere(p, 1.0f, c, 0, 3);
  three.AddSphere(p, 1.0f, c, 0, 0);
  // Unlike the billboards, the spheres are drawn in the stage of the caller. They add no timing
  // markers either, as the count at the end shows.
  render::SetCurrentRenderStage(4);
  const size_t markers = Markers().size();
  std::vector<uint32_t> drawn;
  for (int frame = 0; frame < 5; ++frame) {
    path.draws.clear();
    if (three.UseViewViewport(0)) three.Render();
    drawn.push_back(path.draws.empty() ? 0 : path.draws[0].range.instanceCount);
    if (!path.draws.empty()) {
      EXPECT_EQ(path.draws[0].stage, 4u) << "no stage of their own";
      EXPECT_EQ(path.draws[0].buffer->name, "PointSpriteSphereObject_VBO");
    }
  }
  render::SetCurrentRenderStage(0);
  EXPECT_EQ(drawn, (std::vector<uint32_t>{1, 1, 1, 0, 0})) << "lifetime 3 draws three frames, 0 none";
  EXPECT_EQ(Markers().size(), markers);
}

TEST_F(StudioBillboards, ParticleCubesBuildTheirMeshOnFirstUseAndDrawOnceInTheStage)
{
  const std::array<CubeVertex, 36> mesh = BuildCubeMesh();
  // Puts position and normal into one array, so a vertex can be compared as a whole.
  const auto vertex = [](const CubeVertex& v) {
    return std::array<float, 6>{v.position[0], v.position[1], v.position[2], v.normal[0], v.normal[1], v.normal[2]};
  };
  // The list starts with the +x face and ends with the -z face. The 36 vertices are six faces of
  // two triangles, written out without an index list.
  EXPECT_EQ(vertex(mesh.front()), (std::array<float, 6>{0.5f, -0.5f, -0.5f, 1, 0, 0}));
  EXPECT_EQ(vertex(mesh.back()), (std::array<float, 6>{0.5f, -0.5f, -0.5f, 0, 0, -1}));
  // Every face winds counter-clockwise seen from outside: its triangles' normals point out.
  for (size_t t = 0; t < 36; t += 3) {
    const float* a = mesh[t].position;
    const float* b = mesh[t + 1].position;
    const float* c = mesh[t + 2].position;
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The cross product of two edges gives the direction the winding faces. Its dot product with
    // the stored normal is positive only if both point the same way.
    const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    EXPECT_GT(n[0] * mesh[t].normal[0] + n[1] * mesh[t].normal[1] + n[2] * mesh[t].normal[2], 0.0f) << t;
  }

  ParticleCubeObject cubes;
  render::SetCurrentRenderStage(7);
  ASSERT_TRUE(cubes.UseViewViewport(0));
  // The mesh is built when the first cube needs it, so an object that stays empty costs no buffer.
  EXPECT_EQ(cubes.GetCubeBuffer(), nullptr) << "no cubes, no buffer";
  EXPECT_TRUE(cubes.Render());
  EXPECT_TRUE(path.draws.empty());

  const float c[4] = {1, 1, 1, 1}, q[4] = {0, 0, 0, 1}, nearPos[3] = {0, 0, 2}, farPos[3] = {0, 5, 0};
  cubes.AddCube(nearPos, 1.0f, c, q);
  cubes.AddCube(farPos, 2.0f, c, q);
  // A NaN in the rotation is enough to refuse a cube, just like one in the position.
  const float nan = std::numeric_limits<float>::quiet_NaN(), badQ[4] = {0, nan, 0, 1};
  cubes.AddCube(nearPos, 1.0f, c, badQ);
  ASSERT_EQ(cubes.GetCubes().size(), 2u);
  ASSERT_TRUE(cubes.UseViewViewport(0));
  ASSERT_NE(cubes.GetCubeBuffer(), nullptr);
  const render::VertexBuffer& buffer = *cubes.GetCubeBuffer();
  EXPECT_EQ(buffer.name, "ParticleCubeObject_VBO");
  ASSERT_EQ(buffer.dataViews.size(), 2u);
  // 36 vertices with six floats of 4 bytes each make 864 bytes.
  EXPECT_EQ(buffer.dataViews[0]->elementCount * buffer.dataViews[0]->stride, 864u);
  EXPECT_EQ((std::array<uint32_t, 2>{buffer.topology, buffer.faceCulling}), (std::array<uint32_t, 2>{5, 1}));
  EXPECT_EQ(cubes.GetCubes()[0].size[0], 2.0f) << "far first";
  // The far cube is at (0, 5, 0), which gives the key 25; the near one has 4. The key is stored in
  // the unused fourth size entry, so sorting moves it along with its record.
  EXPECT_EQ(cubes.GetCubes()[0].size[3], 25.0f) << "the key rides in the record";
  ASSERT_TRUE(cubes.Render());
  ASSERT_EQ(path.draws.size(), 1u);
  const render::DrawRange& r = path.draws[0].range;
  EXPECT_EQ((std::array<uint32_t, 5>{r.first, r.count, r.firstInstance, r.instanceCount, r.baseVertex}),
            (std::array<uint32_t, 5>{0, 36, 0, 2, 0}));
  EXPECT_EQ(path.draws[0].stage, kBillboardsRenderStage);
  EXPECT_EQ(render::GetCurrentRenderStage(), 7u);
  render::SetCurrentRenderStage(0);
  EXPECT_TRUE(cubes.GetCubes().empty());
  EXPECT_TRUE(cubes.Render());
  EXPECT_EQ(path.draws.size(), 1u) << "a cube is drawn in one frame only";
}

TEST_F(StudioBillboards, HostileCountsStayWithinTheCap)
{
  BillboardObject object;
  const float p[3] = {0, 0, 1}, c[4] = {1, 1, 1, 1};
  mLog.Reset();
  // Nearly ten times the limit. Refused billboards must not reach the vector at all, so its
  // capacity stays within one doubling of the limit.
  for (size_t i = 0; i < 10'000'000; ++i) object.AddBillboard(0, p, 1.0f, c, 0.0f);
  EXPECT_EQ(object.GetInstances().size(), kMaxInstances);
  EXPECT_LE(object.GetInstances().capacity(), 2 * kMaxInstances);
  // Almost nine million additions are refused here, but the log gets one line for all of them.
  EXPECT_EQ(Logged("BillboardObject: 1048576 instances this frame is the limit"), 1u);
  ASSERT_TRUE(object.UseViewViewport(0));
  ASSERT_TRUE(object.Render());
  ASSERT_EQ(path.draws.size(), 1u);
  EXPECT_EQ(path.draws[0].range.instanceCount, kMaxInstances);
}

// The particle quads with a scene target whose depth attachment is a plain 2D texture.
class StudioParticleBillboards : public StudioBillboards {
protected:
  // The base has to run first, because it appends the depth attachment that SetDepthSize then
  // fills in.
  void SetUp() override
  {
    StudioBillboards::SetUp();
    SetDepthSize(64, 64);
  }
  void SetDepthSize(uint32_t width, uint32_t height)
  {
    // Entry 1 is the depth attachment. One layer, one level and a depth of 1 describe a plain
    // image, the kind the particles are able to copy.
    render::TextureDescription& d = target.attachmentInfos[1].description;
    d.width = width;
    d.height = height;
    d.depth = 1;
    d.layers = 1;
    d.levelCount = 1;
  }
  // Counts operations of one kind from a given position on, so a test can look at a single frame
  // of the recording.
  size_t Count(render::RecordedOperationKind kind, size_t from = 0) const
  {
    size_t n = 0;
    for (size_t i = from; i < Ops().size(); ++i) n += Ops()[i].kind == kind;
    return n;
  }
  size_t TexturesNamed(const std::string& n) const
  {
    size_t count = 0;
    // The list holds a description of each texture that was created, so a copy that is built again
    // counts twice.
    for (const render::TextureDescription& d : gpu.textures) count += d.name == n;
    return count;
  }
  static void Add(ParticleBillboardObject& o, const std::shared_ptr<render::Texture>& t, uint8_t blend, float z,
                  float softness)
  {
    // A particle of size 1 on the z axis. Its sort key is z * z, so a larger z means farther away
    // and drawn earlier.
    const float p[3] = {0, 0, z}, c[4] = {1, 1, 1, 1}, rect[4] = {0, 0, 1, 1};
    o.AddBillboardParticle(t, blend, p, 1.0f, c, 0.0f, rect, softness);
  }
};

TEST_F(StudioParticleBillboards, BatchesByTextureBlendAndSoftnessDrawInBlendOrder)
{
  ParticleBillboardObject object;
  for (uint8_t mode = 0; mode < 5; ++mode) ASSERT_TRUE(object.GetBlendMaterial(mode)) << int(mode);
  auto a = std::make_shared<render::Texture>();
  auto sameImage = std::make_shared<render::Texture>(); // another resource for the same picture
  Add(object, nullptr, 0, 1, 0.0f);
  EXPECT_EQ(object.GetActiveBatchCount(), 0u) << "no texture, no batch";
  Add(object, a, 1, 2, 0.1f);        // 0: Additive, opened first
  Add(object, a, 0, 3, 0.1f);        // 1: Alpha
  Add(object, a, 7, 9, 0.1f);        //    a blend mode past 4 is Alpha
  // A batch is opened for each new combination of texture, blend mode and softness. These two
  // softness values differ by about one millionth and are still kept apart, because both belong to
  // the values of a whole batch.
  Add(object, a, 0, 4, 0.1000001f);  // 2: softness compared exactly
  Add(object, sameImage, 0, 5, 0.1f); // 3
  Add(object, a, 4, 6, 0.0f);        // 4: Multiply
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Add(object, a, 0, nan, 0.1f);
  // A softness of NaN does not equal itself, so if it were let in, each such particle would open a
  // batch of its own. The count below shows that it is refused first.
  Add(object, a, 0, 3, nan);
  ASSERT_EQ(object.GetActiveBatchCount(), 5u);
  const std::vector<ParticleBatch>& batches = object.GetBatches();
  // The particle at z = 3 and the one at z = 9, whose blend mode 7 was taken as 0.
  EXPECT_EQ(batches[1].instances.size(), 2u);
  EXPECT_EQ(batches[1].instances[0].params[0], 0.70710677f);
  EXPECT_EQ(batches[1].instances[0].params[3], 0.0f);

  ASSERT_TRUE(object.UseViewViewport(0));
  EXPECT_EQ(batches[1].instances[0].position[2], 9.0f) << "far first";
  // The fourth entry of params serves twice. It holds the distance while the instances are sorted
  // and the softness when they are uploaded, so the softness has to be written after the sort.
  EXPECT_EQ(batches[1].instances[0].params[3], 0.1f) << "the key gives way to the softness";
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(batches[i].vertexBuffer);
    const render::VertexBuffer& vb = *batches[i].vertexBuffer;
    EXPECT_EQ(vb.name, "ParticleBillboardObject_VBO" + std::to_string(i));
    EXPECT_EQ((std::array<uint32_t, 2>{vb.topology, vb.faceCulling}), (std::array<uint32_t, 2>{3, 0}));
    ASSERT_EQ(vb.dataViews.size(), 2u);
    // One instance takes 64 bytes, which is sixteen floats.
    EXPECT_EQ(vb.dataViews[1]->stride, 64u);
  }

  render::SetCurrentRenderStage(7);
  const size_t from = Ops().size();
  ASSERT_TRUE(object.Render());
  std::vector<std::string> order;
  for (const CapturedDraws::Captured& d : path.draws) {
    // The last character of the buffer name is the number of the batch. This works because there
    // are fewer than ten.
    order.push_back(d.buffer->name.substr(d.buffer->name.size() - 1));
    EXPECT_TRUE(d.tex);
    EXPECT_EQ(d.stage, kBillboardsRenderStage);
    EXPECT_EQ((std::array<uint32_t, 4>{d.range.first, d.range.count, d.range.firstInstance, d.range.baseVertex}),
              (std::array<uint32_t, 4>{0, 4, 0, 0}));
  }
  // Batches of the same blend mode keep the order in which they were opened, here 1, 2 and 3.
  // Batch 0 was opened first but is additive, so it comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4", "0"})) << "Alpha, Multiply, then Additive";
  EXPECT_EQ(path.draws[0].range.instanceCount, 2u);
  EXPECT_EQ(render::GetCurrentRenderStage(), 7u);
  render::SetCurrentRenderStage(0);
  // The five batches share one copy of the scene depth, which is made once per frame and not once
  // per draw.
  EXPECT_EQ(Count(render::RecordedOperationKind::TargetBlit, from), 1u) << "one depth copy";
  EXPECT_EQ(TexturesNamed("Particle depth copy"), 1u);
  for (uint8_t mode = 0; mode < 5; ++mode) {
    const std::shared_ptr<render::Material>& m = object.GetBlendMaterial(mode);
    // The batch texture is taken out after the draws, while the depth copy stays bound. It belongs
    // to the object and can be used again in the next frame.
    EXPECT_EQ(m->properties.count("tex"), 0u) << int(mode);
    ASSERT_EQ(m->properties.count("c_sceneDepth"), 1u) << int(mode);
    EXPECT_EQ(m->properties["c_sceneDepth"].samplerRef.Handle().GetId(), object.GetDepthCopySampler().GetId());
  }
  EXPECT_EQ(object.GetActiveBatchCount(), 0u);
  EXPECT_EQ(a.use_count(), 1) << "the batches keep no texture";

  // Nothing this frame: no copy, no region, no draw.
  path.draws.clear();
  // Marks the start of the second, empty frame, so the operations of the first are left out of the
  // counts.
  const size_t idle = Ops().size();
  ASSERT_TRUE(object.UseViewViewport(0));
  ASSERT_TRUE(object.Render());
  EXPECT_TRUE(path.draws.empty());
  EXPECT_EQ(Count(render::RecordedOperationKind::TargetBlit, idle), 0u);
  EXPECT_EQ(Count(render::RecordedOperationKind::DebugRegionBegin, idle), 0u);
}

TEST_F(StudioParticleBillboards, StretchedParticlesStoreTheirStreakOrRectangle)
{
  ParticleBillboardObject object;
  ASSERT_TRUE(object.GetStreakTexture());
  const float head[3] = {0, 0, 2}, stretch[3] = {1, 2, 3}, c[4] = {1, 1, 1, 1}, rect[4] = {0.5f, 0.25f, 0.5f, 0.25f};
  // Input width and tail, whether the particle is kept, and the four values expected in its rect.
  struct Case {
    float width, tail;
    bool kept;
    std::array<float, 4> fourth;
  };
  // A tail of 1.7 is limited to 1 and 0.25 is kept; both are stored behind a -1, which marks the
  // rect as a streak. A negative tail asks for the given rectangle instead. Particles with a width
  // of 0 or less are dropped.
  const Case cases[] = {{2.0f, 1.7f, true, {-1, 1, 0, 0}},
                        {2.0f, 0.25f, true, {-1, 0.25f, 0, 0}},
                        {2.0f, -1.0f, true, {0.5f, 0.25f, 0.5f, 0.25f}},
                        {0.0f, 0.5f, false, {}},
                        {-1.0f, 0.5f, false, {}}};
  for (const Case& k : cases) {
    // No batch exists before the first case. Later cases use the same texture, blend mode and
    // softness, so they all go to batch 0.
    const size_t before = object.GetActiveBatchCount() ? object.GetBatches()[0].instances.size() : 0;
    object.AddStretchedParticle(object.GetStreakTexture(), 0, head, stretch, k.width, c, rect, 0.0f, k.tail);
    ASSERT_EQ(object.GetActiveBatchCount(), 1u);
    const std::vector<ParticleInstance>& list = object.GetBatches()[0].instances;
    ASSERT_EQ(list.size(), before + (k.kept ? 1 : 0)) << k.width;
    if (!k.kept) continue;
    const ParticleInstance& p = list.back();
    EXPECT_EQ((std::array<float, 4>{p.position[0], p.position[1], p.position[2], p.position[3]}),
              (std::array<float, 4>{0, 0, 2, 1}));
    // The first entry is negative for stretched particles, whereas the ordinary ones store a
    // positive half diagonal such as 0.7071. It is -1 in all three kept cases, whichever tail was
    // given.
    EXPECT_EQ((std::array<float, 3>{p.params[0], p.params[1], p.params[2]}), (std::array<float, 3>{-1, 2, 3}));
    EXPECT_EQ((std::array<float, 4>{p.rect[0], p.rect[1], p.rect[2], p.rect[3]}), k.fourth) << k.tail;
  }
}

TEST_F(StudioParticleBillboards, StoredBatchesKeepTheirBuffersAndTheDepthCopyFollowsTheSceneSize)
{
  ParticleBillboardObject object;
  std::array<std::shared_ptr<render::Texture>, 3> t = {std::make_shared<render::Texture>(),
                                                       std::make_shared<render::Texture>(),
                                                       std::make_shared<render::Texture>()};
  // Plays one whole frame with the given number of batches, each from its own texture, so the
  // number of textures decides how many batches are active.
  const auto frame = [&](size_t batches) {
    for (size_t i = 0; i < batches; ++i) Add(object, t[i], 0, 2, 0.0f);
    if (object.UseViewViewport(0)) object.Render();
  };
  frame(3);
  std::array<const render::VertexBuffer*, 3> buffers{};
  // Only the addresses are kept, to tell later whether a batch still has the same buffer.
  for (size_t i = 0; i < 3; ++i) buffers[i] = object.GetBatches()[i].vertexBuffer.get();
  const uint64_t sampler = object.GetDepthCopySampler().GetId();
  ASSERT_NE(sampler, 0u);
  // Only one batch is active in this frame. The other two must stay stored with their buffers, so
  // that the next frame of three creates nothing new.
  frame(1);
  frame(3);
  ASSERT_EQ(object.GetBatches().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(object.GetBatches()[i].vertexBuffer.get(), buffers[i]) << i;
  EXPECT_EQ(TexturesNamed("Particle depth copy"), 1u) << "same size, same copy";

  SetDepthSize(32, 16);
  // The first frame after the change builds the copy at 32 x 16 and the second one uses it again,
  // which makes two textures in total and not three.
  frame(1);
  frame(1);
  EXPECT_EQ(TexturesNamed("Particle depth copy"), 2u) << "rebuilt once for the new size";
  EXPECT_EQ(object.GetDepthCopy().width, 32u);
  EXPECT_EQ(object.GetDepthCopySampler().GetId(), sampler) << "the sampler stays";
  for (const render::TextureDescription& d : gpu.textures) {
    if (d.name != "Particle depth copy") continue;
    EXPECT_EQ((std::array<uint32_t, 2>{d.usageFlags, d.levelCount}), (std::array<uint32_t, 2>{38, 1}));
  }

  // A layered depth attachment gets no copy; the particles are drawn all the same.
  target.attachmentInfos[1].description.layers = 2;
  path.draws.clear();
  // Taken after the earlier frames, so their depth copies do not count. A copy from before still
  // exists, but the layered target must not be copied into it.
  const size_t from = Ops().size();
  frame(1);
  EXPECT_EQ(Count(render::RecordedOperationKind::TargetBlit, from), 0u);
  EXPECT_EQ(path.draws.size(), 1u);
}

TEST_F(StudioParticleBillboards, EachBatchStopsAtTheCapWithOneWarningPerFrame)
{
  ParticleBillboardObject object;
  auto a = std::make_shared<render::Texture>(), b = std::make_shared<render::Texture>();
  mLog.Reset();
  // Three more than the limit, so three particles are refused with a single warning. The second
  // texture opens its own batch, which starts from zero and takes all five.
  for (size_t i = 0; i < kMaxInstances + 3; ++i) Add(object, a, 0, 2, 0.0f);
  for (size_t i = 0; i < 5; ++i) Add(object, b, 0, 2, 0.0f);
  ASSERT_EQ(object.GetActiveBatchCount(), 2u);
  EXPECT_EQ(object.GetBatches()[0].instances.size(), kMaxInstances);
  EXPECT_EQ(object.GetBatches()[1].instances.size(), 5u) << "the cap is per batch";
  EXPECT_EQ(Logged("ParticleBillboardObject: 1048576 instances this frame is the limit"), 1u);
  ASSERT_TRUE(object.UseViewViewport(0));
  ASSERT_TRUE(object.Render());
  // The full batch is still drawn, and in one call. Reaching the limit drops only the particles
  // beyond it.
  ASSERT_EQ(path.draws.size(), 2u);
  EXPECT_EQ(path.draws[0].range.instanceCount, kMaxInstances);
}

} // namespace
} // namespace ke::studio
