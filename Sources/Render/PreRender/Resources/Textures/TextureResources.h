// What the texture resources share: the storage format of an image format, the tree forms
// of their links and enum fields, and the hand-over of an image asset's decoded image.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Image/PixelFormat.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ke {
class Asset;
class Image;
class XNode;
} // namespace ke

namespace ke::render {

struct TextureDescription;

// The format the backend stores an image of `format` in (three-channel formats gain an
// alpha channel); the data is still handed over in the image's own format.
PixelFormat ToStoragePixelFormat(PixelFormat format) noexcept;

// The bytes of every level from the top level's pointer, when they lie inside the image's
// own buffer; empty otherwise.
std::span<const uint8_t> ImageLevelBytes(const Image& image);

// Sizes from descriptions and file headers are outside data. Every side must be positive
// and at most kMaxTextureSide, the layers at most kMaxTextureLayers, and the storage of all
// levels at most kMaxTextureBytes; false with one log line from `where` otherwise.
inline constexpr uint32_t kMaxTextureSide = 16384;
inline constexpr uint32_t kMaxTextureLayers = 2048;
inline constexpr uint64_t kMaxTextureBytes = 0x80000000ull;
bool CheckTextureLimits(const TextureDescription& description, const char* where, const std::string& name);

// The asset link as the child `name` (read when present, always written).
void XSerLinkChild(XNode& node, const char* name, AssetLink& link);
// An enum field by its registered name: an absent child or an unknown name keeps it.
void XSerEnumChild(XNode& node, const char* name, uint16_t enumType, int64_t& value);
template <typename E>
void XSerEnumField(XNode& node, const char* name, uint16_t enumType, E& value)
{
  int64_t v = int64_t(value);
  XSerEnumChild(node, name, enumType, v);
  value = E(v);
}

// The asset's image resource (type 130), loading the resource when the asset holds none;
// null when the asset holds anything else.
std::shared_ptr<Image> AssetImageResource(Asset& asset);
// Destroys the asset's in-memory resource through its type handler; it loads again on demand.
void DropAssetResource(Asset& asset);
// The name a render resource takes from its asset: the sidecar's name when set, else the asset's.
std::string AssetResourceName(const Asset& asset);

} // namespace ke::render
