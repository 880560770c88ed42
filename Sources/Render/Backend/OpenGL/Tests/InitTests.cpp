// Context creation and entry-point loading: the gating that keeps missing functions null.
#include "GLTestContext.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ke::render {
namespace {

TEST(GLInitRules, SwapIntervalsDepthBitsAndFlags)
{
  EXPECT_EQ(SwapIntervalForVSync(VSyncMode::Disabled), 0);
  EXPECT_EQ(SwapIntervalForVSync(VSyncMode::Adaptive), -1);
  EXPECT_EQ(SwapIntervalForVSync(VSyncMode::Enabled), 1);
  EXPECT_EQ(SwapIntervalForVSync(VSyncMode::Default), 1);
  // A value outside the enumerators gets the same interval as Default.
  EXPECT_EQ(SwapIntervalForVSync(VSyncMode(17)), 1);

  struct Case { bool depth, stencil; int depthBits, stencilBits; };
  // Depth alone gets 32 bits. Asking for stencil too lowers depth to 24, which leaves 8 for
  // stencil in a packed 32-bit format.
  for (Case c : {Case{false, false, 0, 0}, Case{true, false, 32, 0}, Case{true, true, 24, 8}}) {
    GLDepthStencilBits b = DepthStencilBitsFor(c.depth, c.stencil);
    EXPECT_EQ(b.depth, c.depthBits);
    EXPECT_EQ(b.stencil, c.stencilBits);
  }
  EXPECT_EQ(GLContextFlagsFor(true), 3);
  EXPECT_EQ(GLContextFlagsFor(false), 2);
}

// A fake lookup that resolves every name (as Linux drivers do) except the listed ones.
std::vector<std::string> gLookedUp;
// Both lists are globals because the lookup is a plain function pointer and cannot capture state.
// They outlive a test, so each test clears or sets what it depends on before loading.
std::vector<std::string> gRefused;
void* FakeLookup(const char* name)
{
  gLookedUp.emplace_back(name);
  if (std::find(gRefused.begin(), gRefused.end(), name) != gRefused.end()) return nullptr;
  return reinterpret_cast<void*>(&FakeLookup);
}

TEST(GLEntryPointLoading, GL33CoreLeavesNewerEntryPointsNull)
{
  // LoadExtsWith writes to the global table, so the real entries are saved here and put back at
  // the end. Otherwise later tests would call FakeLookup in place of GL.
  GLEntryPointTable saved = GLEntryPoints;
  ke::test::LogCapture log;
  GLContextFeatures f;
  f.major = 3, f.minor = 3;
  gLookedUp.clear(), gRefused.clear();
  LoadExtsWith(&FakeLookup, f);
  EXPECT_NE(GLEntryPoints.glGenBuffers, nullptr);
  EXPECT_NE(GLEntryPoints.glVertexAttribDivisor, nullptr);
  EXPECT_NE(GLEntryPoints.glBindSampler, nullptr);
  EXPECT_EQ(GLEntryPoints.glBufferStorage, nullptr);
  EXPECT_EQ(GLEntryPoints.glTexStorage3D, nullptr);
  EXPECT_EQ(GLEntryPoints.glDrawElementsIndirect, nullptr);
  EXPECT_EQ(GLEntryPoints.glUniform1dv, nullptr);
  EXPECT_EQ(GLEntryPoints.glPushDebugGroup, nullptr);
  EXPECT_EQ(GLEntryPoints.glFramebufferTextureMultiviewOVR, nullptr);
  // Gated-off names are never asked for.
  EXPECT_EQ(std::count(gLookedUp.begin(), gLookedUp.end(), "glBufferStorage"), 0);
  // The eleven reported entry points are all absent on 3.3 without extensions.
  size_t reported = 0;
  // The comparison yields a bool, so each matching message adds one to the count.
  for (const std::string& t : log.Texts()) reported += t.starts_with("Failed to load function ");
  EXPECT_EQ(reported, 11u);

  // An extension brings its entry points in; a name found under EXT stops the search.
  f.extensions = {"GL_KHR_debug", "GL_ARB_buffer_storage"};
  // With the plain and ARB names refused, the search has to go on to EXT. That one resolves, so
  // EXT is asked for once and AMD not at all.
  gRefused = {"glBufferStorage", "glBufferStorageARB"};
  gLookedUp.clear();
  LoadExtsWith(&FakeLookup, f);
  EXPECT_NE(GLEntryPoints.glPushDebugGroup, nullptr);
  EXPECT_NE(GLEntryPoints.glBufferStorage, nullptr);
  EXPECT_EQ(std::count(gLookedUp.begin(), gLookedUp.end(), "glBufferStorageEXT"), 1);
  EXPECT_EQ(std::count(gLookedUp.begin(), gLookedUp.end(), "glBufferStorageAMD"), 0);
  GLEntryPoints = saved;
}

TEST(GLEntryPointLoading, EsContextGetsNothingByDesktopVersion)
{
  GLEntryPointTable saved = GLEntryPoints;
  GLContextFeatures f;
  // 4.6 would be enough for both entry points on a desktop context, so the es flag alone must keep
  // them null.
  f.major = 4, f.minor = 6, f.es = true;
  // The previous test leaves names in gRefused. Without this clear, a null glBufferStorage could
  // come from the refusal and not from the gating.
  gRefused.clear();
  LoadExtsWith(&FakeLookup, f);
  EXPECT_EQ(GLEntryPoints.glBufferStorage, nullptr);
  EXPECT_EQ(GLEntryPoints.glTexStorage3D, nullptr);
  GLEntryPoints = saved;
}

using GLContextLive = test::GLContextTest;

TEST_F(GLContextLive, CoreContextWithOwnDefaultFramebuffer)
{
  GLContextFeatures f = QueryGLContextFeatures();
  // Major and minor are folded into one number, so 3.3 becomes 33 and 4.6 becomes 46.
  EXPECT_GE(f.major * 10 + f.minor, 33);
  EXPECT_FALSE(f.es);
  EXPECT_FALSE(f.extensions.empty());
  ASSERT_NE(GLEntryPoints.glBindFramebuffer, nullptr);
  // The default framebuffer is an object of its own here, with a nonzero name, so drawing to it
  // needs an explicit bind; binding 0 would not reach it.
  EXPECT_NE(mContext.defaultFramebuffer, 0u);
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
  // What the version does not provide is null, unless an extension brings it.
  if (!f.AtLeast(4, 4) && !f.Has("GL_ARB_buffer_storage")) {
    EXPECT_EQ(GLEntryPoints.glBufferStorage, nullptr);
  }
  GLEntryPoints.glBindFramebuffer(GL_FRAMEBUFFER, mContext.defaultFramebuffer);
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  unsigned char px[4] = {};
  glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  // 0.25 * 255 = 63.75 and 0.75 * 255 = 191.25, so 64 and 191 are expected, with one step allowed
  // for rounding.
  EXPECT_NEAR(px[0], 64, 1);
  EXPECT_NEAR(px[2], 191, 1);
  GLEntryPoints.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // Headless there is no surface to pace.
  EXPECT_FALSE(SetGLSwapInterval(mContext, VSyncMode::Enabled));
}

TEST(GLContextRefusal, ZeroSizeIsRefusedAndHoldsNothing)
{
  LinuxGLContext ctx;
  EXPECT_FALSE(InitLinuxGL(ctx, 0, 64, true, false, false, VSyncMode::Default));
  EXPECT_EQ(ctx.context, nullptr);
  // Shutdown has to accept a context whose creation failed. GLContextTest relies on the same
  // thing, since its TearDown runs after a skipped SetUp.
  ShutdownLinuxGL(ctx);
}

}  // namespace
}  // namespace ke::render
