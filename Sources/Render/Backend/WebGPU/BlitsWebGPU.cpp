// What draws with the backend's own blit programs (BlitPipelinesWebGPU.h): colour blits of
// one level and layer, target blits (a texture copy where the rectangles allow one, else
// colour, depth and bit-by-bit stencil draws), and mipmap generation. Everything records
// into the frame command encoder.
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ke::render {

using namespace wgpu;

namespace {

// True for formats with a depth aspect, with or without stencil. BlitLevel and GenerateMipmaps
// turn these away, while DrawDepthBlit accepts nothing else as a destination.
bool IsDepthFormat(uint32_t f)
{
  return f == TextureFormat::Depth16Unorm || f == TextureFormat::Depth24Plus || f == TextureFormat::Depth24PlusStencil8 ||
         f == TextureFormat::Depth32Float || f == TextureFormat::Depth32FloatStencil8;
}

// The combined formats only. It decides whether a depth pass must state stencil load and store
// operations, and whether a DepthAndStencil blit has a stencil half to draw.
bool HasStencil(uint32_t f)
{
  return f == TextureFormat::Depth24PlusStencil8 || f == TextureFormat::Depth32FloatStencil8;
}

// Integer textures cannot be sampled with a filtering sampler at all, whatever the device
// features. A format that is not listed here is left to the IsUnfilterable test in
// RefuseUnfilterable.
bool IsIntegerFormat(uint32_t f)
{
  return f == TextureFormat::R8Uint || f == TextureFormat::R8Sint || f == TextureFormat::R16Uint ||
         f == TextureFormat::R16Sint || f == TextureFormat::R32Uint || f == TextureFormat::R32Sint ||
         f == TextureFormat::RGBA16Uint;
}

// Mip sizes halve, rounding down, and stop at 1: a width of 300 is 75 at level 2 and, since 300 >>
// 9 is 0, 1 at level 9. A shift by 32 or more is undefined for a 32-bit value, hence the test on
// level. Because the result is at least 1, Normalised can divide by it.
uint32_t LevelSize(uint32_t size, uint32_t level) { return std::max(1u, level < 32 ? size >> level : 0u); }

// The rectangle clipped to a level; empty when nothing remains.
struct Clip
{
  // Half-open pixel bounds: x1 and y1 lie one past the last pixel. ClipRect keeps x1 >= x0 and y1
  // >= y0, so the unsigned widths x1 - x0 taken by the draws cannot wrap.
  uint32_t x0, y0, x1, y1;
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
};
// Turns an origin-and-size rectangle into bounds within the level. On a 32x32 level, {-10, 0, 50,
// 20} gives x from 0 to 32 (the right edge, 40, is cut) and y from 0 to 20.
Clip ClipRect(const TargetRect& r, uint32_t width, uint32_t height)
{
  // 64-bit arithmetic, so that origin plus size cannot overflow before it is clamped.
  const int64_t W = width, H = height;
  const int64_t x0 = std::clamp<int64_t>(r[0], 0, W), y0 = std::clamp<int64_t>(r[1], 0, H);
  // The lower limit is x0 or y0 rather than 0, so a negative size collapses to an empty clip
  // instead of an inverted one.
  const int64_t x1 = std::clamp<int64_t>(int64_t(r[0]) + r[2], x0, W), y1 = std::clamp<int64_t>(int64_t(r[1]) + r[3], y0, H);
  return Clip{uint32_t(x0), uint32_t(y0), uint32_t(x1), uint32_t(y1)};
}

// The source rectangle as origin and size in texture coordinates, the 16 bytes that the colour,
// depth and stencil programs all receive. It is not clipped, so values outside 0 to 1 are
// possible.
std::array<float, 4> Normalised(const TargetRect& r, uint32_t width, uint32_t height, bool flip)
{
  const float W = float(width), H = float(height);
  // Flipping starts at the far edge and walks back with a negative height: {0, 0, 64, 32} on a
  // 64x64 level becomes {0, 0.5, 1, -0.5}, where the unflipped form is {0, 0, 1, 0.5}.
  if (flip) return {float(r[0]) / W, float(int64_t(r[1]) + r[3]) / H, float(r[2]) / W, -float(r[3]) / H};
  return {float(r[0]) / W, float(r[1]) / H, float(r[2]) / W, float(r[3]) / H};
}

} // namespace

// ---------------------------------------------------------------------------------------
// Internal pipelines

// ---------------------------------------------------------------------------------------
// Drawing

namespace {

// A uniform buffer filled through its mapping at creation.
WGPUBuffer UniformBuffer(const WgpuTable& api, WGPUDevice device, const void* data, uint64_t size)
{
  WGPUBufferDescriptor d;
  d.usage = BufferUsage::Uniform;
  d.size = size;
  // Mapping at creation lets the data be written without a queue write or a CopyDst usage. WebGPU
  // then requires the size to be a multiple of 4; the callers here pass 16 and 2304.
  d.mappedAtCreation = 1;
  WGPUBuffer buffer = api.DeviceCreateBuffer(device, &d);
  if (!buffer) return nullptr;
  void* p = api.BufferGetMappedRange(buffer, 0, size_t(size));
  if (p) std::memcpy(p, data, size_t(size));
  // Unmapped even when the range came back null. A buffer that is still mapped may not be used by
  // submitted work, so this must happen before the caller's draws reach the queue.
  api.BufferUnmap(buffer);
  if (!p) {
    api.BufferRelease(buffer);
    return nullptr;
  }
  // The caller owns this reference and releases it once its draw is recorded.
  return buffer;
}

} // namespace

// The blit and mipmap programs sample with a filtering sampler, which WebGPU does not allow
// on an integer or unfilterable float texture: the bind group is refused and, unchecked, the
// blit would report success having copied nothing.
bool BackendWebGPU::RefuseUnfilterable(TextureStorageWebGPU& texture)
{
  const uint32_t f = texture.WGPUFormat();
  // Depth formats are let through here, so a caller that must not sample them has to test for them
  // itself. Float formats depend on the device: the float32Filterable feature is passed on to the
  // check.
  const bool refused = IsIntegerFormat(f) ||
                       (!IsDepthFormat(f) && IsUnfilterable(texture.StorageFormat(), mFeatures.float32Filterable));
  // Only the warning is limited by ReportOnce; the refusal itself is returned on each call.
  if (refused && ReportOnce("filtering blit", texture.Name())) {
    const char* text = pixelformat::GetPixelFormatDescriptor(texture.StorageFormat()).name;
    std::string_view name = text ? text : "";
    // Drops the 13 characters of the "PixelFormat::" qualifier, so the log shows the bare format
    // name.
    if (name.rfind("PixelFormat::", 0) == 0) name.remove_prefix(13);
    KE_LOG_WARN("WebGPU: texture {} cannot be blitted with filtering ({})", texture.Name(), name);
  }
  return refused;
}

// Draws one level and layer of a colour texture into one level and layer of another, in a render
// pass of its own on the frame encoder. The pipeline is picked by the destination's format alone,
// which is how a blit converts between formats. True means that the pass and its bind group were
// made, even if the clipped rectangle was empty and nothing was drawn.
bool BackendWebGPU::BlitLevel(TextureStorageWebGPU* source, uint32_t sourceLevel, uint32_t sourceLayer,
                              const TargetRect& sourceRect, TextureStorageWebGPU* destination, uint32_t destinationLevel,
                              uint32_t destinationLayer, const TargetRect& destinationRect, bool linear, bool flip)
{
  if (!source || !destination || !source->Texture() || !destination->Texture()) return false;
  if (IsDepthFormat(source->WGPUFormat())) return false;
  if (source->Description().type == TextureType::Texture3D) {
    if (ReportOnce("3D blit source", source->Name()))
      KE_LOG_WARN("WebGPU: a scaled or converting blit from 3D texture {} is not supported", source->Name());
    return false;
  }
  if (RefuseUnfilterable(*source)) return false;
  WGPURenderPipeline pipeline = nullptr;
  // Must come before Sampler and ColourGroupLayout are read below: those are null until the first
  // Ensure call of the family has made them.
  if (!mBlitPipelines.EnsureBlitPipeline(destination->WGPUFormat(), pipeline)) return false;
  WGPUTextureView sourceView = source->SampledLevelView(sourceLevel, sourceLayer);
  WGPUTextureView destinationView = destination->AttachmentView(destinationLevel, destinationLayer, 1);
  if (!sourceView || !destinationView) return false;
  const TextureDescription& sd = source->Description();
  const std::array<float, 4> rect = Normalised(sourceRect, LevelSize(sd.width, sourceLevel),
                                               LevelSize(sd.height, sourceLevel), flip);
  ++mBlitCount;
  mLastBlitRect = rect;
  WGPUBuffer uniforms = UniformBuffer(*mApi, mGpuDevice, rect.data(), 16);
  if (!uniforms) return false;
  WGPUBindGroupEntry entries[3];
  entries[0].binding = 0;
  entries[0].textureView = sourceView;
  entries[1].binding = 1;
  entries[1].sampler = mBlitPipelines.Sampler(linear);
  entries[2].binding = 2;
  entries[2].buffer = uniforms;
  entries[2].size = 16;
  WGPUBindGroupDescriptor bd;
  bd.layout = mBlitPipelines.ColourGroupLayout();
  bd.entryCount = 3;
  bd.entries = entries;
  WGPUBindGroup group = mApi->DeviceCreateBindGroup(mGpuDevice, &bd);
  WGPURenderPassColorAttachment colour;
  colour.view = destinationView;
  // WebGPU wants a slice index for a 3D attachment and the undefined value for any other kind, so
  // for a 3D destination destinationLayer serves as the depth slice.
  colour.depthSlice = destination->Description().type == TextureType::Texture3D ? destinationLayer
                                                                                 : WGPU_DEPTH_SLICE_UNDEFINED;
  // Load, not Clear: the pixels outside the destination rectangle have to survive the blit.
  colour.loadOp = LoadOp::Load;
  colour.storeOp = StoreOp::Store;
  WGPURenderPassDescriptor pd;
  pd.label = MakeView("Blit");
  pd.colorAttachmentCount = 1;
  pd.colorAttachments = &colour;
  WGPUCommandEncoder encoder = FrameEncoder();
  // The pending timestamp writes go to the first pass that takes them. Swapping in null keeps a
  // later pass from writing the same queries again.
  pd.timestampWrites = std::exchange(mPendingTimestampWrites, nullptr);
  WGPURenderPassEncoder pass = encoder ? mApi->CommandEncoderBeginRenderPass(encoder, &pd) : nullptr;
  const bool ok = pass && group;
  if (ok) {
    const TextureDescription& dd = destination->Description();
    const Clip c = ClipRect(destinationRect, LevelSize(dd.width, destinationLevel), LevelSize(dd.height, destinationLevel));
    mLastBlitClip = {int32_t(c.x0), int32_t(c.y0), int32_t(c.x1 - c.x0), int32_t(c.y1 - c.y0)};
    // WebGPU does not accept a scissor reaching outside the attachment, which is why the clipped
    // rectangle is used. With an empty clip the pass is still begun and ended, so timestamp writes
    // taken above are not lost.
    if (!c.Empty()) {
      mApi->RenderPassEncoderSetViewport(pass, float(c.x0), float(c.y0), float(c.x1 - c.x0), float(c.y1 - c.y0), 0.0f,
                                         1.0f);
      mApi->RenderPassEncoderSetScissorRect(pass, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
      mApi->RenderPassEncoderSetPipeline(pass, pipeline);
      mApi->RenderPassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
      // Three vertices and no vertex buffer: the positions come from the vertex shader, and the
      // viewport places them on the destination rectangle.
      mApi->RenderPassEncoderDraw(pass, 3, 1, 0, 0);
    }
  }
  if (pass) {
    mApi->RenderPassEncoderEnd(pass);
    mApi->RenderPassEncoderRelease(pass);
  }
  // Releasing right after recording is allowed, since the recorded commands keep their own
  // references to the group and the buffer. The two views are not released here.
  if (group) mApi->BindGroupRelease(group);
  mApi->BufferRelease(uniforms);
  return ok;
}

// Draws into the depth aspect of one level and layer. The source arrives as a bare view with its
// rectangle already normalised, so only the destination is checked here, and depthSource must tell
// truly whether the view is a depth texture or a float one.
bool BackendWebGPU::DrawDepthBlit(WGPUTextureView sourceView, bool depthSource, const std::array<float, 4>& rect,
                                  TextureStorageWebGPU* destination, uint32_t level, uint32_t layer,
                                  const TargetRect& destinationRect)
{
  if (!sourceView || !destination || !destination->Texture() || !IsDepthFormat(destination->WGPUFormat()) ||
      destination->Description().type == TextureType::Texture3D)
    return false;
  WGPURenderPipeline pipeline = nullptr;
  if (!mBlitPipelines.EnsureDepthBlitPipeline(destination->WGPUFormat(), depthSource, pipeline)) return false;
  WGPUTextureView view = destination->AttachmentView(level, layer, 1);
  if (!view) return false;
  WGPUBuffer uniforms = UniformBuffer(*mApi, mGpuDevice, rect.data(), 16);
  if (!uniforms) return false;
  WGPUBindGroupEntry entries[2];
  // The two source kinds have separate bindings, 0 for depth and 2 for float, each with its own
  // group layout. This choice, the layout below and the pipeline above must all follow the same
  // depthSource, or the bind group does not match.
  entries[0].binding = depthSource ? 0 : 2;
  entries[0].textureView = sourceView;
  entries[1].binding = 1;
  entries[1].buffer = uniforms;
  entries[1].size = 16;
  WGPUBindGroupDescriptor bd;
  bd.layout = mBlitPipelines.DepthGroupLayout(depthSource);
  bd.entryCount = 2;
  bd.entries = entries;
  WGPUBindGroup group = mApi->DeviceCreateBindGroup(mGpuDevice, &bd);
  WGPURenderPassDepthStencilAttachment ds;
  ds.view = view;
  ds.depthLoadOp = LoadOp::Load;
  ds.depthStoreOp = StoreOp::Store;
  // WebGPU requires stencil operations when the attachment has a stencil aspect and refuses them
  // when it has none. Load and store leave the existing stencil as it was.
  if (HasStencil(destination->WGPUFormat())) {
    ds.stencilLoadOp = LoadOp::Load;
    ds.stencilStoreOp = StoreOp::Store;
  }
  WGPURenderPassDescriptor pd;
  pd.label = MakeView("Depth blit");
  pd.depthStencilAttachment = &ds;
  WGPUCommandEncoder encoder = FrameEncoder();
  pd.timestampWrites = std::exchange(mPendingTimestampWrites, nullptr);
  WGPURenderPassEncoder pass = encoder ? mApi->CommandEncoderBeginRenderPass(encoder, &pd) : nullptr;
  const bool ok = pass && group;
  if (ok) {
    const TextureDescription& dd = destination->Description();
    const Clip c = ClipRect(destinationRect, LevelSize(dd.width, level), LevelSize(dd.height, level));
    if (!c.Empty()) {
      mApi->RenderPassEncoderSetViewport(pass, float(c.x0), float(c.y0), float(c.x1 - c.x0), float(c.y1 - c.y0), 0.0f,
                                         1.0f);
      mApi->RenderPassEncoderSetScissorRect(pass, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
      mApi->RenderPassEncoderSetPipeline(pass, pipeline);
      mApi->RenderPassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
      mApi->RenderPassEncoderDraw(pass, 3, 1, 0, 0);
    }
  }
  if (pass) {
    mApi->RenderPassEncoderEnd(pass);
    mApi->RenderPassEncoderRelease(pass);
  }
  if (group) mApi->BindGroupRelease(group);
  mApi->BufferRelease(uniforms);
  return ok;
}

// Copies stencil through nine draws in one pass, because a fragment shader cannot write a stencil
// value without an optional feature: the first draw covers all bits with reference 0, then one
// draw handles each of the eight bits. The same texture on both sides is refused, even for
// different levels.
bool BackendWebGPU::DrawStencilBlit(TextureStorageWebGPU* source, uint32_t sourceLevel, uint32_t sourceLayer,
                                    const TargetRect& sourceRect, TextureStorageWebGPU* destination, uint32_t level,
                                    uint32_t layer, const TargetRect& destinationRect)
{
  if (!source || !destination || source == destination || source->Description().type == TextureType::Texture3D ||
      destination->Description().type == TextureType::Texture3D)
    return false;
  WGPUTextureView stencil = source->StencilView(sourceLevel, sourceLayer);
  WGPUTextureView view = destination->AttachmentView(level, layer, 1);
  const std::array<WGPURenderPipeline, 9>* pipelines = nullptr;
  if (!stencil || !view || !mBlitPipelines.EnsureStencilBlitPipelines(destination->WGPUFormat(), pipelines)) return false;
  const TextureDescription& sd = source->Description();
  const std::array<float, 4> rect =
      Normalised(sourceRect, LevelSize(sd.width, sourceLevel), LevelSize(sd.height, sourceLevel), false);
  // One buffer holds nine blocks, 256 bytes apart (9 * 256 = 2304), because 256 is WebGPU's
  // default alignment for uniform buffer offsets. Each block has the rectangle in bytes 0 to 15
  // and the bit mask in bytes 16 to 19; the rest stays zero.
  std::vector<uint8_t> blocks(2304, 0);
  for (uint32_t k = 0; k < 9; ++k) {
    std::memcpy(&blocks[256 * k], rect.data(), 16);
    // Block 0 carries no bit, and block k carries bit k - 1: k = 3 sits at offset 768 with mask 4,
    // k = 8 at offset 2048 with mask 128.
    const uint32_t bit = k == 0 ? 0u : 1u << (k - 1);
    std::memcpy(&blocks[256 * k + 16], &bit, 4);
  }
  WGPUBuffer uniforms = UniformBuffer(*mApi, mGpuDevice, blocks.data(), blocks.size());
  if (!uniforms) return false;
  WGPUBindGroup groups[9] = {};
  bool ok = true;
  for (uint32_t k = 0; k < 9; ++k) {
    WGPUBindGroupEntry entries[2];
    entries[0].binding = 0;
    entries[0].textureView = stencil;
    entries[1].binding = 1;
    entries[1].buffer = uniforms;
    entries[1].offset = 256 * k;
    // Binds the 20 bytes in use plus zero padding up to 32, a multiple of 16.
    entries[1].size = 32;
    WGPUBindGroupDescriptor bd;
    bd.layout = mBlitPipelines.StencilGroupLayout();
    bd.entryCount = 2;
    bd.entries = entries;
    groups[k] = mApi->DeviceCreateBindGroup(mGpuDevice, &bd);
    // A failed group does not leave the loop; it only prevents the drawing, and the release loop
    // at the end skips the null entries.
    ok = ok && groups[k];
  }
  WGPURenderPassDepthStencilAttachment ds;
  ds.view = view;
  ds.depthLoadOp = LoadOp::Load;
  ds.depthStoreOp = StoreOp::Store;
  ds.stencilLoadOp = LoadOp::Load;
  ds.stencilStoreOp = StoreOp::Store;
  WGPURenderPassDescriptor pd;
  pd.label = MakeView("Stencil blit");
  pd.depthStencilAttachment = &ds;
  WGPUCommandEncoder encoder = FrameEncoder();
  pd.timestampWrites = std::exchange(mPendingTimestampWrites, nullptr);
  WGPURenderPassEncoder pass = encoder ? mApi->CommandEncoderBeginRenderPass(encoder, &pd) : nullptr;
  ok = ok && pass;
  if (ok) {
    const TextureDescription& dd = destination->Description();
    const Clip c = ClipRect(destinationRect, LevelSize(dd.width, level), LevelSize(dd.height, level));
    if (!c.Empty()) {
      mApi->RenderPassEncoderSetViewport(pass, float(c.x0), float(c.y0), float(c.x1 - c.x0), float(c.y1 - c.y0), 0.0f,
                                         1.0f);
      mApi->RenderPassEncoderSetScissorRect(pass, c.x0, c.y0, c.x1 - c.x0, c.y1 - c.y0);
      // Order matters: the draw over all bits has to come first, as after the others it would
      // overwrite the bits they had set.
      for (uint32_t k = 0; k < 9; ++k) {
        mApi->RenderPassEncoderSetPipeline(pass, (*pipelines)[k]);
        mApi->RenderPassEncoderSetBindGroup(pass, 0, groups[k], 0, nullptr);
        // 255 has all eight bits set, so the same reference serves whichever single bit the
        // current pipeline writes.
        mApi->RenderPassEncoderSetStencilReference(pass, k == 0 ? 0u : 255u);
        mApi->RenderPassEncoderDraw(pass, 3, 1, 0, 0);
      }
    }
  }
  if (pass) {
    mApi->RenderPassEncoderEnd(pass);
    mApi->RenderPassEncoderRelease(pass);
  }
  for (WGPUBindGroup g : groups)
    if (g) mApi->BindGroupRelease(g);
  mApi->BufferRelease(uniforms);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Target blits and mipmaps

bool BackendWebGPU::ResolveBlitSide(RenderTargetBase* target, uint64_t flag, BlitSide& out)
{
  out = {};
  if (!target) {
    // The surface's textures must exist before its colour and depth references are read.
    if (!mSurface.EnsureTextures()) return false;
    const bool depth = flag == uint64_t(RTAttachmentFlags::Depth) || flag == uint64_t(RTAttachmentFlags::DepthAndStencil);
    if (!depth && flag != uint64_t(RTAttachmentFlags::Color0)) return false;
    const ResourceRef& ref = depth ? mSurface.Depth() : mSurface.Colour();
    if (!ref.IsValid()) return false;
    out.texture = static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(ref.GetStorage()));
    // Runs for a colour blit on either side, so reading from the surface marks it as used just as
    // drawing to it does.
    if (!depth) mSurface.MarkUsed();
    return out.texture != nullptr;
  }
  if (!(target->Description().attachmentMask & flag)) return false;
  const RenderTargetAttachment& a = target->AttachmentRecord(flag);
  if (!a.texture.IsValid()) return false;
  out.texture = static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(a.texture.GetStorage()));
  out.level = a.mipLevel;
  out.layer = a.firstLayer;
  return out.texture != nullptr;
}

// Handles each attachment in the mask by itself, by copy where possible and by drawing otherwise.
// A failure makes the result false but does not stop the remaining attachments, so false can still
// mean that some were blitted. An empty mask returns true.
bool BackendWebGPU::BlitRenderTarget(RenderTargetBase* source, const TargetRect& sourceRect,
                                     RenderTargetBase* destination, const TargetRect& destinationRect, uint64_t mask,
                                     BlitOptions)
{
  bool result = true;
  for (uint64_t rest = mask; rest != 0; rest &= rest - 1) {
    // Isolates the lowest set bit, and the loop step clears it: a mask of 10 (binary 1010) yields
    // flag 2, then flag 8.
    const uint64_t flag = rest & (~rest + 1);
    BlitSide from, to;
    if (!ResolveBlitSide(source, flag, from) || !ResolveBlitSide(destination, flag, to)) {
      result = false;
      continue;
    }
    TextureStorageWebGPU* s = from.texture;
    TextureStorageWebGPU* d = to.texture;
    const TextureDescription& sd = s->Description();
    const TextureDescription& dd = d->Description();
    const uint32_t sw = LevelSize(sd.width, from.level), sh = LevelSize(sd.height, from.level);
    const uint32_t dw = LevelSize(dd.width, to.level), dh = LevelSize(dd.height, to.level);
    // The sums are made in 64 bits so that a large origin plus size cannot wrap round and pass as
    // inside.
    const auto inside = [](const TargetRect& r, uint32_t w, uint32_t h) {
      return r[0] >= 0 && r[1] >= 0 && r[2] > 0 && r[3] > 0 && int64_t(r[0]) + r[2] <= w && int64_t(r[1]) + r[3] <= h;
    };
    const auto whole = [](const TargetRect& r, uint32_t w, uint32_t h) {
      return r[0] == 0 && r[1] == 0 && uint32_t(r[2]) == w && uint32_t(r[3]) == h;
    };
    const bool depthFlag =
        flag == uint64_t(RTAttachmentFlags::Depth) || flag == uint64_t(RTAttachmentFlags::DepthAndStencil);
    // A copy must lie inside both levels, and depth and stencil copy only whole levels;
    // anything else is drawn (WebGPU refuses such copies and the frame would be lost).
    bool plain = sourceRect[2] == destinationRect[2] && sourceRect[3] == destinationRect[3] &&
                 s->WGPUFormat() == d->WGPUFormat() && s != d && inside(sourceRect, sw, sh) &&
                 inside(destinationRect, dw, dh);
    // A 64x64 colour rectangle moved to another place in a texture of the same format is copied,
    // and one scaled to 32x32 is drawn. For depth even an unscaled part of a level is drawn.
    if (plain && IsDepthFormat(s->WGPUFormat()))
      plain = whole(sourceRect, sw, sh) && whole(destinationRect, dw, dh);
    if (plain) {
      WGPUTexelCopyTextureInfo a, b;
      a.texture = s->Texture();
      a.mipLevel = from.level;
      // The layer goes into the z origin, which WebGPU reads as the array layer of a 2D texture or
      // the slice of a 3D one.
      a.origin = {uint32_t(sourceRect[0]), uint32_t(sourceRect[1]), from.layer};
      b.texture = d->Texture();
      b.mipLevel = to.level;
      b.origin = {uint32_t(destinationRect[0]), uint32_t(destinationRect[1]), to.layer};
      WGPUExtent3D size{uint32_t(sourceRect[2]), uint32_t(sourceRect[3]), 1};
      WGPUCommandEncoder encoder = FrameEncoder();
      if (!encoder) {
        result = false;
        continue;
      }
      mApi->CommandEncoderCopyTextureToTexture(encoder, &a, &b, &size);
      ++mTextureCopyCount;
      continue;
    }
    if (depthFlag) {
      // The conditions short-circuit, so the source view is requested only once both sides are
      // known to be depth textures that are not 3D.
      const bool depthOk = IsDepthFormat(s->WGPUFormat()) && IsDepthFormat(d->WGPUFormat()) &&
                           sd.type != TextureType::Texture3D && dd.type != TextureType::Texture3D &&
                           DrawDepthBlit(s->SampledLevelView(from.level, from.layer), true,
                                         Normalised(sourceRect, sw, sh, false), d, to.level, to.layer, destinationRect);
      if (!depthOk) result = false;
      // Stencil is attempted even if the depth draw failed. A source without stencil does not turn
      // the result false; it leaves the destination's stencil alone and warns.
      if (flag == uint64_t(RTAttachmentFlags::DepthAndStencil) && HasStencil(d->WGPUFormat())) {
        if (!HasStencil(s->WGPUFormat())) {
          if (ReportOnce("stencil blit", d->Name()))
            KE_LOG_WARN("WebGPU: the source of a blit into {} has no stencil; its stencil is left as it was", d->Name());
        } else if (!DrawStencilBlit(s, from.level, from.layer, sourceRect, d, to.level, to.layer, destinationRect)) {
          result = false;
        }
      }
      continue;
    }
    // Colour draws filter linearly, so integer and unfilterable float sources fail here although a
    // plain copy of them succeeds.
    if (!BlitLevel(s, from.level, from.layer, sourceRect, d, to.level, to.layer, destinationRect, true, false))
      result = false;
  }
  return result;
}

// A blit of the first colour attachment only. Mind the parameter order: both targets come first
// here, while BlitRenderTarget pairs each target with its rectangle.
bool BackendWebGPU::CopyColor(RenderTargetBase* source, RenderTargetBase* destination, const TargetRect& sourceRect,
                              const TargetRect& destinationRect)
{
  return BlitRenderTarget(source, sourceRect, destination, destinationRect, uint64_t(RTAttachmentFlags::Color0),
                          kBlitOptionsNone);
}

bool BackendWebGPU::GenerateMipmaps(TextureBase* base)
{
  auto* texture = static_cast<TextureStorageWebGPU*>(base);
  if (!texture || !texture->Texture()) return false;
  const TextureDescription& d = texture->Description();
  // A single level needs no work and counts as success, so this comes before the checks that could
  // refuse the texture.
  if (d.levelCount <= 1) return true;
  if (!texture->IsRenderAttachmentCapable() || d.type == TextureType::Texture3D ||
      IsDepthFormat(texture->WGPUFormat())) {
    if (ReportOnce("mipmap generation", texture->Name()))
      KE_LOG_WARN("WebGPU: mipmaps of texture {} cannot be generated (not renderable)", texture->Name());
    return false;
  }
  // BlitLevel makes the same check, but testing here refuses the texture before anything is
  // recorded.
  if (RefuseUnfilterable(*texture)) return false;
  for (uint32_t layer = 0; layer < std::max(d.layers, 1u); ++layer)
    for (uint32_t level = 1; level < d.levelCount; ++level) {
      const TargetRect from{0, 0, int32_t(LevelSize(d.width, level - 1)), int32_t(LevelSize(d.height, level - 1))};
      const TargetRect to{0, 0, int32_t(LevelSize(d.width, level)), int32_t(LevelSize(d.height, level))};
      // Source and destination are the same texture, which WebGPU permits because each pass reads
      // one level and writes another. A failure stops at once and leaves the levels already
      // recorded in place.
      if (!BlitLevel(texture, level - 1, layer, from, texture, level, layer, to, true, false)) return false;
    }
  return true;
}

} // namespace ke::render
