// The pre-render's built-in fullscreen passes: one record per pass holding the pipeline in
// use and the one being built from newer shader sources, which replaces it once the
// backend reports it ready.
#pragma once

#include "Render/Backend/Common/ResourceHandle.h"

#include <cstdint>
#include <string>

namespace ke::render {

inline constexpr uint32_t kBuiltinPassCount = 21;
// Longest vertex source, and longest pair of sources, a built-in pass is built from.
inline constexpr uint64_t kBuiltinPassMaxSourceBytes = 0x40000;

struct BuiltinPassRecord
{
  ResourceHandle current; // the pipeline in use
  ResourceHandle pending; // a pipeline being built from newer sources
  std::string vertexSource;
  std::string fragmentSource;
};

// The pass's debug name ("Tonemapping" .. "God rays composite"); "" above 20.
const char* BuiltinPassName(uint32_t passIndex) noexcept;
// The pass kind that selects its fullscreen description; 0 above 20.
uint32_t BuiltinPassKind(uint32_t passIndex) noexcept;

} // namespace ke::render
