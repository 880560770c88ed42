// A frame of 10,000 static meshes of 8 materials on GL (llvmpipe under EGL surfaceless
// here): RenderScene once its static batches have settled (cull through the mesh index,
// batch validation, sort, about a hundred batch draws) against the same meshes drawn one
// by one through the pre-render in material order, each with its own vertex buffer and
// world matrix. Each side's recording and its whole frame (recording, replay on GL and
// the wait for it) are timed in turn; both images are read back and compared first.
#define GL_GLEXT_PROTOTYPES 1
#include "PairTiming.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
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
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Transform.h"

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
using namespace ke::scene;

// One mesh per pixel of a 100 x 100 target; quad edges on pixel borders, so the CPU
// world transform of the batches and the GPU one of single draws cover the same pixels.
constexpr uint32_t kSide = 100;
// The mesh colour is built from the three low bits of the material index, so eight is the largest
// count that keeps every colour distinct. Index 8 would come out black, like index 0.
constexpr uint32_t kMaterials = 8;

// The colour comes from the vertices and not from the material, so the eight materials change how
// draws are grouped but not what the image should show.
const char* kVertex = R"(
in vec3 v_position0;
in vec4 v_color0;
uniform mat4 h_modelViewProjPersp;
out vec4 colour;
void main() { colour = v_color0; gl_Position = h_modelViewProjPersp * vec4(v_position0, 1.0); }
)";
const char* kFragment = R"(
in vec4 colour;
out vec4 outColor;
void main() { outColor = colour; }
)";

void EnsureTypes() { scenebench::EnsureSceneTypes(); }

// Builds the id and type elements by which the effect file names its shaders and the material
// files name the effect.
std::string Link(const Guid& id, const char* type) { return "<id>" + id.ToString() + "</id><type>" + type + "</type>"; }

// Writes an asset and then its sidecar, which ties the file to an id chosen by the caller. That
// lets other files link to the id before anything is loaded. Root and name are simply joined, so
// root must end in a slash: "Mesh.vert" gets the sidecar "Mesh.vert.qva".
void Write(const std::string& root, const std::string& name, const std::string& bytes, const Guid& id, uint16_t type)
{
  if (!FileStream::WriteFile(FilePath(root + name), bytes)) throw std::runtime_error("write " + name);
  AssetSidecar sidecar;
  sidecar.mId = id;
  sidecar.mFile = name;
  sidecar.mType = type;
  if (!sidecar.WriteFile(root + name + ".qva", false, false)) throw std::runtime_error("sidecar " + name);
}

// Owns the GL backend and keeps one recorder frame open between calls. The constructor admits the
// first frame, and each successful Replay closes the current one and admits the next, so callers
// can record at once.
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
    if (!backend) return;
    gl = static_cast<BackendGL*>(backend.get());
    PreRender::Get().ConnectBackend(*gl);
    PreRender::Get().InitDrawState();
    Admit();
  }
  ~GLSession()
  {
    // Without a backend nothing was connected, so there is nothing to undo. Otherwise the recorder
    // still holds an open frame, which is dropped before disconnecting. The backend itself is
    // destroyed after this body, when its member goes.
    if (!gl) return;
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().Disconnect();
  }
  bool Admit()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.AdmitFrame(gl->GetFrameAdmission(), frame, 1, 1)) return false;
    r.SetViewport({0, 0, int32_t(kSide), int32_t(kSide)});
    return r.BeginFrame(frame, 1, 1);
  }
  // Publishes the recorded frame, applies it on GL, presents it and waits for it to finish, so a
  // timing around this call includes the rendering. True means the replay had no failures and the
  // next frame is already open for recording. After false, the caller can't count on an open
  // frame.
  bool Replay()
  {
    FrameRecorder& r = PreRender::Get().GetRecorder();
    if (!r.PublishFrame(*gl)) return false;
    const bool applied = FrameBuilder::Apply(r, gl->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    gl->Present(&presented);
    gl->WaitForFrameRenderingIsComplete(presented, 10000000000ull);
    ++frame;
    return applied && gl->FrameStats().replayFailures == 0 && Admit();
  }
  std::unique_ptr<BackendBase> backend;
  // Non-owning view of the backend above. It stays null when creation failed, which is how the
  // benchmark detects a machine without GL.
  BackendGL* gl = nullptr;
  uint64_t frame = 0;
};

// Holds the asset files, the scene and the render target that both sides draw into, so their
// images can be compared byte for byte.
struct Fixture
{
  std::string root;
  std::unique_ptr<Scene> scene;
  std::vector<std::shared_ptr<Material>> materials;
  std::vector<std::shared_ptr<Mesh>> meshes; // in material order: the peer's draw order
  ResourceHandle colour;
  RenderTargetInfo target;

  ~Fixture()
  {
    // The fixture's own mesh references go first, then the objects, then the scene, and only then
    // the asset source and the files behind it.
    meshes.clear();
    if (scene) {
      scene->ForceDestroyAllObjects();
      scene.reset();
    }
    Assets::Get().RemoveAllSources();
    // The error code overload keeps a failed removal from throwing out of the destructor. An empty
    // root means Build never chose a directory.
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  void Build(GLSession& gl)
  {
    // The process id keeps benchmarks running at the same time out of each other's directory.
    // Leftovers from an earlier process with the same id are removed next.
    const auto base = std::filesystem::temp_directory_path() / ("ke_scene_frame_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    root = base.generic_string() + "/";
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate();
    Write(root, "Mesh.vert", kVertex, vs, KETYPE_ShaderFile);
    Write(root, "Mesh.frag", kFragment, fs, KETYPE_ShaderFile);
    Write(root, "Mesh.keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") +
              "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
          fx, KETYPE_Effect);
    std::vector<Guid> ids;
    for (uint32_t m = 0; m < kMaterials; ++m) {
      ids.push_back(Guid::Generate());
      Write(root, "Mesh" + std::to_string(m) + ".keMaterial",
            "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") + "</effect></kelvane>", ids.back(),
            KETYPE_Material);
    }
    if (!Assets::Get().AddSource(root, "App Data", false, false, true, true)) throw std::runtime_error("source");

    scene = std::make_unique<Scene>("ClientScene", nullptr, nullptr, false, nullptr);
    // Clip space is 2 wide, so one of 100 pixels is 0.02. Column 0 starts at -1.0 and column 99 at
    // 0.98, which puts its right edge at 1.0.
    const float px = 2.0f / float(kSide);
    std::vector<std::vector<std::shared_ptr<Mesh>>> byMaterial(kMaterials);
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        // 7 and 8 share no factor, so any eight neighbours in a row use all eight materials. For
        // example, x=2, y=1 gives 17 % 8 = 1. Meshes are thus created with materials interleaved,
        // about 1,250 of each.
        const uint32_t m = (x * 7 + y * 3) % kMaterials;
        auto object = scene->CreateObject(nullptr, "m");
        auto mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
        mesh->mMaterial = AssetLink(Assets::Get().FindAssetById(ids[m]));
        // One bit per channel: material 5 is binary 101, so red and blue are 1 and green is 0.
        // Channels of exactly 0 or 1 leave no rounding to differ between the two sides.
        const Colorf c{float(m & 1), float((m >> 1) & 1), float((m >> 2) & 1), 1.0f};
        for (auto [qx, qy] : {std::pair{0.0f, 0.0f}, {px, 0.0f}, {px, px}, {0.0f, px}})
          mesh->mGeometry.AddVertex({qx, qy, 0.0f}, c);
        mesh->mGeometry.AddIndex(0, 1, 2);
        mesh->mGeometry.AddIndex(0, 2, 3);
        mesh->MarkGeometryChanged();
        object->GetTransform()->SetWorldPosition({-1.0f + float(x) * px, -1.0f + float(y) * px, 0.0f});
        if (!scene->OnMeshAdded(mesh)) throw std::runtime_error("mesh not added");
        byMaterial[m].push_back(mesh);
      }
    }
    // Flattens the groups into the peer's draw order, all of material 0 first, then 1, and so on.
    // The quads don't overlap, so this order can't change the image.
    for (uint32_t m = 0; m < kMaterials; ++m) {
      materials.push_back(byMaterial[m].front()->GetMaterial());
      if (!materials.back()) throw std::runtime_error("material not loaded");
      meshes.insert(meshes.end(), byMaterial[m].begin(), byMaterial[m].end());
    }

    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = kSide;
    d.depth = 1;
    d.layers = 1;
    d.levelCount = 1;
    colour = PreRender::Get().CreateTexture(d, PixelFormat::RGBA8888, {}, false, "frame colour");
    RenderTargetSize size;
    size.width = size.height = kSide;
    size.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers{0};
    target = PreRender::Get().CreateRenderTargetFromAttachments(size, {colour}, "frame target", nullptr, &layers);
    // The texture and target have only been recorded so far. Replaying the frame lets the backend
    // carry that out, and the target's info is then fetched again by handle for Begin to use.
    if (!gl.Replay()) throw std::runtime_error("target replay");
    target = PreRender::Get().GetRenderTargetInfo(target.handle);
    if (!target.handle.IsValid()) throw std::runtime_error("target");
  }

  // Shared by both sides, so each pays the same setup cost. It installs a single default view, and
  // the clear wipes the other side's image, so a readback shows only the draws of its own frame.
  void Begin()
  {
    PreRender& pre = PreRender::Get();
    pre.viewStack.back().assign(1, studio::ViewRecord{});
    pre.currentView = 0;
    pre.SetRenderTarget(&target);
    pre.SetViewport({0, 0, int32_t(kSide), int32_t(kSide)});
    const ClearValue clear[] = {MakeColorClearValue(0.5f, 0.5f, 0.5f, 1.0f)};
    pre.ClearTarget(&target, uint64_t(RTAttachmentFlags::Color0), clear);
  }
  void End() { PreRender::Get().SetRenderTarget(nullptr); }

  void RecordOurs()
  {
    Begin();
    scene->RenderScene(0);
    End();
  }
  // The peer: every mesh its own draw, grouped by material, with its world matrix.
  void RecordPeer()
  {
    Begin();
    PreRender& pre = PreRender::Get();
    for (const auto& mesh : meshes) {
      DrawRange range{};
      range.first = 0;
      range.count = uint32_t(mesh->mGeometry.indices.size());
      range.instanceCount = 1;
      // The pointers are dereferenced unchecked. The benchmark uploads every mesh first and stops
      // if one fails.
      pre.Draw(*mesh->GetVertexBuffer(), mesh->GetMaterial().get(), range,
               mesh->GetObject()->GetTransform()->GetWorldMatrix());
    }
    End();
  }

  // Reads the texture straight from GL, so it sees only frames already replayed. Draws that are
  // merely recorded don't show. The result is 100 x 100 x 4 = 40,000 bytes.
  std::vector<uint8_t> Read(GLSession& gl)
  {
    std::vector<uint8_t> out(size_t(kSide) * kSide * 4);
    gl.gl->ReadTexture(gl.gl->TextureStorageOf(colour), {0, kSide, 0, kSide, 0, 1}, 0, 1, PixelFormat::RGBA8888,
                       out.data(), out.size());
    return out;
  }
};

void BM_FrameOfStaticMeshesBatchedVsOneByOne(benchmark::State& state)
{
  EnsureTypes();
  GLSession gl;
  if (!gl.gl) {
    state.SkipWithError("no GL context");
    return;
  }
  // Declared after the session so that it is destroyed first, while the backend is still
  // connected.
  Fixture f;
  f.Build(gl);
  for (const auto& mesh : f.meshes)
    if (!mesh->Upload()) throw std::runtime_error("mesh upload");

  // The effect compiles over the first frames and a mesh joins a batch on its 30th render.
  for (int i = 0; i < 40; ++i) {
    f.RecordOurs();
    if (!gl.Replay()) throw std::runtime_error("replay");
  }
  size_t batchDraws = 0;
  for (const auto& e : f.scene->GetLastDraws()) batchDraws += e.batch ? 1 : 0;
  // A single unbatched draw in the last frame is enough to stop here, since the timings would then
  // mix batched and separate drawing.
  if (batchDraws != f.scene->GetLastDraws().size()) throw std::runtime_error("batching did not settle");
  const std::vector<uint8_t> ours = f.Read(gl);
  f.RecordPeer();
  if (!gl.Replay()) throw std::runtime_error("replay");
  const std::vector<uint8_t> peer = f.Read(gl);
  if (ours != peer) throw std::runtime_error("batched and single draws give different images");
  // Every pixel covered: no mesh went missing on either side.
  for (size_t p = 0; p < ours.size(); p += 4)
    if (ours[p] == 127 && ours[p + 1] == 127) throw std::runtime_error("a pixel no mesh covered");

  using Clock = std::chrono::steady_clock;
  double oursRecord = 0, oursFrame = 0, peerRecord = 0, peerFrame = 0;
  // Both sides run in every iteration, so slow drift in machine speed affects them alike. With
  // times 0, 3, 10, 18 and 30, ours records in 3 and takes 10 for the frame, while the peer
  // records in 8 and takes 20.
  for (auto _ : state) {
    auto t0 = Clock::now();
    f.RecordOurs();
    auto t1 = Clock::now();
    if (!gl.Replay()) throw std::runtime_error("replay");
    auto t2 = Clock::now();
    f.RecordPeer();
    auto t3 = Clock::now();
    if (!gl.Replay()) throw std::runtime_error("replay");
    auto t4 = Clock::now();
    oursRecord += std::chrono::duration<double, std::micro>(t1 - t0).count();
    oursFrame += std::chrono::duration<double, std::micro>(t2 - t0).count();
    peerRecord += std::chrono::duration<double, std::micro>(t3 - t2).count();
    peerFrame += std::chrono::duration<double, std::micro>(t4 - t2).count();
  }
  const double n = double(state.iterations());
  state.counters["draws_ours"] = double(f.scene->GetLastDraws().size());
  state.counters["draws_peer"] = double(f.meshes.size());
  state.counters["ours_record_us"] = oursRecord / n;
  state.counters["peer_record_us"] = peerRecord / n;
  // The iteration count cancels out, so raw sums are enough. Below 1 means the batched scene is
  // faster.
  state.counters["ratio_record"] = oursRecord / peerRecord;
  state.counters["ours_frame_us"] = oursFrame / n;
  state.counters["peer_frame_us"] = peerFrame / n;
  state.counters["ratio_frame"] = oursFrame / peerFrame;
}
// The time the library reports per iteration covers both sides together; the separate figures are
// in the counters, in microseconds.
BENCHMARK(BM_FrameOfStaticMeshesBatchedVsOneByOne)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
