// Recorded draws with textures, and attachments a pass need not store, replayed on GL.
#include "ReplayFrameFixture.h"

namespace ke::render::test {
namespace {

// Takes only red from one texture and only blue from the other. With a red and a blue texel, the
// right binding gives magenta and a swapped one gives black.
constexpr const char* kTwoTextureFragment = R"(
uniform sampler2D u_red;
uniform sampler2D u_blue;
out vec4 outColor;
void main() { outColor = vec4(texture(u_red, vec2(0.5)).r, 0.0, texture(u_blue, vec2(0.5)).b, 1.0); }
)";

constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
// kClear as stored in 8 bits: 0.25 * 255 = 63.75, which rounds to 64.
constexpr std::array<uint8_t, 4> kClearPixel = {0, 0, 64, 255};
// Two triangles: the lower left and the upper right corner.
constexpr float kTwoTriangles[] = {-1, -1, 0, 0, -1, 0, -1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};

// Every draw uses one 16x16 colour target and one buffer with two corner triangles. Pixel (1, 1)
// lies in the first triangle, (14, 14) in the second and (14, 1) in neither, so each range and the
// clear can be checked separately.
class ReplayDrawGLTest : public ReplayFrameTest
{
protected:
  void SetUp() override
  {
    ReplayFrameTest::SetUp();
    if (!mGL) return;
    mTarget = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &mTargetHandle);
    ASSERT_NE(mTarget, nullptr);
    mPositions = MakeBuffer(sizeof kTwoTriangles, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), kTwoTriangles);
  }
  // mTargetHandle is a second handle to a target that mHandles also holds. Both members must be
  // empty before the base TearDown checks for resources that were not removed.
  void ReleaseHandles() override
  {
    for (ResourceHandle* h : {&mTargetHandle, &mPositions}) h->Reset();
  }
  std::vector<VertexAttribute> Positions() const
  {
    return {{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}};
  }

  RenderTargetGL* mTarget = nullptr;
  ResourceHandle mTargetHandle, mPositions;
};

// Textures of a recorded draw reach the units of their sampler constants, whether bound
// for the whole draw or per range.
TEST_F(ReplayDrawGLTest, RecordedDrawsSampleTheirTextures)
{
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kTwoTextureFragment, "two textures fs");
  const ResourceHandle pipeline = MakePipeline("two textures", mTintVS, fs, mTargetHandle, Positions(), 12);
  ASSERT_TRUE(pipeline.IsValid());
  const ShaderProgramGL* program = static_cast<PipelineGL*>(mGL->PipelineStorageOf(pipeline))->Program();
  // If neither sampler is found, both stay at ~0u and the check below fails. For a sampler
  // constant, location is used as its texture unit.
  uint32_t redUnit = ~0u, blueUnit = ~0u;
  for (const ProgramConstant& c : program->Constants()) {
    if (c.name == "u_red") redUnit = uint32_t(c.location);
    if (c.name == "u_blue") blueUnit = uint32_t(c.location);
  }
  ASSERT_NE(redUnit, blueUnit);
  const uint8_t redTexel[4] = {255, 0, 0, 255}, blueTexel[4] = {0, 0, 255, 255};
  ASSERT_NE(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 1, 1), redTexel), nullptr);
  // MakeTexture returns only the storage pointer, so the handle is copied from the end of mHandles
  // before another helper appends to it.
  const ResourceHandle red = mHandles.back();
  ASSERT_NE(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 1, 1), blueTexel), nullptr);
  const ResourceHandle blue = mHandles.back();
  SamplerDescription point;
  point.name = "point";
  const ResourceHandle sampler = mGL->CreateSampler(point, "point");
  ASSERT_TRUE(sampler.IsValid());
  mHandles.push_back(sampler);

  // Interns into the frame being recorded, so it may only be called after Admit has opened that
  // frame.
  auto binding = [&](const ResourceHandle& texture, uint32_t unit) {
    // As the draw capture interns them.
    return CapturedTextureBinding{Frame().mAssets.Intern(FrameAssetClass::Texture, texture, 0),
                                  Frame().mAssets.Intern(FrameAssetClass::Sampler, sampler, 0), unit};
  };
  for (bool perRange : {false, true}) {
    SCOPED_TRACE(perRange ? "per range" : "whole draw");
    ke::test::LogCapture log;
    // The two rounds use the frame indices 1 and 2, so the index grows from one frame to the next.
    ASSERT_TRUE(Admit(perRange ? 2 : 1));
    RecordClear(mTargetHandle, 16, 16, kClear);
    RecordedDraw d = TriangleDraw(pipeline, mTargetHandle, mPositions, nullptr);
    // Vertices 0 to 2 form the lower left triangle and 3 to 5 the upper right one, as two ranges
    // of a single draw.
    d.ranges = {{0, 3, 0, 0, 0}, {3, 3, 0, 0, 0}};
    d.rangeCount = 2;
    if (!perRange) {
      d.textures = {binding(red, redUnit), binding(blue, blueUnit)};
    } else {
      // The second range swaps them: neither channel then reads its colour.
      d.texturesPerRange = 2;
      // One flat list with texturesPerRange entries for each range: the first two belong to range
      // 0, the last two to range 1.
      d.perRangeTextures = {binding(red, redUnit), binding(blue, blueUnit), binding(blue, redUnit),
                            binding(red, blueUnit)};
    }
    RecordDraw(std::move(d));
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_FALSE(Logged(log, "RenderFrameReplay"));
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    const std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
    EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{255, 0, 255, 255}));
    // In the per-range round, u_red samples the blue texel and u_blue the red one, so both
    // channels read 0. For the whole draw, both ranges give magenta.
    const std::array<uint8_t, 4> second = perRange ? std::array<uint8_t, 4>{0, 0, 0, 255}
                                                   : std::array<uint8_t, 4>{255, 0, 255, 255};
    EXPECT_EQ(Pixel(pixels, 16, 14, 14), second);
    EXPECT_EQ(Pixel(pixels, 16, 14, 1), kClearPixel);
  }
}

// A pass whose colour the next pass clears whole is not stored: its attachment is
// invalidated, and what later passes draw, and other targets, are kept.
TEST_F(ReplayDrawGLTest, AttachmentsClearedLaterAreInvalidatedAtTheirPassEnd)
{
  ResourceHandle otherHandle;
  RenderTargetGL* other = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &otherHandle);
  ASSERT_NE(other, nullptr);
  const ResourceHandle tint = MakePipeline("tint", mTintVS, mTintFS, mTargetHandle, Positions(), 12);
  ASSERT_TRUE(tint.IsValid());
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, white[4] = {1, 1, 1, 1};
  struct Case
  {
    const char* what;
    bool clearAgain;
    uint64_t invalidated;
  };
  // In both cases the same passes are recorded up to the optional second clear, which alone
  // decides whether the first pass's colour is still needed.
  const Case cases[] = {{"the target cleared again", true, 1}, {"the target drawn on", false, 0}};
  uint64_t index = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter is compared as a difference, so what earlier frames added does not matter.
    const uint64_t before = mGL->FrameStats().attachmentsInvalidated;
    ASSERT_TRUE(Admit(index++));
    RecordClear(mTargetHandle, 16, 16, kClear);
    RecordDraw(TriangleDraw(tint, mTargetHandle, mPositions, red));
    // Moving to another target ends the first pass on mTarget, which is the point where its colour
    // is either kept or invalidated.
    RecordClear(otherHandle, 16, 16, kClear);
    // The pipeline was created for mTarget; the other target has the same size and attachment
    // format, so it serves both.
    RecordDraw(TriangleDraw(tint, otherHandle, mPositions, white));
    if (c.clearAgain) RecordClear(mTargetHandle, 16, 16, kClear);
    RecordedDraw last = TriangleDraw(tint, mTargetHandle, mPositions, green);
    // Only the upper right triangle is drawn, so pixel (1, 1) still shows what came before: the
    // clear colour in the first case, the first pass's red in the second.
    last.ranges = {{3, 3, 0, 0, 0}};
    RecordDraw(std::move(last));
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    EXPECT_EQ(mGL->FrameStats().attachmentsInvalidated - before, c.invalidated);
    const std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
    EXPECT_EQ(Pixel(pixels, 16, 14, 14), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    const std::array<uint8_t, 4> first = c.clearAgain ? kClearPixel : std::array<uint8_t, 4>{255, 0, 0, 255};
    EXPECT_EQ(Pixel(pixels, 16, 1, 1), first);
    // White here shows that invalidating mTarget's attachment left the other target alone.
    EXPECT_EQ(Pixel(ReadRGBA8(other->AttachmentTexture(8)), 16, 1, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  }
  otherHandle.Reset();
}

} // namespace
} // namespace ke::render::test
