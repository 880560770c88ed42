// One recorded frame replayed by the GL backend (headless EGL) and by the WebGPU backend
// (the CPU Vulkan driver): a clear, three triangles placed and tinted by constant blocks
// and an instanced one whose instances are moved by a per-instance stream. The two read-back
// pictures must agree within 2 per channel, row for row: both devices keep GL's rows in a
// target. Skipped, with the reason, without GL, the WebGPU library or its driver.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/ShaderProgramCache.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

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

// The scene's resources on one backend, and the binding slot of each block there.
struct Scene
{
  ResourceHandle colour, target, positions, instances, vs, fs, instancedVs, pipeline, instanced;
  uint32_t offsetSlot = 0, tintSlot = 0;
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
  RenderTargetDescription rd;
  rd.name = "scene";
  rd.width = rd.height = kSize;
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
  p.depthTestEnable = 0;
  p.depthCompare = CompareFunc::Always;
  p.depthWrite = 0;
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
  return s.colour.IsValid() && s.target.IsValid() && s.positions.IsValid() && s.pipeline.IsValid() &&
         s.instanced.IsValid() && s.instances.IsValid();
}

// Records, publishes and replays the frame; false at the first refusal.
bool RunFrame(BackendBase& backend, FrameRecorder& recorder, const Scene& s, uint64_t index)
{
  if (!recorder.AdmitFrame(backend.GetFrameAdmission(), index, 1, 1) || recorder.IsFrameDeferred()) return false;
  recorder.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
  if (!recorder.BeginFrame(index, 1, 1)) return false;
  FrameRecording& frame = recorder.GetFrameState().mRecording;
  const float clear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
  std::array<std::array<uint8_t, 16>, 1> value{};
  std::memcpy(value[0].data(), clear, 16);
  RenderTargetRecord record;
  record.handle = s.target, record.width = record.height = kSize, record.attachmentMask = 8;
  if (!recorder.ClearTarget(&record, 8, value, backend.DefaultTargetAttachmentMask())) return false;
  const FrameAssetRef pipeline = recorder.PassResource(FrameAssetClass::Pipeline, s.pipeline, 0);
  const FrameAssetRef target = recorder.PassResource(FrameAssetClass::RenderTarget, s.target, 0);
  const FrameAssetRef positions = frame.mAssets.Intern(FrameAssetClass::Buffer, s.positions, 0);
  const FrameAssetRef instanced = recorder.PassResource(FrameAssetClass::Pipeline, s.instanced, 0);
  const FrameAssetRef instances = frame.mAssets.Intern(FrameAssetClass::Buffer, s.instances, 0);
  const float offsets[4][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0.5f, 1, 0, 0}, {0, 0, 0, 0}};
  const float tints[4][4] = {{1, 0, 0, 1}, {0, 0.5f, 0, 1}, {0.25f, 0.75f, 1, 1}, {1, 1, 0, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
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
    d.attachmentMask = 8;
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
  }
  if (!recorder.PublishFrame(backend)) return false;
  return FrameBuilder::Apply(recorder, backend.GetFrameResultSource(), 1, 1);
}

std::vector<uint8_t> ReadBack(BackendBase& backend, const ResourceHandle& texture)
{
  const uint64_t id = backend.RequestTextureReadback(backend.TextureStorageOf(texture));
  if (id == 0) return {};
  for (int i = 0; i < 2000 && backend.IsReadbackReady(id) < 2; ++i) {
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
    FrameRecorder recorder;
    ASSERT_TRUE(RunFrame(*gl, recorder, scene, 1));
    pictures[0] = ReadBack(*gl, scene.colour);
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
    PipelineStorageWebGPU* storage = nullptr;
    PipelineStorageWebGPU* instanced = nullptr;
    for (int i = 0; i < 5000; ++i) {
      webgpu->ServicePipelines();
      storage = static_cast<PipelineStorageWebGPU*>(webgpu->PipelineStorageOf(scene.pipeline));
      instanced = static_cast<PipelineStorageWebGPU*>(webgpu->PipelineStorageOf(scene.instanced));
      if (storage && instanced && storage->state != PipelineState::Translating &&
          instanced->state != PipelineState::Translating)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(storage && instanced);
    ASSERT_EQ(storage->state, PipelineState::Ready);
    ASSERT_EQ(instanced->state, PipelineState::Ready);
    for (const BindingLayoutEntry& e : storage->bindingLayout.entries) {
      if (e.name.find("ObjectDraw") != std::string::npos) scene.offsetSlot = e.unit;
      if (e.name.find("ObjectTint") != std::string::npos) scene.tintSlot = e.unit;
    }
    FrameRecorder recorder;
    ASSERT_TRUE(RunFrame(*webgpu, recorder, scene, 1));
    pictures[1] = ReadBack(*webgpu, scene.colour);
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
  EXPECT_EQ(at(2, 2), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(kSize - 3, kSize - 3), (std::vector<uint8_t>{0, 0, 64, 255}));
  // Both instances of the last draw, drawn over the others.
  EXPECT_EQ(at(40, kSize - 1 - 24), (std::vector<uint8_t>{255, 255, 0, 255}));
  EXPECT_EQ(at(24, kSize - 1 - 48), (std::vector<uint8_t>{255, 255, 0, 255}));
  {
  }
  EXPECT_EQ(differing, 0u) << first;
  EXPECT_GT(lit, 100u) << "the triangles are missing from the GL picture";
}

} // namespace
} // namespace ke::render
