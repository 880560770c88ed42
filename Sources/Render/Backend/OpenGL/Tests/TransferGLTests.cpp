// Uploads and readback on a headless context: every supported format round-trips, partial
// reads (with and without the sub-image entry point), buffers, staging and the new
// description fields (persistent mapping, readback buffers, sampler compare and border).
#include "GLBackendFixture.h"

#include "Core/Image/PixelFormatInfo.h"

#include <cstring>
#include <random>

namespace ke::render::test {
namespace {

bool IsFloatFormat(PixelFormat f)
{
  return f == PixelFormat::R32f || f == PixelFormat::RGB32f || f == PixelFormat::RGBA32f ||
         f == PixelFormat::Depth32;
}
PixelFormat FloatPartner(PixelFormat f)
{
  switch (f) {
    case PixelFormat::R16f: return PixelFormat::R32f;
    case PixelFormat::RGB16f: return PixelFormat::RGB32f;
    case PixelFormat::RGBA16f: return PixelFormat::RGBA32f;
    default: return PixelFormat::Unknown;
  }
}

// Data every format stores exactly: floats in quarters, depth as 16-bit steps, packed
// depth-stencil words with their unused bits clear.
std::vector<uint8_t> Pattern(PixelFormat f, size_t bytes)
{
  std::vector<uint8_t> data(bytes);
  std::mt19937 random(uint32_t(f) * 977u);
  if (IsFloatFormat(f)) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
      float v = float(random() % 5) * 0.25f;
      memcpy(&data[i], &v, 4);
    }
    return data;
  }
  for (uint8_t& b : data) b = uint8_t(random());
  if (f == PixelFormat::Depth24Stencil8) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) data[i + 1] = 0; // 24-bit depth in 16-bit steps
  } else if (f == PixelFormat::Depth24) {
    // 24-bit depth as GL widens it to 32 bits: the top byte repeated below.
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
      const uint32_t d = random() & 0xFFFFFF;
      const uint32_t w = (d << 8) | (d >> 16);
      memcpy(&data[i], &w, 4);
    }
  } else if (f == PixelFormat::Depth32Stencil8X24) {
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      float v = float(random() % 5) * 0.25f;
      memcpy(&data[i], &v, 4);
      data[i + 5] = data[i + 6] = data[i + 7] = 0;
    }
  }
  return data;
}

class TransferGLTest : public GLBackendTest
{};

TEST_F(TransferGLTest, EverySupportedFormatRoundTrips)
{
  int tested = 0;
  for (uint32_t v = 1; v < kCapabilityPixelFormats; ++v) {
    const PixelFormat f = PixelFormat(v);
    if (!mGL->IsPixelFormatSupported(f)) continue;
    SCOPED_TRACE(pixelformat::GetPixelFormatDescriptor(f).name);
    TextureGL* t = MakeTexture(Texture(TextureType::Texture2D, f, 8, 4));
    ASSERT_NE(t, nullptr);
    // Half floats take and give 32-bit floats.
    const PixelFormat io = FloatPartner(f) != PixelFormat::Unknown ? FloatPartner(f) : f;
    const uint64_t size = TextureLevelsByteSize(t->Description(), io, 1);
    const std::vector<uint8_t> data = Pattern(io, size_t(size));
    const TextureRegion all = {0, 8, 0, 4, 0, 1};
    ASSERT_TRUE(mGL->WriteTexture(t, all, 0, 1, io, data.data(), 0));
    std::vector<uint8_t> back(data.size(), 0xCD);
    ASSERT_TRUE(mGL->ReadTexture(t, all, 0, 1, io, back.data(), back.size()));
    if (f == PixelFormat::Depth24) {
      // The texture keeps 24 bits; GL's widening back to 32 may differ in the low byte.
      for (size_t i = 0; i < back.size(); i += 4) back[i] = data[i];
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ++tested;
  }
  EXPECT_GE(tested, 20);
}

TEST_F(TransferGLTest, PartialReadsMatchWithAndWithoutSubImageReads)
{
  TextureGL* t = MakeTexture(Texture(TextureType::Texture2DArray, PixelFormat::RGBA8888, 8, 8, 3));
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> data(8 * 8 * 3 * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(mGL->WriteTexture(t, {0, 8, 0, 8, 0, 3}, 0, 1, PixelFormat::RGBA8888, data.data(), 0));
  // Texels x 2..5, y 1..3 of layers 1..2.
  std::vector<uint8_t> expected;
  for (uint32_t z = 1; z < 3; ++z)
    for (uint32_t y = 1; y < 4; ++y)
      for (uint32_t x = 2; x < 6; ++x)
        for (uint32_t c = 0; c < 4; ++c) expected.push_back(data[((z * 8 + y) * 8 + x) * 4 + c]);
  const TextureRegion part = {2, 6, 1, 4, 1, 3};
  for (bool crop : {false, true}) {
    SCOPED_TRACE(crop ? "whole level, cropped" : "sub-image read");
    if (crop) mGL->DisableFeaturesForTest(false, true);
    std::vector<uint8_t> back(expected.size());
    ASSERT_TRUE(mGL->ReadTexture(t, part, 0, 1, PixelFormat::RGBA8888, back.data(), back.size()));
    EXPECT_EQ(back, expected);
    // A destination smaller than the region is refused.
    EXPECT_FALSE(mGL->ReadTexture(t, part, 0, 1, PixelFormat::RGBA8888, back.data(), back.size() - 1));
  }
  // Cube faces 2..4 of a cube map, cropped from the whole faces.
  TextureGL* cube = MakeTexture(Texture(TextureType::TextureCube, PixelFormat::R32f, 4, 4, 6));
  ASSERT_NE(cube, nullptr);
  std::vector<float> faces(4 * 4 * 6);
  for (size_t i = 0; i < faces.size(); ++i) faces[i] = float(i);
  ASSERT_TRUE(mGL->WriteTexture(cube, {0, 4, 0, 4, 0, 6}, 0, 1, PixelFormat::R32f, faces.data(), 0));
  std::vector<float> back(4 * 4 * 3);
  ASSERT_TRUE(mGL->ReadTexture(cube, {0, 4, 0, 4, 2, 5}, 0, 1, PixelFormat::R32f, back.data(), back.size() * 4));
  EXPECT_EQ(back, std::vector<float>(faces.begin() + 32, faces.begin() + 80));
}

TEST_F(TransferGLTest, ReadbackRefusalsAndMipLevels)
{
  ke::test::LogCapture log;
  TextureGL* half = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA16f, 4, 4));
  std::vector<uint8_t> out(4 * 4 * 16);
  EXPECT_FALSE(mGL->ReadTexture(half, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA16f, out.data(), out.size()));
  EXPECT_TRUE(Logged(log, "Half-float CPU readback is unsupported"));
  EXPECT_TRUE(mGL->ReadTexture(half, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA32f, out.data(), out.size()));
  // Level 1 and 2 of a mip chain, written and read as one run of levels.
  TextureGL* mips = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 3));
  const std::vector<uint8_t> levels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(mGL->WriteTexture(mips, {0, 4, 0, 4, 0, 1}, 1, 2, PixelFormat::RGBA8888, levels.data(), 0));
  std::vector<uint8_t> back(levels.size());
  ASSERT_TRUE(mGL->ReadTexture(mips, {0, 4, 0, 4, 0, 1}, 1, 2, PixelFormat::RGBA8888, back.data(), back.size()));
  EXPECT_EQ(back, levels);
  EXPECT_TRUE(mGL->GenerateMipmaps(mips));
}

TEST_F(TransferGLTest, BufferWritesReadsAndOrphaning)
{
  ke::test::LogCapture log;
  ResourceHandle h = MakeBuffer(64, uint32_t(GfxIBufferUsage::UsageUniformBufferBIT), nullptr,
                                ResourceUsage::Dynamic);
  BufferBase* b = mGL->BufferStorageOf(h);
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_TRUE(mGL->WriteBuffer(b, 0, data.data(), 32, 0));
  ASSERT_TRUE(mGL->WriteBuffer(b, 32, data.data() + 32, 32, 2)); // mapped, range invalidated
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(mGL->ReadBuffer(b, 0, 64, back.data()));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(mGL->ReadBuffer(b, 60, 8, back.data()));
  EXPECT_FALSE(mGL->WriteBuffer(b, 60, data.data(), 8, 0));
  EXPECT_TRUE(mGL->WriteBuffer(b, 0, nullptr, 64, 0));
  EXPECT_FALSE(mGL->WriteBuffer(b, 0, nullptr, 63, 0));
  EXPECT_TRUE(Logged(log, "expected whole buffer to be orphaned"));
  // A GPU copy between buffers.
  ResourceHandle h2 = MakeBuffer(64, 0);
  ASSERT_TRUE(mGL->WriteBuffer(b, 0, data.data(), 64, 0));
  ASSERT_TRUE(mGL->CopyBuffer(b, 8, mGL->BufferStorageOf(h2), 0, 16));
  ASSERT_TRUE(mGL->ReadBuffer(mGL->BufferStorageOf(h2), 0, 16, back.data()));
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 16, data.begin() + 8));
}

TEST_F(TransferGLTest, PersistentAndReadbackBuffers)
{
  auto immutable = [&](const ResourceHandle& h) {
    auto* b = static_cast<BufferGL*>(mGL->BufferStorageOf(h));
    glBindBuffer(GLBufferTarget(b->BindingKind()), b->GLName());
    GLint v = -1;
    glGetBufferParameteriv(GLBufferTarget(b->BindingKind()), GL_BUFFER_IMMUTABLE_STORAGE, &v);
    mGL->StateCache().ForgetBuffer(b->GLName());
    return v;
  };
  const uint8_t bytes[16] = {9, 8, 7};
  ResourceHandle persistent = MakeBuffer(16, kBufferUsagePersistentlyMapped, bytes);
  ASSERT_TRUE(persistent.IsValid());
  if (mGL->Capabilities().bufferStorage) {
    EXPECT_EQ(immutable(persistent), GL_TRUE);
  }
  mGL->DisableFeaturesForTest(true, false);
  ResourceHandle fallback = MakeBuffer(16, kBufferUsagePersistentlyMapped, bytes);
  EXPECT_EQ(immutable(fallback), GL_FALSE);
  // A readback buffer binds for copy writes; one that asks for persistent mapping is refused.
  ResourceHandle readback = MakeBuffer(16, 0, nullptr, ResourceUsage::Static, 1);
  ASSERT_TRUE(readback.IsValid());
  EXPECT_EQ(static_cast<BufferGL*>(mGL->BufferStorageOf(readback))->BindingKind(), 5u);
  EXPECT_FALSE(MakeBuffer(16, kBufferUsagePersistentlyMapped, nullptr, ResourceUsage::Static, 1).IsValid());
}

TEST_F(TransferGLTest, SamplerCompareAndBorder)
{
  auto sampler = [&](SamplerDescription d) {
    ResourceHandle h = mGL->CreateSampler(d, "s");
    mHandles.push_back(h);
    return static_cast<SamplerGL*>(mGL->SamplerStorageOf(h))->GLName();
  };
  SamplerDescription d;
  d.compareEnable = 1;
  d.compare = CompareFunc::Greater;
  d.wrapU = TextureWrap::ClampToBorder;
  d.borderColor = SamplerBorderColor::WhiteOpaqueInt;
  const GLuint s = sampler(d);
  GLint mode = 0, func = 0;
  glGetSamplerParameteriv(s, GL_TEXTURE_COMPARE_MODE, &mode);
  glGetSamplerParameteriv(s, GL_TEXTURE_COMPARE_FUNC, &func);
  EXPECT_EQ(mode, GL_COMPARE_REF_TO_TEXTURE);
  EXPECT_EQ(func, GL_GREATER);
  GLuint border[4] = {};
  glGetSamplerParameterIuiv(s, GL_TEXTURE_BORDER_COLOR, border);
  EXPECT_EQ(border[0], 0xFFFFFFFFu);
  EXPECT_EQ(border[3], 0xFFFFFFFFu);
  d.borderColor = SamplerBorderColor::BlackOpaqueFloat;
  GLfloat f[4] = {};
  glGetSamplerParameterfv(sampler(d), GL_TEXTURE_BORDER_COLOR, f);
  EXPECT_EQ(f[3], 1.0f);
  // Without a clamp-to-border axis no border colour is set, and no comparison without the flag.
  SamplerDescription plain;
  plain.borderColor = SamplerBorderColor::WhiteOpaqueFloat;
  const GLuint p = sampler(plain);
  glGetSamplerParameterfv(p, GL_TEXTURE_BORDER_COLOR, f);
  glGetSamplerParameteriv(p, GL_TEXTURE_COMPARE_MODE, &mode);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(mode, GL_NONE);
}

TEST_F(TransferGLTest, StagedUploads)
{
  if (!mGL->IsUploadStagingOn()) GTEST_SKIP() << "upload staging unsupported";
  std::vector<uint8_t> area(256);
  for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(255 - i);
  ResourceHandle h = MakeBuffer(64, 0);
  TextureGL* t = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4));
  EXPECT_FALSE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 0, 16)); // nothing staged
  ASSERT_TRUE(mGL->BeginStagedUploads(area.data(), area.size()));
  ASSERT_TRUE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 100, 64));
  EXPECT_FALSE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 200, 64));
  EXPECT_FALSE(mGL->WriteTextureFromStaging(t, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, 4, 64));
  ASSERT_TRUE(mGL->WriteTextureFromStaging(t, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, 8, 64));
  mGL->EndStagedUploads();
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(mGL->ReadBuffer(mGL->BufferStorageOf(h), 0, 64, back.data()));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), area.begin() + 100));
  ASSERT_TRUE(mGL->ReadTexture(t, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, back.data(), 64));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), area.begin() + 8));
  EXPECT_FALSE(mGL->BeginStagedUploads(area.data(), 0));
  // The fallback uniform buffer doubles from 16 KiB and only rebinds when big enough.
  ASSERT_TRUE(mGL->EnsureFallbackUniformBuffer(20000));
  EXPECT_EQ(mGL->FallbackUniformBufferSize(), 32768u);
  ASSERT_TRUE(mGL->EnsureFallbackUniformBuffer(0));
  EXPECT_EQ(mGL->FallbackUniformBufferSize(), 32768u);
}

}  // namespace
}  // namespace ke::render::test
