/*
 * Creates, copies, moves and empties images whose level views are raw pointers into one owned
 * pixel buffer. Sizes computed from the format pass a limit check before anything is allocated,
 * and a level is added only once the buffer stands. Copying rebases the views onto the new buffer,
 * while a move keeps them because the buffer itself changes owner.
 */
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/Image.h"

#include <cstring>
#include <new>

namespace ke {

uint64_t ImagePlaneBytes(PixelFormat format, uint64_t width, uint64_t height)
{
  const auto& d = pixelformat::GetPixelFormatDescriptor(format);
  if (!d.isKnown) return 0;
  const uint64_t unit = pixelformat::GetBytesPerPixelOrBlock(d);
  // Partial blocks at the right and bottom count as whole ones: 5 x 5 in DXT1 is 2 x 2 blocks of 8
  // bytes, 32 in all.
  if (IsBlockCompressed(format))
    return unit * ((width + d.blockWidth - 1) / d.blockWidth) * ((height + d.blockHeight - 1) / d.blockHeight);
  return unit * width * height;
}

namespace {

// Bits per pixel x pixels / 8, except that a block format never gets less than its
// whole blocks: a 2 x 2 DXT1 image is one 8-byte block, not 2 bytes a block write
// would overrun.
uint64_t ConstructedSize(PixelFormat format, uint64_t width, uint64_t height, uint64_t layers)
{
  // Already divided down to bytes. Multiplying first matters for formats with less than 8 bits per
  // pixel.
  const uint64_t bits = uint64_t(pixelformat::GetBitsPerPixel(format)) * height * width * layers / 8;
  if (!IsBlockCompressed(format)) return bits;
  const uint64_t blocks = ImagePlaneBytes(format, width, height) * layers;
  return blocks > bits ? blocks : bits;
}

uint32_t CheckedSize(uint64_t bytes)
{
  // Thrown before the narrowing, which could otherwise turn a huge size into a small one.
  if (bytes > Image::kMaxBytes) throw std::bad_alloc();
  return static_cast<uint32_t>(bytes);
}

} // namespace

Image::Image(const Vec2ui& size, uint32_t depth, bool cubemap, PixelFormat pixelFormat)
{
  const uint64_t faces = cubemap ? 6 : 1;
  const uint32_t bytes = CheckedSize(ConstructedSize(pixelFormat, size.x, size.y, faces * depth));
  pixels.assign(bytes, 0);
  format = pixelFormat;
  isCubemap = cubemap;
  levels.push_back({size.x, size.y, depth, pixels.data(), bytes});
}

Image::Image(const Vec2ui& size, PixelFormat pixelFormat) : Image(size, 1, false, pixelFormat) {}

Image::Image(const Vec2ui& size, const void* pixelData, uint32_t byteSize, PixelFormat pixelFormat)
{
  format = pixelFormat;
  // A non-zero size is used as given, so pixelData must supply that many bytes.
  if (byteSize == 0) byteSize = CheckedSize(ConstructedSize(pixelFormat, size.x, size.y, 1));
  uint8_t* data = nullptr;
  if (pixelData) {
    pixels.resize(byteSize);
    if (byteSize) std::memcpy(pixels.data(), pixelData, byteSize);
    data = pixels.data();
  }
  levels.push_back({size.x, size.y, 1, data, byteSize});
}

Image::Image(const FilePath& path) { LoadFromFile(path); }

Image::Image(const void* memory, uint32_t byteCount, uint32_t desiredChannels)
{
  LoadFromMemory(memory, byteCount, desiredChannels);
}

Image::Image(const Image& other)
    : pixels(other.pixels), levels(other.levels), format(other.format), isCubemap(other.isCubemap)
{
  // The copied views still point into other's buffer; each keeps its offset from the start and
  // gets the new base. Null views stay null.
  for (Level& level : levels)
    if (level.data) level.data = pixels.data() + (level.data - other.pixels.data());
}

Image::Image(Image&& other) noexcept
    : pixels(std::move(other.pixels)), levels(std::move(other.levels)), format(other.format),
      isCubemap(other.isCubemap)
{
  other.pixels.clear();
  other.levels.clear();
  other.format = PixelFormat::Unknown;
  other.isCubemap = false;
}

Image& Image::operator=(const Image& other)
{
  if (this != &other) {
    // The copy is made first, so if its allocation throws, this image is unchanged.
    Image copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Image& Image::operator=(Image&& other) noexcept
{
  // Without this test Clear would destroy the content about to be moved.
  if (this == &other) return *this;
  Clear();
  pixels = std::move(other.pixels); // the buffer moves, so the level views stay valid
  levels = std::move(other.levels);
  format = other.format;
  isCubemap = other.isCubemap;
  other.pixels.clear();
  other.levels.clear();
  other.format = PixelFormat::Unknown;
  other.isCubemap = false;
  return *this;
}

Image::~Image() { Clear(); }

void Image::Clear()
{
  for (Level& level : levels) level.data = nullptr;
  PixelBuffer().swap(pixels);
  levels.clear();
  format = PixelFormat::Unknown;
  isCubemap = false;
}

void Image::ReleasePixelData()
{
  // The temporary takes the old buffer and gives it up at the end of the statement.
  PixelBuffer().swap(pixels);
  for (Level& level : levels) level.data = nullptr;
}

uint64_t Image::GetDataSize() const
{
  uint64_t bytes = 0;
  // Released levels keep their size field, so the null test is what makes them count as 0.
  for (const Level& level : levels)
    if (level.data) bytes += level.size;
  return bytes;
}

uint64_t Image::GetRowPitch() const
{
  if (levels.empty()) return 0;
  const auto& d = pixelformat::GetPixelFormatDescriptor(format);
  if (d.blockWidth == 0) return 0; // Unknown: no pixels to step over
  const int64_t blocks = int64_t(levels[0].width) / int64_t(d.blockWidth);
  return uint64_t(blocks) * pixelformat::GetBytesPerPixelOrBlock(d);
}

} // namespace ke
