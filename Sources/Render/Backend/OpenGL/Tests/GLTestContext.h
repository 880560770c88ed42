#pragma once
// A headless GL context for one test: EGL surfaceless with our own default framebuffer.
// Tests skip with a message when the machine has no GL at all.
#include "Render/Backend/OpenGL/Init.h"

#include <gtest/gtest.h>

namespace ke::render::test {

class GLContextTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!InitLinuxGL(mContext, 64, 64, true, true, false, VSyncMode::Default))
      GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
  }
  void TearDown() override { ShutdownLinuxGL(mContext); }

  LinuxGLContext mContext;
};

}  // namespace ke::render::test
