/*
 * Gives the texture resources their common helpers: choosing a storage format, checking sizes and
 * pixel buffers, moving links and enums through the node tree, and fetching or dropping an asset's
 * decoded image. The helpers keep no state of their own. The asset ones act on the asset passed
 * in, and an image dropped there is loaded again by the next fetch.
 */
#include "Render/PreRender/Resources/Textures/TextureResources.h"

#include "Core/Asset/Asset.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Core/XNode.h"

namespace ke::render {

PixelFormat ToStoragePixelFormat(PixelFormat format) noexcept
{
  switch (format) {
    case PixelFormat::RGB888: return PixelFormat::RGBA8888;
    case PixelFormat::BGR888: return PixelFormat::BGRA8888;
    case PixelFormat::RGB16U: return PixelFormat::RGBA16U;
    case PixelFormat::RGB32f: return PixelFormat::RGBA32f;
    case PixelFormat::RGB16f: return PixelFormat::RGBA16f;
    default: return format;
  }
}

std::span<const uint8_t> ImageLevelBytes(const Image& image)
{
  if (image.levels.empty() || !image.levels[0].data || image.pixels.empty()) return {};
  const uint8_t* begin = image.levels[0].data;
  const uint8_t* bufferEnd = image.pixels.data() + image.pixels.size();
  // A top level that points outside the image's own buffer has no known bound here, so the result
  // is empty.
  if (begin < image.pixels.data() || begin >= bufferEnd) return {};
  uint64_t total = 0;
  for (const Image::Level& level : image.levels) total += level.data ? level.size : 0;
  // The levels are taken to follow one another, and only their sum is checked. In a 1000 byte
  // buffer with the top level at byte 200, they may total at most 800.
  if (total > uint64_t(bufferEnd - begin)) return {};
  return {begin, size_t(total)};
}

bool CheckTextureLimits(const TextureDescription& d, const char* where, const std::string& name)
{
  const bool sides = d.width > 0 && d.height > 0 && d.depth > 0 && d.layers > 0 && d.width <= kMaxTextureSide &&
                     d.height <= kMaxTextureSide && d.depth <= kMaxTextureSide && d.layers <= kMaxTextureLayers;
  TextureDescriptionCheck check;
  // The size is worked out only for sides within their limits. An RGBA32f texture of 16384 x 16384
  // passes the side test but needs 4 GiB for one level, so it fails on the 2 GiB byte limit.
  if (sides && CheckTextureDescription(d, d.format, false, false, check) && check.fullSize <= kMaxTextureBytes)
    return true;
  KE_LOG_ERROR("{}: texture '{}' of {} x {} x {} with {} layers and {} levels is outside the device limits", where,
               name, d.width, d.height, d.depth, d.layers, d.levelCount);
  return false;
}

void XSerLinkChild(XNode& node, const char* name, AssetLink& link)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) {
      child->loading = true;
      link.XSer(*child);
    }
  } else {
    XNode& child = node.AddChild(name);
    child.loading = false;
    link.XSer(child);
  }
}

void XSerEnumChild(XNode& node, const char* name, uint16_t enumType, int64_t& value)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) {
      const std::string text = XNode::EnsureParsed(child->value).text;
      XNode::StringToEnumKEType(enumType, text.c_str(), value);
    }
  } else {
    node.AddChild(name).SetString(XNode::EnumToStringKEType(enumType, value));
  }
}

std::shared_ptr<Image> AssetImageResource(Asset& asset)
{
  if (!asset.mResource.HasValue()) asset.Load();
  // Tested after the load, so this also covers a load that brought nothing.
  if (asset.mResource.GetType() != KETYPE_Image || !asset.mResource.HasValue()) return nullptr;
  return asset.mResource.AsRef<Image>();
}

void DropAssetResource(Asset& asset)
{
  asset.mResource.Clear();
}

std::string AssetResourceName(const Asset& asset)
{
  return asset.mSidecar.mName.empty() ? asset.mName : asset.mSidecar.mName;
}

} // namespace ke::render
