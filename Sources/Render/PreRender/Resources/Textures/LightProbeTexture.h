// Two small texture resources that fill their storage from an asset on first use: the
// light-probe volume (type 906, a 3D texture from an image asset, rewritten box by box
// later) and the hyperuniform normals texture (type 908, a 2D UInt32 texture from a
// binary data asset). Callers make the storage while it is not made yet; a failed creation
// is made again only by an explicit CreateStorage.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Image/PixelFormat.h"
#include "Core/KETypeHandlers.h"
#include "Core/Math/Vector.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>

namespace ke {
class Image;
}

namespace ke::render {

class LightProbeTexture
{
public:
  static constexpr uint16_t kType = 906;
  LightProbeTexture();

  // Creates the 3D storage and uploads the linked image into it.
  void CreateStorage();
  bool UpdateByImage(const Image* image, uint32_t x, uint32_t y, uint32_t z);

  void XSer(XNode& node);
  // The first link (sampler) and the second (image); the HU normals texture shares it.
  void CollectAssetLinks(KEAssetLinkSet& links) const;

  AssetLink sampler;
  ResourceUsage usage = ResourceUsage::Dynamic;
  AssetLink image;
  PixelFormat pixelFormat = PixelFormat::Unknown;
  Vec3i dimensions{0, 0, 0};
  bool storageCreated = false;
  ResourceHandle texture;
};

class HUNormalsTexture
{
public:
  static constexpr uint16_t kType = 908;
  HUNormalsTexture();

  void CreateStorage();
  void XSer(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;

  AssetLink sampler;
  ResourceUsage usage = ResourceUsage::Static;
  AssetLink data;
  Vec2i dimensions{0, 0};
  bool storageCreated = false;
  ResourceHandle texture;
};

} // namespace ke::render
