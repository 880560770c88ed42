// The studio's render objects against the real pre-render recording into the recording
// fakes, with the built-in shaders and studio materials read from a copy of Data.
#pragma once

#include "Studio/Render/SceneRendering.h"

#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ke::studio::test {

// Swaps the shared PreRender singleton from the base fixture's backend to a scripted GPU for the
// length of each test, then puts it back. SetUp fills the source folder before scanning it, and a
// test then drives the rendering member and reads the outcome through Ops().
class StudioRenderingTest : public render::test::ResourceAssetTest {
protected:
  // Leaves a frame begun on a 64 x 64 colour target as the scene target.
  void SetUp() override
  {
    ResourceAssetTest::SetUp();
    namespace fs = std::filesystem;
    const fs::path data = fs::path(KE_SOURCE_ROOT) / "Data";
    fs::copy(data / "Shaders", fs::path(Src()) / "Shaders", fs::copy_options::recursive);
    // Copies the contents of Studio, not the folder itself, so Data/Materials/Studio/X lands at
    // Materials/X.
    fs::copy(data / "Materials" / "Studio", fs::path(Src()) / "Materials", fs::copy_options::recursive);
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(Src() + "Shaders")});
    // The scan has to follow the copies, or it would not find these files.
    ASSERT_NE(Scan(), nullptr);

    render::PreRender& pre = render::PreRender::Get();
    pre.GetRecorder().Reset();
    pre.Disconnect();
    pre.Connect(&gpu, &gpu, 12, true);
    ASSERT_TRUE(render::test::BeginTestFrame(pre.GetRecorder(), gpu));
    target.handle = render::test::FakeHandleTable::Issue(gpu.mTable);
    target.width = 64;
    target.height = 64;
    target.attachmentMask = uint64_t(render::RTAttachmentFlags::Color0);
    target.attachmentInfos = {render::test::ColorAttachment()};
    // The singleton keeps a raw pointer to this fixture's member, so TearDown must clear it before
    // the fixture is destroyed.
    pre.scenePassState.sceneTarget = &target;
    pre.currentView = 0;
  }
  void TearDown() override
  {
    rendering.Deinit();
    render::SetSceneDrawPath(nullptr);
    render::PreRender& pre = render::PreRender::Get();
    pre.scenePassState = render::ScenePassState{};
    pre.frameNumber = 0;
    pre.drawsSuppressed = false;
    pre.GetRecorder().Reset();
    // Resources are released while the scripted GPU that served them is still connected.
    pre.ReleaseResources();
    pre.Disconnect();
    // The base TearDown runs with its own backend connected again.
    pre.ConnectBackend(*mBackend);
    ResourceAssetTest::TearDown();
  }
  const std::vector<render::RecordedOperation>& Ops() const
  {
    return render::PreRender::Get().GetRecorder().GetFrameState().mRecording.mOperations;
  }

  render::test::ScriptedGpu gpu;
  render::RenderTargetInfo target;
  SceneRendering rendering;
  std::unique_ptr<CommandLine> mOptions;
};

} // namespace ke::studio::test
