// WebGPU preparation and translation: glslang to SPIR-V, SPIRV-Cross to reflect the
// stages, our patcher (SpirvPatch.h) to renumber them, the translator library for WGSL.
#include "Render/Backend/Common/ShaderTranslation.h"

#include "Render/Backend/Common/GlslangProcess.h"
#include "Render/Backend/Common/SpirvPatch.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/SPIRV/Logger.h>
#include <spirv_cross/spirv_cross_c.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace ke::render {

namespace {

// Parsing and linking both take these flags, so both stages and the linked program are held to the
// same SPIR-V and Vulkan rules.
constexpr EShMessages kVulkanMessages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// fmt throws on a null C string, and translation must not throw, so a null label becomes printable
// text before it is formatted.
const char* LabelText(const char* label) { return label ? label : "(null)"; }

std::string BlockBeyondSlots(std::string_view name, uint32_t binding)
{
  return fmt::format("uniform block '{}' at slot {} is beyond the {} WebGPU block bindings", name, binding,
                     kWebGPUBlockSlots);
}

std::string SamplerArrayText(std::string_view name)
{
  return fmt::format("sampler array '{}' has no WebGPU binding (arrays of textures are not in core)", name);
}

// One SPIRV-Cross reflection of a word stream; destroyed with the object.
class SpirvReflection
{
public:
  SpirvReflection() = default;
  // The object owns its context, so a copy would destroy the same context twice.
  SpirvReflection(const SpirvReflection&) = delete;
  SpirvReflection& operator=(const SpirvReflection&) = delete;
  ~SpirvReflection()
  {
    if (mContext) spvc_context_destroy(mContext);
  }

  // Call once, and use the other methods only after it returned true: they read mCompiler and
  // mResources, which stay null until the last two steps. All handles belong to the context, so a
  // failure halfway needs no cleanup here; the destructor releases whatever was made.
  bool Parse(const std::vector<uint32_t>& words)
  {
    if (spvc_context_create(&mContext) != SPVC_SUCCESS) return false;
    spvc_parsed_ir ir = nullptr;
    if (spvc_context_parse_spirv(mContext, words.data(), words.size(), &ir) != SPVC_SUCCESS) return false;
    if (spvc_context_create_compiler(mContext, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                     &mCompiler) != SPVC_SUCCESS)
      return false;
    return spvc_compiler_create_shader_resources(mCompiler, &mResources) == SPVC_SUCCESS;
  }

  // The span points into memory the context owns, so it must not outlive this object. A failed
  // query reads as an empty list.
  std::span<const spvc_reflected_resource> List(spvc_resource_type type) const
  {
    const spvc_reflected_resource* list = nullptr;
    size_t count = 0;
    if (spvc_resources_get_resource_list_for_type(mResources, type, &list, &count) != SPVC_SUCCESS) return {};
    return {list, count};
  }

  // The variable's name, else its type's, else empty.
  std::string NameOf(const spvc_reflected_resource& resource) const
  {
    // glslang gives a block declared without an instance name an empty variable name, so the
    // block's own name has to come from its type.
    const char* name = spvc_compiler_get_name(mCompiler, resource.id);
    if (!name || !*name) name = spvc_compiler_get_name(mCompiler, resource.base_type_id);
    return name ? name : "";
  }

  bool Has(SpvId id, SpvDecoration decoration) const { return spvc_compiler_has_decoration(mCompiler, id, decoration); }
  uint32_t Get(SpvId id, SpvDecoration decoration) const
  {
    return spvc_compiler_get_decoration(mCompiler, id, decoration);
  }
  // SPIRV-Cross lists a samplerBuffer among the sampled images; only the image dimension tells it
  // from a real texture.
  bool IsTexelBuffer(const spvc_reflected_resource& resource) const
  {
    spvc_type type = spvc_compiler_get_type_handle(mCompiler, resource.base_type_id);
    return type && spvc_type_get_image_dimension(type) == SpvDimBuffer;
  }

private:
  spvc_context mContext = nullptr;
  spvc_compiler mCompiler = nullptr;
  spvc_resources mResources = nullptr;
};

// Other stands for what the contract has no binding for, texel buffers included;
// RenumberStageBindings refuses it.
enum class DescriptorKind { CombinedSampler, UniformBuffer, Other };

struct Descriptor
{
  DescriptorKind kind;
  spvc_reflected_resource resource;
  // Set and binding are the numbers the module carries before renumbering; they only decide the
  // order in which descriptors are handled.
  uint32_t set;
  uint32_t binding;
};

// Searches from the back, so of several textures with one name the last in the plan wins. Null
// means the plan has no such texture, and the caller then hands out a number from the added range.
const ShaderConstant* FindLastTexture(const ShaderBindingPlan& plan, std::string_view name)
{
  for (auto it = plan.constants.rbegin(); it != plan.constants.rend(); ++it)
    if (it->type == kShaderTypeTexture && it->name == name) return &*it;
  return nullptr;
}

// The same last-wins search for blocks; null sends the block to the added range.
const ShaderConstantBlock* FindLastBlock(const ShaderBindingPlan& plan, std::string_view name)
{
  for (auto it = plan.blocks.rbegin(); it != plan.blocks.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

// Owns the glslang objects of one translation; shaders outlive the program.
struct GlslangPair
{
  std::vector<std::unique_ptr<glslang::TShader>> shaders;
  std::unique_ptr<glslang::TProgram> program = std::make_unique<glslang::TProgram>();
  // TProgram holds plain pointers to the shaders added to it, so it has to go before they do.
  ~GlslangPair() { program.reset(); }
};

} // namespace

// GLSL wants #version ahead of all other code, so neither the preamble nor the source may bring
// one of its own. The defines come before the preamble so that its conditionals can already test
// them.
std::string MakeWebGPUShaderPrologue(ShaderType stage, std::string_view preamble, std::string_view source)
{
  std::string text = "#version 450\n#define KE_SHADER_WEBGPU\n";
  text += ShaderStageDefine(stage);
  text += "#define KE_FEATURE_CLAMP_TO_BORDER 0\n";
  text += preamble;
  text += source;
  return text;
}

// Reflects the GLSL alone, without compiling it, and turns the resulting plan into binding
// entries: blocks first, then a texture and a sampler entry for each texture.
// RenumberStageBindings later moves the compiled SPIR-V to the same numbers by looking names up in
// this plan, so the arithmetic in both must agree.
bool PrepareWebGPUBindingPlan(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                              std::string& error)
{
  pair = TranslatedShaderPair{};
  BlockLayoutMap layoutMap; // fresh: the pair's layout ids are its own
  const ShaderBindingLimits limits{kWebGPUBlockSlots, 16, 16};
  GlslReflectionOptions options;
  // Uniforms outside any block are gathered into one block per stage. The names and bindings must
  // match those CompileContractSpirv gives glslang, since the compiled block is recognised by its
  // name.
  options.globalUniformBlocks = 1;
  options.vertexBlockName = kWebGPUVertexBlockName;
  options.fragmentBlockName = kWebGPUFragmentBlockName;
  options.vertexBlockBinding = kWebGPUVertexBlockBinding;
  options.fragmentBlockBinding = kWebGPUFragmentBlockBinding;
  const std::vector<GlslStageSource> copy = stages;
  if (!ReflectGlslProgram(copy, layoutMap, limits, options, pair.plan, error)) return false;

  const ShaderBindingPlan& plan = pair.plan;
  for (const ShaderConstantBlock& block : plan.blocks)
  {
    // Stays 0 for an ordinary block, which both stages may use; 1 and 2 mark the gathered block of
    // the vertex and fragment stage.
    uint32_t stage = 0;
    if (block.name == kWebGPUFragmentBlockName)
      stage = 2;
    else if (block.name == kWebGPUVertexBlockName)
      stage = 1;
    if (stage != 0)
    {
      (stage == 2 ? pair.fragmentUniformBlockSize : pair.vertexUniformBlockSize) = block.size;
      // Members are indices into plan.constants. Their offsets are kept with the stage, because
      // the same uniform name can occur in both gathered blocks at different offsets.
      for (uint32_t m : block.members)
      {
        const ShaderConstant& c = plan.constants[m];
        pair.uniformMembers.push_back({c.name, c.offset, static_cast<uint32_t>(c.count), c.type, stage});
      }
      pair.bindings.push_back({block.name, static_cast<uint8_t>(WebGPUBindingKind::LooseUniformBlock), block.binding,
                               block.binding, stage, 0});
      continue;
    }
    // Slots 0 to 13 pass. Slot 14 would land on the vertex stage's gathered block and 15 on the
    // fragment's, which is also why those two blocks leave the loop before this test.
    if (block.binding >= kWebGPUBlockSlots)
    {
      error = BlockBeyondSlots(block.name, block.binding);
      return false;
    }
    pair.bindings.push_back(
        {block.name, static_cast<uint8_t>(WebGPUBindingKind::UniformBlock), block.binding, block.binding, 0, 0});
  }
  for (const ShaderConstant& c : plan.constants)
  {
    if (!c.standalone || (c.type != kShaderTypeImage && c.type != kShaderTypeTexture)) continue;
    if (c.count > 1)
    {
      error = SamplerArrayText(c.name);
      return false;
    }
    // One GL texture unit becomes two bindings: unit 3 gives texture 16 + 6 = 22 and sampler 23.
    // Both entries keep the name and the unit as slot, and differ in kind and binding.
    const uint32_t u = c.textureUnit;
    pair.bindings.push_back(
        {c.name, static_cast<uint8_t>(WebGPUBindingKind::Texture), kWebGPUTextureBase + 2 * u, u, 0, 0});
    pair.bindings.push_back(
        {c.name, static_cast<uint8_t>(WebGPUBindingKind::Sampler), kWebGPUTextureBase + 2 * u + 1, u, 0, 0});
  }
  return true;
}

// Lists the stage's descriptors, picks each one's contract number by name and patches it into a
// copy of the words. On failure stage.words is unchanged, but stage.pairs, the added counters and
// pair.bindings may already have grown, so the caller should drop the whole pair.
bool RenumberStageBindings(StageSpirv& stage, const ShaderBindingPlan& plan, TranslatedShaderPair& pair,
                           std::string& error)
{
  SpirvReflection reflection;
  if (!reflection.Parse(stage.words))
  {
    error = "SPIR-V reflection failed";
    return false;
  }
  std::vector<Descriptor> descriptors;
  auto collect = [&](spvc_resource_type type, DescriptorKind kind) {
    for (const spvc_reflected_resource& r : reflection.List(type))
    {
      DescriptorKind k = kind;
      if (k == DescriptorKind::CombinedSampler && reflection.IsTexelBuffer(r)) k = DescriptorKind::Other;
      descriptors.push_back({k, r, reflection.Get(r.id, SpvDecorationDescriptorSet),
                             reflection.Get(r.id, SpvDecorationBinding)});
    }
  };
  collect(SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, DescriptorKind::UniformBuffer);
  collect(SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, DescriptorKind::CombinedSampler);
  // These kinds are collected only to be refused by name below; left out, they would pass through
  // with bindings outside the contract.
  for (spvc_resource_type other :
       {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_IMAGE,
        SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, SPVC_RESOURCE_TYPE_SUBPASS_INPUT,
        SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE})
    collect(other, DescriptorKind::Other);
  // Descriptors in binding order, as the module declares them.
  std::sort(descriptors.begin(), descriptors.end(), [](const Descriptor& a, const Descriptor& b) {
    // The id breaks ties, so the order is the same on each run. That matters because resources the
    // plan does not know are numbered in the order they are met.
    if (a.set != b.set) return a.set < b.set;
    if (a.binding != b.binding) return a.binding < b.binding;
    return a.resource.id < b.resource.id;
  });

  // Stage 2 is the fragment stage; other values are treated as vertex.
  const char* looseName = stage.stage == 2 ? kWebGPUFragmentBlockName : kWebGPUVertexBlockName;
  const uint32_t looseBinding = stage.stage == 2 ? kWebGPUFragmentBlockBinding : kWebGPUVertexBlockBinding;
  // Each binding is changed as it is met, so a refused change names its own resource; the
  // record takes the rewritten words only when every change went in.
  std::vector<uint32_t> words = stage.words;
  for (const Descriptor& d : descriptors)
  {
    const std::string name = reflection.NameOf(d.resource);
    uint32_t binding = 0;
    if (d.kind == DescriptorKind::CombinedSampler)
    {
      uint32_t textureBinding, samplerBinding;
      bool added = false;
      const ShaderConstant* constant = FindLastTexture(plan, name);
      // The plan was checked for arrays when it was prepared, but this function takes a plan from
      // any caller, so it checks again.
      if (constant && constant->count > 1)
      {
        error = SamplerArrayText(name);
        return false;
      }
      if (constant)
      {
        // The same formula as in PrepareWebGPUBindingPlan, whose entries already describe this
        // texture, so nothing is added to pair.bindings: unit 2 gives texture 20 and sampler 21.
        textureBinding = kWebGPUTextureBase + 2 * constant->textureUnit;
        samplerBinding = textureBinding + 1;
      }
      else
      {
        // The counter belongs to the stage record, so each stage counts from zero: its first
        // unknown sampler gets 64 and 65, its second 66 and 67. The stage field of the added
        // entries tells the two stages' numbers apart.
        const uint32_t n = stage.addedTextures++;
        textureBinding = kWebGPUAddedTextureBase + 2 * n;
        samplerBinding = textureBinding + 1;
        added = true;
      }
      // A combined sampler is one SPIR-V variable and can carry one binding, the texture's. The
      // pair records the sampler's number next to it, both in group 0, for the translator to use
      // when it splits the two.
      stage.pairs.push_back({0, textureBinding, 0, samplerBinding});
      if (added)
      {
        pair.bindings.push_back(
            {name, static_cast<uint8_t>(WebGPUBindingKind::Sampler), samplerBinding, kWebGPUAddedSlot, stage.stage, 1});
        pair.bindings.push_back(
            {name, static_cast<uint8_t>(WebGPUBindingKind::Texture), textureBinding, kWebGPUAddedSlot, stage.stage, 1});
      }
      binding = textureBinding;
    }
    else if (d.kind == DescriptorKind::UniformBuffer)
    {
      // Tested before the plan lookup, because the gathered blocks sit at 14 and 15 and would fail
      // the slot limit applied to ordinary blocks.
      if (name == looseName)
        binding = looseBinding;
      else if (const ShaderConstantBlock* block = FindLastBlock(plan, name))
      {
        if (block->binding >= kWebGPUBlockSlots)
        {
          error = BlockBeyondSlots(name, block->binding);
          return false;
        }
        binding = block->binding;
      }
      else
      {
        // The first block the plan does not know gets 32 in its stage, the next 33.
        binding = kWebGPUAddedBlockBase + stage.addedBlocks++;
        pair.bindings.push_back(
            {name, static_cast<uint8_t>(WebGPUBindingKind::UniformBlock), binding, kWebGPUAddedSlot, stage.stage, 1});
      }
    }
    else
    {
      error = fmt::format("resource '{}' is of a kind the WebGPU contract has no binding for", name);
      return false;
    }
    // The set is rewritten along with the binding because the contract puts everything in group 0,
    // whatever set the module was compiled with.
    const SpirvDecorationEdit edits[] = {{d.resource.id, kSpirvDecorationBinding, binding},
                                         {d.resource.id, kSpirvDecorationDescriptorSet, 0}};
    std::string patchError;
    if (!PatchSpirvDecorations(words, edits, patchError))
    {
      error = fmt::format("renumbering '{}' failed", name);
      return false;
    }
  }
  stage.words = std::move(words);
  return true;
}

// Closes the gaps in the varying locations: each distinct vertex output location is replaced by
// its rank. Outputs at 0, 3 and 7 become 0, 1 and 2, and a fragment input at 7 follows to 2, so
// matching variables still meet.
bool RenumberInterStageLocations(StageSpirv& vertex, StageSpirv& fragment, std::string& error)
{
  SpirvReflection vertexReflection;
  if (!vertexReflection.Parse(vertex.words))
  {
    error = "SPIR-V reflection of the vertex stage failed";
    return false;
  }
  SpirvReflection fragmentReflection;
  if (!fragmentReflection.Parse(fragment.words))
  {
    error = "SPIR-V reflection of the fragment stage failed";
    return false;
  }
  struct Variable
  {
    SpvId id;
    uint32_t location;
    std::string name;
  };
  auto takingPart = [](const SpirvReflection& reflection, spvc_resource_type type) {
    std::vector<Variable> out;
    // Built-ins such as gl_Position carry no location and take no inter-stage slot, so they are
    // left out.
    for (const spvc_reflected_resource& r : reflection.List(type))
      if (!reflection.Has(r.id, SpvDecorationBuiltIn) && reflection.Has(r.id, SpvDecorationLocation))
        out.push_back({r.id, reflection.Get(r.id, SpvDecorationLocation), reflection.NameOf(r)});
    return out;
  };
  const std::vector<Variable> outputs = takingPart(vertexReflection, SPVC_RESOURCE_TYPE_STAGE_OUTPUT);
  const std::vector<Variable> inputs = takingPart(fragmentReflection, SPVC_RESOURCE_TYPE_STAGE_INPUT);
  std::vector<uint32_t> locations;
  for (const Variable& v : outputs) locations.push_back(v.location);
  std::sort(locations.begin(), locations.end());
  // Outputs that share a location, as variables packed by component do, count once and keep
  // sharing one index afterwards.
  locations.erase(std::unique(locations.begin(), locations.end()), locations.end());
  // The limit is on distinct locations, not on their values: 16 pass even if the highest is 40,
  // and 17 are refused.
  if (locations.size() > kWebGPUMaxInterStageLocations)
  {
    error = fmt::format("{} inter-stage locations exceed WebGPU's {}", locations.size(), kWebGPUMaxInterStageLocations);
    return false;
  }
  auto compacted = [&](uint32_t location, uint32_t& index) {
    auto it = std::lower_bound(locations.begin(), locations.end(), location);
    if (it == locations.end() || *it != location) return false;
    index = static_cast<uint32_t>(it - locations.begin());
    return true;
  };
  // Each location is changed as it is met, so a refused change names its own variable; both
  // records take the rewritten words only when every change went in.
  std::vector<uint32_t> vertexWords = vertex.words, fragmentWords = fragment.words;
  std::string patchError;
  for (const Variable& v : outputs)
  {
    uint32_t index = 0;
    // The lookup cannot miss here, since the list was built from these outputs. A location already
    // equal to its rank needs no edit.
    if (!compacted(v.location, index) || index == v.location) continue;
    const SpirvDecorationEdit edit{v.id, kSpirvDecorationLocation, index};
    if (!PatchSpirvDecorations(vertexWords, {&edit, 1}, patchError))
    {
      error = fmt::format("renumbering varying '{}' failed", v.name);
      return false;
    }
  }
  for (const Variable& v : inputs)
  {
    uint32_t index = 0;
    // A fragment input no vertex output feeds keeps its location.
    if (!compacted(v.location, index) || index == v.location) continue;
    const SpirvDecorationEdit edit{v.id, kSpirvDecorationLocation, index};
    if (!PatchSpirvDecorations(fragmentWords, {&edit, 1}, patchError))
    {
      error = fmt::format("renumbering fragment input '{}' failed", v.name);
      return false;
    }
  }
  // Both stages are committed together at the end; rewriting just one would leave its varyings at
  // locations the other does not use.
  vertex.words = std::move(vertexWords);
  fragment.words = std::move(fragmentWords);
  return true;
}

// Uses the translator record GetShaderTranslator returns; the overload it calls handles one
// without a translation function.
bool TranslateShadersToWGSL(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                            std::string& error)
{
  return TranslateShadersToWGSL(stages, GetShaderTranslator(), pair, error);
}

// Puts a #define after the #version line that renames the text's main, then appends a new main
// that calls it and flips y. Null text counts as empty, whatever the length says.
std::string WithClipYNegated(const char* text, size_t length)
{
  // WebGPU puts clip-space +y at a target's first row, GL at its last: the vertex stage
  // negates y, so every target holds GL's rows on both devices (a fullscreen pass keeps
  // them, and the present flips the surface onto the window); the WebGPU pipelines turn
  // their front face to match. The text's own main runs first under another name.
  const std::string_view source(text ? text : "", text ? length : 0);
  // Length of the text up to and including the #version line, or 0 without one. The insertion has
  // to come after that line because #version must stay first.
  size_t head = 0;
  if (const size_t version = source.find("#version"); version != std::string_view::npos) {
    const size_t end = source.find('\n', version);
    head = end == std::string_view::npos ? source.size() : end + 1;
  }
  // For a text starting with "#version 450" and a newline, head is 13 and holds one newline, so
  // nextLine is 2: the #line directive gives the line after the insertion its old number, and
  // compile errors point at the caller's text.
  const size_t nextLine = size_t(std::count(source.begin(), source.begin() + head, '\n')) + 1;
  std::string out;
  out.reserve(source.size() + 160);
  out.append(source.substr(0, head));
  // If the #version line ends the text without a newline, the #define would otherwise join that
  // line.
  if (head == source.size() && head != 0 && source.back() != '\n') out += '\n';
  out += "#define main ke_vertex_main\n#line " + std::to_string(nextLine) + "\n";
  out.append(source.substr(head));
  // The leading newline ends a last line that has none or closes with a line comment. The #undef
  // must come before the new main, or that would be renamed too.
  out += "\n#undef main\nvoid main() { ke_vertex_main(); gl_Position.y = -gl_Position.y; }\n";
  return out;
}

namespace {

// Everything up to the translator: the prepared pair and each stage's renumbered SPIR-V.
bool CompileContractSpirv(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                          std::vector<StageSpirv>& records, std::string& error)
{
  // The plan comes first because the renumbering below looks names up in it; this call also resets
  // the pair.
  if (!PrepareWebGPUBindingPlan(stages, pair, error)) return false;
  EnsureGlslangProcess();
  GlslangPair glsl;
  for (const GlslStageSource& source : stages)
  {
    if ((source.stage != ShaderType::Vertex && source.stage != ShaderType::Fragment) || !source.text ||
        source.length == 0)
    {
      error = "unsupported or empty shader stage";
      return false;
    }
    const bool fragment = source.stage == ShaderType::Fragment;
    const EShLanguage language = fragment ? EShLangFragment : EShLangVertex;
    auto shader = std::make_unique<glslang::TShader>(language);
    shader->setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
    // Vulkan GLSL forbids plain uniforms outside blocks. The relaxed rules let glslang gather them
    // into the global block that the next calls name and place.
    shader->setEnvInputVulkanRulesRelaxed();
    shader->setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
    shader->setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);
    shader->setGlobalUniformBlockName(fragment ? kWebGPUFragmentBlockName : kWebGPUVertexBlockName);
    shader->setGlobalUniformSet(0);
    shader->setGlobalUniformBinding(fragment ? kWebGPUFragmentBlockBinding : kWebGPUVertexBlockBinding);
    // Lets the GLSL leave out binding and location qualifiers. The numbers given here are
    // provisional; the renumbering steps replace them.
    shader->setAutoMapBindings(true);
    shader->setAutoMapLocations(true);
    // Only the vertex stage gets the flip. glslang keeps the pointer it is given instead of
    // copying the text, so this string must live until parse has returned.
    const std::string flipped = fragment ? std::string() : WithClipYNegated(source.text, source.length);
    const char* text = fragment ? source.text : flipped.c_str();
    const int length = static_cast<int>(fragment ? source.length : flipped.size());
    shader->setStringsWithLengths(&text, &length, 1);
    glslang::TShader::ForbidIncluder includer;
    if (!shader->parse(GetDefaultResources(), 100, ENoProfile, false, false, kVulkanMessages, includer))
    {
      error = fmt::format("{}: {}", LabelText(source.label), shader->getInfoLog());
      return false;
    }
    // The program stores a plain pointer, and moving the unique_ptr into glsl.shaders afterwards
    // does not move the shader itself.
    glsl.program->addShader(shader.get());
    glsl.shaders.push_back(std::move(shader));
  }
  // mapIO works on the linked program and settles the automatic bindings and locations, so it has
  // to run after link and before any SPIR-V is generated.
  if (!glsl.program->link(kVulkanMessages) || !glsl.program->mapIO())
  {
    error = glsl.program->getInfoLog();
    return false;
  }

  // A second pass, since SPIR-V can only be made once all stages are linked. It adds one record
  // per source in the same order, which lets TranslateShadersToWGSL take the label of records[i]
  // from stages[i].
  for (const GlslStageSource& source : stages)
  {
    const bool fragment = source.stage == ShaderType::Fragment;
    const glslang::TIntermediate* intermediate = glsl.program->getIntermediate(fragment ? EShLangFragment : EShLangVertex);
    StageSpirv record;
    record.stage = static_cast<uint32_t>(source.stage);
    spv::SpvBuildLogger logger;
    glslang::SpvOptions spvOptions;
    // A stage without an intermediate leaves the words empty, so the test below catches that case
    // as well as failed generation.
    if (intermediate) glslang::GlslangToSpv(*intermediate, record.words, &logger, &spvOptions);
    if (record.words.empty())
    {
      error = fmt::format("{}: no SPIR-V: {}", LabelText(source.label), logger.getAllMessages());
      return false;
    }
    std::string stageError;
    if (!RenumberStageBindings(record, pair.plan, pair, stageError))
    {
      error = fmt::format("{}: {}", LabelText(source.label), stageError);
      return false;
    }
    records.push_back(std::move(record));
  }
  StageSpirv* vertex = nullptr;
  StageSpirv* fragment = nullptr;
  // records no longer grows, so the pointers stay valid. With a single stage one of them stays
  // null and the locations are left as they are.
  for (StageSpirv& r : records) (r.stage == 2 ? fragment : vertex) = &r;
  if (vertex && fragment && !RenumberInterStageLocations(*vertex, *fragment, error)) return false;

  return true;
}

} // namespace

// Compiles the stages to contract SPIR-V and passes each to the translator with its sampler pairs.
// The pair is reset before the translator is looked at, so a missing library returns an empty pair
// with the library's status as the error.
bool TranslateShadersToWGSL(const std::vector<GlslStageSource>& stages, const ShaderTranslator& translator,
                            TranslatedShaderPair& pair, std::string& error)
{
  pair = TranslatedShaderPair{};
  if (!translator.spirvToWgsl)
  {
    error = translator.status;
    return false;
  }
  std::vector<StageSpirv> records;
  if (!CompileContractSpirv(stages, pair, records, error)) return false;
  for (size_t i = 0; i < records.size(); ++i)
  {
    const StageSpirv& r = records[i];
    char* wgsl = nullptr;
    char* failure = nullptr;
    const int ok = translator.spirvToWgsl(r.words.data(), r.words.size(), r.pairs.data(), r.pairs.size(), 1, &wgsl,
                                          &failure);
    if (ok)
    {
      (r.stage == 2 ? pair.fragmentWgsl : pair.vertexWgsl) = wgsl ? wgsl : "";
      // The text comes from the library and goes back through its own free function, after it has
      // been copied into the pair.
      translator.free(wgsl);
      translator.free(failure);
      continue;
    }
    error = fmt::format("{}: Tint: {}", LabelText(stages[i].label), failure ? failure : "unknown failure");
    translator.free(failure);
    return false;
  }
  return true;
}

} // namespace ke::render

namespace ke::render {

// Takes the same path without the translator, so bindings and locations match the WGSL route. The
// sampler pairs are dropped with the records; pair.bindings still lists the texture and sampler
// number of each combined sampler.
bool CompileShadersToSpirv(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                           std::string& error)
{
  pair = TranslatedShaderPair{};
  std::vector<StageSpirv> records;
  if (!CompileContractSpirv(stages, pair, records, error)) return false;
  for (StageSpirv& r : records) (r.stage == 2 ? pair.fragmentSpirv : pair.vertexSpirv) = std::move(r.words);
  return true;
}

} // namespace ke::render
