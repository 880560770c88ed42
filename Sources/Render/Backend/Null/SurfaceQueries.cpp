/*
 * Turns what the system says about a window or device context into a size or a pixel format. The
 * Win32 queries log a failed call with its error code and then answer false or Unknown, while the
 * window layer's query reports the lack of a size as zeros.
 */
#include "Render/Backend/Null/SurfaceQueries.h"

#include "Core/Log/Log.h"
#include "Core/UI/GLContext.h"
#include "Render/Backend/Null/Win32SurfaceApi.h"

namespace ke::render::utils {

bool QuerySurfceSizeWin32(void* window, uint32_t& width, uint32_t& height)
{
  win32::SurfaceApi& api = win32::GetSurfaceApi();
  win32::Rect rect;
  // On failure the outputs are left as the caller set them.
  if (!api.GetClientRect(window, rect)) {
    KE_LOG_ERROR("GetClientRect failed: {}", api.GetLastError());
    return false;
  }
  // A client rectangle starts at 0, 0; a reversed one is no size.
  width = rect.right > rect.left ? uint32_t(int64_t(rect.right) - rect.left) : 0;
  // Widened to 64 bits because the difference of two 32-bit edges can overflow: a bottom of
  // 2147483647 and a top of -1 give 2147483648, which still fits the unsigned result.
  height = rect.bottom > rect.top ? uint32_t(int64_t(rect.bottom) - rect.top) : 0;
  return true;
}

PixelFormat PixelFormatFromChannelBits(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha)
{
  struct Row
  {
    uint8_t r, g, b, a;
    PixelFormat format;
  };
  static constexpr Row kRows[] = {
      {8, 8, 8, 0, PixelFormat::RGB888},     {8, 8, 8, 8, PixelFormat::RGBA8888},
      {5, 6, 5, 0, PixelFormat::RGB565},     {5, 5, 5, 1, PixelFormat::RGBA5551},
      {4, 4, 4, 4, PixelFormat::RGBA4444},   {10, 10, 10, 2, PixelFormat::RGB10A2},
  };
  // All four counts must match exactly, so 8/8/8/4 is Unknown and not the nearest row.
  for (const Row& row : kRows)
    if (row.r == red && row.g == green && row.b == blue && row.a == alpha) return row.format;
  return PixelFormat::Unknown;
}

PixelFormat QuerySurfceFormatWin32(void* deviceContext)
{
  win32::SurfaceApi& api = win32::GetSurfaceApi();
  const int32_t format = api.GetPixelFormat(deviceContext);
  // Format index 0 is how GetPixelFormat reports failure.
  if (format == 0) {
    KE_LOG_ERROR("GetPixelFormat failed: {}", api.GetLastError());
    return PixelFormat::Unknown;
  }
  win32::PixelFormatDescriptor d;
  if (!api.DescribePixelFormat(deviceContext, format, d)) {
    KE_LOG_ERROR("DescribePixelFormat failed: {}", api.GetLastError());
    return PixelFormat::Unknown;
  }
  if (d.pixelType != win32::kPixelTypeRgba) return PixelFormat::Unknown;
  return PixelFormatFromChannelBits(d.redBits, d.greenBits, d.blueBits, d.alphaBits);
}

bool QueryWindowPixelSize(void* window, uint32_t& width, uint32_t& height)
{
  int w = 0, h = 0;
  platform::GetGLDrawableSize(window, w, h);
  // A negative size becomes 0, since converting it directly would give a huge unsigned one.
  width = w > 0 ? uint32_t(w) : 0;
  height = h > 0 ? uint32_t(h) : 0;
  return true;
}

} // namespace ke::render::utils
