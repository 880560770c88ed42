// The render resource tests on the GL backend: the process-wide pre-render connected to a
// GL backend on a headless context, with a frame admitted on the backend's own admission.
// On a GPU backend creations and writes both land in the frame: nothing exists in GL until
// Replay. Skips when there is no GL.
#pragma once
#define GL_GLEXT_PROTOTYPES 1

#include "RenderResourceFixture.h"

#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <cstdio>
#include <cstring>

namespace ke::render::test {

class GLResourceTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureRenderTypes(); }

  void SetUp() override
  {
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    mBackend = CreateBackendGL(s);
    if (!mBackend) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
    mGL = static_cast<BackendGL*>(mBackend.get());
    Pre().ConnectBackend(*mGL);
    ASSERT_TRUE(Admit());
  }
  void TearDown() override
  {
    if (!mGL) return;
    // The captured log says why a creation or write was refused.
    if (HasFailure())
      for (const std::string& t : log.Texts()) std::printf("log: %s\n", t.c_str());
    Pre().GetRecorder().Reset();
    Pre().Disconnect();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    mBackend.reset();
  }

  static PreRender& Pre() { return PreRender::Get(); }

  bool Admit()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.AdmitFrame(mGL->GetFrameAdmission(), mFrame, 1, 1)) return false;
    r.SetViewport({0, 0, 16, 16});
    return r.BeginFrame(mFrame, 1, 1);
  }

  // Publishes the frame, replays it on GL, waits for it and opens the next one.
  bool Replay()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(r, mGL->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    EXPECT_TRUE(mGL->Present(&presented));
    EXPECT_TRUE(mGL->WaitForFrameRenderingIsComplete(presented, 1000000000ull));
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    ++mFrame;
    return applied && Admit();
  }

  TextureBase* Storage(const ResourceHandle& h) { return mGL->TextureStorageOf(h); }

  // Every texel of levels [first, first + count) of `h`, read back in `format`.
  std::vector<uint8_t> Read(const ResourceHandle& h, PixelFormat format, uint32_t first = 0, uint32_t count = 1)
  {
    TextureBase* t = Storage(h);
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    const TextureDescription& d = t->Description();
    uint64_t bytes = 0;
    const uint32_t z = d.type == TextureType::Texture3D ? d.depth : std::max(d.layers, 1u);
    for (uint32_t l = first; l < first + count; ++l)
      bytes += ImagePlaneBytes(format, std::max(d.width >> l, 1u), std::max(d.height >> l, 1u)) *
               (d.type == TextureType::Texture3D ? std::max(z >> l, 1u) : z);
    std::vector<uint8_t> out(bytes, 0xEE);
    const TextureRegion all = {0, d.width, 0, d.height, 0, z};
    EXPECT_TRUE(mGL->ReadTexture(t, all, int32_t(first), count, format, out.data(), out.size()));
    return out;
  }

  // A size x size RGBA8888 colour texture and a render target over it, both made on GL.
  ::testing::AssertionResult MakeColourTarget(uint32_t size, const char* name, ResourceHandle& colour,
                                              RenderTargetInfo& target)
  {
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = size;
    d.depth = 1;
    d.layers = 1;
    d.levelCount = 1;
    colour = Pre().CreateTexture(d, PixelFormat::RGBA8888, {}, false, name);
    RenderTargetSize targetSize;
    targetSize.width = targetSize.height = size;
    targetSize.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers{0};
    target = Pre().CreateRenderTargetFromAttachments(targetSize, {colour}, name, nullptr, &layers);
    if (!Replay()) return ::testing::AssertionFailure() << "the frame making '" << name << "' did not replay";
    target = Pre().GetRenderTargetInfo(target.handle);
    if (!target.handle.IsValid()) return ::testing::AssertionFailure() << "no render target for '" << name << "'";
    return ::testing::AssertionSuccess();
  }

  std::vector<uint8_t> ReadBytes(const ResourceHandle& h, uint64_t size)
  {
    std::vector<uint8_t> out(size, 0xEE);
    EXPECT_TRUE(mGL->ReadBuffer(mGL->BufferStorageOf(h), 0, size, out.data()));
    return out;
  }


  static std::shared_ptr<Asset> ImageAsset(Image image)
  {
    auto asset = std::make_shared<Asset>();
    asset->mType = KETYPE_Image;
    asset->mName = "image";
    asset->mId = Guid::Generate();
    asset->mResource.SetShared(std::make_shared<Image>(std::move(image)), KETYPE_Image);
    return asset;
  }

  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
  uint64_t mFrame = 0;
  ke::test::LogCapture log;
};

// Equal byte strings, or the first difference (large images are not printed whole).
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected)
{
  if (got.size() != expected.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, expected " << expected.size();
  const auto [a, b] = std::mismatch(got.begin(), got.end(), expected.begin());
  if (a == got.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "byte " << (a - got.begin()) << " is " << int(*a) << ", expected "
                                       << int(*b);
}

// A w x h (x depth, or six faces) image whose every byte is a function of its offset.
inline Image Pattern(uint32_t w, uint32_t h, PixelFormat format, uint32_t depth = 1, bool cube = false,
                     uint8_t seed = 0)
{
  Image image(Vec2ui(w, h), depth, cube, format);
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint8_t(i * 7 + seed + i / 251);
  return image;
}

} // namespace ke::render::test
