// WebGPU shader preparation: one vertex/fragment pair of the engine's GLSL becomes two WGSL
// texts whose resources follow one fixed binding contract (all in group 0), plus the list
// of those bindings. Steps: MakeWebGPUShaderPrologue composes a stage's text;
// PrepareWebGPUBindingPlan reflects the pair (ShaderBindingPlan.h) and derives the
// bindings; TranslateShadersToWGSL compiles to SPIR-V, renumbers it to the contract and
// hands each stage to the translator library (ShaderTranslator.h).
//
// Contract: plan block at binding point s (0..13) -> s; "ke_VertexUniforms" -> 14;
// "ke_FragmentUniforms" -> 15; texture unit u -> texture 16 + 2u, sampler 17 + 2u; the
// n-th block of a stage the plan does not know -> 32 + n; its n-th unknown combined
// sampler -> texture 64 + 2n, sampler 65 + 2n.
//
// Every step returns false with the reason in the caller's string; nothing throws.
#pragma once

#include "Render/Backend/Common/ShaderBindingPlan.h"
#include "Render/Backend/Common/ShaderTranslator.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke::render {

inline constexpr const char* kWebGPUVertexBlockName = "ke_VertexUniforms";
inline constexpr const char* kWebGPUFragmentBlockName = "ke_FragmentUniforms";
inline constexpr uint32_t kWebGPUVertexBlockBinding = 14;
inline constexpr uint32_t kWebGPUFragmentBlockBinding = 15;
inline constexpr uint32_t kWebGPUBlockSlots = 14;
inline constexpr uint32_t kWebGPUTextureBase = 16;
inline constexpr uint32_t kWebGPUAddedBlockBase = 32;
inline constexpr uint32_t kWebGPUAddedTextureBase = 64;
inline constexpr uint32_t kWebGPUMaxInterStageLocations = 16;
inline constexpr uint32_t kWebGPUAddedSlot = 0xFFFFFFFFu;

enum class WebGPUBindingKind : uint8_t { UniformBlock = 0, LooseUniformBlock = 1, Texture = 2, Sampler = 3 };

struct WebGPUBinding
{
  std::string name;
  uint8_t kind = 0;      // WebGPUBindingKind
  uint32_t binding = 0;  // under the contract, group 0
  uint32_t slot = 0;     // block binding point or texture unit; kWebGPUAddedSlot for added entries
  uint32_t stage = 0;    // 0 both, 1 vertex, 2 fragment
  uint8_t added = 0;     // found in a stage's SPIR-V but not in the plan; layouts skip these

  bool operator==(const WebGPUBinding&) const = default;
};

struct WebGPUUniformMember
{
  std::string name;
  uint32_t offset = 0;
  uint32_t count = 0;
  uint32_t type = 0;  // GfxShaderResourceType
  uint32_t stage = 0; // 1 or 2

  bool operator==(const WebGPUUniformMember&) const = default;
};

struct TranslatedShaderPair
{
  std::string vertexWgsl;
  std::string fragmentWgsl;
  std::vector<WebGPUBinding> bindings;
  std::vector<WebGPUUniformMember> uniformMembers;
  uint32_t vertexUniformBlockSize = 0;
  uint32_t fragmentUniformBlockSize = 0;
  ShaderBindingPlan plan;
  // Filled instead of the WGSL texts where no translator exists: the renumbered SPIR-V
  // words of each stage, which the device compiles itself.
  std::vector<uint32_t> vertexSpirv;
  std::vector<uint32_t> fragmentSpirv;

  bool operator==(const TranslatedShaderPair&) const = default;
};

// One stage's work record during translation.
struct StageSpirv
{
  uint32_t stage = 0; // ShaderType value
  std::vector<uint32_t> words;
  std::vector<SamplerBindingPair> pairs;
  uint32_t addedBlocks = 0;
  uint32_t addedTextures = 0;
};

// "#version 450", "#define KE_SHADER_WEBGPU", the stage define, the clamp-to-border
// feature line, then the preamble and the source unchanged.
std::string MakeWebGPUShaderPrologue(ShaderType stage, std::string_view preamble, std::string_view source);

// A vertex text whose main ends by negating gl_Position.y (its own main runs first under
// another name; line numbers are kept): the WebGPU targets then hold GL's rows.
std::string WithClipYNegated(const char* text, size_t length);

// Fills only bindings, uniformMembers, the two block sizes and plan (pair reset first).
bool PrepareWebGPUBindingPlan(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                              std::string& error);
// Fills the whole pair; on failure its contents are unspecified.
bool TranslateShadersToWGSL(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                            std::string& error);
// As above with the translator record given (tests hand in one of their own).
bool TranslateShadersToWGSL(const std::vector<GlslStageSource>& stages, const ShaderTranslator& translator,
                            TranslatedShaderPair& pair, std::string& error);

// Fills the prepared pair and the two SPIR-V word lists, leaving the WGSL texts empty.
bool CompileShadersToSpirv(const std::vector<GlslStageSource>& stages, TranslatedShaderPair& pair,
                           std::string& error);

// Rewrites one stage's SPIR-V to the contract in place, appends its sampler pairs and the
// added entries to pair.bindings.
bool RenumberStageBindings(StageSpirv& stage, const ShaderBindingPlan& plan, TranslatedShaderPair& pair,
                           std::string& error);
// Compacts the locations between the stages; rewrites both stages or neither.
bool RenumberInterStageLocations(StageSpirv& vertex, StageSpirv& fragment, std::string& error);

} // namespace ke::render
