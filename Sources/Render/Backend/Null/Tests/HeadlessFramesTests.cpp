// A thousand headless frames: the frame driver and recorder run against the Null backend
// while a loader thread creates, lists and releases resources and services the backend as
// well. scripts/tsan.sh runs this test under ThreadSanitizer; the normal suite runs it too.
#include "NullTestBackend.h"

#include "Core/Log/KELog.h"
#include "Render/Backend/Common/FrameDriver.h"
#include "Render/Backend/Common/FrameRecorder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace ke::render {
namespace {

// NamedStats reads this array by index up to its own fixed size of 8, so a name added here goes
// unread until that size, and the snapshots in the test, grow with it.
constexpr const char* kStatNames[] = {kStatBuffersTotal,  kStatBuffersSizeTotal, kStatTexturesTotal,
                                      kStatTexturesSizeTotal, kStatShadersTotal, kStatSamplersTotal,
                                      kStatPipelinesTotal, kStatRenderTargetsTotal};

std::array<float, 8> NamedStats()
{
  std::array<float, 8> v{};
  for (size_t i = 0; i < v.size(); ++i) v[i] = KELog::GetValue(kStatNames[i], 0.0f);
  return v;
}

BufferDescription Buffer(uint64_t size)
{
  BufferDescription d;
  d.size = size;
  d.type = 1;
  return d;
}

TextureDescription Texture(uint32_t side)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = side;
  d.depth = d.layers = d.levelCount = 1;
  return d;
}

TEST(HeadlessFrames, AThousandFramesWithTheRecorderWhileAnotherThreadLoads)
{
  // Taken before the backend exists, so the later checks compare with whatever the process had
  // already counted and not with zero.
  const std::array<float, 8> before = NamedStats();
  {
    BackendNull backend(test::NullSettings(VSyncMode::Enabled, 0)); // a hint of 0: unpaced
    FrameRecorder recorder;
    // Declared after the recorder and the backend, both of which it is built on, so it is
    // destroyed before them.
    FrameDriver driver(recorder, backend);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> loaded{0};

    std::thread loader([&] {
      // Lives on the loader's own stack: the handles still kept when the loop ends are dropped on
      // that thread, before join returns and while the backend is still alive.
      std::vector<ResourceHandle> kept;
      for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        kept.push_back(backend.CreateBufferDeferred(Buffer(64 + i % 16)));
        kept.push_back(backend.CreateTextureDeferred(Texture(4 << (i % 3))));
        kept.push_back(backend.CreateBuffer(Buffer(32), nullptr, "loader", 0));
        kept.push_back(backend.CreateSampler({}, "loader"));
        RenderTargetFromAttachmentsDescription rt;
        rt.width = rt.height = 8;
        rt.attachmentMask = 8;
        // The description holds the only handle to this texture and is moved into the call, so the
        // test itself never keeps the attachment.
        rt.attachmentHandles.push_back(backend.CreateTextureDeferred(Texture(8)));
        kept.push_back(backend.CreateRenderTargetFromAttachmentsDeferred(std::move(rt)));
        // Each pass adds five handles. The ninth reaches 45, the 20 oldest go and 25 stay, so from
        // then on every fourth pass releases resources while frames run.
        if (kept.size() > 40) kept.erase(kept.begin(), kept.begin() + 20);
        if (i % 4 == 0) backend.ServiceResources();
        std::vector<LiveTextureInfo> live;
        backend.ListTextures(live);
        loaded.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    });

    const BufferDescription constants = Buffer(256);
    ResourceHandle frameBuffer = backend.CreateBuffer(constants, nullptr, "frame constants", 0);
    ASSERT_TRUE(frameBuffer.IsValid());
    const uint8_t bytes[64] = {};
    for (uint64_t frame = 0; frame < 1000; ++frame) {
      backend.StartFrame(0.0, frame, 0);
      const FrameDriverResult result = driver.RunFrame([&](FrameRecorder& r) {
        r.DebugRegion(RecordedOperationKind::DebugRegionBegin, "frame");
        bool ok = r.WriteBuffer(frameBuffer, constants, 0, bytes, sizeof bytes, 0);
        // The call stands left of the &&, so it runs even when an earlier step failed.
        ok = r.CreateBuffer(backend, Buffer(16)).IsValid() && ok;
        ok = r.CreateTexture(backend, Texture(4)).IsValid() && ok;
        r.DebugRegion(RecordedOperationKind::DebugRegionEnd, nullptr);
        return ok;
      });
      EXPECT_FALSE(result.admitted) << "the Null backend admits no frame";
      uint64_t presented = 0;
      ASSERT_TRUE(backend.Present(&presented));
      EXPECT_EQ(presented, frame);
      backend.EndFrame();
      backend.Poll();
    }
    stop = true;
    // Joined before the counts are read: no creation can come in after this, and the loader's
    // handles are gone.
    loader.join();
    EXPECT_EQ(backend.PresentedFrameCount(), 1000u);
    EXPECT_GT(loaded.load(), 0u);

    // The test's own handle and the recorder's scratch go first, so that the last service pass can
    // release what they held before the counts are compared.
    frameBuffer.Reset();
    recorder.DropScratchRecorder();
    backend.ServiceResources();
    EXPECT_EQ(backend.QueuedCreationCount(), 0u);
    EXPECT_EQ(NamedStats(), before) << "every released resource is uncounted";
    const ResourceStats& s = *backend.ResourceStatistics();
    EXPECT_EQ(s.bufferCount[1].load() + s.textureCount[3].load() + s.samplerCount.load() + s.renderTargetCount.load(),
              0u);
  }
  // Compared again once the backend is gone: its teardown must not uncount anything twice.
  EXPECT_EQ(NamedStats(), before);
}

} // namespace
} // namespace ke::render
