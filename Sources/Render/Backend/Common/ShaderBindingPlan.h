// Binding plans: what a shader program's GLSL declares (constant blocks with sizes and
// binding points, every constant with its type and place, vertex inputs with their fixed
// attribute locations), reflected with glslang and checked by ValidateBindingPlan before
// anyone indexes into it. The GL program cache calls ReflectGlslProgramGL with its
// persistent layout map; the WebGPU preparation (ShaderTranslation.h) calls
// ReflectGlslProgram in the global-uniform-block mode with a fresh map.
//
// glslang stays in GlslReflection.cpp; this header is cheap to include.
#pragma once

#include "Render/PreRender/RenderEnums.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ke::render {

// Texture shapes of an Image or Texture constant; 0 means unsupported.
enum class ShaderTextureShape : uint8_t {
  None = 0,
  Texture2D = 1,
  Texture2DArray = 2,
  Texture3D = 3,
  TextureCube = 4,
  TextureCubeArray = 5,
  Texture2DShadow = 6,
  Texture2DArrayShadow = 7,
  TextureCubeShadow = 8,
  TextureBuffer = 9,
  Texture2DMultisample = 10,
};

enum class ShaderSampleKind : uint8_t { Float = 0, Int = 1, UInt = 2 };

// GfxShaderResourceType codes the plan stores as u32.
inline constexpr uint32_t kShaderTypeImage = 39;
inline constexpr uint32_t kShaderTypeTexture = 40;

struct ShaderConstant
{
  std::string name;        // cut before its first '['
  uint32_t type = 0;       // GfxShaderResourceType
  int32_t count = 1;       // array elements, at least 1
  uint32_t offset = 0;     // bytes inside its block; 0 standalone
  uint32_t textureUnit = 0;
  uint8_t standalone = 0;
  uint8_t shape = 0;       // ShaderTextureShape
  uint8_t sampleKind = 0;  // ShaderSampleKind

  bool operator==(const ShaderConstant&) const = default;
};

struct ShaderConstantBlock
{
  std::string name;
  uint32_t size = 0;            // multiple of 16
  uint32_t binding = 0;
  uint32_t layoutId = 0;        // equal layouts share an id in one layout map
  uint32_t updateFrequency = 0; // GfxUpdateFrequency
  std::vector<uint32_t> members; // indices into constants

  bool operator==(const ShaderConstantBlock&) const = default;
};

struct ShaderVertexInput
{
  std::string name;
  uint32_t component = 0; // GfxVertexComponent
  uint32_t format = 0;    // GfxVertexComponentFormat
  uint32_t location = 0;

  bool operator==(const ShaderVertexInput&) const = default;
};

struct ShaderBindingPlan
{
  // All ones until a backend adopts the plan for one of its pipelines.
  uint64_t pipelineId = ~0ull;
  std::vector<ShaderConstant> constants;
  std::vector<ShaderConstantBlock> blocks;
  std::vector<ShaderVertexInput> vertexInputs;
  std::vector<std::string> unwrittenFragmentInputs; // ascending by byte value

  bool operator==(const ShaderBindingPlan&) const = default;
};

// Upper bounds every plan keeps; ValidateBindingPlan refuses anything beyond them.
inline constexpr uint32_t kMaxPlanConstants = 512;
inline constexpr uint32_t kMaxPlanBlocks = 64;
inline constexpr uint32_t kMaxPlanVertexInputs = 32;
inline constexpr uint32_t kMaxPlanVertexLocation = 64;  // exclusive
inline constexpr int32_t kMaxPlanTextureArray = 64;

// One stage of a program as callers hand it in; text and label are not owned.
struct GlslStageSource
{
  ShaderType stage = ShaderType::Unknown;
  const char* text = nullptr;
  uint32_t length = 0; // bytes
  const char* label = nullptr;
};

struct ShaderBindingLimits
{
  uint32_t maxBlockBindings = 0;
  uint32_t maxTextureUnits = 0;
  uint32_t maxVertexAttributes = 0;
};

struct GlslReflectionOptions
{
  uint8_t globalUniformBlocks = 0;
  const char* vertexBlockName = "";
  const char* fragmentBlockName = "";
  uint32_t vertexBlockBinding = 0;
  uint32_t fragmentBlockBinding = 0;
};

// Layout key text -> id; the caller owns it and must not share it between overlapping calls.
using BlockLayoutMap = std::map<std::string, uint32_t, std::less<>>;

// Compiles and links the stages, reflects them into `plan` (reset first) and validates
// it. On failure writes one error text and returns false; `plan` then holds whatever was
// added before the failure. Safe on several threads at once with distinct layout maps.
bool ReflectGlslProgram(const std::vector<GlslStageSource>& stages, BlockLayoutMap& layoutMap,
                        const ShaderBindingLimits& limits, const GlslReflectionOptions& options,
                        ShaderBindingPlan& plan, std::string& error);
// The GL program cache's entry: no global uniform blocks.
bool ReflectGlslProgramGL(const std::vector<GlslStageSource>& stages, BlockLayoutMap& layoutMap,
                          const ShaderBindingLimits& limits, ShaderBindingPlan& plan, std::string& error);

// Bounds every list and proves every index and offset inside the plan; pure.
bool ValidateBindingPlan(const ShaderBindingPlan& plan) noexcept;

// "#define KE_SHADER_VERTEX\n" .. "#define KE_SHADER_CALLABLE\n"; "" for other values.
const char* ShaderStageDefine(ShaderType stage) noexcept;

// The update frequency a constant block's name asks for ("ObjectFrame" 2, "ObjectDraw" 3,
// "Once" 0, "Frame" 1, looked for in that order; ObjectDraw when none is there).
uint32_t ConstantUpdateFrequencyFromName(std::string_view name) noexcept;

// A name cut before its first '['.
std::string StripArraySuffix(std::string_view name);

// One member of a block for its layout key.
struct BlockLayoutMember
{
  uint32_t offset = 0;
  int32_t count = 1;
  uint32_t type = 0;
};
// "name#size#" then "offset#count#type#" per member sorted by offset; names of members
// take no part, so renaming a member keeps the layout.
std::string MakeBlockLayoutKey(std::string_view blockName, uint32_t size, std::vector<BlockLayoutMember> members);

} // namespace ke::render
