// Small helpers of the texture loaders over the image class. The image class itself comes
// with the image code; these need only its pixel format and its conversion, so they are
// templates over any image type offering
//   PixelFormat GetPixelFormat() const;
//   bool ConvertOrCopyImageFormat(PixelFormat);   // every mip level; false on failure
#pragma once

#include "Core/Image/PixelFormat.h"

namespace ke::ImageUtils {

// True at once when the image already has the format (nothing is touched); otherwise the
// result of converting it.
template <typename TImage>
bool ConvertImageFormatIfNeeded(TImage& image, PixelFormat format)
{
  if (image.GetPixelFormat() == format) return true;
  return image.ConvertOrCopyImageFormat(format);
}

} // namespace ke::ImageUtils
