// The GL fixture of the UI rendering tests: a temporary app data folder with the stock
// shaders and UI materials mounted as "App Data", the shader loader pointed at it, the
// draw capture and the built-in shader sources; all of it undone in TearDown.
#pragma once

#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/KELog.h"
#include "PUI/UIMeshObject.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace ke::ui::test {

class UIRenderDataGLTest : public render::test::GLResourceTest
{
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }

  void SetUp() override
  {
    GLResourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_ui_gl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(base / "Materials");
    std::filesystem::copy(data / "Shaders", base / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", base / "Materials" / "UI",
                          std::filesystem::copy_options::recursive);
    mRoot = base.generic_string() + "/";
    ASSERT_NE(Assets::Get().AddSource(mRoot, "App Data", false, false, true, true), nullptr);
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(mRoot + "Shaders")});
    render::SetDrawCaptureService(&mCapture);
    Pre().InitDrawState();
    const auto sources = render::LoadBuiltinShaderSources(render::ShaderFileLoader::Get());
    ASSERT_TRUE(sources);
    Pre().SetBuiltinShaderSources(sources);
  }

  // Derived fixtures drop their own objects first.
  void TearDown() override
  {
    ReleaseUiRenderObjects();
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().SetBuiltinShaderSources(nullptr);
    KELog::SetValue("Dev/UiWindowPath", 1.0f);
    render::SetDrawCaptureService(nullptr);
    Assets::Get().RemoveAllSources();
    render::ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
    GLResourceTest::TearDown();
  }

  render::FrameDrawRecording mCapture;
  std::string mRoot;
};

} // namespace ke::ui::test
