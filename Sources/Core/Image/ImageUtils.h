// Image-level helpers over the pixel utilities: the texture loaders' format shortcut and
// the resampling of a whole image into a new one. Image::ConvertOrCopyImageFormat is
// defined beside them (ImageUtils.cpp).
#pragma once

#include "Core/Image/Image.h"
#include "Core/Image/PixelUtils.h"

template <typename T>
struct TMatrix3;

namespace ke::ImageUtils {

// True at once when the image already has the format (nothing is touched); otherwise
// the result of converting every level.
bool ConvertImageFormatIfNeeded(Image& image, PixelFormat format);

// A new width x height image in the source's format whose level 0 is the source's level
// 0 resampled through matrix. The result has that size and format whatever the
// resampler reports (all zero after a failure, which the log line tells); a source
// without pixel data gives the all-zero image.
Image TransformImage(const Image& source, const TMatrix3<float>& matrix, PixelAddressMode addressMode,
                     PixelFilter filter, uint32_t width, uint32_t height);

} // namespace ke::ImageUtils
