// The engine's CPU-side image (type 130): one owned pixel buffer, a pixel format and the
// views of its levels (mip levels; for a volume each level holds its slices, for a cube
// map its six faces one after another). Loaders fill it from files and memory, the
// savers encode level 0 as PNG or JPEG, format conversion and resampling make new pixel
// data from it, and the render front end makes textures from it. Image assets hold one
// as their resource.
//
// The members are public: callers read the levels and the format directly. Every
// non-null level view points into the image's own buffer, levels in order without
// overlap; a level with null data has no bytes (after ReleasePixelData). One image holds
// less than 2 GiB of pixel data, so level sizes fit their 32-bit field.
//
// File and memory loading (ImageLoad.cpp), saving (ImageSave.cpp) and format
// conversion (ImageUtils.cpp) are members here; the row kernels, samplers and
// resampler are in PixelUtils.h.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Image/PixelBuffer.h"
#include "Core/Image/PixelFormat.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke {

class Image
{
public:
  struct Level
  {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;
    uint8_t* data = nullptr; // inside pixels; null once the pixel data is released
    uint32_t size = 0;       // bytes (for a cube map, of all six faces)
  };

  // What DetectContainerFormat finds in a file's first bytes.
  enum class ContainerKind : uint8_t { Other = 0, DDS = 1, PVR2 = 2, PVR3 = 3, TIFF = 4 };

  // Limits on what a file or a decoder may describe: a side, and the bytes of one image.
  static constexpr uint64_t kMaxSide = 65536;
  static constexpr uint64_t kMaxBytes = 0x7FFFFFFF;
  static constexpr uint32_t kMaxLevels = 32;

  std::wstring text;           // empty in every image made here; never copied or moved
  PixelBuffer pixels;          // for a DDS or PVR file: the whole file, header included
  std::vector<Level> levels;   // level 0 first
  PixelFormat format = PixelFormat::Unknown;
  bool isCubemap = false;

  Image() = default;
  // A zero-filled image of one level {width, height, depth} (six faces for a cube map).
  Image(const Vec2ui& size, uint32_t depth, bool isCubemap, PixelFormat format);
  Image(const Vec2ui& size, PixelFormat format);
  // One level over a copy of the given bytes; a byte size of 0 is computed from the
  // format. Without pixel data the level has null data and the given size.
  Image(const Vec2ui& size, const void* pixelData, uint32_t byteSize, PixelFormat format);
  explicit Image(const FilePath& path);
  Image(const void* memory, uint32_t byteCount, uint32_t desiredChannels);
  Image(const Image& other);
  Image(Image&& other) noexcept;
  Image& operator=(const Image& other);
  Image& operator=(Image&& other) noexcept;
  ~Image();

  void Clear();
  // Frees the pixels but keeps the level list (with null data), the format and the
  // cube-map flag: the texture upload path keeps the description.
  void ReleasePixelData();
  uint64_t GetDataSize() const;
  // Bytes of one row of level 0 (block rows for block formats, width / blockWidth
  // rounded toward zero); 0 without levels.
  uint64_t GetRowPitch() const;
  bool IsCubemap() const { return isCubemap; }
  bool IsValid() const { return format != PixelFormat::Unknown; }
  uint64_t GetMemoryFootprint() const { return GetDataSize(); }

  // --- Loading (ImageLoad.cpp) -----------------------------------------------------
  // Replaces the content with the file's image; false (image invalid) on failure.
  bool LoadFromFile(const FilePath& path);
  // Fills the image from an in-memory file (what it held before is cleared first).
  // desiredChannels: 0 (as stored), 1, 3 or 4; any other value counts as 0.
  bool LoadFromMemory(const void* data, uint32_t byteCount, uint32_t desiredChannels);
  // Size and pixel format of an in-memory file without decoding it.
  static bool ReadInfoFromMemory(const void* data, int32_t byteCount, Vec2ui& size, PixelFormat& format);

  bool LoadDDSFromMemory();
  bool LoadPVRFromMemory(bool isVersion3);
  bool LoadWebPFromMemory(const void* data, uint32_t byteCount, uint32_t desiredChannels);
  bool LoadTiffFromFile(const FilePath& path);

  static ContainerKind DetectContainerFormat(const uint8_t* firstBytes, uint64_t byteCount);
  static PixelFormat PixelFormatFromDDSHeader(const uint8_t* header, uint64_t byteCount);
  static PixelFormat PixelFormatFromPVR3Header(const uint8_t* header);
  static PixelFormat PixelFormatFromPVRHeader(const uint8_t* header);
  // Takes a decoder's buffer of width x height x channels x bytesPerChannel bytes over
  // as the one level, without copying; `release` frees it. False (nothing changed, the
  // buffer freed) when it passes the image limits.
  bool AdoptDecodedPixels(uint32_t width, uint32_t height, uint32_t channels, uint32_t bytesPerChannel, void* decoded,
                          PixelBuffer::Release release);

  // --- Saving (ImageSave.cpp) ------------------------------------------------------
  // Encode level 0 of an RGB888 or RGBA8888 image, shrunk to fit the box (a maximum of
  // 0 or less: no limit on that side), and append the file to out.
  bool SaveAsJPG(int32_t maxWidth, int32_t maxHeight, std::vector<uint8_t>& out, int32_t quality) const;
  bool SaveAsPNG(int32_t maxWidth, int32_t maxHeight, std::vector<uint8_t>& out) const;

  // --- Conversion (ImageUtils.cpp) -------------------------------------------------
  // Replaces the pixel data by the same levels in another format; false (image
  // unchanged) when the pair has no kernel.
  bool ConvertOrCopyImageFormat(PixelFormat target);

private:
  bool LoadTgaFromMemory();
  bool AppendLevelsFromFile(uint64_t dataStart, uint32_t width, uint32_t height, uint64_t mipCount,
                            const char* who);
};

// Bytes of one w x h plane of a format by the block rule (whole blocks for block
// formats); 0 for Unknown.
uint64_t ImagePlaneBytes(PixelFormat format, uint64_t width, uint64_t height);

} // namespace ke
