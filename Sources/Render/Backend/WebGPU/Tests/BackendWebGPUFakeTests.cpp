// The backend over the recording fake table: each refusal of the start-up, the library
// loader's refusals and the factory's fallback, shutdown order, accounting, serials, the
// report gate, debug regions and the format map.
#include "FakeWgpu.h"

#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

namespace ke::render {
namespace {

// Counts the captured messages that contain the text, not its occurrences, so a message holding it
// twice still adds one. The checks for exactly 1u below therefore fail both when a message is
// absent and when it is logged again.
size_t Count(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return size_t(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; }));
}

// Runs the device steps of Init (all but the window surface) over the fake.
std::unique_ptr<BackendWebGPU> FakeDevice(uint8_t debugLevel = 0)
{
  // Each call to Table() gives a table of its own, but all of them record into the same fake
  // state, so two backends alive in one test share one call list.
  auto backend = std::make_unique<BackendWebGPU>(fake::Table());
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  s.debugLevel = debugLevel;
  backend->ApplySettings(s);
  // The three steps run in this order and stop at the first refusal, so a failing case logs the
  // text of its own step alone. Returning null destroys the half-started backend, which gives back
  // what it had already acquired.
  if (!backend->CreateInstance() || !backend->RequestNativeDevice() || !backend->AcquireQueue()) return nullptr;
  // The result is not looked at here: a backend whose adapter info is unavailable is still
  // returned.
  backend->LogAdapter();
  backend->FillFormatSupport();
  return backend;
}

// Gives each test a fresh fake state and a log capture of its own. The state is one global for the
// process, so without the reset a test would see the calls and failure switches of the test before
// it. Backends are locals of the test bodies and are gone before the next SetUp.
class FakeWgpuTest : public ::testing::Test
{
protected:
  void SetUp() override { fake::Reset(); }
  ke::test::LogCapture mLog;
};

// Walks through the start-up with one fake failure switched on at a time, and checks both the
// message and whether a backend comes out.
TEST_F(FakeWgpuTest, EachStartUpRefusalLogsItsTextOnce)
{
  struct Case
  {
    // Only names the case in a failure report, through SCOPED_TRACE.
    const char* name;
    void (*arrange)(fake::FakeState&);
    const char* text;
    bool logsAdapter; // the failure is in LogAdapter, after a device was acquired
  };
  // The lambdas capture nothing, so they convert to the plain function pointer of arrange. The
  // words after "no adapter:" and "no device:" in two of the texts are the ones the fake passes to
  // its callbacks, so these cases also prove that the library's own message reaches the log.
  const Case cases[] = {
      {"instance", [](fake::FakeState& s) { s.instanceFails = true; }, "WebGPU: failed to create the Dawn instance", false},
      {"adapter", [](fake::FakeState& s) { s.adapterFails = true; }, "WebGPU: no adapter: nope", false},
      {"null adapter", [](fake::FakeState& s) { s.nullAdapter = true; },
       "WebGPU: no adapter: only the null adapter is available", false},
      {"device", [](fake::FakeState& s) { s.deviceFails = true; }, "WebGPU: no device: bad", false},
      {"queue", [](fake::FakeState& s) { s.queueFails = true; },
       "WebGPU: failed to create the instance or get the device queue", false},
      {"adapter info", [](fake::FakeState& s) { s.adapterInfoFails = true; }, "WebGPU: adapter info unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets belong inside the loop: the switch of the previous case would otherwise stay on,
    // and its messages would be counted again.
    fake::Reset();
    mLog.Reset();
    // Has to follow fake::Reset(), which would turn the switch off again.
    c.arrange(fake::State());
    auto backend = FakeDevice();
    // The flag doubles as the expected outcome: only the adapter info case still yields a backend.
    EXPECT_EQ(backend != nullptr, c.logsAdapter);
    EXPECT_EQ(Count(mLog, c.text), 1u);
  }
  // The null adapter is given back, not kept.
  fake::Reset();
  // The fake hands this adapter out with a success status and differs only in the backend type it
  // reports. The refusal is thus the backend's own, which is why one release and no device request
  // are expected.
  fake::State().nullAdapter = true;
  { auto backend = FakeDevice(); }
  EXPECT_EQ(fake::CallsStartingWith("AdapterRelease").size(), 1u);
  EXPECT_TRUE(fake::CallsStartingWith("AdapterRequestDevice").empty());
}

TEST_F(FakeWgpuTest, MissingLibraryOrEntryPointGivesNullAndTheFactoryFallsBack)
{
  // Three different refusals follow: a path with nothing to load, a bare file name, and a real
  // library without the WebGPU entry points. Each has its own message, so the count tells them
  // apart.
  EXPECT_EQ(LoadWebGPULibrary("/nonexistent/libwebgpu_wrapper.so"), nullptr);
  EXPECT_EQ(Count(mLog, "WebGPU: cannot load /nonexistent/libwebgpu_wrapper.so"), 1u);
  EXPECT_EQ(LoadWebGPULibrary("libwebgpu_wrapper.so"), nullptr);
  EXPECT_EQ(Count(mLog, "is not absolute"), 1u);
  // A library that loads but is not WebGPU.
  EXPECT_EQ(LoadWebGPULibrary("/lib/x86_64-linux-gnu/libm.so.6"), nullptr);
  // Reaching this message needs a library that does load from the path above, so the check depends
  // on that file being present on the machine.
  EXPECT_EQ(Count(mLog, "lacks the entry point wgpuCreateInstance"), 1u);

  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  // A null table is what a failed load leaves, and the factory answers it with null and one
  // message.
  EXPECT_EQ(CreateBackendWebGPU(s, nullptr), nullptr);
  EXPECT_EQ(Count(mLog, "Failed to initialize WebGPU adapter"), 1u);

  // Static, because a lambda that captures nothing can still write to it. The assignment below
  // repeats the zero since the initialiser runs only once per process, even when the test is
  // repeated.
  static int glBuilt = 0;
  glBuilt = 0;
  SetBackendConstructor(BackendType::WebGPU,
                        [](const RenderDeviceSettings& settings) { return CreateBackendWebGPU(settings, nullptr); });
  SetBackendConstructor(BackendType::GL, [](const RenderDeviceSettings& settings) -> std::unique_ptr<BackendBase> {
    // Counts a call only if the settings name GL by then. They start as WebGPU, so the 1 expected
    // below proves that the fallback changed the kind before it called the second constructor.
    glBuilt += settings.deviceKind == BackendType::GL;
    return nullptr;
  });
  mLog.Reset();
  EXPECT_EQ(CreateBackend(s), nullptr);
  EXPECT_EQ(Count(mLog, "The WebGPU render device could not be created; using GL instead"), 1u);
  EXPECT_EQ(glBuilt, 1);
  // The constructors are registered for the whole process, so they are cleared to keep these
  // lambdas away from later tests. The checks above are EXPECT and not ASSERT, so a failed one
  // does not skip this.
  SetBackendConstructor(BackendType::WebGPU, nullptr);
  SetBackendConstructor(BackendType::GL, nullptr);
}

// The table is good here, so the start-up gets past the instance and stops for want of a window.
// Two messages are expected: the precise one, and the factory's general one.
TEST_F(FakeWgpuTest, WithoutAWindowInitFailsAtTheSurface)
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  EXPECT_EQ(CreateBackendWebGPU(s, fake::Table()), nullptr);
  EXPECT_EQ(Count(mLog, "WebGPU: no window to present to"), 1u);
  EXPECT_EQ(Count(mLog, "Failed to initialize WebGPU adapter"), 1u);
  // What Init acquired is given back.
  EXPECT_EQ(fake::CallsStartingWith("InstanceRelease").size(), 1u);
}

// The device translates through the process's one service; given none, it makes its own.
TEST_F(FakeWgpuTest, TheDeviceUsesTheSharedTranslationServiceOrMakesOne)
{
  {
    auto backend = FakeDevice();
    ASSERT_TRUE(backend);
    // No shared service was set in FakeDevice, so this one is the backend's own.
    EXPECT_NE(backend->TranslationService(), nullptr);
  }
  auto shared = std::shared_ptr<ShaderTranslationService>(ShaderTranslationService::Create(false));
  // ApplySettings alone settles which service is used: no instance, device or queue is made in
  // this half.
  auto backend = std::make_unique<BackendWebGPU>(fake::Table());
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  s.sharedContext = shared;
  backend->ApplySettings(s);
  // Compares pointers: it must be the same service, not an equal one.
  EXPECT_EQ(backend->TranslationService(), shared);
}

TEST_F(FakeWgpuTest, AWindowWithoutItsDisplayHandleHasNoSurface)
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  // Only the address is used, as a window handle that is not null. That takes the start-up past
  // the missing window check of the test above to the handle check, which has a different message.
  int window = 0;
  s.nativeWindow = &window; // no display in nativeWords[1]
  EXPECT_EQ(CreateBackendWebGPU(s, fake::Table()), nullptr);
  EXPECT_EQ(Count(mLog, "WebGPU: the window has no X11 or Wayland handle"), 1u);
  EXPECT_EQ(Count(mLog, "Failed to initialize WebGPU adapter"), 1u);
}

// Builds one resource of each kind and an open encoder, then destroys the backend and compares the
// complete call list.
TEST_F(FakeWgpuTest, ShutdownReleasesInOrderWithoutSubmitting)
{
  auto backend = FakeDevice();
  ASSERT_TRUE(backend);
  BufferDescription bd;
  bd.size = 16;
  bd.type = uint32_t(GfxIBufferType::Vertex);
  ResourceHandle buffer = backend->CreateBuffer(bd, nullptr, "vb", 0);
  TextureDescription td;
  td.type = TextureType::Texture2D;
  td.format = PixelFormat::RGBA8888;
  td.width = td.height = 4;
  ResourceHandle texture = backend->CreateTexture(td, PixelFormat::RGBA8888, nullptr, false, "t");
  ResourceHandle sampler = backend->CreateSampler(SamplerDescription{}, "s");
  ASSERT_TRUE(buffer.IsValid() && texture.IsValid() && sampler.IsValid());
  // Opens an encoder that is never flushed, so that the shutdown has unfinished work to drop.
  ASSERT_TRUE(backend->FrameEncoder());
  // Removes the creation calls, so that the list holds the shutdown alone.
  fake::State().calls.clear();
  backend.reset();
  // The whole list is compared, so an extra call fails as surely as a wrong order. No
  // CommandEncoderFinish or QueueSubmit appears: the open encoder is dropped. Resources go before
  // the queue and the device, and the instance goes last. The fake does not record releases of
  // layouts, pipelines and shader modules, so their place is not checked here.
  const std::vector<std::string> expected = {"CommandEncoderRelease", "AdapterRelease", "SamplerRelease",
                                             "BufferRelease",         "TextureRelease", "QueueRelease",
                                             "DeviceRelease",         "InstanceRelease"};
  EXPECT_EQ(fake::State().calls, expected);
}

TEST_F(FakeWgpuTest, AdapterTotalsReturnToTheirStartAndSerialsFollowAcrossKinds)
{
  // The order matters: before[1], the buffer sizes, and before[6], the render targets, are read by
  // position further down.
  const char* names[] = {kStatBuffersTotal,  kStatBuffersSizeTotal, kStatTexturesTotal,     kStatTexturesSizeTotal,
                         kStatSamplersTotal, kStatShadersTotal,     kStatRenderTargetsTotal};
  // These totals belong to the process and may not be zero when the test starts, so every check is
  // made against the starting values.
  std::vector<float> before;
  for (const char* n : names) before.push_back(KELog::GetValue(n, 0.0f));
  {
    // Declared first in this block and so destroyed last: the storages and the target below give
    // back their share of the totals while the backend still exists.
    auto backend = FakeDevice();
    ASSERT_TRUE(backend);
    BufferDescription bd;
    bd.size = 5;
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    auto buffer = backend->CreateBufferStorage(bd, bytes, "b");
    auto sampler = backend->CreateSamplerStorage(SamplerDescription{}, "s");
    ASSERT_TRUE(buffer && sampler);
    // Two creations of different kinds in a row get neighbouring numbers, so buffers and samplers
    // draw from one counter.
    EXPECT_EQ(sampler->Serial(), buffer->Serial() + 1);
    // Five bytes are asked for and eight allocated, as WebGPU wants the size of a buffer mapped at
    // creation to be a multiple of four.
    EXPECT_EQ(static_cast<BufferStorageWebGPU*>(buffer.get())->AllocatedSize(), 8u);
    // The fake fills new mapped memory with 0xAB, so the three zeros at the end show that the
    // backend cleared the padding itself.
    EXPECT_EQ(fake::State().mapped, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // The statistic grows by the five bytes asked for, not by the eight allocated.
    EXPECT_EQ(KELog::GetValue(kStatBuffersSizeTotal, 0.0f), before[1] + 5.0f);

    TextureDescription td;
    td.type = TextureType::Texture2D;
    td.format = PixelFormat::RGBA8888;
    td.width = td.height = 8;
    // The texture serves as the attachment of the render target made below.
    td.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
    ResourceHandle colour = backend->CreateTexture(td, td.format, nullptr, false, "c");
    ShaderDescription sd;
    sd.stage = ShaderType::Vertex;
    ResourceHandle shader = backend->CreateShader(sd, "vs");
    EXPECT_FALSE(shader.IsValid()); // no source text
    // 13 is the length of the text, passed apart from the pointer.
    auto vs = backend->CreateShaderStorage(sd, "void main(){}", 13, "vs");
    ASSERT_TRUE(vs);
    // Searches instead of comparing, so the stored text may hold more than the source it was
    // given.
    EXPECT_NE(static_cast<ShaderStorageWebGPU*>(vs.get())->ShaderText().find("void main(){}"), std::string::npos);
    RenderTargetDescription rt;
    rt.width = rt.height = 8;
    rt.attachments.push_back({uint64_t(RTAttachmentFlags::Color0), PixelFormat::RGBA8888, 0, 0});
    auto target = backend->CreateRenderTargetViews(rt, {colour}, "rt");
    ASSERT_TRUE(target);
    EXPECT_EQ(KELog::GetValue(kStatRenderTargetsTotal, 0.0f), before[6] + 1.0f);
  }
  // Everything of the inner block is destroyed by now, so each total must be back at its start.
  // The loop reports the name of the one that is not.
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(KELog::GetValue(names[i], 0.0f), before[i]) << names[i];
}

// Each pair of topic and name is accepted once, and the memory for them is limited.
TEST_F(FakeWgpuTest, ReportOnceTakes256Keys)
{
  auto backend = FakeDevice();
  ASSERT_TRUE(backend);
  // Fills the gate exactly: the names 0 to 255 under one topic are 256 different keys.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(backend->ReportOnce("topic", std::to_string(i).c_str()));
  EXPECT_FALSE(backend->ReportOnce("topic", "0"));   // remembered
  EXPECT_FALSE(backend->ReportOnce("topic", "256")); // new, but the gate is full
  // The two refused reports above have added nothing.
  EXPECT_EQ(backend->ReportOnceKeyCount(), 256u);
  // Topic and name are not interchangeable.
  auto other = FakeDevice();
  // A second backend is needed because the gate of the first is full; each backend has its own.
  EXPECT_TRUE(other->ReportOnce("a", "b"));
  EXPECT_TRUE(other->ReportOnce("b", "a"));
  EXPECT_TRUE(other->ReportOnce(nullptr, nullptr));
  EXPECT_FALSE(other->ReportOnce("", ""));
}

TEST_F(FakeWgpuTest, DebugRegionsAndTheFrameEncoder)
{
  {
    // At debug level 0 the region calls still report success, even the EndRegion without a
    // matching begin, but they reach neither the encoder nor the table.
    auto quiet = FakeDevice(0);
    EXPECT_TRUE(quiet->BeginRegion("a") && quiet->InsertMarker("m") && quiet->EndRegion() && quiet->EndRegion());
    EXPECT_FALSE(quiet->HasOpenEncoder());
    // The prefix matches both CommandEncoderPushDebugGroup and CommandEncoderPopDebugGroup. A
    // marker would not match it, but would have opened an encoder, which the check above rules
    // out.
    EXPECT_TRUE(fake::CallsStartingWith("CommandEncoderP").empty());
  }
  // The quiet backend is already destroyed, so its release calls are wiped as well.
  fake::Reset();
  auto backend = FakeDevice(1);
  // A region with a null name counts like any other: two groups are open afterwards.
  EXPECT_TRUE(backend->BeginRegion("outer") && backend->BeginRegion(nullptr) && backend->InsertMarker("m"));
  EXPECT_EQ(backend->OpenDebugGroupCount(), 2u);
  // Two pushes and one marker make three uses of the encoder.
  EXPECT_EQ(backend->EncoderUseCount(), 3u);
  fake::State().calls.clear();
  EXPECT_TRUE(backend->Flush());
  // WebGPU accepts an encoder only if its debug groups are balanced, so both open ones are popped
  // before Finish. The encoder is released once the command buffer exists, and the command buffer
  // only after its submission.
  const std::vector<std::string> submit = {"CommandEncoderPopDebugGroup", "CommandEncoderPopDebugGroup",
                                           "CommandEncoderFinish",        "CommandEncoderRelease",
                                           "QueueSubmit",                 "CommandBufferRelease"};
  EXPECT_EQ(fake::State().calls, submit);
  EXPECT_EQ(backend->OpenDebugGroupCount(), 0u);
  EXPECT_EQ(backend->EncoderUseCount(), 0u);
  EXPECT_TRUE(backend->EndRegion()); // nothing left to pop
  // The calls were last cleared before the flush, so this shows that neither the flush nor the
  // late EndRegion opened a new encoder.
  EXPECT_TRUE(fake::CallsStartingWith("DeviceCreateCommandEncoder").empty());

  // A new frame closes the groups the last one left open instead of forgetting them.
  backend->BeginRegion("left open");
  fake::State().calls.clear();
  EXPECT_TRUE(backend->StartFrame(0.0, 0, 0));
  EXPECT_TRUE(backend->IsFramePending());
  EXPECT_EQ(fake::CallsStartingWith("CommandEncoderPopDebugGroup").size(), 1u);
  EXPECT_EQ(backend->OpenDebugGroupCount(), 0u);
  backend->ClearFrameMarks();
  EXPECT_FALSE(backend->IsFramePending());
  std::unique_ptr<FrameRecording> frame;
  EXPECT_FALSE(backend->PublishSealedFrame(frame)); // no frame replay yet
}

// Creations from another thread return null and say so in the log.
TEST_F(FakeWgpuTest, CreationOffTheOwnerThreadIsRefused)
{
  auto backend = FakeDevice();
  std::unique_ptr<BufferBase> buffer;
  std::unique_ptr<SamplerBase> sampler;
  // The lambda writes to the two pointers of the test by reference. They are read only after
  // join(), which orders those writes before the checks.
  std::thread other([&] {
    BufferDescription bd;
    bd.size = 4;
    buffer = backend->CreateBufferStorage(bd, nullptr, "b");
    sampler = backend->CreateSamplerStorage(SamplerDescription{}, "s");
  });
  other.join();
  EXPECT_FALSE(buffer || sampler);
  // One message for each of the two refused creations.
  EXPECT_EQ(Count(mLog, "RenderResourceOwner: GPU creation requires the render owner"), 2u);
}

TEST_F(FakeWgpuTest, RefusedCreationsNameTheResource)
{
  auto backend = FakeDevice();
  BufferDescription big;
  // 1048577 bytes round up to 1048580, while the fake allows 1048576. The message names the size
  // asked for, not the rounded one.
  big.size = (1u << 20) + 1; // past the fake's maxBufferSize once rounded
  EXPECT_FALSE(backend->CreateBufferStorage(big, nullptr, "big"));
  EXPECT_EQ(Count(mLog, "WebGPU: failed to create buffer big (1048577 bytes)"), 1u);
  BufferDescription none;
  EXPECT_FALSE(backend->CreateBufferStorage(none, nullptr, "empty"));
  // Stays on for the rest of the test. It matters only to a buffer with initial data, which is why
  // the next one passes a word to copy.
  fake::State().mapFails = true;
  BufferDescription small;
  small.size = 4;
  const uint32_t word = 7;
  EXPECT_FALSE(backend->CreateBufferStorage(small, &word, "unmapped"));
  EXPECT_EQ(Count(mLog, "WebGPU: failed to map buffer unmapped for its initial data"), 1u);
  // The buffer had been made before its mapping failed, so it must be given back. The two refused
  // earlier add no release.
  EXPECT_EQ(fake::CallsStartingWith("BufferRelease").size(), 1u);

  struct Case
  {
    const char* name;
    TextureType type;
    PixelFormat format;
    uint32_t width, height;
    const char* text;
  };
  // Each row fails for a different reason. The fake lacks BC compression, which DXT1 needs; the
  // third row has no texture type; 4096 exceeds the fake's limit of 2048; and WebGPU has no
  // three-dimensional depth textures.
  const Case cases[] = {
      {"dxt", TextureType::Texture2D, PixelFormat::DXT1, 4, 4, "WebGPU: texture dxt has a format WebGPU lacks (26)"},
      {"rgb565", TextureType::Texture2D, PixelFormat::RGB565, 4, 4, "WebGPU: texture rgb565 has a format WebGPU lacks (3)"},
      {"typeless", TextureType::Unknown, PixelFormat::RGBA8888, 4, 4, "WebGPU: texture typeless has a type WebGPU lacks"},
      {"wide", TextureType::Texture2D, PixelFormat::RGBA8888, 4096, 4, "WebGPU: failed to create texture wide"},
      {"deep", TextureType::Texture3D, PixelFormat::Depth24, 4, 4, "WebGPU: failed to create texture deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureDescription td;
    td.type = c.type;
    td.format = c.format;
    td.width = c.width;
    td.height = c.height;
    EXPECT_FALSE(backend->CreateTextureStorage(td, c.format, nullptr, false, c.name));
    EXPECT_EQ(Count(mLog, c.text), 1u);
  }
  // The fake never refuses a texture, so all five refusals come from the backend's own checks,
  // before the device is called.
  EXPECT_TRUE(fake::CallsStartingWith("DeviceCreateTexture").empty());
}

TEST_F(FakeWgpuTest, SamplersClampBordersToEdges)
{
  auto backend = FakeDevice();
  SamplerDescription sd;
  sd.wrapU = TextureWrap::ClampToBorder;
  sd.wrapV = TextureWrap::Repeat;
  sd.wrapW = TextureWrap::MirroredRepeat;
  sd.filter = TextureFiltering::Anisotropic;
  // Above the 16 expected below, to show the clamp.
  sd.maxAnisotropy = 40.0f;
  auto sampler = backend->CreateSamplerStorage(sd, "s");
  ASSERT_TRUE(sampler);
  // The description kept by the sampler shows the mode in use, not the border mode that was asked
  // for.
  EXPECT_EQ(sampler->Description().wrapU, TextureWrap::ClampToEdge);
  // A reference into the fake's state: it shows whichever sampler was made last. The checks on the
  // first sampler therefore come before the SamplerFor calls, which make others.
  const wgpu::WGPUSamplerDescriptor& made = fake::State().lastSampler;
  EXPECT_EQ(made.addressModeU, wgpu::AddressMode::ClampToEdge);
  EXPECT_EQ(made.addressModeV, wgpu::AddressMode::Repeat);
  EXPECT_EQ(made.addressModeW, wgpu::AddressMode::MirrorRepeat);
  EXPECT_EQ(made.maxAnisotropy, 16);
  EXPECT_EQ(made.mipmapFilter, wgpu::FilterMode::Linear);
  auto* s = static_cast<SamplerStorageWebGPU*>(sampler.get());
  // Asks for a comparison sampler, which is made on demand with LessEqual.
  wgpu::WGPUSampler comparison = s->SamplerFor(true, true);
  EXPECT_EQ(fake::State().lastSampler.compare, wgpu::CompareFunction::LessEqual);
  // The second argument makes no difference to a comparison sampler: both calls give the same
  // handle.
  EXPECT_EQ(s->SamplerFor(true, false), comparison); // made once
  // Without comparison, the second argument selects a separate sampler with nearest filtering.
  // With both arguments false the answer is the original sampler.
  wgpu::WGPUSampler plain = s->SamplerFor(false, true);
  EXPECT_EQ(fake::State().lastSampler.magFilter, wgpu::FilterMode::Nearest);
  EXPECT_NE(plain, s->Sampler());
  EXPECT_EQ(s->SamplerFor(false, false), s->Sampler());
}

// Plain functions without a device, so this test needs neither the fixture nor the fake.
TEST(WebGPUFormatMap, FormatsFeaturesAndFiltering)
{
  const WebGPUOptionalFeatures none;
  WebGPUOptionalFeatures all;
  all.textureCompressionBC = all.depth32FloatStencil8 = all.float32Filterable = true;
  struct Case
  {
    PixelFormat format;
    // The formats expected with no optional feature and with all three.
    uint32_t without, with;
  };
  using namespace wgpu;
  // Formats of three 8-bit channels widen to four, as WebGPU has none of that size. The 32-bit
  // depth with stencil and the DXT rows need an optional feature and are Undefined without it,
  // while RGB16f is Undefined either way.
  const Case cases[] = {
      {PixelFormat::RGB888, TextureFormat::RGBA8Unorm, TextureFormat::RGBA8Unorm},
      {PixelFormat::LA88, TextureFormat::RGBA8Unorm, TextureFormat::RGBA8Unorm},
      {PixelFormat::BGR888, TextureFormat::BGRA8Unorm, TextureFormat::BGRA8Unorm},
      {PixelFormat::SRGB888, TextureFormat::RGBA8UnormSrgb, TextureFormat::RGBA8UnormSrgb},
      {PixelFormat::Depth24Stencil8, TextureFormat::Depth24PlusStencil8, TextureFormat::Depth24PlusStencil8},
      {PixelFormat::Depth32Stencil8X24, TextureFormat::Undefined, TextureFormat::Depth32FloatStencil8},
      {PixelFormat::DXT1_with_ALPHA, TextureFormat::Undefined, TextureFormat::BC1RGBAUnorm},
      {PixelFormat::DXT5, TextureFormat::Undefined, TextureFormat::BC3RGBAUnorm},
      {PixelFormat::RGB16f, TextureFormat::Undefined, TextureFormat::Undefined},
      {PixelFormat::UInt16, TextureFormat::R16Uint, TextureFormat::R16Uint},
      {PixelFormat(47), TextureFormat::Undefined, TextureFormat::Undefined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(uint32_t(c.format));
    EXPECT_EQ(ToWGPUTextureFormat(c.format, none), c.without);
    EXPECT_EQ(ToWGPUTextureFormat(c.format, all), c.with);
  }
  // Agrees with the first row of the table: the pixels are stored with four channels, matching
  // RGBA8Unorm.
  EXPECT_EQ(StoragePixelFormat(PixelFormat::RGB888), PixelFormat::RGBA8888);
  EXPECT_EQ(StoragePixelFormat(PixelFormat::BGR888), PixelFormat::BGRA8888);
  // The second argument tells whether 32-bit float textures can be filtered. It decides for R32f
  // but does not help a depth format.
  EXPECT_FALSE(IsUnfilterable(PixelFormat::R32f, true));
  EXPECT_TRUE(IsUnfilterable(PixelFormat::R32f, false));
  EXPECT_TRUE(IsUnfilterable(PixelFormat::Depth24, true));
  EXPECT_EQ(ToWGPUCompareFunction(CompareFunc::Lequal), CompareFunction::LessEqual);
  // A value outside the known comparisons falls back to Always.
  EXPECT_EQ(ToWGPUCompareFunction(CompareFunc(99)), CompareFunction::Always);
}

TEST(WebGPUStrings, StringFromView)
{
  // With a null pointer the length of 5 must not lead to a read.
  EXPECT_EQ(BackendWebGPU::StringFromView({nullptr, 5}), "");
  // WGPU_STRLEN marks a text that ends at its null character; any other length is taken as it is,
  // so 2 cuts the text of the next check after "ab".
  EXPECT_EQ(BackendWebGPU::StringFromView({"abc", wgpu::WGPU_STRLEN}), "abc");
  EXPECT_EQ(BackendWebGPU::StringFromView({"abcdef", 2}), "ab");
}

} // namespace
} // namespace ke::render

namespace ke::render {
namespace {

// The blit programs over a table whose shader modules fail while `gModulesFail` is set.
int gModulesFail = 0;
// Counters and switches are globals because the table holds plain function pointers, which cannot
// carry captured state.
int gModuleCalls = 0;
int gLayoutCalls = 0;
int gPipelineCalls = 0;
bool gLayoutsFail = false;

// Copies the fake table and puts in the four creation calls the blit pipelines need, which
// fake::Table() does not assign. The copy belongs to this test, so other tables keep their
// entries.
std::shared_ptr<const WgpuTable> BlitTable()
{
  auto t = std::make_shared<WgpuTable>(*fake::Table());
  t->DeviceCreateShaderModule = [](wgpu::WGPUDevice, const wgpu::WGPUShaderModuleDescriptor*) {
    ++gModuleCalls;
    // The count is raised before the failure is decided, so refused attempts are counted too. It
    // also makes each handle different: after two refusals the first module is 0x71003. Handles
    // are never dereferenced, and the fake's releases ignore them.
    return gModulesFail ? nullptr : reinterpret_cast<wgpu::WGPUShaderModule>(uintptr_t(0x71000 + gModuleCalls));
  };
  t->DeviceCreateBindGroupLayout = [](wgpu::WGPUDevice, const wgpu::WGPUBindGroupLayoutDescriptor*) {
    ++gLayoutCalls;
    return gLayoutsFail ? nullptr : reinterpret_cast<wgpu::WGPUBindGroupLayout>(uintptr_t(0x72000 + gLayoutCalls));
  };
  t->DeviceCreatePipelineLayout = [](wgpu::WGPUDevice, const wgpu::WGPUPipelineLayoutDescriptor*) {
    return reinterpret_cast<wgpu::WGPUPipelineLayout>(uintptr_t(0x73000));
  };
  t->DeviceCreateRenderPipeline = [](wgpu::WGPUDevice, const wgpu::WGPURenderPipelineDescriptor*) {
    ++gPipelineCalls;
    return reinterpret_cast<wgpu::WGPURenderPipeline>(uintptr_t(0x74000 + gPipelineCalls));
  };
  return t;
}

// A shader module the device refuses is made again at the next request; once the module
// exists, a layout that failed fails every later request of that program.
TEST_F(FakeWgpuTest, BlitModulesAreRetriedUntilMadeAndLayoutsAreNot)
{
  // Needed when the test runs more than once in a process, as the globals keep their values.
  gModuleCalls = gLayoutCalls = gPipelineCalls = 0;
  // Started by hand because FakeDevice() always uses the plain fake table.
  auto backend = std::make_unique<BackendWebGPU>(BlitTable());
  RenderDeviceSettings s;
  s.deviceKind = BackendType::WebGPU;
  backend->ApplySettings(s);
  ASSERT_TRUE(backend->CreateInstance() && backend->RequestNativeDevice() && backend->AcquireQueue());
  BlitPipelinesWebGPU blits(*backend);
  wgpu::WGPURenderPipeline pipeline = nullptr;
  const std::array<wgpu::WGPURenderPipeline, 9>* stencil = nullptr;
  struct Family
  {
    const char* name;
    // Gives the three requests one signature so that the loop can treat them alike. The pipelines
    // they write to the shared locals are not checked, only success and the counts.
    std::function<bool(uint32_t)> ensure;
  };
  const Family families[] = {
      {"colour", [&](uint32_t f) { return blits.EnsureBlitPipeline(f, pipeline); }},
      {"depth", [&](uint32_t f) { return blits.EnsureDepthBlitPipeline(f, true, pipeline); }},
      {"stencil", [&](uint32_t f) { return blits.EnsureStencilBlitPipelines(f, stencil); }},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    gModulesFail = 1;
    // Taken anew for each family, as each makes a module of its own.
    const int before = gModuleCalls;
    // Each request passes a different number, so a pipeline kept for an earlier one cannot answer
    // it.
    EXPECT_FALSE(family.ensure(1));
    EXPECT_FALSE(family.ensure(2));
    EXPECT_EQ(gModuleCalls - before, 2) << "tried at each request while it fails";
    gModulesFail = 0;
    EXPECT_TRUE(family.ensure(3));
    EXPECT_TRUE(family.ensure(4));
    // Two refused attempts and one that succeeds make three; the fourth request finds the module
    // already there.
    EXPECT_EQ(gModuleCalls - before, 3) << "made once it is there";
  }

  // A second object is needed, since the first already has its modules and layouts and would not
  // ask for them again.
  BlitPipelinesWebGPU broken(*backend);
  gLayoutsFail = true;
  const int modules = gModuleCalls, layouts = gLayoutCalls;
  EXPECT_FALSE(broken.EnsureBlitPipeline(1, pipeline));
  gLayoutsFail = false;
  // Layouts can be made again by now, yet the request still fails. The counts below show why: one
  // module and one layout attempt over both requests, so the second tried neither.
  EXPECT_FALSE(broken.EnsureBlitPipeline(2, pipeline));
  EXPECT_EQ(gModuleCalls - modules, 1);
  EXPECT_EQ(gLayoutCalls - layouts, 1);
  // Both are released while the backend they refer to is still alive, including the one that was
  // only partly built.
  broken.Release();
  blits.Release();
}

} // namespace
} // namespace ke::render
