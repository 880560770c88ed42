/*
 * Turns the linked sky image into a cube texture. LoadFromAssetLink takes the image out of its
 * asset and passes it to LoadFromImage, which converts panoramas, keeps the cube in cubeImage and
 * calls CreateStorage to upload it. CreateStorage reads cubeImage, so it must run before the CPU
 * pixels are released. GetSamplerHandle works independently of the image and resolves the linked
 * sampler on demand.
 */
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"
#include "Render/PreRender/Sampler.h"

namespace ke::render {

SkyboxTexture::SkyboxTexture()
{
  sampler.mType = KETYPE_Sampler;
  image.mType = KETYPE_Image;
}

void SkyboxTexture::LoadFromAssetLink()
{
  loadRequested = true;
  if (Asset* asset = image.GetAsset()) {
    if (std::shared_ptr<Image> source = AssetImageResource(*asset)) {
      // Moving avoids a second copy of a large panorama. It also empties the asset's own image,
      // which is why the resource is dropped below.
      Image taken = std::move(*source);
      source.reset();
      LoadFromImage(std::move(taken), textureType, color, strength);
    }
    DropAssetResource(*asset);
  }
  // True when pixels are still waiting in cubeImage, as after a failed upload.
  hasImage = !cubeImage.pixels.empty();
}

// Type, strength and colour are stored only once the upload has succeeded, so a failed load leaves
// the old settings in place.
bool SkyboxTexture::LoadFromImage(Image source, SkyTextureType type, const Vec4f& fadeColor, float fadeStrength)
{
  if (source.pixels.empty()) {
    kelogerr("Failed to load skybox image");
    return false;
  }
  Image converted;
  if (type == SkyTextureType::Dome || type == SkyTextureType::Sphere)
    converted = ConvertToCubemap(source, fadeColor, fadeStrength, type);
  else
    converted = std::move(source);
  // Also covers images that skipped conversion: any type other than Dome or Sphere must already be
  // a cube.
  if (converted.pixels.empty() || !converted.IsCubemap()) {
    kelogerr("Failed to convert skybox image to cubemap");
    return false;
  }
  // Stored before the upload because CreateStorage reads the member. If the upload fails, the
  // pixels stay here for another CreateStorage.
  cubeImage = std::move(converted);
  if (!CreateStorage()) {
    kelogerr("Failed to create HW texture for the skybox image");
    return false;
  }
  textureType = type;
  strength = fadeStrength;
  color = fadeColor;
  cubeImage.ReleasePixelData();
  hasImage = false;
  return true;
}

bool SkyboxTexture::CreateStorage()
{
  if (cubeImage.pixels.empty()) return false;
  if (cubeImage.levels.empty()) return true;
  const std::span<const uint8_t> bytes = ImageLevelBytes(cubeImage);
  if (bytes.empty()) return false;
  const Image::Level& top = cubeImage.levels[0];
  PreRender& pre = PreRender::Get();
  // An existing texture is rewritten in place, the range 0 to 6 covering the six faces as layers.
  if (texture.IsValid())
    return pre.WriteTexture(texture, {0, top.width, 0, top.height, 0, 6}, cubeImage.format, bytes.data(), bytes.size(),
                            0);
  TextureDescription d;
  d.type = TextureType::TextureCube;
  d.format = ToStoragePixelFormat(cubeImage.format);
  d.usage = usage;
  d.usageFlags = uint32_t(GfxITextureUsage::UsageTransferDstBIT) | uint32_t(GfxITextureUsage::UsageSampledBIT);
  d.width = top.width;
  d.height = top.height;
  d.depth = 1;
  d.layers = 6;
  d.levelCount = uint32_t(cubeImage.levels.size());
  texture = pre.CreateTexture(d, cubeImage.format, bytes, false, "Skybox");
  return texture.IsValid();
}

// Loads the sampler asset if needed, then checks its type before AsRef. A missing or mistyped
// asset gives an empty handle.
ResourceHandle SkyboxTexture::GetSamplerHandle()
{
  Asset* asset = sampler.GetAsset();
  if (!asset) return {};
  if (!asset->mResource.HasValue()) asset->Load();
  if (asset->mResource.GetType() != KETYPE_Sampler || !asset->mResource.HasValue()) return {};
  Sampler* linked = asset->mResource.AsRef<Sampler>().get();
  if (!linked) return {};
  if (!linked->handle.IsValid()) linked->InitSamplerResource();
  return linked->handle;
}

void SkyboxTexture::XSer(XNode& node)
{
  XSerLinkChild(node, "sampler", sampler);
  XSerLinkChild(node, "image", image);
  XSerEnumField(node, "usage", KETYPE_ResourceUsage, usage);
  XSerEnumField(node, "textureType", KETYPE_SkyTextureType, textureType);
  if (node.loading) {
    if (XNode* child = node.FindChild("color")) {
      child->loading = true;
      Vec4f::XSer(*child, color);
    }
    // Like the colour, a strength missing from the node keeps its current value.
    if (XNode* child = node.FindChild("strength")) strength = float(XNode::GetDouble(XNode::EnsureParsed(child->value)));
  } else {
    XNode& child = node.AddChild("color");
    child.loading = false;
    Vec4f::XSer(child, color);
    XNode::SetDouble(node.AddChild("strength").value, strength);
  }
}

void SkyboxTexture::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(sampler);
  links.insert(image);
}

} // namespace ke::render
