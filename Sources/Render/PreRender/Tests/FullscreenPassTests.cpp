// Fullscreen pass descriptions (every kind passes the backends' invariants, the cases the
// kinds share and differ in), the pipeline description built from them, and the built-in
// pass records: pending builds, promotion, rebuilds, failures and the source limits.
#include "Render/PreRender/FullscreenDescription.h"
#include "Render/PreRender/PreRender.h"

#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Common/ViewConstants.h"
#include "Render/Backend/Null/BackendNull.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <variant>

namespace ke::render {
namespace {

// Checks fullscreen pass descriptions, the pipeline descriptions built from them, and the building
// and recording of passes, without a real GPU. Description tests take a fresh copy from Kind(),
// which they may edit before comparing or validating it. Fixture tests connect a PreRender to
// GpuListener, which logs accepted pipeline descriptions and issues handles. A test then scripts
// the state of such a handle (1 building, 2 ready, 3 failed) and asks for the same pass again,
// because a state change is taken up by a later request. PassRecording adds an open frame and a
// target, so that recorded passes can be read back.
FullscreenDescription Kind(uint32_t kind)
{
  FullscreenDescription d;
  return GetFullscreenDescription(d, kind);
}

// Reads up to the first zero, so the array must hold a terminated name.
std::string Name(const std::array<char, kFullscreenNameSize>& name) { return name.data(); }
// True when both 32-bit halves are non-zero: 0x0000000500000001 passes, 0x0000000500000000 does
// not.
bool HalvesOf(uint64_t ref) { return (ref & 0xFFFFFFFFu) != 0 && (ref >> 32) != 0; }

TEST(FullscreenDescription, EveryKindHoldsTheInvariants)
{
  // The range takes in 0 and 21, which both give the default description, so the fallback has to
  // be valid as well.
  for (uint32_t kind = 0; kind <= 21; ++kind) {
    const char* reason = "";
    EXPECT_TRUE(ValidateFullscreenDescription(Kind(kind), &reason)) << "kind " << kind << ": " << reason;
  }
}

TEST(FullscreenDescription, SharedAndDistinctKinds)
{
  const FullscreenDescription def = Kind(0);
  // A number without a description of its own, such as 1000, falls back to the default one, which
  // is also that of kind 1. Callers never get an empty description for a bad kind.
  for (uint32_t kind : {1u, 21u, 1000u}) EXPECT_EQ(Kind(kind), def) << kind;
  EXPECT_EQ(def.model, 1u);
  EXPECT_EQ(def.textureCount, 1u);
  EXPECT_EQ(Name(def.constants.texture0Name), "c_framebuffer");
  EXPECT_EQ(Name(def.constants.entries[0].name), "c_brith_cont");

  const FullscreenDescription fog = Kind(8);
  EXPECT_EQ(fog.constants.floatSlotCount, 63u);
  EXPECT_EQ(fog.constants.intSlotCount, 1u);
  EXPECT_EQ(Name(fog.constants.entries[0].name), "apply_ssao");
  EXPECT_EQ(fog.constants.entries[0].kind, kFullscreenConstantBool);
  // Slots count from the start of a constant's own area. This bool lies in the integer area and
  // the matrix after it in the float area, so both can have slot 0 without overlapping.
  EXPECT_EQ(fog.constants.entries[0].slot, 0u);
  EXPECT_EQ(Name(fog.constants.entries[1].name), "h_viewProjPerspInv");
  EXPECT_EQ(fog.constants.entries[1].slot, 0u);
  EXPECT_EQ(Name(fog.constants.entries[8].name), "h_user");
  EXPECT_EQ(fog.constants.entries[8].optional, 1u);

  FullscreenDescription sky = Kind(18);
  EXPECT_EQ(sky.textureCount, 4u);
  EXPECT_EQ(Name(sky.textures1to3[2].name), "c_skyCube");
  EXPECT_EQ(sky.textures1to3[2].type, kFullscreenTextureCube);
  // Kind 18 is kind 8 plus a cube texture. Texture 0 is stored apart, so the fourth texture is
  // entry 2 here; clearing it and lowering the count from 4 to 3 must give kind 8 exactly.
  sky.textures1to3[2] = FullscreenTexture{};
  sky.textureCount = 3;
  EXPECT_EQ(sky, fog);

  for (uint32_t kind : {11u, 17u}) {
    // Kinds without textures still carry a name for texture 0, so the count tells whether there is
    // one, not the name.
    EXPECT_EQ(Kind(kind).textureCount, 0u);
    EXPECT_EQ(Name(Kind(kind).constants.texture0Name), "unused");
  }

  FullscreenDescription nearest = Kind(13);
  const FullscreenDescription linear = Kind(14);
  EXPECT_EQ(nearest.texture0Sampler.filtering, TextureFiltering::None);
  EXPECT_EQ(linear.texture0Sampler.filtering, TextureFiltering::Linear);
  EXPECT_EQ(nearest.vertexFormat, 6u);
  EXPECT_EQ(nearest.constants.constantCount, 8u);
  EXPECT_EQ(nearest.constants.floatSlotCount, 104u);
  EXPECT_EQ(Name(nearest.constants.entries[7].name), "effectTime");
  // With the filter evened out the two must be equal, which proves that kinds 13 and 14 differ in
  // nothing else.
  nearest.texture0Sampler.filtering = TextureFiltering::Linear;
  EXPECT_EQ(nearest, linear);

  const FullscreenDescription ssao = Kind(6);
  EXPECT_EQ(ssao.textures1to3[0].sampler.wrappingModeS, TextureWrap::Repeat);
  EXPECT_EQ(ssao.texture0Type, kFullscreenTextureDepth);
  EXPECT_EQ(Kind(11).stencilReference, 255u);
  EXPECT_EQ(Kind(12).blend, 1u);
}

TEST(FullscreenDescription, BrokenDescriptionsAreRefused)
{
  using Break = std::function<void(FullscreenDescription&)>;
  // Every entry makes one edit to a description that is valid before it, so a refusal can come
  // from that edit alone.
  const std::vector<std::pair<const char*, Break>> cases = {
      {"model 1 with two textures", [](FullscreenDescription& d) { d.textureCount = 2; }},
      {"gap in the float area", [](FullscreenDescription& d) { d.constants.floatSlotCount = 3; }},
      {"constant past its area", [](FullscreenDescription& d) { d.constants.entries[0].slot = 1; }},
      {"constant named like texture 0",
       [](FullscreenDescription& d) { std::strcpy(d.constants.entries[0].name.data(), "c_framebuffer"); }},
      {"filtered depth texture", [](FullscreenDescription& d) { d.texture0Type = kFullscreenTextureDepth; }},
      {"anisotropy", [](FullscreenDescription& d) { d.texture0Sampler.maxAnisotropy = 2.0f; }},
      {"array count without compare", [](FullscreenDescription& d) { d.texture0Count = 2; }},
      {"unterminated name", [](FullscreenDescription& d) { d.constants.texture0Name.fill('x'); }},
      {"matrix of 4", [](FullscreenDescription& d) { d.constants.entries[0].kind = kFullscreenConstantMatrix; }},
      {"kind 4", [](FullscreenDescription& d) { d.constants.entries[0].kind = 4; }},
      {"13 constants", [](FullscreenDescription& d) { d.constants.constantCount = 13; }},
  };
  for (const auto& [name, breakIt] : cases) {
    // A new copy for each case keeps the edits from adding up.
    FullscreenDescription d = Kind(1);
    breakIt(d);
    EXPECT_FALSE(ValidateFullscreenDescription(d)) << name;
  }
  // An overlap needs several constants, hence kind 3. The vec2 at slot 0 fills slots 0 and 1, so a
  // constant moved to slot 1 collides with it.
  FullscreenDescription twice = Kind(3);
  twice.constants.entries[2].slot = 1; // overlaps the vec2 at 0
  EXPECT_FALSE(ValidateFullscreenDescription(twice));
}

TEST(FullscreenDescription, VertexFormats)
{
  // The array is reused by the calls below, so entries are read only below the count that the
  // latest call returned.
  std::array<PipelineVertexAttribute, kFullscreenMaxVertexAttributes> a{};
  EXPECT_EQ(GetFullscreenVertexAttributes(6, a), 9u);
  EXPECT_EQ(a[8].semantic, VertexSemantic::Data4);
  EXPECT_EQ(a[8].offset, 40u);
  EXPECT_EQ(a[8].flag, 1u);
  // The last attribute starts at byte 40 and the stride is 44, which leaves it 4 bytes.
  EXPECT_EQ(FullscreenVertexStride(6), 44u);
  EXPECT_EQ(GetFullscreenVertexAttributes(2, a), 2u);
  EXPECT_EQ(a[1].semantic, VertexSemantic::TexCoord0);
  EXPECT_EQ(a[1].offset, 8u);
  // 7 is the first number past the known formats: it yields no attributes and a stride of 0.
  EXPECT_EQ(GetFullscreenVertexAttributes(7, a), 0u);
  EXPECT_EQ(FullscreenVertexStride(7), 0u);
  // Indexed by vertex format, so a changed layout must be matched here at the same position.
  const uint32_t strides[7] = {8, 20, 16, 16, 32, 20, 44};
  for (uint32_t f = 0; f < 7; ++f) EXPECT_EQ(FullscreenVertexStride(f), strides[f]);
}

TEST(FullscreenDescription, PipelineDescriptionFromTheSwitches)
{
  PipelineDesc mask;
  BuildFullscreenPipelineDesc(mask, Kind(11));
  // 12 is 8 for Color0 plus 4; the kind 13 pipeline below has the 8 alone.
  EXPECT_EQ(mask.attachmentMask, 12u);
  EXPECT_TRUE(mask.depthStencil.stencilTestEnable);
  EXPECT_FALSE(mask.depthStencil.depthTestEnable);
  EXPECT_FALSE(mask.depthStencil.depthWriteEnable);
  // Both faces must carry the same stencil state, so the result does not depend on the winding of
  // the triangles.
  for (const StencilParams* s : {&mask.depthStencil.frontBufferStencilParams, &mask.depthStencil.backBufferStencilParams}) {
    EXPECT_EQ(s->compareOp, CompareFunc::Equal);
    // The mask applies to the reference as well as to the stored value, so 255 is compared as 1. A
    // stored 3 passes (3 & 1 is 1), a stored 2 does not.
    EXPECT_EQ(s->compareMask, 1u);
    EXPECT_EQ(s->reference, 255u);
    EXPECT_EQ(s->failOp, StencilOp::Keep);
    EXPECT_EQ(s->depthFailOp, StencilOp::Keep);
  }
  // A write mask of 0 keeps the stencil buffer unchanged whatever the operations say.
  EXPECT_EQ(mask.depthStencil.frontBufferStencilParams.writeMask, 0u);
  EXPECT_FALSE(mask.blend.blendEnable);

  PipelineDesc ui;
  // Filled with three streams beforehand to show that the builder replaces what it finds instead
  // of appending to it.
  ui.vertexStreams.resize(3);
  BuildFullscreenPipelineDesc(ui, Kind(13));
  ASSERT_EQ(ui.vertexStreams.size(), 1u);
  EXPECT_EQ(ui.vertexStreams[0].stride, 44u);
  EXPECT_EQ(ui.vertexStreams[0].attributes.size(), 9u);
  EXPECT_TRUE(ui.blend.blendEnable);
  EXPECT_EQ(ui.rasterizer.cullMode, CullMode::Back);
  EXPECT_EQ(ui.rasterizer.frontFace, GfxFrontFaceWinding::CounterClockwise);
  EXPECT_EQ(ui.attachmentMask, 8u);

  FullscreenDescription front = Kind(5);
  // Both switches are set to the opposite of what kind 13 gave above (back faces,
  // counter-clockwise), so neither result can be a leftover default.
  front.cull = 1;
  front.winding = 1;
  PipelineDesc d;
  BuildFullscreenPipelineDesc(d, front);
  EXPECT_EQ(d.rasterizer.cullMode, CullMode::Front);
  EXPECT_EQ(d.rasterizer.frontFace, GfxFrontFaceWinding::Clockwise);

  // What the backend is handed: no depth test or write, the stencil only when enabled.
  const PipelineDescription backend = ToPipelineDescription(mask, {});
  EXPECT_EQ(backend.depthCompare, CompareFunc::Always);
  EXPECT_EQ(backend.depthWrite, 0u);
  EXPECT_EQ(backend.stencilFront.compareOp, CompareFunc::Equal);
  // Kind 13 does not enable the stencil, so the backend sees the compare function of a default
  // StencilParams.
  EXPECT_EQ(ToPipelineDescription(ui, {}).stencilFront.compareOp, StencilParams{}.compareOp);
}

// A handle table whose pipeline states the test scripts (1 building unless told).
class ScriptedTable : public test::FakeHandleTable
{
public:
  uint32_t GetState(uint64_t id) const override
  {
    // A missing id is answered without being inserted, so a newly issued handle counts as building
    // until a test says otherwise.
    auto it = states.find(id);
    return it == states.end() ? 1 : it->second;
  }
  // Keyed by handle id. Tests also set states here for handles that are not pipelines, such as the
  // environment texture.
  std::map<uint64_t, uint32_t> states;
};

// Reports itself as a GPU backend and logs the pipelines it is asked for, so tests can tell a new
// build from a reused one by counting descriptions.
class GpuListener : public test::FakeBackend
{
public:
  GpuListener()
  {
    scripted = std::make_shared<ScriptedTable>();
    // Both pointers must share one table: handles are issued through mTable and their states are
    // written through scripted. With two tables a scripted state would never be seen.
    mTable = scripted;
  }
  bool IsGpuBackend() override { return true; }
  ResourceHandle ReservePipeline(const PipelineDescription& d) override
  {
    // A refusal returns before the description is logged, so descriptions counts accepted requests
    // only.
    if (refusePipelines) return {};
    descriptions.push_back(d);
    return test::FakeHandleTable::Issue(mTable);
  }
  std::shared_ptr<ScriptedTable> scripted;
  // In request order, so back() is the latest build.
  std::vector<PipelineDescription> descriptions;
  bool refusePipelines = false;
};

class BuiltinPasses : public ::testing::Test
{
protected:
  void SetUp() override { pre.Connect(&gpu, nullptr, 12, false); }
  void TearDown() override { pre.Disconnect(); }

  // The handle comes back by reference. A test that compares it after a further request takes a
  // copy first.
  const ResourceHandle& Get(uint32_t pass, const std::string& vs, const std::string& fs)
  {
    return pre.GetBuiltinPassPipeline(pass, vs, fs);
  }
  // Changes the table alone. The pass record moves from pending to current on the next Get.
  void SetState(const ResourceHandle& h, uint32_t state) { gpu.scripted->states[h.GetId()] = state; }

  // Declared before pre and therefore destroyed after it, so the pointer given to Connect stays
  // valid for as long as pre lives.
  GpuListener gpu;
  PreRender pre;
};

TEST_F(BuiltinPasses, FirstBuildIsHandedOutPendingThenCurrent)
{
  const ResourceHandle first = Get(0, "vs", "fs");
  ASSERT_TRUE(first.IsValid());
  // With no older pipeline to fall back on, the unfinished one is handed out. It stays in pending,
  // so a valid handle does not mean a ready pipeline.
  EXPECT_TRUE(pre.builtinPasses[0].pending.SameResource(first));
  EXPECT_FALSE(pre.builtinPasses[0].current.IsValid());
  ASSERT_EQ(gpu.descriptions.size(), 1u);
  EXPECT_EQ(gpu.descriptions[0].name, "Tonemapping");
  ASSERT_EQ(gpu.descriptions[0].shaders.size(), 2u);
  ASSERT_EQ(gpu.descriptions[0].vertexStreams.size(), 1u);
  EXPECT_EQ(gpu.descriptions[0].vertexStreams[0].stride, 16u);
  EXPECT_EQ(gpu.descriptions[0].depthWrite, 0u);

  // The same sources while it builds: the same pipeline, no second build.
  EXPECT_TRUE(Get(0, "vs", "fs").SameResource(first));
  EXPECT_EQ(gpu.descriptions.size(), 1u);

  // The next request sees state 2 and moves the handle from pending to current. The handle itself
  // stays the same, so copies held by callers remain good.
  SetState(first, 2);
  EXPECT_TRUE(Get(0, "vs", "fs").SameResource(first));
  EXPECT_TRUE(pre.builtinPasses[0].current.SameResource(first));
  EXPECT_FALSE(pre.builtinPasses[0].pending.IsValid());
  EXPECT_EQ(gpu.descriptions.size(), 1u);

  // The creations went into the frame path: the two shaders with their fixed names and
  // stages, then the pipeline.
  const auto& creations = pre.GetRecorder().ActiveRecorder().GetFrameState().mRecording.mCreations.Entries();
  // Three requests with the same sources left three creations, all from the first one. The
  // assertion also guards the indexing below.
  ASSERT_EQ(creations.size(), 3u);
  // std::get throws if the entry holds another kind of description, so a wrong order fails here
  // rather than being misread.
  const auto& vs = std::get<ShaderDescription>(creations[0].GetDescription());
  const auto& fs = std::get<ShaderDescription>(creations[1].GetDescription());
  EXPECT_EQ(vs.name, "Fullscreen vertex");
  EXPECT_EQ(vs.stage, ShaderType(1));
  EXPECT_EQ(vs.source, "vs");
  EXPECT_EQ(fs.name, "Fullscreen fragment");
  EXPECT_EQ(fs.stage, ShaderType(2));
  EXPECT_EQ(std::get<PipelineDescription>(creations[2].GetDescription()).name, "Tonemapping");
  // The backend is asked for an effect pipeline of the pass's kind.
  const auto& request = gpu.descriptions[0].sampledRequest;
  ASSERT_NE(request, nullptr);
  // Pass index and kind are different numbers: pass 0 uses kind 1.
  EXPECT_EQ(request->effectKind, 1u);
  EXPECT_STREQ(request->params.samplers[0].name, "c_framebuffer");
}

// Each kind's sampled-pipeline parameters mirror its description: textures in slot order as
// samplers, constants as uniforms of their area.
TEST(FullscreenDescription, SampledPipelineParametersOfEveryKind)
{
  for (uint32_t kind = 1; kind <= 20; ++kind) {
    SCOPED_TRACE(kind);
    FullscreenDescription d;
    GetFullscreenDescription(d, kind);
    SampledPipelineParams p;
    SetScreenColorPassUniforms(p, kind);
    EXPECT_EQ(p.effectKind, kind);
    // Asserted rather than expected because the count bounds the indexing that follows.
    ASSERT_EQ(p.samplerCount, d.textureCount);
    // Kinds 11 and 17 have no textures, so there is no first sampler to look at.
    if (p.samplerCount > 0) {
      EXPECT_STREQ(p.samplers[0].name, d.constants.texture0Name.data());
      EXPECT_EQ(p.samplers[0].type, d.texture0Type);
      EXPECT_EQ(p.samplers[0].params.filter, d.texture0Sampler.filtering);
      EXPECT_EQ(p.samplers[0].params.compareEnable != 0, d.texture0Sampler.compareEnable);
    }
    // The index shifts by one because texture 0 lives outside textures1to3: sampler 3 pairs with
    // entry 2.
    for (uint32_t i = 1; i < p.samplerCount; ++i) EXPECT_STREQ(p.samplers[i].name, d.textures1to3[i - 1].name.data());
    ASSERT_EQ(p.uniformCount, d.constants.constantCount);
    for (uint32_t i = 0; i < p.uniformCount; ++i) {
      const FullscreenConstant& c = d.constants.entries[i];
      EXPECT_STREQ(p.uniforms[i].name, c.name.data());
      EXPECT_EQ(p.uniforms[i].kind, c.kind);
      // Offsets are relative to the constant's area, not to the whole block. In kind 8 the first
      // two uniforms both have offset 0, one in each area.
      EXPECT_EQ(p.uniforms[i].wordOffset, c.slot);
      EXPECT_EQ(p.uniforms[i].wordCount, c.componentCount);
      EXPECT_EQ(p.uniforms[i].optional, c.optional);
    }
    // The two areas are sized apart: kind 8 gives 63 main words and 1 small word.
    EXPECT_EQ(p.mainWords, d.constants.floatSlotCount);
    EXPECT_EQ(p.smallWords, d.constants.intSlotCount);
  }
}

TEST_F(BuiltinPasses, RebuildKeepsTheOldPipelineUntilReadyAndAfterAFailure)
{
  const ResourceHandle ready = Get(3, "vs", "fs");
  SetState(ready, 2);
  // This request makes the finished pipeline current, so the source change below has something
  // usable to fall back on.
  ASSERT_TRUE(Get(3, "vs", "fs").SameResource(ready));

  // New sources start a build in pending, while the caller keeps getting the finished pipeline and
  // can go on drawing.
  const ResourceHandle& during = Get(3, "vs", "fs2");
  EXPECT_TRUE(during.SameResource(ready));
  // Copied because the record's pending handle is cleared once the failure is noticed.
  const ResourceHandle rebuilt = pre.builtinPasses[3].pending;
  ASSERT_TRUE(rebuilt.IsValid());
  EXPECT_EQ(gpu.descriptions.back().name, "FXAA");
  SetState(rebuilt, 3); // failed
  EXPECT_TRUE(Get(3, "vs", "fs2").SameResource(ready));
  EXPECT_FALSE(pre.builtinPasses[3].pending.IsValid());
  // Two builds, for fs and fs2. The record remembers the sources that failed, so asking for them
  // again does not start another build in every frame.
  EXPECT_EQ(gpu.descriptions.size(), 2u); // the failing sources are not rebuilt

  // Changed sources lift that block and build again; the result replaces the old pipeline once it
  // is ready.
  Get(3, "vs", "fs3");
  const ResourceHandle third = pre.builtinPasses[3].pending;
  SetState(third, 2);
  EXPECT_TRUE(Get(3, "vs", "fs3").SameResource(third));
}

TEST_F(BuiltinPasses, LimitsAndRefusalsReturnTheCurrentHandle)
{
  // The limit applies to both sources together and is inclusive. This length plus one character is
  // one too many, as is max - 4 plus 5, while max - 4 plus 4 just fits.
  const std::string big(kBuiltinPassMaxSourceBytes, 'v');
  EXPECT_FALSE(Get(5, big, "f").IsValid());
  EXPECT_FALSE(Get(5, "", "f").IsValid());
  EXPECT_FALSE(Get(5, "v", "").IsValid());
  EXPECT_FALSE(Get(5, std::string(kBuiltinPassMaxSourceBytes - 4, 'v'), "fffff").IsValid());
  // Rejected sources never reach the backend: neither a pipeline nor a shader was reserved.
  EXPECT_TRUE(gpu.descriptions.empty());
  EXPECT_TRUE(gpu.mReservations.empty());
  EXPECT_TRUE(Get(5, std::string(kBuiltinPassMaxSourceBytes - 4, 'v'), "ffff").IsValid());

  // One past the last pass: the empty handle comes back and no record is touched.
  EXPECT_FALSE(Get(21, "v", "f").IsValid());

  gpu.refusePipelines = true;
  EXPECT_FALSE(Get(6, "v", "f").IsValid());
  // This is what allows a retry. Had the sources been kept, the same request would look unchanged
  // and, as with a failed build, not be tried again.
  EXPECT_TRUE(pre.builtinPasses[6].vertexSource.empty()); // a refused build keeps no sources
  gpu.refusePipelines = false;
  gpu.mRefuseReservations = true; // shaders refused
  EXPECT_FALSE(Get(6, "v", "f").IsValid());
  // The refused pipeline was not logged, and with the shaders refused no pipeline was asked for.
  EXPECT_EQ(gpu.descriptions.size(), 1u); // only pass 5 was built

  // Pass 5 is still pending at this point, so this covers unfinished builds too. The sources go
  // with the handles, so a later request has to build anew.
  pre.ReleaseResources();
  for (const BuiltinPassRecord& r : pre.builtinPasses) {
    EXPECT_FALSE(r.current.IsValid());
    EXPECT_FALSE(r.pending.IsValid());
    EXPECT_TRUE(r.vertexSource.empty());
  }
}

TEST(BuiltinPassesNull, EveryRequestOnTheNullBackendGivesTheEmptyHandle)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  BackendNull backend(settings);
  PreRender pre;
  pre.ConnectBackend(backend);
  for (uint32_t pass = 0; pass < kBuiltinPassCount; ++pass) EXPECT_FALSE(pre.GetBuiltinPassPipeline(pass, "v", "f").IsValid());
  // The Null backend counts as a refusal: no sources are remembered.
  EXPECT_TRUE(pre.builtinPasses[0].vertexSource.empty());
  pre.Disconnect();
}

TEST(BuiltinPassTable, NamesAndKinds)
{
  EXPECT_STREQ(BuiltinPassName(0), "Tonemapping");
  EXPECT_STREQ(BuiltinPassName(18), "SSAO fog sky composite");
  // An index out of range gives an empty string and not a null pointer, which EXPECT_STREQ would
  // tell apart.
  EXPECT_STREQ(BuiltinPassName(21), "");
  // Passes 1 and 2 share kind 2; from pass 3 on, index and kind are the same number.
  EXPECT_EQ(BuiltinPassKind(1), 2u);
  EXPECT_EQ(BuiltinPassKind(2), 2u);
  for (uint32_t p = 3; p < kBuiltinPassCount; ++p) EXPECT_EQ(BuiltinPassKind(p), p) << p;
}

// A recording frame on the scripted listener and a live RGBA8888 target.
class PassRecording : public BuiltinPasses
{
protected:
  void SetUp() override
  {
    // The base connects pre to the backend first, which has to happen before a frame can begin.
    BuiltinPasses::SetUp();
    ASSERT_TRUE(test::BeginTestFrame(pre.GetRecorder(), gpu));
    target.handle = test::FakeHandleTable::Issue(gpu.mTable);
    target.targetStamp = 5;
    // A description that is accepted as it stands. The target tests change one property at a time,
    // so the property is what decides their result.
    RenderTargetAttachmentInfo color;
    color.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
    color.description.type = TextureType::Texture2D;
    color.description.format = PixelFormat::RGBA8888;
    color.description.layers = 1;
    color.description.levelCount = 1;
    target.attachmentInfos = {color};
  }
  const FrameRecording& Frame() { return pre.GetRecorder().GetFrameState().mRecording; }
  // The state is set after the request, so the pass record still lists the pipeline as pending;
  // the tests hand the returned handle straight to the recorder.
  ResourceHandle ReadyPipeline(uint32_t pass)
  {
    ResourceHandle h = Get(pass, "v", "f");
    SetState(h, 2);
    return h;
  }

  RenderTargetInfo target;
};

TEST_F(PassRecording, TheTargetCheckDecidesTheResult)
{
  FullscreenPassRecord copy; // kind 0 without a pipeline is accepted
  EXPECT_EQ(pre.RecordFullscreenPass(target, {}, copy), FullscreenPassResult::Recorded);
  // Recording writes the references it used back into the caller's record. The pipeline reference
  // stays 0 when no pipeline was given.
  EXPECT_TRUE(HalvesOf(copy.targetRef));
  EXPECT_EQ(copy.pipelineRef, 0u);

  FullscreenPassRecord blur;
  blur.kind = 5;
  RenderTargetInfo none; // not even a Color0: the pipeline is checked first
  // A target without a colour attachment gives Skipped further down, so Failed shows that the
  // missing pipeline was noticed first.
  EXPECT_EQ(pre.RecordFullscreenPass(none, {}, blur), FullscreenPassResult::Failed);

  using Change = std::function<void(TextureDescription&)>;
  // The third column is the output mode. Two mip levels are skipped in mode 0 but accepted in mode
  // 4, while a flags value of 2 is skipped even in mode 4.
  const std::vector<std::tuple<const char*, Change, uint8_t, FullscreenPassResult>> cases = {
      {"RGB888", [](TextureDescription& d) { d.format = PixelFormat::RGB888; }, 0, FullscreenPassResult::Skipped},
      {"two mips", [](TextureDescription& d) { d.levelCount = 2; }, 0, FullscreenPassResult::Skipped},
      {"two mips into the target", [](TextureDescription& d) { d.levelCount = 2; }, 4, FullscreenPassResult::Recorded},
      {"word above 1", [](TextureDescription& d) { d.flags = 2; }, 4, FullscreenPassResult::Skipped},
      {"RGBA16f", [](TextureDescription& d) { d.format = PixelFormat::RGBA16f; }, 0, FullscreenPassResult::Recorded},
  };
  const ResourceHandle pipeline = ReadyPipeline(5);
  for (const auto& [name, change, output, expected] : cases) {
    // Each case changes its own copy, so the shared target stays valid for the checks after the
    // loop.
    RenderTargetInfo t = target;
    change(t.attachmentInfos[0].description);
    FullscreenPassRecord r;
    r.kind = 5;
    r.outputMode = output;
    EXPECT_EQ(pre.RecordFullscreenPass(t, pipeline, r), expected) << name;
  }
  RenderTargetInfo noColor = target;
  // The attachment is still there, but marked as depth it does not count as a colour target.
  noColor.attachmentInfos[0].attachmentBit = uint64_t(RTAttachmentFlags::Depth);
  FullscreenPassRecord r;
  r.kind = 5;
  EXPECT_EQ(pre.RecordFullscreenPass(noColor, pipeline, r), FullscreenPassResult::Skipped);

  // What the frame holds of the last accepted pass.
  FullscreenPassRecord full;
  full.kind = 5;
  full.stage = 6;
  full.inputs = {4, 0, 0, 0};
  full.outputMode = 1;
  full.clearOutput = 1;
  full.reciprocalSize = 1;
  full.floatSlots[2] = 0.5f;
  full.intSlots[1] = 7;
  // Accepted passes from the checks above are already in the frame, so the count is compared with
  // this value and not with a fixed one.
  const size_t before = Frame().mFullscreenPasses.size();
  ASSERT_EQ(pre.RecordFullscreenPass(target, pipeline, full), FullscreenPassResult::Recorded);
  ASSERT_EQ(Frame().mFullscreenPasses.size(), before + 1);
  const RecordedFullscreenPass& p = Frame().mFullscreenPasses.back();
  EXPECT_EQ(p.outputTarget.ToU64(), full.targetRef);
  EXPECT_EQ(p.pipeline.ToU64(), full.pipelineRef);
  EXPECT_EQ(p.effectKind, 5u);
  EXPECT_EQ(p.renderStage, 6u);
  EXPECT_EQ(p.inputKinds[0], 4u);
  EXPECT_EQ(p.outputKind, 1u);
  // Two separate switches of the record end up as bits of one flags word.
  EXPECT_EQ(p.flags, kFullscreenClearOutput | kFullscreenTexelSize);
  float f;
  // Parameters are stored as raw words, so the float is recovered by copying its bits; a numeric
  // cast would convert the value instead.
  std::memcpy(&f, &p.parameters[2], 4);
  EXPECT_EQ(f, 0.5f);
  // Integer slots follow the whole float area, so integer slot 1 is found at
  // kFullscreenMainAreaWords + 1.
  EXPECT_EQ(int32_t(p.parameters[kFullscreenMainAreaWords + 1]), 7);
  // The pass also has to enter the frame's list of operations, as its latest entry.
  EXPECT_EQ(Frame().mOperations.back().kind, RecordedOperationKind::FullscreenPass);
}

TEST_F(PassRecording, EnvironmentRecorders)
{
  ResourceHandle environment = test::FakeHandleTable::Issue(gpu.mTable);
  SetState(environment, 2);
  // A pipeline still building: 2, nothing appended.
  const size_t before = Frame().mFullscreenPasses.size();
  EXPECT_EQ(pre.RecordCubeFacePass(target, environment, 0, 1, 0.25f, "v", "f"), FullscreenPassResult::Building);
  EXPECT_EQ(pre.RecordFullscreenShaderPass(target, "v", "f"), FullscreenPassResult::Building);
  EXPECT_EQ(Frame().mFullscreenPasses.size(), before);
  // The valid faces are 0 to 5. The pipeline is still building here, so Failed instead of Building
  // shows that bad arguments are found first.
  EXPECT_EQ(pre.RecordCubeFacePass(target, environment, 6, 0, 0.0f, "v", "f"), FullscreenPassResult::Failed);
  EXPECT_EQ(pre.RecordCubeFacePass(target, environment, 0, 2, 0.0f, "v", "f"), FullscreenPassResult::Failed);
  EXPECT_EQ(pre.RecordCubeFacePass(target, {}, 0, 0, 0.0f, "v", "f"), FullscreenPassResult::Failed);

  // The two calls that returned Building also started these builds, in passes 16 and 17. Once
  // marked ready, the same sources record on the next call.
  SetState(pre.builtinPasses[16].pending, 2);
  SetState(pre.builtinPasses[17].pending, 2);
  ASSERT_EQ(pre.RecordCubeFacePass(target, environment, 0, 1, 0.25f, "v", "f"), FullscreenPassResult::Recorded);
  const RecordedFullscreenPass& face = Frame().mFullscreenPasses.back();
  EXPECT_EQ(face.effectKind, 16u);
  EXPECT_EQ(face.renderStage, 20u);
  EXPECT_EQ(face.inputKinds, (std::array<uint8_t, 4>{8, 0, 0, 0}));
  EXPECT_TRUE(face.texture1.IsValid());
  EXPECT_EQ(face.outputKind, 4u);
  EXPECT_EQ(face.flags, kFullscreenBake);
  // faceInverse of face 0 times face 0 is the identity; roughness in slot 16.
  std::array<TMatrix4<float>, 6> faces;
  BuildCubeFaceViewProjections(faces);
  TMatrix4<float> inverse;
  // The inverse matrix fills the first 16 parameter words (64 bytes), which is why the roughness
  // follows in word 16.
  std::memcpy(static_cast<void*>(&inverse), face.parameters.data(), 64);
  const TMatrix4<float> product = inverse * faces[0];
  // The inverse is computed in floats, so the product is compared within a tolerance.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(product.row[r][c], r == c ? 1.0f : 0.0f, 1e-4f) << r << c;
  float roughness;
  std::memcpy(&roughness, &face.parameters[16], 4);
  EXPECT_EQ(roughness, 0.25f);
  EXPECT_NEAR(faces[0].row[0].z, 1.020202f, 1e-5f);

  ASSERT_EQ(pre.RecordFullscreenShaderPass(target, "v", "f"), FullscreenPassResult::Recorded);
  EXPECT_EQ(Frame().mFullscreenPasses.back().effectKind, 17u);
  // This pass samples nothing, so all four input kinds are zero.
  EXPECT_EQ(Frame().mFullscreenPasses.back().inputKinds, (std::array<uint8_t, 4>{}));
}

TEST_F(BuiltinPasses, RecordersOutsideAFrameSkipEvenWithBadArguments)
{
  RenderTargetInfo none;
  // Outside a frame the recorders return before they look at their arguments. Inside one, face 9
  // would give Failed.
  EXPECT_EQ(pre.RecordFullscreenShaderPass(none, "", ""), FullscreenPassResult::Skipped);
  EXPECT_EQ(pre.RecordCubeFacePass(none, {}, 9, 7, 0.0f, "", ""), FullscreenPassResult::Skipped);
}

TEST(ConstantTimings, PublishedOncePerFrameNumber)
{
  // The block belongs to the class and not to an instance, and the reference stays usable across
  // frames.
  ConstantTimingBlock& block = PreRender::PublishConstantTimings(1);
  block.prepare = 0.5;
  EXPECT_EQ(&PreRender::PublishConstantTimings(1), &block);
  EXPECT_EQ(block.prepare, 0.5); // same frame number: unchanged
  // A new frame number clears the same block in place, so the reference taken earlier now reads 0.
  PreRender::PublishConstantTimings(2);
  EXPECT_EQ(block.prepare, 0.0);
}

} // namespace
} // namespace ke::render
