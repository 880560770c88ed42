/*
 * Supplies the asset layer with two ways to look at image bytes: a full decode into a shared
 * Image, and a header read that yields only size and format. They fail differently: the decode
 * still returns an Image, without levels, while the header read returns false and leaves its
 * outputs untouched.
 */
#include "Core/AssetImage/AssetImage.h"

#include "Core/Asset/AssetResources.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"

#include <limits>
#include <memory>

namespace ke {

namespace {

// The image library reads sizes as 32-bit counts; larger files are not images it takes.
bool FitsImageReader(std::string_view bytes)
{
  // The bound is the signed maximum, 2147483647, because the header reader takes its length as
  // int32_t.
  return bytes.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

KEAny DecodeImage(std::string_view bytes, uint32_t& width, uint32_t& height, uint32_t& format)
{
  auto image = FitsImageReader(bytes) ? std::make_shared<Image>(bytes.data(), static_cast<uint32_t>(bytes.size()), 0u)
                                      : std::make_shared<Image>();
  format = static_cast<uint32_t>(image->format);
  // An image that failed to decode has no level 0 to read, so it reports 0 by 0.
  width = image->levels.empty() ? 0 : image->levels[0].width;
  height = image->levels.empty() ? 0 : image->levels[0].height;
  KEAny value;
  value.SetShared(std::move(image), KETYPE_Image);
  return value;
}

bool ReadImageInfo(std::string_view bytes, uint32_t& width, uint32_t& height, uint32_t& format)
{
  if (!FitsImageReader(bytes)) return false;
  Vec2ui size;
  PixelFormat pixelFormat = PixelFormat::Unknown;
  if (!Image::ReadInfoFromMemory(bytes.data(), static_cast<int32_t>(bytes.size()), size, pixelFormat)) return false;
  width = size.x;
  height = size.y;
  format = static_cast<uint32_t>(pixelFormat);
  return true;
}

} // namespace

void InstallAssetImageResources()
{
  AssetImageServices services;
  services.decode = &DecodeImage;
  services.readInfo = &ReadImageInfo;
  SetAssetImageServices(services);
}

} // namespace ke
