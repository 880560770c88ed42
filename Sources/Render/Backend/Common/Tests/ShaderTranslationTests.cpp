/*
 * Drives the path that turns a vertex and fragment GLSL pair into a WebGPU binding plan, SPIR-V
 * words and finally WGSL, and pins the numbers and error texts expected on the way. Tests enter at
 * different depths: the binding plan alone, compilation alone, the whole route through a loaded
 * translator library, or a renumbering step fed with hand-built stages. Where a translator is
 * needed, a fake library stands in, and environment variables steer its dumps and failures. Steps
 * that validate SPIR-V or compile GLSL with outside tools are left out when those tools are
 * missing.
 */
#include "Render/Backend/Common/ShaderTranslation.h"

#include "SpirvTestTools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace ke::render;
using namespace ke::render::test;

namespace {

struct Pair
{
  std::string vertex;
  std::string fragment;
  // The returned sources point into this object's strings and carry explicit lengths, so the Pair
  // must outlive their use. Calling it on a temporary works only when the result is consumed in
  // the same full expression, as the tests below do.
  std::vector<GlslStageSource> Stages(const char* label = "pair") const
  {
    return {{ShaderType::Vertex, vertex.c_str(), static_cast<uint32_t>(vertex.size()), label},
            {ShaderType::Fragment, fragment.c_str(), static_cast<uint32_t>(fragment.size()), label}};
  }
};

// Bodies passed here must not contain their own #version line, because the prologue already puts
// one first.
std::string Webgpu(ShaderType stage, const std::string& body) { return MakeWebGPUShaderPrologue(stage, "", body); }

// The varyings sit at locations 2, 5 and 9, and the fragment stage declares them in another order,
// so both gaps and matching by location are exercised. FrameConstants appears in both stages,
// while worldViewProj, tint and exposure are loose uniforms that have to be gathered into
// per-stage blocks.
const Pair kLit = {
    Webgpu(ShaderType::Vertex, R"(
layout(location = 0) in vec3 v_position0;
layout(location = 5) in vec2 v_texCoord0;
uniform mat4 worldViewProj;
layout(std140) uniform FrameConstants { vec4 sun; };
layout(location = 2) out vec2 uv;
layout(location = 5) out vec4 light;
layout(location = 9) out float fade;
void main() { uv = v_texCoord0; light = sun; fade = 1.0; gl_Position = worldViewProj * vec4(v_position0, 1.0); }
)"),
    Webgpu(ShaderType::Fragment, R"(
layout(location = 5) in vec4 light;
layout(location = 9) in float fade;
layout(location = 2) in vec2 uv;
uniform vec4 tint;
uniform float exposure;
uniform sampler2D albedo;
uniform sampler2D normals;
layout(std140) uniform FrameConstants { vec4 sun; };
layout(location = 0) out vec4 color;
void main() { color = texture(albedo, uv) * tint * exposure * light * fade + texture(normals, uv) + sun; }
)")};

// Returns the first entry matching both name and kind, or null when there is none. The pointer
// refers into pair.bindings, so it must not be used after the pair is filled again.
const WebGPUBinding* Find(const TranslatedShaderPair& pair, const std::string& name, WebGPUBindingKind kind)
{
  for (const WebGPUBinding& b : pair.bindings)
    if (b.name == name && b.kind == static_cast<uint8_t>(kind)) return &b;
  return nullptr;
}

ShaderTranslator FakeTranslator() { return LoadShaderTranslator(KE_FAKE_KETINT_PATH, kShaderTranslatorFileName); }

// Sets an environment variable for one scope (the fake translator reads it on each call).
struct ScopedEnv
{
  // Only the pointer is kept, so the name must outlive the scope; the callers pass string
  // literals. The destructor removes the variable instead of restoring an earlier value, so scopes
  // for the same name must not be nested.
  const char* name;
  ScopedEnv(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name); }
};

} // namespace

TEST(ShaderTranslator, LoadingStates)
{
  // A failed load is reported through a null entry point plus a status text. The Failures test
  // expects that same text as the translation error.
  const ShaderTranslator missing = LoadShaderTranslator("/nonexistent/libketint.so", kShaderTranslatorFileName);
  EXPECT_EQ(missing.spirvToWgsl, nullptr);
  EXPECT_EQ(missing.status, "libketint.so not found next to the executable");

  // This library is found but does not export what is needed. The entry point must still be null,
  // so a caller can test that one pointer for both kinds of failure.
  const ShaderTranslator partial = LoadShaderTranslator(KE_FAKE_KETINT_PARTIAL_PATH, kShaderTranslatorFileName);
  EXPECT_EQ(partial.spirvToWgsl, nullptr);
  EXPECT_EQ(partial.status, "libketint.so lacks the ketint entry points");

  const ShaderTranslator fake = FakeTranslator();
  EXPECT_NE(fake.spirvToWgsl, nullptr);
  EXPECT_EQ(fake.status, "glslang 12.0.0 + Tint (fake 1.2)");

  // The test executable has the fake library beside it.
  EXPECT_TRUE(IsLocalShaderTranslationAvailable());
  EXPECT_STREQ(GetShaderTranslatorStatus(), "glslang 12.0.0 + Tint (fake 1.2)");
  // Comparing addresses checks that repeated calls hand out one shared translator object, not a
  // new one per call.
  EXPECT_EQ(&GetShaderTranslator(), &GetShaderTranslator());
}

TEST(ShaderTranslation, Prologue)
{
  // The order matters: GLSL requires #version before everything but comments and white space, and
  // the caller's defines come after the built-in ones but before the body, which can therefore use
  // both.
  EXPECT_EQ(MakeWebGPUShaderPrologue(ShaderType::Fragment, "#define P 1\n", "void main() {}\n"),
            "#version 450\n#define KE_SHADER_WEBGPU\n#define KE_SHADER_FRAGMENT\n"
            "#define KE_FEATURE_CLAMP_TO_BORDER 0\n#define P 1\nvoid main() {}\n");
  // An unknown stage gets no stage define, and the rest of the prologue stays the same.
  EXPECT_EQ(MakeWebGPUShaderPrologue(ShaderType::Unknown, "", "x"),
            "#version 450\n#define KE_SHADER_WEBGPU\n#define KE_FEATURE_CLAMP_TO_BORDER 0\nx");
}

TEST(ShaderTranslation, PreparedBindingsFollowTheContract)
{
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_TRUE(PrepareWebGPUBindingPlan(kLit.Stages(), pair, error)) << error;
  // Preparing the plan needs no translator and must leave the WGSL empty.
  EXPECT_TRUE(pair.vertexWgsl.empty());
  const WebGPUBinding* vertexBlock = Find(pair, kWebGPUVertexBlockName, WebGPUBindingKind::LooseUniformBlock);
  const WebGPUBinding* fragmentBlock = Find(pair, kWebGPUFragmentBlockName, WebGPUBindingKind::LooseUniformBlock);
  ASSERT_TRUE(vertexBlock && fragmentBlock);
  // Stage values are bits: 1 for vertex and 2 for fragment. The loose uniforms of the two stages
  // take bindings 14 and 15, directly after the 14 bindings (0 to 13) left for named blocks.
  EXPECT_EQ((std::tuple{vertexBlock->binding, vertexBlock->slot, vertexBlock->stage}), (std::tuple{14u, 14u, 1u}));
  EXPECT_EQ((std::tuple{fragmentBlock->binding, fragmentBlock->stage}), (std::tuple{15u, 2u}));
  // The vertex block holds just worldViewProj, a mat4 of 4 x 16 = 64 bytes.
  EXPECT_EQ(pair.vertexUniformBlockSize, 64u);
  // tint fills bytes 0 to 15 and exposure bytes 16 to 19; the 20 bytes used are rounded up to a
  // multiple of 16, giving 32.
  EXPECT_EQ(pair.fragmentUniformBlockSize, 32u);
  const WebGPUBinding* frame = Find(pair, "FrameConstants", WebGPUBindingKind::UniformBlock);
  ASSERT_TRUE(frame);
  // The block declared by both stages carries stage 0 here, neither the vertex nor the fragment
  // bit, and is not marked as added because the plan itself produced it.
  EXPECT_EQ((std::tuple{frame->binding, frame->stage, frame->added}), (std::tuple{0u, 0u, uint8_t{0}}));
  // Each texture is followed by its sampler at the next binding.
  for (const char* name : {"albedo", "normals"})
  {
    SCOPED_TRACE(name);
    auto texture = std::find_if(pair.bindings.begin(), pair.bindings.end(), [&](const WebGPUBinding& b) {
      return b.name == name && b.kind == static_cast<uint8_t>(WebGPUBindingKind::Texture);
    });
    ASSERT_NE(texture, pair.bindings.end());
    // Guards the reads of texture + 1 below, which would run past the end if the texture were the
    // last entry.
    ASSERT_NE(texture + 1, pair.bindings.end());
    // Each texture unit takes two bindings starting at 16: slot 0 gives texture 16 and sampler 17,
    // slot 1 gives 18 and 19.
    EXPECT_EQ(texture->binding, 16 + 2 * texture->slot);
    EXPECT_EQ((texture + 1)->kind, static_cast<uint8_t>(WebGPUBindingKind::Sampler));
    EXPECT_EQ((texture + 1)->binding, texture->binding + 1);
  }
  std::vector<std::pair<std::string, uint32_t>> members;
  for (const WebGPUUniformMember& m : pair.uniformMembers) members.push_back({m.name, m.stage});
  // The comparison pins the order too: vertex members come first, then the fragment members as
  // declared.
  EXPECT_EQ(members, (std::vector<std::pair<std::string, uint32_t>>{
                         {"worldViewProj", 1}, {"tint", 2}, {"exposure", 2}}));
}

TEST(ShaderTranslation, PreparationCases)
{
  // Builds a fragment shader with n uniform blocks and adds a member of each to the output, so
  // that every block is really used. For n = 2 it declares B0 and B1 and the sum ends in " + b0 +
  // b1".
  auto blocks = [](int n) {
    std::string decls, use;
    for (int i = 0; i < n; ++i)
    {
      decls += "layout(std140) uniform B" + std::to_string(i) + " { vec4 b" + std::to_string(i) + "; };\n";
      use += " + b" + std::to_string(i);
    }
    return Webgpu(ShaderType::Fragment, decls + "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(0)" + use +
                                            "; }\n");
  };
  const std::string plainVertex =
      Webgpu(ShaderType::Vertex, "layout(location = 0) in vec3 v_position0;\nvoid main() { gl_Position = "
                                 "vec4(v_position0, 1.0); }\n");
  // Takes the declarations and the expression that uses them separately; the expression has to
  // begin with an operator, since it is appended to vec4(0).
  auto samplers = [](const std::string& decls, const std::string& use) {
    return Webgpu(ShaderType::Fragment,
                  decls + "\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(0)" + use + "; }\n");
  };
  struct Case
  {
    const char* what;
    Pair pair;
    // An empty text means that preparation must succeed. Otherwise it must fail with exactly this
    // message.
    std::string error;
  } cases[] = {
      {"14 blocks, the last at 13", {plainVertex, blocks(14)}, ""},
      {"15 blocks", {plainVertex, blocks(15)}, "15 uniform blocks exceed the device's 14 binding points"},
      {"texture array of 2",
       {plainVertex, samplers("uniform sampler2D arr[2];", " + texture(arr[1], vec2(0))")},
       "sampler array 'arr' has no WebGPU binding (arrays of textures are not in core)"},
      {"texture array of 1", {plainVertex, samplers("uniform sampler2D one[1];", " + texture(one[0], vec2(0))")}, ""},
      {"a vertex stage without loose uniforms", {plainVertex, samplers("uniform vec4 t;", " + t")}, ""},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    TranslatedShaderPair pair;
    std::string error;
    const bool ok = PrepareWebGPUBindingPlan(c.pair.Stages(), pair, error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    if (!c.error.empty())
    {
      EXPECT_EQ(error, c.error);
    }
  }

  // One pair is refilled by the calls below, so whatever is looked up from it must be checked
  // before the next call.
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_TRUE(PrepareWebGPUBindingPlan(Pair{plainVertex, blocks(14)}.Stages(), pair, error));
  EXPECT_EQ(Find(pair, "B13", WebGPUBindingKind::UniformBlock)->binding, 13u);
  // A stage with no loose uniforms must have neither a block entry nor a size; a leftover entry
  // would call for a buffer that the shader never reads.
  ASSERT_TRUE(PrepareWebGPUBindingPlan(Pair{plainVertex, samplers("uniform vec4 t;", " + t")}.Stages(), pair, error));
  EXPECT_EQ(Find(pair, kWebGPUVertexBlockName, WebGPUBindingKind::LooseUniformBlock), nullptr);
  EXPECT_EQ(pair.vertexUniformBlockSize, 0u);
  // Unit 3 -> texture 22, sampler 23, texture listed first.
  ASSERT_TRUE(PrepareWebGPUBindingPlan(
      Pair{plainVertex, samplers("uniform sampler2D s0; uniform sampler2D s1; uniform sampler2D s2; uniform sampler2D s3;",
                                 " + texture(s0, vec2(0)) + texture(s1, vec2(0)) + texture(s2, vec2(0)) + "
                                 "texture(s3, vec2(0))")}
          .Stages(),
      pair, error))
      << error;
  // Looks the texture up by slot, not name. The assignment inside the subscript also records its
  // index, which is needed to reach the neighbouring sampler entry.
  const WebGPUBinding* fourth = nullptr;
  size_t at = 0;
  for (size_t i = 0; i < pair.bindings.size(); ++i)
    if (pair.bindings[i].kind == static_cast<uint8_t>(WebGPUBindingKind::Texture) && pair.bindings[i].slot == 3)
      fourth = &pair.bindings[at = i];
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->binding, 22u);
  EXPECT_EQ(pair.bindings[at + 1].binding, 23u);
  EXPECT_EQ(pair.bindings[at + 1].kind, static_cast<uint8_t>(WebGPUBindingKind::Sampler));
}

TEST(ShaderTranslation, TranslatesThroughTheLibraryToValidRenumberedSpirv)
{
  ScratchDir dir;
  // The value is a path prefix: the fake writes the SPIR-V it receives to stage0.spv for the
  // vertex stage and stage1.spv for the fragment stage, which are read back below. dir is declared
  // first so that it outlives this variable.
  ScopedEnv dump("KE_FAKE_KETINT_DUMP", dir.path + "/stage");
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_TRUE(TranslateShadersToWGSL(kLit.Stages(), FakeTranslator(), pair, error)) << error;
  // The fake lists each resource as "@group(g) @binding(b) var rN;".
  EXPECT_NE(pair.vertexWgsl.find("@group(0) @binding(14)"), std::string::npos) << pair.vertexWgsl;
  // Binding 0 is FrameConstants, which must keep the number from the plan.
  EXPECT_NE(pair.vertexWgsl.find("@group(0) @binding(0)"), std::string::npos);
  EXPECT_NE(pair.fragmentWgsl.find("@group(0) @binding(15)"), std::string::npos) << pair.fragmentWgsl;
  const uint32_t albedo = Find(pair, "albedo", WebGPUBindingKind::Texture)->binding;
  const uint32_t normals = Find(pair, "normals", WebGPUBindingKind::Texture)->binding;
  for (uint32_t binding : {albedo, normals})
  {
    EXPECT_NE(pair.fragmentWgsl.find(fmt::format("@group(0) @binding({})", binding)), std::string::npos);
    // The fake also lists the texture and sampler pairs it was given, as group and binding of
    // each. A texture at 16 should therefore read "// pair 0 16 0 17".
    EXPECT_NE(pair.fragmentWgsl.find(fmt::format("// pair 0 {} 0 {}", binding, binding + 1)), std::string::npos);
  }
  // All resources are expected in group 0.
  EXPECT_EQ(pair.fragmentWgsl.find("@group(1)"), std::string::npos);
  // Every resource in kLit is matched by the plan, so none may have been appended during
  // translation.
  for (const WebGPUBinding& b : pair.bindings) EXPECT_EQ(b.added, 0) << b.name;

  // Returning here instead of skipping at the top keeps the WGSL checks above active on machines
  // without the tools.
  if (!HaveSpirvTools()) return;
  const std::vector<uint32_t> vertex = ReadWords(dir.path + "/stage0.spv");
  const std::vector<uint32_t> fragment = ReadWords(dir.path + "/stage1.spv");
  EXPECT_TRUE(SpirvValidates(dir, vertex));
  EXPECT_TRUE(SpirvValidates(dir, fragment));
  // Locations 2, 5, 9 are compacted to 0, 1, 2 on both sides.
  const SpirvFacts v(vertex), f(fragment);
  // 30 is the number of the Location decoration in SPIR-V. Both stages have to arrive at the same
  // numbers, or the fragment stage would read the wrong varyings.
  EXPECT_EQ((std::tuple{v.Of("uv", 30), v.Of("light", 30), v.Of("fade", 30)}), (std::tuple{0, 1, 2}));
  EXPECT_EQ((std::tuple{f.Of("uv", 30), f.Of("light", 30), f.Of("fade", 30)}), (std::tuple{0, 1, 2}));
}

TEST(ShaderTranslation, ResourcesThePlanDoesNotKnowAreAdded)
{
  // A named block instance reflects under its block name but its SPIR-V variable is named
  // after the instance, so the plan does not match it.
  const Pair pair{
      Webgpu(ShaderType::Vertex, R"(
layout(location = 0) in vec3 v_position0;
layout(std140) uniform Extra { vec4 e; } extra;
layout(std140) uniform More { vec4 m; } more;
void main() { gl_Position = vec4(v_position0, 1.0) + extra.e + more.m; }
)"),
      Webgpu(ShaderType::Fragment, R"(
layout(std140) uniform Other { vec4 o; } other;
layout(location = 0) out vec4 c;
void main() { c = other.o; }
)")};
  TranslatedShaderPair translated;
  std::string error;
  ASSERT_TRUE(TranslateShadersToWGSL(pair.Stages(), FakeTranslator(), translated, error)) << error;
  std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> added;
  for (const WebGPUBinding& b : translated.bindings)
    if (b.added) added.push_back({b.name, b.binding, b.stage, b.slot});
  // Numbering of added resources starts at 32 in each stage separately, so "extra" and "other"
  // share binding 32 and only the stage bit tells them apart. They have no slot in the engine's
  // sense and carry kWebGPUAddedSlot instead.
  EXPECT_EQ(added, (std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>>{
                       {"extra", 32, 1, kWebGPUAddedSlot}, {"more", 33, 1, kWebGPUAddedSlot},
                       {"other", 32, 2, kWebGPUAddedSlot}}));
  EXPECT_NE(translated.vertexWgsl.find("@binding(33)"), std::string::npos);
}

TEST(ShaderTranslation, Failures)
{
  const std::string compute = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n";
  const std::vector<GlslStageSource> computeOnly = {
      {ShaderType::Compute, compute.c_str(), static_cast<uint32_t>(compute.size()), "cs"}};
  std::vector<GlslStageSource> emptyFragment = kLit.Stages();
  // The text pointer stays valid and only the length is cleared, which shows that emptiness is
  // judged by the length.
  emptyFragment[1].length = 0;
  const ShaderTranslator missing = LoadShaderTranslator("/nonexistent/libketint.so", kShaderTranslatorFileName);
  struct Case
  {
    const char* what;
    std::vector<GlslStageSource> stages;
    // Points at the translators declared outside the table, so these must live as long as the
    // cases do.
    const ShaderTranslator* translator;
    // Null leaves the variable unset, so the fake does not get told to fail.
    const char* failMode;
    std::string error;
  };
  const ShaderTranslator fake = FakeTranslator();
  const Case cases[] = {
      {"no translator", kLit.Stages(), &missing, nullptr, "libketint.so not found next to the executable"},
      {"compute stage", computeOnly, &fake, nullptr, "unsupported or empty shader stage"},
      {"empty text", emptyFragment, &fake, nullptr, "unsupported or empty shader stage"},
      {"translator fails silently", kLit.Stages("lit"), &fake, "silent", "lit: Tint: unknown failure"},
      {"translator fails with a text", kLit.Stages("lit"), &fake, "loud", "lit: Tint: fake refusal"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Created anew for each case and destroyed at the end of the iteration, so one case's failure
    // mode cannot leak into the next.
    std::unique_ptr<ScopedEnv> env;
    if (c.failMode) env = std::make_unique<ScopedEnv>("KE_FAKE_KETINT_FAIL", c.failMode);
    TranslatedShaderPair pair;
    std::string error;
    EXPECT_FALSE(TranslateShadersToWGSL(c.stages, *c.translator, pair, error));
    // Failures reported by the translator are prefixed with the stage label, here "lit", and a
    // silent one gets a fallback text. Refusals made before the translator runs have no prefix.
    EXPECT_EQ(error, c.error);
  }
}

TEST(ShaderTranslation, StageRenumberingRefusals)
{
  // The inputs are compiled by the outside tool, so without it there is nothing to test.
  if (!HaveSpirvTools()) GTEST_SKIP() << "glslangValidator or spirv-val missing";
  ScratchDir dir;
  // The shader itself says binding 3; the 14 comes from the slot in the plan below.
  const std::vector<uint32_t> blockAt14 = CompileGlsl(dir, "frag", R"(#version 450
layout(set = 0, binding = 3) uniform Late { vec4 l; };
layout(location = 0) out vec4 c;
void main() { c = l; }
)");
  // A storage buffer is neither a uniform block, a texture nor a sampler, so it must be refused by
  // name instead of being given a number.
  const std::vector<uint32_t> storage = CompileGlsl(dir, "frag", R"(#version 450
layout(std430, set = 0, binding = 1) buffer Data { vec4 d[]; };
layout(location = 0) out vec4 c;
void main() { c = d[0]; }
)");
  ASSERT_FALSE(blockAt14.empty());
  ASSERT_FALSE(storage.empty());
  ShaderBindingPlan plan;
  // Valid slots are 0 to 13, which makes 14 the first one out of range. The check has to look at
  // this slot and not at the shader's own binding of 3, which would pass.
  plan.blocks.push_back({"Late", 16, 14, 0, 3, {}});
  struct Case
  {
    // The three-word case is shorter than the five-word SPIR-V header, so reflection must fail
    // cleanly before any renumbering.
    std::vector<uint32_t> words;
    std::string error;
  } cases[] = {
      {blockAt14, "uniform block 'Late' at slot 14 is beyond the 14 WebGPU block bindings"},
      {storage, "resource 'Data' is of a kind the WebGPU contract has no binding for"},
      {{1, 2, 3}, "SPIR-V reflection failed"},
  };
  for (const Case& c : cases)
  {
    // The leading 2 is the fragment stage bit.
    StageSpirv stage{2, c.words, {}, 0, 0};
    TranslatedShaderPair pair;
    std::string error;
    EXPECT_FALSE(RenumberStageBindings(stage, plan, pair, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ShaderTranslation, InterStageLocationLimit)
{
  if (!HaveSpirvTools()) GTEST_SKIP() << "glslangValidator or spirv-val missing";
  ScratchDir dir;
  // Builds a matching pair whose varyings use only even locations, so renumbering has gaps to
  // close. With 16 outputs the locations run from 0 to 30.
  auto program = [&](int outputs) {
    std::string vs = "#version 450\n", fs = "#version 450\n", write, read;
    for (int i = 0; i < outputs; ++i)
    {
      const std::string n = std::to_string(i), location = std::to_string(2 * i);
      vs += "layout(location = " + location + ") out float o" + n + ";\n";
      fs += "layout(location = " + location + ") in float o" + n + ";\n";
      write += "o" + n + " = 1.0; ";
      read += " + o" + n;
    }
    // Location 40 lies beyond the highest one used by the varyings (32 for 17 outputs), so this
    // input never meets a vertex output.
    fs += "layout(location = 40) in float lonely;\n";
    vs += "void main() { " + write + "gl_Position = vec4(0); }\n";
    fs += "layout(location = 0) out vec4 c;\nvoid main() { c = vec4(lonely" + read + "); }\n";
    return std::pair{CompileGlsl(dir, "vert", vs), CompileGlsl(dir, "frag", fs)};
  };
  {
    // Exactly at the limit. The fragment stage has 17 inputs here, counting lonely, yet this must
    // pass, because only locations written by the vertex stage count.
    auto [vs, fs] = program(16);
    ASSERT_FALSE(vs.empty());
    ASSERT_FALSE(fs.empty());
    StageSpirv vertex{1, vs, {}, 0, 0}, fragment{2, fs, {}, 0, 0};
    std::string error;
    ASSERT_TRUE(RenumberInterStageLocations(vertex, fragment, error)) << error;
    const SpirvFacts v(vertex.words), f(fragment.words);
    // o15 was declared at 2 x 15 = 30 and becomes 15 once the gaps are closed.
    EXPECT_EQ(v.Of("o15", 30), 15);
    EXPECT_EQ(f.Of("o15", 30), 15);
    EXPECT_EQ(f.Of("lonely", 30), 40); // no vertex output feeds it: kept
    EXPECT_TRUE(SpirvValidates(dir, vertex.words));
    EXPECT_TRUE(SpirvValidates(dir, fragment.words));
  }
  {
    auto [vs, fs] = program(17);
    StageSpirv vertex{1, vs, {}, 0, 0}, fragment{2, fs, {}, 0, 0};
    std::string error;
    EXPECT_FALSE(RenumberInterStageLocations(vertex, fragment, error));
    EXPECT_EQ(error, "17 inter-stage locations exceed WebGPU's 16");
    // A refusal must leave both modules as they were. If only one stage had been renumbered, the
    // two would no longer agree on their locations.
    EXPECT_EQ(vertex.words, vs);
    EXPECT_EQ(fragment.words, fs);
  }
}

// Without written locations the compiler places the inputs itself (0, 1, ...), which the
// SPIR-V would keep: an input whose place differs from its component's fixed location is
// refused rather than translated to a shader the vertex layout does not match.
TEST(ShaderTranslation, VertexInputsNeedTheirFixedLocations)
{
  const std::string fs = Webgpu(ShaderType::Fragment, "layout(location = 0) in vec2 uv;\nlayout(location = 0) out vec4 c;\n"
                                                      "void main() { c = vec4(uv, 0, 1); }\n");
  // Only the input declarations vary between the two attempts, so the outcome depends on them
  // alone.
  auto vs = [](const char* decls) {
    return Webgpu(ShaderType::Vertex, std::string(decls) + "layout(location = 0) out vec2 uv;\n"
                                                           "void main() { uv = v_texCoord0; gl_Position = vec4(v_position0, 1.0); }\n");
  };
  TranslatedShaderPair pair;
  std::string error;
  // Left to the compiler, v_position0 lands on 0, which happens to be its fixed location, while
  // v_texCoord0 lands on 1 instead of 5. Only the second is therefore named in the error.
  EXPECT_FALSE(PrepareWebGPUBindingPlan(Pair{vs("in vec3 v_position0;\nin vec2 v_texCoord0;\n"), fs}.Stages(), pair, error));
  EXPECT_EQ(error, "vertex input 'v_texCoord0' declares location 1; its component's location is 5");
  EXPECT_TRUE(PrepareWebGPUBindingPlan(
      Pair{vs("layout(location = 0) in vec3 v_position0;\nlayout(location = 5) in vec2 v_texCoord0;\n"), fs}.Stages(), pair,
      error))
      << error;
}

// The vertex stage ends by negating clip-space y (a WebGPU target then holds GL's rows), and
// a compile error still names the line of the text it was given.
TEST(ShaderTranslation, TheVertexStageNegatesClipYAndKeepsItsLineNumbers)
{
  // Walks the module one instruction at a time. The first five words are the header; after it,
  // each instruction starts with a word holding its length in the upper 16 bits and its opcode in
  // the lower 16. For example, 0x0004007F is a four-word instruction with opcode 127. A length of
  // zero ends the walk, since it would otherwise never advance.
  const auto countOp = [](const std::vector<uint32_t>& words, uint32_t opcode) {
    size_t n = 0;
    for (size_t i = 5; i < words.size() && (words[i] >> 16) != 0; i += words[i] >> 16) n += (words[i] & 0xFFFF) == opcode;
    return n;
  };
  constexpr uint32_t kOpFNegate = 127;
  TranslatedShaderPair pair;
  std::string error;
  ASSERT_TRUE(CompileShadersToSpirv(kLit.Stages(), pair, error)) << error;
  // Nothing in kLit negates a value, so the single negation in the vertex stage can only be the
  // added flip. The fragment stage must have none.
  EXPECT_EQ(countOp(pair.vertexSpirv, kOpFNegate), 1u);
  EXPECT_EQ(countOp(pair.fragmentSpirv, kOpFNegate), 0u);

  Pair broken = kLit;
  const size_t at = broken.vertex.find("fade = 1.0;");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "fade = 1.0;". The replacement contains no line break, so the lines keep
  // their numbers.
  broken.vertex.replace(at, 11, "fade = undeclaredValue;");
  // Counts the line breaks before the edit and adds one because compiler lines start at 1. The
  // prologue's lines are included, as they belong to the text handed over.
  const size_t line = size_t(std::count(broken.vertex.begin(), broken.vertex.begin() + at, '\n')) + 1;
  EXPECT_FALSE(CompileShadersToSpirv(broken.Stages("lit"), pair, error));
  // Matches the compiler's "0:line:" prefix. If the code added for the flip shifted the source
  // lines, the number would no longer agree.
  EXPECT_NE(error.find(fmt::format("0:{}: 'undeclaredValue'", line)), std::string::npos) << error;
}
