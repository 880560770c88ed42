/*
 * Turns a list of image assets into one 2D array texture, one image per layer, and lists live
 * device textures for scripts. The first request for the texture runs the set-up: storage is
 * created, then each layer entry has its image loaded, aligned, converted to the array's format
 * and written with the same update call that is open to callers later. Two flags carry the state:
 * initialised means set-up was tried, loaded means storage exists and the layer list was gone
 * through. The listing at the end matches loaded arrays to device textures by handle serial.
 */
#include "Render/PreRender/Resources/Textures/TextureArray.h"

#include "Core/Asset/Asset.h"
#include "Core/Image/ImageUtils.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"

#include <iterator>
#include <unordered_map>

namespace ke::render {

TextureArrayLayerImage::TextureArrayLayerImage()
{
  image.mType = KETYPE_Image;
}

void TextureArrayLayerImage::XSer(XNode& node)
{
  XSerLinkChild(node, "imageRes", image);
  if (node.loading) {
    // An absent child keeps the index the object already has, which is 0 for a new layer.
    if (XNode* child = node.FindChild("index")) index = uint32_t(XNode::GetInt(XNode::EnsureParsed(child->value)));
  } else {
    XNode::SetInt(node.AddChild("index").value, index);
  }
  XSerEnumField(node, "alignment", KETYPE_TextureArrayAlignmentType, alignment);
}

void TextureArrayLayerImage::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(image);
}

TextureArray::TextureArray()
{
  sampler.mType = KETYPE_Sampler;
}

TextureArray::~TextureArray() = default;

const ResourceHandle& TextureArray::GetTexture()
{
  if (!initialised) InitAfterLoad();
  return texture;
}

// A layer with a bad index, no image or a failed conversion is logged and skipped while the rest
// still load, so loaded says that storage exists, not that every layer holds its image.
void TextureArray::InitAfterLoad()
{
  if (loaded) return;
  // Set before any other work because UpdateByImage, used below, calls this method while the flag
  // is false; set at the end, the two would call each other without end.
  initialised = true;
  if (!layerImages.empty() && layerImages.size() != layers)
    KE_LOG_WARN("TextureArray: defined to have {} layers but {} layer images specified", layers, layerImages.size());
  // Must come before CreateStorage, which reads the format and size that an override may fill in
  // here.
  OnBeforeCreate();
  if (!CreateStorage()) {
    // Once: the array stays initialised and unloaded, so later binds do not try (and log) again.
    KE_LOG_WARN("TextureArray: failed to create GPU resource");
    return;
  }
  for (TextureArrayLayerImage& layer : layerImages) {
    // Checked before the asset is touched, so a bad entry costs no image load. With 4 layers the
    // valid indices are 0 to 3.
    if (layer.index >= layers) {
      KE_LOG_WARN("TextureArray: invalid layer index {}", layer.index);
      continue;
    }
    Asset* asset = layer.image.GetAsset();
    std::shared_ptr<Image> source = asset ? AssetImageResource(*asset) : nullptr;
    if (!source) {
      KE_LOG_WARN("TextureArray: failed to load image for layer {}", layer.index);
      continue;
    }
    Image aligned = AlignLayerImage(*source, layer.alignment);
    // The local reference goes first and then the asset's, so neither keeps the decoded source in
    // memory during conversion and upload. The asset is not null here, since a source was found
    // through it.
    source.reset();
    DropAssetResource(*asset);
    if (!ImageUtils::ConvertImageFormatIfNeeded(aligned, pixelFormat)) {
      KE_LOG_WARN("TextureArray: failed to convert layer {} to internal format", layer.index);
      continue;
    }
    if (!UpdateByImage(aligned, 0, 0, layer.index)) KE_LOG_WARN("TextureArray: failed to update layer {}", layer.index);
  }
  loaded = true;
}

bool TextureArray::CreateStorage()
{
  // A zero side fails here without a log line from CheckTextureLimits; zero layers are left to
  // that check.
  if (width == 0 || height == 0) return false;
  TextureDescription d;
  d.type = TextureType::Texture2DArray;
  d.format = pixelFormat;
  d.usage = usage;
  // The layer writes need the transfer destination bit, and reads in shaders need the sampled bit.
  d.usageFlags = uint32_t(GfxITextureUsage::UsageTransferDstBIT) | uint32_t(GfxITextureUsage::UsageSampledBIT);
  d.width = width;
  d.height = height;
  d.depth = 1;
  d.layers = layers;
  // One level only, which is why UpdateByImage refuses images with more.
  d.levelCount = 1;
  if (!CheckTextureLimits(d, "TextureArray::CreateStorage", "Texture Array")) return false;
  PreRender& pre = PreRender::Get();
  texture = pre.CreateTexture(d, PixelFormat::Unknown, {}, false, "Texture Array");
  TextureDescription described;
  // The byte size comes from the description reported for the new texture, not from the requested
  // one. If either step fails, byteSize keeps its old value and the creation still counts.
  if (texture.IsValid() && pre.GetTextureDesc(texture, described)) {
    TextureDescriptionCheck check;
    if (CheckTextureDescription(described, described.format, false, false, check)) byteSize = check.fullSize;
  }
  return texture.IsValid();
}

Image TextureArray::AlignLayerImage(const Image& source, TextureArrayAlignmentType alignment) const
{
  const bool hasPixels = !source.levels.empty() && source.levels[0].data;
  const float w = hasPixels ? float(source.levels[0].width) : 0.0f;
  const float h = hasPixels ? float(source.levels[0].height) : 0.0f;
  // Free space per axis, negative when the source is larger than the layer. A 128 wide source in a
  // 256 wide layer gives dx = 128, so right alignment shifts by 128 and centring by 64; a 320 wide
  // source gives dx = -64 and a centring shift of -32.
  const float dx = float(width) - w, dy = float(height) - h;
  float tx = 0, ty = 0;
  using A = TextureArrayAlignmentType;
  // A layer without pixels has nothing to place and no size to scale from.
  if (!hasPixels || w == 0 || h == 0) return source;
  switch (alignment) {
    case A::AlignToTopRight: tx = dx; break;
    case A::AlignToBottomLeft: ty = dy; break;
    case A::AlignToBottomRight: tx = dx, ty = dy; break;
    case A::AlignToTopCenter: tx = dx / 2; break;
    case A::AlignToBottomCenter: tx = dx / 2, ty = dy; break;
    case A::AlignToLeftCenter: ty = dy / 2; break;
    case A::AlignToRightCenter: tx = dx, ty = dy / 2; break;
    case A::AlignToCenter: tx = dx / 2, ty = dy / 2; break;
    case A::ScaleToFit: {
      // Each axis has its own factor, so the aspect ratio is not kept: 128 x 64 into 256 x 256
      // scales by 2 and 4.
      const Mat3f scale(float(width) / w, 0, 0, 0, float(height) / h, 0, 0, 0, 1);
      return ImageUtils::TransformImage(source, scale, PixelAddressMode::ClampToBorder, PixelFilter::Bilinear, width,
                                        height);
    }
    default: return source;
  }
  const Mat3f place(1, 0, 0, 0, 1, 0, tx, ty, 1);
  return ImageUtils::TransformImage(source, place, PixelAddressMode::ClampToBorder, PixelFilter::Bilinear, width,
                                    height);
}

bool TextureArray::UpdateByImage(const Image& image, uint32_t x, uint32_t y, uint32_t layer)
{
  if (!initialised) InitAfterLoad();
  const bool hasPixels = !image.pixels.empty() || (!image.levels.empty() && image.levels[0].data);
  if (!hasPixels || !texture.IsValid()) {
    KE_LOG_ERROR("image or texture not valid");
    return false;
  }
  // Pixels without a level entry: nothing is written, yet the call reports success.
  if (image.levels.empty()) {
    KE_LOG_WARN("input image has no data");
    return true;
  }
  if (image.levels.size() > 1) {
    KE_LOG_ERROR("mipmaps are not supported");
    return false;
  }
  const Image::Level& top = image.levels[0];
  if (!top.data) return false;
  // The box holds start and end pairs with the end excluded: a 64 x 32 image at (16, 8) on layer 3
  // gives 16, 80, 8, 40, 3, 4. Nothing is clipped here, so the caller must keep the box inside the
  // layer.
  return PreRender::Get().WriteTexture(texture, {x, x + top.width, y, y + top.height, layer, layer + 1}, image.format,
                                       top.data, top.size, 0);
}

void TextureArray::XSer(XNode& node)
{
  XSerLinkChild(node, "sampler", sampler);
  XSerEnumField(node, "usage", KETYPE_ResourceUsage, usage);
  XSerEnumField(node, "pixelFormat", KETYPE_PixelFormat, pixelFormat);
  // Starts from the current values, so a missing child leaves the sizes as they were. The layer
  // count travels as z.
  Vec3ui dimensions(width, height, layers);
  if (node.loading) {
    if (XNode* child = node.FindChild("dimensions")) {
      child->loading = true;
      Vec3ui::XSer(*child, dimensions);
    }
  } else {
    XNode& child = node.AddChild("dimensions");
    child.loading = false;
    Vec3ui::XSer(child, dimensions);
  }
  width = dimensions.x, height = dimensions.y, layers = dimensions.z;
  XSerLayerImages(node);
}

void TextureArray::XSerLayerImages(XNode& node)
{
  if (node.loading) {
    XNode* list = node.FindChild("layerImages");
    if (!list) return;
    // Cleared only once a list is found: a node without one keeps the present layers, while an
    // empty one removes them.
    layerImages.clear();
    for (auto& child : list->children) {
      TextureArrayLayerImage& layer = layerImages.emplace_back();
      child->loading = true;
      layer.XSer(*child);
    }
  } else {
    XNode& list = node.AddChild("layerImages");
    list.loading = false;
    for (TextureArrayLayerImage& layer : layerImages) {
      XNode& item = list.AddChild("v");
      item.loading = false;
      layer.XSer(item);
    }
  }
}

void TextureArray::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(sampler);
  for (const TextureArrayLayerImage& layer : layerImages) links.insert(layer.image);
}

uint64_t TextureArray::GetMemoryFootprint() const
{
  return sizeof(TextureArray) + layerImages.size() * sizeof(TextureArrayLayerImage);
}

std::vector<GpuTextureRow> ListGpuTextureRows(const std::vector<LiveTextureInfo>& live,
                                              const std::vector<std::shared_ptr<Asset>>& arrayAssets)
{
  static const char* const kTypeNames[] = {"Unknown", "1D", "1D Array", "2D", "2D Array", "3D", "Cube", "Cube Array"};
  // Arrays whose storage is made and registered, by the key the device list carries.
  std::unordered_map<uint64_t, const TextureArray*> arrays;
  for (const std::shared_ptr<Asset>& asset : arrayAssets) {
    if (!asset) continue;
    const KEAny& resource = asset->mResource;
    // The value is read as a shared pointer below, so its type, its presence and the by-reference
    // mark must all hold before the cast.
    if (resource.GetType() != TextureArray::kType || !resource.HasValue() || resource.info->byRef != 1) continue;
    const auto* holder = static_cast<const std::shared_ptr<TextureArray>*>(resource.ValuePtr());
    const TextureArray* array = holder ? holder->get() : nullptr;
    if (!array || !array->loaded || !ResourceHandle::IsIdValid(array->texture.GetId())) continue;
    // An array without layer images stays out of the map, so its texture still gets the plain row
    // instead of none.
    if (array->texture.GetSerial() == 0 || array->layerImages.empty()) continue;
    arrays[array->texture.GetSerial()] = array;
  }
  std::vector<GpuTextureRow> rows;
  rows.reserve(live.size());
  for (const LiveTextureInfo& texture : live) {
    // The type value indexes the name table, so the table must follow the order of TextureType.
    const auto index = static_cast<uint32_t>(texture.type);
    const std::string type = index < std::size(kTypeNames) ? kTypeNames[index] : "Unknown";
    const auto found = arrays.find(texture.identity);
    // Zero layers must take this branch, as the division below could not handle them.
    if (found == arrays.end() || texture.layers == 0) {
      rows.push_back({texture.name, type, texture.width, texture.height, texture.layers, texture.byteSize});
      continue;
    }
    // A whole-number share: 4194304 bytes over 4 layers give 1048576 per row, and a remainder is
    // dropped. The number of rows follows the array's layer images, not the device's layer count.
    const uint64_t perLayer = texture.byteSize / texture.layers;
    for (const TextureArrayLayerImage& layer : found->second->layerImages) {
      // Resolving needs a non-const link; a copy leaves the array's own untouched.
      AssetLink link = layer.image;
      const Asset* image = link.GetAsset();
      const std::string name = !image ? "?" : image->mRelPath.empty() ? image->mName : image->mRelPath;
      rows.push_back({name, type, texture.width, texture.height, 1, perLayer});
    }
  }
  return rows;
}

} // namespace ke::render
