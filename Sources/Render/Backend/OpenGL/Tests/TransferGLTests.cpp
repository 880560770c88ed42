// Uploads and readback on a headless context: every supported format round-trips, partial
// reads (with and without the sub-image entry point), buffers, staging and the new
// description fields (persistent mapping, readback buffers, sampler compare and border).
#include "GLBackendFixture.h"

#include "Core/Image/PixelFormatInfo.h"

#include <thread>
#include <algorithm>
#include <cstring>
#include <random>

namespace ke::render::test {
namespace {

// The four formats whose texels are nothing but 32-bit floats, so Pattern may fill them four bytes
// at a time. Half floats are absent because the round trip asks for their 32-bit partner, and
// Depth32Stencil8X24 because only half of each texel is a float.
bool IsFloatFormat(PixelFormat f)
{
  return f == PixelFormat::R32f || f == PixelFormat::RGB32f || f == PixelFormat::RGBA32f ||
         f == PixelFormat::Depth32;
}
// Unknown means there is no partner, and the round trip then transfers in the format itself. With
// a partner the CPU side doubles in size: an RGBA16f texel of 8 bytes is exchanged as 16 bytes of
// RGBA32f.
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
      // The remainder of 5 gives 0 to 4, hence 0, 0.25, 0.5, 0.75 or 1. These are exact in binary
      // and stay between 0 and 1, so a depth format has nothing to clamp.
      float v = float(random() % 5) * 0.25f;
      memcpy(&data[i], &v, 4);
    }
    return data;
  }
  for (uint8_t& b : data) b = uint8_t(random());
  if (f == PixelFormat::Depth24Stencil8) {
    // In a 24_8 word on a little-endian machine byte 0 is the stencil and bytes 1 to 3 are the
    // depth, lowest first. Clearing byte 1 leaves depths that are multiples of 256.
    for (size_t i = 0; i + 4 <= bytes; i += 4) data[i + 1] = 0; // 24-bit depth in 16-bit steps
  } else if (f == PixelFormat::Depth32Stencil8X24) {
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      float v = float(random() % 5) * 0.25f;
      memcpy(&data[i], &v, 4);
      // Byte 4 holds the stencil. Bytes 5 to 7 carry no data, so random values there could fail
      // the byte comparison although depth and stencil came back right.
      data[i + 5] = data[i + 6] = data[i + 7] = 0;
    }
  }
  return data;
}

// What GL reads or writes for one texel of a format and type pair, from the enums alone.
uint32_t GLPairBytes(uint32_t format, uint32_t type)
{
  // Packed types fix the texel size by themselves, so they are settled before the format is looked
  // at. Otherwise it is component bytes times channels: GL_RGBA with GL_HALF_FLOAT is 4 x 2 = 8. A
  // pair not listed gives 0, which disagrees with any table row that states a size.
  switch (type) {
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_4_4_4_4: return 2;
    case GL_UNSIGNED_INT_10_10_10_2:
    case GL_UNSIGNED_INT_24_8: return 4;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV: return 8;
    default: break;
  }
  uint32_t component = 0;
  switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: component = 1; break;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT: component = 2; break;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT: component = 4; break;
    default: return 0;
  }
  switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_DEPTH_COMPONENT: return component;
    case GL_LUMINANCE_ALPHA: return 2 * component;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB_INTEGER: return 3 * component;
    case GL_RGBA:
    case GL_BGRA:
    case GL_RGBA_INTEGER: return 4 * component;
    default: return 0;
  }
}

class TransferGLTest : public GLBackendTest
{};

// The GL table's bytes per texel against its own enums and against the pixel description:
// a row that disagrees with the description and is not repacked lets GL run past the
// caller's buffer.
TEST(GLFormatTable, TexelBytesAgreeWithThePixelDescription)
{
  for (uint32_t v = 1; v < kPixelFormatCount; ++v) {
    const PixelFormat f = PixelFormat(v);
    SCOPED_TRACE(pixelformat::GetPixelFormatDescriptor(f).name);
    const GLFormatRow& row = GLFormatOf(f);
    // A row without a type has no enum pair to work a size from: its own size must be 0, and the
    // transfer size must fall back to the block size of the pixel description.
    if (row.type == 0) {
      EXPECT_EQ(row.texelBytes, 0u);
      EXPECT_EQ(GLTransferBlockBytes(f), PixelFormatBlockBytes(f));
      continue;
    }
    EXPECT_EQ(row.texelBytes, GLPairBytes(row.format, row.type));
    EXPECT_EQ(GLTransferBlockBytes(f), row.texelBytes);
    EXPECT_EQ(GLRepacksTexels(f), row.texelBytes != PixelFormatBlockBytes(f));
  }
  // Depth24 keeps 3 bytes a texel on the CPU side and widens to GL's 32-bit word.
  EXPECT_EQ(PixelFormatBlockBytes(PixelFormat::Depth24), 3u);
  EXPECT_TRUE(GLRepacksTexels(PixelFormat::Depth24));
  // Two texels, the smallest and the largest depth. The largest has to widen to all 32 bits set,
  // since 0xFFFFFF00 would stand for a depth slightly below 1. Narrowing must then give the same
  // six bytes back.
  const uint8_t depth[6] = {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  uint8_t words[8];
  WidenTexelsForGL(PixelFormat::Depth24, depth, 2, words);
  uint32_t w[2];
  memcpy(w, words, 8);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 0xFFFFFFFFu);
  uint8_t narrowed[6];
  NarrowTexelsFromGL(PixelFormat::Depth24, words, 2, narrowed);
  EXPECT_EQ(0, memcmp(narrowed, depth, 6));
}

// Depth24 shows the scale: an 8 x 4 level is 96 bytes at 3 bytes a texel and 128 at GL's 4, so a
// transfer that is not repacked runs 32 bytes over and still lands inside the vector.
constexpr size_t kCanary = 32;
constexpr uint8_t kCanaryByte = 0xA5;

// The size is the payload in front of the canary and must not exceed the buffer's length. With
// nothing after it the range is empty and the answer is true, so callers have to allocate size +
// kCanary for the check to mean something.
bool CanaryIntact(const std::vector<uint8_t>& buffer, size_t size)
{
  return std::all_of(buffer.begin() + std::ptrdiff_t(size), buffer.end(), [](uint8_t b) { return b == kCanaryByte; });
}

// Each buffer is followed by canary bytes: a write that reads past its source puts them into
// texels, a readback that writes past its destination overwrites them.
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
    // Sized by the format the CPU side uses, not the texture's: for RGBA16f it is 32 texels of 16
    // bytes, 512 in all. The canary is added after the pattern is made and is left out of the size
    // given to the readback.
    const size_t size = size_t(TextureLevelsByteSize(t->Description(), io, 1));
    std::vector<uint8_t> data = Pattern(io, size);
    data.resize(size + kCanary, kCanaryByte);
    // Regions are half-open ranges in the order x, y, z, so this is x 0 to 7, y 0 to 3 and one
    // layer.
    const TextureRegion all = {0, 8, 0, 4, 0, 1};
    ASSERT_TRUE(mGL->WriteTexture(t, all, 0, 1, io, data.data(), 0));
    std::vector<uint8_t> back(size + kCanary, kCanaryByte);
    ASSERT_TRUE(mGL->ReadTexture(t, all, 0, 1, io, back.data(), size));
    EXPECT_TRUE(CanaryIntact(back, size));
    EXPECT_EQ(back, data);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ++tested;
  }
  // Unsupported formats are skipped, so without a lower bound a context that supports none would
  // pass with nothing tested.
  EXPECT_GE(tested, 20);
}

// Depth24 through every other transfer path: creation data, partial reads with and without
// the sub-image entry point, and a staged write.
TEST_F(TransferGLTest, Depth24KeepsThreeBytesATexelOnEveryPath)
{
  const PixelFormat f = PixelFormat::Depth24;
  if (!mGL->IsPixelFormatSupported(f)) GTEST_SKIP() << "Depth24 unsupported";
  std::vector<uint8_t> data = Pattern(f, 8 * 4 * 3);
  data.resize(data.size() + kCanary, kCanaryByte);
  TextureGL* t = MakeTexture(Texture(TextureType::Texture2D, f, 8, 4), data.data());
  ASSERT_NE(t, nullptr);
  std::vector<uint8_t> expected;
  // Rows 1 and 2, texels 2 to 6, packed without padding. Row 1 runs from byte (8 + 2) x 3 = 30 up
  // to 45, so a row is 15 bytes and the region 30. As 15 is no multiple of 4, padding left between
  // rows would show.
  for (uint32_t y = 1; y < 3; ++y)
    expected.insert(expected.end(), data.begin() + (y * 8 + 2) * 3, data.begin() + (y * 8 + 7) * 3);
  const TextureRegion part = {2, 7, 1, 3, 0, 1};
  for (bool crop : {false, true}) {
    SCOPED_TRACE(crop ? "whole level, cropped" : "sub-image read");
    // Nothing in the test turns the entry point back on, so the sub-image read has to be the first
    // pass of the loop; the reads after the loop run with it off.
    if (crop) mGL->DisableFeaturesForTest(false, true);
    std::vector<uint8_t> back(expected.size() + kCanary, kCanaryByte);
    ASSERT_TRUE(mGL->ReadTexture(t, part, 0, 1, f, back.data(), expected.size()));
    EXPECT_TRUE(CanaryIntact(back, expected.size()));
    back.resize(expected.size());
    EXPECT_EQ(back, expected);
  }
  if (!mGL->IsUploadStagingOn()) return;
  // Staged: 8 bytes of offset, then a 4 x 2 region; a staged size short of it is refused.
  std::vector<uint8_t> area(8, 0);
  // One byte more than the 24 the region needs. The area holds 33 bytes with the offset, so when
  // 23 is given below, only the stated size can cause the refusal. The spare byte is left out of
  // the final comparison.
  const std::vector<uint8_t> staged = Pattern(f, 4 * 2 * 3 + 1);
  area.insert(area.end(), staged.begin(), staged.end());
  ASSERT_TRUE(mGL->BeginStagedUploads(area.data(), area.size()));
  EXPECT_FALSE(mGL->WriteTextureFromStaging(t, {0, 4, 0, 2, 0, 1}, 0, 1, f, 8, 4 * 2 * 3 - 1));
  ASSERT_TRUE(mGL->WriteTextureFromStaging(t, {0, 4, 0, 2, 0, 1}, 0, 1, f, 8, 4 * 2 * 3));
  mGL->EndStagedUploads();
  std::vector<uint8_t> back(4 * 2 * 3 + kCanary, kCanaryByte);
  ASSERT_TRUE(mGL->ReadTexture(t, {0, 4, 0, 2, 0, 1}, 0, 1, f, back.data(), 4 * 2 * 3));
  EXPECT_TRUE(CanaryIntact(back, 4 * 2 * 3));
  EXPECT_TRUE(std::equal(staged.begin(), staged.end() - 1, back.begin()));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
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
  // Layers, then rows, texels and channels, the order in which a read packs them. The first byte
  // taken is ((1 x 8 + 1) x 8 + 2) x 4 = 296, and the region comes to 2 x 3 x 4 texels of 4 bytes,
  // 96 in all.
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
  // Each texel holds its own index and a face has 16 texels, so face 2 starts at 32 and face 4
  // ends before 80. The read is cropped because the loop above left sub-image reads off.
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
  // Sixteen texels at 16 bytes, enough for the 32-bit read and twice what half floats need. The
  // first read is therefore refused for its format and not for its size.
  std::vector<uint8_t> out(4 * 4 * 16);
  EXPECT_FALSE(mGL->ReadTexture(half, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA16f, out.data(), out.size()));
  EXPECT_TRUE(Logged(log, "Half-float CPU readback is unsupported"));
  EXPECT_TRUE(mGL->ReadTexture(half, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA32f, out.data(), out.size()));
  // Level 1 and 2 of a mip chain, written and read as one run of levels.
  TextureGL* mips = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4, 1, 3));
  // Level 1 is 2 x 2 texels and level 2 a single one: 16 + 4 = 20 bytes, one level after the
  // other. The region below is still given as 4 x 4, in texels of level 0, and shrinks with each
  // level.
  const std::vector<uint8_t> levels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  ASSERT_TRUE(mGL->WriteTexture(mips, {0, 4, 0, 4, 0, 1}, 1, 2, PixelFormat::RGBA8888, levels.data(), 0));
  std::vector<uint8_t> back(levels.size());
  ASSERT_TRUE(mGL->ReadTexture(mips, {0, 4, 0, 4, 0, 1}, 1, 2, PixelFormat::RGBA8888, back.data(), back.size()));
  EXPECT_EQ(back, levels);
  // Comes last because it rebuilds levels 1 and 2 from level 0, replacing the bytes compared
  // above.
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
  // 60 + 8 = 68 runs past the 64 bytes. Such a range is refused for reads and writes alike,
  // although its first 4 bytes would fit.
  EXPECT_FALSE(mGL->ReadBuffer(b, 60, 8, back.data()));
  EXPECT_FALSE(mGL->WriteBuffer(b, 60, data.data(), 8, 0));
  // Null data asks for orphaning, which is accepted only for the full size, so 63 bytes fail. The
  // old contents can no longer be relied on, which is why the buffer is filled again before it is
  // copied from.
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

// Every write is counted under its buffer kind and its resource name.
TEST_F(TransferGLTest, UploadsAreCountedPerKindAndName)
{
  BufferDescription d;
  d.name = "positions";
  d.size = 64;
  d.type = 1;
  ResourceHandle h = mGL->CreateBuffer(d, nullptr, "positions", 0);
  ASSERT_TRUE(h.IsValid());
  mHandles.push_back(h);
  const std::vector<uint8_t> bytes(64, 7);
  const BackendFrameStats& stats = mGL->FrameStats();
  // A copy, unlike the reference above it, which keeps showing the live counters. Other buffers of
  // this kind may already have uploads, so the kind is checked by difference, while the name
  // belongs to this test and is checked by absolute counts.
  const UploadStatsEntry kindBefore = stats.bufferUploadsByKind[1];
  ASSERT_TRUE(mGL->WriteBuffer(mGL->BufferStorageOf(h), 0, bytes.data(), 48, 0));
  ASSERT_TRUE(mGL->WriteBuffer(mGL->BufferStorageOf(h), 48, bytes.data(), 16, 0));
  EXPECT_FALSE(mGL->WriteBuffer(mGL->BufferStorageOf(h), 60, bytes.data(), 16, 0)); // refused: not counted
  EXPECT_EQ(stats.bufferUploadsByKind[1].uploads - kindBefore.uploads, 2u);
  EXPECT_EQ(stats.bufferUploadsByKind[1].bytes - kindBefore.bytes, 64u);
  ASSERT_EQ(stats.bufferUploads.entries.count("positions"), 1u);
  EXPECT_EQ(stats.bufferUploads.entries.at("positions").uploads, 2u);
  EXPECT_EQ(stats.bufferUploads.entries.at("positions").bufferKind, 1u);
  // Each write is timed into its name's entry; an orphaning counts there too.
  EXPECT_GT(stats.bufferUploads.entries.at("positions").milliseconds, 0.0);
  ASSERT_TRUE(mGL->WriteBuffer(mGL->BufferStorageOf(h), 0, nullptr, 64, 0));
  EXPECT_EQ(stats.bufferUploads.entries.at("positions").orphans, 1u);
  EXPECT_EQ(stats.bufferUploads.entries.at("positions").uploads, 2u) << "an orphaning is no upload";

  TextureGL* t = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(mGL->WriteTexture(t, {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::RGBA8888, bytes.data(), 0));
  ASSERT_EQ(stats.textureUploads.entries.count("test texture"), 1u);
  EXPECT_EQ(stats.textureUploads.entries.at("test texture").bytes, 64u);
}

// The error-check switch is the calling thread's own.
TEST_F(TransferGLTest, ErrorChecksAreSwitchedPerThread)
{
  mGL->SetErrorChecksEnabled(false);
  EXPECT_FALSE(BackendGL::ErrorChecksEnabledOnThisThread());
  EXPECT_TRUE(BackendGL::ErrorChecksSwitchedOffOnThisThread());
  // Both start at the opposite of what is expected, so values the thread did not write would fail.
  // Joining before the checks puts the writes before the reads.
  bool otherEnabled = false, otherSwitched = true;
  std::thread([&] {
    otherEnabled = BackendGL::ErrorChecksEnabledOnThisThread();
    otherSwitched = BackendGL::ErrorChecksSwitchedOffOnThisThread();
  }).join();
  EXPECT_TRUE(otherEnabled);
  EXPECT_FALSE(otherSwitched);
  mGL->SetErrorChecksEnabled(true);
  EXPECT_TRUE(BackendGL::ErrorChecksEnabledOnThisThread());
  // Switching the checks on again does not clear this one: it tells that the thread has used the
  // switch before, not what the present setting is.
  EXPECT_TRUE(BackendGL::ErrorChecksSwitchedOffOnThisThread());
}

TEST_F(TransferGLTest, PersistentAndReadbackBuffers)
{
  // Asks GL itself whether the storage is immutable. The start value of -1 is neither GL_TRUE nor
  // GL_FALSE, so a failed query cannot pass for an answer. The bind goes past the state cache,
  // which must then forget this buffer or its record of what is bound would be stale.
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
  // The first flag takes buffer storage away for buffers made from here on. The same request must
  // then end up with ordinary mutable storage.
  mGL->DisableFeaturesForTest(true, false);
  ResourceHandle fallback = MakeBuffer(16, kBufferUsagePersistentlyMapped, bytes);
  EXPECT_EQ(immutable(fallback), GL_FALSE);
  // A readback buffer binds for copy writes; one that asks for persistent mapping is refused.
  ResourceHandle readback = MakeBuffer(16, 0, nullptr, ResourceUsage::Static, 1);
  ASSERT_TRUE(readback.IsValid());
  EXPECT_EQ(static_cast<BufferGL*>(mGL->BufferStorageOf(readback))->BindingKind(), 5u);
  EXPECT_EQ(mGL->BufferStorageOf(readback)->Description().readback, 1u);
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
  // The integer query reads the border without conversion; integer white is expected as all bits
  // set.
  glGetSamplerParameterIuiv(s, GL_TEXTURE_BORDER_COLOR, border);
  EXPECT_EQ(border[0], 0xFFFFFFFFu);
  EXPECT_EQ(border[3], 0xFFFFFFFFu);
  d.borderColor = SamplerBorderColor::BlackOpaqueFloat;
  GLfloat f[4] = {};
  glGetSamplerParameterfv(sampler(d), GL_TEXTURE_BORDER_COLOR, f);
  // GL's default border is transparent black, so alpha is the one channel that tells opaque black
  // from a colour that was not set.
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
  // No value occurs twice in the 256 bytes, so a copy from a wrong offset cannot match by chance.
  for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(255 - i);
  ResourceHandle h = MakeBuffer(64, 0);
  TextureGL* t = MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4));
  EXPECT_FALSE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 0, 16)); // nothing staged
  ASSERT_TRUE(mGL->BeginStagedUploads(area.data(), area.size()));
  ASSERT_TRUE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 100, 64));
  EXPECT_FALSE(mGL->CopyStagedToBuffer(mGL->BufferStorageOf(h), 0, 200, 64));
  // Offset 4 is refused and offset 8 accepted for the same region and size. Both ranges lie within
  // the area, so it is the offset itself that is turned down.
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
