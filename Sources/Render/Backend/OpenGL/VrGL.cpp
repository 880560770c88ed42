// The VR runtimes' GL side: eye submission to the OpenVR compositor, the Oculus runtime's
// GL swap chains and mirror texture wrapped as external textures, and the native handles
// by which the VR devices name their render targets (framebuffer names).
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Studio/VR/OpenVRApi.h"

#include <fmt/format.h>

namespace ke::render {

namespace {

PixelFormat OvrFormatToPixelFormat(int32_t format)
{
  switch (format) {
    case 5: return PixelFormat::RGBA8888;
    case 12: return PixelFormat::Depth24Stencil8;
    case 13: return PixelFormat::Depth32;
    default: return PixelFormat::Unknown;
  }
}

} // namespace

bool BackendGL::OpenVRSubmit(int32_t eye, TextureBase* texture)
{
  studio::OpenVRApi* api = studio::OpenVRApi::Current();
  if (!api) return false;
  studio::OpenVRTexture t;
  auto* gl = dynamic_cast<TextureGL*>(texture);
  t.handle = gl ? gl->GLName() : 0;
  t.type = 1;       // OpenGL
  t.colorSpace = 1; // gamma
  const int32_t error = api->Submit(eye, &t, nullptr, 0);
  if (eye == 1) glFlush();
  return error == studio::kOpenVRCompositorErrorNone || error == studio::kOpenVRCompositorErrorDoNotHaveFocus;
}

uint64_t BackendGL::OculusCreateSwapchain(const VrSwapchainRequest& request)
{
  if (!request.ovr || !request.textures || !request.imageCount) return 0;
  studio::OvrTextureSwapChain chain = nullptr;
  if (!studio::OvrSuccess(request.ovr->ovr_CreateTextureSwapChainGL(request.session, &request.chainDesc, &chain)) ||
      !chain)
    return 0;
  int32_t length = 0;
  if (!studio::OvrSuccess(request.ovr->ovr_GetTextureSwapChainLength(request.session, chain, &length)) ||
      length <= 0) {
    request.ovr->ovr_DestroyTextureSwapChain(request.session, chain);
    return 0;
  }
  TextureDescription d;
  d.type = request.multiview ? TextureType::Texture2DArray : TextureType::Texture2D;
  d.format = OvrFormatToPixelFormat(request.chainDesc.format);
  d.width = uint32_t(request.chainDesc.width);
  d.height = uint32_t(request.chainDesc.height);
  d.depth = 1;
  d.layers = request.multiview ? 2 : 1;
  d.levelCount = 1;
  std::vector<ResourceRef> made;
  for (int32_t i = 0; i < length; ++i) {
    uint32_t name = 0;
    const std::string label = fmt::format("Oculus swapchain texture #{}", i);
    d.name = label;
    if (!studio::OvrSuccess(request.ovr->ovr_GetTextureSwapChainBufferGL(request.session, chain, i, &name)) ||
        !name) {
      request.ovr->ovr_DestroyTextureSwapChain(request.session, chain);
      return 0;
    }
    ResourceRef ref = CreateExternalTextureRef(d, name, label.c_str());
    if (!ref.IsValid()) {
      request.ovr->ovr_DestroyTextureSwapChain(request.session, chain);
      return 0;
    }
    made.push_back(std::move(ref));
  }
  for (ResourceRef& r : made) request.textures->push_back(std::move(r));
  *request.imageCount = length;
  return reinterpret_cast<uint64_t>(chain);
}

uint64_t BackendGL::OculusCreateMirrorTexture(const VrSwapchainRequest& request)
{
  if (!request.ovr || !request.texture) return 0;
  studio::OvrMirrorTexture mirror = nullptr;
  if (!studio::OvrSuccess(
          request.ovr->ovr_CreateMirrorTextureWithOptionsGL(request.session, &request.mirrorDesc, &mirror)) ||
      !mirror) {
    KE_LOG_ERROR("ovr_CreateMirrorTextureWithOptionsGL failed");
    return 0;
  }
  uint32_t name = 0;
  if (!studio::OvrSuccess(request.ovr->ovr_GetMirrorTextureBufferGL(request.session, mirror, &name)) || !name) {
    KE_LOG_ERROR("ovr_GetMirrorTextureBufferGL failed");
    request.ovr->ovr_DestroyMirrorTexture(request.session, mirror);
    return 0;
  }
  TextureDescription d;
  d.name = "Oculus mirror texture";
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = uint32_t(request.mirrorDesc.width);
  d.height = uint32_t(request.mirrorDesc.height);
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  *request.texture = CreateExternalTextureRef(d, name, "Oculus mirror texture");
  return reinterpret_cast<uint64_t>(mirror);
}

uint64_t BackendGL::NativeRenderTargetHandle(RenderTargetBase* target)
{
  auto* gl = dynamic_cast<RenderTargetGL*>(target);
  return gl ? gl->Framebuffer() : 0;
}

uint64_t BackendGL::NativeTextureHandle(TextureBase* texture)
{
  auto* gl = dynamic_cast<TextureGL*>(texture);
  return gl ? gl->GLName() : 0;
}

ResourceRef BackendGL::RefFromNativeRenderTarget(uint64_t native)
{
  if (native == 0 || native > 0xFFFFFFFFull) return {};
  auto it = mFramebuffers.find(uint32_t(native));
  if (it == mFramebuffers.end()) return {};
  ResourceRef ref = ResourceRef::Acquire(it->second);
  return ref.IsValid() ? ref : ResourceRef{};
}

} // namespace ke::render
