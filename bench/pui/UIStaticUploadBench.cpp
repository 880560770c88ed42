// What a UI costs per frame once it stops changing: a window of 10,000 quads drawn through
// the UI renderer's frame entry on the GL backend, recorded, replayed and waited for, on
// either road (per command through the UI materials, or one UI-window operation). A static
// window is taken over once; its counters after the first frame give the bytes uploaded
// into the object's vertex buffer and the bytes sent through a new mesh snapshot, both
// expected 0. The same window recoloured every frame is the contrast. Both roads are first
// checked to give the same pixels.
#include "PUI/UIMeshObject.h"
#include "PUI/UIRenderer.h"

#include "BenchTypes.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke;
using namespace ke::render;

// Measures the bytes and time a frame takes when a quad window is drawn through UIRenderer, with
// the window either left alone or recoloured. Scene sets up the backend, a private copy of the
// shaders and materials, and one mesh object fed from Window; its frames are recorded, replayed
// and waited for one at a time. The road is picked by a process-wide setting when a Scene is
// created, and PreRender is shared as well, so only one Scene may exist at a time. Before anything
// is timed, both roads are drawn once and their pixels compared.
constexpr uint32_t kGrid = 100; // 100 x 100 quads of 2 x 2 pixels
constexpr uint32_t kSize = 2 * kGrid;


// Keeps the texture next to the arrays because Source builds the draw commands anew on each call
// and needs it every time.
struct Window
{
  std::vector<Vec2f> positions, texCoords;
  std::vector<uint32_t> colors, indices;
  ui::UIMesh mesh;
  uint32_t version = 1;
  std::shared_ptr<Texture> texture;

  explicit Window(std::shared_ptr<Texture> t) : texture(std::move(t))
  {
    for (uint32_t j = 0; j < kGrid; ++j)
      for (uint32_t i = 0; i < kGrid; ++i) {
        // Number of the quad's first vertex, read before its corners are added. The last quad, i =
        // j = 99, gets 39,996 and covers pixels 198 to 200 both ways.
        const uint32_t base = uint32_t(positions.size());
        const float x0 = 2.0f * float(i), y0 = 2.0f * float(j), x1 = x0 + 2.0f, y1 = y0 + 2.0f;
        positions.insert(positions.end(), {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
        texCoords.insert(texCoords.end(), {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
        colors.insert(colors.end(), 4, 0u);
        indices.insert(indices.end(), {base, base + 1, base + 2, base + 2, base + 3, base});
      }
    Recolour(0);
  }
  void Recolour(uint32_t frame)
  {
    for (size_t q = 0; q < colors.size() / 4; ++q) {
      // Wraps at 32 bits, with alpha forced to 255. For q = 0 and frame 2, the first recolouring
      // of a changing window, 2 x 40503 = 81006 gives 0xFF013C6E.
      const uint32_t c = uint32_t(q * 2654435761u + frame * 40503u) | 0xFF000000u;
      for (size_t k = 0; k < 4; ++k) colors[4 * q + k] = c;
    }
  }
  // The draw list's hand-over: the commands are rebuilt with each new set of arrays.
  ui::UIMeshSource Source()
  {
    // Without the clear, each hand-over would add another 10,000 commands to those already there.
    mesh.Clear();
    for (size_t q = 0; q < indices.size() / 6; ++q) mesh.AddDraw(texture, uint32_t(q * 6), 6, 0, 0);
    ui::UIMeshSource s;
    s.positions = positions;
    s.texCoords = texCoords;
    s.colors = colors;
    s.indices = indices;
    // Only the arrays that follow the window's version get a new number; the indices keep 1
    // because they are fixed at construction.
    s.versions = {version, version, version, 1};
    s.mesh = &mesh;
    return s;
  }
};

// Row-vector projection from top-left pixels to clip space: y is flipped by the negative scale,
// and row 3 moves the origin, so (200, 200) lands on (1, -1) and the centre (100, 100) on (0, 0).
TMatrix4<float> PixelProjection()
{
  TMatrix4<float> m;
  m.row[0] = {2.0f / kSize, 0, 0, 0};
  m.row[1] = {0, -2.0f / kSize, 0, 0};
  m.row[3] = {-1, 1, 0, 1};
  return m;
}

class Scene
{
public:
  // Builds the whole scene for one road and draws the warm-up frames. False means that a step
  // failed or that the window was not drawn on the requested road; the destructor cleans up in
  // either case.
  bool Create(bool windowPath)
  {
    EnsureBenchTypes();
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    mBackend = CreateBackendGL(s);
    if (!mBackend) return false;
    mGL = static_cast<BackendGL*>(mBackend.get());
    Pre().ConnectBackend(*mGL);
    if (!Admit()) return false;
    mRoot = (std::filesystem::temp_directory_path() / ("ke_bench_ui_static_" + std::to_string(::getpid())))
              .string() +
            "/";
    std::filesystem::remove_all(mRoot);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mRoot + "Materials");
    std::filesystem::copy(data / "Shaders", mRoot + "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", mRoot + "Materials/UI", std::filesystem::copy_options::recursive);
    if (!Assets::Get().AddSource(mRoot, "App Data", false, false, true, true)) return false;
    ShaderFileLoader::Get().SetIncludeDirectories({FilePath(mRoot + "Shaders")});
    SetDrawCaptureService(&mCapture);
    Pre().InitDrawState();
    // Goes through the shader file loader, so the asset source and the include directories above
    // have to be in place first.
    const auto sources = LoadBuiltinShaderSources(ShaderFileLoader::Get());
    if (!sources) return false;
    Pre().SetBuiltinShaderSources(sources);
    // Set before the first frame is drawn, so the warm-up frames already take the road that is to
    // be measured.
    KELog::SetValue("Dev/UiWindowPath", windowPath ? 1.0f : 0.0f);

    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = kSize;
    d.depth = d.layers = d.levelCount = 1;
    mColour = Pre().CreateTexture(d, PixelFormat::RGBA8888, {}, false, "ui static bench");
    RenderTargetSize size;
    size.width = size.height = kSize;
    size.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers{0};
    mTarget = Pre().CreateRenderTargetFromAttachments(size, {mColour}, "ui static bench", nullptr, &layers);
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    auto texture = std::make_shared<Texture>("white", SamplerParams{}, uint32_t(ResourceUsage::Static),
                                             Image(Vec2ui(2, 2), white, 16, PixelFormat::RGBA8888), true, false);
    if (!Replay()) return false;
    // The target was described before the setup frame was replayed, so its description is fetched
    // again by handle and checked.
    mTarget = Pre().GetRenderTargetInfo(mTarget.handle);
    if (!mTarget.handle.IsValid()) return false;
    mWindow = std::make_unique<Window>(std::move(texture));
    // Ownership passes to the UI object registry; mObject is a plain pointer that stays good until
    // ReleaseUiRenderObjects in the destructor.
    mObject = ui::AddUiRenderObject(std::make_unique<ui::UIMeshObject>());
    mRenderer.meshObjects = {mObject};
    // For a static window this is the only hand-over: Frame(false) does not call Update again, so
    // later frames draw from what the object took here.
    mObject->Update(mWindow->Source());
    // The pipelines are built over the first frames.
    for (int i = 0; i < 16; ++i)
      if (!Frame(false)) return false;
    // Confirms the road from the object's own counters. Sixteen frames have been drawn by now, so
    // a windowSubmissions of exactly 1 describes the last frame, not a running total.
    return windowPath ? mObject->windowSubmissions == 1 : mObject->legacyDraws > 0;
  }
  ~Scene()
  {
    // The renderer's list holds plain pointers, so it is emptied before the registry releases the
    // objects.
    mRenderer.meshObjects.clear();
    ui::ReleaseUiRenderObjects();
    mWindow.reset();
    mColour = ResourceHandle();
    mTarget = RenderTargetInfo();
    if (mGL) {
      // The view stack belongs to the shared PreRender and outlives this scene, so the bench
      // projection is replaced by a blank record.
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().SetBuiltinShaderSources(nullptr);
      Pre().GetRecorder().Reset();
      Pre().Disconnect();
    }
    SetDrawCaptureService(nullptr);
    Assets::Get().RemoveAllSources();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    KELog::SetValue("Dev/UiWindowPath", 1.0f);
    mBackend.reset();
    std::error_code ec;
    if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
  }

  // One frame through the renderer's entry; a changing window is recoloured and taken
  // over first, a static one is left as it is.
  bool Frame(bool change)
  {
    // The new version, the recolouring and the hand-over happen inside the timed frame, so their
    // cost is part of the changing figures.
    if (change) {
      ++mWindow->version;
      mWindow->Recolour(mWindow->version);
      mObject->Update(mWindow->Source());
    }
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    Pre().SetRenderTarget(&mTarget);
    const ClearValue clear[] = {MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
    Pre().ClearTarget(&mTarget, uint64_t(RTAttachmentFlags::Color0), clear);
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().viewStack.back()[0].viewProjPersp = PixelProjection();
    Pre().currentView = 0;
    mRenderer.Render();
    Pre().SetRenderTarget(nullptr);
    // Tells only whether the frame was replayed, not whether the window was drawn; Create checks
    // the drawing through the counters.
    return Replay();
  }
  // An empty result means the read failed, which the pixel comparison treats as a mismatch.
  std::vector<uint8_t> Read()
  {
    TextureBase* t = mGL->TextureStorageOf(mColour);
    std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
    if (!t || !mGL->ReadTexture(t, {0, kSize, 0, kSize, 0, 1}, 0, 1, PixelFormat::RGBA8888, out.data(), out.size()))
      return {};
    return out;
  }
  const ui::UIMeshObject& Object() const { return *mObject; }

private:
  static PreRender& Pre() { return PreRender::Get(); }
  bool Admit()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.AdmitFrame(mGL->GetFrameAdmission(), mFrame, 1, 1)) return false;
    r.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    return r.BeginFrame(mFrame, 1, 1);
  }
  // Closes the open frame, waits until it has been rendered and opens the next under a number one
  // higher. The number moves on only after the wait has succeeded. After false no further frame
  // has begun, and the scene is good only for destruction.
  bool Replay()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(r, mGL->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    if (!mGL->Present(&presented) || !mGL->WaitForFrameRenderingIsComplete(presented, 1000000000ull)) return false;
    ++mFrame;
    return applied && Admit();
  }

  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
  uint64_t mFrame = 0;
  std::string mRoot;
  FrameDrawRecording mCapture;
  ResourceHandle mColour;
  RenderTargetInfo mTarget;
  std::unique_ptr<Window> mWindow;
  ui::UIMeshObject* mObject = nullptr;
  ui::UIRenderer mRenderer;
};

// Both roads draw the static window alike, and it is not blank.
bool SamePixelsOnBothRoads()
{
  // A function-local static, so the comparison runs once per process and its outcome, good or bad,
  // serves all argument pairs.
  static const bool same = [] {
    std::vector<uint8_t> pixels[2];
    for (int road = 0; road < 2; ++road) {
      // Lives inside the loop body, so the first scene is disconnected and destroyed before the
      // second one connects. Neither is recoloured, so both show the colours of frame 0 and can be
      // compared byte for byte.
      Scene scene;
      if (!scene.Create(road == 1) || !scene.Frame(false)) return false;
      pixels[road] = scene.Read();
    }
    size_t lit = 0;
    // Adds up channel bits instead of counting pixels, which is enough for the test against zero.
    // Alpha is left out because the clear alone makes it nonzero.
    for (size_t i = 0; i < pixels[0].size(); i += 4) lit += pixels[0][i] | pixels[0][i + 1] | pixels[0][i + 2];
    return !pixels[0].empty() && pixels[0] == pixels[1] && lit > 0;
  }();
  return same;
}

// Arguments: road (0 per command, 1 window path), whether the window changes every frame.
void BM_UIFrameUploadBytes(benchmark::State& state)
{
  const bool windowPath = state.range(0) == 1;
  const bool change = state.range(1) == 1;
  // Has to come before this function's own Scene, since the comparison creates scenes that use the
  // same shared services.
  if (!SamePixelsOnBothRoads()) {
    state.SkipWithError("no GL context, or the two roads disagree");
    return;
  }
  Scene scene;
  if (!scene.Create(windowPath)) {
    state.SkipWithError("the window did not draw on its road");
    return;
  }
  // Summed over the timed frames only. The first hand-over and the sixteen warm-up frames are over
  // by then, so a one-time upload does not appear in the static figures.
  uint64_t uploaded = 0, snapshotted = 0;
  for (auto _ : state) {
    if (!scene.Frame(change)) {
      state.SkipWithError("a frame failed");
      break;
    }
    uploaded += scene.Object().legacyUploadBytes;
    snapshotted += scene.Object().avoidedDirtyBytes;
  }
  // Kept at 1 or more, so a run that breaks off in its first frame does not divide by zero.
  const double frames = double(std::max<int64_t>(state.iterations(), 1));
  state.SetLabel(std::string(windowPath ? "window path" : "per command") + (change ? ", changing" : ", static"));
  state.counters["quads"] = double(kGrid * kGrid);
  state.counters["upload_bytes_per_frame"] = double(uploaded) / frames;
  state.counters["snapshot_bytes_per_frame"] = double(snapshotted) / frames;
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// The order within each pair must match state.range(0) for the road and state.range(1) for the
// change; the four pairs cover each combination.
BENCHMARK(BM_UIFrameUploadBytes)
  ->ArgNames({"window_path", "changing"})
  ->Args({0, 0})
  ->Args({0, 1})
  ->Args({1, 0})
  ->Args({1, 1})
  ->Unit(benchmark::kMillisecond);

} // namespace
