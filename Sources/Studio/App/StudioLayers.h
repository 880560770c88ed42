// The video layer as the shell drives it: the render stack installs its maker with
// SetVideoLayerMaker (video start-up, frame rendering, the backend's swap interval and
// surface, flush and the release of the render front end's objects). Without a video
// layer the studio runs without rendering (no backend: the frame steps, updates and
// ends, but renders nothing). The window and platform events are the shell's own
// (StudioPlatform.cpp, over Core/UI).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace ke::studio {

class Studio;

class VideoLayer {
public:
  virtual ~VideoLayer() = default;
  virtual bool CanEnableIBL() = 0;
  // Starts the renderer and its backend; false when video cannot start.
  virtual bool InitVideo(Studio& studio) = 0;
  virtual bool HasBackend() const = 0;
  virtual bool IsNullBackend() const = 0;
  virtual void RenderFrame(Studio& studio) = 0;
  // The backend's swap interval (0 default, 1 on, 2 off, 3 adaptive); false when refused.
  virtual bool SetSwapInterval(uint32_t /*mode*/) { return false; }
  // Releasing and restoring the drawable when the app goes to the background and comes
  // back; the desktop backends have nothing to release.
  virtual bool SuspendSurface() { return true; }
  virtual bool RestoreSurface(void* /*nativeWindow*/, void* /*nativeInstance*/) { return true; }
  // Cancels readbacks in flight (shut-down, before the sides close).
  virtual void CancelReadbacks(Studio& studio) = 0;
  virtual void Flush() = 0;
  // Releases the render front end's frame state, UI render objects and remaining objects.
  virtual void Release(Studio& studio) = 0;
};

using VideoLayerMaker = std::function<std::unique_ptr<VideoLayer>()>;

inline VideoLayerMaker& GetVideoLayerMaker()
{
  static VideoLayerMaker maker;
  return maker;
}
inline void SetVideoLayerMaker(VideoLayerMaker maker) { GetVideoLayerMaker() = std::move(maker); }

} // namespace ke::studio
