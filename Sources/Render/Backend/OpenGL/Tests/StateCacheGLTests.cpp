// The state cache against a live context. A skipped call is seen by changing GL behind the
// cache's back first: when the cache skips, GL keeps the value set behind its back.
#define GL_GLEXT_PROTOTYPES 1
#include "GLTestContext.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/StateCacheGL.h"

#include <vector>

namespace ke::render {
namespace {

// GL leaves the variable untouched when a query fails, so a result of -1 tells a failed query from
// a real 0.
GLint Get(GLenum e)
{
  GLint v = -1;
  glGetIntegerv(e, &v);
  return v;
}

// Gives each test a freshly initialised cache whose limits come from the live context, and checks
// for GL errors before and after the test body. Tests read GL directly through Get, never through
// the cache, when they want to know what was really issued.
class StateCacheGLTest : public test::GLContextTest
{
protected:
  void SetUp() override
  {
    test::GLContextTest::SetUp();
    // The base class may have skipped the test, in which case no GL call may follow. TearDown
    // makes the same check.
    if (IsSkipped()) return;
    // A core profile refuses attribute pointers without a bound vertex array, so one stays bound
    // for the whole test.
    glGenVertexArrays(1, &mVao);
    glBindVertexArray(mVao);
    mLimits.textureUnits = uint32_t(Get(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS));
    mLimits.uniformBufferBindings = uint32_t(Get(GL_MAX_UNIFORM_BUFFER_BINDINGS));
    mLimits.vertexAttribs = uint32_t(Get(GL_MAX_VERTEX_ATTRIBS));
    GLint major = Get(GL_MAJOR_VERSION), minor = Get(GL_MINOR_VERSION);
    // Version 4.3 becomes 43 and 3.3 becomes 33. Storage buffers and fixed-index restart both
    // entered core GL in 4.3, so one flag decides both.
    const bool gl43 = major * 10 + minor >= 43;
    mLimits.storageBufferTarget = gl43;
    // The query itself is an error on older contexts and would trip the assertion at the end of
    // SetUp, hence the zero without asking.
    mLimits.storageBufferBindings = gl43 ? uint32_t(Get(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS)) : 0;
    mLimits.primitiveRestartFixedIndex = gl43;
    mCache.SetCounters(&mCounters);
    mCache.Initialize(mLimits);
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }
  void TearDown() override
  {
    if (!IsSkipped()) {
      // Catches an error raised anywhere in the test body, so a test need not check after each
      // call.
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
      glBindVertexArray(0);
      glDeleteVertexArrays(1, &mVao);
    }
    test::GLContextTest::TearDown();
  }

  GLuint Program()
  {
    const char* vs = "#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char* fs = "#version 330 core\nout vec4 c; void main() { c = vec4(1.0); }\n";
    GLuint p = glCreateProgram();
    for (auto [type, src] : {std::pair{GLenum(GL_VERTEX_SHADER), vs}, std::pair{GLenum(GL_FRAGMENT_SHADER), fs}}) {
      GLuint s = glCreateShader(type);
      glShaderSource(s, 1, &src, nullptr);
      glCompileShader(s);
      glAttachShader(p, s);
      // The shader is only marked for deletion while it is attached. It goes away together with
      // the program.
      glDeleteShader(s);
    }
    glLinkProgram(p);
    return p;
  }

  GLuint mVao = 0;
  StateCacheGLLimits mLimits;
  // Declared before the cache, which is given its address, so that it is destroyed after the
  // cache.
  StateCacheGLCounters mCounters;
  StateCacheGL mCache;
};

// The first call counts 1 and its repeat is skipped. With the cache disabled both repeats are
// issued, which makes 3. Forgetting the program must also unbind it, because GL keeps a deleted
// program alive while it is current.
TEST_F(StateCacheGLTest, EqualProgramsSkipOnlyWhileEnabled)
{
  GLuint p = Program();
  mCache.UseProgram(p);
  mCache.UseProgram(p);
  EXPECT_EQ(mCounters.pipelineSwitches, 1u);
  mCache.SetEnabled(false);
  mCache.UseProgram(p);
  mCache.UseProgram(p);
  EXPECT_EQ(mCounters.pipelineSwitches, 3u);
  mCache.ForgetProgram(p);
  EXPECT_EQ(Get(GL_CURRENT_PROGRAM), 0);
  EXPECT_EQ(mCache.Program(), 0u);
  glDeleteProgram(p);
}

// The return value lets a caller restore the earlier state. It has to stay right with skipping
// disabled too: the third call returns false because the second one turned the test off.
TEST_F(StateCacheGLTest, ScissorReturnsTheStateBeforeTheCall)
{
  EXPECT_FALSE(mCache.SetScissorTest(true));
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  EXPECT_TRUE(mCache.SetScissorTest(false));
  mCache.SetEnabled(false);
  EXPECT_FALSE(mCache.SetScissorTest(false));
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
}

TEST_F(StateCacheGLTest, IndexedBindingAlsoHoldsTheGenericBinding)
{
  GLuint b[2];
  glGenBuffers(2, b);
  glBindBuffer(GL_UNIFORM_BUFFER, b[0]);
  // The buffer needs real storage, since the range bound below covers bytes 0 to 255.
  glBufferData(GL_UNIFORM_BUFFER, 256, nullptr, GL_STATIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  // Target 0 is the uniform buffer target and 1 the binding index. In GL this one call sets both
  // the indexed and the generic binding, so the cache has to note both.
  mCache.BindBufferRange(0, 1, b[0], 0, 256);
  EXPECT_EQ(Get(GL_UNIFORM_BUFFER_BINDING), GLint(b[0]));
  glBindBuffer(GL_UNIFORM_BUFFER, b[1]);  // behind the cache's back
  // GL now holds b[1] while the shadow says b[0]. If the cache had missed the generic half of the
  // range call, it would bind b[0] again and the check would fail.
  mCache.BindBuffer(0, b[0]);
  EXPECT_EQ(Get(GL_UNIFORM_BUFFER_BINDING), GLint(b[1])) << "the generic binding should have been skipped";

  // Forgetting the buffer unbinds the range and the generic binding.
  mCache.ForgetBuffer(b[0]);
  GLint bound = -1;
  // Asks for index 1, where the range was bound. The plain query would show only the generic
  // binding.
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 1, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(mCache.BoundBuffer(0), 0u);
  glDeleteBuffers(2, b);
}

TEST_F(StateCacheGLTest, FramebufferHalvesAreComparedByMask)
{
  GLuint fb = 0, other = 0;
  glGenFramebuffers(1, &fb);
  glGenFramebuffers(1, &other);
  // Each half is bound by its own call, yet the later bind of both must be recognised as already
  // done.
  mCache.BindFramebuffer(kGLDrawFramebufferMask, fb);
  mCache.BindFramebuffer(kGLReadFramebufferMask, fb);
  EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), GLint(fb));
  EXPECT_EQ(Get(GL_READ_FRAMEBUFFER_BINDING), GLint(fb));
  glBindFramebuffer(GL_FRAMEBUFFER, other);  // behind the cache's back
  mCache.BindFramebuffer(kGLBothFramebuffersMask, fb);
  EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), GLint(other)) << "both halves already held fb";
  // Puts GL back in step with the shadow before the test goes on.
  glBindFramebuffer(GL_FRAMEBUFFER, fb);

  // Forgetting a framebuffer bound only for reading clears both halves.
  mCache.BindFramebuffer(kGLDrawFramebufferMask, 0);
  mCache.ForgetFramebuffer(fb);
  // Both halves live in one value, so zero means that neither holds a framebuffer.
  EXPECT_EQ(mCache.Framebuffers(), 0u);
  EXPECT_EQ(Get(GL_READ_FRAMEBUFFER_BINDING), 0);

  // A mask that is not whole halves is refused without a GL call.
  ke::test::LogCapture log;
  // This mask covers only some bits of a half. The binding stays at 0 and exactly one line is
  // logged.
  mCache.BindFramebuffer(0x0000FFFFull, fb);
  EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), 0);
  EXPECT_EQ(log.Lines().size(), 1u);
  glDeleteFramebuffers(1, &fb);
  glDeleteFramebuffers(1, &other);
}

TEST_F(StateCacheGLTest, ApplyAllResetsTheFramebufferShadow)
{
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  mCache.BindFramebuffer(kGLBothFramebuffersMask, fb);
  // ApplyAll binds framebuffer 0 to both halves instead of restoring fb. The shadow must follow,
  // or the next bind of fb would look redundant and be dropped.
  mCache.ApplyAll();
  EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), 0);
  EXPECT_EQ(Get(GL_READ_FRAMEBUFFER_BINDING), 0);
  EXPECT_EQ(mCache.Framebuffers(), 0u);
  mCache.BindFramebuffer(kGLBothFramebuffersMask, fb);
  EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), GLint(fb)) << "a stale shadow would skip this bind";
  mCache.ForgetFramebuffer(fb);
  glDeleteFramebuffers(1, &fb);
}

TEST_F(StateCacheGLTest, ApplyAllReissuesIntegerAttributesWithTheirBuffer)
{
  GLuint b[2];
  glGenBuffers(2, b);
  mCache.BindBuffer(3, b[0]);
  VertexAttribPointerGL r;
  // Two unsigned shorts make the stride of 4, and the pointer is a byte offset of 8 into the
  // buffer.
  r.buffer = b[0], r.count = 2, r.type = GL_UNSIGNED_SHORT, r.normalized = 0, r.stride = 4, r.pointer = 8;
  mCache.SetVertexAttribIPointer(1, r);
  // The array buffer target now differs from the buffer the attribute was set with. GL takes an
  // attribute's buffer from the current array binding, so ApplyAll must bind b[0] for the pointer
  // call and return to b[1] afterwards.
  mCache.BindBuffer(3, b[1]);
  // Scramble GL's attribute state, then re-apply.
  glBindBuffer(GL_ARRAY_BUFFER, b[1]);
  // Changes type, count, stride and buffer, and makes the attribute a float one, so each value
  // read below can only come from ApplyAll.
  glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
  mCache.ApplyAll();
  GLint integer = 0, buffer = 0, type = 0;
  // Set only by the integer form of the pointer call. Going through the float form would leave 0
  // here even with the right type.
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_INTEGER, &integer);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_TYPE, &type);
  EXPECT_EQ(integer, 1);
  EXPECT_EQ(buffer, GLint(b[0]));
  EXPECT_EQ(type, GLint(GL_UNSIGNED_SHORT));
  EXPECT_EQ(Get(GL_ARRAY_BUFFER_BINDING), GLint(b[1]));

  // Deleting the buffer clears the record's buffer, no call.
  mCache.ForgetBuffer(b[0]);
  EXPECT_EQ(mCache.AttribPointer(1)->buffer, 0u);
  mCache.ForgetBuffer(b[1]);
  EXPECT_EQ(Get(GL_ARRAY_BUFFER_BINDING), 0);
  glDeleteBuffers(2, b);
}

TEST_F(StateCacheGLTest, AttributeArraysEnabledTogetherSkipOnlyUnchangedOnes)
{
  auto enabled = [](GLuint i) {
    GLint on = -1;
    glGetVertexAttribiv(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &on);
    return on;
  };
  const uint32_t n = mLimits.vertexAttribs;
  ASSERT_GE(n, 4u);
  // One byte per attribute up to the context's limit. The test looks at the first four only.
  std::vector<uint8_t> wanted(n, 0);
  wanted[0] = 1, wanted[2] = 7; // any non-zero byte enables
  mCache.SetVertexAttribArraysEnabled(wanted.data(), n);
  EXPECT_EQ(enabled(0), 1);
  EXPECT_EQ(enabled(1), 0);
  EXPECT_EQ(enabled(2), 1);

  // Behind the cache's back: 0 off, 1 on. Attribute 0 keeps its wanted value, so it is
  // skipped; attribute 1 is turned on by the cache and 3 stays as the shadow had it.
  glDisableVertexAttribArray(0);
  glEnableVertexAttribArray(3);
  // Attribute 0 stays at 1 and attribute 3 at 0, while 1 and 2 change, so only those two may reach
  // GL.
  wanted[1] = 1, wanted[2] = 0;
  mCache.SetVertexAttribArraysEnabled(wanted.data(), n);
  EXPECT_EQ(enabled(0), 0) << "an unchanged attribute was issued again";
  EXPECT_EQ(enabled(1), 1);
  EXPECT_EQ(enabled(2), 0);
  EXPECT_EQ(enabled(3), 1) << "an unchanged attribute was issued again";

  // Disabled, every attribute in the range is issued; past the limit nothing is read.
  mCache.SetEnabled(false);
  // Makes the array one longer than the limit. Enabling attribute n would be a GL error, which
  // TearDown would report.
  wanted.push_back(1);
  mCache.SetVertexAttribArraysEnabled(wanted.data(), n + 1);
  mCache.SetEnabled(true);
  // The full issue repairs what was changed behind the cache: 0 is on again and 3 is off again.
  // Shadow and GL agree from here on.
  EXPECT_EQ(enabled(0), 1);
  EXPECT_EQ(enabled(3), 0);
  wanted.assign(n, 0);
  mCache.SetVertexAttribArraysEnabled(wanted.data(), n);
  for (GLuint i = 0; i < 4; ++i) EXPECT_EQ(enabled(i), 0) << i;
}

// Of the three values the first is the factor and the third the units, so {2, 5, 1} reads back as
// 2 and 1.
TEST_F(StateCacheGLTest, DepthBiasUsesFirstAndThirdValues)
{
  PipelineFixedStateGL s;
  s.depthBias = {2.0f, 5.0f, 1.0f};
  mCache.ApplyPipelineState(s);
  GLfloat factor = 0, units = 0;
  glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
  glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
  EXPECT_EQ(factor, 2.0f);
  EXPECT_EQ(units, 1.0f);
  glPolygonOffset(7.0f, 7.0f);  // behind the cache's back
  // Had the cache compared all three values, this change would issue the offset again and the
  // factor would return to 2 instead of staying at 7.
  s.depthBias[1] = 9.0f;
  mCache.ApplyPipelineState(s);
  glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
  EXPECT_EQ(factor, 7.0f) << "a change of the middle value alone makes no call";
}

// Sets values that mostly differ from GL's defaults, so a state that was never sent is seen. The
// back face's stencil values are read through the GL_STENCIL_BACK queries, as the plain ones
// report the front face.
TEST_F(StateCacheGLTest, PipelineStateReachesGL)
{
  PipelineFixedStateGL s;
  s.cullMode = CullMode::Back;
  s.frontFace = GfxFrontFaceWinding::Clockwise;
  s.blendEnable = true;
  s.srcColorBlendFactor = BlendFactor::One;
  s.colorBlendOp = BlendOp::Max;
  s.stencilTestEnable = true;
  s.backBufferStencilParams.compareOp = CompareFunc::Equal;
  s.backBufferStencilParams.reference = 3;
  s.backBufferStencilParams.compareMask = 0xFF;
  s.backBufferStencilParams.writeMask = 0x0F;
  s.depthTestEnable = true;
  s.depthWriteEnable = false;
  s.depthCompareOp = CompareFunc::Gequal;
  s.colorWriteMask = {1, 0, 1, 0};
  s.primitiveRestart = true;
  // The stencil reference reads back clamped to the bound target's stencil bits.
  mCache.BindFramebuffer(kGLBothFramebuffersMask, mContext.defaultFramebuffer);
  mCache.ApplyPipelineState(s);
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  EXPECT_EQ(Get(GL_CULL_FACE_MODE), GLint(GL_BACK));
  EXPECT_EQ(Get(GL_FRONT_FACE), GLint(GL_CW));
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_EQ(Get(GL_BLEND_SRC_RGB), GLint(GL_ONE));
  EXPECT_EQ(Get(GL_BLEND_EQUATION_RGB), GLint(GL_MAX));
  EXPECT_EQ(Get(GL_STENCIL_BACK_FUNC), GLint(GL_EQUAL));
  EXPECT_EQ(Get(GL_STENCIL_BACK_REF), 3);
  EXPECT_EQ(Get(GL_STENCIL_BACK_WRITEMASK), 0x0F);
  EXPECT_EQ(Get(GL_DEPTH_FUNC), GLint(GL_GEQUAL));
  GLboolean depthMask = GL_TRUE, colour[4] = {};
  glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
  glGetBooleanv(GL_COLOR_WRITEMASK, colour);
  EXPECT_FALSE(depthMask);
  EXPECT_TRUE(colour[0] && !colour[1] && colour[2] && !colour[3]);
  // Fixed-index restart only where the context has it.
  EXPECT_EQ(bool(glIsEnabled(GL_PRIMITIVE_RESTART_FIXED_INDEX)), mLimits.primitiveRestartFixedIndex);
}

TEST_F(StateCacheGLTest, TexturesSamplersAndTheActiveUnit)
{
  GLuint t = 0, sampler = 0;
  glGenTextures(1, &t);
  glGenSamplers(1, &sampler);
  // Unit 3, target 2, which is the 2D target as the query below shows. The repeat is skipped, so
  // the counter stays at 1.
  mCache.BindTextureOnUnit(3, 2, t);
  mCache.BindTextureOnUnit(3, 2, t);
  EXPECT_EQ(mCounters.textureBindings, 1u);
  EXPECT_EQ(Get(GL_ACTIVE_TEXTURE), GLint(GL_TEXTURE3));
  glActiveTexture(GL_TEXTURE5);  // behind the cache's back
  // Although no unit holds this name, the call must leave GL on the unit the shadow records, which
  // is 3 and not the 5 set directly.
  mCache.ForgetTexture(2, 12345);  // held by no unit
  EXPECT_EQ(Get(GL_ACTIVE_TEXTURE), GLint(GL_TEXTURE3));
  mCache.ForgetTexture(2, t);
  // The binding query answers for the active unit only, so unit 3 is selected before reading it.
  glActiveTexture(GL_TEXTURE3);
  EXPECT_EQ(Get(GL_TEXTURE_BINDING_2D), 0);
  glActiveTexture(GL_TEXTURE0);

  mCache.BindSampler(2, sampler);
  mCache.BindSampler(2, sampler);
  EXPECT_EQ(mCounters.samplerBindings, 1u);
  mCache.ForgetSampler(sampler);
  // The name is the same as before, but forgetting it cleared the shadow, so this bind must be
  // issued and counted.
  mCache.BindSampler(2, sampler);
  EXPECT_EQ(mCounters.samplerBindings, 2u);
  mCache.BindSampler(2, 0);
  glDeleteSamplers(1, &sampler);
  glDeleteTextures(1, &t);
}

TEST_F(StateCacheGLTest, StorageTargetOnlyWhereTheContextHasIt)
{
  // A separate cache with storage buffers switched off in its limits tests the refusal on any
  // context, even one that has them.
  StateCacheGL cache;
  StateCacheGLLimits limits = mLimits;
  limits.storageBufferTarget = false;
  limits.storageBufferBindings = 0;
  cache.Initialize(limits);
  ke::test::LogCapture log;
  // Buffer 7 was never generated. Both calls must stop at the limits and log one line each, before
  // GL sees the name.
  cache.BindBuffer(1, 7);
  cache.BindBufferRange(1, 0, 7, 0, 4);
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Apart from the unknown buffer target 7, each index is exactly one past the last valid one, which
// catches a comparison that is off by one. Seven calls must give seven log lines, and the error
// check shows that none of them reached GL with a bad index.
TEST_F(StateCacheGLTest, OutOfRangeIndicesAreRefused)
{
  ke::test::LogCapture log;
  mCache.BindBuffer(7, 1);
  mCache.BindTextureOnUnit(mLimits.textureUnits, 2, 1);
  mCache.BindSampler(mLimits.textureUnits, 1);
  mCache.BindBufferRange(0, mLimits.uniformBufferBindings, 1, 0, 4);
  mCache.SetVertexAttribArrayEnabled(mLimits.vertexAttribs, true);
  mCache.SetVertexAttribDivisor(mLimits.vertexAttribs, 1);
  mCache.SetVertexAttribPointer(mLimits.vertexAttribs, VertexAttribPointerGL{});
  EXPECT_EQ(log.Lines().size(), 7u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
}  // namespace ke::render
