// The procedural sky bake on GL (llvmpipe under EGL surfaceless here): milliseconds per
// band of SkyRenderPass::BakeBands (six faces, one band each, recorded, replayed and
// waited for) against the floor, a plain pass that draws one fullscreen triangle per face
// with the same material into the same faces at the same size, beside the cost model's
// estimate. The two cubes are read back and compared before anything is timed.
#define GL_GLEXT_PROTOTYPES 1
#include "PairTiming.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/Image/Image.h"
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
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/SkyRenderPass.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace {

using namespace ke;
using namespace ke::render;

// Passes the untransformed position on as the direction, so the pixels of a face interpolate
// between world-space corners. cubeFaceView carries view and projection together.
const char* kBakeVertex = R"(
in vec3 v_position0;
uniform mat4 cubeFaceView;
out vec3 direction;
void main() { direction = v_position0; gl_Position = cubeFaceView * vec4(v_position0, 1.0); }
)";
// The colour encodes the direction, (1, 0, 0) giving red 1 and green and blue 0.5, so a swapped or
// mirrored face shows up when the cubes are compared.
const char* kBakeFragment = R"(
in vec3 direction;
out vec4 outColor;
void main()
{
  // A few octaves of work per pixel, so the draw is not only the raster cost.
  vec3 d = normalize(direction);
  float v = 0.0;
  for (int i = 1; i <= 8; ++i) v += sin(d.x * float(i) * 3.1) * cos(d.y * float(i) * 2.3) / float(i);
  outColor = vec4(d * 0.5 + 0.5, 0.5 + 0.25 * v);
}
)";

void EnsureTypes() { scenebench::EnsureSceneTypes(); }

std::string Link(const Guid& id, const char* type) { return "<id>" + id.ToString() + "</id><type>" + type + "</type>"; }

// Stores an asset and, beside it, the sidecar that gives it its id and type; other assets refer to
// it by that id. The name is appended directly to root, which must therefore end in a slash.
void Write(const std::string& root, const std::string& name, const std::string& bytes, const Guid& id, uint16_t type)
{
  if (!FileStream::WriteFile(FilePath(root + name), bytes)) throw std::runtime_error("write " + name);
  AssetSidecar sidecar;
  sidecar.mId = id;
  sidecar.mFile = name;
  sidecar.mType = type;
  if (!sidecar.WriteFile(root + name + ".qva", false, false)) throw std::runtime_error("sidecar " + name);
}

// Keeps one frame open for recording: the constructor admits the first, and each successful Replay
// finishes the current one and admits the next. Callers just record between calls to Replay.
class GLSession
{
public:
  GLSession()
  {
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    backend = CreateBackendGL(s);
    // Without a backend gl stays null, which is how the benchmark learns that there is no context
    // to run on.
    if (!backend) return;
    gl = static_cast<BackendGL*>(backend.get());
    PreRender::Get().ConnectBackend(*gl);
    PreRender::Get().InitDrawState();
    Admit();
  }
  ~GLSession()
  {
    if (!gl) return;
    // Drops what the still open frame has recorded, then disconnects. The backend member is
    // destroyed only after this body, so it is still alive here.
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().Disconnect();
  }
  bool Admit()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.AdmitFrame(gl->GetFrameAdmission(), frame, 1, 1)) return false;
    r.SetViewport({0, 0, 16, 16});
    return r.BeginFrame(frame, 1, 1);
  }
  // Publishes the recorded frame, applies its results, presents it and waits for the presented
  // frame to complete. Because of that wait, a time taken around Replay includes the rendering and
  // not only the recording.
  bool Replay()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.PublishFrame(*gl)) return false;
    const bool applied = FrameBuilder::Apply(r, gl->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    gl->Present(&presented);
    gl->WaitForFrameRenderingIsComplete(presented, 10000000000ull);
    ++frame;
    // The number has already moved on, so the next frame is admitted under a new one. If applying
    // failed, Admit is not called and no frame is open.
    return applied && Admit();
  }
  std::vector<uint8_t> ReadCube(const ResourceHandle& cube, uint32_t res)
  {
    // Four bytes a pixel and six faces: a resolution of 128 needs 128 * 128 * 4 * 6 = 393,216
    // bytes.
    std::vector<uint8_t> out(size_t(res) * res * 4 * 6);
    gl->ReadTexture(gl->TextureStorageOf(cube), {0, res, 0, res, 0, 6}, 0, 1, PixelFormat::RGBA8888, out.data(),
                    out.size());
    return out;
  }
  std::unique_ptr<BackendBase> backend;
  // Points into backend, which owns the object.
  BackendGL* gl = nullptr;
  uint64_t frame = 0;
};

// Faces in GL's cube map order: +X, -X, +Y, -Y, +Z, -Z.
const float kLook[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
// The up vector is -Y except on the two Y faces, where it would be parallel to the view direction;
// those use +Z and -Z.
const float kUp[6][3] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};

TMatrix4<float> FaceView(int face)
{
  return TMatrix4<float>::LookAt({0, 0, 0}, {kLook[face][0], kLook[face][1], kLook[face][2]},
                                 {kUp[face][0], kUp[face][1], kUp[face][2]});
}

// The bake's projection: 90 degrees, aspect 1, near 0.1, far 10.
TMatrix4<float> FaceProjection()
{
  TMatrix4<float> p;
  // From near 0.1 and far 10: -(10 + 0.1) / (10 - 0.1) = -1.020202, and below, -2 * 10 * 0.1 / 9.9
  // = -0.2020202. The -1 between them makes w the distance in front of the eye, so a point at view
  // z = -1 gets w = 1.
  p(2, 2) = -1.020202f;
  p(2, 3) = -1.0f;
  p(3, 2) = -0.2020202f;
  p(3, 3) = 0.0f;
  return p;
}

// One fullscreen triangle per face: its corners on the face's plane, so the bake
// material interpolates the same directions the sky cube's faces give.
void FaceTriangle(int face, VertexBuffer& vb)
{
  // The inverse view takes points from the face's view space back to world space.
  const TMatrix4<float> inv = FaceView(face).GetInverted();
  float points[3][3];
  // A triangle twice the size of the clip square: its long edge passes through (1, 1), so it
  // covers -1 to 1 on both axes without a diagonal seam.
  const float clip[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
  for (int i = 0; i < 3; ++i) {
    // A view-space point at depth 1 through the clip corner (focal length 1), to world.
    const float v[4] = {clip[i][0], clip[i][1], -1.0f, 1.0f};
    // Row vector times matrix; the last term has no factor because v[3] is 1.
    for (int c = 0; c < 3; ++c) points[i][c] = v[0] * inv(0, c) + v[1] * inv(1, c) + v[2] * inv(2, c) + inv(3, c);
  }
  const std::vector<VertexStreamLayoutEntry> layout{
      {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec3), 0, 0}};
  // One position stream with a stride of 12 bytes, three floats; the three corners below make 36
  // bytes.
  vb.AddDataStream(0, 12, 0, false, false, layout, nullptr);
  vb.UpdateStreamRaw(0, 0, points, sizeof(points), true);
}

void BM_SkyBakeBandsVsPlainFacePass(benchmark::State& state)
{
  EnsureTypes();
  const uint32_t res = uint32_t(state.range(0));
  GLSession gl;
  if (!gl.gl) {
    state.SkipWithError("no GL context");
    return;
  }
  const auto base = std::filesystem::temp_directory_path() / ("ke_sky_bench_" + std::to_string(::getpid()));
  // Both sizes run in one process and so share this path; what an earlier run left must go before
  // new files are written.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  const std::string root = base.generic_string() + "/";
  // New ids on each entry, so links cannot resolve to assets of an earlier run.
  const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), mat = Guid::Generate(),
             sky = Guid::Generate();
  Write(root, "Bake.vert", kBakeVertex, vs, KETYPE_ShaderFile);
  Write(root, "Bake.frag", kBakeFragment, fs, KETYPE_ShaderFile);
  Write(root, "Bake.keEffect",
        "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
            "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") +
            "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
        fx, KETYPE_Effect);
  // "uVsBake" declared: banded, RGBA8888 cubes.
  Write(root, "Bake.keMaterial",
        "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") +
            "</effect><uniforms><p><key>uVsBake</key><val type=\"Vec4f\"><x>0</x><y>0</y><z>0</z><w>0</w></val></p>"
            "</uniforms></kelvane>",
        mat, KETYPE_Material);
  Write(root, "Sky.keSkyAsset",
        "<kelvane type=\"SkyAsset\"><material>" + Link(mat, "Material") + "</material><proceduralMaterial>" +
            Link(mat, "Material") + "</proceduralMaterial></kelvane>",
        sky, KETYPE_SkyAsset);
  // Added once the files are complete: the sky links to the material, the material to the effect,
  // and the effect to both shaders.
  Assets::Get().AddSource(root, "App Data", false, false, true, true);
  {
    // This scope ends before the sources are removed and the GL session closes, so the pass,
    // targets and vertex buffers are gone by then.
    scene::SkyRenderPass pass;
    pass.SetAsset(Assets::Get().FindAssetById(sky));
    pass.proceduralMaterial = GetMaterialAsset(mat);
    // Both targets come from the same call at the same resolution, so the cubes can be compared
    // byte for byte.
    scene::SkyBakeTarget ours, floor;
    if (!pass.EnsureBakeTarget(ours, res, "bench ours") || !pass.EnsureBakeTarget(floor, res, "bench floor"))
      throw std::runtime_error("sky bench: targets");
    std::vector<std::unique_ptr<VertexBuffer>> triangles;
    for (int f = 0; f < 6; ++f) {
      triangles.push_back(std::make_unique<VertexBuffer>("face"));
      FaceTriangle(f, *triangles.back());
    }
    gl.Replay();
    for (auto& f : ours.faces) f = PreRender::Get().GetRenderTargetInfo(f.handle);
    for (auto& f : floor.faces) f = PreRender::Get().GetRenderTargetInfo(f.handle);
    pass.StartBake(ours, {0, 1, 0}, {}, 1000.0f, 0.0);
    // The floor: draws the six triangles into the floor cube and returns whether all six draws
    // were recorded.
    auto plain = [&] {
      bool ok = true;
      pass.SetBakeUniforms(*pass.proceduralMaterial, {0, 1, 0}, {}, 1.0f);
      for (int f = 0; f < 6; ++f) {
        PreRender::Get().SetRenderTarget(&floor.faces[f]);
        Viewport vp;
        vp.width = vp.height = int32_t(res);
        // The frame was opened with a 16 by 16 viewport, so each face needs its full size set
        // here.
        PreRender::Get().SetViewport(vp);
        const TMatrix4<float> vp4 = FaceView(f) * FaceProjection();
        // Has to overwrite the entry: a plain insert would keep the matrix of face 0 for the other
        // five.
        pass.proceduralMaterial->overrides.insert_or_assign(
            "cubeFaceView", MaterialProperty::FromFloats(MaterialProperty::Mat4, &vp4(0, 0), 16));
        // &= still makes the call after an earlier face has failed, so all six are attempted.
        ok &= PreRender::Get().DrawVertexBuffer(*triangles[f], pass.proceduralMaterial.get(), TMatrix4<float>());
      }
      PreRender::Get().SetRenderTarget(nullptr);
      return ok;
    };
    // Warm-up until both record (pipelines are built asynchronously), then compare.
    bool recorded = false;
    for (int i = 0; i < 100 && !recorded; ++i) {
      recorded = pass.BakeBands(ours, 1.0f, 0, 6);
      // plain() stands first so that it runs even when the bake has not recorded; the other way
      // round, && would skip it.
      recorded = plain() && recorded;
      gl.Replay();
    }
    if (!recorded) throw std::runtime_error("sky bench: the bake never recorded");
    // One more complete frame of both, so the comparison reads cubes from a frame after warm-up
    // succeeded.
    pass.BakeBands(ours, 1.0f, 0, 6);
    plain();
    gl.Replay();
    const std::vector<uint8_t> a = gl.ReadCube(ours.cube, res), b = gl.ReadCube(floor.cube, res);
    // Two cubes that were never drawn would also match, so an all-zero result is ruled out first.
    if (std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; }))
      throw std::runtime_error("sky bench: the bake wrote nothing");
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    // Allows a difference of 2 out of 255 per channel, as the two sides may round differently.
    if (worst > 2) throw std::runtime_error("sky bench: the two cubes differ by " + std::to_string(worst));
    state.counters["max_diff"] = worst;
    // Average over six faces: the estimate for face 0 stands for the four side faces, while the +Y
    // and -Y faces are estimated separately.
    state.counters["model_ms_per_face"] =
        (scene::SkyRenderPass::EstimateFaceCost(0, res, {}) * 4 + scene::SkyRenderPass::EstimateFaceCost(2, res, {}) +
         scene::SkyRenderPass::EstimateFaceCost(3, res, {})) /
        6.0f;
    state.counters["res"] = res;

    using Clock = std::chrono::steady_clock;
    double oursNs = 0, floorNs = 0;
    for (auto _ : state) {
      auto t0 = Clock::now();
      pass.BakeBands(ours, 1.0f, 0, 6);
      // Each side replays its own frame, so neither waits for the other's rendering within its
      // time.
      gl.Replay();
      auto t1 = Clock::now();
      plain();
      gl.Replay();
      auto t2 = Clock::now();
      oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      floorNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    // 120,000,000 ns over 10 iterations is 120 ms, then 20 ms per face, then 2 ms per iteration.
    state.counters["ours_ms_per_band"] = oursNs / 1e6 / 6.0 / double(state.iterations());
    state.counters["floor_ms_per_face"] = floorNs / 1e6 / 6.0 / double(state.iterations());
    state.counters["ratio"] = oursNs / floorNs;
    pass.ReleaseBakeTarget(ours);
    pass.ReleaseBakeTarget(floor);
    pass.Release();
  }
  Assets::Get().RemoveAllSources();
  std::error_code ec;
  // With an error code the call reports failure without throwing, so a folder that cannot be
  // deleted does not end the benchmark.
  std::filesystem::remove_all(base, ec);
}
BENCHMARK(BM_SkyBakeBandsVsPlainFacePass)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond);

} // namespace
