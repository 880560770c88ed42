// The window surface: created from the window layer's native handles (an Xlib window and
// its display, or a Wayland surface and display), configured to the window's drawable
// size, and fed at each present from the backend's own surface colour texture, which the
// frame draws into instead of the window.
#include "Core/Log/Log.h"
#include "Core/UI/GLContext.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>

namespace ke::render {

using namespace wgpu;

bool BackendWebGPU::CreateNativeSurface()
{
  if (!mWindow) {
    KE_LOG_ERROR("WebGPU: no window to present to");
    return false;
  }
  void* display = reinterpret_cast<void*>(uintptr_t(mNativeDisplay));
  if (!display) {
    KE_LOG_ERROR("WebGPU: the window has no X11 or Wayland handle");
    return false;
  }
  WGPUSurfaceSourceXlibWindow xlib;
  xlib.chain.sType = SType::SurfaceSourceXlibWindow;
  xlib.display = display;
  xlib.window = uint64_t(reinterpret_cast<uintptr_t>(mWindow));
  WGPUSurfaceSourceWaylandSurface wayland;
  wayland.chain.sType = SType::SurfaceSourceWaylandSurface;
  wayland.display = display;
  wayland.surface = mWindow;
  WGPUSurfaceDescriptor d;
  d.label = MakeView("Window");
  d.nextInChain = mWaylandWindow ? &wayland.chain : &xlib.chain;
  mSurface = mApi->InstanceCreateSurface(mInstance, &d);
  if (!mSurface) {
    KE_LOG_ERROR("WebGPU: failed to create the window surface");
    return false;
  }
  return true;
}

bool BackendWebGPU::QueryWindowPixelSize(uint32_t& width, uint32_t& height) const
{
  width = height = 0;
  void* window = mWindow ? platform::FindGLWindow(mWindow) : nullptr;
  int w = 0, h = 0;
  if (!window || !platform::GetGLDrawableSize(window, w, h)) return false;
  width = uint32_t(w), height = uint32_t(h);
  return true;
}

bool BackendWebGPU::ConfigureSurface(uint32_t width, uint32_t height)
{
  if (!mSurface) {
    KE_LOG_ERROR("WebGPU: failed to create the canvas surface");
    return false;
  }
  WGPUSurfaceCapabilities caps;
  const bool capsKnown = mAdapter && mApi->SurfaceGetCapabilities(mSurface, mAdapter, &caps) == Status::Success;
  const auto lists = [](const uint32_t* values, size_t count, uint32_t v) {
    return values && std::find(values, values + count, v) != values + count;
  };
  if (mSurfaceFormat == 0) {
    mSurfaceFormat = TextureFormat::BGRA8Unorm;
    if (capsKnown && !lists(caps.formats, caps.formatCount, TextureFormat::BGRA8Unorm))
      mSurfaceFormat = caps.formatCount > 0 && caps.formats[0] == TextureFormat::RGBA8Unorm ? TextureFormat::RGBA8Unorm
                                                                                            : TextureFormat::BGRA8Unorm;
  }
  WGPUSurfaceConfiguration config;
  config.device = mGpuDevice;
  config.format = mSurfaceFormat;
  config.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  config.width = width;
  config.height = height;
  config.alphaMode = CompositeAlphaMode::Opaque;
  if (capsKnown && caps.alphaModeCount > 0 && !lists(caps.alphaModes, caps.alphaModeCount, CompositeAlphaMode::Opaque))
    config.alphaMode =
        lists(caps.alphaModes, caps.alphaModeCount, CompositeAlphaMode::Inherit) ? CompositeAlphaMode::Inherit
                                                                                 : caps.alphaModes[0];
  if (capsKnown) mApi->SurfaceCapabilitiesFreeMembers(caps);
  config.presentMode = ChooseSurfacePresentMode(mVSyncMode);
  mApi->SurfaceConfigure(mSurface, &config);
  mSurfaceConfigured = true;
  mConfiguredWidth = width;
  mConfiguredHeight = height;
  mCanvasFailureReported = 0;
  return true;
}

uint32_t BackendWebGPU::ChooseSurfacePresentMode(VSyncMode mode)
{
  if (!mSurface || !mAdapter) return PresentMode::Fifo;
  WGPUSurfaceCapabilities caps;
  if (mApi->SurfaceGetCapabilities(mSurface, mAdapter, &caps) != Status::Success) return PresentMode::Fifo;
  const auto listed = [&](uint32_t m) {
    return caps.presentModes && std::find(caps.presentModes, caps.presentModes + caps.presentModeCount, m) !=
                                    caps.presentModes + caps.presentModeCount;
  };
  uint32_t chosen = PresentMode::Fifo;
  if (mode == VSyncMode::Disabled)
    chosen = listed(PresentMode::Immediate) ? PresentMode::Immediate
             : listed(PresentMode::Mailbox) ? PresentMode::Mailbox
                                            : PresentMode::Fifo;
  else if (mode == VSyncMode::Adaptive && listed(PresentMode::FifoRelaxed))
    chosen = PresentMode::FifoRelaxed;
  mApi->SurfaceCapabilitiesFreeMembers(caps);
  return chosen;
}

bool BackendWebGPU::SetSwapInterval(VSyncMode mode)
{
  if (mode == VSyncMode::Adaptive && ChooseSurfacePresentMode(mode) != PresentMode::FifoRelaxed) return false;
  mVSyncMode = mode;
  if (mSurface && mConfiguredWidth != 0) return ConfigureSurface(mConfiguredWidth, mConfiguredHeight);
  return true;
}

bool BackendWebGPU::QuerySwapChainInfo(SwapChainInfo& out)
{
  out.width = mConfiguredWidth;
  out.height = mConfiguredHeight;
  out.format = mSurfaceFormat == TextureFormat::RGBA8Unorm   ? PixelFormat::RGBA8888
               : mSurfaceFormat == TextureFormat::BGRA8Unorm ? PixelFormat::BGRA8888
                                                             : PixelFormat::Unknown;
  return true;
}

bool BackendWebGPU::EnsureSurfaceTextures()
{
  uint32_t width = 0, height = 0;
  if (!QueryWindowPixelSize(width, height) || width == 0 || height == 0) {
    width = std::max(mConfiguredWidth, 1u);
    height = std::max(mConfiguredHeight, 1u);
  }
  if (width != mConfiguredWidth || height != mConfiguredHeight) {
    SubmitFrameEncoder();
    ReleaseCanvas();
    mCanvasUnavailable = 0;
    if (mSurface) ConfigureSurface(width, height);
    mConfiguredWidth = width;
    mConfiguredHeight = height;
    mSurfaceColour.Reset();
    mSurfaceDepth.Reset();
  }
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.width = width;
  d.height = height;
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  if (!mSurfaceColour.IsValid()) {
    d.format = mSurfaceFormat == TextureFormat::RGBA8Unorm ? PixelFormat::RGBA8888 : PixelFormat::BGRA8888;
    d.flags = 23;
    mSurfaceColour = CreateTextureRef(d, d.format, nullptr, false, "Surface colour");
    if (!mSurfaceColour.IsValid()) {
      KE_LOG_ERROR("WebGPU: failed to create the surface colour texture");
      return false;
    }
  }
  if (mSurfaceDepth.IsValid()) return true;
  if (!(mSurfaceAttachmentFlags &
        (uint64_t(RTAttachmentFlags::Depth) | uint64_t(RTAttachmentFlags::DepthAndStencil))))
    return true;
  d.format = mSurfaceDepthFormat == TextureFormat::Depth24PlusStencil8 ? PixelFormat::Depth24Stencil8 : PixelFormat::Depth24;
  d.flags = 36;
  mSurfaceDepth = CreateTextureRef(d, d.format, nullptr, false, "Surface depth-stencil");
  if (!mSurfaceDepth.IsValid()) {
    KE_LOG_ERROR("WebGPU: failed to create the surface depth-stencil texture");
    return false;
  }
  return true;
}

void BackendWebGPU::ReleaseCanvas()
{
  if (mCanvasView) mApi->TextureViewRelease(mCanvasView);
  if (mCanvasTexture) mApi->TextureRelease(mCanvasTexture);
  mCanvasView = nullptr;
  mCanvasTexture = nullptr;
}

TextureStorageWebGPU* BackendWebGPU::SurfaceColourTexture() const
{
  return static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(mSurfaceColour.GetStorage()));
}

bool BackendWebGPU::Present(uint64_t* serial)
{
  TextureStorageWebGPU* colour = SurfaceColourTexture();
  uint32_t w = 0, h = 0;
  if (mSurfaceUsed && colour && !mCanvasTexture && !mCanvasUnavailable && mSurface && mWindow &&
      QueryWindowPixelSize(w, h)) {
    WGPUSurfaceTexture current;
    mApi->SurfaceGetCurrentTexture(mSurface, &current);
    if (current.status == SurfaceTextureStatus::SuccessOptimal ||
        current.status == SurfaceTextureStatus::SuccessSuboptimal) {
      mCanvasTexture = current.texture;
      WGPUTextureViewDescriptor vd;
      vd.label = MakeView("Surface");
      vd.format = mSurfaceFormat;
      vd.dimension = TextureViewDimension::D2;
      vd.mipLevelCount = 1;
      vd.arrayLayerCount = 1;
      vd.aspect = TextureAspect::All;
      mCanvasView = mCanvasTexture ? mApi->TextureCreateView(mCanvasTexture, &vd) : nullptr;
    } else {
      if (current.texture) mApi->TextureRelease(current.texture);
      if (current.status == SurfaceTextureStatus::Outdated) {
        mConfiguredWidth = mConfiguredHeight = 0;
      } else {
        if (!mCanvasFailureReported) KE_LOG_ERROR("WebGPU: no surface texture this frame (status {})", current.status);
        mCanvasUnavailable = 1;
        mCanvasFailureReported = 1;
      }
    }
  }
  if (mSurfaceUsed && colour && mCanvasTexture) {
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = mSurfaceFormat == TextureFormat::RGBA8Unorm ? PixelFormat::RGBA8888 : PixelFormat::BGRA8888;
    d.width = std::max(mApi->TextureGetWidth(mCanvasTexture), 1u);
    d.height = std::max(mApi->TextureGetHeight(mCanvasTexture), 1u);
    d.depth = d.layers = d.levelCount = 1;
    d.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
    TextureStorageWebGPU canvas(*this, d, false, "Canvas", mCanvasTexture, mSurfaceFormat, true, true);
    const TextureDescription& cd = colour->Description();
    if (!BlitLevel(colour, 0, 0, {0, 0, int32_t(cd.width), int32_t(cd.height)}, &canvas, 0, 0,
                   {0, 0, int32_t(d.width), int32_t(d.height)}, false, true) &&
        ReportOnce("present blit", ""))
      KE_LOG_ERROR("WebGPU: the surface colour could not be copied to the canvas");
  }
  SubmitFrameEncoder();
  if (mCanvasTexture) mApi->SurfacePresent(mSurface); // this binary's present answers nothing
  ReleaseCanvas();
  mCanvasUnavailable = 0;
  mSurfaceUsed = 0;
  if (serial) *serial = mPresentSerial;
  ++mPresentSerial;
  mBindGroups.Evict();
  ++mPresentedFrames;
  TrimPipelineCaches();
  ServiceResources();
  return true;
}

} // namespace ke::render
