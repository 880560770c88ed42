#pragma once
// Shader text checks with glslang, kept out of the headers so that only ShaderCheckGL.cpp
// sees glslang.
#include "Render/PreRender/RenderEnums.h"

#include <string>

namespace ke::render {

// Process state of glslang: the GL backend holds it from construction to destruction.
void AcquireGlslangProcess();
void ReleaseGlslangProcess();

// Parses the strings as GLSL for the stage (default version 100, no profile, glslang's
// default limits). On failure `error` holds glslang's information log. A stage glslang
// does not know logs "shader type {} not handled" and parses as a vertex shader.
bool ValidateShader(std::string& error, ShaderType stage, const char* const* strings, int count);

}  // namespace ke::render
