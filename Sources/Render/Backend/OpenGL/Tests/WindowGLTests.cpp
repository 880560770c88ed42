// The GL backend on a real window: under a private X server, and on the window library's
// offscreen driver. Start-up, the swap interval, a cleared and swapped frame, teardown.
#define GL_GLEXT_PROTOTYPES 1
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/KELog.h"
#include "Core/UI/GLContext.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "ReplayScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <set>
#include <string>

// Mesa unloads its software driver when the window library terminates its EGL display,
// with a driver allocation still held: pinned, the driver keeps its name in the leak
// report, where the suppression file matches it.
static void PinSoftwareDriver()
{
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
}

namespace ke::render {
namespace {

bool Logged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
}

RenderDeviceSettings Settings(void* nativeWindow)
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::GL;
  s.nativeWindow = nativeWindow;
  s.depthBufferMode = DepthBufferMode::DepthAndStencil;
  s.stateCache = 1;
  return s;
}

// Start-up on the window, its answers, the interval, one frame and the teardown.
void ExerciseWindow(SystemWindow& window, void* nativeWindow)
{
  KELog::SetText("Renderer/TypeGL", "");
  std::unique_ptr<BackendBase> backend = CreateBackendGL(Settings(nativeWindow));
  ASSERT_TRUE(backend) << "no GL context for the window";
  auto* gl = static_cast<BackendGL*>(backend.get());
  const LinuxGLContext& ctx = gl->Context();
  EXPECT_NE(ctx.window, nullptr);
  EXPECT_EQ(ctx.display, nullptr);
  EXPECT_EQ(ctx.defaultFramebuffer, 0u);
  int w = 0, h = 0;
  ASSERT_TRUE(window.GetWindowSize(w, h));
  EXPECT_EQ(ctx.width, uint32_t(w));
  EXPECT_EQ(ctx.height, uint32_t(h));

  EXPECT_EQ(KELog::GetText("Renderer/TypeGL"), "Linux GL");
  EXPECT_GT(KELog::GetValue("Renderer/Limits/Max Vertex Attribs", 0), 0.0f);
  EXPECT_GT(KELog::GetValue("Renderer/Limits/Max Texture Unit Count", 0), 0.0f);
  EXPECT_TRUE(gl->IsVersionAtLeast(true, 3, 3));
  EXPECT_EQ(gl->DefaultTargetAttachmentMask(), 12u);

  // A driver may refuse an interval (Xvfb's GLX paces nothing): the answer and the log agree.
  for (VSyncMode mode : {VSyncMode::Disabled, VSyncMode::Adaptive, VSyncMode::Enabled}) {
    ke::test::LogCapture log;
    const bool applied = SetGLSwapInterval(ctx, mode);
    EXPECT_EQ(applied, !Logged(log, "refused")) << int(mode);
  }

  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  SwapLinuxGL(ctx);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  ke::test::LogCapture log;
  backend.reset();
  EXPECT_FALSE(Logged(log, "not removed"));
}

class WindowGLTest : public ::testing::Test
{
protected:
  void SetUp() override { PinSoftwareDriver(); }
  void TearDown() override
  {
    platform::Shutdown();
    mX.StopAll();
  }
  ke::test::XServerSession mX;
};

TEST_F(WindowGLTest, X11WindowContextRendersAndShutsDown)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the X11 window test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SystemWindow window("GL", false, true, {640, 480});
  ASSERT_TRUE(window.HasWindow()) << platform::GetError();
  void* native = nullptr;
  void* display = nullptr;
  ASSERT_TRUE(window.GetNativeWindowParams(native, display));
  ExerciseWindow(window, native);
}

// A recorded frame replayed onto the window and presented shows the pixels of the same
// frame drawn directly.
TEST_F(WindowGLTest, X11WindowPresentsTheReplayedFrame)
{
  if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the X11 window test needs it";
  mX.Start();
  ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SystemWindow window("GL replay", false, true, {64, 64});
  ASSERT_TRUE(window.HasWindow()) << platform::GetError();
  void* native = nullptr;
  void* display = nullptr;
  ASSERT_TRUE(window.GetNativeWindowParams(native, display));
  std::unique_ptr<BackendBase> backend = CreateBackendGL(Settings(native));
  ASSERT_TRUE(backend);
  auto* gl = static_cast<BackendGL*>(backend.get());
  {
    int w = 0, h = 0;
    ASSERT_TRUE(window.GetWindowSize(w, h));
    test::ReplayScene scene(*gl, uint32_t(w), uint32_t(h), true);
    ASSERT_TRUE(scene.Create());
    // Each picture is read from the back buffer just before it is presented: reads of a
    // window's front buffer come back black under Xvfb.
    scene.SetPresent(false);
    ASSERT_TRUE(scene.RunDirectFrame(60));
    const std::vector<uint8_t> reference = scene.Read();
    ASSERT_TRUE(gl->Present(nullptr));
    FrameRecorder recorder;
    ASSERT_TRUE(scene.RunRecordedFrame(recorder, 1, 60));
    const std::vector<uint8_t> replayed = scene.Read();
    ASSERT_TRUE(gl->Present(nullptr));
    EXPECT_TRUE(replayed == reference);
    // Both show triangles over the clear colour, not a blank window.
    std::set<uint32_t> colours;
    for (size_t i = 0; i + 4 <= replayed.size(); i += 4) {
      uint32_t c = 0;
      std::memcpy(&c, &replayed[i], 4);
      colours.insert(c);
    }
    EXPECT_GT(colours.size(), 4u);
    EXPECT_EQ(gl->PresentedFrameCount(), 2u);
  }
  ke::test::LogCapture log;
  backend.reset();
  EXPECT_FALSE(Logged(log, "not removed"));
}

TEST_F(WindowGLTest, OffscreenDriverWindowContextRendersAndShutsDown)
{
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SystemWindow window("GL", false, true, {640, 480});
  ASSERT_TRUE(window.HasWindow()) << platform::GetError();
  // The driver has no native handle: the library's window stands for it.
  ExerciseWindow(window, window.mWindow);
}

// A swap the window library refuses (the context is current on another window) fails the
// present and says why.
TEST_F(WindowGLTest, AFailedSwapFailsThePresent)
{
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SystemWindow window("GL", false, true, {64, 64});
  SystemWindow other("Other", false, true, {64, 64});
  ASSERT_TRUE(window.HasWindow() && other.HasWindow()) << platform::GetError();
  std::unique_ptr<BackendBase> backend = CreateBackendGL(Settings(window.mWindow));
  ASSERT_TRUE(backend);
  auto* gl = static_cast<BackendGL*>(backend.get());
  EXPECT_TRUE(gl->Present(nullptr));
  ASSERT_TRUE(platform::MakeGLContextCurrent(other.mWindow, gl->Context().context));
  {
    ke::test::LogCapture log;
    EXPECT_FALSE(gl->Present(nullptr));
    EXPECT_TRUE(Logged(log, "SwapBuffers failed: "));
  }
  ASSERT_TRUE(platform::MakeGLContextCurrent(window.mWindow, gl->Context().context));
  EXPECT_TRUE(gl->Present(nullptr));
  EXPECT_EQ(gl->PresentedFrameCount(), 3u);
  backend.reset();
}

TEST_F(WindowGLTest, NonGLOrUnknownWindowIsRefused)
{
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  SystemWindow window("Plain", false, false, {640, 480});
  ASSERT_TRUE(window.HasWindow()) << platform::GetError();
  ke::test::LogCapture log;
  EXPECT_EQ(CreateBackendGL(Settings(window.mWindow)), nullptr);
  EXPECT_TRUE(Logged(log, "not created for OpenGL"));
  int unrelated = 0;
  EXPECT_EQ(CreateBackendGL(Settings(&unrelated)), nullptr);
  EXPECT_TRUE(Logged(log, "Failed to initialize OpenGL adapter"));
}

}  // namespace
}  // namespace ke::render
