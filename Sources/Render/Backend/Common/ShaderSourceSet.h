// The renderer's own shader texts, which belong to no effect, handed to the backend as one
// shared, read-only set: the command-UI vertex and fragment texts, the platform preamble
// of the shader translation path, and the vertex text the GL backend compiles to learn
// whether the driver takes include directives.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace ke::render {

struct ShaderSourceSet
{
  static constexpr size_t kCount = 4;
  static constexpr size_t kCommandUiVertex = 0;
  static constexpr size_t kCommandUiFragment = 1;
  static constexpr size_t kPlatformPreamble = 2;
  static constexpr size_t kIncludeTest = 3;
  std::array<std::string, kCount> texts;
};

} // namespace ke::render
