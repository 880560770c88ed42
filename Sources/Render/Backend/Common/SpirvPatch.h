// A small SPIR-V patcher: rewrites the literal of OpDecorate Binding, DescriptorSet and
// Location (any single-literal decoration) on given ids. SPIRV-Cross reflects but does not
// hand back rewritten code, so the WebGPU preparation renumbers through this.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ke::render {

inline constexpr uint32_t kSpirvDecorationLocation = 30;
inline constexpr uint32_t kSpirvDecorationBinding = 33;
inline constexpr uint32_t kSpirvDecorationDescriptorSet = 34;

struct SpirvDecorationEdit
{
  uint32_t id = 0;
  uint32_t decoration = 0;
  uint32_t value = 0;
};

// Applies every edit or none. Every OpDecorate of the id with that decoration gets the
// value; an id without one gets a new OpDecorate at the end of the annotations. Fails on a
// malformed word stream ("not a SPIR-V module", "malformed SPIR-V instruction at word {}").
bool PatchSpirvDecorations(std::vector<uint32_t>& words, std::span<const SpirvDecorationEdit> edits,
                           std::string& error);

} // namespace ke::render
