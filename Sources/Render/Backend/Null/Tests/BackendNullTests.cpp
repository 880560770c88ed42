// The Null backend and the backend base it runs on: present pacing, reads, storages and
// their accounting, descriptions, deferred creation and the owner-thread wrappers.
#include "NullTestBackend.h"

#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/SystemWindow.h"
#include "Render/Backend/Common/CapturedTargetCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ke::render {
namespace {

using test::NullSettings;
using test::OwnedNullBackend;
using test::OwnerQueue;

// The position of a name is its index in the NamedStats result: the statistics test reads 0 as the
// buffer count, 1 as the buffer bytes and 7 as the render target count.
constexpr const char* kStatNames[] = {kStatBuffersTotal,  kStatBuffersSizeTotal, kStatTexturesTotal,
                                      kStatTexturesSizeTotal, kStatShadersTotal, kStatSamplersTotal,
                                      kStatPipelinesTotal, kStatRenderTargetsTotal};

// The values are read through a static call and belong to no single backend, so tests compare two
// snapshots instead of expecting absolute numbers.
std::array<float, 8> NamedStats()
{
  std::array<float, 8> v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = KELog::GetValue(kStatNames[i], 0.0f);
  return v;
}

// Depth and layers are set to 1; tests for cubes and other types change the type and those fields
// on the returned copy.
TextureDescription Texture2D(uint32_t w, uint32_t h, uint32_t levels = 1, PixelFormat f = PixelFormat::RGBA8888)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = f;
  d.width = w, d.height = h, d.depth = 1, d.layers = 1, d.levelCount = levels;
  return d;
}

// The type selects the slot in which ResourceStats counts the buffer, so a buffer of type 3
// appears in bufferCount[3].
BufferDescription Buffer(uint64_t size, uint32_t type = 1)
{
  BufferDescription d;
  d.size = size;
  d.type = type;
  return d;
}

// Compares whole messages, so the expected text has to contain everything the log call formats,
// prefix and numbers included.
bool Logged(const ke::test::LogCapture& log, const std::string& text)
{
  const auto texts = log.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(BackendNull, PresentCountsAndAZeroRefreshRateMeansNoPacing)
{
  struct Case
  {
    VSyncMode vsync;
    uint32_t rate;
    double interval;
  } cases[] = {{VSyncMode::Disabled, 60, 0.0}, {VSyncMode::Enabled, 60, 1.0 / 60}, {VSyncMode::Default, 0, 0.0},
               {VSyncMode::Enabled, 0, 0.0}};
  // The interval is nonzero only when vsync is not Disabled and the rate is above 0; each of the
  // other rows breaks one or the other condition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    BackendNull backend(NullSettings(c.vsync, c.rate));
    EXPECT_DOUBLE_EQ(backend.FrameInterval(), c.interval);
  }
  // Unpaced: this must not sleep (a hint of 0 used to sleep for ever).
  BackendNull backend(NullSettings(VSyncMode::Enabled, 0));
  // Starts at 99 so that the 0 expected below proves Present wrote the number of the first frame.
  uint64_t before = 99;
  EXPECT_TRUE(backend.Present(&before));
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(backend.PresentedFrameCount(), 1u);
  // The frame number is optional; leaving it out must not stop the present from being counted.
  EXPECT_TRUE(backend.Present(nullptr));
  EXPECT_EQ(backend.PresentedFrameCount(), 2u);
}

TEST(BackendNull, FixedAnswersAndRecords)
{
  BackendNull backend(NullSettings(VSyncMode::Disabled, 0, 2));
  EXPECT_EQ(backend.DeviceKind(), BackendType::Null);
  EXPECT_FALSE(backend.IsGpuBackend());
  // 3 is the BaseVertex and BaseInstance flags combined, the only two the constructor sets.
  EXPECT_EQ(backend.Capabilities().drawingCommands, 3u);
  EXPECT_EQ(backend.Capabilities().uniformBufferAlignment, 1u);
  EXPECT_EQ(backend.GetDeviceRecord().options.debugOutputLevel, 2);
  EXPECT_TRUE(backend.IsPixelFormatSupported(PixelFormat::DXT1));
  // The constructor marks every slot of its format table, yet a number that is not a usable format
  // must still be refused, whether small like 47 or large like 1000.
  EXPECT_FALSE(backend.IsPixelFormatSupported(PixelFormat(47)));
  EXPECT_FALSE(backend.IsPixelFormatSupported(PixelFormat(1000)));
  EXPECT_EQ(backend.DefaultTargetAttachmentMask(), 12u);
  // Without admission or a result source there is no frame pipeline to feed, and publishing a
  // sealed frame is refused accordingly.
  EXPECT_EQ(backend.GetFrameAdmission(), nullptr);
  EXPECT_EQ(backend.GetFrameResultSource(), nullptr);
  std::unique_ptr<FrameRecording> frame = std::make_unique<FrameRecording>();
  EXPECT_FALSE(backend.PublishSealedFrame(frame));
  // Filled with other values first, so the zeros and Unknown below show that the query resets its
  // output when the backend has no window.
  SwapChainInfo info{1, 2, PixelFormat::RGB888};
  EXPECT_TRUE(backend.QuerySwapChainInfo(info));
  EXPECT_EQ(info.width, 0u);
  EXPECT_EQ(info.format, PixelFormat::Unknown);
}

// With a window the answer is the window's drawable size; a handle that names no open
// window fails with the size message.
TEST(BackendNull, SwapChainInfoOfAWindow)
{
  // SDL reads the driver name when its video part starts, so the variable must be set before
  // InitSubsystems. The offscreen driver lets the test run without a display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  {
    // Declared in an inner block so that the window is destroyed before platform::Shutdown ends
    // the video system it belongs to.
    SystemWindow window("Null", false, false, {400, 300});
    ASSERT_TRUE(window.HasWindow()) << platform::GetError();
    RenderDeviceSettings settings = NullSettings();
    settings.nativeWindow = window.mWindow; // this driver has no native handle
    BackendNull backend(settings);
    SwapChainInfo info;
    EXPECT_TRUE(backend.QuerySwapChainInfo(info));
    EXPECT_EQ(info.width, 400u);
    EXPECT_EQ(info.height, 300u);
    EXPECT_EQ(info.format, PixelFormat::RGBA8888);

    // The address of a local variable serves as a handle that no open window has.
    int unrelated = 0;
    settings.nativeWindow = &unrelated;
    BackendNull orphan(settings);
    ke::test::LogCapture log;
    EXPECT_FALSE(orphan.QuerySwapChainInfo(info));
    // The same info still held 400 x 300 from the first query, so 0 shows that a failed query
    // clears it.
    EXPECT_EQ(info.width, 0u);
    const auto texts = log.Texts();
    // Searches within each message, unlike Logged, so the test does not depend on what may
    // surround the text.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Failed to query surface size") != t.npos; }));
  }
  platform::Shutdown();
}

// A target the cache cannot copy, here one of six attachments, is used as it stands.
TEST(BackendNull, TargetsBeyondTheCaptureBoundAreUsedAsTheyStand)
{
  BackendNull backend(NullSettings());
  // The textures are listed in the order of the mask bits: the two depth-stencil ones go to bits 2
  // and 4, the four colour ones to bits 8 to 64.
  std::vector<ResourceHandle> textures;
  for (int i = 0; i < 6; ++i)
    textures.push_back(backend.CreateTexture(Texture2D(8, 8, 1, i < 2 ? PixelFormat::Depth24Stencil8
                                                                       : PixelFormat::RGBA8888),
                                             PixelFormat::Unknown, nullptr, false, "t"));
  ResourceRef target = backend.CreateRenderTargetRef({8, 8, 1, 0, 2 | 4 | 8 | 16 | 32 | 64}, textures, "six");
  auto* rt = static_cast<RenderTargetBase*>(target.GetStorage());
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(rt->Attachments().size(), 6u);
  CapturedTargetCache cache;
  const ResourceRef captured = cache.Capture(backend, *rt);
  // Getting the same storage back, with the cache still empty, shows that the target was passed
  // through and not copied.
  EXPECT_EQ(captured.GetStorage(), rt);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(BackendNull, DebugRegionsLogOnlyAboveLevelZero)
{
  for (uint8_t level : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(level));
    // A new capture for each level keeps the messages logged at one level from satisfying the
    // checks of the other.
    ke::test::LogCapture log;
    BackendNull backend(NullSettings(VSyncMode::Disabled, 0, level));
    // The wrappers run the call directly on this thread, because the Null backend accepts every
    // thread as its owner.
    EXPECT_TRUE(backend.BeginRegionOnOwner("Shadows"));
    EXPECT_TRUE(backend.InsertMarkerOnOwner("here"));
    EXPECT_TRUE(backend.EndRegionOnOwner());
    EXPECT_EQ(Logged(log, "[BackendNull] Debug Region Begin Shadows"), level > 0);
    EXPECT_EQ(Logged(log, "[BackendNull] Debug Marker 'here'"), level > 0);
    EXPECT_EQ(Logged(log, "[BackendNull] Debug Region End"), level > 0);
  }
}

TEST(BackendNull, ReadsAnswerZeros)
{
  BackendNull backend(NullSettings());
  ResourceHandle buffer = backend.CreateBuffer(Buffer(16), nullptr, "b", 0);
  // Filled with a nonzero pattern so that the zeros afterwards must have been written by the read.
  std::vector<uint8_t> bytes(16, 0xAB);
  EXPECT_TRUE(backend.ReadBuffer(backend.BufferStorageOf(buffer), 0, 16, bytes.data()));
  EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0));

  ResourceHandle texture = backend.CreateTexture(Texture2D(8, 8, 2), PixelFormat::Unknown, nullptr, false, "t");
  TextureBase* t = backend.TextureStorageOf(texture);
  ASSERT_NE(t, nullptr);
  // Two levels of RGBA8888 need 8 * 8 * 4 + 4 * 4 * 4 = 320 bytes. The remaining 80 of the 400
  // must keep their pattern, which shows that only the needed part is cleared and not the whole
  // destination.
  std::vector<uint8_t> pixels(400, 0xCD);
  const TextureRegion full{0, 8, 0, 8, 0, 1};
  EXPECT_TRUE(backend.ReadTexture(t, full, 0, 2, PixelFormat::RGBA8888, pixels.data(), pixels.size()));
  EXPECT_TRUE(std::all_of(pixels.begin(), pixels.begin() + 320, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(pixels.begin() + 320, pixels.end(), [](uint8_t b) { return b == 0xCD; }));
  EXPECT_TRUE(backend.ReadTexture(t, full, 0, 0, PixelFormat::RGBA8888, nullptr, 0)) << "no levels, nothing written";
  ke::test::LogCapture log;
  // One byte short of 320 must be refused before anything is written.
  EXPECT_FALSE(backend.ReadTexture(t, full, 0, 2, PixelFormat::RGBA8888, pixels.data(), 319));
  EXPECT_TRUE(Logged(log, "BackendNull::ReadTexture: the destination holds 319 bytes, the levels need 320"));
}

TEST(BackendNull, ReadTextureSizesRoundBlocksUp)
{
  // DXT1 packs 4 x 4 texels into 8 bytes. 6 x 6 texels round up to 2 x 2 blocks, so 32 bytes; 2 x
  // 2 texels still take one whole block. The row with first level 9 is clamped to level 3 of the
  // chain, a single texel of 4 bytes.
  struct Case
  {
    TextureDescription texture;
    TextureRegion region;
    int32_t first;
    uint32_t levels;
    PixelFormat format;
    uint64_t bytes;
  } cases[] = {
      {Texture2D(8, 8, 4), {0, 8, 0, 8, 0, 1}, 0, 2, PixelFormat::RGBA8888, 256 + 64},
      {Texture2D(8, 8, 4), {0, 8, 0, 8, 0, 1}, 9, 1, PixelFormat::RGBA8888, 4},        // first level clamped
      {Texture2D(6, 6, 1, PixelFormat::DXT1), {0, 6, 0, 6, 0, 1}, 0, 1, PixelFormat::DXT1, 4 * 8},
      {Texture2D(2, 2, 1, PixelFormat::DXT1), {0, 2, 0, 2, 0, 1}, 0, 1, PixelFormat::DXT1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Sizes are computed from normalised descriptions, as storages hold them, and not from the raw
    // request.
    EXPECT_EQ(NullReadTextureBytes(NormaliseTextureDescription(c.texture, false), c.region, c.first, c.levels, c.format),
              c.bytes);
  }
  // For a cube the z range of the region selects faces: 2 to 5 is three faces of 4 * 4 * 4 = 64
  // bytes each.
  TextureDescription cube = Texture2D(4, 4);
  cube.type = TextureType::TextureCube;
  cube.layers = 6;
  EXPECT_EQ(NullReadTextureBytes(NormaliseTextureDescription(cube, false), {0, 4, 0, 4, 2, 5}, 0, 1,
                                 PixelFormat::RGBA8888),
            3u * 64);
}

TEST(TextureBase, DescriptionsAreNormalised)
{
  // The fields starting with e are the expected results. A level count is capped at the full
  // chain, 9 for 256 x 64 (256 down to 1), and generating mipmaps asks for that same chain. Zeros
  // become 1, and dimensions the type does not use fall back to 1: a 2D texture loses its depth
  // and layers, a 3D one only its layers, a 1D one its height as well.
  struct Case
  {
    TextureType type;
    uint32_t w, h, d, layers, levels;
    bool generate;
    uint32_t ew, eh, ed, elayers, elevels;
  } cases[] = {
      {TextureType::Texture2D, 0, 0, 0, 0, 0, false, 1, 1, 1, 1, 1},
      {TextureType::Texture2D, 256, 64, 1, 1, 20, false, 256, 64, 1, 1, 9},
      {TextureType::Texture2D, 256, 64, 1, 1, 1, true, 256, 64, 1, 1, 9},
      {TextureType::TextureCube, 16, 16, 1, 6, 1, false, 16, 16, 1, 6, 1},
      {TextureType::Texture2D, 16, 16, 4, 6, 1, false, 16, 16, 1, 1, 1},
      {TextureType::Texture3D, 16, 16, 4, 6, 1, false, 16, 16, 4, 1, 1},
      {TextureType::Texture1D, 16, 16, 4, 6, 1, false, 16, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << uint32_t(c.type) << " " << c.w << "x" << c.h << " levels " << c.levels);
    TextureDescription in = Texture2D(c.w, c.h, c.levels);
    in.type = c.type, in.depth = c.d, in.layers = c.layers;
    const TextureDescription n = NormaliseTextureDescription(in, c.generate);
    EXPECT_EQ(n.width, c.ew);
    EXPECT_EQ(n.height, c.eh);
    EXPECT_EQ(n.depth, c.ed);
    EXPECT_EQ(n.layers, c.elayers);
    EXPECT_EQ(n.levelCount, c.elevels);
    // Requesting mipmaps sets the two lowest usage bits; without the request both stay clear.
    EXPECT_EQ(n.usageFlags & 3, c.generate ? 3u : 0u);
    EXPECT_EQ(n.flags, 0u);
  }
}

TEST(TextureBase, ByteSizesRoundBlocksUpPerLevel)
{
  BackendNull backend(NullSettings());
  // Built directly and not through CreateTexture, so the size comes from the storage alone, with
  // no table involved. The three levels hold 16, 4 and 1 texels of 4 bytes.
  TextureNull small(backend, Texture2D(4, 4, 3), false, "small");
  EXPECT_EQ(small.ByteSize(), 64u + 16 + 4);
  TextureNull compressed(backend, Texture2D(6, 6, 1, PixelFormat::DXT1), false, "dxt");
  EXPECT_EQ(compressed.ByteSize(), 8u * 4) << "6 x 6 in 4 x 4 blocks holds 2 x 2 blocks";
  TextureNull partial(backend, Texture2D(6, 6, 2, PixelFormat::DXT1), false, "dxt2");
  EXPECT_EQ(partial.ByteSize(), 8u * (4 + 1)) << "the 3 x 3 level is one block";
  // The levels are 16 x 8, 8 x 4 and 4 x 2 texels, that is 4 x 2, 2 x 1 and 1 x 1 blocks; the last
  // one is only half a block high but counts in full.
  TextureNull chain(backend, Texture2D(16, 8, 3, PixelFormat::DXT1), false, "chain");
  EXPECT_EQ(chain.ByteSize(), 8u * (4 * 2 + 2 * 1 + 1 * 1)) << "at least one block a level";
  EXPECT_EQ(TextureTypeIndex(small), 2);
}

TEST(BackendNull, TextureStoragesDropTheMipmapFlagWhenLevelsAreGiven)
{
  BackendNull backend(NullSettings());
  EXPECT_EQ(backend.CreateTextureStorage(Texture2D(64, 64, 4), PixelFormat::Unknown, nullptr, true, "a")
                ->Description()
                .levelCount,
            4u);
  // Counts of 0 and 1 both leave the choice to the mipmap flag, which gives 64 x 64 its full chain
  // of 7 levels, 64 down to 1.
  for (uint32_t levels : {0u, 1u})
    EXPECT_EQ(backend.CreateTextureStorage(Texture2D(64, 64, levels), PixelFormat::Unknown, nullptr, true, "b")
                  ->Description()
                  .levelCount,
              7u);
}

TEST(StorageBases, RegistrationGivesTheIdentity)
{
  BackendNull backend(NullSettings());
  // Made through the storage call, this buffer has no table entry, so its identity is its own
  // serial until a registration supplies another.
  auto storage = backend.CreateBufferStorage(Buffer(4), nullptr, "b");
  const uint64_t serial = storage->Serial();
  EXPECT_EQ(storage->Identity(), serial);
  // An offset of 1000 keeps the registered serial distinct from the storage's own, so the next
  // check cannot pass by accident.
  storage->SetRegistration(serial + 1000, uint64_t(1) << 32 | 1, nullptr);
  EXPECT_EQ(storage->Identity(), serial + 1000);
  // The exchange returns the previous state, here 1, and stores the new one.
  EXPECT_EQ(storage->ExchangeState(5), 1u);
  EXPECT_EQ(storage->State(), 5u);
}

TEST(RenderTargetBase, AttachmentsFollowTheMaskAndWarnAtDebugLevelFour)
{
  // The two levels lie on either side of the threshold: 3 must stay silent and 4 must warn.
  for (uint8_t level : {uint8_t(3), uint8_t(4)}) {
    SCOPED_TRACE(int(level));
    ke::test::LogCapture log;
    BackendNull backend(NullSettings(VSyncMode::Disabled, 0, level));
    TextureDescription depth = Texture2D(1024, 512, 1, PixelFormat::Depth24Stencil8);
    ResourceHandle d = backend.CreateTexture(depth, PixelFormat::Unknown, nullptr, false, "depth");
    // Half as wide as the target on purpose, to provoke the warning; the depth texture matches the
    // target in both dimensions.
    ResourceHandle c = backend.CreateTexture(Texture2D(512, 512), PixelFormat::Unknown, nullptr, false, "colour");
    const uint64_t mask = uint64_t(RTAttachmentFlags::Depth) | uint64_t(RTAttachmentFlags::Color0);
    // The handles are given in ascending bit order, depth (2) before Color0 (8), which is how
    // attachments are matched to the mask.
    ResourceRef target = backend.CreateRenderTargetRef({1024, 512, 1, 0, mask}, {d, c}, "target");
    auto* rt = static_cast<RenderTargetBase*>(target.GetStorage());
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->Attachments().size(), 2u);
    EXPECT_EQ(rt->Attachments()[0].attachmentBit, 2u);
    EXPECT_EQ(rt->Attachments()[1].attachmentBit, 8u);
    EXPECT_EQ(rt->AttachmentTexture(8), backend.TextureStorageOf(c));
    // A bit that is not in the mask yields a null texture and a record whose bit is 0, so callers
    // can ask for any attachment without checking the mask first.
    EXPECT_EQ(rt->AttachmentTexture(16), nullptr);
    EXPECT_EQ(rt->AttachmentRecord(16).attachmentBit, 0u);
    EXPECT_TRUE(rt->IsPlain2D());
    EXPECT_FALSE(rt->Resize(8, 8));
    EXPECT_EQ(rt->ByteSize(), backend.TextureStorageOf(d)->ByteSize() + backend.TextureStorageOf(c)->ByteSize());
    EXPECT_EQ(Logged(log, "Attachment Color0 has different width (=512) than the render target (=1024). This is "
                          "probably not what you want."),
              level >= 4);
    // The width warning must not appear for an attachment whose width equals the target's.
    EXPECT_FALSE(Logged(log, "Attachment Depth has different width (=1024) than the render target (=1024). This is "
                             "probably not what you want."));

    // The target can also be read back through its handle: the mask and the attachment handles
    // come out in the order in which they went in.
    RenderTargetStorageDescription described;
    std::vector<ResourceHandle> attachments;
    uint64_t describedMask = 0;
    ASSERT_TRUE(backend.DescribeRenderTarget(target.Handle(), described, attachments, describedMask));
    EXPECT_EQ(describedMask, mask);
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_TRUE(attachments[1].SameResource(c));
    EXPECT_TRUE(backend.IsRenderTargetReady(target.Handle()));
    EXPECT_TRUE(backend.RenderTargetHandleOf(rt).SameResource(target.Handle()));
  }
}

TEST(BackendNull, StatisticsReturnToZeroAfterEveryResourceIsReleased)
{
  // Taken before the backend exists, so that values left by earlier tests cancel out.
  const std::array<float, 8> before = NamedStats();
  {
    BackendNull backend(NullSettings());
    {
      ResourceHandle buffer = backend.CreateBuffer(Buffer(256, 3), nullptr, "constants", 0);
      ResourceHandle texture = backend.CreateTexture(Texture2D(16, 16, 1), PixelFormat::Unknown, nullptr, true, "t");
      ResourceHandle sampler = backend.CreateSampler({}, "s");
      ResourceHandle shader = backend.CreateShader({ShaderType::Fragment, "void main(){}", "fs"}, nullptr);
      // The target holds the texture in bit 8, Color0, so one of the resources under test depends
      // on another when they are released.
      ResourceRef target = backend.CreateRenderTargetRef({16, 16, 1, 0, 8}, {texture}, "rt");
      ASSERT_TRUE(buffer.IsValid() && texture.IsValid() && sampler.IsValid() && shader.IsValid() && target.IsValid());
      const ResourceStats& s = *backend.ResourceStatistics();
      EXPECT_EQ(s.bufferCount[3].load(), 1u);
      // Both the count and the bytes are kept under the buffer's type, here 3, and the bytes are
      // the described size.
      EXPECT_EQ(s.bufferBytes[3].load(), 256u);
      EXPECT_EQ(s.textureCount[3].load(), 1u);
      EXPECT_EQ(s.shaderCount[2].load(), 1u);
      EXPECT_EQ(s.samplerCount.load(), 1u);
      EXPECT_EQ(s.renderTargetCount.load(), 1u);
      std::vector<LiveTextureInfo> live;
      backend.ListTextures(live);
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ(live[0].name, "t");
      EXPECT_EQ(live[0].byteSize, backend.TextureStorageOf(texture)->ByteSize());
      const std::array<float, 8> during = NamedStats();
      // Differences from the first snapshot: one buffer of 256 bytes and one render target.
      EXPECT_EQ(during[0] - before[0], 1.0f);
      EXPECT_EQ(during[1] - before[1], 256.0f);
      EXPECT_EQ(during[7] - before[7], 1.0f);
    }
    EXPECT_NE(NamedStats(), before) << "released storages go at the next service, not at the release";
    // The handles went out of scope at the end of the block above, which only queued their
    // storages; this call destroys them and takes them out of the counts.
    backend.ServiceResources();
    EXPECT_EQ(NamedStats(), before);
    const ResourceStats& s = *backend.ResourceStatistics();
    EXPECT_EQ(s.bufferCount[3].load() + s.textureCount[3].load() + s.samplerCount.load() + s.renderTargetCount.load() +
                  s.shaderCount[2].load(),
              0u);
    std::vector<LiveTextureInfo> live;
    backend.ListTextures(live);
    EXPECT_TRUE(live.empty());

    // Whatever is still held when the backend goes is uncounted by its destruction.
    ResourceHandle kept = backend.CreateBuffer(Buffer(64), nullptr, "kept", 0);
    // Both handles are declared after the backend and so are destroyed before it, with no
    // ServiceResources call in between. Their storages are therefore left for the backend's own
    // destruction to uncount.
    ResourceHandle keptTexture = backend.CreateTexture(Texture2D(4, 4), PixelFormat::Unknown, nullptr, false, "k");
    EXPECT_NE(NamedStats(), before);
  }
  EXPECT_EQ(NamedStats(), before);
}

TEST(BackendNull, HandlesOutliveTheBackend)
{
  // Declared outside the block so that it is still there after the backend has been destroyed.
  ResourceHandle survivor;
  {
    BackendNull backend(NullSettings());
    survivor = backend.CreateBuffer(Buffer(8), nullptr, "b", 0);
    ASSERT_TRUE(survivor.IsValid());
  }
  EXPECT_FALSE(survivor.IsValid());
  EXPECT_NE(survivor.GetOwner(), nullptr) << "the handle still holds its table";
  // Releasing the handle must work with only the table left, since the backend that made it is
  // gone.
  survivor.Reset();
}

TEST(BackendNull, LookupsRejectForeignAndStaleHandles)
{
  BackendNull a(NullSettings()), b(NullSettings());
  ResourceHandle inA = a.CreateBuffer(Buffer(8), nullptr, "a", 0);
  ResourceHandle inB = b.CreateBuffer(Buffer(8), nullptr, "b", 0);
  // Each backend has its own table, and a handle is only good in the table that issued it,
  // whatever its number.
  EXPECT_EQ(b.BufferStorageOf(inA), nullptr);
  EXPECT_EQ(a.TextureStorageOf(inA), nullptr) << "a buffer is not a texture";
  BufferDescription d;
  EXPECT_FALSE(b.DescribeBuffer(inA, d));
  EXPECT_TRUE(a.DescribeBuffer(inA, d));
  EXPECT_EQ(d.size, 8u);
  // The pair keeps the id and the serial but holds no count, so it does not keep the buffer alive.
  const ResourceIdPair pair{inA.GetId(), inA.GetSerial()};
  EXPECT_NE(a.BufferStorageById(pair), nullptr);
  EXPECT_TRUE(a.AcquireBufferHandle(pair).IsValid());
  // Drops the last count; after the service the same pair must find nothing, neither a storage nor
  // a new handle.
  inA.Reset();
  a.ServiceResources();
  EXPECT_EQ(a.BufferStorageById(pair), nullptr);
  EXPECT_FALSE(a.AcquireBufferHandle(pair).IsValid());
}

TEST(BackendBase, ValidatePipelineDescription)
{
  BackendNull backend(NullSettings()), other(NullSettings());
  ResourceHandle shader = backend.CreateShader({ShaderType::Vertex, "x", "vs"}, nullptr);
  PipelineDescription p;
  // An empty handle in the shader list is a stage left out and does not make the description
  // invalid.
  p.shaders = {ResourceHandle(), shader};
  EXPECT_TRUE(backend.ValidatePipelineDescription(p));
  EXPECT_TRUE(backend.ValidatePipelineDescription(PipelineDescription{}));
  p.shaders.push_back(other.CreateShader({ShaderType::Fragment, "x", "fs"}, nullptr));
  EXPECT_FALSE(backend.ValidatePipelineDescription(p)) << "a shader of another backend";
  p.shaders.pop_back();
  // A handle whose entry's count reached 0 (held here without a count of its own).
  ResourceHandle dead = backend.CreateShader({ShaderType::Fragment, "x", "fs"}, nullptr);
  // Built from the id and the serial alone, so the count still drops to 0 when the real handle is
  // reset on the next line.
  ResourceHandle view(dead.GetId(), dead.GetSerial(), std::shared_ptr<ResourceHandleTable>(backend.ShaderTable().Self()));
  dead.Reset();
  p.shaders.push_back(std::move(view));
  EXPECT_FALSE(backend.ValidatePipelineDescription(p));
  p.shaders.back() = ResourceHandle(); // drops the borrowed id without a release of its own
}

TEST(BackendBase, OwnerWrapperChecks)
{
  BackendNull backend(NullSettings());
  ResourceHandle h = backend.CreateBuffer(Buffer(64), nullptr, "b", 0);
  BufferBase* b = backend.BufferStorageOf(h);
  BackendNull other(NullSettings());
  ResourceHandle foreign = other.CreateBuffer(Buffer(64), nullptr, "f", 0);
  // The copies stay within one buffer of 64 bytes. From 0 to 32 the halves just touch, while from
  // 0 to 16 they overlap and are refused, as is a size of 0. 32 + 33 runs one byte past the end,
  // 60 + 4 ends exactly on it, and 65 starts beyond it.
  struct Copy
  {
    uint64_t src, dst, size;
    bool ok;
  } copies[] = {{0, 32, 32, true}, {0, 16, 32, false}, {0, 0, 0, false}, {32, 0, 33, false}, {60, 0, 4, true},
                {65, 0, 1, false}};
  for (const Copy& c : copies) {
    SCOPED_TRACE(testing::Message() << c.src << " " << c.dst << " " << c.size);
    EXPECT_EQ(backend.CopyBufferOnOwner(b, c.src, b, c.dst, c.size), c.ok);
  }
  // Source and destination must belong to the same backend.
  EXPECT_FALSE(backend.CopyBufferOnOwner(b, 0, other.BufferStorageOf(foreign), 0, 4));
  const uint8_t bytes[64] = {};
  EXPECT_TRUE(backend.WriteBufferOnOwner(b, 0, nullptr, 64, 0)) << "a blank write of the whole buffer";
  EXPECT_FALSE(backend.WriteBufferOnOwner(b, 0, nullptr, 32, 0)) << "a blank write of a part";
  EXPECT_TRUE(backend.WriteBufferOnOwner(b, 32, bytes, 32, 0));
  // 33 + 32 = 65, one byte more than the buffer holds.
  EXPECT_FALSE(backend.WriteBufferOnOwner(b, 33, bytes, 32, 0));
  EXPECT_FALSE(backend.WriteBufferOnOwner(nullptr, 0, bytes, 4, 0));
  BufferDescription locked = Buffer(64);
  // This flag forbids even the whole-buffer blank write that was accepted above.
  locked.usageFlags = kBufferUsageNoBlankWrite;
  ResourceHandle l = backend.CreateBuffer(locked, nullptr, "locked", 0);
  EXPECT_FALSE(backend.WriteBufferOnOwner(backend.BufferStorageOf(l), 0, nullptr, 64, 0));

  ResourceHandle t = backend.CreateTexture(Texture2D(4, 4), PixelFormat::Unknown, nullptr, false, "t");
  TextureBase* tex = backend.TextureStorageOf(t);
  // The 64 bytes are exactly one 4 x 4 level of RGBA8888. The next two calls each spoil one
  // argument, the format and then the data.
  EXPECT_TRUE(backend.WriteTextureOnOwner(tex, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, bytes, 0));
  EXPECT_FALSE(backend.WriteTextureOnOwner(tex, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::Unknown, bytes, 0));
  EXPECT_FALSE(backend.WriteTextureOnOwner(tex, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, nullptr, 0));
  EXPECT_TRUE(backend.GenerateMipmapsOnOwner(tex));
  EXPECT_FALSE(backend.GenerateMipmapsOnOwner(nullptr));
  EXPECT_FALSE(backend.CopyColorOnOwner(nullptr, nullptr, {}, {}));
}

TEST(BackendBase, WrappersReachTheOwnerOnlyThroughTheHook)
{
  OwnedNullBackend backend;
  ResourceHandle h = backend.CreateBuffer(Buffer(64), nullptr, "b", 0);
  BufferBase* b = backend.BufferStorageOf(h);
  const uint8_t bytes[16] = {};

  // Starts as true so that the refusal has to be written by the wrapper.
  bool result = true;
  // Called from a second thread with no hook set, the wrapper has no way to reach the owner and
  // must answer false without touching the backend.
  std::thread([&] { result = backend.WriteBufferOnOwner(b, 0, bytes, 16, 0); }).join();
  EXPECT_FALSE(result) << "no hook";
  EXPECT_EQ(backend.mBufferWrites, 0);

  OwnerQueue waiting(true);
  backend.SetRunOnOwnerHook(&waiting, &OwnerQueue::Hook);
  std::thread worker([&] { result = backend.WriteBufferOnOwner(b, 0, bytes, 16, 0); });
  // The worker's call is run here, on the owning thread. The join has to come after the pump, or
  // nothing would run the call the worker waits for.
  waiting.Pump(1);
  worker.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(backend.mBufferWrites, 1);

  // 100 bytes do not fit the buffer of 64. The call still travels to the owner, where it is
  // refused before the data is read, so the write count stays at 1.
  std::thread tooLarge([&] { result = backend.WriteBufferOnOwner(b, 0, bytes, 100, 0); });
  waiting.Pump(2);
  tooLarge.join();
  EXPECT_FALSE(result) << "the checks run on the owner";
  EXPECT_EQ(backend.mBufferWrites, 1);

  // With the hook refusing the work, the wrapper reports failure and does not fall back to running
  // the call on the wrong thread.
  waiting.mRefuse = true;
  std::thread([&] { result = backend.WriteBufferOnOwner(b, 0, bytes, 16, 0); }).join();
  EXPECT_FALSE(result);
}

TEST(BackendBase, TheOwnerRunsACallWithTheCallersFrameStage)
{
  OwnedNullBackend backend;
  OwnerQueue waiting(true);
  backend.SetRunOnOwnerHook(&waiting, &OwnerQueue::Hook);
  // The owner's stage of 2 differs from the caller's 7, which makes it visible whose value the
  // call sees and whether the owner's is restored.
  ScopedFrameStage own(2);
  bool result = false;
  std::thread worker([&] {
    ScopedFrameStage stage(7);
    result = backend.BeginRegionOnOwner("r");
  });
  waiting.Pump(1);
  worker.join();
  EXPECT_TRUE(result);
  // The call must have run on this thread and yet have seen the worker's stage.
  EXPECT_EQ(backend.mRegionThread, std::this_thread::get_id());
  EXPECT_EQ(backend.mRegionStage, 7u);
  EXPECT_EQ(GetFrameStage(), 2u) << "the owner's own value comes back";
}

TEST(BackendBase, RenderTargetsMadeOffTheOwnerAreMadeOnIt)
{
  OwnedNullBackend backend;
  ResourceHandle colour = backend.CreateTexture(Texture2D(8, 8), PixelFormat::Unknown, nullptr, false, "c");
  ResourceRef made, refused;
  // Without a hook the creation is refused as a whole: the result has neither a valid handle nor a
  // storage.
  std::thread([&] { refused = backend.CreateRenderTargetRef({8, 8, 1, 0, 8}, {colour}, "no hook"); }).join();
  EXPECT_FALSE(refused.IsValid());
  EXPECT_EQ(refused.RawStorage(), nullptr);

  OwnerQueue waiting(true);
  backend.SetRunOnOwnerHook(&waiting, &OwnerQueue::Hook);
  // The worker only asks; the storage is made during the pump below, and the finished reference is
  // what the worker gets back.
  std::thread worker([&] { made = backend.CreateRenderTargetRef({8, 8, 1, 0, 8}, {colour}, "target"); });
  waiting.Pump(1);
  worker.join();
  ASSERT_TRUE(made.IsValid());
  EXPECT_EQ(backend.mRenderTargetCreations, 1);
  // The reference and the table must lead to the same storage.
  EXPECT_EQ(made.GetStorage(), backend.RenderTargetStorageOf(made.Handle()));
  EXPECT_TRUE(backend.IsRenderTargetReady(made.Handle()));
}

TEST(BackendBase, ACallTheOwnerRunsAfterItsCallerGaveUpTouchesNothing)
{
  OwnedNullBackend backend;
  ResourceHandle h = backend.CreateBuffer(Buffer(64), nullptr, "b", 0);
  BufferBase* b = backend.BufferStorageOf(h);
  // This queue accepts a call and keeps it for later, so the caller returns before it has run.
  OwnerQueue later(false);
  backend.SetRunOnOwnerHook(&later, &OwnerQueue::Hook);
  bool result = true;
  std::thread([&] {
    const uint8_t bytes[16] = {}; // gone before the owner runs the call
    result = backend.WriteBufferOnOwner(b, 0, bytes, 16, 0);
  }).join();
  EXPECT_FALSE(result) << "the hook answered true without running the call";
  // Runs the kept call after its caller's thread has ended. The data pointer is stale by then, so
  // the call has to notice that it was abandoned and leave the backend alone.
  later.Pump();
  EXPECT_EQ(backend.mBufferWrites, 0);
}

TEST(BackendBase, ServiceOffTheOwnerHandsTheReleasesToTheOwner)
{
  OwnedNullBackend backend;
  OwnerQueue later(false);
  backend.SetRunOnOwnerHook(&later, &OwnerQueue::Hook);
  ResourceHandle h = backend.CreateBuffer(Buffer(64), nullptr, "b", 0);
  std::thread worker([&] {
    // The last count is dropped on the worker, but the storage may only be destroyed on the owner.
    h.Reset();
    backend.ServiceResources(); // hands the work over without waiting
  });
  worker.join();
  // A default-constructed thread id belongs to no thread, so it means that no destruction has been
  // recorded yet.
  EXPECT_EQ(backend.mBufferDestroyedOn, std::thread::id()) << "nothing destroyed on the worker";
  later.Pump();
  EXPECT_EQ(backend.mBufferDestroyedOn, std::this_thread::get_id());
}

TEST(DeferredCreation, OffTheOwnerRequestsAreCreatedByTheDrain)
{
  OwnedNullBackend backend;
  ResourceHandle buffer, texture, sampler;
  // On a thread that is not the owner, creation only reserves a table entry and queues the
  // request, so the handles are valid before any storage exists.
  std::thread([&] {
    BufferDescription d = Buffer(32);
    d.initialData.assign(32, 1);
    buffer = backend.CreateBuffer(d, nullptr, "late", 0);
    texture = backend.CreateTexture(Texture2D(8, 8), PixelFormat::Unknown, nullptr, true, "tex");
    sampler = backend.CreateSampler({}, "s");
  }).join();
  ASSERT_TRUE(buffer.IsValid() && texture.IsValid() && sampler.IsValid());
  // The states seen in these tests are 1 for pending, 2 for ready and 3 for failed.
  EXPECT_EQ(backend.BufferTable().GetState(buffer.GetId()), 1u);
  BufferDescription described;
  EXPECT_TRUE(backend.DescribeBuffer(buffer, described)) << "a pending entry describes its request";
  EXPECT_EQ(backend.QueuedCreationCount(), 3u);
  backend.ServiceResources();
  EXPECT_EQ(backend.QueuedCreationCount(), 0u);
  EXPECT_EQ(backend.BufferTable().GetState(buffer.GetId()), 2u);
  EXPECT_EQ(backend.mBufferCreations, 1);
  // The storage takes over the serial that the handle received when it was reserved, so handles
  // given out earlier still match it.
  EXPECT_EQ(backend.BufferStorageOf(buffer)->Identity(), buffer.GetSerial());
  // The mipmap request survives the queue: 8 x 8 gets its full chain of 4 levels.
  EXPECT_EQ(backend.TextureStorageOf(texture)->Description().levelCount, 4u);
  EXPECT_NE(backend.SamplerStorageOf(sampler), nullptr);
}

TEST(DeferredCreation, APipelineWaitsForItsShaderAndFailsWithIt)
{
  OwnedNullBackend backend;
  for (bool shaderFails : {false, true}) {
    SCOPED_TRACE(shaderFails);
    // Reserving gives a pending entry that no drain will complete, so the test itself decides when
    // the shader is settled and how.
    ResourceHandle shader = backend.ReserveShader({ShaderType::Vertex, "x", "vs"}); // never queued
    PipelineDescription p;
    p.shaders = {shader};
    ResourceHandle pipeline = backend.CreatePipelineDeferred(p);
    ASSERT_TRUE(pipeline.IsValid());
    // Drained twice to show that a waiting pipeline goes back into the queue and is neither
    // dropped nor failed.
    backend.DrainPendingQueue();
    backend.DrainPendingQueue();
    EXPECT_EQ(backend.PipelineTable().GetState(pipeline.GetId()), 1u) << "waits across drains";
    // The backend serves both passes, so creations are counted relative to this point.
    const int created = backend.mPipelineCreations;
    if (shaderFails) {
      backend.ShaderTable().MarkFailed(shader.GetId());
    } else {
      auto storage = backend.CreateShaderStorage({ShaderType::Vertex, "x", "vs"}, "x", 1, "vs");
      // Registered under the reserved serial, id and table before it is moved into the table,
      // because the local pointer is empty afterwards.
      storage->SetRegistration(shader.GetSerial(), shader.GetId(), backend.ShaderTable().Self());
      ASSERT_TRUE(backend.ShaderTable().CompleteCreation(shader, std::move(storage)));
    }
    backend.DrainPendingQueue();
    EXPECT_EQ(backend.PipelineTable().GetState(pipeline.GetId()), shaderFails ? 3u : 2u);
    // A pipeline whose shader failed is marked failed without the backend being asked to create
    // it.
    EXPECT_EQ(backend.mPipelineCreations, created + (shaderFails ? 0 : 1));
    EXPECT_EQ(backend.QueuedCreationCount(), 0u);
  }
}

TEST(DeferredCreation, FailuresThatNeverCallTheBackend)
{
  OwnedNullBackend backend;
  BackendNull other(NullSettings());
  ResourceHandle foreignTexture = other.CreateTexture(Texture2D(8, 8), PixelFormat::Unknown, nullptr, false, "f");
  RenderTargetFromAttachmentsDescription rt;
  rt.width = rt.height = 8;
  rt.attachmentMask = 8;
  // The texture belongs to another backend, which is found out only when the queue is drained; the
  // request itself still returns a handle.
  rt.attachmentHandles = {foreignTexture};
  ResourceHandle target = backend.CreateRenderTargetFromAttachmentsDeferred(rt);

  ResourceHandle abandoned = backend.CreateBufferDeferred(Buffer(16));
  const uint64_t abandonedId = abandoned.GetId();
  // A view without a count, so that resetting the real handle leaves the queue as the only holder
  // and the drain can skip the request.
  ResourceHandle abandonedView(abandonedId, abandoned.GetSerial(), backend.BufferTable().Self());
  abandoned.Reset(); // only the queue holds it now

  BufferDescription chunked = Buffer(16);
  chunked.chunks.push_back({0, std::vector<uint8_t>(16)});
  // These requests are refused at once, with an invalid handle: a buffer given in chunks, a buffer
  // of 0 bytes and a texture of width 0.
  EXPECT_FALSE(backend.CreateBufferDeferred(chunked).IsValid());
  EXPECT_FALSE(backend.ReserveBuffer(Buffer(0)).IsValid());
  EXPECT_FALSE(backend.ReserveTexture(Texture2D(0, 8)).IsValid());

  backend.DrainPendingQueue();
  EXPECT_EQ(backend.RenderTargetTable().GetState(target.GetId()), 3u);
  EXPECT_EQ(backend.mRenderTargetCreations, 0);
  EXPECT_EQ(backend.mBufferCreations, 0);
  abandonedView = ResourceHandle(); // borrowed id; no count of its own

  std::vector<FrameResourceCreation> none;
  // An empty list makes no progress, yet counts as settled, because nothing in it is left pending.
  EXPECT_FALSE(backend.RunCreationPass(none));
  EXPECT_TRUE(BackendBase::AllCreationsSettled(none));

  // Once closed, the queue takes no more requests: the handles come back invalid and nothing is
  // left counted as queued.
  backend.CloseCreationQueue();
  EXPECT_FALSE(backend.CreateBufferDeferred(Buffer(16)).IsValid());
  EXPECT_FALSE(backend.CreateSamplerDeferred({}).IsValid());
  EXPECT_EQ(backend.QueuedCreationCount(), 0u);
}

TEST(DeferredCreation, ARenderTargetWaitsForItsAttachments)
{
  OwnedNullBackend backend;
  ResourceHandle texture, target;
  std::thread([&] {
    texture = backend.CreateTexture(Texture2D(8, 8), PixelFormat::Unknown, nullptr, false, "colour");
    RenderTargetFromAttachmentsDescription rt;
    rt.width = rt.height = 8;
    rt.attachmentMask = 8;
    rt.attachmentHandles = {texture};
    // Requested while its texture is itself still pending, so neither can be ready before the
    // owner's service.
    target = backend.CreateRenderTargetFromAttachmentsDeferred(rt);
  }).join();
  EXPECT_FALSE(backend.IsRenderTargetReady(target));
  // One service creates the texture and then the target that waits for it.
  backend.ServiceResources();
  ASSERT_EQ(backend.RenderTargetTable().GetState(target.GetId()), 2u);
  EXPECT_TRUE(backend.IsRenderTargetReady(target));
  RenderTargetBase* rt = backend.RenderTargetStorageOf(target);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->AttachmentTexture(8), backend.TextureStorageOf(texture));
}

TEST(CreateBackend, ByDeviceKind)
{
  // Registers the Null constructor first; the loop shows that kinds without a backend give null
  // and not some default.
  InstallBackendNull();
  for (BackendType kind : {BackendType::Unknown, BackendType::D3D, BackendType(9)}) {
    RenderDeviceSettings s;
    s.deviceKind = kind;
    EXPECT_EQ(CreateBackend(s), nullptr);
  }
  std::unique_ptr<BackendBase> null = CreateBackend(NullSettings());
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(null->DeviceKind(), BackendType::Null);
  ke::test::LogCapture log;
  RenderDeviceSettings vulkan;
  vulkan.deviceKind = BackendType::Vulkan;
  // The returned backend is ignored here; only the message about falling back to GL is checked.
  CreateBackend(vulkan);
  EXPECT_TRUE(Logged(log, "The Vulkan render device is not available in this build; using GL instead"));
}

} // namespace
} // namespace ke::render
