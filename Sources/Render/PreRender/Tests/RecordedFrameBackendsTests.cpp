// One recorded frame replayed by the GL backend (headless EGL) and by the WebGPU backend
// (the CPU Vulkan driver): a clear, three triangles placed and tinted by constant blocks,
// an instanced one whose instances are moved by a per-instance stream, a draw behind another
// by depth, a fullscreen effect through the scratch output copied back, and a UI window pass
// (back faces culled). The two read-back pictures must agree within 2 per channel, row for
// row: both devices keep GL's rows in a target. Skipped, with the reason, without GL, the
// WebGPU library or its driver.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/ShaderProgramCache.h"
#include "Render/Backend/OpenGL/UiPassGL.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPU.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"
#include "Render/PreRender/RenderStats.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <thread>

namespace ke::render {
namespace {

constexpr uint32_t kSize = 64;
constexpr const char* kVertex = "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
                                "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n";
constexpr const char* kInstancedVertex =
    "in vec3 v_position0;\nin vec3 v_position1;\nuniform ObjectDraw { vec4 u_offset; };\n"
    "void main() { gl_Position = vec4(v_position0 + v_position1 + u_offset.xyz, 1.0); }\n";
constexpr const char* kFragment =
    "uniform ObjectTint { vec4 u_tint; };\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";

// The fullscreen effect: its input times a scale plus an offset.
constexpr const char* kEffectVertex = R"(
layout(location = 0) in vec2 v_position0;
layout(location = 5) in vec2 v_texCoord0;
out vec2 uv;
void main() { uv = v_texCoord0; gl_Position = vec4(v_position0, 0.0, 1.0); }
)";
constexpr const char* kEffectFragment = R"(
uniform sampler2D u_source;
layout(std140) uniform EffectBlock { vec4 u_scale; vec4 u_offset; };
in vec2 uv;
out vec4 outColor;
void main() { outColor = texture(u_source, uv) * u_scale + u_offset; }
)";

// The UI window pass: the window transform, a texture and the vertex colour.
constexpr const char* kUiBlock = R"(
layout(std140) uniform UiWindow {
  mat4 uiTransform; vec4 uiClipMeta; mat4 uiClip0; mat4 uiClip1; mat4 uiClip2; mat4 uiClip3; mat4 uiClipHole;
  vec4 effectTime;
};
)";
const std::string kUiVertex = std::string(kUiBlock) + R"(
layout(location = 0) in vec2 v_position0;
layout(location = 5) in vec2 v_texCoord0;
layout(location = 6) in vec4 v_color0;
out vec2 uv;
out vec4 colour;
void main() { uv = v_texCoord0; colour = v_color0; gl_Position = uiTransform * vec4(v_position0, 0.0, 1.0); }
)";
const std::string kUiFragment = std::string(kUiBlock) + R"(
uniform sampler2D uiTexture;
in vec2 uv;
in vec4 colour;
out vec4 outColor;
void main() { outColor = texture(uiTexture, uv) * colour + vec4(0.0, 0.0, 0.0, effectTime.x + uiClipMeta.x); }
)";

SampledPipelineRequest EffectRequest()
{
  SampledPipelineRequest r;
  r.effectKind = 2;
  SampledPipelineParams& p = r.params;
  p.effectKind = 2;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "u_source");
  p.uniformCount = 2;
  std::strcpy(p.uniforms[0].name, "u_scale");
  p.uniforms[0].wordCount = 4;
  std::strcpy(p.uniforms[1].name, "u_offset");
  p.uniforms[1].wordCount = 4, p.uniforms[1].wordOffset = 4;
  p.mainWords = 8;
  return r;
}

// The parameters the front end gives UI window kinds 13 (nearest) and 14 (linear).
SampledPipelineRequest UiRequest(bool linear)
{
  SampledPipelineRequest r;
  r.effectKind = linear ? 14 : 13;
  SampledPipelineParams& p = r.params;
  p.effectKind = r.effectKind;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "uiTexture");
  p.samplers[0].params.filter = linear ? TextureFiltering::Linear : TextureFiltering::None;
  struct U
  {
    const char* name;
    uint32_t kind, words, offset;
  };
  const U uniforms[] = {{"uiTransform", 2, 16, 0}, {"uiClipMeta", 0, 4, 16}, {"uiClip0", 2, 16, 20},
                        {"uiClip1", 2, 16, 36},    {"uiClip2", 2, 16, 52},  {"uiClip3", 2, 16, 68},
                        {"uiClipHole", 2, 16, 84}, {"effectTime", 0, 4, 100}};
  for (const U& u : uniforms) {
    SampledPipelineParams::Uniform& out = p.uniforms[p.uniformCount++];
    std::strcpy(out.name, u.name);
    out.kind = u.kind, out.wordCount = u.words, out.wordOffset = u.offset;
  }
  p.mainWords = 104;
  return r;
}

struct UiVertex
{
  float x, y, u, v;
  uint8_t colour[4];
  uint8_t rest[24];
};
static_assert(sizeof(UiVertex) == kUiVertexBytes);

// The scene's resources on one backend, and the binding slot of each block there.
struct Scene
{
  ResourceHandle colour, depth, target, positions, instances, vs, fs, instancedVs, pipeline, instanced;
  ResourceHandle effectVs, effectFs, effect, uiVs, uiFs, uiNearest, uiLinear, uiTexture;
  uint32_t offsetSlot = 0, tintSlot = 0;
  std::vector<ResourceHandle> Pipelines() const { return {pipeline, instanced, effect, uiNearest, uiLinear}; }
};

bool Create(BackendBase& backend, Scene& s)
{
  TextureDescription t;
  t.type = TextureType::Texture2D;
  t.format = PixelFormat::RGBA8888;
  t.width = t.height = kSize;
  t.depth = t.layers = t.levelCount = 1;
  t.usageFlags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT) | uint32_t(GfxITextureUsage::UsageSampledBIT) |
                 uint32_t(GfxITextureUsage::UsageTransferSrcBIT);
  s.colour = backend.CreateTexture(t, t.format, nullptr, false, "scene colour");
  t.format = PixelFormat::Depth24;
  t.usageFlags = uint32_t(GfxITextureUsage::UsageDepthStencilAttachmentBIT);
  s.depth = backend.CreateTexture(t, t.format, nullptr, false, "scene depth");
  RenderTargetDescription rd;
  rd.name = "scene";
  rd.width = rd.height = kSize;
  rd.attachments.push_back({uint64_t(RTAttachmentFlags::Depth), PixelFormat::Depth24, 0});
  rd.attachmentHandles.push_back(s.depth);
  rd.attachments.push_back({uint64_t(RTAttachmentFlags::Color0), PixelFormat::RGBA8888, 0});
  rd.attachmentHandles.push_back(s.colour);
  s.target = backend.CreateRenderTarget(rd);
  const float triangle[] = {-1, -1, 0, 0, -1, 0, -1, 0, 0};
  BufferDescription b;
  b.name = "positions";
  b.size = sizeof triangle;
  b.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
  s.positions = backend.CreateBuffer(b, triangle, "positions", 0);
  ShaderDescription vs, fs;
  vs.stage = ShaderType::Vertex, vs.source = kVertex;
  fs.stage = ShaderType::Fragment, fs.source = kFragment;
  s.vs = backend.CreateShader(vs, "vs");
  s.fs = backend.CreateShader(fs, "fs");
  PipelineDescription p;
  p.name = "tinted";
  p.shaders = {s.vs, s.fs};
  p.renderTarget = s.target;
  p.depthTestEnable = 1;
  p.depthCompare = CompareFunc::Less;
  p.depthWrite = 1;
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  s.pipeline = backend.CreatePipeline(p);
  const float moves[] = {1, 1, 0, 0.5f, 0.25f, 0};
  b.name = "instances";
  b.size = sizeof moves;
  s.instances = backend.CreateBuffer(b, moves, "instances", 0);
  ShaderDescription ivs;
  ivs.stage = ShaderType::Vertex, ivs.source = kInstancedVertex;
  s.instancedVs = backend.CreateShader(ivs, "instanced vs");
  p.name = "instanced";
  p.shaders = {s.instancedVs, s.fs};
  p.vertexStreams.push_back({{{VertexSemantic::Position1, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 1});
  s.instanced = backend.CreatePipeline(p);

  ShaderDescription stage;
  stage.stage = ShaderType::Vertex, stage.source = kEffectVertex;
  s.effectVs = backend.CreateShader(stage, "effect vs");
  stage.stage = ShaderType::Fragment, stage.source = kEffectFragment;
  s.effectFs = backend.CreateShader(stage, "effect fs");
  PipelineDescription e;
  e.name = "effect";
  e.shaders = {s.effectVs, s.effectFs};
  e.depthTestEnable = 0;
  e.depthWrite = 0;
  e.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec2, 0, 0},
                              {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 8, 0}},
                             16,
                             0});
  e.sampledRequest = std::make_shared<SampledPipelineRequest>(EffectRequest());
  s.effect = backend.CreatePipeline(e);

  stage.stage = ShaderType::Vertex, stage.source = kUiVertex;
  s.uiVs = backend.CreateShader(stage, "ui vs");
  stage.stage = ShaderType::Fragment, stage.source = kUiFragment;
  s.uiFs = backend.CreateShader(stage, "ui fs");
  std::array<VertexStreamElement, kUiVertexElementCount> elements{};
  if (BuiltinVertexElements(kUiVertexLayout, elements) != kUiVertexElementCount) return false;
  for (const bool linear : {false, true}) {
    PipelineDescription u;
    u.name = linear ? "ui linear" : "ui nearest";
    u.shaders = {s.uiVs, s.uiFs};
    u.renderTarget = s.target;
    u.depthTestEnable = 0;
    u.depthWrite = 0;
    u.cullMode = CullMode::Back; // as the UI window pass draws: a turned winding would lose the window
    u.vertexStreams.push_back({std::vector<VertexAttribute>(elements.begin(), elements.end()), kUiVertexBytes, 0});
    u.sampledRequest = std::make_shared<SampledPipelineRequest>(UiRequest(linear));
    (linear ? s.uiLinear : s.uiNearest) = backend.CreatePipeline(u);
  }
  // Red then blue, the window's texture.
  TextureDescription ut;
  ut.type = TextureType::Texture2D;
  ut.format = PixelFormat::RGBA8888;
  ut.width = 2, ut.height = 1;
  ut.depth = ut.layers = ut.levelCount = 1;
  ut.usageFlags = uint32_t(GfxITextureUsage::UsageSampledBIT) | uint32_t(GfxITextureUsage::UsageTransferDstBIT);
  const uint8_t texels[8] = {255, 0, 0, 255, 0, 0, 255, 255};
  s.uiTexture = backend.CreateTexture(ut, ut.format, texels, false, "ui texture");
  return s.colour.IsValid() && s.depth.IsValid() && s.target.IsValid() && s.positions.IsValid() && s.pipeline.IsValid() &&
         s.instanced.IsValid() && s.instances.IsValid() && s.effect.IsValid() && s.uiNearest.IsValid() &&
         s.uiLinear.IsValid() && s.uiTexture.IsValid();
}

// A window of one quad over pixels (0, 40) to (16, 64) of the target, y up: its left half
// red, its right half blue, its lower corner first so that the triangles face the front.
bool RecordUiWindow(FrameRecorder& recorder, const Scene& s)
{
  RecordedUiWindow w;
  w.target = recorder.PassResource(FrameAssetClass::RenderTarget, s.target, 0).ToU64();
  w.nearestPipeline = recorder.PassResource(FrameAssetClass::Pipeline, s.uiNearest, 0).ToU64();
  w.linearPipeline = recorder.PassResource(FrameAssetClass::Pipeline, s.uiLinear, 0).ToU64();
  w.viewport = {0, 0, int32_t(kSize), int32_t(kSize)};
  const float scale = 2.0f / float(kSize);
  const float transform[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
  std::memcpy(w.windowWords.data(), transform, 64);
  const std::vector<RecordedUiTextureEntry> entries = {{recorder.PassResource(FrameAssetClass::Texture, s.uiTexture, 0), 0}};
  auto geometry = std::make_shared<UiGeometry>();
  const float x0 = 0, y0 = 40, x1 = 16, y1 = float(kSize);
  const UiVertex corners[4] = {{x0, y0, 0, 0, {255, 255, 255, 255}, {}}, {x1, y0, 1, 0, {255, 255, 255, 255}, {}},
                               {x0, y1, 0, 1, {255, 255, 255, 255}, {}}, {x1, y1, 1, 1, {255, 255, 255, 255}, {}}};
  for (const UiVertex& v : corners) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
    geometry->vertices.insert(geometry->vertices.end(), bytes, bytes + sizeof v);
  }
  for (uint32_t i : {0u, 1u, 2u, 2u, 1u, 3u}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&i);
    geometry->indices.insert(geometry->indices.end(), bytes, bytes + 4);
  }
  std::vector<RecordedUiDrawCommand> commands(1);
  commands[0].indexCount = 6;
  return recorder.UiWindow(w, commands, entries, geometry);
}

// The whole picture through the effect into the scratch output and back: blue + 0.25.
bool RecordEffect(FrameRecorder& recorder, const Scene& s)
{
  RecordedFullscreenPass p;
  p.outputTarget = recorder.PassResource(FrameAssetClass::RenderTarget, s.target, 0);
  p.pipeline = recorder.PassResource(FrameAssetClass::Pipeline, s.effect, 0);
  p.inputKinds[0] = 1;
  p.outputKind = 0;
  p.flags = kFullscreenCopyBack | kFullscreenBake;
  p.renderStage = 9;
  p.attachmentMask = 8;
  const float words[8] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.25f, 0.0f};
  std::memcpy(p.parameters.data(), words, sizeof words);
  return recorder.FullscreenPass(p);
}

// Records, publishes and replays the frame; false at the first refusal.
bool RunFrame(BackendBase& backend, FrameRecorder& recorder, const Scene& s, uint64_t index)
{
  if (!recorder.AdmitFrame(backend.GetFrameAdmission(), index, 1, 1) || recorder.IsFrameDeferred()) return false;
  recorder.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
  if (!recorder.BeginFrame(index, 1, 1)) return false;
  FrameRecording& frame = recorder.GetFrameState().mRecording;
  // Depth (bit 2) then colour 0 (bit 8): the values in the order of their bits.
  const float clear[4] = {0.0f, 0.0f, 0.25f, 1.0f}, far = 1.0f;
  constexpr uint64_t kMask = 8 | 2;
  std::array<std::array<uint8_t, 16>, 2> value{};
  std::memcpy(value[0].data(), &far, 4);
  std::memcpy(value[1].data(), clear, 16);
  RenderTargetRecord record;
  record.handle = s.target, record.width = record.height = kSize, record.attachmentMask = kMask;
  if (!recorder.ClearTarget(&record, kMask, value, backend.DefaultTargetAttachmentMask())) return false;
  const FrameAssetRef pipeline = recorder.PassResource(FrameAssetClass::Pipeline, s.pipeline, 0);
  const FrameAssetRef target = recorder.PassResource(FrameAssetClass::RenderTarget, s.target, 0);
  const FrameAssetRef positions = frame.mAssets.Intern(FrameAssetClass::Buffer, s.positions, 0);
  const FrameAssetRef instanced = recorder.PassResource(FrameAssetClass::Pipeline, s.instanced, 0);
  const FrameAssetRef instances = frame.mAssets.Intern(FrameAssetClass::Buffer, s.instances, 0);
  // Draw 4 lies behind draw 1 where they overlap (depth 0.5 against 0 in clip space, the
  // same order in both devices' depth ranges) and shows beside it.
  const float offsets[5][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0.5f, 1, 0, 0}, {0, 0, 0, 0}, {1, 0.5f, 0.5f, 0}};
  const float tints[5][4] = {{1, 0, 0, 1}, {0, 0.5f, 0, 1}, {0.25f, 0.75f, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 1}};
  for (uint32_t i = 0; i < 5; ++i) {
    const size_t slot = size_t(frame.mDrawsInUse);
    if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
    RecordedDraw& d = frame.mDraws[slot];
    d.ResetPending();
    d.pipeline = pipeline, d.target = target, d.bakeFlag = 1;
    DrawStreamBinding& stream = d.vertexStreams[0];
    stream.ResetState();
    stream.buffer = positions, stream.stride = 12, stream.attributeCount = 1;
    stream.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    d.streamCount = 1;
    d.ranges.assign(1, {0, 3, 0, 0, 0});
    if (i == 3) {
      d.pipeline = instanced;
      DrawStreamBinding& moves = d.vertexStreams[1];
      moves.ResetState();
      moves.buffer = instances, moves.stride = 12, moves.attributeCount = 1, moves.perInstance = 1;
      moves.streamWord = 1;
      moves.attributes[0] = {VertexSemantic::Position1, GfxVertexComponentFormat::FloatVec3, 0, 0};
      d.streamCount = 2;
      d.ranges[0].instanceCount = 2;
    }
    d.rangeCount = 1;
    d.viewport = {0, 0, int32_t(kSize), int32_t(kSize)};
    CapturedConstantBlock o, t;
    o.logicalKey = 100 + i, o.size = 16, o.bindingSlot = s.offsetSlot;
    o.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {o.logicalKey, 0, 16}, offsets[i]);
    t.logicalKey = 200 + i, t.size = 16, t.bindingSlot = s.tintSlot;
    t.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {t.logicalKey, 0, 16}, tints[i]);
    d.blocks = {o, t};
    d.attachmentMask = kMask;
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
  }
  if (!RecordEffect(recorder, s) || !RecordUiWindow(recorder, s)) return false;
  if (!recorder.PublishFrame(backend)) return false;
  return FrameBuilder::Apply(recorder, backend.GetFrameResultSource(), 1, 1);
}


// A device that has not answered in this long is lost, not slow: the waits below end on
// the device's own signals (fences, readback states), this only stops a hung run.
constexpr auto kDeviceLost = std::chrono::minutes(4);

// Polls until at most `inFlight` of the replayed frames are still on the GPU, by the
// replay's frame fences (the GL device replays in order on its one context: nothing to
// wait for before its readback, which carries its own fence).
bool WaitForFrameFences(BackendBase& backend, uint32_t inFlight)
{
  auto* webgpu = dynamic_cast<BackendWebGPU*>(&backend);
  RenderFrameReplayWebGPU* replay = webgpu ? webgpu->ExistingReplay() : nullptr;
  const auto lost = std::chrono::steady_clock::now() + kDeviceLost;
  while (replay && replay->FencesInFlight() > inFlight) {
    if (std::chrono::steady_clock::now() > lost) return false;
    backend.Flush();
    backend.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> ReadBack(BackendBase& backend, const ResourceHandle& texture)
{
  const uint64_t id = backend.RequestTextureReadback(backend.TextureStorageOf(texture));
  if (id == 0) return {};
  const auto lost = std::chrono::steady_clock::now() + kDeviceLost;
  while (backend.IsReadbackReady(id) < 2 && std::chrono::steady_clock::now() < lost) {
    backend.Flush();
    backend.Poll();
    backend.ServiceReadbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReadbackResult result;
  const bool taken = backend.TakeReadbackResult(id, result);
  backend.ReleaseReadback(id);
  return taken && result.state == 2 ? result.data : std::vector<uint8_t>{};
}

// Frames until the devices' programs and pipeline variants made in the background are in
// (until then the replay leaves their draws out), then the picture of the last one once
// its fence has passed.
std::vector<uint8_t> Settle(BackendBase& backend, const Scene& s)
{
  FrameRecorder recorder;
  auto* webgpu = dynamic_cast<BackendWebGPU*>(&backend);
  const auto pending = [&] {
    return backend.PendingPipelineCount() + (webgpu ? webgpu->PendingVariantCount() : 0);
  };
  uint64_t index = 1;
  for (int frames = 0; frames < 60 || pending() > 0; ++frames) {
    // A full fence ring defers a frame until an earlier one completes: its fence decides.
    // Refused again with a slot free, the frame is refused for another reason.
    for (int refusals = 0; !RunFrame(backend, recorder, s, index);)
      if (!WaitForFrameFences(backend, kWebGPUMaxTickets - 1) || ++refusals > 100) return {};
    ++index;
    backend.Flush();
    backend.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WaitForFrameFences(backend, 0)) return {};
  return ReadBack(backend, s.colour);
}

// Mesa unloads its software driver with an allocation still held when the GL backend goes:
// pinned, the driver keeps its name in the leak report, where the suppression file matches.
void PinSoftwareDriver()
{
  for (const char* name : {"dri/swrast_dri.so", "dri/kms_swrast_dri.so", "dri/libgallium_dri.so", "libEGL_mesa.so.0"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
  // The CPU Vulkan driver beside its ICD file, for the same reason.
  std::string icd = KE_WEBGPU_ICD_FILE;
  icd = icd.substr(0, icd.find_last_of('/') + 1) + "libvulkan_lvp.so";
  dlopen(icd.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

bool FileExists(const std::string& path)
{
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

TEST(RecordedFrameBackends, GlAndWebGpuReplayTheSamePicture)
{
  ke::test::LogCapture log;
  const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
  if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
  if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
  setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);

  PinSoftwareDriver();
  std::vector<uint8_t> pictures[2];
  {
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    std::unique_ptr<BackendBase> gl = CreateBackendGL(s);
    if (!gl) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
    Scene scene;
    ASSERT_TRUE(Create(*gl, scene));
    auto* program = static_cast<PipelineGL*>(gl->PipelineStorageOf(scene.pipeline))->Program();
    ASSERT_TRUE(program);
    for (const ProgramBlock& b : program->Blocks()) {
      if (b.name == "ObjectDraw") scene.offsetSlot = b.binding;
      if (b.name == "ObjectTint") scene.tintSlot = b.binding;
    }
    pictures[0] = Settle(*gl, scene);
    scene = {};
  }
  {
    auto api = LoadWebGPULibrary(library);
    ASSERT_TRUE(api);
    auto webgpu = std::make_unique<BackendWebGPU>(api);
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    auto service = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
    if (!service->GivesSpirv() && !service->TranslatesLocally()) GTEST_SKIP() << "no shader translation here";
    s.sharedContext = service;
    webgpu->ApplySettings(s);
    ASSERT_TRUE(webgpu->CreateInstance() && webgpu->RequestNativeDevice() && webgpu->AcquireQueue());
    webgpu->LogAdapter();
    webgpu->FillFormatSupport();
    Scene scene;
    ASSERT_TRUE(Create(*webgpu, scene));
    const auto storageOf = [&](const ResourceHandle& h) {
      return static_cast<PipelineStorageWebGPU*>(webgpu->PipelineStorageOf(h));
    };
    const auto translated = [&] {
      for (const ResourceHandle& h : scene.Pipelines())
        if (!storageOf(h) || storageOf(h)->state == PipelineState::Translating) return false;
      return true;
    };
    for (int i = 0; i < 5000 && !translated(); ++i) {
      webgpu->ServicePipelines();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const ResourceHandle& h : scene.Pipelines()) {
      ASSERT_TRUE(storageOf(h));
      ASSERT_EQ(storageOf(h)->state, PipelineState::Ready) << storageOf(h)->Name();
    }
    PipelineStorageWebGPU* storage = storageOf(scene.pipeline);
    for (const BindingLayoutEntry& e : storage->bindingLayout.entries) {
      if (e.name.find("ObjectDraw") != std::string::npos) scene.offsetSlot = e.unit;
      if (e.name.find("ObjectTint") != std::string::npos) scene.tintSlot = e.unit;
    }
    pictures[1] = Settle(*webgpu, scene);
    scene = {};
  }
  ASSERT_EQ(pictures[0].size(), size_t(kSize) * kSize * 4);
  ASSERT_EQ(pictures[1].size(), pictures[0].size());
  size_t differing = 0, lit = 0;
  std::string first;
  for (size_t i = 0; i < pictures[0].size(); ++i) {
    if (std::abs(int(pictures[0][i]) - int(pictures[1][i])) > 2) {
      if (differing++ == 0)
        first = "pixel " + std::to_string(i / 4 % kSize) + "," + std::to_string(i / 4 / kSize) + " channel " +
                std::to_string(i % 4) + ": GL " + std::to_string(pictures[0][i]) + ", WebGPU " +
                std::to_string(pictures[1][i]);
    }
    if (i % 4 == 0 && pictures[0][i] > 0) ++lit;
  }
  // The scene's corners in the rows both devices keep, bottom row first (clip-space -y):
  // triangle 0 fills the bottom left corner, the clear colour the top right one.
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &pictures[1][(size_t(y) * kSize + x) * 4];
    return std::vector<uint8_t>{p[0], p[1], p[2], p[3]};
  };
  // The effect added a quarter of blue to all of it, copied back into the target.
  EXPECT_EQ(at(2, 2), (std::vector<uint8_t>{255, 0, 64, 255}));
  EXPECT_EQ(at(kSize - 3, kSize - 3), (std::vector<uint8_t>{0, 0, 128, 255}));
  // Both instances of the last draw, drawn over the others.
  EXPECT_EQ(at(40, kSize - 1 - 24), (std::vector<uint8_t>{255, 255, 64, 255}));
  EXPECT_EQ(at(24, kSize - 1 - 48), (std::vector<uint8_t>{255, 255, 64, 255}));
  // Draw 4 beside draw 1, and hidden behind it where they overlap.
  EXPECT_EQ(at(48, 28), (std::vector<uint8_t>{255, 255, 255, 255}));
  const std::vector<uint8_t> behind = at(35, 22);
  EXPECT_TRUE(behind[0] == 0 && behind[1] >= 127 && behind[1] <= 128 && behind[2] == 64) << int(behind[1]);
  // The UI window over the top left corner, after the effect: red, then blue.
  EXPECT_EQ(at(3, kSize - 3), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(12, 44), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(at(20, kSize - 3), (std::vector<uint8_t>{0, 0, 128, 255}));
  {
  }
  EXPECT_EQ(differing, 0u) << first;
  EXPECT_GT(lit, 100u) << "the triangles are missing from the GL picture";
}

// With statistics on, each row of the client's render profile that one frame of the
// scene feeds moves on GL: counts, replay and completion times, the constant upload rows,
// the pass and upload tables. (The scene records its draws directly: it owns no arena
// payload, so the two owned-payload rows stay 0.)
TEST(RecordedFrameBackends, GlProfileRowsMoveWithTheirWork)
{
  PinSoftwareDriver();
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::GL;
  settings.stateCache = 1;
  std::unique_ptr<BackendBase> gl = CreateBackendGL(settings);
  if (!gl) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
  Scene scene;
  ASSERT_TRUE(Create(*gl, scene));
  auto* program = static_cast<PipelineGL*>(gl->PipelineStorageOf(scene.pipeline))->Program();
  ASSERT_TRUE(program);
  for (const ProgramBlock& b : program->Blocks()) {
    if (b.name == "ObjectDraw") scene.offsetSlot = b.binding;
    if (b.name == "ObjectTint") scene.tintSlot = b.binding;
  }
  FrameRecorder recorder;
  uint64_t index = 1;
  for (int frames = 0; frames < 3 || gl->PendingPipelineCount() > 0; ++frames) {
    ASSERT_TRUE(RunFrame(*gl, recorder, scene, index++));
    ASSERT_TRUE(gl->Present(nullptr));
    ASSERT_LT(frames, 1000);
  }
  // The earlier frames' fences have signalled: the measured frame's completion retires them.
  ASSERT_TRUE(gl->Finish());
  BackendBaseDiagnostics diag(*gl);
  RenderStats stats;
  stats.SetEnabled(true);
  stats.BeginFrame(diag);
  ASSERT_TRUE(RunFrame(*gl, recorder, scene, index++));
  uint64_t presented = 0;
  ASSERT_TRUE(gl->Present(&presented));
  ASSERT_TRUE(gl->WaitForFrameRenderingIsComplete(presented, 1000000000ull));
  gl->Poll();
  stats.PublishFrame(diag);
  const std::shared_ptr<const RenderStatsSnapshot> snapshot = stats.GetSnapshot();
  const RenderStatsSnapshot& r = *snapshot;
  const std::pair<const char*, double> rows[] = {
      {"Draw calls", r.drawCalls},
      {"Vertices / indices submitted", double(r.vertices)},
      {"Instances", double(r.instances)},
      {"Frame operations executed", double(r.operationsExecuted)},
      {"Frame operations planned", double(r.operationsPlanned)},
      {"Draw-target runs", double(r.drawTargetRuns)},
      {"Derived passes", double(r.derivedPasses)},
      {"Replay attempts", double(r.replayAttempts)},
      {"CPU replay", r.cpuReplay},
      {"CPU constant upload (within replay)", r.constantUpload},
      {"CPU constant packing (within upload)", r.constantPacking},
      {"Constant snapshot bytes copied", double(r.constantSnapshotBytes)},
      {"Buffer writes", r.bufferWrites},
      {"Buffer upload bytes", double(r.bufferUploadBytes)},
      {"Pipeline switches", r.pipelineSwitches},
      {"Uniform buffer bindings", r.uniformBufferBindings},
      {"Target clears", r.targetClears},
      {"Completion fence insertions", double(r.completionCounts[0])},
      {"Completion glFlush calls", double(r.completionCounts[1])},
      {"Completion nonblocking fence polls", double(r.completionCounts[2])},
      {"Completion fence deletions", double(r.completionCounts[3])},
      {"Owner execution total", r.ownerExecution},
      {"Replay: execution reservation", r.replayReservation},
      {"Publish: frame validation", r.frameValidation},
      {"Replay: operation loop", r.operationLoop},
      {"Draw operation total", r.operationTimings[0]},
      {"Draws: texture, sampler and constant bindings", r.drawBindings},
      {"Draws: backend preparation and draw calls", r.drawSubmission},
      {"Backend draws: vertex input binding", r.vertexInputBinding},
      {"Backend draws: native draw wrappers", r.nativeDrawWrappers},
      {"draw operations", double(r.operationCounts[0])},
      {"stage 0 draws", r.stageCpuTimings[0]},
      {"passes", double(r.passes.size())},
      {"explicit passes", double(r.explicitPassCount)},
      {"buffer writes by resource", double(r.bufferWritesByResource.size())},
      {"buffer writes by kind (constant)", double(r.bufferWritesByKind[3].writes)},
  };
  for (const auto& [name, value] : rows) EXPECT_GT(value, 0.0) << name;
  scene = {};
}


// With statistics on, each row of the client's render profile that one WebGPU frame of the
// scene does work for moves, through the same snapshot as on GL. Rows WebGPU leaves at 0 by
// design: "Pipeline switches", "Texture bindings", "Sampler bindings", "Target clears" and
// "Target blits" (GL's state cache and clear and blit calls count them; WebGPU sets pipelines
// and bind groups inside its passes and folds clears into their loads), the GL error and
// validation rows, "Attachments invalidated (GL)", the vertex-input and native-draw timings,
// and the GPU stage times where the device has no timestamp queries. Rows the scene gives no
// work: the recording's constant-query rows and "query shader constant" (its draws carry
// captured blocks; no capture runs), the owned-payload rows, texture writes (its textures are
// written at creation), skipped work, dropped frames and failures.
TEST(RecordedFrameBackends, WebGpuProfileRowsMoveWithTheirWork)
{
  ke::test::LogCapture log;
  const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
  if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
  if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
  setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
  PinSoftwareDriver();
  auto api = LoadWebGPULibrary(library);
  ASSERT_TRUE(api);
  auto webgpu = std::make_unique<BackendWebGPU>(api);
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::WebGPU;
  auto service = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
  if (!service->GivesSpirv() && !service->TranslatesLocally()) GTEST_SKIP() << "no shader translation here";
  settings.sharedContext = service;
  webgpu->ApplySettings(settings);
  ASSERT_TRUE(webgpu->CreateInstance() && webgpu->RequestNativeDevice() && webgpu->AcquireQueue());
  webgpu->FillFormatSupport();
  Scene scene;
  ASSERT_TRUE(Create(*webgpu, scene));
  const auto storageOf = [&](const ResourceHandle& h) {
    return static_cast<PipelineStorageWebGPU*>(webgpu->PipelineStorageOf(h));
  };
  const auto translated = [&] {
    for (const ResourceHandle& h : scene.Pipelines())
      if (!storageOf(h) || storageOf(h)->state == PipelineState::Translating) return false;
    return true;
  };
  for (int i = 0; i < 5000 && !translated(); ++i) {
    webgpu->ServicePipelines();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(translated());
  for (const BindingLayoutEntry& e : storageOf(scene.pipeline)->bindingLayout.entries) {
    if (e.name.find("ObjectDraw") != std::string::npos) scene.offsetSlot = e.unit;
    if (e.name.find("ObjectTint") != std::string::npos) scene.tintSlot = e.unit;
  }
  // Frames until the pipeline variants made in the background are in.
  FrameRecorder recorder;
  uint64_t index = 1;
  const auto frame = [&] {
    for (int refusals = 0; !RunFrame(*webgpu, recorder, scene, index);)
      if (!WaitForFrameFences(*webgpu, kWebGPUMaxTickets - 1) || ++refusals > 100) return false;
    ++index;
    webgpu->Flush();
    webgpu->Poll();
    return true;
  };
  for (int frames = 0; frames < 3 || webgpu->PendingPipelineCount() + webgpu->PendingVariantCount() > 0; ++frames) {
    ASSERT_TRUE(frame());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_LT(frames, 1000);
  }
  BackendBaseDiagnostics diag(*webgpu);
  RenderStats stats;
  stats.SetEnabled(true);
  stats.BeginFrame(diag);
  ASSERT_TRUE(frame());
  // The backend's own polls retire the frame's fence; they write no completion rows, so the
  // fence deletions are not among the rows below (a consumer call's retirement counts them).
  ASSERT_TRUE(WaitForFrameFences(*webgpu, 0));
  stats.PublishFrame(diag);
  const std::shared_ptr<const RenderStatsSnapshot> snapshot = stats.GetSnapshot();
  const RenderStatsSnapshot& r = *snapshot;
  const std::pair<const char*, double> rows[] = {
      {"Draw calls", r.drawCalls},
      {"Vertices / indices submitted", double(r.vertices)},
      {"Instances", double(r.instances)},
      {"Frame operations executed", double(r.operationsExecuted)},
      {"Frame operations planned", double(r.operationsPlanned)},
      {"Draw-target runs", double(r.drawTargetRuns)},
      {"Derived passes", double(r.derivedPasses)},
      {"Clears folded into a pass load", double(r.foldedClears)},
      {"Replay attempts", double(r.replayAttempts)},
      {"CPU replay", r.cpuReplay},
      {"CPU constant upload (within replay)", r.constantUpload},
      {"CPU constant packing (within upload)", r.constantPacking},
      {"Constant snapshot bytes copied", double(r.constantSnapshotBytes)},
      {"Buffer writes", r.bufferWrites},
      {"Buffer upload bytes", double(r.bufferUploadBytes)},
      {"Uniform buffer bindings", r.uniformBufferBindings},
      {"Completion fence insertions", double(r.completionCounts[0])},
      {"Completion submits", double(r.completionCounts[1])},
      {"Completion nonblocking fence polls", double(r.completionCounts[2])},
      {"Completion: queue-done request (and the submit without GPU timers)", r.completionTimings[0]},
      {"Completion: event processing (ProcessEvents)", r.completionTimings[2]},
      {"Completion: resource retirement", r.completionTimings[4]},
      {"Completion: frame recycling", r.completionTimings[5]},
      {"Owner execution total", r.ownerExecution},
      {"Replay: execution reservation", r.replayReservation},
      {"Publish: frame validation", r.frameValidation},
      {"Replay: operation loop", r.operationLoop},
      {"Replay: frame submit (Dawn command translation)", r.frameSubmit},
      {"Draw operation total", r.operationTimings[0]},
      {"Draws: texture, sampler and constant bindings", r.drawBindings},
      {"Draws: backend preparation and draw calls", r.drawSubmission},
      {"draw operations", double(r.operationCounts[0])},
      {"fullscreen effect operations", double(r.operationCounts[10])},
      {"UI window operations", double(r.operationCounts[11])},
      {"stage 0 draws", r.stageCpuTimings[0]},
      {"passes", double(r.passes.size())},
      {"unscopedDraws", double(r.unscopedDraws)},
      {"buffer writes by resource", double(r.bufferWritesByResource.size())},
      {"buffer writes by kind (constant)", double(r.bufferWritesByKind[3].writes)},
  };
  for (const auto& [name, value] : rows) EXPECT_GT(value, 0.0) << name;
  scene = {};
}

} // namespace
} // namespace ke::render
