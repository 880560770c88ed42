// PNG and JPEG encoding of level 0 through stb_image_write, after an optional shrink to
// a box through stb_image_resize (the packaged version 1: its 8-bit linear resize).
//
// Images are stored bottom row first and files top row first. The rows are flipped
// here (a reversed row order for PNG, a flipped copy for JPEG) instead of through the
// encoder's process-wide flip setting, so saves on several threads never race on it.
#include "Core/Image/Image.h"

#include "Core/Log/Log.h"

#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ke {

namespace {

enum class Encoder { JPG, PNG };

// The box fit: scale min(sx, sy) only when it shrinks; a side never drops below 1.
void FitSize(int32_t maxWidth, int32_t maxHeight, uint32_t w, uint32_t h, uint32_t& outW, uint32_t& outH)
{
  outW = w;
  outH = h;
  if (maxWidth <= 0 && maxHeight <= 0) return;
  float sx = 1e30f, sy = 1e30f;
  if (maxWidth > 0) sx = float(maxWidth) / float(w);
  if (maxHeight > 0) sy = float(maxHeight) / float(h);
  const float s = std::min(sx, sy);
  if (!(s < 1.0f)) return;
  const float nw = float(w) * s, nh = float(h) * s;
  outW = nw < 1.0f ? 1 : uint32_t(nw);
  outH = nh < 1.0f ? 1 : uint32_t(nh);
}

void AppendChunk(void* context, void* data, int size)
{
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

bool Save(const Image& image, Encoder encoder, int32_t maxWidth, int32_t maxHeight, std::vector<uint8_t>& out,
          int32_t quality)
{
  const char* method = encoder == Encoder::JPG ? "SaveAsJPG" : "SaveAsPNG";
  const char* kind = encoder == Encoder::JPG ? "JPG" : "PNG";
  if (image.format == PixelFormat::Unknown) return false;
  if (image.pixels.empty() || image.levels.empty() || !image.levels[0].data) {
    KE_LOG_ERROR("Image::{} - Image has no data to save as {}", method, kind);
    return false;
  }
  if (image.format != PixelFormat::RGB888 && image.format != PixelFormat::RGBA8888) {
    KE_LOG_ERROR("Image::{} - Image must be in RGB888 or RGBA8888 format to save as {}", method, kind);
    return false;
  }
  const Image::Level& level = image.levels[0];
  const uint32_t channels = image.format == PixelFormat::RGB888 ? 3 : 4;
  const uint32_t w = level.width, h = level.height;
  // Level 0's own bytes, wherever they lie in the buffer (a DDS or PVR image holds its
  // whole file, header first).
  // JPEG stores 16-bit sides; the encoders take int strides.
  const uint64_t maxSide = encoder == Encoder::JPG ? 65535 : uint64_t(INT32_MAX) / channels;
  if (w == 0 || h == 0 || uint64_t(w) * h * channels > level.size || w > maxSide || h > maxSide) {
    KE_LOG_ERROR("Image::{} - level 0 ({} x {}, {} bytes) cannot be encoded as {}", method, w, h, level.size, kind);
    return false;
  }
  uint32_t nw = 0, nh = 0;
  FitSize(maxWidth, maxHeight, w, h, nw, nh);
  const uint8_t* rows = level.data;
  std::vector<uint8_t> resized;
  if (nw != w || nh != h) {
    resized.resize(uint64_t(nw) * nh * channels);
    if (!stbir_resize_uint8(level.data, int(w), int(h), 0, resized.data(), int(nw), int(nh), 0, int(channels))) {
      KE_LOG_ERROR("Image::{} - resizing to {} x {} failed", method, nw, nh);
      return false;
    }
    rows = resized.data();
  }
  const int stride = int(nw * channels);
  if (encoder == Encoder::PNG) {
    // The last row first: a negative stride from the last row's start.
    return stbi_write_png_to_func(&AppendChunk, &out, int(nw), int(nh), int(channels),
                                  rows + uint64_t(nh - 1) * stride, -stride) != 0;
  }
  std::vector<uint8_t> flipped(uint64_t(nh) * stride);
  for (uint32_t y = 0; y < nh; ++y) std::memcpy(&flipped[uint64_t(y) * stride], rows + uint64_t(nh - 1 - y) * stride, stride);
  const int q = std::clamp(quality, 1, 100);
  return stbi_write_jpg_to_func(&AppendChunk, &out, int(nw), int(nh), int(channels), flipped.data(), q) != 0;
}

} // namespace

bool Image::SaveAsJPG(int32_t maxWidth, int32_t maxHeight, std::vector<uint8_t>& out, int32_t quality) const
{
  return Save(*this, Encoder::JPG, maxWidth, maxHeight, out, quality);
}

bool Image::SaveAsPNG(int32_t maxWidth, int32_t maxHeight, std::vector<uint8_t>& out) const
{
  return Save(*this, Encoder::PNG, maxWidth, maxHeight, out, 0);
}

} // namespace ke
