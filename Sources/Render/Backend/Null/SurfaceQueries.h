// The window surface queries the Null backend answers its swap-chain query with: the
// Win32 client-rectangle and pixel-format queries (through the stand-in of
// Win32SurfaceApi.h, which answers nothing on this system) and the window layer's pixel
// size, for surfaces without a native size query.
#pragma once

#include "Core/Image/PixelFormat.h"

#include <cstdint>

namespace ke::render::utils {

// The window's client rectangle size; false (logged "GetClientRect failed: <code>") when
// the call fails.
bool QuerySurfceSizeWin32(void* window, uint32_t& width, uint32_t& height);
// The device context's pixel format by its channel bits (PixelFormatFromChannelBits);
// Unknown for a colour-index format, and (logged "GetPixelFormat failed: <code>" or
// "DescribePixelFormat failed: <code>") when a call fails.
PixelFormat QuerySurfceFormatWin32(void* deviceContext);
// Red, green, blue and alpha bits: 8/8/8/0 RGB888, 8/8/8/8 RGBA8888, 5/6/5/0 RGB565,
// 5/5/5/1 RGBA5551, 4/4/4/4 RGBA4444, 10/10/10/2 RGB10A2; anything else Unknown.
PixelFormat PixelFormatFromChannelBits(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
// The window layer's window's size in pixels (0 x 0 when it reports none); true.
bool QueryWindowPixelSize(void* window, uint32_t& width, uint32_t& height);

} // namespace ke::render::utils
