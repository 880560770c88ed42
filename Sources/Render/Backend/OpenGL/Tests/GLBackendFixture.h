/*
 * Derived tests work through raw storage pointers, while the handles behind them collect in
 * mHandles, so what a helper returns stays usable until the end of the test. SetUp creates the
 * backend, the Make helpers fill mHandles, and ReadRGBA8 with Pixel turns a texture into values to
 * compare. TearDown then releases the handles, destroys the backend and fails the test if a GL
 * error is pending or the log says a resource was not removed. A derived fixture that keeps
 * handles of its own has to drop them before calling this TearDown.
 */
#pragma once
// A GL backend on a headless context for the transfer, draw and blit tests, with small
// helpers to make textures, render targets and shaders. Skips when there is no GL.
#define GL_GLEXT_PROTOTYPES 1
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/ShaderCheckGL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ke::render::test {

inline bool Logged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
}

class GLBackendTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    mBackend = CreateBackendGL(s);
    if (!mBackend) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
    mGL = static_cast<BackendGL*>(mBackend.get());
  }
  void TearDown() override
  {
    // GoogleTest runs TearDown even after SetUp skipped, and mGL is still null then.
    if (!mGL) return;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The capture starts before the handles go, so messages from both the releases and the
    // backend's destruction are searched.
    ke::test::LogCapture log;
    mHandles.clear();
    mBackend.reset();
    EXPECT_FALSE(Logged(log, "not removed"));
  }

  static TextureDescription Texture(TextureType type, PixelFormat f, uint32_t w, uint32_t h, uint32_t layers = 1,
                                    uint32_t levels = 1, uint32_t depth = 1)
  {
    TextureDescription d;
    d.type = type, d.format = f, d.width = w, d.height = h, d.depth = depth, d.layers = layers, d.levelCount = levels;
    return d;
  }

  TextureGL* MakeTexture(const TextureDescription& d, const void* data = nullptr)
  {
    ResourceHandle h = mGL->CreateTexture(d, d.format, data, false, "test texture");
    auto* t = static_cast<TextureGL*>(mGL->TextureStorageOf(h));
    // The storage pointer is taken before the handle moves into mHandles. On failure nothing is
    // kept and the caller gets null.
    if (t) mHandles.push_back(std::move(h));
    return t;
  }

  // A 2D render target with one texture per attachment bit (lowest first).
  RenderTargetGL* MakeTarget(uint32_t w, uint32_t h, std::vector<std::pair<uint64_t, PixelFormat>> attachments,
                             ResourceHandle* handleOut = nullptr)
  {
    RenderTargetDescription d;
    d.name = "test target";
    d.width = w, d.height = h;
    for (auto [bit, format] : attachments) {
      ResourceHandle t = mGL->CreateTexture(Texture(TextureType::Texture2D, format, w, h), format, nullptr, false,
                                            "attachment");
      if (!t.IsValid()) return nullptr;
      d.attachments.push_back({bit, format, 0});
      // The description gets a copy first, because the next line moves the handle away.
      d.attachmentHandles.push_back(t);
      mHandles.push_back(std::move(t));
    }
    ResourceHandle handle = mGL->CreateRenderTarget(d);
    auto* target = static_cast<RenderTargetGL*>(mGL->RenderTargetStorageOf(handle));
    // Copied before the move below. The caller then owns a second handle that must be released
    // before the backend is destroyed.
    if (handleOut) *handleOut = handle;
    if (target) mHandles.push_back(std::move(handle));
    return target;
  }

  ResourceHandle MakeShader(ShaderType stage, const std::string& source, const char* name = "test shader")
  {
    ShaderDescription d;
    d.stage = stage;
    d.source = source;
    d.name = name;
    ResourceHandle h = mGL->CreateShader(d, name);
    if (h.IsValid()) mHandles.push_back(h);
    return h;
  }

  ResourceHandle MakeBuffer(uint64_t size, uint32_t usageFlags, const void* data = nullptr,
                            ResourceUsage usage = ResourceUsage::Static, uint8_t readback = 0)
  {
    BufferDescription d;
    d.name = "test buffer";
    d.size = size;
    d.usageFlags = usageFlags;
    d.usage = usage;
    d.readback = readback;
    ResourceHandle h = mGL->CreateBuffer(d, data, "test buffer", 0);
    if (h.IsValid()) mHandles.push_back(h);
    return h;
  }

  std::vector<uint8_t> ReadRGBA8(TextureBase* t)
  {
    const TextureDescription& d = t->Description();
    // Four bytes per pixel, rows packed without padding, which is the layout Pixel indexes.
    std::vector<uint8_t> pixels(size_t(d.width) * d.height * 4);
    const TextureRegion all = {0, d.width, 0, d.height, 0, 1};
    EXPECT_TRUE(mGL->ReadTexture(t, all, 0, 1, PixelFormat::RGBA8888, pixels.data(), pixels.size()));
    return pixels;
  }

  // Declared before mHandles, so if TearDown has not emptied them, the handles are still destroyed
  // before the backend.
  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
  std::vector<ResourceHandle> mHandles;
};

inline std::array<uint8_t, 4> Pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y)
{
  // For width 8, pixel (4, 4) starts at byte (4 * 8 + 4) * 4 = 144.
  const size_t i = (size_t(y) * width + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

}  // namespace ke::render::test
