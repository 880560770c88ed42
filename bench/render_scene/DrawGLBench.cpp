// One draw through the front end on the GL device against one plain GL draw of the same
// mesh and material. A frame is a clear of a 640x360 colour target and N draws of small
// triangles (cell n of an 8x8 grid, each its own mesh) in one flat material: on the front
// end material binding, draw recording, publication and replay; on the peer one vertex
// array bind and one glDrawArrays a draw with the program bound once. Both end a frame with
// a fence and a flush. Run with 0 and 64 draws: the cost of a draw is the difference over
// 64. Before timing the front end must record every draw and the peer's picture must equal
// the front end's byte for byte.
#include "../render_opengl/PlainGLPeer.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::render {
namespace {

constexpr uint32_t kWidth = 640, kHeight = 360;
constexpr uint32_t kCells = 64;
constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};

constexpr const char* kVertex = "in vec3 v_position0;\nvoid main() { gl_Position = vec4(v_position0, 1.0); }\n";
constexpr const char* kFragment =
    "out vec4 fragColor;\nvoid main() { fragColor = vec4(1.0, 0.5, 0.0, 1.0); }\n";

void EnsureTypes()
{
  static std::once_flag once;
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

// Cell n's right triangle over its lower left, inset from the cell's edges.
std::array<float, 9> Cell(uint32_t n)
{
  const float x = -1.0f + 0.25f * float(n % 8), y = -1.0f + 0.25f * float(n / 8);
  return {x + 0.02f, y + 0.02f, 0.5f, x + 0.23f, y + 0.02f, 0.5f, x + 0.02f, y + 0.23f, 0.5f};
}

// The process-wide pre-render on a headless GL backend, with the flat material's assets in
// a folder of their own, the 64 meshes and the colour target.
class FrontEndScene
{
public:
  ~FrontEndScene()
  {
    if (!mGL) return;
    mMeshes.clear();
    mMaterial.reset();
    Pre().SetRenderTarget(nullptr);
    mTarget = RenderTargetInfo();
    mColour = mTargetHandle = ResourceHandle();
    Pre().GetRecorder().Reset();
    Pre().Disconnect();
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    std::filesystem::remove_all(mRoot, ec);
  }

  static PreRender& Pre() { return PreRender::Get(); }
  BackendGL* GL() const { return mGL; }
  const std::string& Error() const { return mError; }

  bool Create()
  {
    EnsureTypes();
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    mBackend = CreateBackendGL(s);
    if (!mBackend) return Fail("no GL context");
    mGL = static_cast<BackendGL*>(mBackend.get());
    Pre().ConnectBackend(*mGL);
    Pre().InitDrawState();
    mRoot = (std::filesystem::temp_directory_path() / ("ke_draw_gl_bench_" + std::to_string(::getpid())))
                .generic_string() +
            "/";
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot);
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), mat = Guid::Generate();
    auto link = [](const Guid& id, const char* type) {
      return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
    };
    if (!Write("Flat.vert", kVertex, vs, KETYPE_ShaderFile) || !Write("Flat.frag", kFragment, fs, KETYPE_ShaderFile) ||
        !Write("Flat.keEffect",
               "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + link(vs, "ShaderFile") +
                   "</val></p><p><key>Fragment</key><val>" + link(fs, "ShaderFile") +
                   "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
               fx, KETYPE_Effect) ||
        !Write("Orange.keMaterial", "<kelvane type=\"Material\"><effect>" + link(fx, "Effect") + "</effect></kelvane>",
               mat, KETYPE_Material))
      return Fail("the material's assets could not be written");
    if (!Assets::Get().AddSource(mRoot, "App Data", false, false, true, true)) return Fail("no asset source");
    mMaterial = GetMaterialAsset(mat);
    if (!mMaterial || !mMaterial->GetEffect()) return Fail("the material does not load");

    const std::vector<VertexStreamLayoutEntry> positions{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec3), 0, 0}};
    for (uint32_t n = 0; n < kCells; ++n) {
      const std::array<float, 9> corners = Cell(n);
      auto mesh = std::make_unique<VertexBuffer>("draw bench triangle");
      if (mesh->AddDataStream(sizeof corners, 12, 0, false, false, positions, "triangle") != 0 ||
          !mesh->UpdateStreamRaw(0, 0, corners.data(), sizeof corners, true))
        return Fail("a mesh could not be built");
      mesh->UpdateVertexCount();
      mMeshes.push_back(std::move(mesh));
    }

    if (!Admit()) return Fail("the first frame was not admitted");
    TextureDescription t;
    t.type = TextureType::Texture2D;
    t.format = PixelFormat::RGBA8888;
    t.width = kWidth, t.height = kHeight, t.depth = 1, t.layers = 1, t.levelCount = 1;
    mColour = Pre().CreateTexture(t, t.format, {}, false, "draw bench colour");
    RenderTargetDescription d;
    d.width = kWidth, d.height = kHeight;
    d.attachments = {{uint64_t(RTAttachmentFlags::Color0), PixelFormat::RGBA8888, 0, 0}};
    mTargetHandle = Pre().CreateRenderTarget(d, {mColour}, "draw bench");
    if (!EndFrame()) return Fail("the creation frame did not replay");
    mTarget = Pre().GetRenderTargetInfo(mTargetHandle);
    if (!mTarget.handle.IsValid()) return Fail("no render target");
    // The effect's shaders and pipeline are made over the first frames: until then a draw
    // records nothing.
    for (int i = 0; i < 200; ++i) {
      if (!Frame(kCells)) return Fail("a warm-up frame failed");
      if (mLastRecorded == kCells) break;
    }
    if (mLastRecorded != kCells) return Fail("not every draw recorded");
    return true;
  }

  // One frame: the clear and `draws` draws of the material, published, replayed, presented.
  bool Frame(uint32_t draws)
  {
    if (!Admit()) return false;
    Pre().SetViewport({0, 0, int32_t(kWidth), int32_t(kHeight)});
    Pre().SetRenderTarget(&mTarget);
    const ClearValue clear[] = {MakeColorClearValue(kClear[0], kClear[1], kClear[2], kClear[3])};
    if (!Pre().ClearTarget(&mTarget, uint64_t(RTAttachmentFlags::Color0), clear)) return false;
    uint32_t recorded = 0;
    for (uint32_t n = 0; n < draws; ++n)
      recorded += Pre().DrawVertexBuffer(*mMeshes[n], mMaterial.get(), mIdentity) ? 1 : 0;
    mLastRecorded = recorded;
    Pre().SetRenderTarget(nullptr);
    return EndFrame();
  }

  std::vector<uint8_t> Read()
  {
    mGL->Finish();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    const TextureRegion all = {0, kWidth, 0, kHeight, 0, 1};
    if (!mGL->ReadTexture(mGL->TextureStorageOf(mColour), all, 0, 1, PixelFormat::RGBA8888, pixels.data(),
                          pixels.size()))
      pixels.clear();
    return pixels;
  }
  uint32_t LastRecorded() const { return mLastRecorded; }

private:
  bool Fail(const char* why)
  {
    mError = why;
    return false;
  }
  bool Write(const std::string& name, const std::string& bytes, const Guid& id, uint16_t type) const
  {
    if (!FileStream::WriteFile(FilePath(mRoot + name), bytes)) return false;
    AssetSidecar sidecar;
    sidecar.mId = id;
    sidecar.mFile = name;
    sidecar.mType = type;
    return sidecar.WriteFile(mRoot + name + ".qva", false, false);
  }
  bool Admit()
  {
    FrameRecorder& r = Pre().GetRecorder();
    ++mFrame;
    if (!r.AdmitFrame(mGL->GetFrameAdmission(), mFrame, 1, 1)) return false;
    if (r.IsFrameDeferred()) {
      // Every ticket in flight: wait for the GPU as a paced loop would, and ask again.
      mGL->Finish();
      mGL->Poll();
      if (!r.AdmitFrame(mGL->GetFrameAdmission(), mFrame, 1, 1) || r.IsFrameDeferred()) return false;
    }
    r.SetViewport({0, 0, int32_t(kWidth), int32_t(kHeight)});
    return r.BeginFrame(mFrame, 1, 1);
  }
  bool EndFrame()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(r, mGL->GetFrameResultSource(), 1, 1);
    return mGL->Present(nullptr) && applied && mGL->FrameStats().replayFailures == 0;
  }

  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
  std::string mRoot, mError;
  std::shared_ptr<Material> mMaterial;
  std::vector<std::unique_ptr<VertexBuffer>> mMeshes;
  ResourceHandle mColour, mTargetHandle;
  RenderTargetInfo mTarget;
  TMatrix4<float> mIdentity;
  uint64_t mFrame = 0;
  uint32_t mLastRecorded = 0;
};

void BM_DrawFrontEndGL(benchmark::State& state)
{
  const auto draws = uint32_t(state.range(0));
  FrontEndScene scene;
  if (!scene.Create()) {
    state.SkipWithError(scene.Error().c_str());
    return;
  }
  const bool first = scene.Frame(draws);
  const std::vector<uint8_t> before = scene.Read();
  if (!first || before.empty() || scene.LastRecorded() != draws) {
    state.SkipWithError("the measured frame failed");
    return;
  }
  bool ok = true;
  for (auto _ : state) ok = scene.Frame(draws) && ok;
  if (!ok) state.SkipWithError("a frame failed");
  else if (scene.LastRecorded() != draws || scene.Read() != before) state.SkipWithError("the front end's picture changed");
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawFrontEndGL)->Arg(0)->Arg(kCells)->ArgName("draws")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DrawPlainGL(benchmark::State& state)
{
  const auto draws = uint32_t(state.range(0));
  // The front end draws the reference picture, then only plain GL runs in its context.
  FrontEndScene scene;
  if (!scene.Create() || !scene.Frame(draws)) {
    state.SkipWithError(scene.Error().empty() ? "the reference frame failed" : scene.Error().c_str());
    return;
  }
  const std::vector<uint8_t> reference = scene.Read();
  {
    bench::PlainGLPeer peer;
    if (!peer.Create(kWidth, kHeight, kVertex, kFragment)) {
      state.SkipWithError(peer.Error().c_str());
      return;
    }
    for (uint32_t n = 0; n < kCells; ++n) {
      const std::array<float, 9> corners = Cell(n);
      peer.AddMesh(corners.data(), corners.size());
    }
    auto frame = [&] {
      peer.BeginFrame(kClear);
      for (uint32_t n = 0; n < draws; ++n) peer.Draw(n, 0, 3);
      peer.EndFrame();
    };
    frame();
    if (peer.Read() != reference) {
      state.SkipWithError("the peer's picture differs from the front end's");
      return;
    }
    for (auto _ : state) frame();
    if (peer.Read() != reference) state.SkipWithError("the peer's picture changed");
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  // The backend's state cache no longer knows the context: restore it before tear-down.
  scene.GL()->StateCache().ApplyAll();
}
BENCHMARK(BM_DrawPlainGL)->Arg(0)->Arg(kCells)->ArgName("draws")->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ke::render
