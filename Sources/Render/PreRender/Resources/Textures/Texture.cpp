/*
 * Gives a texture its GPU storage on demand, either from an image handed over by code or from a
 * linked asset that is decoded or a raw DDS file. GetResourceHandle is the entry point: it drops
 * storage whose asset revision has changed, then picks Update or LoadFromImageLink. Decoded images
 * also pass through Update, while DDS bytes go from LoadDdsBytes straight to the backend. The
 * handle, the image and imageVersion are the state these paths share. Pixel data is released after
 * a linked load, but the level sizes of a decoded image stay available.
 */
#include "Render/PreRender/Resources/Textures/Texture.h"

#include "Core/Asset/Asset.h"
#include "Core/Image/ImageUtils.h"
#include "Core/Image/PixelFormatInfo.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"
#include "Render/PreRender/Sampler.h"

#include <cstring>

namespace ke::render {

namespace {

constexpr uint32_t kSampledUpload = uint32_t(GfxITextureUsage::UsageTransferDstBIT) |
                                    uint32_t(GfxITextureUsage::UsageSampledBIT);
// The pixels follow a 4-byte magic and a 124-byte header, and the DX10 extension adds 20 more: 128
// + 20 = 148.
constexpr uint32_t kDdsHeaderBytes = 128;
constexpr uint32_t kDdsDx10HeaderBytes = 148;

// Copies the bytes because the offset need not be aligned for a uint32_t. There is no bounds check
// here, so the caller must know that at + 4 lies within the string.
uint32_t ReadU32(const std::string& bytes, size_t at)
{
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Gives the size of the whole texture in its storage format, or 0 when the description is refused.
uint64_t StorageBytes(const TextureDescription& d)
{
  TextureDescriptionCheck check;
  return CheckTextureDescription(d, d.format, false, false, check) ? check.fullSize : 0;
}

} // namespace

Texture::Texture()
{
  imageLink.mType = KETYPE_Image;
  samplerLink.mType = KETYPE_Sampler;
}

// Delegates first so that both links carry their asset types. The result of Update is not passed
// on, so a caller who uploads at once has to look at the handle. Without uploadNow, the first
// GetResourceHandle call creates the storage.
Texture::Texture(std::string textureName, const SamplerParams& samplerParams, uint32_t textureUsage, Image img,
                 bool uploadNow, bool generateMipmaps)
  : Texture()
{
  name = std::move(textureName);
  usage = textureUsage;
  image = std::move(img);
  ownSampler = std::make_unique<Sampler>(samplerParams);
  if (uploadNow) Update(generateMipmaps);
}

// Defined where Sampler.h is included, because the unique_ptr members need the complete type to
// delete their samplers.
Texture::~Texture() = default;

// Rewrites level 0 when storage exists and creates the texture otherwise, so generateMipmaps
// matters only on creation. An image without levels counts as success, although nothing is
// uploaded.
bool Texture::Update(bool generateMipmaps)
{
  if (!image.IsValid()) {
    kelogerr("Texture::Update: image not valid");
    return false;
  }
  if (image.levels.empty()) {
    KE_LOG_WARN("Texture::Update: input image has no data");
    return true;
  }
  PreRender& pre = PreRender::Get();
  const Image::Level& top = image.levels[0];
  const std::span<const uint8_t> bytes = ImageLevelBytes(image);
  if (handle.IsValid()) {
    // A write addresses the six cube faces as z 0 to 6, whereas the creation below describes them
    // as six layers of depth 1.
    const uint32_t depth = image.IsCubemap() ? 6 : top.depth;
    if (bytes.empty()) return false;
    return pre.WriteTexture(handle, {0, top.width, 0, top.height, 0, depth}, image.format, bytes.data(),
                            bytes.size(), 0);
  }
  TextureDescription d;
  d.type = image.IsCubemap() ? TextureType::TextureCube
                             : (top.depth > 1 ? TextureType::Texture3D : TextureType::Texture2D);
  d.format = ToStoragePixelFormat(image.format);
  d.usage = ResourceUsage(usage);
  d.usageFlags = kSampledUpload | (generateMipmaps ? uint32_t(GfxITextureUsage::UsageTransferSrcBIT) : 0u);
  d.width = top.width;
  d.height = top.height;
  d.depth = image.IsCubemap() ? 1 : top.depth;
  d.layers = image.IsCubemap() ? 6 : 1;
  d.levelCount = uint32_t(image.levels.size());
  if (!pre.IsPixelFormatSupported(d.format)) {
    KE_LOG_ERROR("Texture::Update failed: Loaded image contains texture in format {}, but this format is not "
                 "supported by the GPU.",
                 PixelFormatToString(d.format));
    return false;
  }
  handle = pre.CreateTexture(d, image.format, bytes, generateMipmaps, name.c_str());
  TextureDescription described;
  // The size comes from the description read back from the backend, since generated mips give the
  // texture more levels than were asked for.
  if (handle.IsValid() && pre.GetTextureDesc(handle, described)) gpuByteSize = StorageBytes(described);
  return handle.IsValid();
}

void Texture::LoadDdsBytes(Asset& asset)
{
  const std::string& bytes = asset.mContent;
  // A file of exactly 128 bytes has no pixels and is refused too. Passing this test also keeps the
  // fixed header reads below, the last ending at byte 88, within the string.
  if (bytes.size() <= kDdsHeaderBytes || std::memcmp(bytes.data(), "DDS ", 4) != 0) return;
  const PixelFormat format =
      Image::PixelFormatFromDDSHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (format == PixelFormat::Unknown) return;
  // The code at offset 84 counts only when the flag at offset 80 says that a four-character code
  // is present.
  const bool dx10 = (ReadU32(bytes, 80) & 4) != 0 && std::memcmp(bytes.data() + 84, "DX10", 4) == 0;
  const uint32_t start = dx10 ? kDdsDx10HeaderBytes : kDdsHeaderBytes;
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = ToStoragePixelFormat(format);
  d.usage = ResourceUsage(usage);
  d.usageFlags = kSampledUpload;
  d.width = ReadU32(bytes, 16);
  d.height = ReadU32(bytes, 12);
  d.depth = 1;
  d.layers = 1;
  d.levelCount = ReadU32(bytes, 28) == 0 ? 1 : ReadU32(bytes, 28);
  // The header is outside data: sizes must be positive, within the device limits and the
  // mip chain, and the pixels it describes must be in the file.
  if (d.levelCount > FullMipChain(d.width, d.height) ||
      !CheckTextureLimits(d, "Texture::LoadFromImageLink", name))
    return;
  TextureDescriptionCheck check;
  // The length is compared with start before the subtraction, which would otherwise wrap around
  // for a file cut off inside the DX10 header. An 8x4 DXT1 file of 144 bytes just passes: 144 -
  // 128 = 16.
  if (!CheckTextureDescription(d, format, true, false, check) || check.initialDataSize == 0 ||
      check.initialDataSize > Image::kMaxBytes || bytes.size() < start ||
      check.initialDataSize > bytes.size() - start) {
    KE_LOG_ERROR("Texture::LoadFromImageLink: DDS file of '{}' holds fewer bytes than its header describes", name);
    return;
  }
  PreRender& pre = PreRender::Get();
  const auto* pixels = reinterpret_cast<const uint8_t*>(bytes.data()) + start;
  // Only the described bytes are handed over, so anything after them in the file is ignored.
  handle = pre.CreateTexture(d, format, {pixels, size_t(check.initialDataSize)}, false, name.c_str());
  TextureDescription described;
  if (handle.IsValid() && pre.GetTextureDesc(handle, described)) gpuByteSize = StorageBytes(described);
}

void Texture::LoadFromImageLink()
{
  // Clearing first means that a failed load cannot leave the previous image's size behind.
  image.Clear();
  Asset* asset = imageLink.GetAsset();
  if (asset) {
    // Recorded before the load is tried, so that the new storage is matched to this revision and
    // not released again on the next request.
    imageVersion = asset->mRevision;
    if (name.empty()) name = AssetResourceName(*asset);
  }
  if (asset) {
    if (std::shared_ptr<Image> source = AssetImageResource(*asset)) {
      // Works on a copy, because conversion changes the image in place and the source is shared
      // with the asset.
      Image local(*source);
      const auto wanted = PixelFormat(pixelFormat);
      // A pixelFormat of 0 asks for no conversion. A failed one is not fatal, and the image goes
      // on in the format it has.
      if (pixelFormat != 0 && !ImageUtils::ConvertImageFormatIfNeeded(local, wanted)) {
        KE_LOG_WARN("Failed to convert texture image for the texture '{}' from '{}' to '{}'", name,
                    PixelFormatToString(local.format), PixelFormatToString(wanted));
      }
      pixelFormat = uint32_t(local.format);
      image = std::move(local);
      Update(false);
      // The decoded image is dropped only after a successful upload, so a failed one leaves it
      // there for the next attempt.
      if (handle.IsValid()) DropAssetResource(*asset);
    } else if (asset->mResource.GetType() != KETYPE_Image && asset->LoadTextContent()) {
      LoadDdsBytes(*asset);
      asset->ClearTextContent();
      // Clearing a string keeps its capacity, so this asks for the file-sized buffer to be given
      // back.
      asset->mContent.shrink_to_fit();
    }
  }
  image.ReleasePixelData();
  valid = handle.IsValid() || image.IsValid();
}

bool Texture::UpdateByImage(const Image& source, uint32_t x, uint32_t y, uint32_t z)
{
  if (source.IsValid() && image.IsValid() && handle.IsValid()) {
    if (source.levels.empty()) {
      KE_LOG_WARN("Texture::UpdateByImage: input image has no data");
      return true;
    }
    const Image::Level& top = source.levels[0];
    if (!top.data) return false;
    // Goes through GetResourceHandle so that a changed asset is reloaded before the tile is
    // written on top.
    return PreRender::Get().WriteTexture(GetResourceHandle(), {x, x + top.width, y, y + top.height, z, z + top.depth},
                                         source.format, top.data, top.size, 0);
  }
  KE_LOG_ERROR("Texture::UpdateByImage: image or texture is not valid");
  return false;
}

ResourceHandle& Texture::GetResourceHandle()
{
  if (handle.IsValid()) {
    Asset* asset = imageLink.GetAsset();
    // Releasing makes the handle invalid, which sends this same call on to the loading code below.
    if (asset && asset->mRevision != imageVersion) handle.Release();
  }
  if (handle.IsValid()) return handle;
  // A texture made by code from its own image has nothing to load: reloading would clear
  // the image it was given, so its storage is made from that image instead.
  const bool ownImage = imageLink.mId.IsEmpty() && !imageLink.mAsset && !ImageLevelBytes(image).empty();
  if (ownImage)
    Update(false);
  else
    LoadFromImageLink();
  return handle;
}

// The result is never null, and the callers below use it unchecked. The texture still owns the
// pointer unless it comes from the linked asset.
Sampler* Texture::GetSampler()
{
  if (ownSampler) return ownSampler.get();
  if (Asset* asset = samplerLink.GetAsset()) {
    if (!asset->mResource.HasValue()) asset->Load();
    if (asset->mResource.GetType() == KETYPE_Sampler && asset->mResource.HasValue())
      if (Sampler* linked = asset->mResource.AsRef<Sampler>().get()) return linked;
  }
  // Kept apart from ownSampler, which is tested first and would hide a sampler link that is set or
  // loaded later.
  if (!defaultSampler) defaultSampler = std::make_unique<Sampler>(TextureDefaultSamplerParams());
  return defaultSampler.get();
}

std::pair<uint64_t, uint64_t> Texture::GetSamplerHandle()
{
  Sampler* sampler = GetSampler();
  if (!sampler->handle.IsValid()) sampler->InitSamplerResource();
  return {sampler->handle.GetId(), sampler->handle.GetSerial()};
}

// Unlike GetSamplerHandle, this reports a sampler whose backend resource could not be created, by
// returning null.
const Sampler* Texture::GetSamplerRecord()
{
  Sampler* sampler = GetSampler();
  if (!sampler->handle.IsValid()) sampler->InitSamplerResource();
  return sampler->handle.IsValid() ? sampler : nullptr;
}

std::pair<uint32_t, uint32_t> Texture::GetSize()
{
  // Without level records this runs a full load, so asking for the size can also create the GPU
  // storage.
  if (!image.IsValid() || image.levels.empty()) LoadFromImageLink();
  if (image.levels.empty()) return {0, 0};
  return {image.levels[0].width, image.levels[0].height};
}

bool Texture::HasImageData()
{
  if (!image.IsValid() || image.levels.empty()) LoadFromImageLink();
  return image.IsValid() && !image.levels.empty();
}

void Texture::XSer(XNode& node)
{
  XSerLinkChild(node, "sampler", samplerLink);
  XSerLinkChild(node, "image", imageLink);
  XSerEnumField(node, "usage", KETYPE_ResourceUsage, usage);
  XSerEnumField(node, "pixelFormat", KETYPE_PixelFormat, pixelFormat);
}

void Texture::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(imageLink);
  links.insert(samplerLink);
}

// Counts main memory only, with the GPU share kept in gpuByteSize. Once the pixels are released,
// little more than the object itself remains.
uint64_t Texture::GetMemoryFootprint() const
{
  return image.GetDataSize() + sizeof(Texture);
}

} // namespace ke::render
