// Pass attachments of a render target or the window surface, and clears as empty render
// passes whose load operations do the clearing.
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Turns clear requests into render passes that draw nothing. ResolvePassAttachments first gathers
// views, formats and size from a render target, or from the window surface when the target is
// null; ClearPass then picks the attachments named in a flag mask and records the pass on the
// frame encoder. Clear values travel as raw 32-bit patterns, one group of four per mask bit from
// the lowest up. ClearTarget, ClearColor and ClearDepth are thin entries that join the two steps.
bool HasStencilAspect(uint32_t f)
{
  return f == TextureFormat::Depth24PlusStencil8 || f == TextureFormat::Depth32FloatStencil8;
}

int32_t ColourSlot(uint64_t flag)
{
  switch (RTAttachmentFlags(flag)) {
  case RTAttachmentFlags::Color0: return 0;
  case RTAttachmentFlags::Color1: return 1;
  case RTAttachmentFlags::Color2: return 2;
  case RTAttachmentFlags::Color3: return 3;
  default: return -1;
  }
}

// Compares the whole value, so it expects one isolated flag; a mask that joins several flags does
// not match.
bool IsDepthFlag(uint64_t flag)
{
  return flag == uint64_t(RTAttachmentFlags::Depth) || flag == uint64_t(RTAttachmentFlags::DepthAndStencil);
}

} // namespace

bool BackendWebGPU::ResolvePassAttachments(RenderTargetBase* target, PassAttachments& out)
{
  // Starting from a reset matters because both paths fill in only what they find; the surface
  // path, for one, never sets colorDepthSlices.
  out = PassAttachments{};
  if (!target) {
    if (!mSurface.EnsureTextures() || !mSurface.Colour().IsValid()) return false;
    TextureStorageWebGPU* colour = mSurface.ColourTexture();
    if (!colour) return false;
    out.colorViews[0] = colour->AttachmentView(0, 0, 1);
    out.colorFormats[0] = colour->WGPUFormat();
    out.colorCount = 1;
    out.width = colour->Description().width;
    out.height = colour->Description().height;
    out.name = "Surface";
    // Depth is optional for the surface: without it the depth view keeps its reset value and the
    // call can still succeed.
    if (mSurface.Depth().IsValid())
      if (auto* depth = static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(mSurface.Depth().GetStorage()))) {
        out.depthView = depth->AttachmentView(0, 0, 1);
        out.depthFormat = depth->WGPUFormat();
        out.hasStencil = HasStencilAspect(out.depthFormat) ? 1 : 0;
      }
    mSurface.MarkUsed();
    return out.colorViews[0] != nullptr;
  }
  out.width = target->Description().width;
  out.height = target->Description().height;
  out.identity = target->Identity();
  out.name = target->Name();
  size_t index = 0;
  // The attachment list runs parallel to the set bits of the mask, lowest first. Mask 0b1010
  // yields flag 0b0010 with index 0, then 0b1000 with index 1.
  for (uint64_t rest = target->Description().attachmentMask; rest != 0; rest &= rest - 1, ++index) {
    const uint64_t flag = rest & (~rest + 1);
    if (index >= target->Attachments().size()) return false;
    const RenderTargetAttachment& a = target->Attachments()[index];
    auto* texture = static_cast<TextureStorageWebGPU*>(static_cast<TextureBase*>(a.texture.GetStorage()));
    WGPUTextureView view = AttachmentViewAt(target, index);
    // One unusable attachment fails the whole target, and out may then be partly filled, so
    // callers must not use it after false.
    if (!a.texture.IsValid() || !texture || !view) return false;
    if (IsDepthFlag(flag)) {
      out.depthView = view;
      out.depthFormat = texture->WGPUFormat();
      out.hasStencil = HasStencilAspect(out.depthFormat) ? 1 : 0;
      continue;
    }
    const int32_t slot = ColourSlot(flag);
    if (slot < 0) return false;
    out.colorViews[slot] = view;
    out.colorFormats[slot] = texture->WGPUFormat();
    const int32_t slice = AttachmentDepthSlice(target, index);
    out.colorDepthSlices[slot] = slice < 0 ? WGPU_DEPTH_SLICE_UNDEFINED : uint32_t(slice);
    // Counts up to the highest used slot, gaps included: Color0 and Color2 give 3, with
    // colorViews[1] left empty.
    out.colorCount = std::max(out.colorCount, uint32_t(slot) + 1);
  }
  return true;
}

bool BackendWebGPU::ClearPass(const PassAttachments& attachments, uint64_t mask, const std::array<uint32_t, 4>* values)
{
  WGPURenderPassColorAttachment colours[4];
  size_t colourCount = 0;
  WGPURenderPassDepthStencilAttachment depth;
  bool hasDepth = false;
  size_t valueIndex = 0;
  for (uint64_t rest = mask; rest != 0; rest &= rest - 1) {
    const uint64_t flag = rest & (~rest + 1);
    std::array<uint32_t, 4> value{};
    // Without values every attachment clears to zero bits, which means depth 0 as well.
    if (values) value = values[valueIndex];
    // Advances before the skips below, so an attachment that is missing still uses up its value
    // and later ones keep theirs.
    ++valueIndex;
    float f[4];
    // The bits are reinterpreted, not converted: 0x3F800000 becomes 1.0.
    std::memcpy(f, value.data(), sizeof(f));
    if (IsDepthFlag(flag)) {
      if (!attachments.depthView) continue;
      hasDepth = true;
      depth.view = attachments.depthView;
      depth.depthLoadOp = LoadOp::Clear;
      depth.depthStoreOp = StoreOp::Store;
      depth.depthClearValue = f[0];
      if (attachments.hasStencil) {
        depth.stencilStoreOp = StoreOp::Store;
        const bool clears = flag == uint64_t(RTAttachmentFlags::DepthAndStencil);
        // A plain depth clear loads the stencil to preserve it; only the combined flag clears it,
        // with value[1] taken as an integer.
        depth.stencilLoadOp = clears ? LoadOp::Clear : LoadOp::Load;
        depth.stencilClearValue = clears ? value[1] : 0;
      }
      continue;
    }
    const int32_t slot = ColourSlot(flag);
    if (slot < 0 || !attachments.colorViews[slot]) continue;
    // Present colours are packed from the front, so clearing only Color2 gives a pass with one
    // attachment. Each mask bit is visited once and ColourSlot knows four, so the array cannot
    // overflow.
    WGPURenderPassColorAttachment& c = colours[colourCount++];
    c.view = attachments.colorViews[slot];
    c.depthSlice = attachments.colorDepthSlices[slot];
    c.loadOp = LoadOp::Clear;
    c.storeOp = StoreOp::Store;
    c.clearValue = WGPUColor{f[0], f[1], f[2], f[3]};
  }
  if (colourCount == 0 && !hasDepth) return false;
  WGPURenderPassDescriptor pass;
  pass.label = MakeView("Clear");
  pass.colorAttachmentCount = colourCount;
  pass.colorAttachments = colourCount ? colours : nullptr;
  pass.depthStencilAttachment = hasDepth ? &depth : nullptr;
  WGPUCommandEncoder encoder = FrameEncoder();
  WGPURenderPassEncoder e = encoder ? mApi->CommandEncoderBeginRenderPass(encoder, &pass) : nullptr;
  // The clear is only recorded here; it reaches the GPU when the frame encoder is submitted.
  if (!e) return false;
  mApi->RenderPassEncoderEnd(e);
  mApi->RenderPassEncoderRelease(e);
  ++mClearPassCount;
  return true;
}

bool BackendWebGPU::ClearTarget(RenderTargetBase* target, uint64_t mask, const std::array<uint32_t, 4>* values)
{
  PassAttachments attachments;
  return ResolvePassAttachments(target, attachments) && ClearPass(attachments, mask, values);
}

bool BackendWebGPU::ClearColor(RenderTargetBase* target, const std::array<float, 4>& colour)
{
  PassAttachments attachments;
  if (!ResolvePassAttachments(target, attachments)) return false;
  std::array<uint32_t, 4> value;
  std::memcpy(value.data(), colour.data(), sizeof(value));
  return ClearPass(attachments, uint64_t(RTAttachmentFlags::Color0), &value);
}

bool BackendWebGPU::ClearDepth(RenderTargetBase* target, float depth)
{
  PassAttachments attachments;
  if (!ResolvePassAttachments(target, attachments) || !attachments.depthView) return false;
  std::array<uint32_t, 4> value{};
  std::memcpy(&value[0], &depth, 4);
  // With a stencil aspect the combined flag is used, and since value[1] is 0 the stencil is
  // cleared to 0 along with the depth.
  return ClearPass(attachments,
                   uint64_t(attachments.hasStencil ? RTAttachmentFlags::DepthAndStencil : RTAttachmentFlags::Depth),
                   &value);
}

} // namespace ke::render
