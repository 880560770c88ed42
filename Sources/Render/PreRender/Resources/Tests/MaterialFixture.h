// Shared set-up of the material and sky tests: the registry with the render, effect,
// texture and resource records, one asset source over a fresh folder per test, and the
// process-wide pre-render on a Null backend with a frame recording.
#pragma once

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace ke::render::test {

// Registers the asset, math, image and render types once per process, then gives each test an
// empty folder, a Null backend connected to the shared PreRender and an open frame recording.
// Tests write asset files first, call Scan to make them known to Assets, and then check the
// outcome through Ops and Count. Because Assets, PreRender and ShaderFileLoader outlive a test,
// set-up and teardown both clear state in them.
inline void EnsureResourceTypes()
{
  static std::once_flag once;
  // Several suites call this, so the flag keeps the body to one run. The installers come before
  // KETypeRegisterAll, which closes the sequence.
  std::call_once(once, [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
  });
}

// A written tree turned into one being read, as a parsed document is.
inline void MarkLoading(XNode& node)
{
  node.loading = true;
  node.cursor = 0;
  // The whole tree is switched, so nested nodes do not stay in writing mode under a root that is
  // being read.
  for (auto& child : node.children) MarkLoading(*child);
}

class ResourceAssetTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureResourceTypes(); }

  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    ClearShaderErrors();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    static std::atomic<int> counter{0};
    // The process id keeps parallel test runs apart and the counter keeps tests of one run apart:
    // process 4242 uses ke_resources_4242_0, then ke_resources_4242_1. A folder left by an earlier
    // process with the same id is removed first.
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_resources_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "src");
    // The trailing slash is required, since Src() appends "src/" without adding a separator.
    mRoot = base.generic_string() + "/";
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    mBackend = std::make_unique<BackendNull>(settings);
    PreRender::Get().ConnectBackend(*mBackend);
    ASSERT_TRUE(render::test::BeginTestFrame(PreRender::Get().GetRecorder(), mAdmission));
  }
  void TearDown() override
  {
    // The recorder is reset and PreRender disconnected while the backend still exists; mBackend is
    // destroyed only after that.
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().ClearStateFlags(~0ull);
    PreRender::Get().Disconnect();
    mBackend.reset();
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    // With an error code the removal does not throw, so a folder that can't be deleted doesn't
    // fail the test.
    std::filesystem::remove_all(mRoot, ec);
  }

  // A file below "src/" of the test folder; with an id, a sidecar carrying it.
  void Write(const std::string& rel, const std::string& bytes, const Guid& id = Guid(),
             uint16_t type = KETYPE_ShaderFile) const
  {
    const std::filesystem::path p(Src() + rel);
    std::filesystem::create_directories(p.parent_path());
    // A failed ASSERT leaves only Write; the calling test records the failure and runs on.
    ASSERT_TRUE(FileStream::WriteFile(FilePath(Src() + rel), bytes)) << rel;
    if (id != Guid()) {
      AssetSidecar sidecar;
      sidecar.mId = id;
      sidecar.mFile = p.filename().string();
      sidecar.mType = type;
      // The sidecar sits beside its file with the suffix appended: "fx.vert" gets "fx.vert.qva".
      ASSERT_TRUE(sidecar.WriteFile(Src() + rel + ".qva", false, false));
    }
  }
  AssetSource* Scan() { return Assets::Get().AddSource(Src(), "App Data", false, false, true, true); }
  std::string Src() const { return mRoot + "src/"; }

  const std::vector<RecordedOperation>& Ops() const
  {
    return PreRender::Get().GetRecorder().GetFrameState().mRecording.mOperations;
  }
  size_t Count(const std::string& text) const
  {
    // Only whole texts count; a message that merely contains the text is not a match.
    const auto texts = mLog.Texts();
    return size_t(std::count(texts.begin(), texts.end(), text));
  }
  static std::string Link(const Guid& id, const char* type)
  {
    return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
  }

  std::string mRoot;
  render::test::FakeBackend mAdmission;
  std::unique_ptr<BackendNull> mBackend;
  ke::test::LogCapture mLog;
};

} // namespace ke::render::test
