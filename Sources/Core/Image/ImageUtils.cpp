#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/ImageUtils.h"

#include "Core/Log/Log.h"
#include "Core/Math/Matrix.h"

namespace ke {

namespace {

struct Plan
{
  uint64_t rowLength;   // bytes of one row (of blocks, for a block format)
  uint32_t rowCount;    // rows (of blocks) per slice
  uint64_t sliceBytes;  // one slice or face
};

// Rows and slices of one level in a format. Block formats go by whole block rows, so a
// level of a 4-bit format is never sized to 0 bytes.
Plan PlanOf(PixelFormat format, const Image::Level& level, bool blockRows)
{
  const auto& d = pixelformat::GetPixelFormatDescriptor(format);
  const uint64_t unit = pixelformat::GetBytesPerPixelOrBlock(d);
  Plan p{};
  if (IsBlockCompressed(format)) {
    p.rowLength = unit * ((uint64_t(level.width) + d.blockWidth - 1) / d.blockWidth);
    const uint64_t blockRowCount = (uint64_t(level.height) + d.blockHeight - 1) / d.blockHeight;
    p.rowCount = blockRows ? uint32_t(blockRowCount) : level.height;
    p.sliceBytes = p.rowLength * blockRowCount;
  } else {
    p.rowLength = unit * level.width;
    p.rowCount = level.height;
    p.sliceBytes = p.rowLength * level.height;
  }
  return p;
}

} // namespace

bool Image::ConvertOrCopyImageFormat(PixelFormat target)
{
  const uint32_t src = static_cast<uint32_t>(format), dst = static_cast<uint32_t>(target);
  PixelConvertFn kernel = GetPixelConverter(dst, src);
  if (!kernel) {
    KE_LOG_ERROR("Failed to convert image format of mip map #{}", 0);
    return false;
  }
  // A block-to-block pair is the diagonal copy, which steps over block rows; a kernel
  // between a block format and pixels counts pixel rows.
  const bool blockRows = IsBlockCompressed(format) && IsBlockCompressed(target);
  // A cube-map level holds its six faces one after another: all of them are converted.
  const uint32_t faces = isCubemap ? 6 : 1;

  std::vector<Level> next;
  next.reserve(levels.size());
  uint64_t total = 0;
  for (const Level& level : levels) {
    const uint64_t bytes = PlanOf(target, level, blockRows).sliceBytes * level.depth * faces;
    if (bytes > kMaxBytes || total + bytes > kMaxBytes) {
      KE_LOG_ERROR("Image::ConvertOrCopyImageFormat: converted image too large ({} bytes)", total + bytes);
      return false;
    }
    next.push_back({level.width, level.height, level.depth, nullptr, uint32_t(bytes)});
    total += bytes;
  }

  PixelBuffer buffer;
  buffer.assign(total, 0);
  uint64_t offset = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    const Level& old = levels[i];
    Level& level = next[i];
    level.data = buffer.data() + offset;
    offset += level.size;
    if (!old.data) continue; // released pixels: nothing to convert, the level keeps its place
    const Plan s = PlanOf(format, old, blockRows), d = PlanOf(target, old, blockRows);
    if (s.sliceBytes * old.depth * faces > old.size) {
      KE_LOG_ERROR("Image::ConvertOrCopyImageFormat: level {} holds {} bytes, its size needs {}", i, old.size,
                   s.sliceBytes * old.depth * faces);
      return false;
    }
    kernel(level.data, d.rowLength, d.sliceBytes, old.data, s.rowLength, s.sliceBytes, s.rowLength, s.rowCount,
           old.depth * faces);
  }
  levels = std::move(next);
  pixels = std::move(buffer);
  format = target;
  return true;
}

namespace ImageUtils {

bool ConvertImageFormatIfNeeded(Image& image, PixelFormat format)
{
  if (image.format == format) return true;
  return image.ConvertOrCopyImageFormat(format);
}

Image TransformImage(const Image& source, const TMatrix3<float>& matrix, PixelAddressMode addressMode,
                     PixelFilter filter, uint32_t width, uint32_t height)
{
  Image result(Vec2ui(width, height), source.format);
  if (source.levels.empty() || !source.levels[0].data) {
    KE_LOG_ERROR("ImageUtils::TransformImage: the source image has no pixel data");
    return result;
  }
  const Image::Level& s = source.levels[0];
  Image::Level& d = result.levels[0];
  TransformPixels2D(d.data, d.width, d.height, result.GetRowPitch(), s.data, s.width, s.height,
                    source.GetRowPitch(), source.format, matrix, addressMode, filter);
  return result;
}

} // namespace ImageUtils

} // namespace ke
