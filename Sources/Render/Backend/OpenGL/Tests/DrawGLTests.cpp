// Shaders, the program cache, pipelines and draws on a headless context: a triangle drawn
// through CreateShader, CreatePipeline and Draw reads back the expected pixels.
#include "GLBackendFixture.h"
#include "Render/Backend/Common/ShaderFailureReport.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/OpenGL/ShaderProgramCache.h"

#include "Render/Backend/OpenGL/FullscreenPipeline.h"

#include <chrono>
#include <cstring>

namespace ke::render::test {
namespace {

// The vertex stage hands the colour through untouched. With one colour per instance, the three
// vertices agree and the triangle comes out flat.
const char* kVertex = R"(
in vec3 v_position0;
in vec4 v_color0;
out vec4 vColor;
void main() { vColor = v_color0; gl_Position = vec4(v_position0, 1.0); }
)";

// No default float precision is declared here. Desktop GL accepts that and OpenGL ES does not, and
// DesktopShadersAreAlsoCheckedAsESWithDebugOutput depends on the difference, so adding a precision
// line would break that test.
const char* kFragment = R"(
in vec4 vColor;
uniform vec4 u_tint;
out vec4 outColor;
void main() { outColor = vColor * u_tint; }
)";

// Prepares one pipeline with two vertex streams: positions that advance per vertex and colours
// that advance per instance. The colour of the drawn triangle thus tells which instance was
// fetched, and its outline tells which vertices were.
class DrawGLTest : public GLBackendTest
{
protected:
  void SetUp() override
  {
    GLBackendTest::SetUp();
    // The base set-up can finish without a backend, and everything below dereferences mGL.
    if (!mGL) return;
    mTarget = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &mTargetHandle);
    ASSERT_NE(mTarget, nullptr);
    mVS = MakeShader(ShaderType::Vertex, kVertex, "triangle vs");
    mFS = MakeShader(ShaderType::Fragment, kFragment, "triangle fs");
    ASSERT_TRUE(mVS.IsValid() && mFS.IsValid());
    // Lower-left half of the target: texel (1,1) is inside, (14,14) outside.
    const float positions[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
    mPositions = MakeBuffer(sizeof positions, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), positions);
    // Two per-instance colours: red for instance 0, green for instance 1.
    const float colours[] = {1, 0, 0, 1, 0, 1, 0, 1};
    mColours = MakeBuffer(sizeof colours, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), colours);
    PipelineDescription p;
    p.name = "triangle";
    p.shaders = {mVS, mFS};
    p.renderTarget = mTargetHandle;
    // The two numbers after the attribute list are the stride in bytes and the instance step: 12
    // bytes are three floats stepped per vertex, and 16 bytes in the next stream are four floats
    // stepped once per instance.
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    p.vertexStreams.push_back({{{VertexSemantic::Color0, GfxVertexComponentFormat::FloatVec4, 0, 0}}, 16, 1});
    mPipelineHandle = mGL->CreatePipeline(p);
    mPipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(mPipelineHandle));
    ASSERT_NE(mPipeline, nullptr);
    mStreams[0] = Stream(mPositions, mPositionElement, 12, false);
    mStreams[1] = Stream(mColours, mColourElement, 16, true);
  }
  // Members outlive TearDown, so without this reset the handle would keep its pipeline reference
  // past the base class's tear-down.
  void TearDown() override
  {
    mPipelineHandle.Reset();
    GLBackendTest::TearDown();
  }

  // Builds a binding with a single attribute. It stores the address of the attribute and only the
  // id and serial of the buffer, so the caller must keep both the attribute object and the buffer
  // handle alive for as long as the binding is drawn with.
  static VertexStreamBinding Stream(const ResourceHandle& buffer, const VertexAttribute& element, uint64_t stride,
                                    bool perInstance)
  {
    VertexStreamBinding s;
    s.buffer = {buffer.GetId(), buffer.GetSerial()};
    s.elements = &element;
    s.elementCount = 1;
    s.stride = stride;
    s.perInstance = perInstance;
    return s;
  }

  // Runs one complete draw: clear to transparent black, set the viewport, bind the tint, draw a
  // single range, read the target back. A null tint means white, which leaves the vertex colour
  // unchanged. The checks are EXPECT because a gtest ASSERT can't be used in a function that
  // returns a value.
  std::vector<uint8_t> DrawTriangle(DrawRange range, const float tint[4] = nullptr)
  {
    static const float kWhite[4] = {1, 1, 1, 1};
    const std::array<uint32_t, 4> black = {0, 0, 0, 0};
    EXPECT_TRUE(mGL->ClearTarget(mTarget, 8, &black));
    // The forced update sets the full 16 x 16 viewport with the scissor off, whatever an earlier
    // call left in the cache.
    mGL->SetViewportAndScissor({{0, 0, 16, 16}, 0, {}}, true);
    ShaderProgramGL* program = mPipeline->Program();
    // GL's glUniform calls write to the program in use, so the program is made current before its
    // constants are bound.
    mGL->StateCache().UseProgram(program->GLProgram());
    for (const ProgramConstant& c : program->Constants())
      if (c.name == "u_tint") {
        // 16 is the size in bytes of the four floats of u_tint.
        EXPECT_TRUE(mGL->BindConstant(c, tint ? tint : kWhite, 16));
      }
    EXPECT_TRUE(mGL->Draw(mPipeline, mPipeline->Target(), nullptr, mStreams, 2, &range, 1));
    return ReadRGBA8(mTarget->AttachmentTexture(8));
  }

  RenderTargetGL* mTarget = nullptr;
  ResourceHandle mTargetHandle, mVS, mFS, mPositions, mColours, mPipelineHandle;
  // A plain pointer into the storage behind mPipelineHandle; it must not be used once that handle
  // has been reset.
  PipelineGL* mPipeline = nullptr;
  // These two attributes are members because mStreams keeps their addresses from SetUp until the
  // draws.
  VertexAttribute mPositionElement{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
  VertexAttribute mColourElement{VertexSemantic::Color0, GfxVertexComponentFormat::FloatVec4, 0, 0};
  VertexStreamBinding mStreams[2];
};

TEST_F(DrawGLTest, TriangleReadsBackTheExpectedPixels)
{
  const float tint[4] = {1, 1, 1, 0.5f};
  // The range fields are first element, element count, base instance, instance count and base
  // vertex. Here that is three vertices from 0 as a plain draw.
  const auto pixels = DrawTriangle({0, 3, 0, 0, 0}, tint);
  // Instance 0 supplies red, and the tint scales alpha to 0.5, which is 127.5 of 255 and is stored
  // as 128. The centre of texel (1, 1) is at -0.8125 on both axes in clip space, below the slanted
  // edge x + y = 0.
  EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 128}));
  // The centre of texel (14, 14) is at +0.8125 on both axes, beyond the slanted edge, so the clear
  // colour remains.
  EXPECT_EQ(Pixel(pixels, 16, 14, 14), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // The program's tables come from GL: two attributes at their fixed locations, one constant.
  const ShaderProgramGL* program = mPipeline->Program();
  ASSERT_EQ(program->Attributes().size(), 2u);
  // GL may list active attributes in any order, so the location is looked up by semantic and not
  // by index.
  for (const ProgramAttribute& a : program->Attributes())
    EXPECT_EQ(a.location, a.semantic == VertexSemantic::Position0 ? 0 : 6);
  ASSERT_EQ(program->Constants().size(), 1u);
  EXPECT_EQ(program->Constants()[0].dataType, ShaderDataType(16));
  EXPECT_EQ(mGL->GetPipelineLayout(mPipelineHandle)->constants.size(), 1u);
}

TEST_F(DrawGLTest, BaseInstanceWithoutAnInstanceCountStillSelectsTheInstance)
{
  // Instance count 0 is a plain draw; its base instance must still pick the second colour.
  const auto pixels = DrawTriangle({0, 3, 1, 0, 0});
  // Green is the second colour in the per-instance buffer; red here would mean that the base
  // instance was dropped.
  EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  const auto instanced = DrawTriangle({0, 3, 1, 1, 0});
  EXPECT_EQ(Pixel(instanced, 16, 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  // Without base-instance draws the per-instance stream is bound at the base instance.
  mGL->SetDrawFeaturesForTest(0);
  // The colour stream has to start at 1 * 16 = 16 bytes into its buffer for the draw to read
  // green. The positions are per vertex and have to stay where they are.
  const auto emulated = DrawTriangle({0, 3, 1, 0, 0});
  EXPECT_EQ(Pixel(emulated, 16, 1, 1), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

TEST_F(DrawGLTest, IntegerAttributesArriveBitExactPerInstance)
{
  // A 32-bit word per instance, above what a float carries exactly, unpacked into the
  // colour bytes: bound as a float attribute it would arrive rounded.
  const ResourceHandle vs = MakeShader(ShaderType::Vertex,
                                       "in vec3 v_position0;\nin uint v_position1;\nflat out uint word;\n"
                                       "void main() { word = v_position1; gl_Position = vec4(v_position0, 1.0); }\n",
                                       "word vs");
  // The lowest byte goes to red and the highest to alpha. Integer values can't be interpolated, so
  // GLSL requires flat on the word in both stages.
  const ResourceHandle fs = MakeShader(ShaderType::Fragment,
                                       "flat in uint word;\nout vec4 outColor;\nvoid main() { outColor = "
                                       "vec4(float(word & 255u), float((word >> 8) & 255u), float((word >> 16) & "
                                       "255u), float(word >> 24)) / 255.0; }\n",
                                       "word fs");
  ASSERT_TRUE(vs.IsValid() && fs.IsValid());
  // A float has 24 significant bits, so near 2^31 and above its neighbours are 256 apart.
  // 0x80FF0140 would round to 0x80FF0100 and red would read 0 where 0x40 = 64 is expected.
  const uint32_t words[] = {0x80FF0140u, 0xFF7F00C3u};
  const ResourceHandle buffer =
      MakeBuffer(sizeof words, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), words);
  PipelineDescription p;
  p.name = "words";
  p.shaders = {vs, fs};
  p.renderTarget = mTargetHandle;
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  p.vertexStreams.push_back({{{VertexSemantic::Position1, GfxVertexComponentFormat::UInt32, 0, 0}}, 4, 1});
  ResourceHandle handle = mGL->CreatePipeline(p);
  auto* pipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(handle));
  ASSERT_NE(pipeline, nullptr);
  // A named local, since the binding made on the next line keeps its address through the loop.
  const VertexAttribute word{VertexSemantic::Position1, GfxVertexComponentFormat::UInt32, 0, 0};
  const VertexStreamBinding streams[2] = {mStreams[0], Stream(buffer, word, 4, true)};
  // Each word is reached through the base instance with an instance count of 1, so the second pass
  // fails if the integer stream ignores the base.
  for (const uint32_t instance : {0u, 1u}) {
    SCOPED_TRACE(instance);
    const std::array<uint32_t, 4> black = {0, 0, 0, 0};
    EXPECT_TRUE(mGL->ClearTarget(mTarget, 8, &black));
    mGL->SetViewportAndScissor({{0, 0, 16, 16}, 0, {}}, true);
    const DrawRange range{0, 3, instance, 1, 0};
    // This program has no constants, so the test never makes it current; Draw itself must put the
    // pipeline's program in use.
    EXPECT_TRUE(mGL->Draw(pipeline, pipeline->Target(), nullptr, streams, 2, &range, 1));
    // The expected pixel is the word cut into bytes from the low end: 0x80FF0140 gives 64, 1, 255,
    // 128.
    const uint32_t w = words[instance];
    EXPECT_EQ(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 1, 1),
              (std::array<uint8_t, 4>{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}));
  }
  handle.Reset();
}

TEST_F(DrawGLTest, IndexedDrawWithBaseVertexAndTheBindingMemo)
{
  // Indices 0..2 shifted by base vertex 1 into a buffer whose first vertex is off-screen.
  const float positions[] = {5, 5, 0, -1, -1, 0, 1, -1, 0, -1, 1, 0};
  // With base vertex 1 the indices 0, 1, 2 fetch vertices 1, 2, 3, the same triangle the fixture
  // draws. Without it the first index would fetch (5, 5) and another shape would result.
  ResourceHandle shifted = MakeBuffer(sizeof positions, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), positions);
  const uint16_t indices[] = {0, 1, 2};
  ResourceHandle index = MakeBuffer(sizeof indices, uint32_t(GfxIBufferUsage::UsageIndexBufferBIT), indices);
  // Only the position stream is replaced. The colours stay per instance, so the triangle is
  // expected in red, the colour of instance 0.
  mStreams[0] = Stream(shifted, mPositionElement, 12, false);
  const VertexAttribute indexElement{VertexSemantic::Index, GfxVertexComponentFormat::UInt16, 0, 0};
  const VertexStreamBinding indexStream = Stream(index, indexElement, 2, false);
  const std::array<uint32_t, 4> black = {0, 0, 0, 0};
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &black));
  mGL->SetViewportAndScissor({{0, 0, 16, 16}, 0, {}}, true);
  const float white[4] = {1, 1, 1, 1};
  mGL->StateCache().UseProgram(mPipeline->Program()->GLProgram());
  // u_tint is the program's one constant, so index 0 is enough. A uniform's value stays with its
  // program, which lets one bind serve all the draws of this test.
  ASSERT_TRUE(mGL->BindConstant(mPipeline->Program()->Constants()[0], white, 16));
  const DrawRange range{0, 3, 0, 0, 1};
  // Sampled before two identical draws, so the difference afterwards counts how often the vertex
  // streams were bound.
  const uint64_t bindings = mGL->FrameStats().vertexBindings;
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, &range, 1));
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, &range, 1));
  // The second identical draw reuses the first one's binding.
  EXPECT_EQ(mGL->FrameStats().vertexBindings, bindings + 1);
  const auto pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
  EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(pixels, 16, 14, 14), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // Without base-vertex draws the vertex stream is bound at the base vertex instead.
  mGL->SetDrawFeaturesForTest(0);
  ASSERT_TRUE(mGL->ClearTarget(mTarget, 8, &black));
  // The position stream now has to start 1 * 12 = 12 bytes into its buffer. The per-instance
  // colours must not move with it: shifted by one element they would give green, where the check
  // below wants red.
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, &range, 1));
  const auto emulated = ReadRGBA8(mTarget->AttachmentTexture(8));
  EXPECT_EQ(Pixel(emulated, 16, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(emulated, 16, 14, 14), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // Ranges with base vertex 1, 1 and 0 bind at the start and again for the third range;
  // right after an identical binding only the third range binds.
  const DrawRange ranges[] = {{0, 3, 0, 0, 1}, {0, 3, 0, 0, 1}, {1, 2, 0, 0, 0}};
  // Forgetting the last binding makes the first range bind for certain. The second range shares
  // its base vertex and binds nothing, the third goes back to base 0 and binds again: two in
  // total.
  mGL->DropDrawBindingMemo();
  uint64_t before = mGL->FrameStats().vertexBindings;
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, ranges, 3));
  EXPECT_EQ(mGL->FrameStats().vertexBindings, before + 2);
  // This single range leaves the streams bound at base vertex 1, which is what the following
  // three-range draw starts with. The counter is sampled after it, so its own cost isn't counted.
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, ranges, 1));
  before = mGL->FrameStats().vertexBindings;
  ASSERT_TRUE(mGL->Draw(mPipeline, mTarget, &indexStream, mStreams, 2, ranges, 3));
  // The first two ranges match the binding already in place; only the step to base vertex 0 costs
  // one. The third range has just two indices, which doesn't matter because this part counts
  // bindings and reads no pixels.
  EXPECT_EQ(mGL->FrameStats().vertexBindings, before + 1);
}

TEST_F(DrawGLTest, VertexInputErrors)
{
  ke::test::LogCapture log;
  const DrawRange range{0, 3, 0, 0, 0};
  // The stream count of 1 hides the colour stream although mStreams still holds it. The draw is
  // refused and the log names the missing attribute.
  EXPECT_FALSE(mGL->Draw(mPipeline, mTarget, nullptr, mStreams, 1, &range, 1));
  EXPECT_TRUE(Logged(log, "Vertex shader is expecting attribute Color0, but there is no such attribute"));
  // A constant GL removed needs no GL call; a missing value is an error.
  ProgramConstant removed;
  // -1 is the location GL gives for a uniform that isn't active. It is accepted even with a null
  // value and a size of 0, so callers needn't filter such constants out.
  removed.location = -1;
  EXPECT_TRUE(mGL->BindConstant(removed, nullptr, 0));
  ProgramConstant bvec;
  bvec.name = "b", bvec.location = 0, bvec.dataType = ShaderDataType(3);
  const uint8_t three[3] = {1, 0, 1};
  // A type without an implementation is logged, yet the call returns true, so it doesn't fail the
  // caller; the texture without a value further down returns false.
  EXPECT_TRUE(mGL->BindConstant(bvec, three, 3));
  EXPECT_TRUE(Logged(log, "data type 'BoolVec3' not yet implemented"));
  ProgramConstant tex;
  tex.name = "t", tex.location = 0, tex.dataType = ShaderDataType(40);
  // All bytes are zero, so the value names no texture, and the message shows it as '<null>'.
  uint8_t empty[32] = {};
  EXPECT_FALSE(mGL->BindConstant(tex, empty, 32));
  EXPECT_TRUE(Logged(log, "shader texture 't[0]' has no texture (texture '<null>')"));
}

TEST_F(DrawGLTest, ProgramCacheSharesOneProgramPerPair)
{
  ShaderGL* vs = static_cast<ShaderGL*>(mGL->ShaderStorageOf(mVS));
  ShaderGL* fs = static_cast<ShaderGL*>(mGL->ShaderStorageOf(mFS));
  // The same shader pair is already linked for the fixture's pipeline, so this returns that
  // program and only adds a reference. The count of 2 is the pipeline's reference plus this one.
  ResourceRef again = mGL->Programs().Acquire(vs, fs, "again");
  EXPECT_EQ(again.GetStorage(), mPipeline->Program());
  EXPECT_EQ(mGL->Programs().Table().RefCountOf(again.Handle()), 2u);
  // A vertex shader in the fragment place makes nothing.
  EXPECT_FALSE(mGL->Programs().Acquire(fs, vs, "swapped").IsValid());
  // Both references have to go before the service pass; either one left would keep the program in
  // the map.
  again.Reset();
  mPipelineHandle.Reset();
  // The pipeline's release frees its program in the same service pass.
  mGL->ServiceResources();
  // Zero entries also shows that the refused swapped pair left nothing behind.
  EXPECT_EQ(mGL->Programs().MapSize(), 0u);
}

// With the frame replay requested every reflection logs its time; the reflection cache lives
// as long as the process, so each program gets sources of its own.
TEST_F(DrawGLTest, AFrameReplayRequestLogsEveryReflectionsTime)
{
  // The clock value in the trailing comment makes the texts differ even when the test is repeated
  // within one process. Without it a cached reflection would be reused, no reflection would run
  // and there would be no time to log.
  const auto pipelineOf = [&](const char* name) {
    const std::string tag = "// " + std::string(name) + " " +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "\n";
    PipelineDescription p;
    p.name = name;
    p.shaders = {MakeShader(ShaderType::Vertex, kVertex + tag, name),
                 MakeShader(ShaderType::Fragment, kFragment + tag, name)};
    p.renderTarget = mTargetHandle;
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    p.vertexStreams.push_back({{{VertexSemantic::Color0, GfxVertexComponentFormat::FloatVec4, 0, 0}}, 16, 1});
    ResourceHandle h = mGL->CreatePipeline(p);
    EXPECT_TRUE(h.IsValid()) << name;
    return h;
  };
  ke::test::LogCapture log;
  ResourceHandle quiet = pipelineOf("untimed");
  // This has to be checked before the replay is requested, because the capture keeps collecting
  // and the later message would satisfy the search.
  EXPECT_FALSE(Logged(log, "source reflection took"));
  mGL->EnsureFrameReplay();
  ResourceHandle timed = pipelineOf("timed");
  EXPECT_TRUE(Logged(log, "source reflection took"));
}

TEST_F(DrawGLTest, BindingPlanReflectionIsConnectedAtStartUp)
{
  EXPECT_EQ(GetProgramReflectionSlot(), &ReflectWithBindingPlan);
  ShaderProgramGL* program = mPipeline->Program();
  ASSERT_NE(program, nullptr);
  // GL agreed with the plan, so the program's tables are the plan's.
  ASSERT_TRUE(program->SourceReflection());
  // The reference points into the program, which the fixture's pipeline keeps alive for the whole
  // test.
  const ShaderSourceReflection& r = *program->SourceReflection();
  ASSERT_EQ(r.constants.size(), 1u);
  EXPECT_EQ(r.constants[0].name, "u_tint");
  // Type 16 is what a vec4 uniform such as u_tint reflects as; the plan and GL's own table have to
  // give the same number.
  EXPECT_EQ(r.constants[0].dataType, ShaderDataType(16));
  ASSERT_EQ(program->Constants().size(), 1u);
  EXPECT_EQ(program->Constants()[0].dataType, ShaderDataType(16));

  // A source the compiler refuses leaves the slot's answer false with its error text.
  ShaderSourceReflection out;
  BlockLayoutMap layouts;
  std::string error;
  // The function is called directly with a single source and no GL program, so the error text
  // comes back through the argument.
  EXPECT_FALSE(ReflectWithBindingPlan({{ShaderType::Vertex, "void main() { undefined(); }\n", "broken"}}, layouts,
                                      {16, 16, 16}, out, error));
  EXPECT_FALSE(error.empty());
}

// A stand-in for the binding-plan compiler: it answers what the triangle's sources hold.
int gSlotCalls = 0;
// The type the fake reports for u_tint. 16 agrees with what GL reflects for the vec4; the test
// later sets 13 to force a disagreement.
ShaderDataType gReportedTint = ShaderDataType(16);
// The slot holds a plain function pointer, so the fake can't capture anything and shares its call
// count and its answer with the test through globals. It expects two sources on each call, one for
// each stage of the pair.
bool FakeReflection(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap&, const ProgramReflectionLimits&,
                    ShaderSourceReflection& out, std::string&)
{
  ++gSlotCalls;
  EXPECT_EQ(sources.size(), 2u);
  ProgramSourceConstant tint;
  tint.name = "u_tint";
  tint.dataType = gReportedTint;
  out.constants.push_back(tint);
  return true;
}

TEST_F(DrawGLTest, ReflectionSlotFeedsTheTablesAndItsCacheComparesSources)
{
  // The fake is installed before any program of this test is made; the fixture's own program was
  // already reflected during SetUp.
  SetProgramReflectionSlot(&FakeReflection);
  gSlotCalls = 0;
  // Texts of their own: the fixture's program already put the plain ones in the cache.
  const std::string kFakeVertex = std::string(kVertex) + "// fake\n";
  const std::string kFakeFragment = std::string(kFragment) + "// fake\n";
  // Set again here because the end of the test leaves 13 behind, which would spoil a repeated run.
  gReportedTint = ShaderDataType(16);
  ResourceHandle vs2 = MakeShader(ShaderType::Vertex, kFakeVertex, "copy vs");
  ResourceHandle fs2 = MakeShader(ShaderType::Fragment, kFakeFragment, "copy fs");
  auto* vs = static_cast<ShaderGL*>(mGL->ShaderStorageOf(vs2));
  auto* fs = static_cast<ShaderGL*>(mGL->ShaderStorageOf(fs2));
  ResourceRef first = mGL->Programs().Acquire(vs, fs, "first");
  auto* program = static_cast<ShaderProgramGL*>(first.GetStorage());
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(program->SourceReflection());
  EXPECT_EQ(gSlotCalls, 1);
  // The same texts in new shader objects hit the cache.
  ResourceHandle vs3 = MakeShader(ShaderType::Vertex, kFakeVertex, "third vs");
  // A new shader object makes a new pair and so a new program, yet its text equals the first
  // one's. The call count staying at 1 shows that reflections are matched by source text, not by
  // shader object or name.
  ResourceRef second = mGL->Programs().Acquire(static_cast<ShaderGL*>(mGL->ShaderStorageOf(vs3)), fs, "second");
  EXPECT_EQ(gSlotCalls, 1);
  EXPECT_EQ(mGL->Programs().ReflectionCacheHits(), 1u);
  // A reflection GL disagrees with is dropped, and the program keeps GL's tables.
  gReportedTint = ShaderDataType(13);
  // The changed fragment text misses the reflection cache, so the fake is called again and now
  // reports type 13.
  ResourceHandle fs3 = MakeShader(ShaderType::Fragment, std::string(kFragment) + "\n// other text\n", "other fs");
  ke::test::LogCapture log;
  ResourceRef third = mGL->Programs().Acquire(vs, static_cast<ShaderGL*>(mGL->ShaderStorageOf(fs3)), "third");
  // Removed before the ASSERT below can leave the test, so the fake doesn't stay installed for
  // tests that run later.
  SetProgramReflectionSlot(nullptr);
  auto* disagreeing = static_cast<ShaderProgramGL*>(third.GetStorage());
  ASSERT_NE(disagreeing, nullptr);
  EXPECT_FALSE(disagreeing->SourceReflection());
  EXPECT_TRUE(Logged(log, "GL reflects 'u_tint' as type 16"));
  // Dropping the reflection costs the program nothing it needs: u_tint is still listed, taken from
  // GL.
  EXPECT_EQ(disagreeing->Constants().size(), 1u);
}

// Each refusal is searched for by a message of its own, so a line logged by an earlier step can't
// satisfy a later check in the shared capture.
TEST_F(GLBackendTest, ShaderTextIsCheckedBeforeTheDriver)
{
  ke::test::LogCapture log;
  const std::string ok = "void main() { gl_Position = vec4(0.0); }\n";
  EXPECT_TRUE(MakeShader(ShaderType::Vertex, ok).IsValid());
  // The explicit length of 20 keeps the NUL and the text behind it: 14 characters of code, the NUL
  // and 5 more. Built from the bare literal, the string would end at the NUL and be an ordinary
  // shader.
  EXPECT_FALSE(MakeShader(ShaderType::Vertex, std::string("void main() {}\0 junk", 20)).IsValid());
  EXPECT_TRUE(Logged(log, "source holds a NUL byte"));
  // Exactly one byte above the limit. The cast comes before the addition, so the sum is computed
  // as size_t.
  EXPECT_FALSE(MakeShader(ShaderType::Vertex, std::string(size_t(kMaxShaderSourceBytes) + 1, ' ')).IsValid());
  EXPECT_TRUE(Logged(log, "more than the"));
  EXPECT_FALSE(MakeShader(ShaderType::Vertex, "void main() { undeclared = 1; }\n").IsValid());
  EXPECT_TRUE(Logged(log, "refused before the driver"));
  // The text itself is valid for a vertex shader, so the refusal can only come from the stage.
  EXPECT_FALSE(MakeShader(ShaderType::RayGen, ok).IsValid());
  EXPECT_TRUE(Logged(log, "shader type 'RayGen' not supported"));
  EXPECT_FALSE(MakeShader(ShaderType::Vertex, "").IsValid());
  // Stage 0 is parsed as a vertex shader.
  std::string error;
  // The validator takes the source as a list of pieces, here the version line and the body,
  // followed by their count.
  const char* text[] = {"#version 330 core\n", ok.c_str()};
  EXPECT_TRUE(ValidateShader(error, ShaderType::Unknown, text, 2));
  EXPECT_TRUE(Logged(log, "shader type 0 not handled"));
}

// This test makes its own backend instead of using the fixture, because the extra check depends on
// the debug level given at creation.
TEST(GLBackendDebugTest, DesktopShadersAreAlsoCheckedAsESWithDebugOutput)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::GL;
  settings.debugLevel = 1;
  auto backend = CreateBackendGL(settings);
  if (!backend) GTEST_SKIP() << "no GL context available";
  auto* gl = static_cast<BackendGL*>(backend.get());
  // Without debug output on the context the additional ES messages aren't expected, so there is
  // nothing to check.
  if (gl->Options().debugOutputLevel == 0) GTEST_SKIP() << "no debug labels on this context";
  ke::test::LogCapture log;
  // No default float precision: not OpenGL ES, still a desktop shader.
  ShaderDescription d;
  d.stage = ShaderType::Fragment;
  d.source = kFragment;
  ResourceHandle h = gl->CreateShader(d, "desktop only");
  // The ES failures are only logged: the shader still compiles for desktop GL and the handle stays
  // valid.
  EXPECT_TRUE(h.IsValid());
  EXPECT_TRUE(Logged(log, "Failed to validate Fragment shader desktop only for gles lang 300"));
  EXPECT_TRUE(Logged(log, "Failed to validate Fragment shader desktop only for gles lang 320"));
  h.Reset();
}

TEST_F(GLBackendTest, ExtensionFilterIsCaseBlind)
{
  const std::string all = mGL->ListExtensionsContaining(nullptr);
  // The lower-case filter has to find the upper-case GL_ARB_ names. The same result must hold no
  // GL_EXT_ name, which shows that the list really is filtered, whereas the null filter above
  // returns it whole.
  const std::string arb = mGL->ListExtensionsContaining("_arb_");
  EXPECT_NE(all.find("GL_ARB_"), std::string::npos);
  EXPECT_NE(arb.find("GL_ARB_"), std::string::npos);
  EXPECT_EQ(arb.find("GL_EXT_"), std::string::npos);
  EXPECT_EQ(mGL->ListExtensionsContaining("no such extension"), "");
}

// Both one shader and three shaders are refused. The last case has the right number, but both are
// vertex shaders, so it fails when the program is made.
TEST_F(GLBackendTest, PipelineRefusals)
{
  ResourceHandle vs = MakeShader(ShaderType::Vertex, kVertex);
  PipelineDescription p;
  p.shaders = {vs};
  EXPECT_FALSE(mGL->CreatePipeline(p).IsValid());
  p.shaders = {vs, vs, vs};
  EXPECT_FALSE(mGL->CreatePipeline(p).IsValid());
  // Two vertex shaders link nothing.
  ke::test::LogCapture log;
  p.shaders = {vs, vs};
  EXPECT_FALSE(mGL->CreatePipeline(p).IsValid());
  // The capture starts after the two refusals by count, so this message belongs to the pair of
  // vertex shaders.
  EXPECT_TRUE(Logged(log, "Failed to create shader program for pipeline"));
}

// The shader-source set's platform preamble is a piece of every shader the backend compiles.
TEST_F(GLBackendTest, ShadersCarryThePlatformPreamble)
{
  // The set is stored and then adopted before the shader is made, since the preamble becomes part
  // of the text at that moment.
  auto set = std::make_shared<ShaderSourceSet>();
  set->texts[ShaderSourceSet::kPlatformPreamble] = "#define KE_PREAMBLE_SHADE 0.5\n";
  mGL->StorePendingShaderSet(set);
  mGL->AdoptPendingShaderSet();
  // KE_PREAMBLE_SHADE is defined nowhere but in the preamble, so this compiles only if the
  // preamble was placed ahead of the body.
  const ResourceHandle fs =
      MakeShader(ShaderType::Fragment, "out vec4 o;\nvoid main() { o = vec4(KE_PREAMBLE_SHADE); }\n", "preamble");
  ASSERT_TRUE(fs.IsValid());
  const auto* shader = static_cast<ShaderGL*>(mGL->ShaderStorageOf(fs));
  EXPECT_NE(shader->Source().find("#define KE_PREAMBLE_SHADE 0.5\n"), std::string::npos);
}

// The layout is checked as a binding plan and keeps the description's flags word.
TEST_F(GLBackendTest, PipelineLayoutKeepsTheDescriptionWord)
{
  ResourceHandle vs = MakeShader(ShaderType::Vertex, kVertex);
  ResourceHandle fs = MakeShader(ShaderType::Fragment, kFragment);
  PipelineDescription p;
  p.name = "layout word";
  p.shaders = {vs, fs};
  // Bit 40 lies outside the low 32 bits, so a layout that kept the word in a 32-bit field would
  // lose it. The cast is needed because shifting a plain int by 40 is undefined.
  p.flags = kPipelineColorWriteBits | (uint64_t(1) << 40);
  // The vertex shader also reads v_color0, but no stream is described for it. Creation accepts
  // that, and this test draws nothing.
  p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle pipeline = mGL->CreatePipeline(p);
  ASSERT_TRUE(pipeline.IsValid());
  const std::shared_ptr<const PipelineLayout> layout = mGL->GetPipelineLayout(pipeline);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->pipelineWord, p.flags);
  EXPECT_FALSE(layout->constants.empty());
}

// Only a process that hosts the client reflects program sources; elsewhere the tables
// come from GL alone.
TEST_F(GLBackendTest, SourceReflectionOnlyWhenWanted)
{
  // The name is appended to the fragment text as a comment, so the two programs have different
  // sources and can't share a cached reflection. The returned pointer is plain; the pipeline
  // pushed to mHandles keeps its program alive. If no pipeline was made the result is null.
  const auto programOf = [&](const char* tint) {
    ResourceHandle vs = MakeShader(ShaderType::Vertex, kVertex);
    ResourceHandle fs = MakeShader(ShaderType::Fragment, std::string(kFragment) + "// " + tint + "\n");
    PipelineDescription p;
    p.name = tint;
    p.shaders = {vs, fs};
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    ResourceHandle pipeline = mGL->CreatePipeline(p);
    mHandles.push_back(pipeline);
    auto* storage = static_cast<PipelineGL*>(mGL->PipelineStorageOf(pipeline));
    return storage ? storage->Program() : nullptr;
  };
  SetProgramSourceReflectionWanted(false);
  const ShaderProgramGL* server = programOf("server");
  // The switch is process-wide state, so it is turned on again before the ASSERT below could end
  // the test.
  SetProgramSourceReflectionWanted(true);
  const ShaderProgramGL* client = programOf("client");
  ASSERT_TRUE(server && client);
  EXPECT_FALSE(server->SourceReflection());
  EXPECT_TRUE(client->SourceReflection());
}

// Holds the reported texts as strings of their own, so they can be compared after the callback has
// returned.
struct ReportedShaderFailure
{
  std::string name, stage, message;
};
// A global, because a reporter passed as a lambda without captures can reach only static storage.
std::vector<ReportedShaderFailure> gReportedShaderFailures;

// Compile and link failures reach the shader failure list, not only the log.
TEST_F(GLBackendTest, ShaderFailuresAreReported)
{
  gReportedShaderFailures.clear();
  // The previous reporter is kept so that it can be put back at the end.
  const ShaderFailureReporter before = SetShaderFailureReporter(
      [](const char* name, const char* stage, const char* message) {
        gReportedShaderFailures.push_back({name, stage, message});
      });
  ke::test::LogCapture log;
  EXPECT_FALSE(MakeShader(ShaderType::Fragment, "void main() { no_such_value = 1.0; }\n", "broken").IsValid());
  // ASSERT, because the checks below index element 0 of the list.
  ASSERT_EQ(gReportedShaderFailures.size(), 1u);
  EXPECT_EQ(gReportedShaderFailures[0].name, "broken");
  EXPECT_EQ(gReportedShaderFailures[0].stage, "Fragment");
  EXPECT_NE(gReportedShaderFailures[0].message.find("no_such_value"), std::string::npos);

  // Each compiles; the interface types disagree, so the program does not link.
  ResourceHandle vs = MakeShader(ShaderType::Vertex,
                                 "out vec3 vTint;\nvoid main() { vTint = vec3(1.0); gl_Position = vec4(0.0); }\n");
  ResourceHandle fs = MakeShader(ShaderType::Fragment, "in vec4 vTint;\nout vec4 o;\nvoid main() { o = vTint; }\n");
  ASSERT_TRUE(vs.IsValid() && fs.IsValid());
  PipelineDescription p;
  p.shaders = {vs, fs};
  p.name = "mismatched";
  EXPECT_FALSE(mGL->CreatePipeline(p).IsValid());
  // Put back before the last ASSERT, which could leave the test early.
  SetShaderFailureReporter(before);
  // Two entries in all: the two shaders that compiled reported nothing, and the failed link added
  // one.
  ASSERT_EQ(gReportedShaderFailures.size(), 2u);
  // A link failure is reported under the pipeline's name with "Link" as its stage, where a compile
  // failure carries the shader's name and its stage.
  EXPECT_EQ(gReportedShaderFailures[1].name, "mismatched");
  EXPECT_EQ(gReportedShaderFailures[1].stage, "Link");
}

}  // namespace
}  // namespace ke::render::test

namespace ke::render::test {
namespace {

const char* kFullscreenVertex = "in vec3 v_position0;\nvoid main() { gl_Position = vec4(v_position0, 1.0); }\n";
// Three active uniforms: one sampler and two constants. EffectParams describes the same three and
// adds one that isn't here.
const char* kFullscreenFragment = R"(
uniform sampler2D u_source;
uniform vec4 u_scale;
uniform int u_mode;
out vec4 outColor;
void main() { outColor = texture(u_source, vec2(0.5)) * u_scale + float(u_mode); }
)";

// A valid parameter block for kFullscreenFragment, which the tests alter one step at a time.
// u_scale fills main words 0 to 3 and u_gone word 4, so mainWords is 5. u_mode has kind 1 and is
// counted apart, as the only small word.
SampledPipelineParams EffectParams()
{
  SampledPipelineParams p;
  p.samplerCount = 1;
  strcpy(p.samplers[0].name, "u_source");
  p.uniformCount = 3;
  strcpy(p.uniforms[0].name, "u_scale");
  p.uniforms[0].wordCount = 4;
  strcpy(p.uniforms[1].name, "u_mode");
  p.uniforms[1].kind = 1, p.uniforms[1].wordCount = 1;
  strcpy(p.uniforms[2].name, "u_gone"); // optional: the program has no such uniform
  p.uniforms[2].wordCount = 1, p.uniforms[2].wordOffset = 4, p.uniforms[2].optional = 1;
  p.mainWords = 5, p.smallWords = 1;
  return p;
}

TEST(SampledPipelineChecks, ParameterBlocks)
{
  EXPECT_TRUE(CheckSampledUniformList(EffectParams()));
  EXPECT_TRUE(CheckSampledSamplerList(EffectParams()));
  // Change is a plain function pointer, which a lambda without captures converts to. The two flags
  // are the answers expected from the uniform check and the sampler check.
  struct Case
  {
    const char* what;
    void (*change)(SampledPipelineParams&);
    bool uniformsOk, samplersOk;
  };
  // Each entry alters one thing in the valid block. With mainWords 6, word 5 belongs to no
  // uniform; with u_gone at offset 3 it collides with the last word of u_scale. Filling all 32
  // bytes of a name leaves no room for its terminator. A name used by both a uniform and a sampler
  // fails both checks, while having no sampler at all is allowed.
  const Case cases[] = {
      {"uncovered word", [](SampledPipelineParams& p) { p.mainWords = 6; }, false, true},
      {"overlap", [](SampledPipelineParams& p) { p.uniforms[2].wordOffset = 3; }, false, true},
      {"matrix of 4 words", [](SampledPipelineParams& p) { p.uniforms[0].kind = 2; }, false, true},
      {"uniform named like the sampler", [](SampledPipelineParams& p) { strcpy(p.uniforms[1].name, "u_source"); },
       false, false},
      {"unterminated name", [](SampledPipelineParams& p) { memset(p.uniforms[1].name, 'a', 32); }, false, true},
      {"array of a 2D sampler", [](SampledPipelineParams& p) { p.samplers[0].arrayCount = 2; }, true, false},
      {"comparison without a shadow type", [](SampledPipelineParams& p) { p.samplers[0].params.compareEnable = 1; },
       true, false},
      {"anisotropy", [](SampledPipelineParams& p) { p.samplers[0].params.maxAnisotropy = 4; }, true, false},
      {"no input sampler", [](SampledPipelineParams& p) { p.samplerCount = 0; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh block for each case, so one change can't carry over into the next.
    SampledPipelineParams p = EffectParams();
    c.change(p);
    EXPECT_EQ(CheckSampledUniformList(p), c.uniformsOk);
    EXPECT_EQ(CheckSampledSamplerList(p), c.samplersOk);
  }
}

TEST_F(GLBackendTest, SampledPipelineMatchesTheProgram)
{
  PipelineDescription d;
  d.shaders = {MakeShader(ShaderType::Vertex, kFullscreenVertex), MakeShader(ShaderType::Fragment, kFullscreenFragment)};
  d.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
  ResourceHandle handle = mGL->CreatePipeline(d);
  auto* pipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(handle));
  ASSERT_NE(pipeline, nullptr);
  auto layout = draw_bridge::PrepareSampledPipelineGL(*mGL, *pipeline, EffectParams());
  ASSERT_NE(layout, nullptr);
  // u_scale and u_mode only: u_gone is optional and absent from the program, so it gets no entry
  // and causes no failure.
  ASSERT_EQ(layout->constants.size(), 2u);
  for (const SampledPipelineConstant& c : layout->constants) {
    // Both are plain uniforms outside any uniform block, which the layout marks with -1.
    EXPECT_EQ(c.blockBinding, -1);
    // Sizes follow from the word counts: 4 words are 16 bytes for u_scale, and 1 word is 4 bytes
    // for u_mode.
    EXPECT_EQ(c.byteSize, c.name == "u_scale" ? 16u : 4u);
  }
  // The parameters describe one sampler, so the first slot is filled and the second stays empty.
  EXPECT_TRUE(layout->samplers[0].IsValid());
  EXPECT_NE(layout->samplerStorages[0], nullptr);
  EXPECT_FALSE(layout->samplers[1].IsValid());

  ke::test::LogCapture log;
  SampledPipelineParams wrongKind = EffectParams();
  // Giving u_scale kind 1 moves it to the small words, so the offsets are laid out anew: u_mode
  // takes small word 0, u_scale words 1 to 4, and u_gone main word 0. The block stays consistent
  // in itself, and the refusal comes from comparing it with the program's vec4.
  wrongKind.uniforms[0].kind = 1, wrongKind.uniforms[0].wordOffset = 1, wrongKind.uniforms[1].wordOffset = 0;
  wrongKind.uniforms[0].wordCount = 4, wrongKind.smallWords = 5, wrongKind.mainWords = 1;
  wrongKind.uniforms[2].wordOffset = 0;
  EXPECT_EQ(draw_bridge::PrepareSampledPipelineGL(*mGL, *pipeline, wrongKind), nullptr);
  EXPECT_TRUE(Logged(log, "unexpected constant 'u_scale' (type 16, array 1)"));
  SampledPipelineParams fewer = EffectParams();
  // With one uniform left, the main words shrink to the 4 of u_scale. One sampler and one uniform
  // make the expected count 2, with the same lower and upper bound as nothing is optional, while
  // the program reflects 3.
  fewer.uniformCount = 1, fewer.smallWords = 0, fewer.mainWords = 4;
  EXPECT_EQ(draw_bridge::PrepareSampledPipelineGL(*mGL, *pipeline, fewer), nullptr);
  EXPECT_TRUE(Logged(log, "expected 2..2 constants, reflected 3, blocks 0"));
  SampledPipelineParams cube = EffectParams();
  // The sampler type no longer fits the sampler2D in the shader, so no layout is made.
  cube.samplers[0].type = 3;
  EXPECT_EQ(draw_bridge::PrepareSampledPipelineGL(*mGL, *pipeline, cube), nullptr);
  // The layout is moved into the pipeline, so the checks on the local pointer have to come before
  // this line.
  pipeline->SetSampledLayout(std::move(layout));
  EXPECT_NE(pipeline->SampledLayout(), nullptr);
}

}  // namespace
}  // namespace ke::render::test
