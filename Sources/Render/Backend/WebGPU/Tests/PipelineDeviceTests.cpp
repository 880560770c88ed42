// Pipelines on the real library and the CPU Vulkan driver: building from GLSL whose WGSL
// the test answers through the remote path of the translation service, the pending and
// failed paths, preparation and trimming, variants, and one triangle drawn and read back.
// Skipped, with the reason, when the library or the driver is absent.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"
#include "Render/PreRender/RenderStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace ke::render {
namespace {

using namespace wgpu;

// Counts captured log lines that contain the text, so a line holding it twice still counts once.
// Matching is by substring, which lets the tests pass a prefix such as "WebGPU: " to cover a whole
// family of messages, or a long fragment to pin one down. "WebGPU error" does not contain "WebGPU:
// ", so the two are checked separately.
size_t Count(const ke::test::LogCapture& log, std::string_view text)
{
  // Held in a local so that both iterators below come from one container, even if Texts() builds a
  // new one at each call.
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

// Takes its corners from a constant array by vertex index, so the pipeline needs no vertex streams
// and a plain three-vertex draw gives a triangle around the centre. On a 16-pixel target the base
// runs from pixel 4 to pixel 12, because -0.5 and 0.5 in clip space map to a quarter and three
// quarters of the width.
constexpr const char* kVertexGlsl = R"(
const vec2 kCorner[3] = vec2[3](vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.0, 0.5));
void main() { gl_Position = vec4(kCorner[gl_VertexIndex], 0.0, 1.0); }
)";
// Opaque green at location 0. AnswerAll tells this shader from the one below by searching for the
// text "location = 1) out", so the layout lines must keep their exact spelling.
constexpr const char* kFragmentGlsl = R"(
layout(location = 0) out vec4 o_colour;
void main() { o_colour = vec4(0.0, 1.0, 0.0, 1.0); }
)";
// Writes location 1 only.
constexpr const char* kSecondTargetGlsl = R"(
layout(location = 1) out vec4 o_colour;
void main() { o_colour = vec4(0.0, 0.0, 1.0, 1.0); }
)";

// Written by hand as the counterpart of the vertex GLSL. Nothing derives one from the other:
// AnswerAll passes this text on as the translation, so a change of corners or interface has to be
// made in both.
constexpr const char* kVertexWgsl = R"(
@vertex fn main(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  var corner = array<vec2f, 3>(vec2f(-0.5, -0.5), vec2f(0.5, -0.5), vec2f(0.0, 0.5));
  return vec4f(corner[i], 0.0, 1.0);
})";
constexpr const char* kFragmentWgsl = R"(
@fragment fn main() -> @location(0) vec4f { return vec4f(0.0, 1.0, 0.0, 1.0); })";
// The output sits in a struct whose one member is at location 1, which leaves target 0 unwritten.
// The test with a gap before the written target depends on that.
constexpr const char* kSecondTargetWgsl = R"(
struct Out { @location(1) colour : vec4f }
@fragment fn main() -> Out { var o : Out; o.colour = vec4f(0.0, 0.0, 1.0, 1.0); return o; })";

// True when stat succeeds, which also holds for a folder. It serves to choose between running and
// skipping before the library is loaded.
bool FileExists(const std::string& path)
{
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

// Gives each test its own backend, translation service and log capture. A test usually describes a
// pipeline, builds it, answers the queued translation with AnswerAll, lets ServicePipelines take
// the answer in, and then asks for a variant for given attachment formats. Helpers that read
// results back record into the backend's frame encoder and submit it, so they see work recorded
// earlier.
class PipelineDeviceTest : public ::testing::Test
{
protected:
  // A skip or a fatal failure here keeps the test body from running, but googletest still calls
  // TearDown, which therefore has to cope with a backend that was never made.
  void SetUp() override
  {
    const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
    if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
    if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
    // The Vulkan loader reads this variable when an instance is created, so it is set before the
    // library is loaded and before MakeBackend. The final 1 replaces a value already in the
    // environment, which keeps a machine's own driver from being picked.
    setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    mApi = LoadWebGPULibrary(library);
    ASSERT_TRUE(mApi);
    // With false the requests wait in the service's remote queue, where AnswerAll picks them up.
    // The SPIR-V tests replace this service with one created with true.
    mService = ShaderTranslationService::Create(false);
    MakeBackend(mService);
  }

  // Builds a backend around the given service, replacing the current one. SetUp calls it once, and
  // the SPIR-V tests call it again with another service. Settings go in before the instance, the
  // device and the queue, which are requested in that order because each step builds on the one
  // before it.
  void MakeBackend(std::shared_ptr<ShaderTranslationService> service)
  {
    // The shader handles came from the old backend, so they are let go first, and the old backend
    // is destroyed before a new one is constructed. This also empties the list, so a test that
    // then adds two shaders finds them at indices 0 and 1.
    mShaders.clear();
    mBackend.reset();
    mBackend = std::make_unique<BackendWebGPU>(mApi);
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    s.sharedContext = std::move(service);
    mBackend->ApplySettings(s);
    ASSERT_TRUE(mBackend->CreateInstance());
    ASSERT_TRUE(mBackend->RequestNativeDevice());
    ASSERT_TRUE(mBackend->AcquireQueue());
    mBackend->LogAdapter();
  }

  void TearDown() override
  {
    // Handles go before the backend that issued them. Both statements also work when SetUp was
    // skipped and there is nothing to release.
    mShaders.clear();
    mBackend.reset();
  }

  // The tag makes the texts, and so the translation key, the test's own: answers are
  // remembered process-wide by key.
  ResourceHandle Shader(ShaderType stage, const char* glsl, const std::string& tag)
  {
    ShaderDescription d;
    d.stage = stage;
    // The tag is appended as a GLSL comment, so the text changes while the meaning of the shader
    // stays the same.
    d.source = std::string(glsl) + "\n// " + tag + "\n";
    // The fixture keeps a handle until TearDown or the next MakeBackend, so the shader stays alive
    // after the description that names it is gone.
    mShaders.push_back(mBackend->CreateShader(d, "s"));
    return mShaders.back();
  }

  // Makes a fresh vertex and fragment shader on each call, so two calls give distinct shader
  // handles even for the same name. A test that wants shared shaders copies the description
  // instead.
  PipelineDescription Description(const char* name, const char* fragment = kFragmentGlsl)
  {
    PipelineDescription d;
    d.name = name;
    // Combines the running test's name with the pipeline's, for example "BuildRefusals three", so
    // neither two tests nor two pipelines in one test share a translation by accident.
    const std::string tag = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + " " + name;
    d.shaders = {Shader(ShaderType::Vertex, kVertexGlsl, tag), Shader(ShaderType::Fragment, fragment, tag)};
    d.depthTestEnable = 0;
    return d;
  }

  // Answers every queued request with the WGSL texts for its fragment GLSL.
  void AnswerAll(const char* vertexWgsl = kVertexWgsl, const char* fragmentWgsl = nullptr)
  {
    uint64_t key;
    std::string label, vertex, fragment;
    // Drains the queue: the four output variables are overwritten in each round, and the loop ends
    // when no request is left. With nothing queued it does nothing, which is the case when a
    // translation was already remembered.
    while (mService->TakeRemoteRequest(key, label, vertex, fragment)) {
      // An explicit override wins, then the search for location 1, then the green default. The
      // test is for a null pointer, not for an empty string, so passing "" really sends an empty
      // fragment text.
      const char* f = fragmentWgsl ? fragmentWgsl
                      : fragment.find("location = 1) out") != std::string::npos ? kSecondTargetWgsl
                                                                            : kFragmentWgsl;
      // Handing over the answer does not change a storage by itself. Its state moves on at the
      // next ServicePipelines, which is why callers run that before they look at it.
      mService->ReceiveAnswer(key, true, vertexWgsl, f, "");
    }
  }

  // Builds, answers and services in one go. Null means the build was refused. A non-null result
  // may still be Failed, so tests that need a usable pipeline also check its state.
  std::unique_ptr<PipelineStorageWebGPU> ReadyPipeline(const PipelineDescription& d)
  {
    auto storage = mBackend->BuildPipeline(d, d.name.c_str(), nullptr);
    if (!storage) return nullptr;
    AnswerAll();
    mBackend->ServicePipelines();
    return storage;
  }

  // Copies one level and layer into a mappable buffer, waits for the map and returns the rows
  // without padding. It reckons four bytes per texel, which suits RGBA8 and R32Float, and one row
  // must fit the pitch of 256 bytes, so the width can be 64 at most. The result is empty when the
  // map fails, so callers check the size before they index into it.
  std::vector<uint8_t> ReadTexture(WGPUTexture texture, uint32_t width, uint32_t height, uint32_t level = 0,
                                   uint32_t layer = 0)
  {
    const WgpuTable& api = *mApi;
    // WebGPU requires the row pitch of a texture-to-buffer copy to be a multiple of 256, so even a
    // 1-pixel row takes 256 bytes in the staging buffer.
    const uint32_t pitch = 256;
    WGPUBufferDescriptor d;
    d.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
    d.size = uint64_t(pitch) * height;
    WGPUBuffer staging = api.DeviceCreateBuffer(mBackend->Device(), &d);
    WGPUTexelCopyTextureInfo source;
    source.texture = texture;
    source.mipLevel = level;
    source.origin.z = layer;
    WGPUTexelCopyBufferInfo destination;
    destination.buffer = staging;
    destination.layout.bytesPerRow = pitch;
    destination.layout.rowsPerImage = height;
    WGPUExtent3D size{width, height, 1};
    // Recorded in the frame encoder behind the draws and clears already there, then submitted with
    // them. A render pass still open on that encoder would make the copy invalid, so passes must
    // be ended before this helper is called.
    api.CommandEncoderCopyTextureToBuffer(mBackend->FrameEncoder(), &source, &destination, &size);
    mBackend->SubmitFrameEncoder();
    bool mapped = false;
    WGPUBufferMapCallbackInfo info;
    // In this mode the callback runs inside the wait below, while the local flag it writes through
    // userdata1 still exists. Status 1 is the success value of a buffer map.
    info.mode = CallbackMode::WaitAnyOnly;
    info.callback = [](uint32_t status, WGPUStringView, void* done, void*) { *static_cast<bool*>(done) = status == 1; };
    info.userdata1 = &mapped;
    WGPUFutureWaitInfo wait{api.BufferMapAsync(staging, MapMode::Read, 0, size_t(d.size), info), 0};
    api.InstanceWaitAny(mBackend->Instance(), 1, &wait, UINT64_MAX);
    std::vector<uint8_t> pixels;
    if (mapped) {
      const auto* p = static_cast<const uint8_t*>(api.BufferGetConstMappedRange(staging, 0, size_t(d.size)));
      // Takes width * 4 bytes from the start of each 256-byte row: for a width of 16 that is 64
      // bytes kept and 192 skipped. A null mapped range leaves the result empty.
      for (uint32_t y = 0; y < height && p; ++y) pixels.insert(pixels.end(), p + y * pitch, p + y * pitch + width * 4);
      api.BufferUnmap(staging);
    }
    api.BufferRelease(staging);
    return pixels;
  }

  // A size-square RGBA8 colour target and a buffer of one triangle's positions (the
  // lower-left half of the lower-left quadrant).
  void MakeTriangleTarget(const std::string& name, uint32_t size, ResourceHandle& colour, ResourceRef& target,
                          ResourceHandle& positions)
  {
    TextureDescription td;
    td.type = TextureType::Texture2D;
    td.format = PixelFormat::RGBA8888;
    td.width = td.height = size;
    td.layers = td.levelCount = 1;
    // Created as a colour attachment, since the texture is cleared and drawn to before ReadTexture
    // copies it out.
    td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
    colour = mBackend->CreateTexture(td, td.format, nullptr, false, (name + " colour").c_str());
    RenderTargetStorageDescription rd;
    rd.width = rd.height = size;
    rd.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    target = mBackend->CreateRenderTargetRef(rd, {colour}, name.c_str());
    // Three positions of three floats: (-1, -1), (0, -1) and (-1, 0), with z at 0, hence the
    // 12-byte stride in the tests. On a 64-pixel target it covers about the pixels with x + y
    // below 32, and an offset of 1 in clip space moves it by 32 pixels.
    const float triangle[] = {-1, -1, 0, 0, -1, 0, -1, 0, 0};
    BufferDescription bd;
    bd.size = sizeof triangle;
    bd.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    positions = mBackend->CreateBuffer(bd, triangle, "positions", 0);
  }

  // Declared first, so it captures before SetUp runs and is destroyed after the other members.
  // Lines logged while the backend starts up therefore count in the tests' checks as well.
  ke::test::LogCapture mLog;
  // The table of library functions. The tests call it directly for raw passes and copies, and the
  // backend is constructed from the same table.
  std::shared_ptr<const WgpuTable> mApi;
  std::shared_ptr<ShaderTranslationService> mService;
  std::unique_ptr<BackendWebGPU> mBackend;
  // Keeps the shaders of the current backend alive. It has to be emptied before mBackend is reset.
  std::vector<ResourceHandle> mShaders;
};

// Goes from description to pixels without the replay: the test opens the render pass itself and
// draws with the pipeline of the returned variant record. If this fails while the replay test also
// fails, look at building and variants first.
TEST_F(PipelineDeviceTest, DrawsATriangleFromAnsweredWgslAndReadsItBack)
{
  auto storage = ReadyPipeline(Description("triangle"));
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->state, PipelineState::Ready);

  // A variant is asked for by attachment formats. Only slot 0 is filled in, so this key stands for
  // one RGBA8 target without depth.
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = true;
  // The last argument asks for the pipeline at once. The flag starts as true so that the check
  // below shows the call cleared it.
  auto record = mBackend->PipelineVariant(storage.get(), key, pending, true);
  ASSERT_TRUE(record);
  EXPECT_FALSE(pending);

  TextureDescription td;
  td.type = TextureType::Texture2D;
  td.format = PixelFormat::RGBA8888;
  td.width = td.height = 16;
  td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  auto texture = mBackend->CreateTextureStorage(td, td.format, nullptr, false, "target");
  ASSERT_TRUE(texture);
  auto* t = static_cast<TextureStorageWebGPU*>(texture.get());

  WGPURenderPassColorAttachment colour;
  colour.view = t->AttachmentView(0, 0, 1);
  colour.loadOp = LoadOp::Clear;
  colour.storeOp = StoreOp::Store;
  // Red differs from the triangle's green and from the zeros of a new texture, so the checks can
  // tell a missing clear from a missing draw.
  colour.clearValue = WGPUColor{1.0, 0.0, 0.0, 1.0};
  WGPURenderPassDescriptor pass;
  pass.colorAttachmentCount = 1;
  pass.colorAttachments = &colour;
  WGPURenderPassEncoder encoder = mApi->CommandEncoderBeginRenderPass(mBackend->FrameEncoder(), &pass);
  // The record owns the pipeline the pass uses, so it is kept in a local until the work has been
  // submitted.
  mApi->RenderPassEncoderSetPipeline(encoder, record->renderPipeline);
  mApi->RenderPassEncoderDraw(encoder, 3, 1, 0, 0);
  mApi->RenderPassEncoderEnd(encoder);
  mApi->RenderPassEncoderRelease(encoder);
  const std::vector<uint8_t> pixels = ReadTexture(t->Texture(), 16, 16);
  ASSERT_EQ(pixels.size(), 16u * 16u * 4u);
  // Picks the four bytes of one pixel from tightly packed rows: (8, 9) starts at (9 * 16 + 8) * 4
  // = 608.
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &pixels[(y * 16 + x) * 4];
    return std::vector<uint8_t>{p[0], p[1], p[2], p[3]};
  };
  // The centre of pixel (8, 9) lies about 0.06 right of the middle and 0.19 above or below it. The
  // triangle covers both places, so this check does not depend on which way up the rows are.
  EXPECT_EQ(at(8, 9), (std::vector<uint8_t>{0, 255, 0, 255})); // inside
  EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{255, 0, 0, 255})); // outside: the clear colour
  EXPECT_EQ(at(15, 15), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Polled before counting, so that device errors which arrive with it are in the log by then.
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
  EXPECT_EQ(Count(mLog, "WebGPU: "), 0u) << "no WebGPU line was expected";
}

// A recorded frame replayed on the device: the clear folded into the pass's load, a draw of
// the answered triangle, then a buffer copy that ends the pass so a later draw finds none.
TEST_F(PipelineDeviceTest, ARecordedFrameReplaysItsClearAndDrawInOnePass)
{
  auto storage = ReadyPipeline(Description("replayed"));
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->state, PipelineState::Ready);
  TextureDescription td;
  td.type = TextureType::Texture2D;
  td.format = PixelFormat::RGBA8888;
  td.width = td.height = 16;
  td.layers = td.levelCount = 1;
  td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  ResourceHandle texture = mBackend->CreateTexture(td, td.format, nullptr, false, "replay target");
  RenderTargetStorageDescription rd;
  rd.width = rd.height = 16;
  rd.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
  // The recorded operations name a render target, not a texture, so the colour texture is wrapped
  // in one. The pixels are later read from the texture handle.
  ResourceRef target = mBackend->CreateRenderTargetRef(rd, {texture}, "replay target");
  ASSERT_TRUE(target.GetStorage());
  BufferDescription bd;
  bd.size = 64;
  bd.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
  ResourceHandle a = mBackend->CreateBuffer(bd, nullptr, "a", 0), b = mBackend->CreateBuffer(bd, nullptr, "b", 0);

  // The replay implementation is driven directly, without a recorder or a publication step. Its
  // statistics pointer is set to the backend's block, so the counters checked below are the ones
  // ReplayStats returns.
  RenderFrameReplayWebGPU::Impl impl(*mBackend);
  impl.stats = &mBackend->ReplayStats();
  FrameRecording frame;
  frame.mFrameNumber = 1;
  frame.mFrameIndex = 7;
  // Filled in by hand because no publication does it here. It goes with frame number 1 and with
  // SignalTicket(1) below; the second frame puts 2 in the same slot.
  impl.tickets[0] = {1, 0, 1};
  const FrameAssetRef targetRef = frame.mAssets.Intern(FrameAssetClass::RenderTarget, target.Handle(), 0);
  auto handles = test::FakeHandleTable::Make();
  // The pipeline was made with BuildPipeline and so has a storage but no handle. A fake handle
  // gets it an entry in the asset table, and the real storage is attached to that entry directly.
  const FrameAssetRef pipelineRef = frame.mAssets.Intern(FrameAssetClass::Pipeline, test::FakeHandleTable::Issue(handles), 0);
  frame.mAssets.Lookup(pipelineRef)->resolvedStorage = static_cast<PipelineBase*>(storage.get());
  const FrameAssetRef aRef = frame.mAssets.Intern(FrameAssetClass::Buffer, a, 0);
  const FrameAssetRef bRef = frame.mAssets.Intern(FrameAssetClass::Buffer, b, 0);
  // Resolves the target and the two buffers to their storages. The pipeline is passed over because
  // its storage is already set and its handle comes from the fake table.
  for (FrameAsset& asset : frame.mAssets.Entries())
    if (!asset.resolvedStorage) {
      ASSERT_TRUE(impl.ResolveFrameAsset(asset));
    }

  RecordedDraw draw;
  draw.pipeline = pipelineRef;
  draw.bakeFlag = 1; // the variant is made at once rather than left out while it compiles
  draw.target = targetRef;
  draw.rangeCount = 1;
  // One range of three vertices, which matches the three corners in the vertex shader.
  draw.ranges = {DrawRange{0, 3, 0, 0, 0}};
  draw.viewport.width = draw.viewport.height = 16;
  frame.mDraws = {draw};
  RecordedOperation clear, drawOp, copy;
  clear.kind = RecordedOperationKind::ColourClear;
  clear.secondAsset = targetRef;
  drawOp.kind = RecordedOperationKind::Draw;
  copy.kind = RecordedOperationKind::BufferCopy;
  copy.firstAsset = aRef;
  copy.secondAsset = bRef;
  copy.size = 16;
  // Positions 0 to 3 are the clear, the draw, the copy and the same draw again. A copy cannot be
  // recorded inside a render pass, so it ends the pass and the last draw meets none.
  frame.mOperations = {clear, drawOp, copy, drawOp};
  DerivedPass pass;
  pass.target = targetRef;
  pass.attachmentMask = uint32_t(RTAttachmentFlags::Color0);
  pass.operationCount = 4;
  pass.attachments[0].clear = 1;
  const float red[4] = {1, 0, 0, 1};
  // Clear values are kept as raw bytes, so the four floats are copied in as 16 bytes rather than
  // converted.
  std::memcpy(pass.attachments[0].clearValue.data(), red, sizeof red);
  frame.mDerivedPasses.passes = {pass};
  frame.mDerivedPasses.operationPass = {0, 0, 0, 0};
  // Marks operation 0 as done by the load action of the pass. It still counts as executed, which
  // is why three operations are expected rather than two.
  frame.mDerivedPasses.passLoad = {1, 0, 0, 0};

  // A failed operation does not fail the frame: it is skipped, counted and logged with the frame
  // index 7 and its position 3, and the call still returns true.
  ASSERT_TRUE(impl.ReplayRecording(frame, true));
  const BackendFrameStats& stats = mBackend->ReplayStats();
  EXPECT_EQ(stats.operationsExecuted, 3u); // the folded clear, the first draw and the copy
  EXPECT_EQ(stats.replayFailures, 1u);     // the draw after the copy has no pass
  EXPECT_EQ(stats.drawCalls, 1u);
  EXPECT_EQ(Count(mLog, "RenderFrameReplay: frame 7 draw operation 3 failed and was skipped"), 1u);
  EXPECT_TRUE(impl.SignalTicket(1)); // requests the fence, which submits the frame
  EXPECT_EQ(impl.fences.Count(), 1u);

  auto* t = static_cast<TextureStorageWebGPU*>(mBackend->TextureStorageOf(texture));
  const std::vector<uint8_t> pixels = ReadTexture(t->Texture(), 16, 16);
  ASSERT_EQ(pixels.size(), 16u * 16u * 4u);
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &pixels[(y * 16 + x) * 4];
    return std::vector<uint8_t>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(8, 9), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{255, 0, 0, 255}));
  // The fence completes when the GPU is done, so it is polled for: up to 100 rounds of 5 ms, about
  // half a second, ending as soon as no fence is outstanding.
  for (int i = 0; i < 100 && impl.fences.Count() != 0; ++i) {
    impl.ownerBound = true;
    impl.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(impl.fences.Count(), 0u);
  EXPECT_EQ(impl.fences.Completed(), 1u);
  // The pass's timestamp pair is read back once mapped (only the structure: this driver's
  // GPU time is CPU rasterisation, coarsely quantised).
  if (Count(mLog, "RenderGpuTimers: timestamp queries on (pass boundaries only") == 1) {
    // The timestamps come back through a later buffer map, after the fence, so they get a wait of
    // their own of up to about a second.
    for (int i = 0; i < 200 && stats.timedFrames == 0; ++i) {
      impl.Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stats.timedFrames, 1u);
    EXPECT_EQ(stats.lastTimedFrame, 7u);
    EXPECT_EQ(stats.slotCounts[0], 1u);
    EXPECT_GE(stats.gpuFrameMilliseconds, 0.0);
    // The timestamp set used by the frame is back on the free list after its readback, ready for
    // another frame.
    EXPECT_EQ(impl.freeTimestampSets.size(), 1u);
  } else {
    EXPECT_EQ(Count(mLog, "RenderGpuTimers: the timestamp-query feature is unavailable"), 1u);
  }

  // A second frame writes 16 bytes through the staging buffer; the buffer reads them back.
  FrameRecording writes;
  writes.mFrameNumber = 2;
  writes.mFrameIndex = 8;
  impl.tickets[0] = {2, 0, 2};
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The payload holds the bytes to be written. The write operation sets no source position, so it
  // takes the bytes placed at the start.
  ASSERT_TRUE(writes.mPayload.TryAllocate(bytes, sizeof bytes, 4, 1 << 20));
  const FrameAssetRef written = writes.mAssets.Intern(FrameAssetClass::Buffer, b, 0);
  ASSERT_TRUE(impl.ResolveFrameAsset(*writes.mAssets.Lookup(written)));
  RecordedOperation write;
  write.kind = RecordedOperationKind::BufferWrite;
  write.secondAsset = written;
  // Bytes 16 to 31 of the 64-byte buffer are replaced, and the readback below asks for exactly
  // that range.
  write.destinationOffset = 16;
  write.size = 16;
  writes.mOperations = {write};
  ASSERT_TRUE(impl.ReplayRecording(writes, true));
  EXPECT_EQ(stats.stagedCopies, 1u);
  EXPECT_TRUE(impl.SignalTicket(2));
  const uint64_t id = mBackend->RequestBufferReadback(mBackend->BufferStorageOf(b), 16, 16);
  ASSERT_NE(id, 0u);
  // A readback reports 1 while it is pending and 2 when its data is there, so the loop waits for
  // 2, for about a second at most.
  for (int i = 0; i < 500 && mBackend->IsReadbackReady(id) < 2; ++i) {
    mBackend->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ReadbackResult read;
  ASSERT_TRUE(mBackend->TakeReadbackResult(id, read));
  mBackend->ReleaseReadback(id);
  EXPECT_EQ(read.data, std::vector<uint8_t>(bytes, bytes + 16));
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
  // Both recordings drop what they interned while the handles, the replay and the backend still
  // exist.
  writes.Clear();
  frame.Clear();
}

// Translation succeeds here but the device refuses the text. The storage must end as Failed, with
// one log line that names the pipeline and the stage.
TEST_F(PipelineDeviceTest, ARejectedModuleFailsTheStorageAndLogsOnce)
{
  auto storage = mBackend->BuildPipeline(Description("broken"), "broken", nullptr);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->state, PipelineState::Translating);
  // The fragment text has the right shape but returns an undeclared name, so the fault shows only
  // when the device compiles the module. The vertex text is valid, which keeps the report to the
  // fragment stage.
  AnswerAll(kVertexWgsl, "@fragment fn main() -> @location(0) vec4f { return oops; }");
  mBackend->ServicePipelines();
  EXPECT_EQ(storage->state, PipelineState::Failed);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU: shader module broken (fragment): "), 1u);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = true;
  // A failed storage gives no variant and reports nothing pending, so a caller can drop the draw
  // instead of waiting for a pipeline that will not come.
  EXPECT_FALSE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  EXPECT_FALSE(pending);
}

// A pipeline reading one vertex stream: the device accepts its buffer layout and attributes.
TEST_F(PipelineDeviceTest, AVertexStreamPipelineIsCreated)
{
  constexpr const char* positionGlsl = R"(
layout(location = 0) in vec3 v_position0;
void main() { gl_Position = vec4(v_position0, 1.0); }
)";
  constexpr const char* positionWgsl = R"(
@vertex fn main(@location(0) p : vec3f) -> @builtin(position) vec4f { return vec4f(p, 1.0); })";
  // Starts from the usual description and swaps the vertex shader for one that reads a position.
  // The fragment shader stays as it was.
  PipelineDescription d = Description("stream");
  const std::string tag = "stream position";
  d.shaders[0] = Shader(ShaderType::Vertex, positionGlsl, tag);
  VertexAttribute position;
  position.semantic = GfxVertexComponent::Position0;
  position.format = GfxVertexComponentFormat::FloatVec3;
  d.vertexStreams.resize(1);
  // Three 4-byte floats, tightly packed, make a stride of 12.
  d.vertexStreams[0].stride = 12;
  d.vertexStreams[0].attributes = {position};
  auto storage = mBackend->BuildPipeline(d, d.name.c_str(), nullptr);
  ASSERT_TRUE(storage);
  // The vertex text is overridden because the default answer has no input at location 0, and the
  // test is about the layout that feeds one.
  AnswerAll(positionWgsl);
  mBackend->ServicePipelines();
  ASSERT_EQ(storage->state, PipelineState::Ready);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = true;
  // A second capture opened here sees just the lines logged while the variant is made. On failure
  // the first of them is printed with the check.
  ke::test::LogCapture log;
  EXPECT_TRUE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  EXPECT_EQ(Count(log, "WebGPU: "), 0u) << (log.Texts().empty() ? "" : log.Texts()[0]);
}

// Separates two kinds of refusal: malformed descriptions return null silently, while a missing
// shader returns null and says why.
TEST_F(PipelineDeviceTest, BuildRefusals)
{
  // Three shader references, a handle whose id halves disagree, and a stream without
  // components: null, nothing logged.
  PipelineDescription three = Description("three");
  three.shaders.push_back(three.shaders[0]);
  EXPECT_FALSE(mBackend->BuildPipeline(three, "three", nullptr));
  PipelineDescription odd = Description("odd");
  odd.shaders[1] = ResourceHandle(0x1, 0, nullptr);
  EXPECT_FALSE(mBackend->BuildPipeline(odd, "odd", nullptr));
  PipelineDescription empty = Description("empty");
  // The stream has a stride but no attributes, so there is nothing in it to bind.
  empty.vertexStreams.resize(1);
  empty.vertexStreams[0].stride = 16;
  EXPECT_FALSE(mBackend->BuildPipeline(empty, "empty", nullptr));
  EXPECT_EQ(Count(mLog, "WebGPU: "), 0u);

  PipelineDescription missing = Description("missing");
  // A default handle stands for no shader at all. Unlike the cases above this one is logged, with
  // the pipeline's name and the reason.
  missing.shaders[1] = ResourceHandle();
  EXPECT_FALSE(mBackend->BuildPipeline(missing, "missing", nullptr));
  EXPECT_EQ(Count(mLog, "WebGPU: shaders of pipeline missing do not translate: a graphics pipeline needs a vertex and "
                        "a fragment shader"),
            1u);
}

// Shows that the limit is inclusive and checked while building: 13 blocks are refused when 12 are
// allowed and accepted when 13 are. No translation is answered, so the count must come from the
// GLSL.
TEST_F(PipelineDeviceTest, UniformBufferLimitPerStage)
{
  std::string glsl;
  for (int i = 0; i < 13; ++i) glsl += "layout(std140) uniform B" + std::to_string(i) + " { vec4 v" + std::to_string(i) + "; };\n";
  // The output adds up all thirteen members, so no block is left unused in the shader.
  std::string sum = "vec4(0.0)";
  for (int i = 0; i < 13; ++i) sum += " + v" + std::to_string(i);
  const std::string fragment13 = glsl + "layout(location = 0) out vec4 o;\nvoid main() { o = " + sum + "; }\n";
  // The second number is the uniform buffer limit per stage. Lowering it makes the result
  // independent of what the driver offers.
  mBackend->SetPipelineLimitsForTest(8, 12);
  PipelineDescription d = Description("thirteen", fragment13.c_str());
  EXPECT_FALSE(mBackend->BuildPipeline(d, "thirteen", nullptr));
  EXPECT_EQ(Count(mLog, "WebGPU: pipeline thirteen binds 13 uniform buffers, the device allows 12 per stage"), 1u);
  mBackend->SetPipelineLimitsForTest(8, 13);
  // The same description passes once the limit is raised, which shows the earlier refusal is not
  // remembered. The returned storage is a temporary and is gone at the end of the statement.
  EXPECT_TRUE(mBackend->BuildPipeline(d, "thirteen", nullptr));
}

// Follows the list of waiting storages: an entry stays, without being duplicated, while
// ServicePipelines finds no answer, and leaves when the answer is taken in or the storage is
// destroyed.
TEST_F(PipelineDeviceTest, PendingTranslationIsListedOnceAndReadyAfterTheAnswer)
{
  auto storage = mBackend->BuildPipeline(Description("pending"), "pending", nullptr);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->state, PipelineState::Translating);
  EXPECT_EQ(mBackend->PendingPipelineCount(), 1u);
  mBackend->ServicePipelines();
  EXPECT_EQ(storage->state, PipelineState::Translating);
  EXPECT_EQ(mBackend->PendingPipelineCount(), 1u);
  AnswerAll();
  mBackend->ServicePipelines();
  EXPECT_EQ(storage->state, PipelineState::Ready);
  EXPECT_EQ(mBackend->PendingPipelineCount(), 0u);

  // A storage destroyed while it waits leaves the list.
  auto waiting = mBackend->BuildPipeline(Description("waiting", kSecondTargetGlsl), "waiting", nullptr);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(mBackend->PendingPipelineCount(), 1u);
  // Destroying the storage has to remove it from the list, otherwise the next ServicePipelines
  // would reach an object that no longer exists.
  waiting.reset();
  EXPECT_EQ(mBackend->PendingPipelineCount(), 0u);
}

// The translation is answered as successful but with an empty fragment text. That must end in
// Failed with its own message, rather than leave the storage translating or pass an empty module
// on.
TEST_F(PipelineDeviceTest, AnEmptyFragmentAnswerFails)
{
  auto storage = mBackend->BuildPipeline(Description("empty wgsl"), "empty wgsl", nullptr);
  ASSERT_TRUE(storage);
  AnswerAll(kVertexWgsl, "");
  mBackend->ServicePipelines();
  EXPECT_EQ(storage->state, PipelineState::Failed);
  EXPECT_EQ(Count(mLog, "WebGPU: pipeline empty wgsl received no WGSL"), 1u);
}

// Follows a prepared pipeline through its life: requested, ready, refused to another thread,
// dropped after going unasked for long enough, prepared again and finally handed over to the
// caller.
TEST_F(PipelineDeviceTest, PreparationTakesStripsAtOnceAndTrimsUnaskedEntries)
{
  PipelineDescription strip = Description("strip");
  strip.topology = ke::render::PrimitiveTopology::TriangleStrip;
  // The result is 1 while the translation is outstanding and 0 once the entry is ready, as the
  // same call shows after the answer.
  EXPECT_EQ(mBackend->PreparePipeline(strip), 1);
  AnswerAll();
  mBackend->ServicePipelines();
  EXPECT_EQ(mBackend->PreparePipeline(strip), 0);
  EXPECT_EQ(mBackend->VariantCacheSize(), 0u); // no variant for a strip
  EXPECT_EQ(mBackend->PreparedPipelineCount(), 1u);

  // Off the owner thread slot 85 refuses even the ready entry.
  std::unique_ptr<PipelineBase> elsewhere;
  // The thread is joined at once, so the backend is never used by two threads at the same time;
  // just the identity of the caller differs. The refusal must leave the entry in place.
  std::thread([&] { elsewhere = mBackend->CreatePipelineStorage(strip, "strip", nullptr); }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(mBackend->PreparedPipelineCount(), 1u);

  // The entry survives 600 presents without being asked for and is dropped at the next one. A
  // change of that limit has to be followed here.
  for (int i = 0; i < 600; ++i) mBackend->Present(nullptr);
  EXPECT_EQ(mBackend->PreparedPipelineCount(), 1u);
  mBackend->Present(nullptr);
  EXPECT_EQ(mBackend->PreparedPipelineCount(), 0u);

  // A ready entry is taken by slot 85 on the owner thread.
  EXPECT_EQ(mBackend->PreparePipeline(strip), 0);
  // Taking the entry moves it out of the prepared list, so the count falls to 0 and the caller
  // owns the storage.
  auto taken = mBackend->CreatePipelineStorage(strip, "strip", nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(static_cast<PipelineStorageWebGPU*>(taken.get())->state, PipelineState::Ready);
  EXPECT_EQ(mBackend->PreparedPipelineCount(), 0u);
}

// With the last argument false the first request returns null and sets pending. The pipeline
// arrives through the library's event processing, and repeating the same request then returns the
// record.
TEST_F(PipelineDeviceTest, AsynchronousVariantArrivesInEventProcessing)
{
  auto storage = ReadyPipeline(Description("async"));
  ASSERT_TRUE(storage && storage->state == PipelineState::Ready);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = false;
  EXPECT_FALSE(mBackend->PipelineVariant(storage.get(), key, pending, false));
  EXPECT_TRUE(pending);
  std::shared_ptr<PipelineVariantRecord> record;
  // Each round processes events before asking again, since that is what delivers the finished
  // pipeline. The limit is 2000 rounds with a 1 ms pause.
  for (int i = 0; i < 2000 && !record; ++i) {
    mApi->InstanceProcessEvents(mBackend->Instance());
    record = mBackend->PipelineVariant(storage.get(), key, pending, false);
    if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(record);
  EXPECT_FALSE(pending);

  // Meanwhile-synchronous: a second key is created at once; the late pipeline goes.
  PipelineVariantKey other = key;
  other.colorFormats[0] = TextureFormat::BGRA8Unorm;
  EXPECT_FALSE(mBackend->PipelineVariant(storage.get(), other, pending, false));
  EXPECT_TRUE(pending);
  // Asked for at once while the asynchronous creation of the same key is still under way. The
  // record has to be usable immediately.
  auto now = mBackend->PipelineVariant(storage.get(), other, pending, true);
  ASSERT_TRUE(now);
  WGPURenderPipeline first = now->renderPipeline;
  // Fifty rounds give the late pipeline time to arrive. It must not replace the one in the record,
  // because draws may already have been recorded with that one.
  for (int i = 0; i < 50; ++i) mApi->InstanceProcessEvents(mBackend->Instance());
  EXPECT_EQ(now->renderPipeline, first);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// The record depends on shaders and state, not on the pipeline's name. Two separate storages must
// therefore return the same record, and the cache holds a single entry.
TEST_F(PipelineDeviceTest, EqualShadersAndStateShareOneRecord)
{
  PipelineDescription a = Description("first");
  // Copying the description copies the shader handles. Calling Description again would make new
  // shaders with other texts and defeat the test.
  PipelineDescription b = a; // the same shaders under another name
  b.name = "second";
  auto one = ReadyPipeline(a);
  auto two = ReadyPipeline(b);
  ASSERT_TRUE(one && two);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = false;
  auto r1 = mBackend->PipelineVariant(one.get(), key, pending, true);
  auto r2 = mBackend->PipelineVariant(two.get(), key, pending, true);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(mBackend->VariantCacheSize(), 1u);
}

// WebGPU has no triangle fan topology, so building succeeds and the refusal comes when a variant
// is asked for. Repeated requests, at once or not, stay null without being pending, and each
// message is logged a single time.
TEST_F(PipelineDeviceTest, TriangleFansAreRefusedOnceAndTrianglesAreNot)
{
  PipelineDescription fan = Description("fan");
  fan.topology = ke::render::PrimitiveTopology::TriangleFan;
  auto storage = ReadyPipeline(fan);
  ASSERT_TRUE(storage);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = true;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(mBackend->PipelineVariant(storage.get(), key, pending, i == 0));
  EXPECT_FALSE(pending);
  EXPECT_EQ(Count(mLog, "WebGPU: pipeline fan uses a primitive topology WebGPU lacks (triangle fans; scene Meshes "
                        "upload theirs as triangle lists)"),
            1u);
  EXPECT_EQ(Count(mLog, "WebGPU: pipeline fan could not be created for its attachment formats"), 1u);
  // The same key works for a triangle list, so the refusal belongs to the fan pipeline and not to
  // the attachment formats.
  auto triangles = ReadyPipeline(Description("triangles"));
  EXPECT_TRUE(mBackend->PipelineVariant(triangles.get(), key, pending, true));
}

TEST_F(PipelineDeviceTest, AGapBeforeTheOnlyWrittenTargetAndTheDefaultStencil)
{
  PipelineDescription d = Description("gap", kSecondTargetGlsl);
  d.flags = 0x10; // writes colour target 1
  // Stencil is switched on with an operation other than the default. WebGPU refuses such a state
  // when the depth format has no stencil aspect, so the three variants below cover no depth
  // format, depth without stencil, and depth with stencil.
  d.stencilEnable = 1;
  d.stencilFront.passOp = StencilOp::Replace;
  auto storage = ReadyPipeline(d);
  ASSERT_TRUE(storage);
  PipelineVariantKey key;
  // Slot 0 keeps format 0 and slot 1 is filled, which forms the gap: the target list still has to
  // reach index 1.
  key.colorFormats[1] = TextureFormat::RGBA8Unorm;
  bool pending = false;
  // Dawn refuses a written mask on target 0, which the shader does not write: the pipeline
  // exists only when target 0 has format 0 and mask 0.
  EXPECT_TRUE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  key.depthFormat = TextureFormat::Depth24Plus; // stencil on, but the format has none
  EXPECT_TRUE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  key.depthFormat = TextureFormat::Depth24PlusStencil8;
  EXPECT_TRUE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
  EXPECT_EQ(Count(mLog, "WebGPU: render pipeline of gap"), 0u);
}

// Uses a service that delivers SPIR-V modules in place of WGSL, so no answers are given by hand.
// When a local WGSL translator exists this path is not taken, and the test is skipped.
TEST_F(PipelineDeviceTest, WithoutATranslatorTheEngineGlslDrawsThroughSpirv)
{
  auto spirv = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
  if (spirv->TranslatesLocally()) GTEST_SKIP() << "a WGSL translator is present";
  ASSERT_TRUE(spirv->GivesSpirv());
  // Replaces the backend SetUp made. The handles of the earlier one are dropped inside.
  MakeBackend(spirv);
  auto storage = mBackend->BuildPipeline(Description("spirv"), "spirv", nullptr);
  ASSERT_TRUE(storage);
  // Translation now finishes in its own time, so the loop services and sleeps for up to 5000
  // rounds. It leaves on any state other than Translating, so a failure ends it early and is
  // caught by the check after it.
  for (int i = 0; i < 5000 && storage->state == PipelineState::Translating; ++i) {
    mBackend->ServicePipelines();
    if (storage->state == PipelineState::Translating) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(storage->state, PipelineState::Ready);
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = false;
  EXPECT_TRUE(mBackend->PipelineVariant(storage.get(), key, pending, true));
  // The notice may be absent or appear once, but it must not be repeated for each pipeline.
  EXPECT_LE(Count(mLog, "WebGPU: no WGSL translator, using SPIR-V modules"), 1u);

  // A texture sampled inside a branch on a varying value, as GLSL allows.
  constexpr const char* branching = R"(
uniform sampler2D tex;
layout(location = 0) out vec4 o_colour;
void main()
{
  o_colour = vec4(0.0);
  if (gl_FragCoord.x > 8.0) o_colour = texture(tex, gl_FragCoord.xy / 16.0);
}
)";
  // WGSL requires texture sampling with implicit derivatives to happen in uniform control flow,
  // and a branch on gl_FragCoord.x is not uniform. GLSL accepts the shader, so it has to reach
  // Ready here too.
  auto sampled = mBackend->BuildPipeline(Description("branching", branching), "branching", nullptr);
  ASSERT_TRUE(sampled);
  for (int i = 0; i < 5000 && sampled->state == PipelineState::Translating; ++i) {
    mBackend->ServicePipelines();
    if (sampled->state == PipelineState::Translating) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sampled->state, PipelineState::Ready);
  // Part of the text a uniformity complaint would carry, so such a warning fails the test even if
  // the pipeline was made.
  EXPECT_EQ(Count(mLog, "uniform control flow"), 0u);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// Answers the capture of the draws below: each block by its layout id under one key per
// draw, the loose tint by name.
class CapturedDrawConstants final : public ShaderConstantSource
{
public:
  // Hands out two constants by name, 16 bytes each, from the members the test sets before a draw.
  // For another name it returns false and leaves the destination alone. Requests are counted
  // first, so unanswered names show up in the map as well.
  bool GetShaderConstant(const PipelineConstant& c, uint32_t, int32_t, uint8_t& implicitState,
                         void* destination) override
  {
    implicitState = 0;
    ++queries[c.name];
    const float* value = c.name == "u_offset" ? offset : c.name == "u_tint" ? tint : nullptr;
    if (!value) return false;
    std::memcpy(destination, value, 16);
    return true;
  }
  // Offers no shared block storage and, below, no ready-made binding plan, so the recorder has to
  // collect each block's contents through GetShaderConstant.
  bool AllocateConstantBlock(uint32_t, uint32_t, uint32_t, bool&, ResourceIdPair&, uint32_t&) override { return false; }
  void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan, const std::shared_ptr<const PipelineLayout>&,
                      bool& builtNow) override
  {
    plan.reset();
    builtNow = false;
  }
  // The blocks of one draw share the key and differ in the detail, which is the block id. The test
  // must change drawKey between draws, because equal keys would present the second draw's blocks
  // as the first one's.
  bool GetBlockKey(uint32_t blockId, uint32_t, uint64_t& key, uint32_t& keyDetail) override
  {
    key = drawKey;
    keyDetail = blockId;
    return true;
  }
  bool IsPerObjectConstant(const PipelineConstant&) override { return false; }

  float offset[4] = {0, 0, 0, 0};
  float tint[4] = {0, 0, 0, 0};
  uint64_t drawKey = 1;
  // Requests per constant name. The test expects 2 for both names, one for each of its two draws.
  std::map<std::string, int> queries;
};

// Draws captured the way the scene records them: the device answers the pipeline's
// constant layout (a declared block and the loose uniform it binds as a stage block), so
// each draw carries its blocks and no loose values, and the replay draws them.
TEST_F(PipelineDeviceTest, DrawsCapturedThroughTheRecorderCarryTheirBlocksAndDraw)
{
  auto spirv = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
  if (spirv->TranslatesLocally()) GTEST_SKIP() << "a WGSL translator is present";
  ASSERT_TRUE(spirv->GivesSpirv());
  MakeBackend(spirv);
  constexpr uint32_t kSize = 64;
  ResourceHandle colour, positions;
  ResourceRef target;
  MakeTriangleTarget("captured", kSize, colour, target, positions);
  ASSERT_TRUE(target.GetStorage());
  ShaderDescription vs, fs;
  vs.stage = ShaderType::Vertex;
  // The offset sits in a declared block, while the fragment shader below uses a loose uniform.
  // Both must end up as uniform blocks of the pipeline.
  vs.source = "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
              "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n";
  fs.stage = ShaderType::Fragment;
  fs.source = "uniform vec4 u_tint;\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";
  mShaders.push_back(mBackend->CreateShader(vs, "captured vs"));
  mShaders.push_back(mBackend->CreateShader(fs, "captured fs"));
  PipelineDescription p;
  p.name = "captured";
  // MakeBackend emptied the list, so the two shaders just added are at 0 and 1.
  p.shaders = {mShaders[0], mShaders[1]};
  p.renderTarget = target.Handle();
  p.depthTestEnable = 0;
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle pipeline = mBackend->CreatePipeline(p);
  PipelineStorageWebGPU* storage = nullptr;
  // The storage is looked up again in each round because the handle may not have one yet. Null and
  // Translating both mean keep waiting.
  for (int i = 0; i < 5000; ++i) {
    mBackend->ServicePipelines();
    storage = static_cast<PipelineStorageWebGPU*>(mBackend->PipelineStorageOf(pipeline));
    if (storage && storage->state != PipelineState::Translating) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->state, PipelineState::Ready);
  // The target's variant now, so that the first frame draws rather than waits for it.
  PipelineVariantKey key;
  key.colorFormats[0] = TextureFormat::RGBA8Unorm;
  bool pending = false;
  ASSERT_TRUE(mBackend->PipelineVariant(storage, key, pending, true));

  // Every uniform buffer the pipeline binds is a block of the layout at the same slot; the
  // only constant asked for alone would be a standalone one (none here).
  const std::shared_ptr<const PipelineLayout> layout = mBackend->GetPipelineLayout(pipeline);
  ASSERT_TRUE(layout);
  // Each uniform buffer the device binds must appear in the recorder's layout with the same slot
  // and size, since the recorder fills blocks by the layout and the replay binds them by slot.
  for (const BindingLayoutEntry& e : storage->bindingLayout.entries) {
    if (e.kind != uint8_t(BindingEntryKind::UniformBuffer)) continue;
    EXPECT_TRUE(std::any_of(layout->blocks.begin(), layout->blocks.end(), [&](const PipelineConstantBlock& b) {
      return b.bindingSlot == e.unit && b.size == e.size;
    })) << e.name;
  }
  // No constant may be marked as used on its own. The loose tint is already part of a stage block,
  // and asking for it separately as well would give the draws loose values.
  EXPECT_EQ(std::count_if(layout->constants.begin(), layout->constants.end(),
                          [](const PipelineConstant& c) { return c.used != 0; }),
            0);

  FrameDrawRecording capture;
  // Registered globally by pointer to a local object, so it is taken out again after the frame has
  // been applied and before the object goes.
  SetDrawCaptureService(&capture);
  CapturedDrawConstants constants;
  FrameRecorder recorder;
  // The order matters from here on: admit the frame, begin it, set the target, clear, record the
  // draws, publish, and then apply.
  ASSERT_TRUE(recorder.AdmitFrame(mBackend->GetFrameAdmission(), 1, 1, 1));
  recorder.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
  ASSERT_TRUE(recorder.BeginFrame(1, 1, 1));
  RenderTargetRecord record;
  record.handle = target.Handle(), record.width = record.height = kSize, record.attachmentMask = 8;
  ASSERT_TRUE(recorder.SetRenderTarget(&record, mBackend->DefaultTargetAttachmentMask()));
  const float clear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
  // One 16-byte value for the one attachment being cleared, with the floats copied in as raw
  // bytes.
  std::array<std::array<uint8_t, 16>, 1> value{};
  std::memcpy(value[0].data(), clear, 16);
  ASSERT_TRUE(recorder.ClearTarget(&record, 8, value, mBackend->DefaultTargetAttachmentMask()));
  const VertexAttribute attribute{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
  // Names the buffer by id and serial and points at the attribute above, so both locals must live
  // until the draws have been recorded.
  const StreamDescription stream{{positions.GetId(), positions.GetSerial()}, 0, &attribute, 1, 12, 0, 0};
  const DrawRange range{0, 3, 0, 0, 0};
  const float offsets[2][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}};
  const float tints[2][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}};
  // Both draws share everything but the constants, which are overwritten in place between them.
  // The recorder must copy the values while recording; if it kept references, both triangles would
  // show the second offset and tint.
  for (uint32_t i = 0; i < 2; ++i) {
    std::memcpy(constants.offset, offsets[i], 16);
    std::memcpy(constants.tint, tints[i], 16);
    constants.drawKey = 100 + i;
    DrawArguments a;
    a.pipeline = &pipeline;
    a.provider = &constants;
    a.vertexStreams = &stream;
    a.streamCount = 1;
    a.ranges = &range;
    a.rangeCount = 1;
    EXPECT_TRUE(recorder.RecordDraw(mBackend.get(), a, false, {})) << i;
  }
  const FrameRecording& frame = recorder.GetFrameState().mRecording;
  ASSERT_EQ(frame.mDrawsInUse, 2u);
  for (uint64_t i = 0; i < frame.mDrawsInUse; ++i) {
    // The captured draw carries blocks and nothing loose, and as many blocks as the pipeline has
    // uniform buffers.
    EXPECT_TRUE(frame.mDraws[i].values.empty()) << i;
    EXPECT_EQ(frame.mDraws[i].blocks.size(), storage->bindingLayout.uniformBufferCount) << i;
  }
  // Two draws, so two requests for each name: a constant is fetched once per draw and not again at
  // replay.
  EXPECT_EQ(constants.queries["u_offset"], 2);
  EXPECT_EQ(constants.queries["u_tint"], 2);
  // Publishing hands the recording over, and applying it replays the frame on the device. Only
  // after that are there pixels to read.
  ASSERT_TRUE(recorder.PublishFrame(*mBackend));
  ASSERT_TRUE(FrameBuilder::Apply(recorder, mBackend->GetFrameResultSource(), 1, 1));
  SetDrawCaptureService(nullptr);

  const std::vector<uint8_t> pixels =
      ReadTexture(static_cast<TextureStorageWebGPU*>(mBackend->TextureStorageOf(colour))->Texture(), kSize, kSize);
  ASSERT_EQ(pixels.size(), size_t(kSize) * kSize * 4);
  // A target holds GL's rows: row 0 is the bottom (clip-space -y).
  const auto at = [&](uint32_t x, uint32_t yFromBottom) {
    const uint8_t* q = &pixels[(yFromBottom * kSize + x) * 4];
    return std::vector<uint8_t>{q[0], q[1], q[2], q[3]};
  };
  // At (8, 8) the sum is 16, below 32, so the pixel is inside the first triangle. (40, 8) is the
  // same spot moved right by 32, inside the second. (56, 56) is in neither and shows the clear
  // colour, whose blue is 0.25 * 255, rounded to 64.
  EXPECT_EQ(at(8, 8), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(40, 8), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(at(56, 56), (std::vector<uint8_t>{0, 0, 64, 255}));
  EXPECT_EQ(mBackend->ReplayStats().drawCalls, 2u);
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// Frames recorded through the recorder, published, validated and replayed on the device:
// a clear and three triangles whose offset and tint are constant blocks, read back; then
// 120 fenced production frames report once.
TEST_F(PipelineDeviceTest, RecordedFramesReplayThroughPublicationAndFenceEachFrame)
{
  auto spirv = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(true));
  if (spirv->TranslatesLocally()) GTEST_SKIP() << "a WGSL translator is present";
  ASSERT_TRUE(spirv->GivesSpirv());
  MakeBackend(spirv);
  constexpr uint32_t kSize = 64;
  ResourceHandle colour, positions;
  ResourceRef target;
  MakeTriangleTarget("scene", kSize, colour, target, positions);
  ASSERT_TRUE(target.GetStorage());
  ShaderDescription vs, fs;
  vs.stage = ShaderType::Vertex;
  vs.source = "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
              "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n";
  fs.stage = ShaderType::Fragment;
  // Here the tint is a declared block too, so the test can find both blocks by name and fill them
  // itself.
  fs.source = "uniform ObjectTint { vec4 u_tint; };\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";
  mShaders.push_back(mBackend->CreateShader(vs, "vs"));
  mShaders.push_back(mBackend->CreateShader(fs, "fs"));
  PipelineDescription p;
  p.name = "recorded";
  p.shaders = {mShaders[0], mShaders[1]};
  p.depthTestEnable = 0;
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle pipeline = mBackend->CreatePipeline(p);
  PipelineStorageWebGPU* storage = nullptr;
  for (int i = 0; i < 5000; ++i) {
    mBackend->ServicePipelines();
    storage = static_cast<PipelineStorageWebGPU*>(mBackend->PipelineStorageOf(pipeline));
    if (storage && storage->state != PipelineState::Translating) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(storage);
  ASSERT_EQ(storage->state, PipelineState::Ready);
  // Slots are found by searching for the block name within the entry's name. -1 marks one that was
  // not found, and the checks below stop the test before it is used as a slot.
  int32_t offsetUnit = -1, tintUnit = -1;
  for (const BindingLayoutEntry& e : storage->bindingLayout.entries) {
    if (e.name.find("ObjectDraw") != std::string::npos) offsetUnit = int32_t(e.unit);
    if (e.name.find("ObjectTint") != std::string::npos) tintUnit = int32_t(e.unit);
  }
  ASSERT_GE(offsetUnit, 0);
  ASSERT_GE(tintUnit, 0);
  // Triangle i: the lower-left half quadrant moved right (1) or up (2), in its own colour.
  const float offsets[3][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  const float tints[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  const float clearColour[4] = {0.0f, 0.0f, 0.25f, 1.0f};

  FrameRecorder recorder;
  // Records, publishes and applies one frame with a clear and three draws. False means that a step
  // failed or that the frame was deferred, which the later loop treats as a reason to wait and try
  // the same index again.
  auto run = [&](uint64_t index) {
    // Admission can succeed and still defer the frame, so both are checked before anything is
    // recorded.
    if (!recorder.AdmitFrame(mBackend->GetFrameAdmission(), index, 1, 1) || recorder.IsFrameDeferred()) return false;
    recorder.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    if (!recorder.BeginFrame(index, 1, 1)) return false;
    FrameRecording& frame = recorder.GetFrameState().mRecording;
    std::array<std::array<uint8_t, 16>, 1> value{};
    std::memcpy(value[0].data(), clearColour, 16);
    RenderTargetRecord record;
    record.handle = target.Handle(), record.width = record.height = kSize, record.attachmentMask = 8;
    if (!recorder.ClearTarget(&record, 8, value, mBackend->DefaultTargetAttachmentMask())) return false;
    const FrameAssetRef pipelineRef = recorder.PassResource(FrameAssetClass::Pipeline, pipeline, 0);
    const FrameAssetRef targetRef = recorder.PassResource(FrameAssetClass::RenderTarget, target.Handle(), 0);
    const FrameAssetRef positionsRef = frame.mAssets.Intern(FrameAssetClass::Buffer, positions, 0);
    for (uint32_t i = 0; i < 3; ++i) {
      const size_t slot = size_t(frame.mDrawsInUse);
      // The draw table keeps its entries from earlier frames and just grows. mDrawsInUse says how
      // many belong to this frame, so a reused entry has to be reset before it is filled.
      if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
      RecordedDraw& d = frame.mDraws[slot];
      d.ResetPending();
      d.pipeline = pipelineRef, d.target = targetRef, d.bakeFlag = 1;
      DrawStreamBinding& s = d.vertexStreams[0];
      s.ResetState();
      s.buffer = positionsRef, s.stride = 12, s.attributeCount = 1;
      s.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
      d.streamCount = 1;
      d.ranges.assign(1, {0, 3, 0, 0, 0});
      d.rangeCount = 1;
      d.viewport = {0, 0, int32_t(kSize), int32_t(kSize)};
      CapturedConstantBlock o, t;
      // Keys 100 to 102 for offsets and 200 to 202 for tints keep the six blocks of a frame apart
      // in the snapshot table. Each block is 16 bytes, one vec4.
      o.logicalKey = 100 + i, o.size = 16, o.bindingSlot = uint32_t(offsetUnit);
      o.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {o.logicalKey, 0, 16}, offsets[i]);
      t.logicalKey = 200 + i, t.size = 16, t.bindingSlot = uint32_t(tintUnit);
      t.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {t.logicalKey, 0, 16}, tints[i]);
      d.blocks = {o, t};
      d.attachmentMask = 8;
      ++frame.mDrawsInUse;
      RecordedOperation op;
      op.kind = RecordedOperationKind::Draw;
      // The operation refers to its draw by position in the table, so the slot is noted before the
      // count moves on.
      op.tableIndex = uint32_t(slot);
      frame.mOperations.push_back(op);
    }
    if (!recorder.PublishFrame(*mBackend)) return false;
    // Applies the published frame, with the backend as the source of its result. The lambda's
    // result is the outcome of this step.
    return FrameBuilder::Apply(recorder, mBackend->GetFrameResultSource(), 1, 1);
  };

  // The render statistics read the frame's figures from the backend's counted block.
  BackendBaseDiagnostics diagnostics(*mBackend);
  ASSERT_TRUE(run(1));
  RenderStatsRecord record;
  // Adds the frame's counts to a fresh record, so they show this single frame: three draws, one
  // replay and one fence.
  diagnostics.AddFrameCounts(&record);
  EXPECT_EQ(record.drawCalls, 3u);
  EXPECT_EQ(record.replayAttempts, 1u);
  EXPECT_EQ(record.completionCounts[0], 1u); // the frame's fence
  const std::vector<uint8_t> pixels =
      ReadTexture(static_cast<TextureStorageWebGPU*>(mBackend->TextureStorageOf(colour))->Texture(), kSize, kSize);
  ASSERT_EQ(pixels.size(), size_t(kSize) * kSize * 4);
  // A target holds GL's rows: row 0 is the bottom (clip-space -y).
  const auto at = [&](uint32_t x, uint32_t yFromBottom) {
    const uint8_t* q = &pixels[(yFromBottom * kSize + x) * 4];
    return std::vector<uint8_t>{q[0], q[1], q[2], q[3]};
  };
  EXPECT_EQ(at(8, 8), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(40, 8), (std::vector<uint8_t>{0, 255, 0, 255}));
  // The third triangle is moved up by 1 in clip space, so (8, 40) corresponds to (8, 8) in the
  // unmoved one.
  EXPECT_EQ(at(8, 40), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(at(56, 56), (std::vector<uint8_t>{0, 0, 64, 255}));
  EXPECT_EQ(mBackend->ReplayStats().drawCalls, 3u);

  mBackend->EnsureFrameReplay();
  // With the first frame this makes 130, enough for the report after 120 frames to appear and too
  // few for a second one.
  for (uint64_t index = 2; index <= 130; ++index) {
    bool ran = run(index);
    // Up to 200 retries with a 2 ms pause. Polling lets finished fences go, which makes room for
    // the frame to be admitted.
    for (int wait = 0; !ran && wait < 200; ++wait) { // a full fence ring defers: let the GPU catch up
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      mBackend->Poll();
      ran = run(index);
    }
    ASSERT_TRUE(ran) << index;
    mBackend->Poll();
  }
  // The report must appear exactly once, which shows it is not repeated for the frames after the
  // 120th.
  EXPECT_EQ(Count(mLog, "RenderFrameReplayFrames: PASSED (120 production frames; "), 1u);
  EXPECT_EQ(Count(mLog, "one fence per frame)"), 1u);
  EXPECT_EQ(Count(mLog, "RenderWholeFrameFrames: PASSED"), 1u);
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
  EXPECT_EQ(Count(mLog, "failed and was skipped"), 0u);
}

// --- blits and mipmaps -------------------------------------------------------------------

class BlitDeviceTest : public PipelineDeviceTest
{
protected:
  // Creates a texture and returns its storage. The pointer is borrowed: the handle kept in
  // mHandles owns the texture until TearDown. More than one layer makes it a 2D array. All
  // textures made here are named "t", which is the name the expected log lines carry.
  TextureStorageWebGPU* Texture(PixelFormat format, uint32_t size, uint32_t levels = 1, uint32_t layers = 1,
                                uint32_t usage = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT))
  {
    TextureDescription d;
    d.type = layers > 1 ? TextureType::Texture2DArray : TextureType::Texture2D;
    d.format = format;
    d.width = d.height = size;
    d.layers = layers;
    d.levelCount = levels;
    d.flags = usage;
    mHandles.push_back(mBackend->CreateTexture(d, format, nullptr, false, "t"));
    return static_cast<TextureStorageWebGPU*>(mBackend->TextureStorageOf(mHandles.back()));
  }

  // Creates one texture for each pair of flag and format, then a render target over them. The
  // textures stay alive through mHandles as well as through the handles passed on here.
  std::unique_ptr<RenderTargetBase> Target(const std::vector<std::pair<RTAttachmentFlags, PixelFormat>>& attachments,
                                           uint32_t size)
  {
    RenderTargetDescription rt;
    rt.width = rt.height = size;
    std::vector<ResourceHandle> handles;
    for (const auto& [flag, format] : attachments) {
      // Depth formats need the depth-stencil usage and the others the colour usage, so the flag
      // decides how the texture is created.
      const bool depth = flag == RTAttachmentFlags::Depth || flag == RTAttachmentFlags::DepthAndStencil;
      Texture(format, size, 1, 1,
              uint32_t(depth ? GfxITextureUsage::UsageDepthStencilAttachmentBIT : GfxITextureUsage::UsageColorAttachmentBIT));
      handles.push_back(mHandles.back());
      rt.attachments.push_back(RenderTargetAttachmentDescription{uint64_t(flag), format, 0, 0});
    }
    return mBackend->CreateRenderTargetViews(rt, handles, "target");
  }

  // Clears the stencil aspect of a depth-stencil texture to `value`.
  void ClearStencil(TextureStorageWebGPU* t, uint32_t value)
  {
    WGPURenderPassDepthStencilAttachment ds;
    ds.view = t->AttachmentView(0, 0, 1);
    ds.depthLoadOp = LoadOp::Clear;
    ds.depthStoreOp = StoreOp::Store;
    // Depth is cleared to 1 along with the stencil, so a test that cares about the depth has to
    // set it afterwards.
    ds.depthClearValue = 1.0f;
    ds.stencilLoadOp = LoadOp::Clear;
    ds.stencilStoreOp = StoreOp::Store;
    ds.stencilClearValue = value;
    WGPURenderPassDescriptor pass;
    pass.depthStencilAttachment = &ds;
    // The pass holds no draws: beginning and ending it is enough, because the load action does the
    // clear and the store action keeps it.
    WGPURenderPassEncoder e = mApi->CommandEncoderBeginRenderPass(mBackend->FrameEncoder(), &pass);
    mApi->RenderPassEncoderEnd(e);
    mApi->RenderPassEncoderRelease(e);
  }

  // The counterpart of ReadTexture for stencil: it copies the stencil aspect alone, with one byte
  // per texel. From each 256-byte row it keeps the first size bytes, so the size can be 256 at
  // most. The result is empty when the map fails.
  std::vector<uint8_t> ReadStencil(WGPUTexture texture, uint32_t size)
  {
    const uint32_t pitch = 256;
    WGPUBufferDescriptor d;
    d.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
    d.size = uint64_t(pitch) * size;
    WGPUBuffer staging = mApi->DeviceCreateBuffer(mBackend->Device(), &d);
    WGPUTexelCopyTextureInfo source;
    source.texture = texture;
    source.aspect = TextureAspect::StencilOnly;
    WGPUTexelCopyBufferInfo destination;
    destination.buffer = staging;
    destination.layout.bytesPerRow = pitch;
    destination.layout.rowsPerImage = size;
    WGPUExtent3D extent{size, size, 1};
    mApi->CommandEncoderCopyTextureToBuffer(mBackend->FrameEncoder(), &source, &destination, &extent);
    mBackend->SubmitFrameEncoder();
    bool mapped = false;
    WGPUBufferMapCallbackInfo info;
    info.mode = CallbackMode::WaitAnyOnly;
    info.callback = [](uint32_t status, WGPUStringView, void* done, void*) { *static_cast<bool*>(done) = status == 1; };
    info.userdata1 = &mapped;
    WGPUFutureWaitInfo wait{mApi->BufferMapAsync(staging, MapMode::Read, 0, size_t(d.size), info), 0};
    mApi->InstanceWaitAny(mBackend->Instance(), 1, &wait, UINT64_MAX);
    std::vector<uint8_t> out;
    if (mapped) {
      const auto* p = static_cast<const uint8_t*>(mApi->BufferGetConstMappedRange(staging, 0, size_t(d.size)));
      for (uint32_t y = 0; y < size; ++y) out.insert(out.end(), p + y * pitch, p + y * pitch + size);
      mApi->BufferUnmap(staging);
    }
    mApi->BufferRelease(staging);
    return out;
  }

  void TearDown() override
  {
    // The texture handles must go before the base class destroys the backend they belong to.
    mHandles.clear();
    PipelineDeviceTest::TearDown();
  }

  std::vector<ResourceHandle> mHandles;
};

// Checks what the blit reports about itself, the destination after clipping and the source
// rectangle, rather than the pixels.
TEST_F(BlitDeviceTest, ClippingFlippingAndTheTexturesDrawnWith)
{
  TextureStorageWebGPU* source = Texture(PixelFormat::RGBA8888, 16);
  TextureStorageWebGPU* destination = Texture(PixelFormat::RGBA8888, 16);
  ASSERT_TRUE(source && destination);
  // The destination starts 8 pixels left of the texture and reaches past its edges. It is cut to
  // the 16 by 16 that exist, while the reported source rectangle stays whole.
  ASSERT_TRUE(mBackend->BlitLevel(source, 0, 0, {0, 0, 16, 16}, destination, 0, 0, {-8, 0, 32, 32}, true, false));
  EXPECT_EQ(mBackend->LastBlitDestination(), (TargetRect{0, 0, 16, 16}));
  EXPECT_EQ(mBackend->LastBlitSourceRect(), (std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}));
  TextureStorageWebGPU* ten = Texture(PixelFormat::RGBA8888, 10);
  // The last argument turns the source over vertically: v starts at 1 and the height is -1, which
  // walks the rows backwards.
  ASSERT_TRUE(mBackend->BlitLevel(ten, 0, 0, {0, 0, 10, 10}, destination, 0, 0, {0, 0, 10, 10}, false, true));
  EXPECT_EQ(mBackend->LastBlitSourceRect(), (std::array<float, 4>{0.0f, 1.0f, 1.0f, -1.0f}));

  // Integer formats cannot be sampled with filtering.
  TextureStorageWebGPU* integer = Texture(PixelFormat::UInt8, 16);
  ASSERT_TRUE(integer);
  // Refused twice on purpose: both calls return false, but the reason is logged a single time for
  // the texture.
  EXPECT_FALSE(mBackend->BlitLevel(integer, 0, 0, {0, 0, 16, 16}, destination, 0, 0, {0, 0, 16, 16}, false, false));
  EXPECT_FALSE(mBackend->BlitLevel(integer, 0, 0, {0, 0, 16, 16}, destination, 0, 0, {0, 0, 16, 16}, false, false));
  EXPECT_EQ(Count(mLog, "WebGPU: texture t cannot be blitted with filtering (UInt8)"), 1u);
  mBackend->Finish();
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// Uses the two counters to see which way a blit went. Equal formats and sizes inside both textures
// are copied; a different format or a rectangle outside the texture is drawn.
TEST_F(BlitDeviceTest, TargetBlitsCopyWhereTheyMayAndDrawElsewhere)
{
  auto rgba = Target({{RTAttachmentFlags::Color0, PixelFormat::RGBA8888}}, 64);
  auto other = Target({{RTAttachmentFlags::Color0, PixelFormat::RGBA8888}}, 64);
  auto bgra = Target({{RTAttachmentFlags::Color0, PixelFormat::BGRA8888}}, 64);
  ASSERT_TRUE(rgba && other && bgra);
  const TargetRect all{0, 0, 64, 64};
  const uint64_t colour0 = uint64_t(RTAttachmentFlags::Color0);
  EXPECT_TRUE(mBackend->BlitRenderTarget(rgba.get(), all, other.get(), all, colour0, kBlitOptionsNone));
  EXPECT_EQ(mBackend->TextureCopyCount(), 1u);
  EXPECT_EQ(mBackend->BlitCount(), 0u);
  // The size is the same but the channel order differs. A texture copy does not convert between
  // formats, so this one is drawn.
  EXPECT_TRUE(mBackend->BlitRenderTarget(rgba.get(), all, bgra.get(), all, colour0, kBlitOptionsNone));
  EXPECT_EQ(mBackend->TextureCopyCount(), 1u);
  EXPECT_EQ(mBackend->BlitCount(), 1u);
  // A negative origin is no copy: it is drawn, clipped.
  EXPECT_TRUE(mBackend->BlitRenderTarget(rgba.get(), {-4, 0, 32, 32}, other.get(), {0, 0, 32, 32}, colour0,
                                         kBlitOptionsNone));
  EXPECT_EQ(mBackend->TextureCopyCount(), 1u);
  EXPECT_EQ(mBackend->BlitCount(), 2u);
  // Colour1 the target lacks fails that flag only.
  EXPECT_FALSE(mBackend->BlitRenderTarget(rgba.get(), all, other.get(), all,
                                          colour0 | uint64_t(RTAttachmentFlags::Color1), kBlitOptionsNone));
  // Colour 0 was still copied although the call returned false, so a false result does not mean
  // that nothing was written.
  EXPECT_EQ(mBackend->TextureCopyCount(), 2u);
  mBackend->Finish();
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// A null source stands for the surface. It can supply colour 0 and depth, and the test also
// follows when the surface counts as used.
TEST_F(BlitDeviceTest, TheSurfaceGivesColour0AndDepthOnly)
{
  // Without a window the surface textures take the configured size, at least 1 x 1.
  auto target = Target({{RTAttachmentFlags::Color0, PixelFormat::BGRA8888},
                        {RTAttachmentFlags::Color1, PixelFormat::BGRA8888},
                        {RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8}},
                       1);
  ASSERT_TRUE(target);
  const TargetRect one{0, 0, 1, 1};
  // The refusal comes before the surface is touched, so it still counts as unused afterwards.
  EXPECT_FALSE(mBackend->BlitRenderTarget(nullptr, one, target.get(), one, uint64_t(RTAttachmentFlags::Color1),
                                          kBlitOptionsNone));
  EXPECT_FALSE(mBackend->Surface().IsUsed());
  EXPECT_TRUE(mBackend->BlitRenderTarget(nullptr, one, target.get(), one, uint64_t(RTAttachmentFlags::Color0),
                                         kBlitOptionsNone));
  EXPECT_TRUE(mBackend->Surface().IsUsed());
  EXPECT_TRUE(mBackend->BlitRenderTarget(nullptr, one, target.get(), one, uint64_t(RTAttachmentFlags::DepthAndStencil),
                                         kBlitOptionsNone));
  mBackend->Present(nullptr);
  EXPECT_FALSE(mBackend->Surface().IsUsed()); // a present clears it
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

TEST_F(BlitDeviceTest, StencilBlitsBitByBitIntoAnotherSize)
{
  auto source = Target({{RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8}}, 16);
  auto destination = Target({{RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8}}, 8);
  ASSERT_TRUE(source && destination);
  auto* s = static_cast<TextureStorageWebGPU*>(source->AttachmentTexture(uint64_t(RTAttachmentFlags::DepthAndStencil)));
  auto* d =
      static_cast<TextureStorageWebGPU*>(destination->AttachmentTexture(uint64_t(RTAttachmentFlags::DepthAndStencil)));
  // 0xA5 is 10100101 and 0x3C is 00111100. Between them are bits that must be set, bits that must
  // be cleared and bits that stay, so a bit lost or left over in the blit shows up in the result.
  ClearStencil(s, 0xA5);
  ClearStencil(d, 0x3C);
  // A 16 by 16 source goes into the left half of an 8 by 8 target. The sizes differ, so it cannot
  // be a copy, and the right half must keep 0x3C.
  EXPECT_TRUE(mBackend->BlitRenderTarget(source.get(), {0, 0, 16, 16}, destination.get(), {0, 0, 4, 8},
                                         uint64_t(RTAttachmentFlags::DepthAndStencil), kBlitOptionsNone));
  EXPECT_EQ(mBackend->TextureCopyCount(), 0u);
  const std::vector<uint8_t> stencil = ReadStencil(d->Texture(), 8);
  ASSERT_EQ(stencil.size(), 64u);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(stencil[y * 8 + x], x < 4 ? 0xA5 : 0x3C) << x << "," << y;
  // Same size and format: one texture copy of depth and stencil.
  auto same = Target({{RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8}}, 16);
  EXPECT_TRUE(mBackend->BlitRenderTarget(source.get(), {0, 0, 16, 16}, same.get(), {0, 0, 16, 16},
                                         uint64_t(RTAttachmentFlags::DepthAndStencil), kBlitOptionsNone));
  EXPECT_EQ(mBackend->TextureCopyCount(), 1u);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// Counts one blit for each layer and each level below the first: 6 layers times 4 levels is 24.
TEST_F(BlitDeviceTest, MipmapsLayerByLayerAndTheirRefusals)
{
  TextureStorageWebGPU* t = Texture(PixelFormat::RGBA8888, 16, 5, 6);
  ASSERT_TRUE(t);
  EXPECT_TRUE(mBackend->GenerateMipmaps(t));
  EXPECT_EQ(mBackend->BlitCount(), 24u);
  // A texture with one level has nothing to generate. That is a success without a blit, so the
  // count stays at 24.
  EXPECT_TRUE(mBackend->GenerateMipmaps(Texture(PixelFormat::RGBA8888, 16, 1)));
  EXPECT_EQ(mBackend->BlitCount(), 24u);
  TextureStorageWebGPU* depth =
      Texture(PixelFormat::Depth24, 16, 5, 1, uint32_t(GfxITextureUsage::UsageDepthStencilAttachmentBIT));
  ASSERT_TRUE(depth);
  // A depth format is refused with a message, and none of its levels is written.
  EXPECT_FALSE(mBackend->GenerateMipmaps(depth));
  EXPECT_EQ(Count(mLog, "WebGPU: mipmaps of texture t cannot be generated (not renderable)"), 1u);
  mBackend->Finish();
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// --- texture uploads --------------------------------------------------------------------

// The depth of texel (0, 0), drawn by a raw pipeline into an r32float target: this device
// copies no depth aspect to a buffer.
float ReadDepth(const WgpuTable& api, BackendWebGPU& backend, TextureStorageWebGPU* depth,
                const std::function<std::vector<uint8_t>(WGPUTexture, uint32_t, uint32_t)>& read)
{
  // The vertex shader makes one triangle that covers the whole target: indices 0, 1 and 2 give
  // (-1, 1), (3, 1) and (-1, -3). The fragment shader loads the texel by its integer position, so
  // neither a sampler nor filtering changes the value.
  const char* wgsl = R"(
@group(0) @binding(0) var d : texture_depth_2d;
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  let x = f32((i << 1u) & 2u);
  let y = f32(i & 2u);
  return vec4f(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p : vec4f) -> @location(0) vec4f {
  return vec4f(textureLoad(d, vec2i(p.xy), 0), 0.0, 0.0, 1.0);
})";
  WGPUDevice device = backend.Device();
  WGPUShaderSourceWGSL source;
  source.chain.sType = SType::ShaderSourceWGSL;
  source.code = WGPUStringView{wgsl, std::strlen(wgsl)};
  WGPUShaderModuleDescriptor md;
  md.nextInChain = &source.chain;
  WGPUShaderModule module = api.DeviceCreateShaderModule(device, &md);
  WGPUBindGroupLayoutEntry entry;
  entry.binding = 0;
  entry.visibility = ShaderStage::Fragment;
  // Must agree with texture_depth_2d in the shader, otherwise the pipeline does not match its
  // layout.
  entry.texture.sampleType = TextureSampleType::Depth;
  entry.texture.viewDimension = TextureViewDimension::D2;
  WGPUBindGroupLayoutDescriptor bgl;
  bgl.entryCount = 1;
  bgl.entries = &entry;
  WGPUBindGroupLayout group = api.DeviceCreateBindGroupLayout(device, &bgl);
  WGPUPipelineLayoutDescriptor pl;
  pl.bindGroupLayoutCount = 1;
  pl.bindGroupLayouts = &group;
  WGPUPipelineLayout layout = api.DeviceCreatePipelineLayout(device, &pl);
  WGPURenderPipelineDescriptor rp;
  rp.layout = layout;
  rp.vertex.module = module;
  rp.vertex.entryPoint = MakeView("vs");
  rp.primitive.topology = PrimitiveTopology::TriangleList;
  WGPUColorTargetState target;
  // One 32-bit float per texel, so the four bytes that ReadTexture takes per texel are exactly the
  // depth.
  target.format = TextureFormat::R32Float;
  target.writeMask = ColorWriteMask::All;
  WGPUFragmentState fragment;
  fragment.module = module;
  fragment.entryPoint = MakeView("fs");
  fragment.targetCount = 1;
  fragment.targets = &target;
  rp.fragment = &fragment;
  WGPURenderPipeline pipeline = api.DeviceCreateRenderPipeline(device, &rp);
  WGPUTextureDescriptor td;
  td.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  td.dimension = TextureDimension::D2;
  td.size = {1, 1, 1};
  td.format = TextureFormat::R32Float;
  WGPUTexture out = api.DeviceCreateTexture(device, &td);
  WGPUTextureView outView = api.TextureCreateView(out, nullptr);
  WGPUBindGroupEntry be;
  be.binding = 0;
  // This view is borrowed from the texture storage, so it is missing from the releases at the end.
  be.textureView = depth->SampledLevelView(0, 0);
  WGPUBindGroupDescriptor bd;
  bd.layout = group;
  bd.entryCount = 1;
  bd.entries = &be;
  WGPUBindGroup bindGroup = api.DeviceCreateBindGroup(device, &bd);
  WGPURenderPassColorAttachment colour;
  colour.view = outView;
  colour.loadOp = LoadOp::Clear;
  colour.storeOp = StoreOp::Store;
  WGPURenderPassDescriptor pass;
  pass.colorAttachmentCount = 1;
  pass.colorAttachments = &colour;
  WGPURenderPassEncoder e = api.CommandEncoderBeginRenderPass(backend.FrameEncoder(), &pass);
  api.RenderPassEncoderSetPipeline(e, pipeline);
  api.RenderPassEncoderSetBindGroup(e, 0, bindGroup, 0, nullptr);
  api.RenderPassEncoderDraw(e, 3, 1, 0, 0);
  api.RenderPassEncoderEnd(e);
  api.RenderPassEncoderRelease(e);
  // The callback copies the target out and submits the encoder, so the objects below are released
  // after the work that uses them has been handed over.
  const std::vector<uint8_t> bytes = read(out, 1, 1);
  // Depth lies between 0 and 1, so -1 marks a failed readback and makes the caller's comparison
  // fail.
  float value = -1.0f;
  if (bytes.size() >= 4) std::memcpy(&value, bytes.data(), 4);
  api.BindGroupRelease(bindGroup);
  api.TextureViewRelease(outView);
  api.TextureRelease(out);
  api.RenderPipelineRelease(pipeline);
  api.PipelineLayoutRelease(layout);
  api.BindGroupLayoutRelease(group);
  api.ShaderModuleRelease(module);
  return value;
}

// Covers how texels are converted on upload, how a region is placed on several levels and layers,
// and what is refused. Regions are given as begin and end pairs for x, y and layer.
TEST_F(BlitDeviceTest, ColourUploadsWidenAndFollowTheirLevels)
{
  TextureStorageWebGPU* rgb = Texture(PixelFormat::RGB888, 2);
  ASSERT_TRUE(rgb);
  const uint8_t texels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(mBackend->WriteTexture(rgb, {0, 2, 0, 2, 0, 1}, 0, 1, PixelFormat::RGB888, texels, 0));
  std::vector<uint8_t> px = ReadTexture(rgb->Texture(), 2, 2);
  ASSERT_EQ(px.size(), 16u);
  // Three source bytes become four, with alpha filled in as 255. The statistics count the 12 bytes
  // given and not the 16 stored.
  EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(mBackend->TransferStats().textureWrites, 1u);
  EXPECT_EQ(mBackend->TransferStats().textureWriteBytes, 12u);

  TextureStorageWebGPU* la = Texture(PixelFormat::LA88, 1);
  const uint8_t laTexel[2] = {200, 17};
  ASSERT_TRUE(mBackend->WriteTexture(la, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::LA88, laTexel, 0));
  // The first byte is spread over red, green and blue, and the second becomes alpha.
  EXPECT_EQ(ReadTexture(la->Texture(), 1, 1), (std::vector<uint8_t>{200, 200, 200, 17}));

  TextureStorageWebGPU* rgba = Texture(PixelFormat::RGBA8888, 8, 3);
  const uint8_t bgra[4] = {1, 2, 3, 4};
  // Both formats have four bytes per texel, but the channels are not swapped on upload, so the
  // write is refused. It is logged once for two attempts.
  EXPECT_FALSE(mBackend->WriteTexture(rgba, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::BGRA8888, bgra, 0));
  EXPECT_FALSE(mBackend->WriteTexture(rgba, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::BGRA8888, bgra, 0));
  EXPECT_EQ(Count(mLog, "WebGPU: texture t is written with format 8 which does not convert to its storage 2"), 1u);

  // A 4x4 region at (2, 2) over levels 0 to 2: 4x4 at (2, 2), 2x2 at (1, 1), 1x1 at (0, 0).
  std::vector<uint8_t> levels;
  // The levels follow one another without padding: 16 texels, then 4, then 1. The red value tells
  // which level a texel came from.
  for (uint8_t value : {10, 20, 30})
    for (uint32_t n = 0; n < (value == 10 ? 16u : value == 20 ? 4u : 1u); ++n) levels.insert(levels.end(), {value, 0, 0, 255});
  ASSERT_TRUE(mBackend->WriteTexture(rgba, {2, 6, 2, 6, 0, 1}, 0, 3, PixelFormat::RGBA8888, levels.data(), 0));
  const std::vector<uint8_t> level0 = ReadTexture(rgba->Texture(), 8, 8, 0);
  // (2, 2) and (5, 5) are opposite corners of the region and (1, 1) lies just outside it. The
  // check pins down both where the region starts and how far it reaches.
  EXPECT_EQ(level0[(2 * 8 + 2) * 4], 10);
  EXPECT_EQ(level0[(5 * 8 + 5) * 4], 10);
  EXPECT_EQ(level0[(1 * 8 + 1) * 4], 0);
  const std::vector<uint8_t> level1 = ReadTexture(rgba->Texture(), 4, 4, 1);
  EXPECT_EQ(level1[(1 * 4 + 1) * 4], 20);
  EXPECT_EQ(level1[(2 * 4 + 2) * 4], 20);
  EXPECT_EQ(level1[0], 0);
  EXPECT_EQ(ReadTexture(rgba->Texture(), 2, 2, 2)[0], 30);

  // Layers 2 to 4 of a 2D array in one write.
  TextureStorageWebGPU* array = Texture(PixelFormat::RGBA8888, 2, 1, 5);
  std::vector<uint8_t> layers;
  for (uint8_t layer = 2; layer < 5; ++layer)
    for (int n = 0; n < 4; ++n) layers.insert(layers.end(), {layer, layer, layer, 255});
  ASSERT_TRUE(mBackend->WriteTexture(array, {0, 2, 0, 2, 2, 5}, 0, 1, PixelFormat::RGBA8888, layers.data(), 0));
  // Layer 3 is the middle of the range and layer 4 its last, as the end of 5 is exclusive. Layer
  // 1, just before the range, stays zero.
  EXPECT_EQ(ReadTexture(array->Texture(), 2, 2, 0, 3)[0], 3);
  EXPECT_EQ(ReadTexture(array->Texture(), 2, 2, 0, 4)[0], 4);
  EXPECT_EQ(ReadTexture(array->Texture(), 2, 2, 0, 1)[0], 0);

  // Filled with 9 first, so the check shows that a refused synchronous read still overwrites the
  // caller's memory with zeros. The 64 bytes are 4 by 4 texels of 4 bytes.
  std::vector<uint8_t> zeros(64, 9);
  EXPECT_FALSE(mBackend->ReadTexture(rgba, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, zeros.data(), zeros.size()));
  EXPECT_EQ(zeros, std::vector<uint8_t>(64, 0));
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

TEST_F(BlitDeviceTest, DepthUploadsDrawTheirFloatsAndWriteTheirStencil)
{
  const auto read = [&](WGPUTexture t, uint32_t w, uint32_t h) { return ReadTexture(t, w, h); };
  const uint32_t depthUsage = uint32_t(GfxITextureUsage::UsageDepthStencilAttachmentBIT);
  TextureStorageWebGPU* d16 = Texture(PixelFormat::Depth16, 1, 1, 1, depthUsage);
  // The largest 16-bit value, 65535, must arrive as a depth of exactly 1.
  const uint8_t max16[2] = {0xFF, 0xFF};
  ASSERT_TRUE(mBackend->WriteTexture(d16, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::Depth16, max16, 0));
  EXPECT_FLOAT_EQ(ReadDepth(*mApi, *mBackend, d16, read), 1.0f);

  TextureStorageWebGPU* d24s8 = Texture(PixelFormat::Depth24Stencil8, 1, 1, 1, depthUsage);
  // The depth is in the upper 24 bits, at its maximum, and the stencil in the lower 8, here 7. One
  // word thus checks both parts.
  const uint32_t packed = 0xFFFFFF07u;
  ASSERT_TRUE(mBackend->WriteTexture(d24s8, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::Depth24Stencil8, &packed, 0));
  EXPECT_FLOAT_EQ(ReadDepth(*mApi, *mBackend, d24s8, read), 1.0f);
  EXPECT_EQ(ReadStencil(d24s8->Texture(), 1)[0], 7);

  TextureStorageWebGPU* d24 = Texture(PixelFormat::Depth24, 1, 1, 1, depthUsage);
  // The same packed word is accepted by a texture without stencil: the depth is taken and the low
  // byte has nowhere to go.
  ASSERT_TRUE(mBackend->WriteTexture(d24, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::Depth24Stencil8, &packed, 0));
  EXPECT_FLOAT_EQ(ReadDepth(*mApi, *mBackend, d24, read), 1.0f);
  // The size of four bytes per texel is not enough: a colour format is refused for a depth texture
  // even though its texels are as large as the packed ones.
  EXPECT_FALSE(mBackend->WriteTexture(d24, {0, 1, 0, 1, 0, 1}, 0, 1, PixelFormat::RGBA8888, &packed, 0));
  EXPECT_EQ(Count(mLog, "WebGPU: depth texture t is written with format 2 (4 bytes per texel), which is not supported"),
            1u);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// --- readbacks --------------------------------------------------------------------------

class ReadbackDeviceTest : public BlitDeviceTest
{
protected:
  // Polls until the request is no longer pending.
  ReadbackResult Finish(uint64_t id)
  {
    for (int i = 0; i < 2000 && mBackend->IsReadbackReady(id) == 1; ++i) {
      mBackend->Poll();
      if (mBackend->IsReadbackReady(id) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ReadbackResult r;
    // A result can be taken once. The second attempt must fail, and the request no longer counts
    // afterwards.
    EXPECT_TRUE(mBackend->TakeReadbackResult(id, r));
    EXPECT_FALSE(mBackend->TakeReadbackResult(id, r)) << "taken twice";
    return r;
  }
};

TEST_F(ReadbackDeviceTest, BufferRangesComeBackExactly)
{
  struct Case
  {
    uint64_t bufferSize, offset, size;
  };
  // WebGPU copies buffers in multiples of 4 bytes, so neither range can be copied as it stands: 2
  // to 8 starts inside a word, and 7 to 10 ends with a buffer whose size is no multiple of 4. The
  // result must still be exactly the bytes asked for.
  for (const Case& c : {Case{16, 2, 6}, Case{10, 7, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.size << " at " << c.offset << " of " << c.bufferSize);
    BufferDescription d;
    d.size = c.bufferSize;
    d.type = uint32_t(GfxIBufferType::Vertex);
    std::vector<uint8_t> bytes(c.bufferSize);
    // Each byte tells its own position, so a shifted result is visible: the first case must return
    // 0x42 to 0x47.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x40 + i);
    auto buffer = mBackend->CreateBufferStorage(d, bytes.data(), "b");
    ASSERT_TRUE(buffer);
    const uint64_t id = mBackend->RequestBufferReadback(buffer.get(), c.offset, c.size);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(mBackend->IsReadbackReady(id), 1);
    ReadbackResult pending;
    // Taking a pending request fails and leaves it in place, so Finish can still complete it.
    EXPECT_FALSE(mBackend->TakeReadbackResult(id, pending));
    const ReadbackResult r = Finish(id);
    EXPECT_EQ(r.state, 2);
    EXPECT_EQ(r.data, std::vector<uint8_t>(bytes.begin() + ptrdiff_t(c.offset), bytes.begin() + ptrdiff_t(c.offset + c.size)));
  }
}

TEST_F(ReadbackDeviceTest, TexturesComeBackAsRgbaRowsAndTheRefusals)
{
  TextureStorageWebGPU* big = Texture(PixelFormat::RGBA8888, 1);
  {
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = 100;
    d.height = 50;
    mHandles.push_back(mBackend->CreateTexture(d, d.format, nullptr, false, "big"));
    big = static_cast<TextureStorageWebGPU*>(mBackend->TextureStorageOf(mHandles.back()));
  }
  const uint64_t id = mBackend->RequestTextureReadback(big);
  ASSERT_NE(id, 0u);
  // A row of 100 texels is 400 bytes, padded to 512, and 50 rows make 25600. The result below has
  // the padding removed: 100 * 50 * 4 = 20000.
  EXPECT_EQ(mBackend->GetReadbackStatistics().staging, 25600u);
  ReadbackResult r = Finish(id);
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.width, 100u);
  EXPECT_EQ(r.height, 50u);
  EXPECT_EQ(r.data.size(), 20000u);

  TextureStorageWebGPU* a8 = Texture(PixelFormat::A8, 2);
  const uint8_t nine[4] = {9, 9, 9, 9};
  ASSERT_TRUE(mBackend->WriteTexture(a8, {0, 2, 0, 2, 0, 1}, 0, 1, PixelFormat::A8, nine, 0));
  r = Finish(mBackend->RequestTextureReadback(a8));
  ASSERT_EQ(r.data.size(), 16u);
  // The single channel comes back in red, with green and blue at 0 and alpha at 255.
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4), (std::vector<uint8_t>{9, 0, 0, 255}));

  // The surface colour (bgra8unorm) comes back as R, G, B, A.
  ASSERT_TRUE(mBackend->ClearColor(nullptr, {1.0f, 0.0f, 0.2f, 1.0f}));
  EXPECT_TRUE(mBackend->Surface().IsUsed());
  r = Finish(mBackend->RequestSurfaceReadback());
  ASSERT_EQ(r.data.size(), 4u);
  // The surface is a single pixel here, hence four bytes. 0.2 * 255 gives 51 in blue; with the
  // channels left in storage order, 51 would come first.
  EXPECT_EQ(r.data, (std::vector<uint8_t>{255, 0, 51, 255}));

  // Refusals: 3D, cube, a texture that is not this device's (a plain record), and none.
  for (TextureType type : {TextureType::Texture3D, TextureType::TextureCube}) {
    TextureDescription d;
    d.type = type;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = 4;
    d.depth = type == TextureType::Texture3D ? 2 : 1;
    d.layers = type == TextureType::TextureCube ? 6 : 1;
    mHandles.push_back(mBackend->CreateTexture(d, d.format, nullptr, false, "shaped"));
    TextureBase* t = mBackend->TextureStorageOf(mHandles.back());
    ASSERT_TRUE(t);
    EXPECT_EQ(mBackend->RequestTextureReadback(t), 0u) << int(type);
  }
  TextureDescription od;
  od.type = TextureType::Texture2D;
  od.format = PixelFormat::RGB565;
  od.width = od.height = 4;
  // Built directly from the base class, so it has a description but no texture of this device
  // behind it.
  TextureBase foreign(*mBackend, od, false, "foreign");
  EXPECT_EQ(mBackend->RequestTextureReadback(&foreign), 0u);
  EXPECT_EQ(mBackend->RequestTextureReadback(nullptr), 0u);
  // Refused requests return id 0 and take up no place among the pending ones.
  EXPECT_EQ(mBackend->GetReadbackStatistics().requests, 0u);
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// At most four requests may be outstanding. The test fills the four places and then follows when a
// place is given back.
TEST_F(ReadbackDeviceTest, FourAtATimeAndReleaseWhilePending)
{
  BufferDescription d;
  d.size = 16;
  d.type = uint32_t(GfxIBufferType::Vertex);
  auto buffer = mBackend->CreateBufferStorage(d, nullptr, "b");
  uint64_t ids[4];
  for (uint64_t& id : ids) {
    id = mBackend->RequestBufferReadback(buffer.get(), 0, 16);
    EXPECT_NE(id, 0u);
  }
  EXPECT_EQ(mBackend->RequestBufferReadback(buffer.get(), 0, 16), 0u);
  EXPECT_EQ(mBackend->RequestBufferReadback(buffer.get(), 0, 0), 0u);
  // 8 + 16 ends at 24, past the 16 bytes of the buffer.
  EXPECT_EQ(mBackend->RequestBufferReadback(buffer.get(), 8, 16), 0u);
  // Releasing a pending request hides it at once, so its id reports 0. Its place is kept until
  // polling brings the outstanding map to an end, which the loop below waits for.
  mBackend->ReleaseReadback(ids[0]);
  EXPECT_EQ(mBackend->IsReadbackReady(ids[0]), 0);
  for (int i = 0; i < 2000 && mBackend->GetReadbackStatistics().requests > 3; ++i) {
    mBackend->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(mBackend->GetReadbackStatistics().requests, 3u);
  // Another thread is told 0 even for a live request. The thread is joined at once, so it does not
  // run alongside the main thread.
  std::thread([&] { EXPECT_EQ(mBackend->IsReadbackReady(ids[1]), 0); }).join();
  for (int k = 1; k < 4; ++k) Finish(ids[k]);
  EXPECT_EQ(mBackend->GetReadbackStatistics().requests, 0u);
  // When the last result has been taken, neither a request nor reserved staging memory is left.
  EXPECT_EQ(mBackend->GetReadbackStatistics().reserved, 0u);
  // A request left pending when the backend goes is let go without a leak.
  EXPECT_NE(mBackend->RequestBufferReadback(buffer.get(), 0, 16), 0u);
}

// --- clears -----------------------------------------------------------------------------

TEST_F(BlitDeviceTest, ClearsTakeOneValuePerFlag)
{
  auto target = Target({{RTAttachmentFlags::Color0, PixelFormat::RGBA8888},
                        {RTAttachmentFlags::Color1, PixelFormat::RGBA8888},
                        {RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8}},
                       8);
  ASSERT_TRUE(target);
  auto* colour1 = static_cast<TextureStorageWebGPU*>(target->AttachmentTexture(uint64_t(RTAttachmentFlags::Color1)));
  auto* depth =
      static_cast<TextureStorageWebGPU*>(target->AttachmentTexture(uint64_t(RTAttachmentFlags::DepthAndStencil)));
  // Set beforehand, so that the later checks can tell a stencil that was kept from one that was
  // cleared.
  ClearStencil(depth, 9);
  // Copies the bits of a float into a word, because clear values are passed as raw words whatever
  // the attachment's format is.
  const auto word = [](float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
  };
  // Color1 | Depth, two values: the first (Depth, the lower flag) and then Color1; the
  // stencil is kept.
  const std::array<uint32_t, 4> two[2] = {{word(0.25f), 3, 0, 0}, {word(0.0f), word(1.0f), word(0.0f), word(1.0f)}};
  ASSERT_TRUE(mBackend->ClearTarget(target.get(), uint64_t(RTAttachmentFlags::Color1) | uint64_t(RTAttachmentFlags::Depth),
                                    two));
  const std::vector<uint8_t> c1 = ReadTexture(colour1->Texture(), 8, 8);
  ASSERT_EQ(c1.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(c1.begin(), c1.begin() + 4), (std::vector<uint8_t>{0, 255, 0, 255}));
  // The first value carried a 3 in its second word, but only depth was asked for, so the stencil
  // still holds 9.
  EXPECT_EQ(ReadStencil(depth->Texture(), 8)[0], 9);
  // DepthAndStencil with 7 in the second word clears the stencil to 7.
  const std::array<uint32_t, 4> seven{word(1.0f), 7, 0, 0};
  ASSERT_TRUE(mBackend->ClearTarget(target.get(), uint64_t(RTAttachmentFlags::DepthAndStencil), &seven));
  EXPECT_EQ(ReadStencil(depth->Texture(), 8)[0], 7);
  // Null values clear to zeros.
  ASSERT_TRUE(mBackend->ClearTarget(target.get(), uint64_t(RTAttachmentFlags::Color1), nullptr));
  // Looks at green, which the earlier clear had set to 255, so a clear that did nothing would be
  // noticed.
  EXPECT_EQ(ReadTexture(colour1->Texture(), 8, 8)[1], 0);

  auto colourOnly = Target({{RTAttachmentFlags::Color0, PixelFormat::RGBA8888}}, 8);
  // Clearing an attachment the target does not have returns false, as does the missing colour
  // target below. Neither counts as a device error.
  EXPECT_FALSE(mBackend->ClearDepth(colourOnly.get(), 1.0f));
  EXPECT_FALSE(mBackend->ClearTarget(colourOnly.get(), uint64_t(RTAttachmentFlags::Color2), nullptr));
  EXPECT_TRUE(mBackend->ClearColor(colourOnly.get(), {1, 1, 1, 1}));
  EXPECT_TRUE(mBackend->ClearDepth(target.get(), 0.5f));
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

// --- buffer transfers -------------------------------------------------------------------

TEST_F(PipelineDeviceTest, UnalignedWritesKeepEveryByteOutsideThem)
{
  struct Case
  {
    uint64_t offset, size;
  };
  // WebGPU writes buffers in whole 4-byte words, so the cases vary how a range meets the word
  // edges: ending on one, inside a word, across two words, starting inside one and then covering
  // whole words, empty, and fully aligned.
  const Case cases[] = {{1, 3}, {1, 2}, {6, 5}, {2, 10}, {8, 0}, {4, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes at " << c.offset);
    BufferDescription d;
    d.size = 16;
    d.type = uint32_t(GfxIBufferType::Vertex);
    std::vector<uint8_t> initial(16);
    for (size_t i = 0; i < 16; ++i) initial[i] = uint8_t(0xA0 + i);
    auto buffer = mBackend->CreateBufferStorage(d, initial.data(), "b");
    ASSERT_TRUE(buffer);
    std::vector<uint8_t> bytes(c.size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
    // The empty case passes another valid pointer, since data() of an empty vector may be null,
    // and null data is a separate case in the next test.
    EXPECT_TRUE(mBackend->WriteBuffer(buffer.get(), c.offset, bytes.empty() ? initial.data() : bytes.data(), c.size, 0));
    std::vector<uint8_t> expected = initial;
    // For 5 bytes at 6, positions 6 to 10 become 1 to 5, and the other eleven keep 0xA0 plus their
    // index.
    for (size_t i = 0; i < bytes.size(); ++i) expected[c.offset + i] = bytes[i];
    auto* b = static_cast<BufferStorageWebGPU*>(buffer.get());
    // Read back through a copy into a mappable buffer.
    WGPUBufferDescriptor sd;
    sd.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
    sd.size = 16;
    WGPUBuffer staging = mApi->DeviceCreateBuffer(mBackend->Device(), &sd);
    // Recorded in the frame encoder and submitted after the write, so the copy sees what the write
    // left in the buffer.
    mApi->CommandEncoderCopyBufferToBuffer(mBackend->FrameEncoder(), b->Buffer(), 0, staging, 0, 16);
    mBackend->SubmitFrameEncoder();
    bool mapped = false;
    WGPUBufferMapCallbackInfo info;
    info.mode = CallbackMode::WaitAnyOnly;
    info.callback = [](uint32_t status, WGPUStringView, void* done, void*) { *static_cast<bool*>(done) = status == 1; };
    info.userdata1 = &mapped;
    WGPUFutureWaitInfo wait{mApi->BufferMapAsync(staging, MapMode::Read, 0, 16, info), 0};
    mApi->InstanceWaitAny(mBackend->Instance(), 1, &wait, UINT64_MAX);
    ASSERT_TRUE(mapped);
    const auto* p = static_cast<const uint8_t*>(mApi->BufferGetConstMappedRange(staging, 0, 16));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 16), expected);
    mApi->BufferUnmap(staging);
    mApi->BufferRelease(staging);
  }
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
  EXPECT_EQ(Count(mLog, "were not written"), 0u);
}

TEST_F(PipelineDeviceTest, CopiesReadsAndRefusals)
{
  BufferDescription d;
  d.size = 16;
  d.type = uint32_t(GfxIBufferType::Vertex);
  auto a = mBackend->CreateBufferStorage(d, nullptr, "a");
  auto b = mBackend->CreateBufferStorage(d, nullptr, "b");
  ASSERT_TRUE(a && b);
  const bool submitsBefore = mBackend->HasOpenEncoder();
  // Null data counts as success and records nothing: whether an encoder is open is the same before
  // and after.
  EXPECT_TRUE(mBackend->WriteBuffer(a.get(), 0, nullptr, 8, 0)); // null data
  EXPECT_EQ(mBackend->HasOpenEncoder(), submitsBefore);
  // Here the size is not a multiple of 4, and in the next call the source offset is not. Both are
  // refused, with one message for the buffer.
  EXPECT_FALSE(mBackend->CopyBuffer(a.get(), 0, b.get(), 0, 6));
  EXPECT_FALSE(mBackend->CopyBuffer(a.get(), 2, b.get(), 0, 4));
  EXPECT_EQ(Count(mLog, "WebGPU: buffer copy into b is not 4-byte aligned and is skipped"), 1u);
  EXPECT_TRUE(mBackend->CopyBuffer(a.get(), 0, b.get(), 8, 8));
  // 12 + 8 is 20, which is beyond the 16 bytes of the source.
  EXPECT_FALSE(mBackend->CopyBuffer(a.get(), 12, b.get(), 0, 8)); // past the source's end
  const uint8_t bytes[8] = {};
  // The offset is 4 below the top of the 64-bit range, so adding 8 wraps round to 4, which looks
  // like a valid end. The range check must not be misled by that sum.
  EXPECT_FALSE(mBackend->WriteBuffer(a.get(), ~0ull - 3, bytes, 8, 0)); // would wrap
  std::vector<uint8_t> out(64, 7);
  // A synchronous read is refused, yet all 64 bytes asked for are set to zero, so the caller does
  // not go on with the 7s that were there. The explanation is logged once for the two calls.
  EXPECT_FALSE(mBackend->ReadBuffer(a.get(), 0, 64, out.data()));
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
  EXPECT_FALSE(mBackend->ReadBuffer(a.get(), 0, 64, out.data()));
  EXPECT_EQ(Count(mLog, "WebGPU: synchronous buffer reads cannot wait for a map in the browser; zeros are returned "
                        "(use RequestBufferReadback)"),
            1u);
  mBackend->Finish();
  mBackend->Poll();
  EXPECT_EQ(Count(mLog, "WebGPU error"), 0u);
}

} // namespace
} // namespace ke::render
