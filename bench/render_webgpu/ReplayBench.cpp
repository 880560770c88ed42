// The replay of a recorded frame of 1,000 draws (one pipeline, two 16-byte blocks each) on
// the CPU Vulkan driver's device, against the same draws encoded directly through the table
// by a plain loop (one bind group, dynamic offsets). Both pictures are read back and
// compared before anything is timed; each iteration's time is the replay (or the loop) and
// its submission, not the recording or the GPU's work.
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace ke::render;
using ke::PixelFormat;

// Draws one scene of small tinted triangles in two ways and times the CPU cost of each. TheDevice
// sets up the backend, target, buffer and pipeline once; Check then publishes and replays a frame,
// builds the direct loop's resources from what that replay left behind, and compares the two
// pictures. Both benchmarks go through Check first and are skipped with its error if anything
// failed. The recorder and the frame counter live in the Checked object, so the frame numbers run
// on from the check into the timed rounds.
constexpr uint32_t kSize = 64;
constexpr uint32_t kDraws = 1000;
constexpr uint64_t kStride = 512; // two blocks per draw, each at the uniform offset alignment
constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
constexpr const char* kVertex = "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
                                "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n";
constexpr const char* kFragment =
    "uniform ObjectTint { vec4 u_tint; };\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";

// Places draw i on a 10 x 10 grid with a step of 0.1, from -0.5 to 0.4 on both axes. Draw 237 gets
// x = 7 * 0.1 - 0.5 = 0.2 and y = 3 * 0.1 - 0.5 = -0.2. The grid repeats after 100 draws, so ten
// draws share a cell.
std::array<float, 4> Offset(uint32_t i) { return {float(i % 10) * 0.1f - 0.5f, float(i / 10 % 10) * 0.1f - 0.5f, 0, 0}; }
// The colours repeat after 105 draws and the cells after 100, so draws that share a cell can
// differ in colour: draw 0 is black, draw 100 has red 2/7 and blue 1/3. A wrong draw order can
// thus show up in the picture comparison.
std::array<float, 4> Tint(uint32_t i) { return {float(i % 7) / 7.0f, float(i % 5) / 5.0f, float(i % 3) / 3.0f, 1}; }

// What both benchmarks draw with. The backend is declared first so that it is destroyed last,
// after the handles; storage is a plain pointer got from the backend and owns nothing. A non-empty
// error means the set-up stopped early, and the backend may then be null.
struct Device
{
  std::unique_ptr<BackendWebGPU> backend;
  ResourceHandle colour, target, positions, vs, fs, pipeline;
  PipelineStorageWebGPU* storage = nullptr;
  uint32_t offsetUnit = 0, tintUnit = 0;
  std::string error;
};

Device& TheDevice()
{
  static Device d = [] {
    Device d;
    struct stat info{};
    if (stat(KE_WEBGPU_ICD_FILE, &info) == 0) setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    auto api = LoadWebGPULibrary(ExecutableFolder() + "/" + kWebGPULibraryName);
    // The comma expression stores the message, then yields the object. It needs the std::move, as
    // a Device can't be copied because of its unique_ptr.
    if (!api) return d.error = "libwebgpu_wrapper.so is absent", std::move(d);
    d.backend = std::make_unique<BackendWebGPU>(api);
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    // The process's translation service, as the studio hands it to its device.
    s.sharedContext = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
    d.backend->ApplySettings(s);
    if (!d.backend->CreateInstance() || !d.backend->RequestNativeDevice() || !d.backend->AcquireQueue()) {
      d.backend.reset();
      return d.error = "no WebGPU device (the CPU Vulkan driver is absent)", std::move(d);
    }
    d.backend->LogAdapter();
    d.backend->FillFormatSupport();
    BackendWebGPU& b = *d.backend;
    TextureDescription t;
    t.type = TextureType::Texture2D;
    t.format = PixelFormat::RGBA8888;
    t.width = t.height = kSize;
    t.depth = t.layers = t.levelCount = 1;
    t.usageFlags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT) | uint32_t(GfxITextureUsage::UsageSampledBIT) |
                   uint32_t(GfxITextureUsage::UsageTransferSrcBIT);
    d.colour = b.CreateTexture(t, t.format, nullptr, false, "bench colour");
    RenderTargetDescription rd;
    rd.name = "bench";
    rd.width = rd.height = kSize;
    rd.attachments.push_back({uint64_t(RTAttachmentFlags::Color0), PixelFormat::RGBA8888, 0});
    rd.attachmentHandles.push_back(d.colour);
    d.target = b.CreateRenderTarget(rd);
    const float triangle[] = {-0.1f, -0.1f, 0, 0.1f, -0.1f, 0, -0.1f, 0.1f, 0};
    BufferDescription bd;
    bd.name = "positions";
    bd.size = sizeof triangle;
    bd.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    d.positions = b.CreateBuffer(bd, triangle, "positions", 0);
    ShaderDescription vs, fs;
    vs.stage = ShaderType::Vertex, vs.source = kVertex;
    fs.stage = ShaderType::Fragment, fs.source = kFragment;
    d.vs = b.CreateShader(vs, "vs");
    d.fs = b.CreateShader(fs, "fs");
    PipelineDescription p;
    p.name = "tinted";
    p.shaders = {d.vs, d.fs};
    p.renderTarget = d.target;
    // With the depth test off, overlapping triangles are settled by draw order alone, which both
    // paths must keep.
    p.depthTestEnable = 0;
    p.depthWrite = 0;
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    d.pipeline = b.CreatePipeline(p);
    // CreatePipeline may return while the shaders are still being translated, so the state is
    // polled for up to 5,000 rounds with a 1 ms sleep between them. Any state but Translating ends
    // the wait, a failure included, which is why Ready is tested separately afterwards.
    for (int i = 0; i < 5000; ++i) {
      b.ServicePipelines();
      d.storage = static_cast<PipelineStorageWebGPU*>(b.PipelineStorageOf(d.pipeline));
      if (d.storage && d.storage->state != PipelineState::Translating) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!d.storage || d.storage->state != PipelineState::Ready) return d.error = "the pipeline was not made", std::move(d);
    // The units are read from the layout once the pipeline is Ready. Publish needs them for its
    // binding slots, and EncodeDirect uses the tint unit to tell the tint block from the offset
    // block.
    for (const BindingLayoutEntry& e : d.storage->bindingLayout.entries) {
      if (e.name.find("ObjectDraw") != std::string::npos) d.offsetUnit = e.unit;
      if (e.name.find("ObjectTint") != std::string::npos) d.tintUnit = e.unit;
    }
    b.EnsureFrameReplay();
    return d;
  }();
  return d;
}

// Records and publishes the frame: a clear and the 1,000 draws.
bool Publish(Device& d, FrameRecorder& recorder, uint64_t index, const char** why = nullptr)
{
  BackendWebGPU& backend = *d.backend;
  const char* dummy = nullptr;
  // Lets the code below write through why without null checks. Each step stores its name before it
  // is tried, so after a false return the last name is the step that failed.
  if (!why) why = &dummy;
  *why = "admit";
  if (!recorder.AdmitFrame(backend.GetFrameAdmission(), index, 1, 1)) return false;
  *why = "deferred";
  if (recorder.IsFrameDeferred()) return false;
  recorder.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
  *why = "begin";
  if (!recorder.BeginFrame(index, 1, 1)) return false;
  *why = "clear";
  FrameRecording& frame = recorder.GetFrameState().mRecording;
  std::array<std::array<uint8_t, 16>, 1> value{};
  std::memcpy(value[0].data(), kClear, 16);
  RenderTargetRecord record;
  record.handle = d.target, record.width = record.height = kSize, record.attachmentMask = 8;
  if (!recorder.ClearTarget(&record, 8, value, backend.DefaultTargetAttachmentMask())) return false;
  const FrameAssetRef pipeline = recorder.PassResource(FrameAssetClass::Pipeline, d.pipeline, 0);
  const FrameAssetRef target = recorder.PassResource(FrameAssetClass::RenderTarget, d.target, 0);
  const FrameAssetRef positions = frame.mAssets.Intern(FrameAssetClass::Buffer, d.positions, 0);
  for (uint32_t i = 0; i < kDraws; ++i) {
    // The draw table is indexed by the count in use, not by its size, so entries left from an
    // earlier frame can be reused. That is why ResetPending runs before the fields are set. The
    // reference is taken after the resize, which could move the table.
    const size_t slot = size_t(frame.mDrawsInUse);
    if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
    RecordedDraw& draw = frame.mDraws[slot];
    draw.ResetPending();
    draw.pipeline = pipeline, draw.target = target, draw.bakeFlag = 1;
    DrawStreamBinding& stream = draw.vertexStreams[0];
    stream.ResetState();
    stream.buffer = positions, stream.stride = 12, stream.attributeCount = 1;
    stream.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    draw.streamCount = 1;
    draw.ranges.assign(1, {0, 3, 0, 0, 0});
    draw.rangeCount = 1;
    draw.viewport = {0, 0, int32_t(kSize), int32_t(kSize)};
    const std::array<float, 4> offset = Offset(i), tint = Tint(i);
    CapturedConstantBlock o, t;
    // Offset keys run from 100 to 1,099 and tint keys from 100,000 to 100,999, so no two blocks of
    // a frame share a key.
    o.logicalKey = 100 + i, o.size = 16, o.bindingSlot = d.offsetUnit;
    o.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {o.logicalKey, 0, 16}, offset.data());
    t.logicalKey = 100000 + i, t.size = 16, t.bindingSlot = d.tintUnit;
    t.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {t.logicalKey, 0, 16}, tint.data());
    draw.blocks = {o, t};
    draw.attachmentMask = 8;
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
  }
  *why = "publish";
  return recorder.PublishFrame(backend);
}

// The direct loop's resources: the constants of every draw in one buffer and one bind group.
struct Direct
{
  wgpu::WGPUBuffer constants = nullptr;
  wgpu::WGPUBindGroup group = nullptr;
  wgpu::WGPURenderPipeline pipeline = nullptr;
  std::vector<uint32_t> dynamicUnits; // the units of the dynamic entries, by binding
};

// Has to run after a first replay, because it borrows the pipeline and the bind group layout of
// the variant found then, so both paths draw with the same pipeline. On failure it returns false
// with the reason in error.
bool MakeDirect(Device& d, Direct& out, std::string& error)
{
  BackendWebGPU& b = *d.backend;
  const WgpuTable& api = b.Api();
  if (d.storage->variants.empty() || !d.storage->variants[0].record || !d.storage->variants[0].record->renderPipeline)
    return error = "no pipeline variant after the first replay", false;
  const PipelineVariantRecord& variant = *d.storage->variants[0].record;
  out.pipeline = variant.renderPipeline;
  std::vector<uint8_t> bytes(size_t(kDraws) * kStride, 0);
  for (uint32_t i = 0; i < kDraws; ++i) {
    const std::array<float, 4> offset = Offset(i), tint = Tint(i);
    std::memcpy(&bytes[size_t(i) * kStride], offset.data(), 16);
    // Draw 3 has its offset at byte 1536 and its tint at 1792.
    std::memcpy(&bytes[size_t(i) * kStride + 256], tint.data(), 16);
  }
  wgpu::WGPUBufferDescriptor bd;
  bd.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  bd.size = bytes.size();
  out.constants = api.DeviceCreateBuffer(b.Device(), &bd);
  if (!out.constants) return error = "no constant buffer", false;
  api.QueueWriteBuffer(b.Queue(), out.constants, 0, bytes.data(), bytes.size());
  std::vector<wgpu::WGPUBindGroupEntry> entries;
  // Each uniform entry points at the one buffer, and the dynamic offset given at draw time picks
  // the block. The units are kept in the order of the entries, which EncodeDirect relies on to
  // line up its offsets.
  for (const BindingLayoutEntry& e : d.storage->bindingLayout.entries) {
    if (e.kind != uint8_t(BindingEntryKind::UniformBuffer)) continue;
    if (!e.dynamic) return error = "the blocks are not bound with dynamic offsets", false;
    wgpu::WGPUBindGroupEntry w;
    w.binding = e.binding;
    w.buffer = out.constants;
    w.size = e.size;
    entries.push_back(w);
    out.dynamicUnits.push_back(e.unit);
  }
  wgpu::WGPUBindGroupDescriptor gd;
  gd.layout = variant.bindGroupLayout;
  gd.entryCount = entries.size();
  gd.entries = entries.data();
  out.group = api.DeviceCreateBindGroup(b.Device(), &gd);
  return out.group ? true : (error = "no bind group", false);
}

void EncodeDirect(Device& d, const Direct& direct)
{
  BackendWebGPU& b = *d.backend;
  const WgpuTable& api = b.Api();
  auto* colour = static_cast<TextureStorageWebGPU*>(b.TextureStorageOf(d.colour));
  auto* positions = static_cast<BufferStorageWebGPU*>(b.BufferStorageOf(d.positions));
  wgpu::WGPURenderPassColorAttachment attachment;
  attachment.view = colour->AttachmentView(0, 0, 1);
  attachment.loadOp = wgpu::LoadOp::Clear;
  attachment.storeOp = wgpu::StoreOp::Store;
  attachment.clearValue = {kClear[0], kClear[1], kClear[2], kClear[3]};
  wgpu::WGPURenderPassDescriptor pd;
  pd.colorAttachmentCount = 1;
  pd.colorAttachments = &attachment;
  wgpu::WGPURenderPassEncoder pass = api.CommandEncoderBeginRenderPass(b.FrameEncoder(), &pd);
  api.RenderPassEncoderSetPipeline(pass, direct.pipeline);
  api.RenderPassEncoderSetVertexBuffer(pass, 0, positions->Buffer(), 0, positions->Description().size);
  api.RenderPassEncoderSetViewport(pass, 0, 0, float(kSize), float(kSize), 0.0f, 1.0f);
  api.RenderPassEncoderSetScissorRect(pass, 0, 0, kSize, kSize);
  std::array<uint32_t, 8> offsets{};
  for (uint32_t i = 0; i < kDraws; ++i) {
    // For draw 2 the offset block starts at 1024 and the tint block at 1024 + 256 = 1280. WebGPU
    // takes dynamic offsets in order of binding number.
    for (size_t k = 0; k < direct.dynamicUnits.size() && k < offsets.size(); ++k)
      offsets[k] = uint32_t(i * kStride + (direct.dynamicUnits[k] == d.tintUnit ? 256 : 0));
    // The group stays the same, but dynamic offsets are arguments of this call, so it is repeated
    // for each draw.
    api.RenderPassEncoderSetBindGroup(pass, 0, direct.group, direct.dynamicUnits.size(), offsets.data());
    api.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
  }
  api.RenderPassEncoderEnd(pass);
  api.RenderPassEncoderRelease(pass);
  b.SubmitFrameEncoder();
}

std::vector<uint8_t> ReadBack(Device& d)
{
  BackendWebGPU& b = *d.backend;
  // An id of 0 means no readback was started; the caller then gets an empty picture, as it does
  // when the wait below runs out.
  const uint64_t id = b.RequestTextureReadback(b.TextureStorageOf(d.colour));
  if (id == 0) return {};
  // Waits for up to 2,000 rounds with a 1 ms sleep in each. A state of 2 or more ends the wait,
  // but just 2 yields data below.
  for (int i = 0; i < 2000 && b.IsReadbackReady(id) < 2; ++i) {
    b.Flush();
    b.Poll();
    b.ServiceReadbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ReadbackResult result;
  const bool taken = b.TakeReadbackResult(id, result);
  b.ReleaseReadback(id);
  return taken && result.state == 2 ? result.data : std::vector<uint8_t>{};
}

// The replay's and the loop's pictures, once; empty `error` when they are the same.
struct Checked
{
  bool done = false;
  std::string error;
  Direct direct;
  FrameRecorder recorder;
  uint64_t nextFrame = 1;
};

// Runs the comparison on the first call and returns the stored outcome afterwards. The done flag
// is set before the work starts, so a failure is kept and not tried again.
Checked& Check()
{
  static Checked c;
  if (c.done) return c;
  c.done = true;
  Device& d = TheDevice();
  if (!d.error.empty()) return c.error = d.error, c;
  if (!Publish(d, c.recorder, c.nextFrame++) ||
      !FrameBuilder::Apply(c.recorder, d.backend->GetFrameResultSource(), 1, 1))
    return c.error = "the frame was not replayed", c;
  const std::vector<uint8_t> replayed = ReadBack(d);
  if (!MakeDirect(d, c.direct, c.error)) return c;
  EncodeDirect(d, c.direct);
  const std::vector<uint8_t> direct = ReadBack(d);
  // The empty test matters: two failed readbacks would compare as equal.
  if (replayed.empty() || replayed != direct) c.error = "the replayed and the directly encoded pictures differ";
  return c;
}

void BM_ReplayRecording(benchmark::State& state)
{
  Checked& c = Check();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  Device& d = TheDevice();
  for (auto _ : state) {
    // A full fence ring defers the frame: the queue is served until one completes (on a
    // loaded machine the CPU driver can take seconds over a backlog of 1,000-draw frames).
    bool published = false;
    const char* why = "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The frame number is passed unchanged on each retry and moves on after success; the 30 s
    // deadline keeps a stuck queue from hanging the run.
    while (!(published = Publish(d, c.recorder, c.nextFrame, &why)) && std::chrono::steady_clock::now() < deadline) {
      d.backend->Poll();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!published) {
      state.SkipWithError((std::string("the frame was not admitted: ") + why).c_str());
      break;
    }
    ++c.nextFrame;
    // The clock starts after publishing, so recording and waiting for admission are left out; the
    // submission is inside, as in the direct loop.
    const auto start = std::chrono::steady_clock::now();
    const bool replayed = FrameBuilder::Apply(c.recorder, d.backend->GetFrameResultSource(), 1, 1);
    d.backend->SubmitFrameEncoder();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!replayed) {
      state.SkipWithError("the frame was not replayed");
      break;
    }
    d.backend->Poll();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDraws);
}
// Without UseManualTime the library would report its own loop time, recording included, and not
// the spans set above.
BENCHMARK(BM_ReplayRecording)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EncodeDirectly(benchmark::State& state)
{
  Checked& c = Check();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  Device& d = TheDevice();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    EncodeDirect(d, c.direct);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    d.backend->Poll();
  }
  // The loop queues frames faster than the CPU driver draws them; the next benchmark, run
  // interleaved with this one, starts on an idle queue (a readback waits for all of it).
  (void)ReadBack(d);
  state.SetItemsProcessed(int64_t(state.iterations()) * kDraws);
}
BENCHMARK(BM_EncodeDirectly)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
