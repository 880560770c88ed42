// A pipeline's fixed-function state reaches GL: blending and per-channel writes, the
// colour targets it writes, and a depth test that is off. Read back from a headless context.
#include "GLBackendFixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace ke::render::test {
namespace {

const char* kVertex = R"(
in vec3 v_position0;
void main() { gl_Position = vec4(v_position0, 1.0); }
)";

// The same colour goes to both outputs, so any difference between the two attachments comes from
// pipeline state and not from the shader.
const char* kFragment = R"(
uniform vec4 u_color;
layout(location = 0) out vec4 outColor0;
layout(location = 1) out vec4 outColor1;
void main() { outColor0 = u_color; outColor1 = u_color; }
)";

using Rgba = std::array<float, 4>;

uint32_t Bits(float f)
{
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

// Allows each channel to be off by one, because blending and conversion to 8 bits may round either
// way.
bool Near(const std::array<uint8_t, 4>& got, const std::array<int, 4>& want)
{
  for (size_t i = 0; i < 4; ++i)
    if (std::abs(int(got[i]) - want[i]) > 1) return false;
  return true;
}

std::string Text(const std::array<uint8_t, 4>& p)
{
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

// Sets up one 8x8 target with depth and two colour attachments, and two full-target triangles at
// different depths. A test makes pipelines that differ in a few fields, clears, draws and reads
// the centre pixel.
class PipelineStateGLTest : public GLBackendTest
{
protected:
  void SetUp() override
  {
    GLBackendTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // when there is no backend.
    if (!mGL) return;
    // The attachment bits used throughout are 2 for depth, 8 for colour target 0 and 16 for colour
    // target 1.
    mTarget = MakeTarget(8, 8, {{2, PixelFormat::Depth32}, {8, PixelFormat::RGBA8888}, {16, PixelFormat::RGBA8888}},
                         &mTargetHandle);
    ASSERT_NE(mTarget, nullptr);
    mVS = MakeShader(ShaderType::Vertex, kVertex, "state vs");
    mFS = MakeShader(ShaderType::Fragment, kFragment, "state fs");
    ASSERT_TRUE(mVS.IsValid() && mFS.IsValid());
    // One triangle over the whole target, nearer (depth 0.25) or farther (depth 0.75).
    const float nearer[] = {-1, -1, -0.5f, 3, -1, -0.5f, -1, 3, -0.5f};
    // With GL's default depth range, window depth is (z + 1) / 2, so z = 0.5 lands at 0.75 and z =
    // -0.5 at 0.25. The corners at 3 lie outside the view, which lets a single triangle cover
    // every pixel.
    const float farther[] = {-1, -1, 0.5f, 3, -1, 0.5f, -1, 3, 0.5f};
    const uint32_t usage = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    mNear = MakeBuffer(sizeof nearer, usage, nearer);
    mFar = MakeBuffer(sizeof farther, usage, farther);
  }
  void TearDown() override
  {
    // Pipeline handles are kept apart from mHandles and must go before the base TearDown destroys
    // the backend and looks for resources left behind.
    mPipelines.clear();
    GLBackendTest::TearDown();
  }

  // Fills in a working description and runs the callback last, so whatever a test sets wins over
  // the defaults. The handle stays in mPipelines, which keeps the returned pointer usable; on
  // failure the result is null and Draw reports it.
  PipelineGL* MakePipeline(const std::function<void(PipelineDescription&)>& change)
  {
    PipelineDescription p;
    p.name = "state";
    p.shaders = {mVS, mFS};
    p.renderTarget = mTargetHandle;
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    change(p);
    ResourceHandle h = mGL->CreatePipeline(p);
    auto* pipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(h));
    if (pipeline) mPipelines.push_back(std::move(h));
    return pipeline;
  }

  void Clear(const Rgba& colour, float depth = 1.0f)
  {
    const std::array<uint32_t, 4> c = {Bits(colour[0]), Bits(colour[1]), Bits(colour[2]), Bits(colour[3])};
    // One value per attachment, from the lowest bit up: depth, colour 0, colour 1. The depth value
    // uses only its first word.
    const std::array<uint32_t, 4> values[3] = {{Bits(depth), 0, 0, 0}, c, c};
    ASSERT_TRUE(mGL->ClearTarget(mTarget, 2 | 8 | 16, values));
  }

  // Draws one of the two triangles with u_color set to the given colour. A null pipeline fails the
  // test here, but the assertion leaves only this helper and the test body goes on.
  void Draw(PipelineGL* pipeline, const Rgba& colour, bool nearer = true)
  {
    ASSERT_NE(pipeline, nullptr);
    mGL->SetViewportAndScissor({{0, 0, 8, 8}, 0, {}}, true);
    ShaderProgramGL* program = pipeline->Program();
    // The program is made current before its constant is set, since plain GL uniform calls write
    // to the program in use.
    mGL->StateCache().UseProgram(program->GLProgram());
    for (const ProgramConstant& c : program->Constants())
      if (c.name == "u_color") {
        EXPECT_TRUE(mGL->BindConstant(c, colour.data(), 16));
      }
    VertexStreamBinding s;
    const ResourceHandle& buffer = nearer ? mNear : mFar;
    s.buffer = {buffer.GetId(), buffer.GetSerial()};
    s.elements = &mPosition;
    s.elementCount = 1;
    // Three tightly packed floats per vertex, 3 * 4 = 12 bytes.
    s.stride = 12;
    const DrawRange range{0, 3, 0, 0, 0};
    EXPECT_TRUE(mGL->Draw(pipeline, mTarget, nullptr, &s, 1, &range, 1));
  }

  std::array<uint8_t, 4> Centre(uint64_t attachmentBit)
  {
    // Both triangles cover the middle of the 8x8 target, well away from its edges.
    return Pixel(ReadRGBA8(mTarget->AttachmentTexture(attachmentBit)), 8, 4, 4);
  }

  RenderTargetGL* mTarget = nullptr;
  ResourceHandle mTargetHandle, mVS, mFS, mNear, mFar;
  std::vector<ResourceHandle> mPipelines;
  VertexAttribute mPosition{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
};

// Each case starts from opaque blue. In the last one, (1, 1, 0, 0) is drawn with red and alpha
// masked: green becomes 255 and blue is overwritten with 0, while red keeps the cleared 0 and
// alpha the cleared 255.
TEST_F(PipelineStateGLTest, BlendStateAndChannelWritesOverAClearedTarget)
{
  const Rgba blue = {0, 0, 1, 1};
  const struct
  {
    const char* name;
    std::function<void(PipelineDescription&)> change;
    Rgba colour;
    std::array<int, 4> expected;
  } cases[] = {
      // Source over: rgb = 0.5 red + 0.5 blue; alpha = 0.5 * 0.5 + 1 * 0.5.
      {"alpha blended",
       [](PipelineDescription& p) { p.blend.enabled = 1; },
       {1, 0, 0, 0.5f},
       {128, 0, 128, 191}},
      {"opaque", [](PipelineDescription&) {}, {1, 0, 0, 0.5f}, {255, 0, 0, 128}},
      {"additive",
       [](PipelineDescription& p) {
         // Every factor is One, so source and destination simply add: (0, 1, 0, 0) + (0, 0, 1, 1)
         // = (0, 1, 1, 1).
         p.blend.enabled = 1;
         p.blend.srcColorFactor = p.blend.dstColorFactor = BlendFactor::One;
         p.blend.srcAlphaFactor = p.blend.dstAlphaFactor = BlendFactor::One;
       },
       {0, 1, 0, 0},
       {0, 255, 255, 255}},
      {"no red or alpha writes",
       [](PipelineDescription& p) { p.blend.writeRed = p.blend.writeAlpha = 0; },
       {1, 1, 0, 0},
       {0, 255, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineGL* pipeline = MakePipeline([&](PipelineDescription& p) {
      p.depthTestEnable = 0;
      c.change(p);
    });
    // Clearing again for each case keeps the previous case's pixels out of the blend.
    Clear(blue);
    Draw(pipeline, c.colour);
    const auto got = Centre(8);
    EXPECT_TRUE(Near(got, c.expected)) << Text(got);
  }
}

TEST_F(PipelineStateGLTest, ColourWritesFollowThePipelineFlags)
{
  const Rgba blue = {0, 0, 1, 1}, red = {1, 0, 0, 1};
  PipelineGL* both = MakePipeline([](PipelineDescription& p) { p.depthTestEnable = 0; });
  PipelineGL* second = MakePipeline([](PipelineDescription& p) {
    p.depthTestEnable = 0;
    // Only colour target 1 is named. The other pipeline leaves the flags at their default, which
    // is expected to write both targets.
    p.flags = uint64_t(RTAttachmentFlags::Color1);
  });
  Clear(blue);
  Draw(second, red);
  EXPECT_TRUE(Near(Centre(8), {0, 0, 255, 255})) << "target 0 keeps its clear colour: " << Text(Centre(8));
  EXPECT_TRUE(Near(Centre(16), {255, 0, 0, 255})) << Text(Centre(16));
  // The last draw wrote target 1 only. After this clear, the default pipeline must reach target 0
  // again, so a narrowed write set may not stick.
  Clear(blue);
  Draw(both, red);
  EXPECT_TRUE(Near(Centre(8), {255, 0, 0, 255})) << Text(Centre(8));
  EXPECT_TRUE(Near(Centre(16), {255, 0, 0, 255})) << Text(Centre(16));
}

TEST_F(PipelineStateGLTest, DepthTestOffDrawsBehind)
{
  const Rgba green = {0, 1, 0, 1}, red = {1, 0, 0, 1};
  // Less against the cleared depth of 1.0 lets the near triangle in at 0.25. The far one at 0.75
  // is then not less than 0.25 and is rejected.
  PipelineGL* tested = MakePipeline([](PipelineDescription& p) { p.depthCompare = CompareFunc::Less; });
  PipelineGL* untested = MakePipeline([](PipelineDescription& p) {
    p.depthTestEnable = 0;
    p.depthCompare = CompareFunc::Less;
  });
  Clear({0, 0, 0, 1});
  Draw(tested, green, true);
  Draw(tested, red, false);
  EXPECT_TRUE(Near(Centre(8), {0, 255, 0, 255})) << "the farther draw fails the test: " << Text(Centre(8));
  // GL writes no depth while its depth test is disabled, so the buffer still holds 0.25 after this
  // draw. The last tested draw, at 0.75, therefore fails again and the pixel stays red.
  Draw(untested, red, false);
  EXPECT_TRUE(Near(Centre(8), {255, 0, 0, 255})) << "without the test it draws behind: " << Text(Centre(8));
  // The depth test comes back with the next pipeline that asks for it.
  Draw(tested, green, false);
  EXPECT_TRUE(Near(Centre(8), {255, 0, 0, 255})) << Text(Centre(8));
}

} // namespace
} // namespace ke::render::test
