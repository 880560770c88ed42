// The renderer's own four shader texts, which belong to no effect: ShaderFile assets of
// the common asset set ("Data/Shaders/Builtin") under fixed ids, expanded like effect
// sources and handed out as one shared, read-only set. Entries 0 and 1 are the command-UI
// vertex and fragment texts (with "#define KE_COMMAND_UI" in front), entry 2 the platform
// preamble of the shader translation path, entry 3 the vertex text the GL backend compiles
// to learn whether the driver takes include directives.
#pragma once

#include "Core/Guid.h"
#include "Render/Backend/Common/ShaderSourceSet.h"

#include <array>
#include <memory>
#include <string>

namespace ke::render {

class ShaderFileLoader;

using BuiltinShaderSources = ShaderSourceSet;

// The asset id of an entry (32 lower-case hex digits) and the line put in front of its text.
const char* BuiltinShaderAssetId(size_t index);
const char* BuiltinShaderFrontLine(size_t index);

// The four texts, or null when any of them cannot be produced (a partly built set is
// discarded, with one error line naming the missing asset).
std::shared_ptr<const BuiltinShaderSources> LoadBuiltinShaderSources(ShaderFileLoader& loader);

} // namespace ke::render
