// The glslang-free half of binding plans: validation, stage defines, layout keys and the
// block update frequency.
#include "Render/Backend/Common/ShaderBindingPlan.h"

#include <algorithm>
#include <array>

namespace ke::render {

// An empty plan passes. List sizes are tested first, so the walks below are bounded, and a true
// result lets callers index constants by any block member.
bool ValidateBindingPlan(const ShaderBindingPlan& plan) noexcept
{
  if (plan.constants.size() > kMaxPlanConstants) return false;
  if (plan.blocks.size() > kMaxPlanBlocks) return false;
  if (plan.vertexInputs.size() > kMaxPlanVertexInputs) return false;
  for (const ShaderVertexInput& input : plan.vertexInputs)
    if (input.name.empty() || input.format == 0 || input.location >= kMaxPlanVertexLocation) return false;
  for (const ShaderConstant& constant : plan.constants)
  {
    if (constant.name.empty() || constant.count < 1 || constant.type == 0) return false;
    if (constant.standalone && constant.type == kShaderTypeTexture)
    {
      // Capping the count first keeps the subtraction below from underflowing. With a count of 4,
      // the highest unit accepted is 0xFFFFFFFB.
      if (constant.count > kMaxPlanTextureArray) return false;
      // The unit range must not wrap around the 32-bit range.
      if (constant.textureUnit > 0xFFFFFFFFu - static_cast<uint32_t>(constant.count)) return false;
    }
  }
  const size_t constantCount = plan.constants.size();
  for (const ShaderConstantBlock& block : plan.blocks)
  {
    // A member list longer than the constant list would have to repeat an index, so it is refused
    // before the walk.
    if (block.size == 0 || block.members.size() > constantCount) return false;
    for (uint32_t member : block.members)
    {
      if (static_cast<int32_t>(member) < 0 || member >= constantCount) return false;
      const ShaderConstant& constant = plan.constants[member];
      // A standalone constant lives outside blocks and may not be listed as a member. The offset
      // must start inside the block: in one of 64 bytes, 60 passes and 64 fails.
      if (constant.standalone || constant.offset >= block.size) return false;
    }
  }
  return true;
}

const char* ShaderStageDefine(ShaderType stage) noexcept
{
  // Indexed by the numeric value of ShaderType, so the order here must follow that enum. Each
  // define ends in a newline, so source text appended after it starts on its own line.
  static constexpr std::array<const char*, 10> kDefines = {
      "",
      "#define KE_SHADER_VERTEX\n",
      "#define KE_SHADER_FRAGMENT\n",
      "#define KE_SHADER_COMPUTE\n",
      "#define KE_SHADER_RAY_GEN\n",
      "#define KE_SHADER_ANY_HIT\n",
      "#define KE_SHADER_CLOSEST_HIT\n",
      "#define KE_SHADER_MISS\n",
      "#define KE_SHADER_INTERSECTION\n",
      "#define KE_SHADER_CALLABLE\n",
  };
  // The signed cast lets one range test turn away negative values too; 0 and anything past the
  // table give the empty string.
  const auto index = static_cast<int32_t>(stage);
  return index > 0 && index < static_cast<int32_t>(kDefines.size()) ? kDefines[index] : "";
}

uint32_t ConstantUpdateFrequencyFromName(std::string_view name) noexcept
{
  // The table order is the priority, not the position in the name: "FrameOnce" gives 0 because
  // "Once" is tried before "Frame". Matching is case-sensitive and finds a word anywhere in the
  // name.
  struct Word
  {
    std::string_view word;
    uint32_t frequency;
  };
  // "ObjectFrame" before "Frame": the longer word wins when both are in the name.
  static constexpr std::array<Word, 4> kWords = {
      Word{"ObjectFrame", 2}, Word{"ObjectDraw", 3}, Word{"Once", 0}, Word{"Frame", 1}};
  for (const Word& w : kWords)
    if (name.find(w.word) != std::string_view::npos) return w.frequency;
  return 3;
}

std::string StripArraySuffix(std::string_view name)
{
  // Without a '[' find returns npos and substr keeps the whole name; "lights[2].color" becomes
  // "lights".
  return std::string(name.substr(0, name.find('[')));
}

// Members come by value, so sorting leaves the caller's list alone. Block "B" of size 32 with
// members (16, 1, 5) and (0, 1, 8) as offset, count and type gives "B#32#0#1#8#16#1#5#".
std::string MakeBlockLayoutKey(std::string_view blockName, uint32_t size, std::vector<BlockLayoutMember> members)
{
  // Stable, so members sharing an offset keep their incoming order, which therefore still shapes
  // the key.
  std::stable_sort(members.begin(), members.end(),
                   [](const BlockLayoutMember& a, const BlockLayoutMember& b) { return a.offset < b.offset; });
  std::string key(blockName);
  key += '#';
  key += std::to_string(size);
  key += '#';
  for (const BlockLayoutMember& m : members)
  {
    // The separators keep neighbouring numbers apart; without them 1 then 12 would read the same
    // as 11 then 2.
    key += std::to_string(m.offset);
    key += '#';
    key += std::to_string(m.count);
    key += '#';
    key += std::to_string(m.type);
    key += '#';
  }
  return key;
}

bool ReflectGlslProgramGL(const std::vector<GlslStageSource>& stages, BlockLayoutMap& layoutMap,
                          const ShaderBindingLimits& limits, ShaderBindingPlan& plan, std::string& error)
{
  // Default options leave globalUniformBlocks at 0. The caller's map is passed on by reference, so
  // layout ids can carry over from one program to the next.
  return ReflectGlslProgram(stages, layoutMap, limits, GlslReflectionOptions{}, plan, error);
}

} // namespace ke::render
