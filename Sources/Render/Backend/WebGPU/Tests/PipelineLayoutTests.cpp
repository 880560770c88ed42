// What a pipeline is built from, without a device: vertex buffer layouts from streams,
// the group-0 binding layout from declarations and reflection, the match of a built-in
// pass's parameter block against reflected GLSL, and the variant cache key.
#include "FakeWgpu.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/ShaderTranslation.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace ke::render {
namespace {

using namespace wgpu;
using F = GfxVertexComponentFormat;
using S = GfxVertexComponent;

// Matches by substring, so a line that holds the text twice still counts once. The sampled pass
// tests rely on the number, to tell a refusal that logs exactly once from one that stays silent.
size_t Count(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

// With the default slot a stream takes its position in the list: the instanced stream below comes
// second and lands in layouts[1]. perInstance keeps its default here, so a test that wants
// instance stepping sets it on the result.
PipelineVertexStream Stream(uint32_t stride, std::vector<VertexAttribute> attributes,
                            uint32_t slot = kStreamSlotAtIndex)
{
  PipelineVertexStream s;
  s.stride = stride;
  s.attributes = std::move(attributes);
  s.slot = slot;
  return s;
}

VertexAttribute Attr(S semantic, F format, uint32_t offset, uint32_t normalised = 0)
{
  return VertexAttribute{semantic, format, offset, normalised};
}

// Each row is built into a fresh layout and checked three ways: the return value, the valid flag
// and the exact error text. The texts are part of the contract, so rewording one in the builder
// means changing it here too.
TEST(WebGPUVertexLayout, RefusalsAndAcceptances)
{
  // Stands for a shader that declares a four-component float input at location 6, the location
  // Color0 gets. Only the UInt16Vec3 row uses it, because the missing fourth component matters
  // only once a shader reads it.
  ShaderBindingPlan readsFour;
  readsFour.vertexInputs.push_back(ShaderVertexInput{"c", uint32_t(S::Color0), uint32_t(F::FloatVec4), 6});
  struct Case
  {
    const char* what;
    std::vector<PipelineVertexStream> streams;
    const char* error; // null: valid
    // Null selects the empty plan, so a row without a plan tests the streams alone.
    const ShaderBindingPlan* plan = nullptr;
  };
  // The same text answers three conditions: a stride that is no multiple of 4 (6), a zero stride,
  // and one above 2048. 2052 is 4 x 513 and is still refused with it, while 2048 passes.
  const char* stride = "vertex stride is not a multiple of 4";
  const char* aligned = "a three-component 8/16-bit attribute is not 4-byte aligned or ends its vertex (WebGPU reads "
                        "it as four components)";
  const char* outside = "attribute lies outside its vertex stride";
  // Three-component small formats are sized as four components. Int8Vec3 at 12 takes 12 + 4 = 16
  // bytes and just fits a stride of 16; at 14 it is misaligned. Int16Vec3 at 12 needs 12 + 8 = 20
  // and runs past 16. With stride 15 the stride error wins, so that check comes before the
  // alignment one. A 4x4 float matrix takes 64 bytes and cannot fit in 48.
  const Case cases[] = {
      {"stride 2052", {Stream(2052, {Attr(S::Position0, F::FloatVec3, 0)})}, stride},
      {"stride 6", {Stream(6, {Attr(S::Position0, F::Float, 0)})}, stride},
      {"stride 0", {Stream(0, {Attr(S::Position0, F::Float, 0)})}, stride},
      {"stride 2048", {Stream(2048, {Attr(S::Position0, F::FloatVec3, 0)})}, nullptr},
      {"slot 8", {Stream(16, {Attr(S::Position0, F::FloatVec3, 0)}, 8)}, "vertex buffer slot beyond 8"},
      {"Int8Vec3 at 12 of 16", {Stream(16, {Attr(S::Color0, F::Int8Vec3, 12)})}, nullptr},
      {"Int8Vec3 at 14 of 16", {Stream(16, {Attr(S::Color0, F::Int8Vec3, 14)})}, aligned},
      {"Int8Vec3 at 12 of 15", {Stream(15, {Attr(S::Color0, F::Int8Vec3, 12)})}, stride},
      {"Int16Vec3 at 12 of 16 ends past its vertex", {Stream(16, {Attr(S::Color0, F::Int16Vec3, 12)})}, aligned},
      {"UInt16Vec3 read as four", {Stream(16, {Attr(S::Color0, F::UInt16Vec3, 0)})},
       "the shader reads a fourth component of a three-component 8/16-bit attribute", &readsFour},
      {"matrix with stride 48", {Stream(48, {Attr(S::Data0, F::FloatMat4x4, 0)})}, outside},
      {"double", {Stream(16, {Attr(S::Position0, F::Double, 0)})}, "attribute format has no WebGPU form (doubles)"},
      {"index semantic", {Stream(16, {Attr(S::Index, F::Float, 0)})}, "a stream component is not a vertex attribute"},
      {"two streams on slot 1",
       {Stream(16, {Attr(S::Position0, F::FloatVec3, 0)}, 1), Stream(16, {Attr(S::Normal0, F::FloatVec3, 0)}, 1)},
       "two streams share a vertex buffer slot"},
      {"no stream", {}, nullptr},
  };
  const ShaderBindingPlan none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebGPUVertexLayout layout;
    const bool ok = BuildWebGPUVertexLayout(c.streams, c.plan ? *c.plan : none, layout);
    EXPECT_EQ(ok, c.error == nullptr);
    // The flag stored in the layout has to agree with the return value, for code that sees only
    // the layout later.
    EXPECT_EQ(layout.valid, ok);
    if (c.error) {
      EXPECT_STREQ(layout.error, c.error);
    } else {
      // Success leaves the error null rather than an empty string.
      EXPECT_EQ(layout.error, nullptr);
    }
  }
  // The three-component colour at 12 of 16 is read as Sint8x4.
  WebGPUVertexLayout colour;
  ASSERT_TRUE(BuildWebGPUVertexLayout({Stream(16, {Attr(S::Color0, F::Int8Vec3, 12)})}, none, colour));
  ASSERT_EQ(colour.attributes.size(), 1u);
  EXPECT_EQ(colour.attributes[0].format, VertexFormat::Sint8x4);
  EXPECT_EQ(colour.attributes[0].shaderLocation, 6u);
}

// One layout object goes through three builds in a row. The second expects two entries where the
// first left eight, so a build has to replace the earlier contents, not append to them.
TEST(WebGPUVertexLayout, SlotsMatricesAndPointers)
{
  const ShaderBindingPlan none;
  WebGPUVertexLayout layout;
  ASSERT_TRUE(BuildWebGPUVertexLayout({Stream(16, {Attr(S::Position0, F::FloatVec3, 0)}, 7)}, none, layout));
  // The layouts are indexed by slot number, so a single stream on slot 7 gives eight entries.
  // Slots 0 to 6 are holes that must be marked Unused and carry no attributes.
  ASSERT_EQ(layout.layouts.size(), 8u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(layout.layouts[i].stepMode, VertexStepMode::Unused);
    EXPECT_EQ(layout.layouts[i].attributes, nullptr);
  }
  EXPECT_EQ(layout.layouts[7].stepMode, VertexStepMode::Vertex);

  PipelineVertexStream instanced = Stream(64, {Attr(S::Data0, F::FloatMat4x4, 0)});
  // A nonzero perInstance is what turns the step mode from Vertex to Instance.
  instanced.perInstance = 1;
  ASSERT_TRUE(BuildWebGPUVertexLayout({Stream(12, {Attr(S::Position0, F::FloatVec3, 0)}), instanced}, none, layout));
  ASSERT_EQ(layout.layouts.size(), 2u);
  EXPECT_EQ(layout.layouts[1].stepMode, VertexStepMode::Instance);
  // A shader location holds at most a four-component vector, so the matrix is split into four
  // columns: offsets 0, 16, 32 and 48 at locations 8 to 11.
  ASSERT_EQ(layout.layouts[1].attributeCount, 4u);
  // All streams share one attribute array. The position takes element 0, so the matrix starts at
  // element 1. These are raw pointers into that vector, which means they can be set only once it
  // has stopped growing.
  EXPECT_EQ(layout.layouts[1].attributes, layout.attributes.data() + 1);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(layout.layouts[1].attributes[c].format, VertexFormat::Float32x4);
    EXPECT_EQ(layout.layouts[1].attributes[c].offset, 16u * c);
    EXPECT_EQ(layout.layouts[1].attributes[c].shaderLocation, 8u + c);
  }
  // Normalised and plain forms.
  ASSERT_TRUE(BuildWebGPUVertexLayout({Stream(8, {Attr(S::TexCoord0, F::UInt16Vec2, 0, 1),
                                                  Attr(S::Color1, F::UInt8Vec4, 4)})},
                                      none, layout));
  // The two formats differ by the normalised argument: 1 for the texture coordinate gives Unorm,
  // and the default 0 for the colour keeps plain integers.
  EXPECT_EQ(layout.attributes[0].format, VertexFormat::Unorm16x2);
  EXPECT_EQ(layout.attributes[1].format, VertexFormat::Uint8x4);
}

// The slot is the uniform block's slot or the texture unit, depending on the kind, and is what
// ties a declaration to its reflection. In these tests unit u has its texture at binding 16 + 2u
// and its sampler one above, so unit 2 uses 20 and 21.
WebGPUBinding Decl(const char* name, WebGPUBindingKind kind, uint32_t binding, uint32_t slot)
{
  WebGPUBinding b;
  b.name = name;
  b.kind = uint8_t(kind);
  b.binding = binding;
  b.slot = slot;
  return b;
}

// The shape selects the view dimension. The tests below use the default 1 for ordinary textures, 4
// for a cube, 7 for a 2D array with comparison and 9 for a buffer texture.
ShaderConstant TextureConstant(const char* name, uint32_t unit, uint8_t shape = 1)
{
  ShaderConstant c;
  c.name = name;
  c.type = kShaderTypeTexture;
  c.textureUnit = unit;
  c.shape = shape;
  return c;
}

// The block's binding is compared with the slot of a uniform declaration, not with its name.
ShaderConstantBlock Block(uint32_t slot, uint32_t size = 16)
{
  ShaderConstantBlock b;
  b.binding = slot;
  b.size = size;
  return b;
}

// Each refused case has a single defect and is otherwise complete, so the message can come from
// one check only. When adding a case, keep the rest of its declarations and constants consistent.
TEST(WebGPUBindingLayout, Refusals)
{
  struct Case
  {
    const char* what;
    TranslatedShaderPair pair;
    const char* error;
  };
  std::vector<Case> cases;
  {
    Case c{"slot 3 without a block", {}, "uniform block 'u' (slot 3) has no reflected block"};
    c.pair.bindings = {Decl("u", WebGPUBindingKind::UniformBlock, 3, 3)};
    // A block is reflected, but for slot 2. The lookup has to go by slot and not accept just any
    // block.
    c.pair.plan.blocks = {Block(2)};
    cases.push_back(c);
  }
  {
    Case c{"binding 18 twice", {}, "binding 18 is declared twice ('first' and 'second')"};
    c.pair.bindings = {Decl("first", WebGPUBindingKind::Texture, 18, 1), Decl("second", WebGPUBindingKind::Texture, 18, 1)};
    // Unit 1 has its constant, which leaves the repeated binding as the only thing to refuse.
    c.pair.plan.constants = {TextureConstant("t", 1)};
    cases.push_back(c);
  }
  {
    Case c{"sampler without its texture", {}, "sampler 's' (unit 2) has no texture binding"};
    c.pair.bindings = {Decl("s", WebGPUBindingKind::Sampler, 21, 2)};
    // The constant for unit 2 exists, so the refusal comes from the missing texture declaration
    // and not from reflection.
    c.pair.plan.constants = {TextureConstant("t", 2)};
    cases.push_back(c);
  }
  {
    Case c{"no reflected constant", {}, "sampler 't' (unit 4) has no reflected constant"};
    c.pair.bindings = {Decl("t", WebGPUBindingKind::Texture, 24, 4)};
    cases.push_back(c);
  }
  {
    Case c{"a buffer texture", {}, "sampler 't' has a kind WebGPU cannot bind"};
    c.pair.bindings = {Decl("t", WebGPUBindingKind::Texture, 16, 0)};
    c.pair.plan.constants = {TextureConstant("t", 0, 9)};
    cases.push_back(c);
  }
  // Checks both sides of the limit: 16 passes and 17 is refused. The textures sit at bindings 16,
  // 18, 20 and so on, and all share one name, so nothing here depends on names being unique.
  for (uint32_t n : {16u, 17u}) {
    Case c{n == 16 ? "16 textures" : "17 textures", {}, n == 16 ? nullptr : "17 sampled textures exceed WebGPU's 16 per stage"};
    for (uint32_t u = 0; u < n; ++u) {
      c.pair.bindings.push_back(Decl("t", WebGPUBindingKind::Texture, 16 + 2 * u, u));
      c.pair.plan.constants.push_back(TextureConstant("t", u));
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BindingLayout layout;
    std::string error;
    // The second argument is how many uniform buffers may have dynamic offsets. None of these
    // cases comes near it.
    EXPECT_EQ(BuildBindingLayout(c.pair, 8, layout, error), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
  }
}

// The declarations are deliberately out of binding order, and the checks expect entries sorted by
// binding: ten uniform blocks at 0 to 9, then colour at 16 and 17, then shadow at 20 and 21.
TEST(WebGPUBindingLayout, ShapesOrdinalsAndDynamicOffsets)
{
  TranslatedShaderPair pair;
  pair.bindings = {Decl("shadow", WebGPUBindingKind::Texture, 20, 2), Decl("shadowS", WebGPUBindingKind::Sampler, 21, 2),
                   Decl("colour", WebGPUBindingKind::Texture, 16, 0), Decl("colourS", WebGPUBindingKind::Sampler, 17, 0)};
  WebGPUBinding skipped = Decl("added", WebGPUBindingKind::UniformBlock, 32, kWebGPUAddedSlot);
  // An added binding gets no entry. That is why 2 + 2 + 1 + 10 = 15 declarations give 14 entries,
  // and why binding 32 needs no reflected block.
  skipped.added = 1;
  pair.bindings.push_back(skipped);
  pair.plan.constants = {TextureConstant("shadow", 2, 7), TextureConstant("colour", 0, 4)};
  pair.plan.constants[1].sampleKind = uint8_t(ShaderSampleKind::UInt);
  for (uint32_t slot = 0; slot < 10; ++slot) {
    pair.bindings.push_back(Decl("b", WebGPUBindingKind::UniformBlock, slot, slot));
    // Each slot gets its own size, 32 for slot 0 up to 176 for slot 9, so a block matched to the
    // wrong slot shows up in the size check.
    pair.plan.blocks.push_back(Block(slot, 32 + 16 * slot));
  }
  BindingLayout layout;
  std::string error;
  // Ten blocks against a limit of 8: the lowest eight slots become dynamic, and slots 8 and 9 stay
  // in the layout with fixed offsets instead of causing a refusal.
  ASSERT_TRUE(BuildBindingLayout(pair, 8, layout, error)) << error;
  ASSERT_EQ(layout.entries.size(), 14u);
  EXPECT_EQ(layout.uniformBufferCount, 10u);
  EXPECT_EQ(layout.dynamicUniformBufferCount, 8u);
  EXPECT_EQ(layout.textureCount, 2u);
  for (uint32_t slot = 0; slot < 10; ++slot) {
    EXPECT_EQ(layout.entries[slot].binding, slot);
    EXPECT_EQ(layout.entries[slot].dynamic, slot < 8) << slot;
    EXPECT_EQ(layout.entries[slot].size, 32 + 16 * slot);
  }
  const BindingLayoutEntry& colour = layout.entries[10];
  EXPECT_EQ(colour.name, "colour");
  // Ordinals follow the sorted bindings. Colour is declared after shadow but has the lower
  // binding, so it is texture 0 and shadow is texture 1.
  EXPECT_EQ(colour.textureOrdinal, 0u);
  EXPECT_EQ(colour.viewDimension, 3); // cube
  EXPECT_EQ(colour.sampleKind, 3);
  EXPECT_EQ(layout.entries[11].sampleKind, 3); // its sampler copies it
  const BindingLayoutEntry& shadow = layout.entries[12];
  EXPECT_EQ(shadow.textureOrdinal, 1u);
  EXPECT_EQ(shadow.viewDimension, 2); // 2D array
  // The shadow constant's sample kind was never set, so this is the value an ordinary texture
  // gets. The comparison flag comes from shape 7 and is shared by the texture and its sampler.
  EXPECT_EQ(shadow.sampleKind, 1);
  EXPECT_TRUE(shadow.comparison);
  EXPECT_TRUE(layout.entries[13].comparison);
  EXPECT_EQ(layout.entries[13].textureOrdinal, 1u);
}

// --- sampled passes ---------------------------------------------------------------------

std::unique_ptr<BackendWebGPU> FakeDevice()
{
  // The fake keeps its state outside the backend, so it is reset before each one is built to keep
  // earlier tests from leaking in.
  fake::Reset();
  auto backend = std::make_unique<BackendWebGPU>(fake::Table());
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  backend->ApplySettings(s);
  // The steps depend on each other and run in this order: instance, device, queue. The first
  // failure gives null, which callers have to assert on before using the backend.
  if (!backend->CreateInstance() || !backend->RequestNativeDevice() || !backend->AcquireQueue()) return nullptr;
  return backend;
}

// The parameter block that kScreenColourGlsl satisfies: one sampler and one two-word constant,
// with mainWords equal to the words the constants cover. The refusal tests start from it and
// change one thing, so it has to stay valid.
SampledPipelineParams ScreenColourParams()
{
  SampledPipelineParams p;
  p.effectKind = 2;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "c_framebuffer");
  p.samplers[0].params.filter = TextureFiltering::Linear;
  // A compare function alone does not make this a comparison sampler. The block passes with Lequal
  // set, and is refused once compareEnable is turned on.
  p.samplers[0].params.compare = CompareFunc::Lequal;
  p.uniformCount = 1;
  std::strcpy(p.uniforms[0].name, "c_brith_cont");
  p.uniforms[0].wordCount = 2;
  p.mainWords = 2;
  return p;
}

// Runs a fragment body through the real prologue and binding plan. The vertex stage declares no
// resources, so the reflected samplers and constants come from the fragment. The plan is
// overwritten even on failure, so check the result first.
bool Reflect(const std::string& fragmentBody, ShaderBindingPlan& plan)
{
  const std::string vertex = MakeWebGPUShaderPrologue(ShaderType::Vertex, "", "void main() { gl_Position = vec4(0.0); }");
  const std::string fragment = MakeWebGPUShaderPrologue(ShaderType::Fragment, "", fragmentBody);
  TranslatedShaderPair pair;
  std::string error;
  // The stage sources point into the two local strings, which have to stay alive until this call
  // returns.
  const bool ok = PrepareWebGPUBindingPlan(
      {GlslStageSource{ShaderType::Vertex, vertex.c_str(), uint32_t(vertex.size()), "v"},
       GlslStageSource{ShaderType::Fragment, fragment.c_str(), uint32_t(fragment.size()), "f"}},
      pair, error);
  EXPECT_TRUE(ok) << error;
  plan = pair.plan;
  return ok;
}

constexpr const char* kScreenColourGlsl = R"(
layout(location = 0) out vec4 o;
uniform sampler2D c_framebuffer;
layout(std140) uniform PassConstants { vec2 c_brith_cont; };
void main() { o = texture(c_framebuffer, vec2(0.5)) * c_brith_cont.x + c_brith_cont.y; }
)";

TEST(WebGPUSampledPass, TheScreenColourLayoutMatches)
{
  ke::test::LogCapture log;
  auto backend = FakeDevice();
  ASSERT_TRUE(backend);
  ShaderBindingPlan plan;
  ASSERT_TRUE(Reflect(kScreenColourGlsl, plan));
  auto sampled = backend->PrepareSampledPipeline(plan, ScreenColourParams());
  ASSERT_TRUE(sampled);
  EXPECT_TRUE(sampled->samplers[0].IsValid());
  EXPECT_TRUE(sampled->samplerStorages[0]);
  // The parameters declare one sampler, so the next slot must stay empty.
  EXPECT_FALSE(sampled->samplers[1].IsValid());
  ASSERT_EQ(sampled->constants.size(), 1u);
  EXPECT_EQ(sampled->constants[0].name, "c_brith_cont");
  // A vec2 is two 4-byte words, matching wordCount 2. The sampler is also a reflected constant but
  // does not appear in this list.
  EXPECT_EQ(sampled->constants[0].byteSize, 8u);
  ASSERT_EQ(sampled->blocks.size(), 1u);
  // A constant names its block by binding number, the first half of the block pair, not by its
  // index in the list.
  EXPECT_EQ(sampled->constants[0].blockBinding, int32_t(sampled->blocks[0].first));
  EXPECT_EQ(Count(log, "Render pipeline layout rejected"), 0u);
}

TEST(WebGPUSampledPass, Refusals)
{
  // The parameter block's own checks.
  struct Check
  {
    const char* what;
    // Lambdas without captures convert to plain function pointers; each one spoils a fresh copy of
    // the good parameters.
    void (*change)(SampledPipelineParams&);
    bool uniformsOk, samplersOk;
  };
  const Check checks[] = {
      {"slot count 5 over slots 0 to 3",
       [](SampledPipelineParams& p) {
         // Four words cover slots 0 to 3, so a total of 5 leaves one slot that no constant fills.
         // The matrix row raises mainWords along with wordCount, so there the totals agree and
         // only the size of 15 is wrong.
         p.uniforms[0].wordCount = 4;
         p.mainWords = 5;
       },
       false, true},
      {"matrix of 15", [](SampledPipelineParams& p) { p.uniforms[0].kind = 2, p.uniforms[0].wordCount = 15, p.mainWords = 15; },
       false, true},
      {"anisotropy 2", [](SampledPipelineParams& p) { p.samplers[0].params.maxAnisotropy = 2.0f; }, true, false},
      {"comparison on a 2D sampler", [](SampledPipelineParams& p) { p.samplers[0].params.compareEnable = 1; }, true,
       false},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    SampledPipelineParams p = ScreenColourParams();
    c.change(p);
    // The two lists are judged separately: a bad uniform must not fail the sampler check, nor the
    // other way round.
    EXPECT_EQ(CheckSampledUniformList(p), c.uniformsOk);
    EXPECT_EQ(CheckSampledSamplerList(p), c.samplersOk);
  }

  auto backend = FakeDevice();
  ASSERT_TRUE(backend);
  struct Match
  {
    const char* what;
    std::string glsl;
    const char* message; // logged, or null for a silent refusal
  };
  // The count includes the sampler, hence 2..2 for one sampler and one constant. The first shader
  // also reflects two and fails on the unknown name; the second reflects three and fails on the
  // count. The array has the right name and count, and is refused without a message.
  const Match matches[] = {
      {"an extra constant within the count",
       R"(layout(location = 0) out vec4 o;
uniform sampler2D c_framebuffer;
layout(std140) uniform PassConstants { vec2 c_other; };
void main() { o = texture(c_framebuffer, c_other); })",
       "Render pipeline layout rejected for 'c_framebuffer': unexpected constant 'c_other' (type 14, array 1)"},
      {"an extra constant beyond the count",
       R"(layout(location = 0) out vec4 o;
uniform sampler2D c_framebuffer;
layout(std140) uniform PassConstants { vec2 c_brith_cont; vec2 c_more; };
void main() { o = texture(c_framebuffer, c_more) * c_brith_cont.x; })",
       "Render pipeline layout rejected for 'c_framebuffer': expected 2..2 constants, reflected 3, blocks 1"},
      {"an array of 2",
       R"(layout(location = 0) out vec4 o;
uniform sampler2D c_framebuffer;
layout(std140) uniform PassConstants { vec2 c_brith_cont[2]; };
void main() { o = texture(c_framebuffer, c_brith_cont[1]); })",
       nullptr},
  };
  for (const Match& m : matches) {
    SCOPED_TRACE(m.what);
    // A capture per shader starts the count at zero, so a message from the previous one cannot
    // satisfy this check.
    ke::test::LogCapture log;
    ShaderBindingPlan plan;
    ASSERT_TRUE(Reflect(m.glsl, plan));
    EXPECT_FALSE(backend->PrepareSampledPipeline(plan, ScreenColourParams()));
    if (m.message) {
      EXPECT_EQ(Count(log, m.message), 1u);
    } else {
      EXPECT_EQ(Count(log, "Render pipeline layout rejected"), 0u);
    }
  }
  // A constant split across two blocks, and a block beyond 4096 bytes.
  ShaderBindingPlan plan;
  ASSERT_TRUE(Reflect(kScreenColourGlsl, plan));
  ShaderBindingPlan split = plan;
  ShaderConstantBlock second = split.blocks[0];
  // The copy lists the same constants under the next binding, so the pass would need two blocks
  // for what it expects in one.
  second.binding = split.blocks[0].binding + 1;
  split.blocks.push_back(second);
  EXPECT_FALSE(backend->PrepareSampledPipeline(split, ScreenColourParams()));
  ShaderBindingPlan large = plan;
  // 4112 is 4096 + 16, the next size up in the 16-byte steps of std140.
  large.blocks[0].size = 4112;
  EXPECT_FALSE(backend->PrepareSampledPipeline(large, ScreenColourParams()));
}

// --- variant cache key ------------------------------------------------------------------

TEST(WebGPUVariantKey, BytesFollowStateNotNames)
{
  auto backend = FakeDevice();
  ASSERT_TRUE(backend);
  PipelineDescription d;
  d.vertexStreams = {Stream(12, {Attr(S::Position0, F::FloatVec3, 0)})};
  PipelineStorageWebGPU a(*backend, d, nullptr, nullptr, nullptr, "a", 0x1122334455667788ull);
  PipelineStorageWebGPU b(*backend, d, nullptr, nullptr, nullptr, "b", 0x1122334455667788ull);
  // The key includes the vertex layout stored in the pipeline, so both are filled from the same
  // streams before any key is made.
  BuildWebGPUVertexLayout(d.vertexStreams, ShaderBindingPlan{}, a.vertexLayout);
  BuildWebGPUVertexLayout(d.vertexStreams, ShaderBindingPlan{}, b.vertexLayout);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  const std::string bytes = MakeVariantCacheKey(a, key);
  EXPECT_EQ(bytes, MakeVariantCacheKey(b, key));
  // Translation key first, little-endian; the engine's topology value next.
  ASSERT_GE(bytes.size(), 12u);
  // The lowest byte of 0x1122334455667788 comes first: 0x88 at index 0 and 0x11 at index 7. The
  // topology then starts at index 8.
  EXPECT_EQ(uint8_t(bytes[0]), 0x88);
  EXPECT_EQ(uint8_t(bytes[7]), 0x11);
  EXPECT_EQ(uint8_t(bytes[8]), uint8_t(ke::render::PrimitiveTopology::Triangles));
  // 8+4+8+8+13+6+1+48+1+24+8 state bytes, one layout of 20 with one 16-byte attribute, 30 key bytes.
  EXPECT_EQ(bytes.size(), 129u + 20u + 16u + 30u);
  // Changes one field of the copy, so the difference in bytes can come only from the unfilterable
  // mask.
  PipelineVariantKey other = key;
  other.unfilterableMask = 1;
  EXPECT_NE(bytes, MakeVariantCacheKey(a, other));
}

} // namespace
} // namespace ke::render
