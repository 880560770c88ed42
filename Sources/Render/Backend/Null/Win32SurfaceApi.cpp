/*
 * Hands the surface queries the installed answers, kept in one atomic pointer that owns nothing;
 * while it is null, callers get a built-in object whose calls all fail.
 */
#include "Render/Backend/Null/Win32SurfaceApi.h"

#include <atomic>

namespace ke::render::win32 {

namespace {

class Unavailable final : public SurfaceApi
{
public:
  bool GetClientRect(void*, Rect&) override { return false; }
  int32_t GetPixelFormat(void*) override { return 0; }
  bool DescribePixelFormat(void*, int32_t, PixelFormatDescriptor&) override { return false; }
  uint32_t GetLastError() override { return kErrorCallNotImplemented; }
};

Unavailable gUnavailable;
std::atomic<SurfaceApi*> gInstalled{nullptr};

} // namespace

SurfaceApi& GetSurfaceApi()
{
  // Pairs with the release store in SetSurfaceApi: a thread that sees the pointer also sees the
  // object as set up before.
  SurfaceApi* api = gInstalled.load(std::memory_order_acquire);
  return api ? *api : gUnavailable;
}

void SetSurfaceApi(SurfaceApi* api) { gInstalled.store(api, std::memory_order_release); }

} // namespace ke::render::win32
