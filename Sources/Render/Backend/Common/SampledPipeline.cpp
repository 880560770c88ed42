/*
 * Vets a parameter block with plain reads: nothing is allocated, changed or remembered between
 * calls. The uniform check proves that the uniforms cover both word areas exactly, while the
 * sampler check covers sampler settings and name clashes. The uniform check looks at the first
 * sampler's name only and leaves samplerCount unbounded, so a block is fully vetted only when both
 * pass.
 */
#include "Render/Backend/Common/SampledPipeline.h"

#include <cstring>

namespace ke::render {

bool SampledNameOk(const char (&name)[32]) noexcept { return name[0] != 0 && memchr(name, 0, 32) != nullptr; }

// The view points into the caller's array and must not outlive it. strnlen stops at 32, so even an
// unterminated name is never read past its end.
std::string_view SampledNameOf(const char (&name)[32]) noexcept { return std::string_view(name, strnlen(name, 32)); }

// Kinds 0 and 1 fold the word count into the code: kind 0 with 3 words gives 15, kind 1 with 2
// words gives 6. Kinds 2 and 3 ignore wordCount here; CheckSampledUniformList pins it to 16 and 1.
uint32_t SampledUniformType(const SampledPipelineParams::Uniform& u) noexcept
{
  switch (u.kind) {
    case 0: return u.wordCount >= 1 && u.wordCount <= 4 ? 12 + u.wordCount : 0;
    case 1: return u.wordCount >= 1 && u.wordCount <= 4 ? 4 + u.wordCount : 0;
    case 2: return 25;
    case 3: return 1;
    default: return 0;
  }
}

namespace {
bool NameOk(const char (&name)[32]) { return SampledNameOk(name); }
std::string_view NameOf(const char (&name)[32]) { return SampledNameOf(name); }
} // namespace

bool CheckSampledUniformList(const SampledPipelineParams& p) noexcept
{
  // A pass that only generates (no input) has no sampler; the front end describes such kinds.
  if (p.samplerCount > 0 && !NameOk(p.samplers[0].name)) return false;
  // Must precede the loops, because these counts index the fixed uniform array and the two flag
  // arrays.
  if (p.uniformCount > kMaxSampledUniforms || p.mainWords > kMaxSampledMainWords ||
      p.smallWords > kMaxSampledSmallWords)
    return false;
  std::array<bool, kMaxSampledMainWords> mainUsed{};
  std::array<bool, kMaxSampledSmallWords> smallUsed{};
  for (uint32_t i = 0; i < p.uniformCount; ++i) {
    const auto& u = p.uniforms[i];
    if (u.kind > 3 || !NameOk(u.name) || (p.samplerCount > 0 && NameOf(u.name) == NameOf(p.samplers[0].name)))
      return false;
    for (uint32_t j = 0; j < i; ++j)
      if (NameOf(p.uniforms[j].name) == NameOf(u.name)) return false;
    if (u.kind == 2 ? u.wordCount != 16 : (u.wordCount < 1 || u.wordCount > 4)) return false;
    if (u.kind == 3 && u.wordCount != 1) return false;
    const bool small = u.kind == 1 || u.kind == 3;
    const uint32_t area = small ? p.smallWords : p.mainWords;
    // Written as a subtraction so that a huge offset cannot wrap past the test. With an area of 8,
    // offset 6 and count 3 fail because only 2 words remain.
    if (u.wordOffset > area || u.wordCount > area - u.wordOffset) return false;
    for (uint32_t w = u.wordOffset; w < u.wordOffset + u.wordCount; ++w) {
      bool& used = small ? smallUsed[w] : mainUsed[w];
      if (used) return false;
      used = true;
    }
  }
  // Overlaps were refused above, so this leaves each word with exactly one uniform; a gap at a
  // single word fails the block.
  for (uint32_t w = 0; w < p.mainWords; ++w)
    if (!mainUsed[w]) return false;
  for (uint32_t w = 0; w < p.smallWords; ++w)
    if (!smallUsed[w]) return false;
  return true;
}

bool CheckSampledSamplerList(const SampledPipelineParams& p) noexcept
{
  // uniformCount is bounded here as well, since the name comparison below walks the uniforms
  // without relying on the other check having run.
  if (p.samplerCount > kMaxSampledSamplers || p.uniformCount > kMaxSampledUniforms) return false;
  if (p.effectKind == 1 && p.samplerCount != 1) return false;
  for (uint32_t i = 0; i < p.samplerCount; ++i) {
    const auto& s = p.samplers[i];
    if (s.type > 3 || s.arrayCount < 1 || s.arrayCount > 16 || (s.type != 2 && s.arrayCount != 1)) return false;
    // Comparison must be on for type 2 and off for the other types; a mismatch either way fails.
    if ((s.params.compareEnable != 0) != (s.type == 2)) return false;
    if (!NameOk(s.name)) return false;
    for (uint32_t j = 0; j < i; ++j)
      if (NameOf(p.samplers[j].name) == NameOf(s.name)) return false;
    for (uint32_t j = 0; j < p.uniformCount; ++j)
      if (NameOf(p.uniforms[j].name) == NameOf(s.name)) return false;
    // Fullscreen inputs are sampled plainly: no anisotropy.
    if (s.params.maxAnisotropy > 1.0f || s.params.filter == TextureFiltering::Anisotropic) return false;
  }
  return true;
}

} // namespace ke::render
