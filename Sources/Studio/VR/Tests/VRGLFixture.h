#pragma once
// A GL backend on a headless context installed as the devices' backend, with a drawable
// size for their window mirror. Skips when there is no GL.
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Studio/VR/VR.h"

#include <gtest/gtest.h>

#include <memory>

namespace ke::studio::vrtest {

class VRGLTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    render::RenderDeviceSettings s;
    s.deviceKind = render::BackendType::GL;
    mBackend = render::CreateBackendGL(s);
    if (!mBackend) GTEST_SKIP() << "no GL context available";
    SetVRRenderBackend(mBackend.get());
    MainWindowDrawableSize = {80, 60};
  }
  void TearDown() override
  {
    SetVRRenderBackend(nullptr);
    MainWindowDrawableSize = {};
  }

  render::RenderTargetBase* TargetOf(uint64_t native)
  {
    render::ResourceRef ref = mBackend->RefFromNativeRenderTarget(native);
    return static_cast<render::RenderTargetBase*>(ref.GetStorage());
  }
  // The first pixel of a target's colour attachment, RGBA8.
  uint32_t ColourAt(render::RenderTargetBase* target, uint32_t x = 0, uint32_t y = 0)
  {
    uint32_t pixel = 0;
    render::TextureBase* t = target ? target->AttachmentTexture(8) : nullptr;
    if (!t || !mBackend->ReadTexture(t, {x, x + 1, y, y + 1, 0, 1}, 0, 1, PixelFormat::RGBA8888, &pixel, 4)) return 0;
    return pixel;
  }

  std::unique_ptr<render::BackendBase> mBackend;
};

} // namespace ke::studio::vrtest
