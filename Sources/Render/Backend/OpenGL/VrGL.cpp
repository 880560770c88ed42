// The VR runtimes' GL side: eye submission to the OpenVR compositor, the Oculus runtime's
// GL swap chains and mirror texture wrapped as external textures, and the native handles
// by which the VR devices name their render targets (framebuffer names).
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/Common/OpenVRApi.h"

// The OpenXR platform header declares XrSwapchainImageOpenGLKHR, used below, only if this macro is
// defined before it is included.
#define XR_USE_GRAPHICS_API_OPENGL 1
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include <algorithm>

#include <fmt/format.h>

namespace ke::render {

namespace {

// Keep the cases in step with OvrFormatUsage, which sorts the same numbers into colour and depth.
// A number known to only one of the two would give a texture description whose format and usage
// disagree.
PixelFormat OvrFormatToPixelFormat(int32_t format)
{
  switch (format) {
    case 5: return PixelFormat::RGBA8888;
    case 12: return PixelFormat::Depth24Stencil8;
    case 13: return PixelFormat::Depth32;
    default: return PixelFormat::Unknown;
  }
}

// Texture usage bits of a runtime image: 16 for a colour format, 32 for a depth format.
constexpr uint32_t kVrColourUsage = 16;
constexpr uint32_t kVrDepthUsage = 32;
// The state cache's texture target index of GL_TEXTURE_2D.
constexpr uint32_t kTexture2DTargetIndex = 2;

uint32_t OvrFormatUsage(int32_t format)
{
  // The || binds tighter than the ?:, so this reads as two nested choices: 5 gives 16, 12 and 13
  // give 32, and any other number gives 0.
  return format == 5 ? kVrColourUsage : format == 12 || format == 13 ? kVrDepthUsage : 0;
}

} // namespace

bool BackendGL::OpenVRSubmit(int32_t eye, TextureBase* texture)
{
  studio::OpenVRApi* api = studio::OpenVRApi::Current();
  if (!api) return false;
  studio::OpenVRTexture t;
  auto* gl = dynamic_cast<TextureGL*>(texture);
  // A null texture, or one that belongs to another backend, fails the cast and is submitted as
  // name 0, which leaves the verdict to the compositor's return code.
  t.handle = gl ? gl->GLName() : 0;
  t.type = 1;       // OpenGL
  t.colorSpace = 1; // gamma
  const int32_t error = api->Submit(eye, &t, nullptr, 0);
  // The compositor binds the eye texture behind the state cache's back.
  mStateCache.UnbindTextureTargetOnAllUnits(kTexture2DTargetIndex);
  // One flush serves both eyes: with eye 0 submitted first, the commands of both submissions are
  // still queued here and go to the driver together.
  if (eye == 1) glFlush();
  // Missing focus counts as success, because it only means that another application holds the
  // compositor for now. Treating it as an error would make a passing state look like a failed
  // submission.
  return error == studio::kOpenVRCompositorErrorNone || error == studio::kOpenVRCompositorErrorDoNotHaveFocus;
}

// Creates the chain, wraps each of its images and returns the chain pointer as an integer, or 0 on
// failure. The caller's texture list and image count are written only after the last image is
// wrapped, so a failed call leaves both as they were.
uint64_t BackendGL::OculusCreateSwapchain(const VrSwapchainRequest& request)
{
  if (!request.ovr || !request.textures || !request.imageCount) return 0;
  studio::OvrTextureSwapChain chain = nullptr;
  if (!studio::OvrSuccess(request.ovr->ovr_CreateTextureSwapChainGL(request.session, &request.chainDesc, &chain)) ||
      !chain)
    return 0;
  int32_t length = 0;
  if (!studio::OvrSuccess(request.ovr->ovr_GetTextureSwapChainLength(request.session, chain, &length))) {
    // The chain exists from here on, so each later failure has to destroy it before returning 0.
    request.ovr->ovr_DestroyTextureSwapChain(request.session, chain);
    return 0;
  }
  // A chain of no images is handed out as it is, with an empty list.
  length = std::max(length, 0);
  TextureDescription d;
  d.usage = ResourceUsage::Dynamic;
  d.usageFlags = OvrFormatUsage(request.chainDesc.format);
  d.type = request.multiview ? TextureType::Texture2DArray : TextureType::Texture2D;
  d.format = OvrFormatToPixelFormat(request.chainDesc.format);
  d.width = uint32_t(request.chainDesc.width);
  d.height = uint32_t(request.chainDesc.height);
  d.depth = 1;
  // Multiview draws both eyes into one array texture with a layer for each; otherwise the chain
  // holds plain 2D images.
  d.layers = request.multiview ? 2 : 1;
  d.levelCount = 1;
  std::vector<ResourceRef> made;
  // The textures already wrapped go before the chain they belong to.
  auto fail = [&] {
    // Clearing the list drops the references, and processing the pending releases at once lets the
    // wrappers go now instead of after the chain has been destroyed.
    made.clear();
    TextureTable().ProcessPendingReleases();
    request.ovr->ovr_DestroyTextureSwapChain(request.session, chain);
    return uint64_t(0);
  };
  for (int32_t i = 0; i < length; ++i) {
    uint32_t name = 0;
    // A named local keeps the text alive through the CreateExternalTextureRef call that takes its
    // c_str().
    const std::string label = fmt::format("Oculus swapchain texture #{}", i);
    d.name = label;
    if (!studio::OvrSuccess(request.ovr->ovr_GetTextureSwapChainBufferGL(request.session, chain, i, &name)) ||
        !name)
      return fail();
    ResourceRef ref = CreateExternalTextureRef(d, name, label.c_str());
    if (!ref.IsValid()) return fail();
    made.push_back(std::move(ref));
  }
  // The images are appended and whatever the list already held stays, unlike
  // OpenXRCreateSwapchain, which empties the list first.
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
  d.usage = ResourceUsage::Dynamic;
  d.usageFlags = kVrColourUsage;
  d.width = uint32_t(request.mirrorDesc.width);
  d.height = uint32_t(request.mirrorDesc.height);
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  *request.texture = CreateExternalTextureRef(d, name, "Oculus mirror texture");
  // The invalid reference is already in the caller's slot and holds nothing, so the runtime's
  // mirror texture is all that has to be undone.
  if (!request.texture->IsValid()) {
    request.ovr->ovr_DestroyMirrorTexture(request.session, mirror);
    return 0;
  }
  return reinterpret_cast<uint64_t>(mirror);
}

// OpenXR identifies each structure by its type field and follows its next pointer. Value
// initialisation sets next and the remaining fields to zero, so callers fill in only what they
// need.
template <typename T>
T XrMake(XrStructureType type) noexcept
{
  T record{};
  record.type = type;
  return record;
}

// Picks a format by the caller's order of preference, not the runtime's: if A then B are wanted
// and the runtime lists B then A, the answer is A. The result is the numeric PixelFormat, not a GL
// constant.
uint64_t BackendGL::OpenXRGetSwapchainFormat(const VrSwapchainRequest& request)
{
  KE_LOG_INFO("Requested swapchain formats (#{}):", request.formats.size());
  for (PixelFormat f : request.formats) KE_LOG_INFO(" {}", PixelFormatToString(f));
  const XrSession session = reinterpret_cast<XrSession>(request.xrSession);
  uint32_t count = 0;
  std::vector<int64_t> offered;
  // A capacity of 0 asks for the count alone; the second call then fills the list.
  XrResult r = xrEnumerateSwapchainFormats(session, 0, &count, nullptr);
  if (XR_SUCCEEDED(r)) {
    // At most 256 entries are asked for, which bounds the allocation. The second call rewrites
    // count, hence the second min: with a capacity of 10 and a new count of 8 the list shrinks to
    // 8, and after a failure it is emptied.
    const uint32_t capacity = std::min<uint32_t>(count, 256);
    offered.resize(capacity);
    r = xrEnumerateSwapchainFormats(session, capacity, &count, offered.data());
    offered.resize(XR_SUCCEEDED(r) ? std::min(count, capacity) : 0);
  }
  if (XR_FAILED(r)) KE_LOG_ERROR("XR error: {}", int32_t(r));
  KE_LOG_INFO("Supported swapchain formats (#{}):", offered.size());
  for (int64_t glFormat : offered) {
    const PixelFormat f = PixelFormatFromGLFormat(uint32_t(glFormat));
    if (f == PixelFormat::Unknown) KE_LOG_INFO(" {}(GL const=0x{:X})", PixelFormatToString(f), glFormat);
    else KE_LOG_INFO(" {}", PixelFormatToString(f));
  }
  // The first wanted format some runtime format maps to; none is Unknown, named all the same.
  PixelFormat selected = PixelFormat::Unknown;
  for (PixelFormat f : request.formats) {
    const auto maps = [f](int64_t glFormat) { return PixelFormatFromGLFormat(uint32_t(glFormat)) == f; };
    // Unknown has to be skipped by name, since a GL format without a PixelFormat also maps to
    // Unknown and would count as a match.
    if (f == PixelFormat::Unknown || std::none_of(offered.begin(), offered.end(), maps)) continue;
    selected = f;
    break;
  }
  KE_LOG_INFO("Selected swapchain format={}", PixelFormatToString(selected));
  return uint64_t(selected);
}

uint64_t BackendGL::OpenXRCreateSwapchain(const VrSwapchainRequest& request)
{
  if (!request.textures) return 0;
  // Emptied before anything can fail, so that a return of 0 leaves no textures of an earlier chain
  // in the list.
  request.textures->clear();
  const XrSession session = reinterpret_cast<XrSession>(request.xrSession);
  auto info = XrMake<XrSwapchainCreateInfo>(XR_TYPE_SWAPCHAIN_CREATE_INFO);
  info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
  info.format = GLFormatOf(request.format).sizedFormat;
  info.sampleCount = request.sampleCount;
  info.width = request.width;
  info.height = request.height;
  info.faceCount = 1;
  info.arraySize = request.arraySize;
  info.mipCount = 1;
  XrSwapchain swapchain = XR_NULL_HANDLE;
  XrResult r = xrCreateSwapchain(session, &info, &swapchain);
  if (XR_FAILED(r)) {
    KE_LOG_ERROR("XR error: {}", int32_t(r));
    return 0;
  }
  uint32_t count = 0;
  r = xrEnumerateSwapchainImages(swapchain, 0, &count, nullptr);
  std::vector<XrSwapchainImageOpenGLKHR> images;
  if (XR_SUCCEEDED(r)) {
    const uint32_t capacity = std::min<uint32_t>(count, 256);
    // The runtime checks the type of each element before it writes the image names, so the whole
    // array is stamped before the call.
    images.assign(capacity, XrMake<XrSwapchainImageOpenGLKHR>(XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR));
    r = xrEnumerateSwapchainImages(swapchain, capacity, &count,
                                   reinterpret_cast<XrSwapchainImageBaseHeader*>(images.data()));
    images.resize(XR_SUCCEEDED(r) ? std::min(count, capacity) : 0);
  }
  if (XR_FAILED(r)) KE_LOG_ERROR("XR error: {}", int32_t(r));
  if (swapchain == XR_NULL_HANDLE) return 0;
  TextureDescription d;
  // An array size of 2 gives one array texture with two layers, an array size of 1 a plain 2D
  // texture.
  d.type = request.arraySize > 1 ? TextureType::Texture2DArray : TextureType::Texture2D;
  d.usage = ResourceUsage::Dynamic;
  d.usageFlags = kVrColourUsage;
  d.format = request.format;
  d.width = request.width;
  d.height = request.height;
  d.depth = 1;
  d.layers = request.arraySize;
  d.levelCount = 1;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string name = fmt::format("OpenXR swapchain texture #{}", i);
    d.name = name;
    ResourceRef ref = CreateExternalTextureRef(d, images[i].image, name.c_str());
    if (!ref.IsValid()) {
      // Nothing of a half-wrapped chain stays behind: its textures, then the chain.
      request.textures->clear();
      TextureTable().ProcessPendingReleases();
      xrDestroySwapchain(swapchain);
      return 0;
    }
    request.textures->push_back(std::move(ref));
  }
  return reinterpret_cast<uint64_t>(swapchain);
}

// A null target or one of another backend gives 0. RefFromNativeRenderTarget turns 0 into an empty
// reference, so that value does not lead back to a target.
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
  // Framebuffer names have 32 bits. Without the range test the cast below would cut a wider value
  // down, and 0x100000001 would find framebuffer 1.
  if (native == 0 || native > 0xFFFFFFFFull) return {};
  auto it = mFramebuffers.find(uint32_t(native));
  if (it == mFramebuffers.end()) return {};
  ResourceRef ref = ResourceRef::Acquire(it->second);
  return ref.IsValid() ? ref : ResourceRef{};
}

} // namespace ke::render
