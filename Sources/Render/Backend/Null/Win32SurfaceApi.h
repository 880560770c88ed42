// Stands in for the Win32 calls the window surface queries make (GetClientRect,
// GetPixelFormat, DescribePixelFormat, GetLastError). This system has no Win32: the
// built-in answers fail every call with ERROR_CALL_NOT_IMPLEMENTED, and a test installs
// answers of its own to run the queries. Only the fields the queries read are kept.
#pragma once

#include <cstdint>

namespace ke::render::win32 {

// RECT.
struct Rect
{
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The fields of a PIXELFORMATDESCRIPTOR the format query reads.
struct PixelFormatDescriptor
{
  uint8_t pixelType = 0; // PFD_TYPE_RGBA 0, PFD_TYPE_COLORINDEX 1
  uint8_t redBits = 0, greenBits = 0, blueBits = 0, alphaBits = 0;
};

inline constexpr uint8_t kPixelTypeRgba = 0;
inline constexpr uint8_t kPixelTypeColorIndex = 1;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

class SurfaceApi
{
public:
  virtual ~SurfaceApi() = default;
  // False on failure (GetLastError says why).
  virtual bool GetClientRect(void* window, Rect& out) = 0;
  // The device context's pixel format index; 0 on failure.
  virtual int32_t GetPixelFormat(void* deviceContext) = 0;
  // False on failure.
  virtual bool DescribePixelFormat(void* deviceContext, int32_t format, PixelFormatDescriptor& out) = 0;
  // The calling thread's last error code.
  virtual uint32_t GetLastError() = 0;
};

// The installed answers, else the built-in ones.
SurfaceApi& GetSurfaceApi();
// Installs answers (null: the built-in ones again); the caller keeps them alive.
void SetSurfaceApi(SurfaceApi* api);

} // namespace ke::render::win32
