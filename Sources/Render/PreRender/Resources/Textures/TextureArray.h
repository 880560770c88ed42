// ke::render::TextureArray (type 909): a 2D texture array built from a list of image
// assets, one per layer, each aligned or scaled into the layer when its size differs.
// Storage is made once, when the array is first needed (InitAfterLoad); a failed creation
// is tried again on the next request. Layers can be rewritten later (UpdateByImage);
// derived arrays fill in format and size before creation (OnBeforeCreate).
#pragma once

#include "Core/AssetLink.h"
#include "Core/Image/PixelFormat.h"
#include "Core/KETypeHandlers.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class Asset;
class Image;
}

namespace ke::render {

struct LiveTextureInfo;

// One layer's source (type 913).
class TextureArrayLayerImage
{
public:
  static constexpr uint16_t kType = 913;
  TextureArrayLayerImage();

  void XSer(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;

  AssetLink image;
  uint32_t index = 0;
  TextureArrayAlignmentType alignment = TextureArrayAlignmentType::AlignToTopLeft;
};

class TextureArray
{
public:
  static constexpr uint16_t kType = 909;

  TextureArray();
  virtual ~TextureArray();
  // Called just before the storage is created.
  virtual void OnBeforeCreate() {}

  void InitAfterLoad();
  // The array's texture, the storage made first when the array is not initialised.
  const ResourceHandle& GetTexture();
  bool UpdateByImage(const Image& image, uint32_t x, uint32_t y, uint32_t layer);
  bool CreateStorage();
  // The source placed in a layer-sized image by the alignment (the source itself for
  // AlignToTopLeft, unknown values and sources without pixels).
  Image AlignLayerImage(const Image& source, TextureArrayAlignmentType alignment) const;

  void XSer(XNode& node);
  void XSerLayerImages(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;
  uint64_t GetMemoryFootprint() const;

  bool loaded = false;
  bool initialised = false;
  AssetLink sampler;
  ResourceUsage usage = ResourceUsage::Stream;
  std::vector<TextureArrayLayerImage> layerImages;
  ResourceHandle texture;
  uint64_t byteSize = 0;
  PixelFormat pixelFormat = PixelFormat::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 0;
};

// One row of the scripts' listing of live device textures.
struct GpuTextureRow
{
  std::string name;
  std::string type;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 0;
  uint64_t bytes = 0;
};

// The device's live textures in their order, one row each, except that an array made by one of
// the given texture-array assets stands as one row per source image, with its share of the bytes.
std::vector<GpuTextureRow> ListGpuTextureRows(const std::vector<LiveTextureInfo>& live,
                                              const std::vector<std::shared_ptr<Asset>>& arrayAssets);

} // namespace ke::render
