// The backend on the real library and the CPU Vulkan driver: the device steps of Init
// (everything but the window surface), what the device reports, and resources read back
// or inspected through the library. Skipped, with the reason, when either is absent.
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace ke::render {
namespace {

using namespace wgpu;

// True for whatever stat can reach, a directory included; any stat failure counts as absent.
bool FileExists(const std::string& path)
{
  struct stat info{};
  return stat(path.c_str(), &info) == 0;
}

bool Logged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
}

// Relies on spdlog ordering its levels by severity, so errors and critical messages count as well
// as warnings.
bool LoggedProblem(const ke::test::LogCapture& log)
{
  const auto lines = log.Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [](const ke::test::LogLine& l) { return l.level >= spdlog::level::warn; });
}

// Builds a fresh backend on the real library for each test. mLog is declared first, so it is
// already capturing when SetUp runs, and tests can look for lines logged while the device was
// created.
class RealDeviceTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const std::string library = ExecutableFolder() + "/" + kWebGPULibraryName;
    // A skip or a failed assertion returns from SetUp at once. The test body does not run but
    // TearDown does, possibly with no backend.
    if (!FileExists(library)) GTEST_SKIP() << library << " is absent (scripts/install-deps.sh fetches it)";
    if (!FileExists(KE_WEBGPU_ICD_FILE)) GTEST_SKIP() << KE_WEBGPU_ICD_FILE << " is absent (scripts/install-deps.sh)";
    // Only this process sees the CPU driver; the loader reads the variable when the
    // instance is created.
    setenv("VK_ICD_FILENAMES", KE_WEBGPU_ICD_FILE, 1);
    mApi = LoadWebGPULibrary(library);
    ASSERT_TRUE(mApi);
    // The fixture keeps its own reference to the function table, because the tests also call the
    // library directly to check what the backend reports.
    mBackend = std::make_unique<BackendWebGPU>(mApi);
    RenderDeviceSettings s;
    s.deviceKind = BackendType::WebGPU;
    s.debugLevel = 1;
    mBackend->ApplySettings(s);
    ASSERT_TRUE(mBackend->CreateInstance());
    // No compatible surface: Dawn accepts the request without one.
    ASSERT_TRUE(mBackend->RequestNativeDevice());
    // Instance, device and queue come in this order since each needs the one before. The adapter
    // line that the first test searches for is logged right after.
    ASSERT_TRUE(mBackend->AcquireQueue());
    mBackend->LogAdapter();
    mBackend->FillFormatSupport();
  }

  // Copies a buffer's first `size` bytes into a mappable buffer and reads them.
  std::vector<uint8_t> ReadBack(WGPUBuffer source, uint64_t size)
  {
    // WebGPU allows MapRead to be combined only with CopyDst, so a buffer in normal use cannot be
    // mapped directly and its bytes go through a staging buffer. The size has to be a multiple of
    // 4, as WebGPU requires for buffer copies.
    const WgpuTable& api = *mApi;
    WGPUBufferDescriptor d;
    d.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
    d.size = size;
    WGPUBuffer staging = api.DeviceCreateBuffer(mBackend->Device(), &d);
    api.CommandEncoderCopyBufferToBuffer(mBackend->FrameEncoder(), source, 0, staging, 0, size);
    // The copy is only recorded until the encoder is submitted. Mapping before this would read a
    // staging buffer that was never written.
    mBackend->SubmitFrameEncoder();
    bool mapped = false;
    WGPUBufferMapCallbackInfo info;
    // In this mode the callback runs inside InstanceWaitAny and not at some later time, which is
    // what makes it possible to hand it the address of a local.
    info.mode = CallbackMode::WaitAnyOnly;
    info.callback = [](uint32_t status, WGPUStringView, void* done, void*) {
      *static_cast<bool*>(done) = status == 1;
    };
    info.userdata1 = &mapped;
    WGPUFutureWaitInfo wait{api.BufferMapAsync(staging, MapMode::Read, 0, size_t(size), info), 0};
    // Waits without a time limit, so when it returns normally the callback has run and mapped is
    // final.
    api.InstanceWaitAny(mBackend->Instance(), 1, &wait, UINT64_MAX);
    std::vector<uint8_t> bytes;
    // A failed map leaves the result empty, which then fails the caller's comparison instead of
    // passing unnoticed.
    if (mapped) {
      const auto* p = static_cast<const uint8_t*>(api.BufferGetConstMappedRange(staging, 0, size_t(size)));
      // The bytes are copied out before the unmap, which ends the life of the mapped pointer.
      if (p) bytes.assign(p, p + size);
      api.BufferUnmap(staging);
    }
    api.BufferRelease(staging);
    return bytes;
  }

  // The fixture owns the texture, and the returned pointer stays good until TearDown even when
  // later calls grow the list. A refused texture comes back as null, which several tests expect.
  // The fixed name t appears in the log messages they look for.
  TextureStorageWebGPU* MakeTexture(TextureType type, PixelFormat format, uint32_t width, uint32_t height,
                                    uint32_t layers, uint32_t levels, bool generate, uint32_t usage = 0)
  {
    TextureDescription d;
    d.type = type;
    d.format = format;
    d.width = width;
    d.height = height;
    d.layers = layers;
    d.levelCount = levels;
    d.flags = usage;
    mTextures.push_back(mBackend->CreateTextureStorage(d, format, nullptr, generate, "t"));
    return static_cast<TextureStorageWebGPU*>(mTextures.back().get());
  }

  void TearDown() override
  {
    // Textures go before the backend whose device they were created on.
    mTextures.clear();
    if (mBackend) {
      // Drops what the test itself logged, since some tests provoke warnings on purpose. Only
      // messages from destroying the device are judged.
      mLog.Reset();
      mBackend.reset();
      EXPECT_FALSE(LoggedProblem(mLog)) << "destroying the device logged a problem";
    }
  }

  ke::test::LogCapture mLog;
  std::shared_ptr<const WgpuTable> mApi;
  std::unique_ptr<BackendWebGPU> mBackend;
  std::vector<std::unique_ptr<TextureBase>> mTextures;
};

TEST_F(RealDeviceTest, ReportsAdapterFeaturesAndLimits)
{
  const auto texts = mLog.Texts();
  const auto adapter = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& t) { return t.rfind("WebGPU adapter: ", 0) == 0; });
  // The iterator is dereferenced below, so a missing line has to stop the test here.
  ASSERT_NE(adapter, texts.end());
  EXPECT_EQ(adapter->rfind("WebGPU adapter: vendor 'mesa', ", 0), 0u) << *adapter;
  EXPECT_NE(adapter->find(", CPU via Vulkan"), std::string::npos) << *adapter;
  // This lavapipe offers the BC formats; the line says what the device was given.
  const bool bc = mBackend->Features().textureCompressionBC;
  // The feature flag is checked against the library's own answer, so the test holds for drivers
  // with and without BC. The log line and the format table are then compared with the same flag.
  EXPECT_EQ(bc, mApi->AdapterHasFeature(mBackend->Adapter(), FeatureName::TextureCompressionBC) != 0);
  EXPECT_TRUE(Logged(mLog, std::string("WebGPU features: timestamp-query yes, float32-filterable yes, "
                                       "texture-compression-bc ") +
                               (bc ? "yes" : "no") + ", depth32float-stencil8 yes"));
  // Pins the limits the device was created with. The 8192 for 2D textures is what the refusal test
  // below steps over by one.
  EXPECT_TRUE(Logged(mLog, "WebGPU limits: texture 2D 8192, bind groups 4, uniform binding 65536 B, storage binding "
                           "134217728 B, uniform offset alignment 256, dynamic uniform buffers 8, uniform buffers per "
                           "stage 12"));
  EXPECT_EQ(mBackend->NativeApiName(), "Vulkan");
  EXPECT_EQ(mBackend->Capabilities().uniformBufferAlignment, 256u);
  EXPECT_EQ(mBackend->Capabilities().pixelFormats[uint32_t(PixelFormat::DXT1)], bc ? 1 : 0);
  EXPECT_EQ(mBackend->Capabilities().pixelFormats[uint32_t(PixelFormat::Depth32Stencil8X24)], 1);
  EXPECT_EQ(mBackend->Capabilities().pixelFormats[uint32_t(PixelFormat::RGB565)], 0);
}

TEST_F(RealDeviceTest, FiveByteBufferIsEightWithZeroTail)
{
  BufferDescription d;
  d.size = 5;
  d.type = uint32_t(GfxIBufferType::Constant);
  const uint8_t bytes[5] = {9, 8, 7, 6, 5};
  // The backend is handed exactly five bytes, so it must fill the last three itself and not read
  // them from the caller's array.
  auto buffer = mBackend->CreateBufferStorage(d, bytes, "five");
  ASSERT_TRUE(buffer);
  auto* b = static_cast<BufferStorageWebGPU*>(buffer.get());
  // Sizes are rounded up to a multiple of 4, here 5 to 8. The size comes from the library, so it
  // shows what was really allocated.
  EXPECT_EQ(mApi->BufferGetSize(b->Buffer()), 8u);
  EXPECT_EQ(ReadBack(b->Buffer(), 8), (std::vector<uint8_t>{9, 8, 7, 6, 5, 0, 0, 0}));
}

// WebGPU can return an object even for an invalid request and report the error later. The backend
// therefore has to check first and return null, and the last check proves that no such error was
// raised.
TEST_F(RealDeviceTest, RefusalsComeBeforeTheDeviceWouldHandBackErrorObjects)
{
  if (mBackend->Features().textureCompressionBC) {
    // Block-compressed textures exist here, but only in whole blocks and never as targets.
    EXPECT_TRUE(MakeTexture(TextureType::Texture2D, PixelFormat::DXT1, 8, 8, 1, 1, false));
    // BC blocks are 4 x 4 texels, and a width of 6 is one and a half blocks.
    EXPECT_FALSE(MakeTexture(TextureType::Texture2D, PixelFormat::DXT1, 6, 8, 1, 1, false));
    // Asking for generated mips makes an RGBA8888 texture renderable, as the next test shows, but
    // must not do so for a compressed format. The texture itself is still created.
    EXPECT_FALSE(MakeTexture(TextureType::Texture2D, PixelFormat::DXT5, 8, 8, 1, 1, true)->IsRenderAttachmentCapable());
  } else {
    EXPECT_FALSE(MakeTexture(TextureType::Texture2D, PixelFormat::DXT1, 4, 4, 1, 1, false));
    EXPECT_TRUE(Logged(mLog, "WebGPU: texture t has a format WebGPU lacks (26)"));
  }
  EXPECT_FALSE(MakeTexture(TextureType::Texture2D, PixelFormat::RGB565, 4, 4, 1, 1, false));
  EXPECT_TRUE(Logged(mLog, "WebGPU: texture t has a format WebGPU lacks (3)"));
  // One texel over the 2D limit of 8192. The format is fine here, so the general creation message
  // is logged instead of the format one.
  EXPECT_FALSE(MakeTexture(TextureType::Texture2D, PixelFormat::RGBA8888, 8193, 4, 1, 1, false));
  EXPECT_TRUE(Logged(mLog, "WebGPU: failed to create texture t"));
  BufferDescription huge;
  // One byte over the limit the device reported, so the test follows whatever the driver offers.
  huge.size = mBackend->Limits().maxBufferSize + 1;
  EXPECT_FALSE(mBackend->CreateBufferStorage(huge, nullptr, "huge"));
  EXPECT_TRUE(Logged(mLog, "WebGPU: failed to create buffer huge"));
  // Gives pending errors the chance to reach the log. Without it the check below could pass simply
  // because they had not been delivered yet.
  mBackend->Poll();
  EXPECT_FALSE(Logged(mLog, "WebGPU error")); // nothing reached the device as an error
}

TEST_F(RealDeviceTest, LevelCountsAndAttachmentUsage)
{
  struct Case
  {
    const char* name;
    TextureType type;
    uint32_t width, height, levels;
    bool generate;
    uint32_t expectedLevels;
    bool renderAttachment;
  };
  // A 256 x 64 texture has 9 levels, halving the longer side from 256 to 1, and a request for 20
  // is cut to that. Generating mips adds render attachment usage; just asking for levels does not.
  // WebGPU gives 1D textures a single level and no rendering, so there the request for mips is
  // dropped.
  const Case cases[] = {
      {"automatic mips", TextureType::Texture2D, 256, 64, 1, true, 9, true},
      {"20 requested", TextureType::Texture2D, 256, 64, 20, false, 9, false},
      {"1D with mips", TextureType::Texture1D, 256, 1, 1, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureStorageWebGPU* t = MakeTexture(c.type, PixelFormat::RGBA8888, c.width, c.height, 1, c.levels, c.generate);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Description().levelCount, c.expectedLevels);
    // Compares the library's answer with the stored description, so the two cannot drift apart.
    EXPECT_EQ(mApi->TextureGetMipLevelCount(t->Texture()), c.expectedLevels);
    EXPECT_EQ(t->IsRenderAttachmentCapable(), c.renderAttachment);
    EXPECT_EQ((mApi->TextureGetUsage(t->Texture()) & TextureUsage::RenderAttachment) != 0, c.renderAttachment);
  }
  mBackend->Poll();
  EXPECT_FALSE(Logged(mLog, "WebGPU error"));
}

// A cube needs six layers. Eight layers hold one whole cube with two left over, so a cube array
// view is possible; five hold none, and both cube views must come back null.
TEST_F(RealDeviceTest, CubeArrayViewsTakeWholeCubes)
{
  TextureStorageWebGPU* eight = MakeTexture(TextureType::TextureCubeArray, PixelFormat::RGBA8888, 16, 16, 8, 1, false);
  TextureStorageWebGPU* five = MakeTexture(TextureType::TextureCubeArray, PixelFormat::RGBA8888, 16, 16, 5, 1, false);
  ASSERT_TRUE(eight && five);
  WGPUTextureView view = eight->BindingView(TextureViewDimension::CubeArray);
  EXPECT_TRUE(view);
  EXPECT_EQ(eight->BindingView(TextureViewDimension::CubeArray), view); // cached
  // Asking twice for the same view must leave one cache entry. Count it here, before the Cube view
  // further down.
  EXPECT_EQ(eight->CachedViewCount(), 1u);
  EXPECT_FALSE(five->BindingView(TextureViewDimension::CubeArray));
  EXPECT_FALSE(five->BindingView(TextureViewDimension::Cube)); // six layers wanted
  EXPECT_TRUE(eight->BindingView(TextureViewDimension::Cube));
  // The five layers are still usable as a plain 2D array, which has no multiple to meet.
  EXPECT_TRUE(five->BindingView(TextureViewDimension::D2Array));
  // A colour format has no stencil part, so this is refused rather than passed on to the device.
  EXPECT_FALSE(eight->StencilView(0, 0));
  mBackend->Poll();
  EXPECT_FALSE(Logged(mLog, "WebGPU error"));
}

// Attachments may be listed in any order. The target stores them as depth, Color0, Color1, and
// each texture has to move together with its description.
TEST_F(RealDeviceTest, RenderTargetViewsSortTheirAttachments)
{
  const uint32_t colour = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  TextureDescription cd;
  cd.type = TextureType::Texture2D;
  cd.format = PixelFormat::RGBA8888;
  cd.width = cd.height = 32;
  cd.flags = colour;
  TextureDescription dd = cd;
  dd.format = PixelFormat::Depth24;
  ResourceHandle c0 = mBackend->CreateTexture(cd, cd.format, nullptr, false, "c0");
  ResourceHandle c1 = mBackend->CreateTexture(cd, cd.format, nullptr, false, "c1");
  ResourceHandle depth = mBackend->CreateTexture(dd, dd.format, nullptr, false, "depth");
  ResourceHandle stencil;
  {
    TextureDescription sd = dd;
    sd.format = PixelFormat::Depth24Stencil8;
    stencil = mBackend->CreateTexture(sd, sd.format, nullptr, false, "ds");
  }
  ASSERT_TRUE(c0.IsValid() && c1.IsValid() && depth.IsValid() && stencil.IsValid());
  // Level and layer are both zero; the mip case below overrides the level on a copy.
  const auto attach = [](RTAttachmentFlags f, PixelFormat p) {
    return RenderTargetAttachmentDescription{uint64_t(f), p, 0, 0};
  };
  RenderTargetDescription rt;
  rt.width = rt.height = 32;
  rt.attachments = {attach(RTAttachmentFlags::Color1, PixelFormat::RGBA8888),
                    attach(RTAttachmentFlags::Depth, PixelFormat::Depth24),
                    attach(RTAttachmentFlags::Color0, PixelFormat::RGBA8888)};
  // The textures are matched to the descriptions by position, so c1, depth, c0 must follow the
  // same order as the attachment list above.
  auto target = mBackend->CreateRenderTargetViews(rt, {c1, depth, c0}, "sorted");
  ASSERT_TRUE(target);
  // 26 is 2 + 8 + 16, three bits for the three attachments.
  EXPECT_EQ(target->Description().attachmentMask, 26u);
  ASSERT_EQ(target->Attachments().size(), 3u);
  EXPECT_EQ(target->Attachments()[0].texture.RawStorage(), mBackend->TextureStorageOf(depth));
  EXPECT_EQ(target->Attachments()[1].texture.RawStorage(), mBackend->TextureStorageOf(c0));
  EXPECT_EQ(target->Attachments()[2].texture.RawStorage(), mBackend->TextureStorageOf(c1));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(mBackend->AttachmentViewAt(target.get(), i)) << i;
  // A 2D texture has no depth slice, which is reported as -1.
  EXPECT_EQ(mBackend->AttachmentDepthSlice(target.get(), 0), -1);

  rt.attachments = {attach(RTAttachmentFlags::Color0, PixelFormat::RGBA8888),
                    attach(RTAttachmentFlags::Color0, PixelFormat::RGBA8888)};
  // Two textures claim Color0, so one slot would have two owners.
  EXPECT_FALSE(mBackend->CreateRenderTargetViews(rt, {c0, c1}, "twice"));
  rt.attachments = {attach(RTAttachmentFlags::Depth, PixelFormat::Depth24),
                    attach(RTAttachmentFlags::DepthAndStencil, PixelFormat::Depth24Stencil8)};
  // The flags differ, but both ask for the single depth attachment a pass can have.
  EXPECT_FALSE(mBackend->CreateRenderTargetViews(rt, {depth, stencil}, "two depths"));
  // A level-1 attachment of a 32 x 32 texture fits a 16 x 16 target only.
  TextureDescription mipped = cd;
  // Two levels, so level 1 exists and is 16 x 16. Only the size of the target can then cause the
  // refusal.
  mipped.levelCount = 2;
  ResourceHandle m = mBackend->CreateTexture(mipped, mipped.format, nullptr, false, "m");
  RenderTargetAttachmentDescription level1 = attach(RTAttachmentFlags::Color0, PixelFormat::RGBA8888);
  level1.level = 1;
  rt.attachments = {level1};
  EXPECT_FALSE(mBackend->CreateRenderTargetViews(rt, {m}, "too big"));
  // The same attachment and texture pass once the target matches the size of the level, so the
  // size check uses the chosen level and not the base.
  rt.width = rt.height = 16;
  EXPECT_TRUE(mBackend->CreateRenderTargetViews(rt, {m}, "level 1"));
  mBackend->Poll();
  EXPECT_FALSE(Logged(mLog, "WebGPU error"));
}

// WebGPU rejects an encoder whose debug groups are not balanced when it is finished. Two regions
// are left open here, one from before StartFrame and one at Finish, and the backend must close
// them itself.
TEST_F(RealDeviceTest, AFrameLeftWithAnOpenRegionStillSubmits)
{
  ASSERT_TRUE(mBackend->BeginRegion("left open"));
  ASSERT_TRUE(mBackend->StartFrame(0.0, 0, 0));
  ASSERT_TRUE(mBackend->InsertMarker("next frame"));
  ASSERT_TRUE(mBackend->BeginRegion("unbalanced"));
  ASSERT_TRUE(mBackend->Finish());
  mBackend->Poll();
  // An unbalanced group would show up as a device error and not as a failed call, so the log is
  // checked after polling.
  EXPECT_FALSE(Logged(mLog, "WebGPU error"));
}

} // namespace
} // namespace ke::render
