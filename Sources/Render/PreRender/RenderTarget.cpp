#include "Render/PreRender/RenderTarget.h"

#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"

#include <fmt/format.h>

namespace ke::render {

namespace {

bool IsDepthFormat(uint32_t f) noexcept
{
  return f >= uint32_t(PixelFormat::Depth16) && f <= uint32_t(PixelFormat::Depth32Stencil8X24);
}

bool HasStencil(uint32_t f) noexcept
{
  return f == uint32_t(PixelFormat::Depth24Stencil8) || f == uint32_t(PixelFormat::Depth32Stencil8X24);
}

constexpr uint32_t kUsageColorAttachment = 16;
constexpr uint32_t kUsageDepthStencilAttachment = 32;

} // namespace

std::string FormatAttachmentName(const std::string& targetName, const char* kind)
{
  try {
    return fmt::format("{} {} Attachment", targetName, kind ? kind : "");
  } catch (...) {
    return {};
  }
}

std::unique_ptr<RenderTarget> RenderTarget::Create(PreRender& preRender, const std::string& name,
                                                   uint32_t textureType, uint32_t width, uint32_t height,
                                                   uint32_t layerCount, std::span<const uint32_t> formats)
{
  RenderTargetDescription description;
  description.width = width;
  description.height = height;
  std::vector<ResourceHandle> textures; // released on every early return
  uint32_t colorIndex = 0;
  bool depthSeen = false;
  for (const uint32_t format : formats) {
    const bool depth = IsDepthFormat(format);
    if (depth && depthSeen) {
      KE_LOG_WARN("More than 1 depth attachment {} provided, ignoring ...",
                  PixelFormatToString(static_cast<PixelFormat>(format)));
      continue;
    }
    // Six attachments would let a fifth and sixth colour through with the bits 128 and 256,
    // which name no attachment: every backend refuses such a layer target, after the
    // attachment textures were made for nothing. So the cap is the four named colour bits
    // (with at most one depth attachment that is five), refused as quietly as the seventh.
    if (!depth && colorIndex >= kMaxRenderTargetColorAttachments) return nullptr;
    const uint64_t bit = depth ? (HasStencil(format) ? 4u : 2u) : (uint64_t(8) << colorIndex++);
    ResourceHandle texture = preRender.CreateTextureAsset(
        static_cast<TextureType>(textureType), static_cast<PixelFormat>(format), width, height, 1, layerCount, 1,
        depth ? kUsageDepthStencilAttachment : kUsageColorAttachment,
        FormatAttachmentName(name, depth ? "Depth" : "Color").c_str());
    if (!texture.IsValid()) {
      KE_LOG_ERROR("Failed to create attachment for render target {}", name);
      return nullptr;
    }
    RenderTargetAttachmentDesc entry;
    entry.attachmentBit = bit;
    entry.format = static_cast<PixelFormat>(format);
    description.attachments.push_back(entry);
    textures.push_back(std::move(texture));
    depthSeen = depthSeen || depth;
  }

  // Reached only without formats (any format with no layers fails as a texture): a target
  // with no layers and no attachments would otherwise come back as made.
  if (layerCount == 0) {
    KE_LOG_ERROR("Render target {} needs at least one layer and one attachment", name);
    return nullptr;
  }
  std::unique_ptr<RenderTarget> target(new RenderTarget(preRender, name, width, height));
  target->mLayers.reserve(layerCount);
  for (uint32_t layer = 0; layer < layerCount; ++layer) {
    for (RenderTargetAttachmentDesc& entry : description.attachments) entry.layer = layer;
    const ResourceHandle handle = preRender.CreateRenderTarget(description, textures, name.c_str());
    RenderTargetInfo info = handle.IsValid() ? preRender.GetRenderTargetInfo(handle) : RenderTargetInfo{};
    if (!info.handle.IsValid()) {
      KE_LOG_ERROR("Failed to create render target resource for the layer #{} of the render target {}", layer, name);
      return nullptr;
    }
    target->mLayers.push_back(std::move(info));
  }
  return target;
}

std::unique_ptr<RenderTarget> RenderTarget::CreateArray(PreRender& preRender, const std::string& name, uint32_t width,
                                                        uint32_t height, uint32_t layerCount,
                                                        std::span<const uint32_t> formats)
{
  return Create(preRender, name, uint32_t(TextureType::Texture2DArray), width, height, layerCount, formats);
}

bool RenderTarget::ClearAllLayers(uint64_t mask, std::span<const ClearValue> values)
{
  bool all = true;
  for (const RenderTargetInfo& layer : mLayers) all = mPreRender->ClearTarget(&layer, mask, values) && all;
  return all;
}

const ResourceHandle& RenderTarget::GetAttachment(uint64_t bit) const
{
  static const ResourceHandle empty;
  if (mLayers.empty()) return empty;
  for (const RenderTargetAttachmentInfo& a : mLayers.front().attachmentInfos)
    if (a.attachmentBit == bit) return a.texture;
  return empty;
}

} // namespace ke::render
