// Shader development while the program runs: the reload of every shader file and effect,
// and the readable lines of the collected shader errors.
#include "Context.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <fmt/format.h>

namespace ke::studio {

std::string ReloadShaders()
{
  const double t0 = GetAppTime();
  const FileSystem::OpCounters f0 = FileSystem::GetOpCounters();
  const render::ShaderCompileStats compiled = render::GetShaderCompileStats();
  render::ClearShaderErrors();

  Assets& assets = Assets::Get();
  const std::vector<AssetPtr> shaderFiles = assets.GetAssetsOfType(render::ShaderFile::kType);
  // The next use reads each file again.
  for (const AssetPtr& asset : shaderFiles) asset->Unload();
  // While a renderer exists the built-in shader texts are read again into a new set that
  // replaces the pre-render's and the backend's (also when none loaded before, so a fixed
  // file is taken up); when one does not resolve, the current set stays.
  render::PreRender& preRender = render::PreRender::Get();
  if (preRender.GetRenderer()) {
    if (std::shared_ptr<const render::ShaderSourceSet> set =
          render::LoadBuiltinShaderSources(render::ShaderFileLoader::Get())) {
      preRender.SetBuiltinShaderSources(set);
      if (render::BackendBase* backend = preRender.GetBackend()) backend->StorePendingShaderSet(std::move(set));
    }
  }
  const double t1 = GetAppTime();

  uint32_t effects = 0;
  for (const AssetPtr& asset : assets.GetAssetsOfType(render::Effect::kType)) {
    if (!asset->mResource.HasValue() && !asset->Load()) continue;
    if (asset->mResource.GetType() != render::Effect::kType) continue;
    std::shared_ptr<render::Effect>& effect = asset->mResource.AsRef<render::Effect>();
    if (!effect) continue;
    effect->Reload();
    ++effects;
  }
  const FileSystem::OpCounters f1 = FileSystem::GetOpCounters();
  const std::string fsText = FileSystem::FormatOpCounters(f1.stat - f0.stat, f1.open - f0.open, f1.dir - f0.dir);
  const double t2 = GetAppTime();

  std::string summary;
  try {
    summary = fmt::format("ReloadShaders: re-read {} shader files ({:.3f} s) and re-expanded {} effects ({:.3f} s), "
                          "{} [GPU shader variants so far: {} in {:.3f} s]",
                          shaderFiles.size(), t1 - t0, effects, t2 - t1, fsText, compiled.count, compiled.seconds);
  } catch (const std::exception&) {
  }
  KE_LOG_INFO("{}", summary);
  return summary;
}

std::vector<std::string> Context::LogShaderErrors()
{
  std::vector<std::string> lines;
  for (const render::ShaderError& error : render::GetShaderErrors()) {
    std::string line = "Shader error - effect '" + error.effect + "', " + error.stage + ": " + error.message;
    if (error.count > 1) line += " (x" + std::to_string(error.count) + ")";
    lines.push_back(std::move(line));
  }
  return lines;
}

} // namespace ke::studio
