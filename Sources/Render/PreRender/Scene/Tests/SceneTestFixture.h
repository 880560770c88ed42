// Shared set-up of the effect tests: the registry filled once (assets, math, images, render
// resources and textures, effects), an empty asset database with one source over a fresh
// folder per test, and the process-wide pre-render connected to a Null backend.
#pragma once

#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ke::render::test {

inline void EnsureEffectTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeRegisterAll();
  });
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class SceneTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureEffectTypes(); }

  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    ClearShaderErrors();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_scene_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "src");
    mRoot = base.generic_string() + "/";
  }
  void TearDown() override
  {
    PreRender::Get().ClearStateFlags(~0ull);
    PreRender::Get().Disconnect();
    mBackend.reset();
    Assets::Get().RemoveAllSources();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    std::filesystem::remove_all(mRoot, ec);
  }

  // A file below "src/" of the test folder; with an id, a sidecar carrying it.
  void Write(const std::string& rel, const std::string& bytes, const Guid& id = Guid(),
             uint16_t type = KETYPE_ShaderFile) const
  {
    const std::filesystem::path p(Src() + rel);
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(FileStream::WriteFile(FilePath(Src() + rel), bytes)) << rel;
    if (id != Guid()) {
      AssetSidecar sidecar;
      sidecar.mId = id;
      sidecar.mFile = p.filename().string();
      sidecar.mType = type;
      ASSERT_TRUE(sidecar.WriteFile(Src() + rel + ".qva", false, false));
    }
  }
  // Registers the folder's files (call after writing them).
  AssetSource* Scan() { return Assets::Get().AddSource(Src(), "App Data", false, false, true, true); }
  std::string Src() const { return mRoot + "src/"; }

  void ConnectNull()
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    mBackend = std::make_unique<BackendNull>(settings);
    PreRender::Get().ConnectBackend(*mBackend);
  }

  std::string mRoot; // ends with '/'
  std::unique_ptr<BackendNull> mBackend;
};

} // namespace ke::render::test
