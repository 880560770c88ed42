// The window surface: created from the window layer's native handles (an Xlib window and
// its display, or a Wayland surface and display), configured to the window's drawable
// size, and fed at each present from the backend's own surface colour texture, which the
// frame draws into instead of the window. It owns that colour texture, the surface's
// depth-stencil texture and the canvas texture of the present. Render owner thread only.
#pragma once

#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <cstdint>

namespace ke::render {

class BackendWebGPU;
class TextureStorageWebGPU;
struct RenderDeviceSettings;
struct SwapChainInfo;

class SurfaceWebGPU
{
public:
  explicit SurfaceWebGPU(BackendWebGPU& backend) : mBackend(backend) {}
  SurfaceWebGPU(const SurfaceWebGPU&) = delete;
  SurfaceWebGPU& operator=(const SurfaceWebGPU&) = delete;

  // The window handles, the attachments the depth buffer mode asks for and the swap mode.
  void ApplySettings(const RenderDeviceSettings& settings);
  // The surface of the window on the backend's instance; false (logged) without one.
  bool Create();
  bool Configure(uint32_t width, uint32_t height);
  uint32_t ChoosePresentMode(VSyncMode mode);
  bool SetSwapInterval(VSyncMode mode);
  void FillSwapChainInfo(SwapChainInfo& out) const;
  // The surface colour (and depth-stencil) textures at the window's current size; a new
  // size reconfigures the surface first.
  bool EnsureTextures();
  bool QueryWindowPixelSize(uint32_t& width, uint32_t& height) const;
  // The start of a frame: the textures follow the window, the canvas may be asked again.
  void BeginFrame();
  // Copies the surface colour onto the canvas texture, when the frame drew into it, and
  // presents it; submits the frame's commands either way.
  void Present();
  // The canvas, then the surface textures; before the backend's tables are cleared.
  void ReleaseTextures();
  // Unconfigures and releases the surface; the device must still exist.
  void Release();

  wgpu::WGPUSurface Handle() const noexcept { return mSurface; }
  uint32_t Format() const noexcept { return mFormat; }
  uint64_t AttachmentFlags() const noexcept { return mAttachmentFlags; }
  uint32_t Width() const noexcept { return mConfiguredWidth; }
  uint32_t Height() const noexcept { return mConfiguredHeight; }
  const ResourceRef& Colour() const noexcept { return mColour; }
  const ResourceRef& Depth() const noexcept { return mDepth; }
  TextureStorageWebGPU* ColourTexture() const;
  // Set by whatever draws into the surface colour this frame; a present clears it.
  void MarkUsed() noexcept { mUsed = 1; }
  bool IsUsed() const noexcept { return mUsed != 0; }

private:
  void ReleaseCanvas();

  BackendWebGPU& mBackend;
  wgpu::WGPUSurface mSurface = nullptr;
  void* mWindow = nullptr;
  uint64_t mNativeDisplay = 0;
  bool mWaylandWindow = false;
  uint32_t mDepthFormat = wgpu::TextureFormat::Depth24PlusStencil8;
  uint64_t mAttachmentFlags = 12;
  VSyncMode mVSyncMode = VSyncMode::Default;
  uint32_t mFormat = 0;
  bool mConfigured = false;
  uint32_t mConfiguredWidth = 0;
  uint32_t mConfiguredHeight = 0;
  wgpu::WGPUTexture mCanvasTexture = nullptr;
  wgpu::WGPUTextureView mCanvasView = nullptr;
  uint8_t mCanvasUnavailable = 0;
  uint8_t mCanvasFailureReported = 0;
  uint32_t mUsed = 0;
  ResourceRef mColour;
  ResourceRef mDepth;
};

} // namespace ke::render
