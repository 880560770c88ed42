// GLSL programs into binding plans: compile and link with glslang, walk its reflection and
// apply the engine's rules (counter-bound block bindings, texture units in reflection order,
// fixed attribute locations per vertex component, layout ids shared through the caller's map).
#include "Render/Backend/Common/GlslangProcess.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/ShaderBindingPlan.h"

#include <glslang/Include/Types.h>
#include <glslang/MachineIndependent/localintermediate.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>

namespace ke::render {

// Callers that arrive while the first one is still initialising wait inside call_once, so no
// thread can begin a parse on a half-initialised glslang.
void EnsureGlslangProcess()
{
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

namespace {

// Used for the parse and the link alike when the global uniform blocks are on. The cast is needed
// because or-ing two enumerators yields an int.
constexpr EShMessages kVulkanMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// A stage label may be null, and fmt rejects a null C string, so the parse error message goes
// through this.
const char* LabelText(const char* label) { return label ? label : "(null)"; }

// Collects the names of pipeline inputs or outputs one stage's tree declares or uses.
class ShaderInterfaceCollector : public glslang::TIntermTraverser
{
public:
  // The three flags ask the traverser for pre-visits only. visitAggregate is therefore called
  // before a node's children, and its false return keeps the walk out of them.
  ShaderInterfaceCollector(uint32_t storage, uint8_t skipLinkerObjects)
      : glslang::TIntermTraverser(true, false, false), mStorage(storage), mSkipLinkerObjects(skipLinkerObjects)
  {
  }

  void visitSymbol(glslang::TIntermSymbol* symbol) override
  {
    // The storage qualifier picks the direction: the caller passes EvqVaryingOut to gather outputs
    // and EvqVaryingIn to gather inputs. Built-in variables are filled or consumed by the pipeline
    // itself, so they need no partner in the other stage.
    const glslang::TType& type = symbol->getType();
    if (static_cast<uint32_t>(type.getQualifier().storage) != mStorage || type.isBuiltIn()) return;
    const glslang::TString& name = symbol->getName();
    if (name.compare(0, 3, "gl_") == 0) return;
    // Blocks match across stages by block name, not by instance name. An output block Surface with
    // instance vsOut and an input block Surface with instance fsIn both record "Surface" and so
    // pair up.
    if (type.getBasicType() == glslang::EbtBlock)
      mNames.emplace(type.getTypeName().c_str());
    else
      mNames.emplace(name.c_str());
  }

  bool visitAggregate(glslang::TVisit, glslang::TIntermAggregate* node) override
  {
    // glslang lists a stage's declared globals under the linker-objects node whether or not the
    // code reads them. Skipping that subtree leaves just the symbols that appear in function
    // bodies and initialisers.
    return !(mSkipLinkerObjects && node->getOp() == glslang::EOpLinkerObjects);
  }

  const std::set<std::string>& Names() const { return mNames; }

private:
  uint32_t mStorage;
  uint8_t mSkipLinkerObjects;
  std::set<std::string> mNames;
};

} // namespace

// Fragment inputs the fragment code uses that no vertex output declares.
void FindUnwrittenFragmentInputs(const glslang::TProgram& program, std::vector<std::string>& out)
{
  // Cleared before the early return, so a program without both stages, such as a compute program,
  // reports an empty list.
  out.clear();
  const glslang::TIntermediate* vertex = program.getIntermediate(EShLangVertex);
  const glslang::TIntermediate* fragment = program.getIntermediate(EShLangFragment);
  if (!vertex || !fragment || !vertex->getTreeRoot() || !fragment->getTreeRoot()) return;
  // A declared vertex output counts as provided even when never written, so the vertex
  // pass walks the linker objects too; the fragment pass only counts inputs its code reads.
  ShaderInterfaceCollector outputs(glslang::EvqVaryingOut, 0);
  vertex->getTreeRoot()->traverse(&outputs);
  ShaderInterfaceCollector inputs(glslang::EvqVaryingIn, 1);
  fragment->getTreeRoot()->traverse(&inputs);
  // The set holds each name once and in sorted order, so the result doesn't depend on where the
  // shader uses the input.
  for (const std::string& name : inputs.Names())
    if (!outputs.Names().count(name)) out.push_back(name);
}

// Maps a GLSL type to the plan's numeric type code, or 0 when there is none, which
// ReflectConstants turns into an error. The vector and matrix codes form consecutive runs: bool 1
// to 4, int 5 to 8, uint 9 to 12, float 13 to 16, float matrices 17 to 25, double 26 to 29, double
// matrices 30 to 38.
uint32_t ShaderConstantTypeOf(const glslang::TType& type)
{
  using namespace glslang;
  const TBasicType basic = type.getBasicType();
  if (basic == EbtSampler) return type.getSampler().isImage() ? kShaderTypeImage : kShaderTypeTexture;
  if (type.isMatrix())
  {
    const int cols = type.getMatrixCols(), rows = type.getMatrixRows();
    if (cols < 2 || cols > 4 || rows < 2 || rows > 4) return 0;
    // Nine shapes, columns first: mat2 gives 0 and mat4 gives 8. A mat4x3 has 4 columns and 3
    // rows, so (4 - 2) * 3 + (3 - 2) = 7, and its float code is 24.
    const uint32_t shape = static_cast<uint32_t>((cols - 2) * 3 + (rows - 2));
    if (basic == EbtFloat) return 17 + shape;
    if (basic == EbtDouble) return 30 + shape;
    return 0;
  }
  // A scalar has vector size 1, so it takes the first code of its run: float is 13 and vec3 is 13
  // + 2 = 15.
  const int size = type.getVectorSize();
  if (size < 1 || size > 4) return 0;
  const auto n = static_cast<uint32_t>(size - 1);
  switch (basic)
  {
  case EbtFloat: return 13 + n;
  case EbtDouble: return 26 + n;
  case EbtInt: return 5 + n;
  case EbtUint: return 9 + n;
  case EbtBool: return 1 + n;
  default: return 0;
  }
}

namespace {

// Picks the plan's shape from the sampler's dimension and its array, shadow and multisample flags.
// A dimension with no case here, such as 1D, gives None.
ShaderTextureShape TextureShapeOf(const glslang::TSampler& sampler)
{
  using namespace glslang;
  switch (sampler.dim)
  {
  case Esd2D:
    if (sampler.isMultiSample()) return ShaderTextureShape::Texture2DMultisample;
    if (sampler.isArrayed())
      return sampler.isShadow() ? ShaderTextureShape::Texture2DArrayShadow : ShaderTextureShape::Texture2DArray;
    return sampler.isShadow() ? ShaderTextureShape::Texture2DShadow : ShaderTextureShape::Texture2D;
  case Esd3D: return ShaderTextureShape::Texture3D;
  case EsdCube:
    if (sampler.isArrayed()) return ShaderTextureShape::TextureCubeArray;
    return sampler.isShadow() ? ShaderTextureShape::TextureCubeShadow : ShaderTextureShape::TextureCube;
  case EsdBuffer: return ShaderTextureShape::TextureBuffer;
  default: return ShaderTextureShape::None;
  }
}

// Vertex formats are numbered separately from the codes of ShaderConstantTypeOf, so the two must
// not be mixed: vec3 is 27 here and 15 there. Bool, double and other types give 0, which
// ReflectVertexInputs reports as unsupported.
uint32_t VertexFormatOf(const glslang::TType& type)
{
  using namespace glslang;
  const TBasicType basic = type.getBasicType();
  if (type.isMatrix())
  {
    const int cols = type.getMatrixCols(), rows = type.getMatrixRows();
    if (basic != EbtFloat || cols < 2 || cols > 4 || rows < 2 || rows > 4) return 0;
    // Same column-first order as the constant types: mat2 is 29, mat3 is 29 + 3 + 1 = 33 and mat4
    // is 37.
    return static_cast<uint32_t>(29 + (cols - 2) * 3 + (rows - 2));
  }
  const int size = type.getVectorSize();
  if (size < 1 || size > 4) return 0;
  const auto n = static_cast<uint32_t>(size - 1);
  switch (basic)
  {
  case EbtFloat: return 25 + n;
  case EbtInt: return 9 + n;
  case EbtUint: return 21 + n;
  default: return 0;
  }
}

// Fixed attribute location of each vertex component; -1 for none (Unknown, Index).
int32_t ComponentLocation(uint32_t component)
{
  // Indexed by component, and not monotonic: component 8 sits at location 3 while component 5 sits
  // at 5. No component starts at locations 9 to 11, so a mat4 at location 8 can spread over them.
  // The bound in the return must match the table's length.
  static constexpr int32_t kLocations[15] = {-1, -1, 0, 1, 2, 5, 6, 7, 3, 4, 8, 12, 13, 14, 15};
  return component < 15 ? kLocations[component] : -1;
}

// Appends the blocks in reflection order, so plan.blocks[i] is glslang's block i. ReflectConstants
// relies on that when it uses a uniform's block index directly, so no block may be skipped or
// reordered here.
bool ReflectBlocks(const glslang::TProgram& program, const ShaderBindingLimits& limits,
                   const GlslReflectionOptions& options, ShaderBindingPlan& plan, std::string& error)
{
  // A string_view can't be built from a null pointer, so an unset name becomes an empty view.
  const std::string_view vertexName = options.vertexBlockName ? options.vertexBlockName : "";
  const std::string_view fragmentName = options.fragmentBlockName ? options.fragmentBlockName : "";
  uint32_t counter = 0;
  const int n = program.getNumUniformBlocks();
  for (int i = 0; i < n; ++i)
  {
    const glslang::TObjectReflection& reflected = program.getUniformBlock(i);
    ShaderConstantBlock block;
    block.name = StripArraySuffix(reflected.name);
    // Rounds up to a multiple of 16: 20 becomes 32, while 32 stays 32. A negative reflected size
    // counts as 0.
    block.size = (static_cast<uint32_t>(std::max(reflected.size, 0)) + 15u) & ~15u;
    // The two global blocks have bindings fixed by the options and don't advance the counter, so
    // the other blocks are numbered 0, 1, 2 without gaps. If both options carry the same name, the
    // fragment binding wins.
    if (options.globalUniformBlocks && block.name == fragmentName)
      block.binding = options.fragmentBlockBinding;
    else if (options.globalUniformBlocks && block.name == vertexName)
      block.binding = options.vertexBlockBinding;
    else
      block.binding = counter++;
    block.updateFrequency = ConstantUpdateFrequencyFromName(block.name);
    plan.blocks.push_back(std::move(block));
  }
  // The counter is one past the last binding handed out, so being equal to the limit still fits:
  // 12 blocks use bindings 0 to 11. The fixed bindings are not part of this check.
  if (counter > limits.maxBlockBindings)
  {
    error = fmt::format("{} uniform blocks exceed the device's {} binding points", counter, limits.maxBlockBindings);
    return false;
  }
  return true;
}

// Appends each uniform to plan.constants, then ties it to its block or, outside any block, marks
// it standalone. Needs plan.blocks filled by ReflectBlocks, and stops at the first uniform it
// can't describe.
bool ReflectConstants(const glslang::TProgram& program, const ShaderBindingLimits& limits, ShaderBindingPlan& plan,
                      std::string& error)
{
  const auto blockCount = static_cast<int>(plan.blocks.size());
  // Kept in 64 bits so that adding a large sampler array can't wrap before it is compared with the
  // limit.
  uint64_t unitTotal = 0;
  const int n = program.getNumUniformVariables();
  for (int i = 0; i < n; ++i)
  {
    const glslang::TObjectReflection& reflected = program.getUniform(i);
    const glslang::TType* type = reflected.getType();
    if (!type)
    {
      error = fmt::format("uniform '{}' has no type", reflected.name);
      return false;
    }
    ShaderConstant constant;
    constant.name = StripArraySuffix(reflected.name);
    constant.type = ShaderConstantTypeOf(*type);
    // The count is in array elements, and a size that isn't positive is taken as a single one.
    constant.count = reflected.size > 0 ? reflected.size : 1;
    if (constant.type == 0)
    {
      error = fmt::format("uniform '{}' has an unsupported type", reflected.name);
      return false;
    }
    const bool textureLike = constant.type == kShaderTypeImage || constant.type == kShaderTypeTexture;
    if (textureLike)
    {
      const glslang::TSampler& sampler = type->getSampler();
      constant.shape = static_cast<uint8_t>(TextureShapeOf(sampler));
      // Integer samplers alone are marked; for others sampleKind keeps its default.
      if (sampler.type == glslang::EbtInt)
        constant.sampleKind = static_cast<uint8_t>(ShaderSampleKind::Int);
      else if (sampler.type == glslang::EbtUint)
        constant.sampleKind = static_cast<uint8_t>(ShaderSampleKind::UInt);
      if (constant.shape == 0)
      {
        error = fmt::format("sampler '{}' has an unsupported shape", reflected.name);
        return false;
      }
    }
    // A negative index means the uniform belongs to no block. Such a uniform gets a texture unit
    // if it is a texture or image, and otherwise just the standalone mark.
    if (reflected.index < 0)
    {
      constant.standalone = 1;
      if (textureLike)
      {
        // The whole array must fit. With 14 units taken and a limit of 16, an array of 2 gets
        // units 14 and 15, while an array of 3 would need 17 and fails.
        if (unitTotal + static_cast<uint64_t>(constant.count) > limits.maxTextureUnits)
        {
          error = fmt::format("sampler '{}' exceeds the device's {} texture units", reflected.name,
                              limits.maxTextureUnits);
          return false;
        }
        // Holds the first unit; the array's other elements follow consecutively.
        constant.textureUnit = static_cast<uint32_t>(unitTotal);
        unitTotal += static_cast<uint64_t>(constant.count);
      }
    }
    else
    {
      // The index is used on plan.blocks unchecked below, so one past the end has to fail here.
      if (reflected.index >= blockCount)
      {
        error = fmt::format("uniform '{}' names block {} of {}", reflected.name, reflected.index, blockCount);
        return false;
      }
      constant.offset = static_cast<uint32_t>(std::max(reflected.offset, 0));
      // The constant is appended just after this, so the current size is the index it will have.
      // Pushing it first would make each member point one too far.
      plan.blocks[static_cast<size_t>(reflected.index)].members.push_back(
          static_cast<uint32_t>(plan.constants.size()));
    }
    plan.constants.push_back(std::move(constant));
  }
  return true;
}

// Gives blocks with equal keys the same id, also across programs that pass the same map. Runs
// after ReflectConstants because the key takes in each member's offset, count and type.
void AssignLayoutIds(BlockLayoutMap& layoutMap, ShaderBindingPlan& plan)
{
  for (ShaderConstantBlock& block : plan.blocks)
  {
    std::vector<BlockLayoutMember> members;
    members.reserve(block.members.size());
    for (uint32_t m : block.members)
    {
      const ShaderConstant& c = plan.constants[m];
      members.push_back({c.offset, c.count, c.type});
    }
    std::string key = MakeBlockLayoutKey(block.name, block.size, std::move(members));
    // The size is read before the insertion, and try_emplace leaves an existing entry alone. With
    // three keys stored, a fourth gets id 3, while a repeated key returns the id it already had.
    const auto next = static_cast<uint32_t>(layoutMap.size());
    block.layoutId = layoutMap.try_emplace(std::move(key), next).first->second;
  }
}

// Gives each vertex input the fixed location of its component, and rejects inputs that have none,
// run past the device's attributes or collide with another.
bool ReflectVertexInputs(const glslang::TProgram& program, const ShaderBindingLimits& limits,
                         ShaderBindingPlan& plan, std::string& error)
{
  std::vector<bool> taken(limits.maxVertexAttributes, false);
  const int n = program.getNumPipeInputs();
  for (int i = 0; i < n; ++i)
  {
    const glslang::TObjectReflection& reflected = program.getPipeInput(i);
    const glslang::TType* type = reflected.getType();
    // Built-ins such as gl_VertexID are supplied by the pipeline and take no attribute location.
    if (reflected.name.compare(0, 3, "gl_") == 0 || !type) continue;
    ShaderVertexInput input;
    input.name = StripArraySuffix(reflected.name);
    input.component = static_cast<uint32_t>(VertexSemanticFromName(input.name.c_str()));
    input.format = VertexFormatOf(*type);
    const int32_t location = ComponentLocation(input.component);
    // A matrix takes one location per column and an array repeats that per element, so an array of
    // two mat3 occupies 3 * 2 = 6.
    const uint64_t occupied = static_cast<uint64_t>(type->isMatrix() ? type->getMatrixCols() : 1) *
                              static_cast<uint64_t>(reflected.size > 0 ? reflected.size : 1);
    // Must come before the cast to unsigned below, where -1 would turn into a huge location.
    if (location < 0)
    {
      error = fmt::format("vertex input '{}' is not a vertex component (v_position0, v_texCoord0, v_color0, "
                          "v_normal0, v_data0, ...)",
                          reflected.name);
      return false;
    }
    if (input.format == 0)
    {
      error = fmt::format("vertex input '{}' has an unsupported type", reflected.name);
      return false;
    }
    const glslang::TQualifier& qualifier = type->getQualifier();
    // The component table decides the location. An input without a declared one simply takes it,
    // and a declared one has to agree.
    if (qualifier.hasLocation() && static_cast<int32_t>(qualifier.layoutLocation) != location)
    {
      error = fmt::format("vertex input '{}' declares location {}; its component's location is {}", reflected.name,
                          static_cast<uint32_t>(qualifier.layoutLocation), location);
      return false;
    }
    input.location = static_cast<uint32_t>(location);
    // Also keeps the loop below inside `taken`, which has one flag per attribute. With 16
    // attributes a mat4 at location 12 just fits, since 12 + 4 = 16.
    if (input.location + occupied > limits.maxVertexAttributes)
    {
      error = fmt::format("vertex input '{}' at location {} exceeds the device's {} attributes", reflected.name,
                          location, limits.maxVertexAttributes);
      return false;
    }
    // A wide input can reach into the location of another component: a mat3 at location 0 also
    // claims 1 and 2, so an input placed at 1 is refused.
    for (uint64_t l = input.location; l < input.location + occupied; ++l)
    {
      if (taken[l])
      {
        error = fmt::format("vertex input '{}' overlaps location {}", reflected.name, l);
        return false;
      }
      taken[l] = true;
    }
    plan.vertexInputs.push_back(std::move(input));
  }
  return true;
}

} // namespace

// Returns false with `error` set at the first failing step. The plan may then be partly filled and
// layoutMap may already hold new ids, so callers should use the plan on success only.
bool ReflectGlslProgram(const std::vector<GlslStageSource>& stages, BlockLayoutMap& layoutMap,
                        const ShaderBindingLimits& limits, const GlslReflectionOptions& options,
                        ShaderBindingPlan& plan, std::string& error)
{
  EnsureGlslangProcess();
  plan = ShaderBindingPlan{};
  const bool global = options.globalUniformBlocks != 0;
  const EShMessages messages = global ? kVulkanMessages : EShMsgDefault;

  // Shaders must outlive the program that links them.
  std::vector<std::unique_ptr<glslang::TShader>> shaders;
  // Declared after `shaders` so that it is destroyed first, while the shaders it points to still
  // exist.
  glslang::TProgram program;
  for (const GlslStageSource& source : stages)
  {
    EShLanguage language;
    switch (source.stage)
    {
    case ShaderType::Vertex: language = EShLangVertex; break;
    case ShaderType::Fragment: language = EShLangFragment; break;
    case ShaderType::Compute: language = EShLangCompute; break;
    // EShLangCount is no real stage; it marks the unsupported ones for the check below.
    default: language = EShLangCount; break;
    }
    if (language == EShLangCount || !source.text || source.length == 0)
    {
      error = "unsupported or empty shader stage";
      return false;
    }
    auto shader = std::make_unique<glslang::TShader>(language);
    if (global)
    {
      // The relaxed Vulkan rules let loose uniforms compile by gathering them into one block per
      // stage, whose name and binding are set below.
      shader->setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
      shader->setEnvInputVulkanRulesRelaxed();
      shader->setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
      shader->setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
      const bool fragment = language == EShLangFragment;
      // ReflectBlocks recognises the gathered block by this same name and gives it the same
      // binding. Stages other than fragment, compute included, use the vertex name and binding.
      shader->setGlobalUniformBlockName(fragment ? options.fragmentBlockName : options.vertexBlockName);
      shader->setGlobalUniformSet(0);
      shader->setGlobalUniformBinding(fragment ? options.fragmentBlockBinding : options.vertexBlockBinding);
      // Resources without explicit bindings or locations are accepted and get theirs in mapIO
      // after the link.
      shader->setAutoMapBindings(true);
      shader->setAutoMapLocations(true);
    }
    else
    {
      shader->setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientNone, 0);
    }
    const char* text = source.text;
    // The length is passed along, so the source text needn't be null-terminated.
    const int length = static_cast<int>(source.length);
    shader->setStringsWithLengths(&text, &length, 1);
    glslang::TShader::ForbidIncluder includer;
    // Version 100 without a profile is a default, used when the source has no #version line. The
    // includer refuses every #include, so a source must arrive already expanded.
    if (!shader->parse(GetDefaultResources(), 100, ENoProfile, false, false, messages, includer))
    {
      error = fmt::format("{}: {}", LabelText(source.label), shader->getInfoLog());
      return false;
    }
    // The program keeps the raw pointer. Moving the unique_ptr into the vector doesn't move the
    // shader itself, so the pointer stays valid.
    program.addShader(shader.get());
    shaders.push_back(std::move(shader));
  }
  // mapIO works on the linked stages, so it comes second, and it runs in global mode only.
  if (!program.link(messages) || (global && !program.mapIO()))
  {
    error = program.getInfoLog();
    return false;
  }
  FindUnwrittenFragmentInputs(program, plan.unwrittenFragmentInputs);
  // Separate buffers keep storage blocks out of the uniform block list. Reporting all block
  // variables includes members the code never reads, so a block's layout key doesn't depend on
  // which members a shader happens to use.
  if (!program.buildReflection(EShReflectionSeparateBuffers | EShReflectionAllBlockVariables))
  {
    error = "reflection failed";
    return false;
  }
  // The order matters: constants look up blocks by index, and layout ids need the finished member
  // lists.
  if (!ReflectBlocks(program, limits, options, plan, error)) return false;
  if (!ReflectConstants(program, limits, plan, error)) return false;
  AssignLayoutIds(layoutMap, plan);
  if (!ReflectVertexInputs(program, limits, plan, error)) return false;
  if (!ValidateBindingPlan(plan))
  {
    error = "the reflection does not validate";
    return false;
  }
  return true;
}

} // namespace ke::render
