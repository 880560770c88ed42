// Material binding and draw recording against the Null backend with a frame recording:
// what one draw records (pipeline, streams, ranges, constants), the refusals that record
// nothing, the cull-mode rules, cache hits and misses of the pipeline-state cache, the
// release of a target's pipelines, the view-uniform capture and the constant paths.
#include "FixedLayoutOwner.h"
#include "MaterialFixture.h"
#include "Core/Tests/LogCapture.h"

#include "Core/ConfigMapBasic.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/DrawState.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"

#include <cstring>

namespace ke::render {
namespace {

// Neither text declares a uniform. The two constants that the tests read back come from the names
// given to the layout owner in SetUp.
const char* kVertex = "void main() { gl_Position = vec4(0.0); }\n";
const char* kFragment = "out vec4 c;\nvoid main() { c = vec4(1.0); }\n";

// Each test starts with its own Null backend, one effect built from two shader files, one material
// whose gain is 2 and a cube of 36 vertices without indices. Setup neither binds nor draws, so the
// pipeline cache is empty and the counts in the tests start from zero.
class DrawRecordingTest : public test::ResourceAssetTest
{
protected:
  void SetUp() override
  {
    test::ResourceAssetTest::SetUp();
    // A Null backend that builds pipeline storage, owned by this thread.
    pre().Disconnect();
    mBackend = std::make_unique<test::OwnedNullBackend>();
    // The order of these names fixes the order of a draw's values: value 0 is h_userScale and
    // value 1 is gain, which is how FloatAt is indexed in the tests.
    owner = std::make_unique<test::FixedLayoutOwner>(*mBackend->GetResourceInfo(),
                                                  std::initializer_list<const char*>{"h_userScale", "gain"});
    pre().Connect(mBackend->GetResourceFactory(), owner.get(), mBackend->DefaultTargetAttachmentMask(), false);
    pre().InitDrawState();
    // The configuration is process-wide, so a scale left by an earlier test would show up in the
    // recorded constants.
    GlobalConfig::Get().Remove("Camera/VR/UserScale");

    // The files refer to one another by these ids, not by path. They are all written before the
    // single Scan, which is what makes the links resolvable.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), red = Guid::Generate();
    blendId = Guid::Generate();
    Write("fx.vert", kVertex, vs);
    Write("fx.frag", kFragment, fs);
    Write("alpha.keBlendParameters",
          "<kelvane type=\"BlendParameters\"><blendParams><blendEnable>true</blendEnable></blendParams></kelvane>",
          blendId, BlendParameters::kType);
    // The effect lists IBL among its renderer flags. The variant test depends on this: setting
    // that state flag makes the effect ask for a second compiled variant.
    Write("Fx.keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") + "</val></p></shaderFiles>"
              "<blendParams>" + Link(blendId, "BlendParameters") + "</blendParams>"
              "<rendererFlags><v>IBL</v></rendererFlags></kelvane>",
          fx, KETYPE_Effect);
    Write("Red.keMaterial",
          "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") +
              "</effect><uniforms><p><key>gain</key><val type=\"float\">2</val></p></uniforms></kelvane>",
          red, KETYPE_Material);
    ASSERT_NE(Scan(), nullptr);
    material = GetMaterialAsset(red);
    ASSERT_TRUE(material);
    ASSERT_NE(material->GetEffect(), nullptr);
    // The shaders made ready, as a frame's service step does.
    ASSERT_TRUE(material->GetEffect()->GetShaderAsset(ShaderType::Vertex).IsValid());
    ASSERT_TRUE(material->GetEffect()->GetShaderAsset(ShaderType::Fragment).IsValid());
    mBackend->ServiceResources();

    const std::vector<VertexStreamLayoutEntry> positions{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec3), 0, 0}};
    const std::vector<uint8_t> bytes(36 * 12, 0);
    // Returns the index of the new stream, 0 for the first. Its 36 * 12 = 432 bytes at a stride of
    // 12 give the 36 vertices that UpdateVertexCount finds.
    ASSERT_EQ(cube.AddDataStream(bytes.size(), 12, 0, false, false, positions, "cube"), 0u);
    ASSERT_TRUE(cube.UpdateStreamRaw(0, 0, bytes.data(), bytes.size(), true));
    cube.UpdateVertexCount();
    ASSERT_EQ(cube.vertexCount, 36u);
  }
  void TearDown() override
  {
    // The fixture's share of the material goes before the base teardown disconnects the
    // pre-render.
    material.reset();
    // The pre-render and the configuration outlive the test. Resetting them here also covers a
    // test that an ASSERT ended halfway, before its own clean-up lines.
    pre().drawsSuppressed = false;
    pre().SetRenderTarget(nullptr);
    GlobalConfig::Get().Remove("Camera/VR/UserScale");
    test::ResourceAssetTest::TearDown(); // Disconnect destroys the draw state
    SetDrawCaptureService(nullptr);
  }

  static PreRender& pre() { return PreRender::Get(); }
  // Dereferences the draw state, so it must not be called after ReleaseResources, when
  // GetDrawState returns null.
  GraphicsPipelineStateObject& Pso() { return pre().GetDrawState()->pipeline; }
  // Hands out the loaded asset's own parameters, not a copy: a write through the reference changes
  // the blend state that the next bind sees.
  BlendParameters& Blend()
  {
    AssetPtr asset = Assets::Get().FindAssetById(blendId);
    return *asset->mResource.AsRef<BlendParameters>();
  }
  // Walks the operations in recorded order and follows each draw's index into the draw table,
  // skipping other kinds such as debug regions. The recording is not cleared between calls, so the
  // result grows during a test and holds the earlier draws too.
  std::vector<RecordedDraw> Draws()
  {
    const FrameRecording& f = pre().GetRecorder().GetFrameState().mRecording;
    std::vector<RecordedDraw> out;
    for (const RecordedOperation& op : f.mOperations)
      if (op.kind == RecordedOperationKind::Draw) out.push_back(f.mDraws[op.tableIndex]);
    return out;
  }
  // The pipeline handle a recorded draw names.
  ResourceHandle PipelineOf(const RecordedDraw& d)
  {
    // A recorded draw holds a key into the frame's asset table, not the pipeline itself. An
    // unknown key yields an empty handle.
    const FrameAsset* a = pre().GetRecorder().GetFrameState().mRecording.mAssets.Find(d.pipeline);
    return a ? a->handles[uint32_t(FrameAssetClass::Pipeline)] : ResourceHandle();
  }
  // Binds without drawing and returns the pipeline's id, or 0 if none was given. Tests can thus
  // compare pipelines by number without adding to the recorded draws.
  uint64_t Bound(VertexBuffer& vb)
  {
    const ResourceHandle* pipeline = nullptr;
    EXPECT_TRUE(pre().BindMaterial(vb, material.get(), TMatrix4<float>(), pipeline));
    return pipeline ? pipeline->GetId() : 0;
  }

  std::unique_ptr<test::FixedLayoutOwner> owner;
  std::shared_ptr<Material> material;
  VertexBuffer cube{"cube"};
  Guid blendId;
};

// The value's offset leads into the draw's packed payload. The bytes are copied out because a
// float there need not be aligned, and at() throws on an index past the recorded values.
float FloatAt(const RecordedDraw& d, size_t value)
{
  float f = 0.0f;
  std::memcpy(&f, d.payload.data() + d.values.at(value).offset, 4);
  return f;
}

TEST_F(DrawRecordingTest, DrawRecordsPipelineStreamsRangeAndConstants)
{
  // Set before the first draw so that it is part of the captured frame; without a setting the
  // value would be 1.0.
  GlobalConfig::Get().Set("Camera/VR/UserScale", 1.5f, KETYPE_float);
  // No index stream and 36 vertices: one range of 36 elements.
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  const std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 1u);
  const RecordedDraw& d = draws[0];
  EXPECT_TRUE(d.pipeline.IsValid());
  ASSERT_EQ(d.rangeCount, 1u);
  EXPECT_EQ(d.ranges[0].first, 0u);
  EXPECT_EQ(d.ranges[0].count, 36u);
  ASSERT_EQ(d.streamCount, 1u);
  EXPECT_EQ(d.vertexStreams[0].stride, 12u);
  EXPECT_EQ(d.vertexStreams[0].attributeCount, 1u);
  EXPECT_EQ(d.vertexStreams[0].attributes[0].semantic, VertexSemantic::Position0);
  EXPECT_EQ(d.vertexStreams[0].attributes[0].format, GfxVertexComponentFormat::FloatVec3);
  EXPECT_FALSE(d.indexStream.buffer.IsValid());
  // The built-in uniform from the captured frame, the other from the bound material.
  ASSERT_EQ(d.values.size(), 2u);
  EXPECT_EQ(FloatAt(d, 0), 1.5f);
  EXPECT_EQ(FloatAt(d, 1), 2.0f);
  EXPECT_EQ(Pso().GetCacheSize(), 1u);
  EXPECT_EQ(Pso().GetDesc().shaders[0], material->GetEffect()->GetShaderAsset(ShaderType::Vertex).GetId());

  // Given ranges go through as they are.
  const render::DrawRange ranges[2] = {{0, 6, 0, 0, 0}, {12, 24, 0, 0, 0}};
  ASSERT_TRUE(pre().DrawRange(cube, material.get(), ranges, 2, nullptr, false));
  ASSERT_TRUE(pre().Draw(cube, material.get(), ranges[1], TMatrix4<float>()));
  const std::vector<RecordedDraw> more = Draws();
  // One recorded draw can carry several ranges: the call with two ranges adds one draw and the
  // single Draw adds another, so 1 becomes 3.
  ASSERT_EQ(more.size(), 3u);
  ASSERT_EQ(more[1].rangeCount, 2u);
  EXPECT_EQ(more[1].ranges[1].first, 12u);
  ASSERT_EQ(more[2].rangeCount, 1u);
  EXPECT_EQ(more[2].ranges[0].count, 24u);
  // Ranges are not part of a pipeline's description, so three draws still share one cache entry.
  EXPECT_EQ(Pso().GetCacheSize(), 1u);

  // With an index stream the whole-buffer range is its element count, and the stream goes along.
  ASSERT_TRUE(cube.AddIndexStream(24 * 4, 4, uint32_t(GfxVertexComponentFormat::UInt32), 0, "indices"));
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  const std::vector<RecordedDraw> indexed = Draws();
  ASSERT_EQ(indexed.size(), 4u);
  // The index stream holds 24 * 4 bytes at stride 4, so 24 indices now replace the 36 vertices as
  // the count of the whole buffer.
  EXPECT_EQ(indexed[3].ranges[0].count, 24u);
  EXPECT_TRUE(indexed[3].indexStream.buffer.IsValid());
  EXPECT_EQ(indexed[3].indexStream.stride, 4u);
  EXPECT_EQ(indexed[3].streamCount, 1u);
}

// The voxel renderer's draws count in the frame's capture statistics, colour or depth by
// their pipeline's flags (bit 3: colour writes); other draws and refused draws do not.
TEST_F(DrawRecordingTest, VoxelDrawsCountInTheCaptureStatistics)
{
  const render::DrawRange ranges[2] = {{0, 6, 0, 0, 0}, {12, 24, 0, 2, 0}};
  // The final true marks a voxel draw, here and in DrawRange below. The first draw has colour
  // writes, so it is the one counted as colour.
  ASSERT_TRUE(pre().DrawWithMaterial(cube, material.get(), ranges, 2, TMatrix4<float>(), true));
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>())); // not a voxel draw
  EXPECT_FALSE(pre().DrawWithMaterial(cube, nullptr, ranges, 2, TMatrix4<float>(), true));
  // The same pipeline, its layout now without colour writes: a shadow pass's draw.
  std::const_pointer_cast<PipelineLayout>(owner->layout)->flags = 0;
  ASSERT_TRUE(pre().DrawRange(cube, material.get(), &ranges[1], 1, nullptr, true));
  ASSERT_EQ(Draws().size(), 3u);
  const CaptureStatistics& s = pre().GetRecorder().GetFrameState().mRecording.mStatistics;
  // Three draws were recorded, but two were marked as voxel draws: 2 packets with 2 + 1 = 3
  // ranges. The refused call adds to neither number.
  EXPECT_EQ(s.packets, 2u);
  EXPECT_EQ(s.orderedRanges, 3u);
  EXPECT_EQ(s.colour, 1u);
  EXPECT_EQ(s.depth, 1u);
  EXPECT_EQ(s.instanced, 1u); // the shadow draw's range has two instances
  // Each voxel draw's plain constants (two floats) are its owned bytes.
  EXPECT_EQ(s.ownedBytes, 2u * 8u);
}

// Runs the entry points that need a bound material against three causes of refusal: no material, a
// material without an effect, and suppressed draws. A refusal must leave the pipeline pointer null
// and add neither a draw nor a cache entry, so a caller can go on as if the call had not been
// made.
TEST_F(DrawRecordingTest, RefusedBindingsRecordNothing)
{
  Material noEffect; // its link names no effect
  const render::DrawRange range{0, 36, 0, 0, 0};
  struct Case
  {
    const char* name;
    Material* material;
    bool suppressed;
  } cases[] = {{"null material", nullptr, false}, {"no effect", &noEffect, false}, {"suppressed", nullptr, true}};
  for (Case& c : cases) {
    // The suppressed case swaps in the fixture's working material, which leaves the flag as the
    // only cause of the refusal.
    Material* m = c.suppressed ? material.get() : c.material;
    pre().drawsSuppressed = c.suppressed;
    const ResourceHandle* pipeline = nullptr;
    EXPECT_FALSE(pre().BindMaterial(cube, m, TMatrix4<float>(), pipeline)) << c.name;
    EXPECT_EQ(pipeline, nullptr) << c.name;
    EXPECT_FALSE(pre().DrawVertexBuffer(cube, m, TMatrix4<float>())) << c.name;
    EXPECT_FALSE(pre().Draw(cube, m, range, TMatrix4<float>())) << c.name;
    EXPECT_FALSE(pre().DrawWithMaterial(cube, m, &range, 1, TMatrix4<float>(), true)) << c.name;
    EXPECT_FALSE(pre().DrawRange(cube, m, &range, 1, nullptr, false)) << c.name;
    EXPECT_EQ(pre().GetMaterialPipelineState(&cube, m), 0u) << c.name;
    RangeConstantSet set;
    EXPECT_FALSE(pre().RecordObjectConstants(cube, m, TMatrix4<float>(), set, nullptr)) << c.name;
  }
  // Lifted before the next check, so that the missing vertex buffer alone explains its 0.
  pre().drawsSuppressed = false;
  EXPECT_EQ(pre().GetMaterialPipelineState(nullptr, material.get()), 0u);
  EXPECT_TRUE(Draws().empty());
  EXPECT_EQ(Pso().GetCacheSize(), 0u);

  // Without a draw state every draw refuses.
  pre().ReleaseResources();
  EXPECT_EQ(pre().GetDrawState(), nullptr);
  EXPECT_FALSE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  EXPECT_EQ(pre().ReleaseRenderTargetPipelines(pre().GetCurrentTarget()), 0u);
  EXPECT_TRUE(Draws().empty());
}

// Without the override the geometry decides: faceCulling 1 gives Back and 0 gives None, and the
// effect's mode is ignored. The first case shows it, where mode 1 would mean Front but Back is
// expected. With the override the effect's mode decides (0 None, 1 Front, 3 FrontAndBack) and
// faceCulling is ignored.
TEST_F(DrawRecordingTest, CullModeFollowsTheGeometryUnlessTheEffectOverrides)
{
  struct Case
  {
    uint8_t faceCulling;
    bool overrides;
    uint32_t effectMode;
    CullMode expected;
  } cases[] = {
      {1, false, 1, CullMode::Back},  {0, false, 1, CullMode::None},         {1, true, 1, CullMode::Front},
      {0, true, 3, CullMode::FrontAndBack}, {1, true, 0, CullMode::None},
  };
  Effect* effect = material->GetEffect();
  for (const Case& c : cases) {
    cube.faceCulling = c.faceCulling;
    effect->mOverrideGeometryCullMode = c.overrides;
    effect->mCullMode = c.effectMode;
    Bound(cube);
    EXPECT_EQ(Pso().GetDesc().rasterizer.cullMode, c.expected) << int(c.faceCulling) << c.overrides;
  }
  effect->mOverrideGeometryCullMode = false;
}

// Binding logs nothing, whatever the effect's attachmentMask and the target: an effect
// that names no colour attachment binds quietly, frame after frame, with its mask.
TEST_F(DrawRecordingTest, BindingLogsNothingWhateverTheAttachmentMask)
{
  Effect* effect = material->GetEffect();
  RenderTargetInfo depthOnly;
  depthOnly.attachmentMask = uint64_t(RTAttachmentFlags::Depth);
  struct Case
  {
    const char* name;
    uint64_t effectMask;
    const RenderTargetInfo* target; // null: the default target, which has colour
  } cases[] = {
      {"no attachmentMask", 0, nullptr},
      {"depth only", uint64_t(RTAttachmentFlags::Depth), nullptr},
      {"colour 1", uint64_t(RTAttachmentFlags::Color1), nullptr},
      {"depth-only target", 0, &depthOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    effect->mAttachmentMaskBits = c.effectMask;
    pre().SetRenderTarget(c.target);
    // Created after the target is set, so it catches the output of the binds alone. Three binds
    // per case would also reveal a message that appears only on a later frame.
    ke::test::LogCapture log;
    for (int frame = 0; frame < 3; ++frame) {
      const ResourceHandle* pipeline = nullptr;
      // The result is left unchecked, as the cases differ in whether mask and target fit. What
      // counts is that the description keeps the effect's own mask and does not take over the
      // target's.
      pre().BindMaterial(cube, material.get(), TMatrix4<float>(), pipeline);
      EXPECT_EQ(Pso().GetDesc().attachmentMask, c.effectMask);
    }
    EXPECT_EQ(log.Texts(), std::vector<std::string>{});
  }
  // depthOnly is a local whose address was handed to the pre-render, so the default target is put
  // back before the function ends.
  pre().SetRenderTarget(nullptr);
}

// The cache is keyed by the pipeline's description. Going from state A to B and back to A must
// return A's first id with two entries in the cache, not build a third pipeline.
TEST_F(DrawRecordingTest, ABlendFactorChangeIsASecondCacheEntryAndTheFirstIsReused)
{
  const uint64_t first = Bound(cube);
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(Pso().IsDirty());
  EXPECT_EQ(Bound(cube), first); // unchanged state: no lookup at all
  EXPECT_FALSE(Pso().IsDirty());

  Blend().srcColorBlendFactor = BlendFactor(1);
  const uint64_t second = Bound(cube);
  EXPECT_NE(second, first);
  EXPECT_EQ(Pso().GetCacheSize(), 2u);

  // The blend file sets only blendEnable, so the factor started at its default. Restoring that
  // default makes the description equal to the first one again.
  Blend().srcColorBlendFactor = DefaultBlendParameters().srcColorBlendFactor;
  EXPECT_EQ(Bound(cube), first);
  EXPECT_EQ(Pso().GetCacheSize(), 2u);
  EXPECT_EQ(pre().GetMaterialPipelineState(&cube, material.get()), 1u); // being created
  mBackend->ServiceResources();
  // The state is 0 when the binding is refused, 1 while the pipeline is pending and 2 once it is
  // ready. On this backend ServiceResources is the step that moves it from 1 to 2.
  EXPECT_EQ(pre().GetMaterialPipelineState(&cube, material.get()), 2u);
}

TEST_F(DrawRecordingTest, ADrawKeepsItsVariantWhileTheNewVariantsPipelineIsBeingMade)
{
  const uint64_t drawn = Bound(cube);
  // The first variant has to be ready and drawn before the flag changes; otherwise there would be
  // nothing to fall back on.
  mBackend->ServiceResources();
  ASSERT_EQ(pre().GetMaterialPipelineState(&cube, material.get()), 2u);
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));

  // The renderer's state brings in a new variant of the effect: its shaders and pipeline are
  // still being made, so the frame draws with the variant it had.
  const uint64_t ibl = uint64_t(RendererStateFlags::IBL);
  // A scope guard: the state flag lives in the process-wide pre-render, and a failing ASSERT
  // returns early, past the explicit clear further down. Clearing the flag twice does no harm.
  struct Flags
  {
    uint64_t flag;
    ~Flags() { PreRender::Get().ClearStateFlags(flag); }
  } restore{ibl};
  pre().SetStateFlags(ibl);
  // Counted before the draw because the draw itself requests the new variant. The count rises by
  // one even though that draw still uses the old pipeline.
  const size_t variants = material->GetEffect()->GetCompiledVariantCount();
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  EXPECT_EQ(material->GetEffect()->GetCompiledVariantCount(), variants + 1);
  std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(PipelineOf(draws[1]).GetId(), drawn) << "the pending variant's draw would be left out";

  // Once made, the new variant draws.
  mBackend->ServiceResources();
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  draws = Draws();
  ASSERT_EQ(draws.size(), 3u);
  const ResourceHandle made = PipelineOf(draws[2]);
  ASSERT_TRUE(made.IsValid());
  EXPECT_NE(made.GetId(), drawn);
  EXPECT_EQ(made.GetOwner()->GetState(made.GetId()), 2u);
  EXPECT_EQ(Pso().GetDesc().shaders[0], material->GetEffect()->GetShaderAsset(ShaderType::Vertex).GetId());

  // Back to the first state: its variant is there and ready.
  pre().ClearStateFlags(ibl);
  // No ServiceResources call comes first: the original pipeline is still cached and ready, so
  // switching back takes effect in the very next draw.
  ASSERT_TRUE(pre().DrawVertexBuffer(cube, material.get(), TMatrix4<float>()));
  EXPECT_EQ(PipelineOf(Draws().back()).GetId(), drawn);
}

// The cache counts tell the story: 1 entry for the default target plus 3 blend factors on the new
// target make 4. Releasing the target's pipelines removes those 3 and leaves 1, the next bind
// builds one again for 2, and the resize drops that one, back to 1.
TEST_F(DrawRecordingTest, ReleasingATargetsPipelinesDropsOnlyThoseAndTheNextDrawMakesANewOne)
{
  const uint64_t defaultPipeline = Bound(cube); // into the default target: stays
  auto colour =
      pre().CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 64, 32, 1, 1, 1, 0x10, "c");
  mBackend->ServiceResources();
  RenderTargetSize size{64, 32, 0, 8};
  RenderTargetInfo target = pre().CreateRenderTargetFromAttachments(size, {colour}, "target");
  mBackend->ServiceResources();
  ASSERT_TRUE(target.handle.IsValid());
  pre().SetRenderTarget(&target);

  std::vector<uint64_t> built;
  for (uint32_t factor : {1u, 2u, 3u}) {
    Blend().srcColorBlendFactor = BlendFactor(factor);
    built.push_back(Bound(cube));
  }
  EXPECT_EQ(Pso().GetCacheSize(), 4u);

  EXPECT_EQ(pre().ReleaseRenderTargetPipelines(target.handle), 3u);
  EXPECT_EQ(Pso().GetCacheSize(), 1u);
  // The pipeline bound last was among those dropped. An unchanged description normally skips the
  // lookup, so without the dirty mark the next bind would hand back the released pipeline.
  EXPECT_TRUE(Pso().IsDirty());
  const uint64_t again = Bound(cube); // the same description, built anew
  EXPECT_NE(again, 0u);
  EXPECT_EQ(Pso().GetCacheSize(), 2u);
  // An empty handle matches no target, so nothing is dropped, not even the default target's
  // pipeline.
  EXPECT_EQ(pre().ReleaseRenderTargetPipelines(ResourceHandle()), 0u);

  // A resize drops the old target's pipelines before the target is replaced.
  ASSERT_TRUE(pre().ResizeRenderTarget(target, 128, 64));
  EXPECT_EQ(Pso().GetCacheSize(), 1u);
  pre().SetRenderTarget(nullptr);
  // Both the target and the blend factor must be back at their defaults for the description to
  // match the first entry, which survived the release and the resize.
  Blend().srcColorBlendFactor = DefaultBlendParameters().srcColorBlendFactor;
  EXPECT_EQ(Bound(cube), defaultPipeline);
}

TEST_F(DrawRecordingTest, ViewUniformsRefuseTooManyViewsOrAViewPastTheList)
{
  RenderFrameInput in;
  // Pushed on top of the fixture's own view list. The innermost list is the one read, and the pop
  // at the end brings the old one back unchanged.
  pre().viewStack.push_back(std::vector<studio::ViewRecord>(9));
  EXPECT_FALSE(pre().FillViewUniforms(in));
  // Each step mends the previous cause before adding the next, so each refusal has a single
  // reason: nine views, then index 3 in a list of three, then nine light matrices. Index 2 with
  // two matrices is accepted.
  pre().viewStack.back().resize(3);
  pre().currentView = 3;
  EXPECT_FALSE(pre().FillViewUniforms(in));
  pre().currentView = 2;
  pre().scenePassState.lightMatrices.resize(9);
  EXPECT_FALSE(pre().FillViewUniforms(in));
  pre().scenePassState.lightMatrices.resize(2);
  pre().viewStack.back()[2].viewportWidth = 640;
  pre().scenePassState.lightPosition = {1.0f, 2.0f, 3.0f};
  pre().scenePassState.sceneUniforms.brightness = 0.25f;
  pre().frameNumber = 77;
  ASSERT_TRUE(pre().FillViewUniforms(in));
  EXPECT_EQ(in.viewCount, 3u);
  EXPECT_EQ(in.currentView, 2u);
  EXPECT_EQ(in.views[2].viewportWidth, 640);
  EXPECT_EQ(in.lightMatrixCount, 2u);
  EXPECT_EQ(in.lightPosition.y, 2.0f);
  EXPECT_EQ(in.sceneUniforms.brightness, 0.25f);
  EXPECT_EQ(in.frameNumber, 77u);
  EXPECT_EQ(in.userScale, 1.0f); // no setting

  struct Case
  {
    KEAny value;
    float expected;
  };
  KEAny f, d, text;
  f.Set(1.5f, KETYPE_float);
  d.Set(1.5, KETYPE_double);
  text.Set(std::string("1.5"), KETYPE_string);
  // The setting is read by its stored type. A float or a double of 1.5 is taken, while the text
  // "1.5" is not parsed and falls back to 1.0.
  for (const auto& [value, expected] : {Case{f, 1.5f}, Case{d, 1.5f}, Case{text, 1.0f}}) {
    GlobalConfig::Get().SetValue("Camera/VR/UserScale", value);
    ASSERT_TRUE(pre().FillViewUniforms(in));
    EXPECT_EQ(in.userScale, expected) << value.GetType();
  }
  GlobalConfig::Get().Set("Camera/VR/UserScale", 2.0f, KETYPE_float);
  ASSERT_TRUE(pre().FillViewUniforms(in));
  EXPECT_EQ(in.userScale, 2.0f);
  GlobalConfig::Get().Remove("Camera/VR/UserScale");
  ASSERT_TRUE(pre().FillViewUniforms(in));
  EXPECT_EQ(in.userScale, 1.0f) << "a removed setting reads as its default again";

  pre().viewStack.pop_back();
  pre().currentView = 0;
  // These fields belong to the process-wide pre-render, so they go back to their initial values
  // for the next test.
  pre().scenePassState = ScenePassState{};
  pre().frameNumber = 0;
}

TEST_F(DrawRecordingTest, ObjectConstantPathsCaptureThroughTheBoundPipeline)
{
  const std::string names[1] = {"gain"};
  const float gain = 4.0f;
  // Holds the address of gain and its size of 4 bytes, so gain has to outlive each call that uses
  // inputs.
  const DirectConstantValue values[1] = {{&gain, 4}};
  const DirectConstantValues direct{names, values, 1, 0};
  DirectValueMapCache cache;
  const ObjectConstantInputs inputs{&direct, &cache};
  ObjectConstantBatch batch;
  // The batch takes the buffer and the material once. RecordBatchedObjectConstants afterwards
  // needs only the batch, a transform and the inputs, so several objects can share one binding.
  ASSERT_TRUE(pre().RecordObjectConstantBatch(cube, material.get(), TMatrix4<float>(), inputs, batch));
  EXPECT_TRUE(batch.valid);
  RangeConstantSet set;
  EXPECT_TRUE(pre().RecordBatchedObjectConstants(batch, TMatrix4<float>(), inputs, set));
  EXPECT_TRUE(pre().RecordObjectConstants(cube, material.get(), TMatrix4<float>(), set, nullptr));

  // An empty batch, suppressed draws or no draw state refuse.
  ObjectConstantBatch empty;
  EXPECT_FALSE(pre().RecordBatchedObjectConstants(empty, TMatrix4<float>(), inputs, set));
  pre().drawsSuppressed = true;
  EXPECT_FALSE(pre().RecordBatchedObjectConstants(batch, TMatrix4<float>(), inputs, set));
  // Comes after the check above on purpose: a failed recording clears the batch's valid flag, even
  // if it was valid before, so stale contents cannot be used by mistake. Before that, suppression
  // was the only reason to refuse.
  EXPECT_FALSE(pre().RecordObjectConstantBatch(cube, material.get(), TMatrix4<float>(), inputs, batch));
  EXPECT_FALSE(batch.valid);
  pre().drawsSuppressed = false;
  EXPECT_TRUE(Draws().empty());
}

TEST_F(DrawRecordingTest, BuiltinTexturesComeFromTheProcessEnvironmentLighting)
{
  PreRenderConstantScene& scene = pre().GetDrawState()->scene;
  TextureBindingValue value{};
  // Removes an instance that an earlier test may have left, so the first lookup really runs
  // without one.
  EnvironmentLighting::DestroyInstance();
  EXPECT_FALSE(scene.GetBuiltinTexture(BuiltinTextureSlot::BrdfLut, value));
  EnvironmentLighting* lighting =
      EnvironmentLighting::CreateInstance(mBackend->DeviceKind(), &pre(), &ShaderFileLoader::Get());
  ASSERT_EQ(EnvironmentLighting::GetInstance(), lighting);
  // Not baked yet, no sky box: nothing is bound.
  EXPECT_FALSE(scene.GetBuiltinTexture(BuiltinTextureSlot::BrdfLut, value));
  EXPECT_FALSE(scene.GetBuiltinTexture(BuiltinTextureSlot::IrradianceMap, value));
  EXPECT_FALSE(scene.GetBuiltinTexture(BuiltinTextureSlot::PrefilterMap, value));
  // The instance is process-wide and was created with this test's pre-render set-up, so it must
  // not live on into the next test.
  EnvironmentLighting::DestroyInstance();
  EXPECT_EQ(EnvironmentLighting::GetInstance(), nullptr);
}

// The smallest drawable object: it only hands over a buffer that it does not own. With the default
// null, Render has nothing to draw.
class Cube : public studio::SceneRenderObject
{
public:
  VertexBuffer* GetVertexBuffer() override { return buffer; }
  VertexBuffer* buffer = nullptr;
};

TEST_F(DrawRecordingTest, RenderObjectsDrawThroughThePreRenderWithTheirViewsViewport)
{
  ASSERT_EQ(GetSceneDrawPath(), &DefaultSceneDrawPath());
  // Edits view 0 of the innermost list, the current view, whose viewport Render copies into the
  // object and sets before the draw.
  pre().viewStack.back()[0].viewportX = 16;
  pre().viewStack.back()[0].viewportY = 8;
  pre().viewStack.back()[0].viewportWidth = 320;
  pre().viewStack.back()[0].viewportHeight = 200;
  Cube object;
  object.buffer = &cube;
  object.material = material;
  object.transform = TMatrix4<float>::Translation({1.0f, 2.0f, 3.0f});
  ASSERT_TRUE(object.Render());
  const std::vector<RecordedDraw> draws = Draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].ranges[0].count, 36u);
  EXPECT_EQ(draws[0].viewport.x, 16);
  EXPECT_EQ(draws[0].viewport.y, 8);
  EXPECT_EQ(draws[0].viewport.width, 320);
  EXPECT_EQ(draws[0].viewport.height, 200);
  EXPECT_FALSE(object.UseViewViewport(1));
  pre().viewStack.back()[0] = studio::ViewRecord{};
}

TEST_F(DrawRecordingTest, RenderObjectsWithoutBufferOrDisabledRecordNothingAndCountIndices)
{
  // Counts operations and not just draws, because an opened and closed debug region would also be
  // recorded. An unchanged count shows that Render returned before BeginDebugRegion.
  const size_t before = pre().GetRecorder().GetFrameState().mRecording.mOperations.size();
  Cube empty; // no vertex buffer: no debug region either
  EXPECT_TRUE(empty.Render());
  Cube disabled;
  disabled.buffer = &cube;
  disabled.enabled = 0;
  EXPECT_TRUE(disabled.Render());
  EXPECT_EQ(pre().GetRecorder().GetFrameState().mRecording.mOperations.size(), before);

  // No material: the pre-render decides, and the object still reports its draw done.
  Cube plain;
  plain.buffer = &cube;
  // Render ignores the result of the path's Draw, so it returns true even though the pre-render
  // refuses a null material.
  EXPECT_TRUE(plain.Render());
  DrawRange range;
  EXPECT_EQ(plain.FillDrawArgs(cube, range), 36u);
  ASSERT_TRUE(cube.AddIndexStream(24 * 4, 4, uint32_t(GfxVertexComponentFormat::UInt32), 0, "indices"));
  EXPECT_EQ(plain.FillDrawArgs(cube, range), 24u);
  EXPECT_EQ(range.count, 24u);
}

TEST(SceneRenderObject, NameAndMaterialAreTakenOverAndSized)
{
  class Named : public studio::SceneRenderObject
  {
  public:
    using SceneRenderObject::SceneRenderObject;
    VertexBuffer* GetVertexBuffer() override { return nullptr; }
  };
  // Forty characters do not fit the small-string buffers of the common standard libraries, so the
  // name has heap storage and its capacity is a real part of the reported size.
  std::string name(40, 'n');
  auto material = std::make_shared<Material>();
  Named object(std::move(name), std::move(material));
  EXPECT_TRUE(name.empty());
  EXPECT_FALSE(material);
  EXPECT_EQ(object.name, std::string(40, 'n'));
  ASSERT_TRUE(object.material);
  // A count of 1 proves that the pointer was moved all the way into the object; a copy left
  // anywhere on the way would make it 2.
  EXPECT_EQ(object.material.use_count(), 1);
  EXPECT_EQ(object.enabled, 1);
  EXPECT_EQ(object.viewport.width, 0);
  EXPECT_EQ(object.flag, 0);
  EXPECT_EQ(object.GetSizeInBytes(), sizeof(studio::SceneRenderObject) + object.name.capacity());
}

} // namespace
} // namespace ke::render
