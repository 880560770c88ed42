/*
 * Feeds small GLSL programs to the reflector and compares the binding plan it fills, or the error
 * text it gives, with fixed expectations. The helpers turn strings into stage records, which point
 * into those strings, and pass them on with device limits and a map that gives block layouts their
 * ids. A test that compares layout ids across programs hands the same map to several calls. The
 * later part skips GLSL: it builds a small valid plan by hand, changes it per case and asks the
 * validator for a verdict.
 */
#include "Render/Backend/Common/ShaderBindingPlan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ke::render;

namespace {

// The order is uniform block bindings, texture units, vertex attributes. The refusal cases below
// lower one of the three at a time and depend on that order.
const ShaderBindingLimits kGLLimits{16, 16, 16};

// The record holds a pointer into `text` and a byte count without the terminator, so the string
// has to outlive the reflection call. The label matters too: a compile error starts with it, which
// gives the "test: " prefix expected further down.
GlslStageSource Stage(ShaderType type, const std::string& text, const char* label = "test")
{
  return {type, text.c_str(), static_cast<uint32_t>(text.size()), label};
}

// An empty string leaves that stage out instead of passing an empty source, which the reflector
// would refuse. Without a `map` each call gets a fresh local one, so layout ids start over and
// cannot leak between unrelated checks.
bool ReflectGL(const std::string& vs, const std::string& fs, ShaderBindingPlan& plan, std::string& error,
               const ShaderBindingLimits& limits = kGLLimits, BlockLayoutMap* map = nullptr)
{
  BlockLayoutMap local;
  std::vector<GlslStageSource> stages;
  if (!vs.empty()) stages.push_back(Stage(ShaderType::Vertex, vs));
  if (!fs.empty()) stages.push_back(Stage(ShaderType::Fragment, fs));
  return ReflectGlslProgramGL(stages, map ? *map : local, limits, plan, error);
}

// `unusedOut` is declared but never assigned in main, which sets it apart from an input the vertex
// stage does not declare at all. Both attributes are used, so both have to show up in the plan's
// vertex inputs.
const std::string kVertex = R"(#version 330 core
in vec3 v_position0;
in vec2 v_texCoord0;
layout(std140) uniform FrameConstants { mat4 viewProj; vec4 tint; };
out vec2 uv;
out vec3 unusedOut;
void main() { uv = v_texCoord0; gl_Position = viewProj * vec4(v_position0, 1.0) + tint; }
)";

// Each declaration stands for one case: a plain sampler, an array of two, an integer sampler, a
// loose uniform, an input with no matching vertex output that is read (`v_uv`), and one that is
// not read (`neverRead`).
const std::string kFragment = R"(#version 330 core
in vec2 uv;
in vec3 unusedOut;
in vec4 v_uv;
in vec4 neverRead;
uniform sampler2D albedo;
uniform sampler2DArray layers[2];
uniform isampler3D volume;
uniform float exposure;
out vec4 color;
void main() { color = texture(albedo, uv) * exposure + v_uv + texture(layers[1], vec3(uv, 0.0))
                      + vec4(texture(volume, vec3(uv, 0.0))); }
)";

// The returned pointer goes into `plan.constants` and is good only until that vector changes. A
// name that is not found gives null, so callers assert before they dereference.
const ShaderConstant* FindConstant(const ShaderBindingPlan& plan, const std::string& name)
{
  for (const ShaderConstant& c : plan.constants)
    if (c.name == name) return &c;
  return nullptr;
}

} // namespace

TEST(ShaderBindingPlan, Glsl330ProgramReflectsAndValidates)
{
  ShaderBindingPlan plan;
  std::string error;
  ASSERT_TRUE(ReflectGL(kVertex, kFragment, plan, error)) << error;
  EXPECT_EQ(plan.pipelineId, ~0ull);
  ASSERT_EQ(plan.blocks.size(), 1u);
  const ShaderConstantBlock& block = plan.blocks[0];
  EXPECT_EQ(block.name, "FrameConstants");
  // Under std140 the mat4 takes bytes 0 to 63 and the vec4 bytes 64 to 79, which makes 80 bytes
  // and puts the second member at offset 64.
  EXPECT_EQ(block.size, 80u);
  EXPECT_EQ(block.binding, 0u);
  EXPECT_EQ(block.updateFrequency, 1u); // "Frame"
  ASSERT_EQ(block.members.size(), 2u);
  // `block.members` holds indexes into `plan.constants`, not the constants themselves, hence the
  // double lookup.
  EXPECT_EQ(plan.constants[block.members[0]].name, "viewProj");
  EXPECT_EQ(plan.constants[block.members[0]].type, 25u); // FloatMat4x4
  EXPECT_EQ(plan.constants[block.members[1]].offset, 64u);

  const ShaderConstant* albedo = FindConstant(plan, "albedo");
  const ShaderConstant* layers = FindConstant(plan, "layers");
  const ShaderConstant* volume = FindConstant(plan, "volume");
  const ShaderConstant* exposure = FindConstant(plan, "exposure");
  ASSERT_TRUE(albedo && layers && volume && exposure);
  EXPECT_EQ(albedo->type, kShaderTypeTexture);
  EXPECT_EQ(albedo->shape, static_cast<uint8_t>(ShaderTextureShape::Texture2D));
  EXPECT_EQ(layers->count, 2);
  EXPECT_EQ(layers->shape, static_cast<uint8_t>(ShaderTextureShape::Texture2DArray));
  EXPECT_EQ(volume->sampleKind, static_cast<uint8_t>(ShaderSampleKind::Int));
  EXPECT_EQ(exposure->type, 13u);
  EXPECT_EQ(exposure->standalone, 1);
  // Texture units follow reflection order without gaps.
  std::vector<std::pair<uint32_t, int32_t>> units;
  for (const ShaderConstant& c : plan.constants)
    if (c.type == kShaderTypeTexture) units.push_back({c.textureUnit, c.count});
  // `next` is the first unit not yet taken. The three samplers need 1 + 2 + 1 units, since an
  // array takes one for each element, so the walk ends at 4 whichever sampler comes first.
  uint32_t next = 0;
  for (auto [unit, count] : units)
  {
    EXPECT_EQ(unit, next);
    next += static_cast<uint32_t>(count);
  }
  EXPECT_EQ(next, 4u);

  ASSERT_EQ(plan.vertexInputs.size(), 2u);
  // The loop does not rely on the order of the inputs. Anything not called v_position0 has to
  // match the texture coordinate in name as well, so an unexpected third name would fail here.
  for (const ShaderVertexInput& input : plan.vertexInputs)
  {
    if (input.name == "v_position0")
      EXPECT_EQ((std::tuple{input.component, input.format, input.location}), (std::tuple{2u, 27u, 0u}));
    else
      EXPECT_EQ((std::tuple{input.name, input.component, input.format, input.location}),
                (std::tuple{std::string("v_texCoord0"), 5u, 26u, 5u}));
  }
  // v_uv is read and never written; neverRead is not read; unusedOut is declared by the vertex stage.
  EXPECT_EQ(plan.unwrittenFragmentInputs, std::vector<std::string>{"v_uv"});
  EXPECT_TRUE(ValidateBindingPlan(plan));
}

// Calls the reflector directly because ReflectGL builds only vertex and fragment stages. With no
// vertex stage there are no attributes, and with no fragment stage no input can be reported as
// unwritten.
TEST(ShaderBindingPlan, ComputeOnlyProgram)
{
  const std::string cs = R"(#version 430
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Data { float values[]; };
uniform float scale;
void main() { values[gl_GlobalInvocationID.x] *= scale; }
)";
  ShaderBindingPlan plan;
  std::string error;
  BlockLayoutMap map;
  ASSERT_TRUE(ReflectGlslProgramGL({Stage(ShaderType::Compute, cs)}, map, kGLLimits, plan, error)) << error;
  EXPECT_TRUE(plan.vertexInputs.empty());
  EXPECT_TRUE(plan.unwrittenFragmentInputs.empty());
  EXPECT_TRUE(plan.blocks.empty()); // storage buffers are held apart
  // The buffer's `values` must not appear among the constants either; only the loose uniform is
  // left.
  ASSERT_EQ(plan.constants.size(), 1u);
  EXPECT_EQ(plan.constants[0].name, "scale");
}

TEST(ShaderBindingPlan, LayoutIdsAreSharedThroughTheMap)
{
  // Builds the same program with another name for the first block member, so two results differ in
  // that name and in nothing that affects the layout.
  auto program = [](const char* member) {
    return std::string("#version 330 core\nin vec3 v_position0;\nlayout(std140) uniform Frame { vec4 ") + member +
           "; vec4 b; };\nvoid main() { gl_Position = vec4(v_position0, 1.0) + " + member + " + b; }\n";
  };
  const std::string fs = "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
  const std::string other = "#version 330 core\nin vec3 v_position0;\nlayout(std140) uniform Frame { vec4 a; };\n"
                            "void main() { gl_Position = vec4(v_position0, 1.0) + a; }\n";
  // One map serves all three calls. The first program enters its layout as id 0, the renamed one
  // finds that entry, and the block with a single vec4 gets the next id, 1.
  BlockLayoutMap map;
  ShaderBindingPlan first, renamed, different;
  std::string error;
  ASSERT_TRUE(ReflectGL(program("a"), fs, first, error, kGLLimits, &map)) << error;
  ASSERT_TRUE(ReflectGL(program("renamed"), fs, renamed, error, kGLLimits, &map)) << error;
  ASSERT_TRUE(ReflectGL(other, fs, different, error, kGLLimits, &map)) << error;
  EXPECT_EQ(first.blocks[0].layoutId, 0u);
  EXPECT_EQ(renamed.blocks[0].layoutId, 0u);
  EXPECT_EQ(different.blocks[0].layoutId, 1u);
  EXPECT_EQ(map.size(), 2u);
  // The key carries the block's name and numbers but no member names, which is why `a` and
  // `renamed` end in the same entry.
  EXPECT_EQ(map.count("Frame#32#0#1#16#16#1#16#"), 1u);
}

TEST(ShaderBindingPlan, ReflectionRefusals)
{
  const std::string fs = "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
  auto vs = [](const std::string& decls, const std::string& body) {
    return "#version 330 core\n" + decls + "\nvoid main() { gl_Position = vec4(0.0)" + body + "; }\n";
  };
  // One program, the limits it meets and the exact message. A mat4 attribute spans four locations:
  // v_data0 starts at 8 and reaches 11, so a device with 11 attributes (0 to 10) refuses it
  // although 8 alone would fit. Sampler arrays add up the same way: `a` takes unit 0, `b[3]` units
  // 1 to 3, and `c` would need unit 4 of a device that has 0 to 3.
  struct Case
  {
    std::string vertex;
    std::string fragment;
    ShaderBindingLimits limits;
    std::string error; // empty: accepted
  } cases[] = {
      {vs("in vec4 a_position;", " + a_position"), fs, kGLLimits,
       "vertex input 'a_position' is not a vertex component (v_position0, v_texCoord0, v_color0, v_normal0, "
       "v_data0, ...)"},
      {vs("layout(location = 0) in vec4 v_position0;", " + v_position0"), fs, kGLLimits, ""},
      {vs("layout(location = 1) in vec4 v_position0;", " + v_position0"), fs, kGLLimits,
       "vertex input 'v_position0' declares location 1; its component's location is 0"},
      {vs("in mat4 v_data0; in vec4 v_data1;", " + v_data0[0] + v_data1"), fs, kGLLimits, ""},
      {vs("in mat4 v_data0;", " + v_data0[0]"), fs, {16, 16, 11},
       "vertex input 'v_data0' at location 8 exceeds the device's 11 attributes"},
      {vs("uniform sampler1D line;", " + texture(line, 0.5)"), fs, kGLLimits,
       "sampler 'line' has an unsupported shape"},
      {vs("uniform sampler2D a; uniform sampler2D b[3]; uniform sampler2D c;",
          " + texture(a, vec2(0)) + texture(b[2], vec2(0)) + texture(c, vec2(0))"),
       fs, {16, 4, 16}, "sampler 'c' exceeds the device's 4 texture units"},
      {vs("layout(std140) uniform A { vec4 a; }; layout(std140) uniform B { vec4 b; };", " + a + b"), fs,
       {1, 16, 16}, "2 uniform blocks exceed the device's 1 binding points"},
      {vs("", ""), "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0) }\n", kGLLimits, "(prefix)test: "},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.vertex);
    ShaderBindingPlan plan;
    std::string error;
    const bool ok = ReflectGL(c.vertex, c.fragment, plan, error, c.limits);
    if (c.error.empty())
      EXPECT_TRUE(ok) << error;
    else if (c.error.rfind("(prefix)", 0) == 0)
    {
      EXPECT_FALSE(ok);
      // The rest of a syntax error is the compiler's own wording, so only its start is compared.
      // `substr(8)` drops the eight characters of the "(prefix)" marker.
      EXPECT_EQ(error.rfind(c.error.substr(8), 0), 0u) << error;
    }
    else
    {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ShaderBindingPlan, EmptyOrUnsupportedStages)
{
  const std::string text = "void main() {}";
  BlockLayoutMap map;
  ShaderBindingPlan plan;
  std::string error;
  // One bad thing at a time: a stage kind that reflection does not take, a null text with a
  // non-zero size, and a real text with size 0. The 14 is the length of `text`.
  for (GlslStageSource stage : {GlslStageSource{ShaderType::RayGen, text.c_str(), 14, "x"},
                                GlslStageSource{ShaderType::Vertex, nullptr, 14, "x"},
                                GlslStageSource{ShaderType::Vertex, text.c_str(), 0, "x"}})
  {
    EXPECT_FALSE(ReflectGlslProgramGL({stage}, map, kGLLimits, plan, error));
    EXPECT_EQ(error, "unsupported or empty shader stage");
  }
}

TEST(ShaderBindingPlan, GlobalUniformBlocksKeepTheirBindings)
{
  // `offset` here and `tint` below are outside any block. With the options set below they are
  // gathered into one generated block for each stage.
  const std::string vs = R"(#version 450
layout(location = 0) in vec3 v_position0;
uniform vec4 offset;
layout(std140) uniform A { vec4 a; };
layout(std140) uniform B { vec4 b; };
void main() { gl_Position = vec4(v_position0, 1.0) + offset + a + b; }
)";
  const std::string fs = R"(#version 450
layout(location = 0) out vec4 color;
uniform vec4 tint;
void main() { color = tint; }
)";
  GlslReflectionOptions options;
  options.globalUniformBlocks = 1;
  options.vertexBlockName = "ke_VertexUniforms";
  options.fragmentBlockName = "ke_FragmentUniforms";
  options.vertexBlockBinding = 14;
  options.fragmentBlockBinding = 15;
  BlockLayoutMap map;
  ShaderBindingPlan plan;
  std::string error;
  // The limit of 2 covers the declared blocks A and B only. The plan ends up with four blocks and
  // is still accepted, so the generated ones at 14 and 15 do not count against it.
  ASSERT_TRUE(ReflectGlslProgram({Stage(ShaderType::Vertex, vs), Stage(ShaderType::Fragment, fs)}, map, {2, 16, 16},
                                 options, plan, error))
      << error;
  // Sorting into a map by name keeps the check independent of the order of `plan.blocks`.
  std::map<std::string, uint32_t> bindings;
  for (const ShaderConstantBlock& b : plan.blocks) bindings[b.name] = b.binding;
  EXPECT_EQ(bindings, (std::map<std::string, uint32_t>{
                          {"A", 0}, {"B", 1}, {"ke_VertexUniforms", 14}, {"ke_FragmentUniforms", 15}}));
}

TEST(ShaderBindingPlan, StageDefinesAndNames)
{
  EXPECT_STREQ(ShaderStageDefine(ShaderType::Vertex), "#define KE_SHADER_VERTEX\n");
  EXPECT_STREQ(ShaderStageDefine(ShaderType::Callable), "#define KE_SHADER_CALLABLE\n");
  EXPECT_STREQ(ShaderStageDefine(ShaderType::Unknown), "");
  EXPECT_STREQ(ShaderStageDefine(static_cast<ShaderType>(10)), "");
  EXPECT_EQ(StripArraySuffix("lights[3].color"), "lights");
  EXPECT_EQ(StripArraySuffix("plain"), "plain");
  // Several names contain two of the words, which pins down the priority: "PerObjectFrameData"
  // gives 2 and not Frame's 1, and "FrameOnce" gives 0 although Frame comes first. A name without
  // any of the words, such as "Material", gives 3.
  const std::pair<const char*, uint32_t> frequencies[] = {
      {"PerObjectFrameData", 2}, {"ObjectDrawThings", 3}, {"OnceBlock", 0}, {"FrameBlock", 1}, {"Material", 3},
      {"FrameOnce", 0}};
  for (auto [name, frequency] : frequencies) EXPECT_EQ(ConstantUpdateFrequencyFromName(name), frequency) << name;
}

// --- validation ----------------------------------------------------------------------

namespace {

// The cases below rely on these positions: constant 0 is the member of the 16-byte block, constant
// 1 is a texture outside any block, and the block lists member index 0. Changing the order or the
// sizes here changes what the cases test.
ShaderBindingPlan ValidPlan()
{
  ShaderBindingPlan plan;
  plan.constants.push_back({"member", 16, 1, 0, 0, 0, 0, 0});
  plan.constants.push_back({"tex", kShaderTypeTexture, 1, 0, 0, 1, 1, 0});
  plan.blocks.push_back({"Block", 16, 0, 0, 3, {0}});
  plan.vertexInputs.push_back({"v_position0", 2, 27, 0});
  return plan;
}

} // namespace

TEST(ValidateBindingPlan, Bounds)
{
  EXPECT_TRUE(ValidateBindingPlan(ShaderBindingPlan{}));
  EXPECT_TRUE(ValidateBindingPlan(ValidPlan()));
  // `change` edits a valid plan in place. Most limits come as a pair, the last accepted value and
  // the first refused one, so a comparison that is off by one fails exactly one of the two.
  struct Case
  {
    const char* what;
    std::function<void(ShaderBindingPlan&)> change;
    bool valid;
  } cases[] = {
      {"512 constants", [](ShaderBindingPlan& p) { p.constants.resize(512, p.constants[0]); }, true},
      {"513 constants", [](ShaderBindingPlan& p) { p.constants.resize(513, p.constants[0]); }, false},
      {"64 blocks", [](ShaderBindingPlan& p) { p.blocks.resize(64, p.blocks[0]); }, true},
      {"65 blocks", [](ShaderBindingPlan& p) { p.blocks.resize(65, p.blocks[0]); }, false},
      {"32 inputs", [](ShaderBindingPlan& p) { p.vertexInputs.resize(32, p.vertexInputs[0]); }, true},
      {"33 inputs", [](ShaderBindingPlan& p) { p.vertexInputs.resize(33, p.vertexInputs[0]); }, false},
      {"location 63", [](ShaderBindingPlan& p) { p.vertexInputs[0].location = 63; }, true},
      {"location 64", [](ShaderBindingPlan& p) { p.vertexInputs[0].location = 64; }, false},
      {"input without name", [](ShaderBindingPlan& p) { p.vertexInputs[0].name.clear(); }, false},
      {"input format 0", [](ShaderBindingPlan& p) { p.vertexInputs[0].format = 0; }, false},
      {"texture count 64", [](ShaderBindingPlan& p) { p.constants[1].count = 64; }, true},
      {"texture count 65", [](ShaderBindingPlan& p) { p.constants[1].count = 65; }, false},
      {"image count 100",
       [](ShaderBindingPlan& p) {
         // The bound of 64 elements applies to textures; an image constant may go past it.
         p.constants[1].type = kShaderTypeImage;
         p.constants[1].count = 100;
       },
       true},
      {"unit 0xFFFFFFF0 count 15",
       [](ShaderBindingPlan& p) {
         // 0xFFFFFFF0 + 15 is 0xFFFFFFFF, the largest 32-bit value, so the end of the range can
         // still be represented.
         p.constants[1].textureUnit = 0xFFFFFFF0u;
         p.constants[1].count = 15;
       },
       true},
      {"unit 0xFFFFFFF0 count 16",
       [](ShaderBindingPlan& p) {
         // One more element makes the sum 2^32, which wraps to 0 in 32 bits. A check that adds
         // without widening would take this range for a small one.
         p.constants[1].textureUnit = 0xFFFFFFF0u;
         p.constants[1].count = 16;
       },
       false},
      {"count 0", [](ShaderBindingPlan& p) { p.constants[0].count = 0; }, false},
      {"count -1", [](ShaderBindingPlan& p) { p.constants[0].count = -1; }, false},
      {"type 0", [](ShaderBindingPlan& p) { p.constants[0].type = 0; }, false},
      {"constant without name", [](ShaderBindingPlan& p) { p.constants[0].name.clear(); }, false},
      {"member is standalone", [](ShaderBindingPlan& p) { p.blocks[0].members = {1}; }, false},
      {"member index = constant count", [](ShaderBindingPlan& p) { p.blocks[0].members = {2}; }, false},
      {"member index negative", [](ShaderBindingPlan& p) { p.blocks[0].members = {0x80000000u}; }, false},
      {"member offset = block size", [](ShaderBindingPlan& p) { p.constants[0].offset = 16; }, false},
      {"member offset below block size", [](ShaderBindingPlan& p) { p.constants[0].offset = 15; }, true},
      {"block size 0 without members",
       [](ShaderBindingPlan& p) {
         p.blocks[0].size = 0;
         // The member has to go as well. Its offset 0 is not below a size of 0, so the offset rule
         // would refuse the plan and hide whether the size itself is checked.
         p.blocks[0].members.clear();
       },
       false},
      // Would index out of range if members were looked at first.
      {"more members than constants", [](ShaderBindingPlan& p) { p.blocks[0].members = {0, 0, 99}; }, false},
  };
  for (const Case& c : cases)
  {
    // A fresh plan for each case keeps one change from reaching the next.
    ShaderBindingPlan plan = ValidPlan();
    c.change(plan);
    EXPECT_EQ(ValidateBindingPlan(plan), c.valid) << c.what;
  }
}
