// The window surface: its creation from the native handles, its configuration, the surface
// textures the frame draws into and the present's copy onto the canvas.
#include "Render/Backend/WebGPU/SurfaceWebGPU.h"

#include "Core/Log/Log.h"
#include "Core/UI/GLContext.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>

namespace ke::render {

using namespace wgpu;

// Only records the settings; nothing is created or reconfigured, so they have to be in place
// before Create and EnsureTextures read them.
void SurfaceWebGPU::ApplySettings(const RenderDeviceSettings& settings)
{
  mWindow = settings.nativeWindow;
  mNativeDisplay = settings.nativeWords[1];
  // The window layer hands an X11 window id or a Wayland surface pointer; X11 ids are
  // 29-bit numbers, which no heap pointer is.
  mWaylandWindow = reinterpret_cast<uintptr_t>(mWindow) > 0xFFFFFFFFu;
  switch (settings.depthBufferMode) {
  case DepthBufferMode::None:
    // The depth format is left as it was here, which does no harm: EnsureTextures reads it only
    // when a depth flag is set.
    mAttachmentFlags = uint64_t(RTAttachmentFlags::Color0);
    break;
  case DepthBufferMode::DepthOnly:
    mAttachmentFlags = uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::Depth);
    mDepthFormat = TextureFormat::Depth24Plus;
    break;
  default:
    mAttachmentFlags = uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::DepthAndStencil);
    mDepthFormat = TextureFormat::Depth24PlusStencil8;
    break;
  }
  mVSyncMode = settings.vsyncMode;
}

// Makes the surface but does not configure it; Configure needs a size and does that later. Both a
// window and a display are required, and failure is logged and returned as false.
bool SurfaceWebGPU::Create()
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
  // Both sources are filled in but only one is chained. They live on the stack, so the creation
  // call must come before they go out of scope.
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
  mSurface = mBackend.Api().InstanceCreateSurface(mBackend.Instance(), &d);
  if (!mSurface) {
    KE_LOG_ERROR("WebGPU: failed to create the window surface");
    return false;
  }
  return true;
}

// Reports the drawable size in pixels. On failure both outputs are 0, and success can still bring
// a zero size, so EnsureTextures tests for both.
bool SurfaceWebGPU::QueryWindowPixelSize(uint32_t& width, uint32_t& height) const
{
  width = height = 0;
  void* window = mWindow ? platform::FindGLWindow(mWindow) : nullptr;
  int w = 0, h = 0;
  if (!window || !platform::GetGLDrawableSize(window, w, h)) return false;
  width = uint32_t(w), height = uint32_t(h);
  return true;
}

// Picks format, alpha mode and present mode from what the surface offers, then configures it. It
// runs again after a size or vsync change, and any canvas texture must be released before a
// resize.
bool SurfaceWebGPU::Configure(uint32_t width, uint32_t height)
{
  if (!mSurface) {
    KE_LOG_ERROR("WebGPU: failed to create the canvas surface");
    return false;
  }
  const WgpuTable& api = mBackend.Api();
  const WGPUAdapter adapter = mBackend.Adapter();
  WGPUSurfaceCapabilities caps;
  const bool capsKnown = adapter && api.SurfaceGetCapabilities(mSurface, adapter, &caps) == Status::Success;
  const auto lists = [](const uint32_t* values, size_t count, uint32_t v) {
    return values && std::find(values, values + count, v) != values + count;
  };
  // The format is chosen once and kept over later calls, so the colour texture and the canvas keep
  // matching. BGRA8Unorm is preferred; RGBA8Unorm is taken when BGRA is not listed and RGBA comes
  // first in the list.
  if (mFormat == 0) {
    mFormat = TextureFormat::BGRA8Unorm;
    if (capsKnown && !lists(caps.formats, caps.formatCount, TextureFormat::BGRA8Unorm))
      mFormat = caps.formatCount > 0 && caps.formats[0] == TextureFormat::RGBA8Unorm ? TextureFormat::RGBA8Unorm
                                                                                     : TextureFormat::BGRA8Unorm;
  }
  WGPUSurfaceConfiguration config;
  config.device = mBackend.Device();
  config.format = mFormat;
  config.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  config.width = width;
  config.height = height;
  config.alphaMode = CompositeAlphaMode::Opaque;
  // Opaque keeps the window from blending with the desktop. If it is not offered, Inherit comes
  // next, then the first listed mode.
  if (capsKnown && caps.alphaModeCount > 0 && !lists(caps.alphaModes, caps.alphaModeCount, CompositeAlphaMode::Opaque))
    config.alphaMode =
        lists(caps.alphaModes, caps.alphaModeCount, CompositeAlphaMode::Inherit) ? CompositeAlphaMode::Inherit
                                                                                 : caps.alphaModes[0];
  // The lists belong to the API and are freed only after the last read of alphaModes.
  // ChoosePresentMode makes a query of its own.
  if (capsKnown) api.SurfaceCapabilitiesFreeMembers(caps);
  config.presentMode = ChoosePresentMode(mVSyncMode);
  api.SurfaceConfigure(mSurface, &config);
  mConfigured = true;
  mConfiguredWidth = width;
  mConfiguredHeight = height;
  // A new configuration lets the next canvas failure be logged again.
  mCanvasFailureReported = 0;
  return true;
}

// Falls back to Fifo whenever the surface, the adapter or the capabilities are missing, since
// WebGPU surfaces always support it. Disabled tries Immediate, then Mailbox, which does not block
// on the display but does not tear either.
uint32_t SurfaceWebGPU::ChoosePresentMode(VSyncMode mode)
{
  const WGPUAdapter adapter = mBackend.Adapter();
  if (!mSurface || !adapter) return PresentMode::Fifo;
  const WgpuTable& api = mBackend.Api();
  WGPUSurfaceCapabilities caps;
  if (api.SurfaceGetCapabilities(mSurface, adapter, &caps) != Status::Success) return PresentMode::Fifo;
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
  api.SurfaceCapabilitiesFreeMembers(caps);
  return chosen;
}

// Adaptive is refused, with the old mode kept, unless FifoRelaxed is really available; without a
// surface it is therefore refused as well. Other modes are stored and applied at once if a size is
// configured, otherwise at the next Configure.
bool SurfaceWebGPU::SetSwapInterval(VSyncMode mode)
{
  if (mode == VSyncMode::Adaptive && ChoosePresentMode(mode) != PresentMode::FifoRelaxed) return false;
  mVSyncMode = mode;
  if (mSurface && mConfiguredWidth != 0) return Configure(mConfiguredWidth, mConfiguredHeight);
  return true;
}

void SurfaceWebGPU::FillSwapChainInfo(SwapChainInfo& out) const
{
  out.width = mConfiguredWidth;
  out.height = mConfiguredHeight;
  out.format = mFormat == TextureFormat::RGBA8Unorm   ? PixelFormat::RGBA8888
               : mFormat == TextureFormat::BGRA8Unorm ? PixelFormat::BGRA8888
                                                      : PixelFormat::Unknown;
}

// Brings the surface configuration and the off-screen colour and depth textures in line with the
// window size. Textures that are still valid are kept, so an unchanged size costs only the query.
bool SurfaceWebGPU::EnsureTextures()
{
  uint32_t width = 0, height = 0;
  if (!QueryWindowPixelSize(width, height) || width == 0 || height == 0) {
    // A minimised or unreadable window keeps the last size, with 1 by 1 as the least, because
    // WebGPU rejects empty textures.
    width = std::max(mConfiguredWidth, 1u);
    height = std::max(mConfiguredHeight, 1u);
  }
  // Also taken after Present has zeroed the configured size for an outdated surface, which forces
  // a new configuration even though the window did not change.
  if (width != mConfiguredWidth || height != mConfiguredHeight) {
    // Commands already recorded may refer to the old textures, so they are submitted before those
    // are dropped. The canvas goes next, as reconfiguring invalidates it.
    mBackend.SubmitFrameEncoder();
    ReleaseCanvas();
    mCanvasUnavailable = 0;
    if (mSurface) Configure(width, height);
    mConfiguredWidth = width;
    mConfiguredHeight = height;
    mColour.Reset();
    mDepth.Reset();
  }
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.width = width;
  d.height = height;
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  if (!mColour.IsValid()) {
    d.format = mFormat == TextureFormat::RGBA8Unorm ? PixelFormat::RGBA8888 : PixelFormat::BGRA8888;
    d.flags = 23;
    mColour = mBackend.CreateTextureRef(d, d.format, nullptr, false, "Surface colour");
    if (!mColour.IsValid()) {
      KE_LOG_ERROR("WebGPU: failed to create the surface colour texture");
      return false;
    }
  }
  if (mDepth.IsValid()) return true;
  if (!(mAttachmentFlags & (uint64_t(RTAttachmentFlags::Depth) | uint64_t(RTAttachmentFlags::DepthAndStencil))))
    return true;
  d.format = mDepthFormat == TextureFormat::Depth24PlusStencil8 ? PixelFormat::Depth24Stencil8 : PixelFormat::Depth24;
  d.flags = 36;
  mDepth = mBackend.CreateTextureRef(d, d.format, nullptr, false, "Surface depth-stencil");
  if (!mDepth.IsValid()) {
    KE_LOG_ERROR("WebGPU: failed to create the surface depth-stencil texture");
    return false;
  }
  return true;
}

// Present copies to the canvas only if mUsed has been set again after this reset.
void SurfaceWebGPU::BeginFrame()
{
  if (mSurface) EnsureTextures();
  mCanvasUnavailable = 0;
  mUsed = 0;
}

// Clears the handles after releasing them, so a second call does nothing.
void SurfaceWebGPU::ReleaseCanvas()
{
  if (mCanvasView) mBackend.Api().TextureViewRelease(mCanvasView);
  if (mCanvasTexture) mBackend.Api().TextureRelease(mCanvasTexture);
  mCanvasView = nullptr;
  mCanvasTexture = nullptr;
}

void SurfaceWebGPU::ReleaseTextures()
{
  ReleaseCanvas();
  mColour.Reset();
  mDepth.Reset();
}

// Gives back the surface only; the canvas and the two textures go through ReleaseTextures.
void SurfaceWebGPU::Release()
{
  if (mSurface) {
    const WgpuTable& api = mBackend.Api();
    // Unconfiguring a surface that was never configured is an error to Dawn.
    if (mConfigured) api.SurfaceUnconfigure(mSurface);
    api.SurfaceRelease(mSurface);
  }
  mSurface = nullptr;
}

TextureStorageWebGPU* SurfaceWebGPU::ColourTexture() const
{
  return static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(mColour.GetStorage()));
}

// Fetches the canvas texture as late as possible, copies the colour texture onto it, submits and
// presents. The submit happens in every case, so recorded work reaches the GPU even when there is
// no canvas.
void SurfaceWebGPU::Present()
{
  // A backend without a table has no surface textures and no canvas: it only submits.
  TextureStorageWebGPU* colour = ColourTexture();
  uint32_t w = 0, h = 0;
  if (mUsed && colour && !mCanvasTexture && !mCanvasUnavailable && mSurface && mWindow && QueryWindowPixelSize(w, h)) {
    const WgpuTable& api = mBackend.Api();
    WGPUSurfaceTexture current;
    api.SurfaceGetCurrentTexture(mSurface, &current);
    if (current.status == SurfaceTextureStatus::SuccessOptimal ||
        current.status == SurfaceTextureStatus::SuccessSuboptimal) {
      mCanvasTexture = current.texture;
      WGPUTextureViewDescriptor vd;
      vd.label = MakeView("Surface");
      vd.format = mFormat;
      vd.dimension = TextureViewDimension::D2;
      vd.mipLevelCount = 1;
      vd.arrayLayerCount = 1;
      vd.aspect = TextureAspect::All;
      mCanvasView = mCanvasTexture ? api.TextureCreateView(mCanvasTexture, &vd) : nullptr;
    } else {
      if (current.texture) api.TextureRelease(current.texture);
      if (current.status == SurfaceTextureStatus::Outdated) {
        // Makes the next EnsureTextures see a size change and configure the surface again; this
        // frame is not shown.
        mConfiguredWidth = mConfiguredHeight = 0;
      } else {
        // Logged once until the next Configure, so a lasting failure does not fill the log on
        // every frame.
        if (!mCanvasFailureReported) KE_LOG_ERROR("WebGPU: no surface texture this frame (status {})", current.status);
        mCanvasUnavailable = 1;
        mCanvasFailureReported = 1;
      }
    }
  }
  if (mUsed && colour && mCanvasTexture) {
    const WgpuTable& api = mBackend.Api();
    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = mFormat == TextureFormat::RGBA8Unorm ? PixelFormat::RGBA8888 : PixelFormat::BGRA8888;
    d.width = std::max(api.TextureGetWidth(mCanvasTexture), 1u);
    d.height = std::max(api.TextureGetHeight(mCanvasTexture), 1u);
    d.depth = d.layers = d.levelCount = 1;
    d.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
    // Wraps the canvas in a temporary record so BlitLevel can treat it as an ordinary target. It
    // is marked borrowed: its destructor frees the views it cached but leaves the texture to
    // ReleaseCanvas.
    TextureStorageWebGPU canvas(mBackend, d, false, "Canvas", mCanvasTexture, mFormat, true, true);
    const TextureDescription& cd = colour->Description();
    // The rectangles carry each texture's own size, so a 1280 by 720 colour texture fills a 1920
    // by 1080 canvas.
    if (!mBackend.BlitLevel(colour, 0, 0, {0, 0, int32_t(cd.width), int32_t(cd.height)}, &canvas, 0, 0,
                            {0, 0, int32_t(d.width), int32_t(d.height)}, false, true) &&
        mBackend.ReportOnce("present blit", ""))
      KE_LOG_ERROR("WebGPU: the surface colour could not be copied to the canvas");
  }
  // The copy must be submitted before SurfacePresent, or the canvas would be shown without it; the
  // canvas is released only after presenting.
  mBackend.SubmitFrameEncoder();
  if (mCanvasTexture) mBackend.Api().SurfacePresent(mSurface); // this binary's present answers nothing
  ReleaseCanvas();
  mCanvasUnavailable = 0;
  mUsed = 0;
}

} // namespace ke::render
