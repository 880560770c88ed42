// Asynchronous readback of buffers, textures and the surface, its refusals, releases and
// the owner-thread rule, and the idle completion check built on it.
#include "GLBackendFixture.h"

#include <bit>
#include <cstring>
#include <thread>

namespace ke::render::test {
namespace {

// The states checked here are 0 for an id the caller cannot use, 1 for pending and 2 for ready
// with data to take.
class ReadbackGLTest : public GLBackendTest
{
protected:
  // Services until the readback leaves pending; the GPU is made to finish first.
  uint8_t WaitReady(uint64_t id)
  {
    for (int i = 0; i < 100; ++i) {
      // Finish makes the GPU complete its work, and Poll then lets the backend notice and move the
      // readback on. The loop is bounded, so a readback that never completes shows up as state 1
      // and not as a hang.
      mGL->Finish();
      mGL->Poll();
      const uint8_t state = mGL->IsReadbackReady(id);
      if (state != 1) return state;
    }
    return 1;
  }
};

TEST_F(ReadbackGLTest, BufferReadbackComesBackAfterItsFence)
{
  uint8_t bytes[64];
  // The values run from 0 to 189 without wrapping, so every byte is different and a copy from a
  // wrong offset is caught.
  for (int i = 0; i < 64; ++i) bytes[i] = uint8_t(i * 3);
  ResourceHandle h = MakeBuffer(64, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), bytes);
  BufferBase* buffer = mGL->BufferStorageOf(h);
  // 16 + 48 = 64, so the range ends exactly at the end of the buffer and must be accepted.
  const uint64_t id = mGL->RequestBufferReadback(buffer, 16, 48);
  ASSERT_NE(id, 0u);
  ReadbackResult result;
  EXPECT_EQ(mGL->IsReadbackReady(id), 1);
  // A take while pending fails and leaves the request in place; the same id still completes below.
  EXPECT_FALSE(mGL->TakeReadbackResult(id, result));
  ASSERT_EQ(WaitReady(id), 2);
  // This figure counts bytes waiting to be taken, not finished requests.
  EXPECT_EQ(mGL->GetReadbackStatistics().results, 48u);
  ASSERT_TRUE(mGL->TakeReadbackResult(id, result));
  EXPECT_EQ(result.state, 2);
  ASSERT_EQ(result.data.size(), 48u);
  EXPECT_EQ(std::memcmp(result.data.data(), bytes + 16, 48), 0);
  // Taking the result uses the id up: its state falls to 0 and neither a request nor reserved
  // bytes remain.
  EXPECT_EQ(mGL->IsReadbackReady(id), 0);
  EXPECT_EQ(mGL->GetReadbackStatistics().requests, 0u);
  EXPECT_EQ(mGL->GetReadbackStatistics().reserved, 0u);

  // Bounds, and four at a time.
  EXPECT_EQ(mGL->RequestBufferReadback(buffer, 64, 1), 0u);
  EXPECT_EQ(mGL->RequestBufferReadback(buffer, 0, 0), 0u);
  // 8 + 57 = 65, one byte past the end. The two requests above fail for starting at the end and
  // for having no length.
  EXPECT_EQ(mGL->RequestBufferReadback(buffer, 8, 57), 0u);
  uint64_t ids[4];
  for (uint64_t& i : ids) {
    i = mGL->RequestBufferReadback(buffer, 0, 64);
    EXPECT_NE(i, 0u);
  }
  // The range is valid, so this refusal comes from the four requests already held.
  EXPECT_EQ(mGL->RequestBufferReadback(buffer, 0, 64), 0u);
  // A pending release is gone for the caller at once and frees its entry once done.
  mGL->ReleaseReadback(ids[0]);
  EXPECT_EQ(mGL->IsReadbackReady(ids[0]), 0);
  EXPECT_FALSE(mGL->TakeReadbackResult(ids[0], result));
  EXPECT_EQ(WaitReady(ids[1]), 2);
  // Four were requested and the first was released while pending. Its entry went once its copy
  // finished, which leaves three, ready but not yet taken.
  EXPECT_EQ(mGL->GetReadbackStatistics().requests, 3u);
  // These are released without being taken, and their entries must be gone straight away.
  for (int i = 1; i < 4; ++i) mGL->ReleaseReadback(ids[i]);
  EXPECT_EQ(mGL->GetReadbackStatistics().requests, 0u);
}

TEST_F(ReadbackGLTest, TextureAndSurfaceReadbacksAreRgba8)
{
  RenderTargetGL* target = MakeTarget(8, 4, {{8, PixelFormat::RGBA8888}});
  ASSERT_NE(target, nullptr);
  const std::array<float, 4> colour = {1.0f, 0.0f, 0.5f, 1.0f};
  ASSERT_TRUE(mGL->ClearColor(target, colour));
  const std::array<uint32_t, 4> green = {0, std::bit_cast<uint32_t>(1.0f), 0, std::bit_cast<uint32_t>(1.0f)};
  // A null target stands for the surface, and bit 8 is its colour attachment. Green here means the
  // surface result cannot be mistaken for the texture's.
  ASSERT_TRUE(mGL->ClearTarget(nullptr, 8, &green));
  // Both requests are outstanding together, so each has to keep its own data and size.
  const uint64_t texture = mGL->RequestTextureReadback(target->AttachmentTexture(8));
  const uint64_t surface = mGL->RequestSurfaceReadback();
  ASSERT_NE(texture, 0u);
  ASSERT_NE(surface, 0u);
  ASSERT_EQ(WaitReady(texture), 2);
  ASSERT_EQ(WaitReady(surface), 2);
  ReadbackResult t, s;
  ASSERT_TRUE(mGL->TakeReadbackResult(texture, t));
  ASSERT_TRUE(mGL->TakeReadbackResult(surface, s));
  EXPECT_EQ(t.width, 8u);
  EXPECT_EQ(t.height, 4u);
  ASSERT_EQ(t.data.size(), 8u * 4 * 4);
  // (7, 3) is the last pixel of the 8x4 texture, so a wrong row length or a short copy would show.
  // Blue 0.5 is expected as 128.
  EXPECT_EQ(Pixel(t.data, 8, 7, 3), (std::array<uint8_t, 4>{255, 0, 128, 255}));
  SwapChainInfo info;
  ASSERT_TRUE(mGL->QuerySwapChainInfo(info));
  ASSERT_EQ(s.data.size(), size_t(info.width) * info.height * 4);
  EXPECT_EQ(Pixel(s.data, info.width, 0, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));

  // Shapes and formats the pixel path refuses.
  EXPECT_EQ(mGL->RequestTextureReadback(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGB888, 4, 4))), 0u);
  EXPECT_EQ(
      mGL->RequestTextureReadback(MakeTexture(Texture(TextureType::Texture2DArray, PixelFormat::RGBA8888, 4, 4, 2))),
      0u);
  EXPECT_EQ(mGL->RequestTextureReadback(nullptr), 0u);
}

TEST_F(ReadbackGLTest, OffTheOwnerThreadNothingHappens)
{
  ResourceHandle h = MakeBuffer(16, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT));
  BufferBase* buffer = mGL->BufferStorageOf(h);
  const uint64_t id = mGL->RequestBufferReadback(buffer, 0, 16);
  ASSERT_NE(id, 0u);
  // On another thread requests return 0, the pending id reads as unknown, the release is ignored
  // and the statistics are empty. Joining at once keeps the two threads from using the backend
  // together.
  std::thread([&] {
    EXPECT_EQ(mGL->RequestBufferReadback(buffer, 0, 16), 0u);
    EXPECT_EQ(mGL->RequestSurfaceReadback(), 0u);
    EXPECT_EQ(mGL->IsReadbackReady(id), 0);
    mGL->ReleaseReadback(id);
    EXPECT_EQ(mGL->GetReadbackStatistics().requests, 0u);
  }).join();
  // Still pending on the owner thread, which shows that the release from the other thread did not
  // take effect.
  EXPECT_EQ(mGL->IsReadbackReady(id), 1);
  EXPECT_EQ(WaitReady(id), 2);
}

TEST_F(ReadbackGLTest, IdleCompletionCheckPasses)
{
  ke::test::LogCapture log;
  bool finished = false;
  for (int i = 0; i < 100 && !finished; ++i) {
    // False means the check is still waiting, so each round finishes the GPU work and polls before
    // asking again. True means only that it has ended; the log tells whether it passed.
    finished = mGL->RunIdleCompletionSelfCheck();
    mGL->Finish();
    mGL->Poll();
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(Logged(log, "RenderIdleCompletionCheck: PASSED"));
  EXPECT_TRUE(mGL->RunIdleCompletionSelfCheck());
}

TEST_F(ReadbackGLTest, IdleCompletionCheckFailsWhenAFramePresents)
{
  ke::test::LogCapture log;
  // The first call starts the check and leaves it open, so the present below falls inside it. The
  // next call ends the check, returning true although the verdict is a failure.
  ASSERT_FALSE(mGL->RunIdleCompletionSelfCheck());
  ASSERT_TRUE(mGL->Present(nullptr));
  EXPECT_TRUE(mGL->RunIdleCompletionSelfCheck());
  EXPECT_TRUE(Logged(log, "RenderIdleCompletionCheck: FAILED (present occurred during idle check)"));
}

}  // namespace
}  // namespace ke::render::test
