// The backend on a real window under a private X server with the CPU Vulkan driver: the
// whole start-up, the surface's answers, a cleared and blitted surface presented and
// grabbed from the window, a resize, and recorded frames replayed onto the surface. Skipped,
// with the reason, when Xvfb, ImageMagick's import, the library or the driver is absent.
#include "Core/Tests/LogCapture.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ke::render {
namespace {

using namespace wgpu;

// Counts the log texts that contain the words, not the occurrences: a text holding them twice
// counts once.
size_t Count(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

bool FileExists(const std::string& path)
{
  // stat succeeds for a folder too, so this tells only that something is at the path.
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

// Brings up the library, X server, SDL and window in that order, and takes them down in reverse.
// The backend is not made here: each test creates its own from Settings() and keeps it in a local,
// with mBackend as a plain pointer to it.
class WindowWebGPUTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
    // A skip returns from SetUp and the test body does not run, but TearDown still does, so
    // TearDown has to cope with a window that was never made.
    if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
    if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
    if (!ke::test::OnPath("Xvfb")) GTEST_SKIP() << "Xvfb not installed: the window test needs it";
    if (!ke::test::OnPath("import")) GTEST_SKIP() << "ImageMagick's import not installed: the window grab needs it";
    // Set before any backend is created, so that the Vulkan loader finds the CPU driver's manifest
    // when it looks for drivers.
    setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    mApi = LoadWebGPULibrary(library);
    ASSERT_TRUE(mApi);
    mX.Start();
    ASSERT_FALSE(mX.display.empty()) << "Xvfb did not start";
    // SDL reads this when its video subsystem starts, so it has to be set before InitSubsystems.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
    mWindow = std::make_unique<SystemWindow>("WebGPU", false, false, TVector2<int>{64, 64});
    ASSERT_TRUE(mWindow->HasWindow()) << platform::GetError();
    // Settings() passes both values to the backend, and Grab() uses the first as the X window id.
    ASSERT_TRUE(mWindow->GetNativeWindowParams(mNative, mDisplay));
  }

  void TearDown() override
  {
    // Textures go first, then the window, then SDL, and the X server last, because the window and
    // SDL still talk to the server while they close. mBackend is only nulled: the test's local
    // owned the backend.
    mTextures.clear();
    mBackend = nullptr;
    mWindow.reset();
    platform::Shutdown();
    mX.StopAll();
  }

  RenderDeviceSettings Settings() const
  {
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    s.nativeWindow = mNative;
    // The X display pointer travels as a 64-bit word beside the window.
    s.nativeWords[1] = uint64_t(reinterpret_cast<uintptr_t>(mDisplay));
    s.sharedContext = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(false));
    return s;
  }

  // Clears a colour texture's level 0 with a render pass.
  void Clear(TextureStorageWebGPU* t, WGPUColor colour)
  {
    WGPURenderPassColorAttachment a;
    a.view = t->AttachmentView(0, 0, 1);
    // The pass draws nothing: the clear on load and the store at the end are its whole effect. It
    // is recorded on the frame's encoder, so the colour reaches the texture only once that
    // encoder's work is submitted.
    a.loadOp = LoadOp::Clear;
    a.storeOp = StoreOp::Store;
    a.clearValue = colour;
    WGPURenderPassDescriptor pass;
    pass.colorAttachmentCount = 1;
    pass.colorAttachments = &a;
    WGPURenderPassEncoder e = mApi->CommandEncoderBeginRenderPass(mBackend->FrameEncoder(), &pass);
    // The pass has to be ended before the frame encoder can record anything else; releasing it
    // only drops the reference.
    mApi->RenderPassEncoderEnd(e);
    mApi->RenderPassEncoderRelease(e);
  }

  // The window's pixels as RGB rows, grabbed by ImageMagick.
  std::vector<uint8_t> Grab(uint32_t& width, uint32_t& height)
  {
    // The process id keeps test processes running at the same time from overwriting each other's
    // grab.
    const std::string file = "/tmp/ke_webgpu_grab_" + std::to_string(getpid()) + ".rgb";
    // import accepts a window id as a decimal number, and mNative carries the id in a
    // pointer-sized value.
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(mNative));
    width = height = 0;
    if (ke::test::RunTool({"import", "-display", mX.display, "-window", id, "-depth", "8", "rgb:" + file}) != 0)
      return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    int w = 0, h = 0;
    SDL_GetWindowSize(static_cast<SDL_Window*>(mWindow->mWindow), &w, &h);
    width = uint32_t(w), height = uint32_t(h);
    // The raw rgb format has no header to give its size, so the length is checked against the
    // window's: 64x64 needs 64 * 64 * 3 = 12288 bytes. On a mismatch the result is empty though
    // width and height are already set, so callers test the vector's size.
    if (bytes.size() != size_t(width) * height * 3) return {};
    return bytes;
  }

  ke::test::LogCapture mLog;
  ke::test::XServerSession mX;
  std::shared_ptr<const WgpuTable> mApi;
  std::unique_ptr<SystemWindow> mWindow;
  void* mNative = nullptr;
  void* mDisplay = nullptr;
  // Not owned, and valid only while the test's own backend local lives.
  BackendWebGPU* mBackend = nullptr;
  // Storages made by the backend; the test empties this list before it destroys the backend.
  std::vector<std::unique_ptr<TextureBase>> mTextures;
};

// Goes through one backend's life in order: no surface yet, a frame without the surface, a drawn
// frame checked pixel by pixel, then the same after a resize.
TEST_F(WindowWebGPUTest, SurfaceStartsPresentsTheFlippedPictureAndFollowsAResize)
{
  {
    BackendWebGPU unconfigured(mApi);
    // Starts from non-zero values, so the zeros expected below show that the query wrote them and
    // did not just leave the struct alone.
    SwapChainInfo info{7, 7, PixelFormat::RGBA8888};
    EXPECT_TRUE(unconfigured.QuerySwapChainInfo(info));
    EXPECT_EQ(info.width, 0u);
    EXPECT_EQ(info.height, 0u);
    EXPECT_EQ(info.format, PixelFormat::Unknown);
  }
  auto owned = CreateBackendWebGPU(Settings(), mApi);
  ASSERT_TRUE(owned) << "the WebGPU backend did not start on the window";
  mBackend = static_cast<BackendWebGPU*>(owned.get());
  EXPECT_EQ(Count(mLog, "WebGPU: surface 64x64 configured (bgra8unorm), translation by the server"), 1u);
  SwapChainInfo info;
  ASSERT_TRUE(mBackend->QuerySwapChainInfo(info));
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.height, 64u);
  EXPECT_EQ(info.format, PixelFormat::BGRA8888);
  EXPECT_TRUE(mBackend->SetSwapInterval(VSyncMode::Adaptive)); // fifo-relaxed is listed here
  EXPECT_EQ(mBackend->Surface().ChoosePresentMode(VSyncMode::Disabled), PresentMode::Immediate);

  // A frame that never used the surface presents nothing, but counts.
  uint64_t serial = 99;
  // The 99 must be overwritten: 0 is the serial reported for a frame that presented nothing.
  EXPECT_TRUE(mBackend->Present(&serial));
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(mBackend->PresentedFrameCount(), 1u);

  ASSERT_TRUE(mBackend->Surface().EnsureTextures());
  TextureStorageWebGPU* surface = mBackend->Surface().ColourTexture();
  ASSERT_TRUE(surface);
  Clear(surface, WGPUColor{0.2, 0.4, 0.6, 1.0});
  // Clear() records straight on the encoder, so the surface is marked by hand; as shown above, a
  // frame that does not use the surface presents nothing.
  mBackend->Surface().MarkUsed();
  // A target whose first 8 texture rows are red, blitted onto the surface's first rows.
  TextureDescription td;
  td.type = TextureType::Texture2D;
  td.format = PixelFormat::RGBA8888;
  td.width = 64;
  td.height = 8;
  td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  mTextures.push_back(mBackend->CreateTextureStorage(td, td.format, nullptr, false, "red"));
  auto* red = static_cast<TextureStorageWebGPU*>(mTextures.back().get());
  ASSERT_TRUE(red);
  Clear(red, WGPUColor{1.0, 0.0, 0.0, 1.0});
  // Both rectangles are 64x8 and neither flip is asked for, so the red lands on texture rows 0 to
  // 7 unscaled. The flip seen in the window comes from Present alone.
  ASSERT_TRUE(mBackend->BlitLevel(red, 0, 0, {0, 0, 64, 8}, surface, 0, 0, {0, 0, 64, 8}, false, false));
  ASSERT_TRUE(mBackend->Present(nullptr));
  mBackend->Poll();

  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgb = Grab(w, h);
  ASSERT_EQ(rgb.size(), size_t(64) * 64 * 3) << "the window grab failed";
  // Captures rgb and w by reference, so after the second grab it reads the new picture with the
  // new row length. At width 64, pixel (32, 10) starts at byte (10 * 64 + 32) * 3 = 2016.
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // The clear colour in 8 bits: 0.2 * 255 = 51, 0.4 * 255 = 102, 0.6 * 255 = 153.
  EXPECT_EQ(at(32, 10), (std::vector<int>{51, 102, 153}));
  EXPECT_EQ(at(32, 50), (std::vector<int>{51, 102, 153}));
  // Texture rows 0 to 7 become window rows 63 to 56, so row 60 is red, while row 55, checked
  // below, is the first one above the band.
  EXPECT_EQ(at(32, 60), (std::vector<int>{255, 0, 0})); // the band is at the bottom: the present flips
  EXPECT_EQ(at(0, 63), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(32, 55), (std::vector<int>{51, 102, 153}));

  // After a resize the next present has the new size.
  SDL_SetWindowSize(static_cast<SDL_Window*>(mWindow->mWindow), 96, 80);
  SDL_PumpEvents();
  // The X server applies the resize asynchronously. This waits up to 50 * 10 ms, about half a
  // second, and goes on regardless; if the size never came, the checks below fail.
  for (int i = 0; i < 50; ++i) {
    int cw = 0, ch = 0;
    SDL_GetWindowSize(static_cast<SDL_Window*>(mWindow->mWindow), &cw, &ch);
    if (cw == 96 && ch == 80) break;
    SDL_Delay(10);
    SDL_PumpEvents();
  }
  ASSERT_TRUE(mBackend->Surface().EnsureTextures());
  // Fetched again after EnsureTextures, since the pointer from before the resize may no longer
  // name the current texture.
  surface = mBackend->Surface().ColourTexture();
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->Description().width, 96u);
  EXPECT_EQ(surface->Description().height, 80u);
  Clear(surface, WGPUColor{0.2, 0.4, 0.6, 1.0});
  mBackend->Surface().MarkUsed();
  ASSERT_TRUE(mBackend->Present(nullptr));
  mBackend->Poll();
  ASSERT_TRUE(mBackend->QuerySwapChainInfo(info));
  EXPECT_EQ(info.width, 96u);
  EXPECT_EQ(info.height, 80u);
  rgb = Grab(w, h);
  ASSERT_EQ(rgb.size(), size_t(96) * 80 * 3);
  // This pixel lies outside the old 64x64 area, so it has the clear colour only if the picture
  // covers the new size.
  EXPECT_EQ(at(90, 75), (std::vector<int>{51, 102, 153}));
  const auto lines = mLog.Lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const ke::test::LogLine& l) { return l.level >= spdlog::level::err; }))
      << "an error line was logged";
  // Released while the backend that made them is still alive.
  mTextures.clear();
  owned.reset();
  mBackend = nullptr;
}

// A recorded frame replayed onto the window's surface every frame, as the studio's frames
// are: a clear and a red triangle in clip space's lower left, which the window shows at its
// lower left (where GL shows it), the clear colour elsewhere.
TEST_F(WindowWebGPUTest, RecordedFramesOnTheSurfaceShowTheWayGLShowsThem)
{
  // The engine's shaders compiled here (SPIR-V modules), not asked of a server.
  RenderDeviceSettings settings = Settings();
  auto service = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
  // Without either way to translate, the pipeline below could not become ready, so the test is
  // skipped and not failed.
  if (!service->GivesSpirv() && !service->TranslatesLocally()) GTEST_SKIP() << "no shader translation here";
  settings.sharedContext = service;
  auto owned = CreateBackendWebGPU(settings, mApi);
  ASSERT_TRUE(owned) << "the WebGPU backend did not start on the window";
  mBackend = static_cast<BackendWebGPU*>(owned.get());
  BackendWebGPU& b = *mBackend;
  // The corners (-1, -1), (0, -1) and (-1, 0) run counter-clockwise with y up. Back faces are
  // culled below, so the triangle also has to keep its facing on the way to the surface, or it
  // vanishes.
  const float triangle[] = {-1, -1, 0, 0, -1, 0, -1, 0, 0};
  BufferDescription bd;
  bd.name = "positions";
  bd.size = sizeof triangle;
  bd.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
  ResourceHandle positions = b.CreateBuffer(bd, triangle, "positions", 0);
  ShaderDescription vs, fs;
  vs.stage = ShaderType::Vertex, vs.source = "in vec3 v_position0;\nvoid main() { gl_Position = vec4(v_position0, 1.0); }\n";
  fs.stage = ShaderType::Fragment,
  fs.source = "out vec4 outColor;\nvoid main() { outColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
  ResourceHandle vertex = b.CreateShader(vs, "vs"), fragment = b.CreateShader(fs, "fs");
  PipelineDescription p;
  p.name = "red";
  p.shaders = {vertex, fragment};
  p.depthTestEnable = 0;
  p.depthWrite = 0;
  p.cullMode = ke::render::CullMode::Back;
  // One stream of three floats, 12 bytes a vertex, matching the 36-byte buffer and the stride set
  // on the draw below.
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle pipeline = b.CreatePipeline(p);
  ASSERT_TRUE(positions.IsValid() && pipeline.IsValid());
  // Translation finishes only as the pipelines are serviced, so each turn services them and looks
  // the storage up again, for about 5 seconds at most. The loop also ends on a failed pipeline;
  // the assertion after it tells failure from success.
  for (int i = 0; i < 5000; ++i) {
    b.ServicePipelines();
    auto* s = static_cast<PipelineStorageWebGPU*>(b.PipelineStorageOf(pipeline));
    if (s && s->state != PipelineState::Translating) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto* made = static_cast<PipelineStorageWebGPU*>(b.PipelineStorageOf(pipeline));
  ASSERT_TRUE(made && made->state == PipelineState::Ready);

  FrameRecorder recorder;
  // Ten frames through the same recorder and backend, so state left over from one frame would show
  // in the next.
  for (uint64_t index = 1; index <= 10; ++index) {
    // Admission comes before BeginFrame. A deferred frame would record nothing useful here, so it
    // counts as a failure.
    ASSERT_TRUE(recorder.AdmitFrame(b.GetFrameAdmission(), index, 1, 1) && !recorder.IsFrameDeferred());
    recorder.SetViewport({0, 0, 64, 64});
    ASSERT_TRUE(recorder.BeginFrame(index, 1, 1));
    FrameRecording& frame = recorder.GetFrameState().mRecording;
    const float clear[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    std::array<std::array<uint8_t, 16>, 1> value{};
    // The clear value is passed as raw bytes: four floats of 4 bytes fill the 16.
    std::memcpy(value[0].data(), clear, 16);
    // A null target with the default target's attachment mask means the window's surface. This is
    // recorded before the draw, so the triangle lands on top of the clear colour.
    ASSERT_TRUE(recorder.ClearTarget(nullptr, 8, value, b.DefaultTargetAttachmentMask()));
    // The next free slot. The vector grows only when it is too short, so a slot may still hold an
    // earlier draw, which is why it is reset before being filled.
    const size_t slot = size_t(frame.mDrawsInUse);
    if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
    RecordedDraw& d = frame.mDraws[slot];
    d.ResetPending();
    d.pipeline = recorder.PassResource(FrameAssetClass::Pipeline, pipeline, 0);
    d.bakeFlag = 1;
    DrawStreamBinding& stream = d.vertexStreams[0];
    stream.ResetState();
    stream.buffer = frame.mAssets.Intern(FrameAssetClass::Buffer, positions, 0);
    stream.stride = 12, stream.attributeCount = 1;
    stream.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    d.streamCount = 1;
    d.ranges.assign(1, {0, 3, 0, 0, 0});
    d.rangeCount = 1;
    d.viewport = {0, 0, 64, 64};
    d.attachmentMask = 8;
    // Both steps are needed: the count claims the slot, and the operation pushed below, through
    // its table index, puts the draw in the frame's order after the clear.
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
    // The order matters: the recording is published to the backend, its results are applied to the
    // recorder, and only then is the surface presented.
    ASSERT_TRUE(recorder.PublishFrame(b));
    ASSERT_TRUE(FrameBuilder::Apply(recorder, b.GetFrameResultSource(), 1, 1));
    ASSERT_TRUE(b.Present(nullptr));
    b.Poll();
  }
  // The count adds up over frames: 10 frames of one draw each. More would mean a draw replayed
  // twice, fewer a frame that lost its draw.
  EXPECT_EQ(b.ReplayStats().drawCalls, 10u) << "one draw a frame";

  uint32_t w = 0, h = 0;
  const std::vector<uint8_t> rgb = Grab(w, h);
  ASSERT_EQ(rgb.size(), size_t(64) * 64 * 3) << "the window grab failed";
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* q = &rgb[(size_t(y) * w + x) * 3];
    return std::vector<int>{q[0], q[1], q[2]};
  };
  // Pixel (2, 61) is at about (-0.92, -0.92) in clip space, inside the triangle. An upside-down
  // picture would make (2, 2) red instead, and a mirrored one (61, 61), so the three checks
  // together fix the orientation.
  EXPECT_EQ(at(2, 61), (std::vector<int>{255, 0, 0})); // lower left, top row first
  EXPECT_EQ(at(2, 2), (std::vector<int>{51, 102, 153}));
  EXPECT_EQ(at(61, 61), (std::vector<int>{51, 102, 153}));
  const auto lines = mLog.Lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                           [](const ke::test::LogLine& l) { return l.level >= spdlog::level::err; }))
      << "an error line was logged";
  // The handles are dropped before the backend that created their resources is destroyed.
  positions.Reset(), vertex.Reset(), fragment.Reset(), pipeline.Reset();
  owned.reset();
  mBackend = nullptr;
}

} // namespace
} // namespace ke::render
