/*
 * Parses GLSL text with glslang and hands back its log on failure, without a GL call. The
 * library's process-wide state is counted under a mutex: the first acquire initialises it, the
 * last release finalises it, and ValidateShader takes a reference of its own around each parse.
 */
#include "Render/Backend/OpenGL/ShaderCheckGL.h"

#include "Core/Log/Log.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <mutex>

namespace ke::render {

namespace {
std::mutex gProcessMutex;
int gProcessUsers = 0;
}  // namespace

void AcquireGlslangProcess()
{
  std::lock_guard lock(gProcessMutex);
  if (gProcessUsers++ == 0) glslang::InitializeProcess();
}

void ReleaseGlslangProcess()
{
  std::lock_guard lock(gProcessMutex);
  // A release without a matching acquire leaves the count at 0 instead of driving it negative, so
  // the next acquire still initialises.
  if (gProcessUsers > 0 && --gProcessUsers == 0) glslang::FinalizeProcess();
}

bool ValidateShader(std::string& error, ShaderType stage, const char* const* strings, int count)
{
  EShLanguage language = EShLangVertex;
  switch (stage) {
    case ShaderType::Vertex: language = EShLangVertex; break;
    case ShaderType::Fragment: language = EShLangFragment; break;
    case ShaderType::Compute: language = EShLangCompute; break;
    case ShaderType::RayGen: language = EShLangRayGen; break;
    case ShaderType::AnyHit: language = EShLangAnyHit; break;
    case ShaderType::ClosestHit: language = EShLangClosestHit; break;
    case ShaderType::Miss: language = EShLangMiss; break;
    case ShaderType::Intersection: language = EShLangIntersect; break;
    case ShaderType::Callable: language = EShLangCallable; break;
    default: KE_LOG_ERROR("shader type {} not handled", int32_t(stage)); break;
  }
  // Parsing outside a backend's lifetime still needs the process state.
  AcquireGlslangProcess();
  bool ok = false;
  {
    // The inner scope destroys the shader before the release below, which may finalise glslang.
    glslang::TShader shader(language);
    shader.setStrings(strings, count);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientNone, 100);
    ok = shader.parse(GetDefaultResources(), 100, ENoProfile, false, false, EShMsgDefault);
    if (!ok) error = shader.getInfoLog();
  }
  ReleaseGlslangProcess();
  return ok;
}

}  // namespace ke::render
