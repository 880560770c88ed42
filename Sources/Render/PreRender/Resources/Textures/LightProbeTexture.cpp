/*
 * Builds two GPU textures from linked assets: a 3D volume filled from an image, and a 2D texture
 * of 32-bit integers filled from raw bytes. XSer reads or writes the links and dimensions, and
 * CreateStorage turns them into a texture. The volume receives its pixels through UpdateByImage,
 * which also serves later partial writes and creates the storage itself if nobody has yet. In both
 * classes storageCreated records that creation was attempted, not that it worked, so the validity
 * of the texture handle has to be tested separately.
 */
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"

namespace ke::render {

namespace {

// Both textures are filled by upload and then read by shaders, hence transfer destination plus
// sampled.
constexpr uint32_t kSampledUpload = uint32_t(GfxITextureUsage::UsageTransferDstBIT) |
                                    uint32_t(GfxITextureUsage::UsageSampledBIT);

// Reads or writes a vector as a named child node, following the direction of the parent. On
// loading, a missing child leaves v at its current value.
template <typename V>
void XSerVectorChild(XNode& node, const char* name, V& v)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(name)) {
      // The direction is handed on by hand, since V::XSer is given only the child.
      child->loading = true;
      V::XSer(*child, v);
    }
  } else {
    XNode& child = node.AddChild(name);
    child.loading = false;
    V::XSer(child, v);
  }
}

// Run before the casts to uint32_t, where a dimension of -1 would turn into 4294967295.
bool PositiveSizes(std::initializer_list<int32_t> sizes)
{
  for (int32_t s : sizes)
    if (s <= 0) return false;
  return true;
}

} // namespace

LightProbeTexture::LightProbeTexture()
{
  sampler.mType = KETYPE_Sampler;
  image.mType = KETYPE_Image;
}

// Replaces the volume, then uploads the linked image at the origin. The later steps run even if
// creation failed or no image is linked: UpdateByImage then reports the problem, and the asset's
// resource is still dropped.
void LightProbeTexture::CreateStorage()
{
  // Set first: the upload below must not come back here.
  storageCreated = true;
  texture.Release();
  PreRender& pre = PreRender::Get();
  if (PositiveSizes({dimensions.x, dimensions.y, dimensions.z})) {
    TextureDescription d;
    d.type = TextureType::Texture3D;
    d.format = ToStoragePixelFormat(pixelFormat);
    d.usage = usage;
    d.usageFlags = kSampledUpload;
    d.width = uint32_t(dimensions.x);
    d.height = uint32_t(dimensions.y);
    d.depth = uint32_t(dimensions.z);
    d.layers = 1;
    d.levelCount = 1;
    if (CheckTextureLimits(d, "LightProbeTexture::CreateStorage", "Light Probe"))
      texture = pre.CreateTexture(d, pixelFormat, {}, false, "Light Probe");
  } else {
    KE_LOG_ERROR("LightProbeTexture::CreateStorage: dimensions {} x {} x {} are not positive", dimensions.x,
                 dimensions.y, dimensions.z);
  }
  Asset* asset = image.GetAsset();
  std::shared_ptr<Image> source = asset ? AssetImageResource(*asset) : nullptr;
  UpdateByImage(source.get(), 0, 0, 0);
  // The local reference goes first, so that it does not keep the image alive once the asset drops
  // its own.
  source.reset();
  if (asset) DropAssetResource(*asset);
  // A failed creation stays failed until an explicit CreateStorage: its callers create
  // only while the flag is clear, so a broken description logs once per write, not anew.
}

// Writes the top level of source into the box that starts at texel (x, y, z); the image's own size
// decides how large the box is. Returns false if nothing could be written.
bool LightProbeTexture::UpdateByImage(const Image* source, uint32_t x, uint32_t y, uint32_t z)
{
  // A first call creates the storage and uploads the linked image, so the write below lands on top
  // of it.
  if (!storageCreated) CreateStorage();
  const bool hasPixels = source && (!source->pixels.empty() || (!source->levels.empty() && source->levels[0].data));
  if (!hasPixels || !texture.IsValid()) {
    KE_LOG_ERROR("LightProbeTexture::UpdateByImage: not valid");
    return false;
  }
  // An image can pass the test above on its pixels alone, yet have no level to take the size and
  // data from.
  if (source->levels.empty() || !source->levels[0].data) return false;
  const Image::Level& top = source->levels[0];
  // The box gives start and end per axis, with the end exclusive: 8 texels from x = 16 are passed
  // as 16, 24.
  return PreRender::Get().WriteTexture(texture, {x, x + top.width, y, y + top.height, z, z + top.depth},
                                       source->format, top.data, top.size, 0);
}

// Serves loading and saving alike. It does not touch the texture or storageCreated, so values
// loaded after creation take effect only at the next CreateStorage.
void LightProbeTexture::XSer(XNode& node)
{
  XSerLinkChild(node, "sampler", sampler);
  XSerEnumField(node, "usage", KETYPE_ResourceUsage, usage);
  XSerLinkChild(node, "image", image);
  XSerEnumField(node, "pixelFormat", KETYPE_PixelFormat, pixelFormat);
  XSerVectorChild(node, "dimensions", dimensions);
}

void LightProbeTexture::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(sampler);
  links.insert(image);
}

HUNormalsTexture::HUNormalsTexture()
{
  sampler.mType = KETYPE_Sampler;
  data.mType = KETYPE_BinData;
}

// Validates the linked bytes step by step. Each early return leaves the texture handle as it was,
// with the flag already set.
void HUNormalsTexture::CreateStorage()
{
  storageCreated = true;
  Asset* asset = data.GetAsset();
  if (!asset) return;
  if (!asset->mResource.HasValue()) asset->Load();
  // Tested again because the load may have failed or produced another type; AsRef below relies on
  // it.
  if (asset->mResource.GetType() != KETYPE_BinData || !asset->mResource.HasValue()) return;
  const std::shared_ptr<BinDataResource>& bytes = asset->mResource.AsRef<BinDataResource>();
  if (!bytes) return;
  if (!PositiveSizes({dimensions.x, dimensions.y})) {
    KE_LOG_ERROR("HUNormalsTexture::CreateStorage: dimensions {} x {} are not positive", dimensions.x, dimensions.y);
    return;
  }
  // Four bytes per texel, in 64 bits: 128 x 128 needs 65536 bytes, while 65536 x 65536 would
  // overflow 32 bits. Surplus data is accepted, and only the needed part is uploaded.
  const uint64_t needed = uint64_t(dimensions.x) * uint64_t(dimensions.y) * 4;
  if (bytes->mBytes.size() < needed) {
    KE_LOG_ERROR("HUNormalsTexture::CreateStorage: {} bytes of data for {} x {} texels", bytes->mBytes.size(),
                 dimensions.x, dimensions.y);
    return;
  }
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::UInt32;
  d.usageFlags = kSampledUpload;
  d.width = uint32_t(dimensions.x);
  d.height = uint32_t(dimensions.y);
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  if (!CheckTextureLimits(d, "HUNormalsTexture::CreateStorage", "")) return;
  // The description's usage is ignored: the data never changes.
  texture = PreRender::Get().CreateTexture(d, PixelFormat::UInt32, {bytes->mBytes.data(), size_t(needed)}, false, "");
}

void HUNormalsTexture::XSer(XNode& node)
{
  XSerLinkChild(node, "sampler", sampler);
  XSerEnumField(node, "usage", KETYPE_ResourceUsage, usage);
  XSerLinkChild(node, "data", data);
  XSerVectorChild(node, "dimensions", dimensions);
}

void HUNormalsTexture::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(sampler);
  links.insert(data);
}

} // namespace ke::render
