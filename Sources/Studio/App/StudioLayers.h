// The window and video layers as the shell drives them. The window-and-input layer
// installs its maker with SetWindowLayerMaker (the window, platform events and
// requests, the main-thread runner); the render stack installs its maker with
// SetVideoLayerMaker (video start-up, frame rendering, the backend's flush and the
// release of the render front end's objects). Without a window layer the studio runs
// windowless; without a video layer it runs without rendering (no backend: the frame
// steps, updates and ends, but renders nothing).
#pragma once

#include <functional>
#include <memory>

namespace ke::studio {

class Studio;

class WindowLayer {
public:
  virtual ~WindowLayer() = default;
  // Creates the application window (a hidden one in windowless mode); false on failure.
  virtual bool InitWindow(Studio& studio) = 0;
  // Polls the platform events into the studio's queues (start of every frame).
  virtual void ServicePlatform(Studio& studio) = 0;
  // Dispatches the queued platform events (first step of every update body).
  virtual void DispatchPlatformEvents(Studio& studio) = 0;
  // Closes the platform queues (shut-down, before the sides go away).
  virtual void ClosePlatformQueues(Studio& studio) = 0;
  // Destroys the window, shuts the window library down, uninstalls the main-thread runner.
  virtual void Shutdown(Studio& studio) = 0;
};

class VideoLayer {
public:
  virtual ~VideoLayer() = default;
  virtual bool CanEnableIBL() = 0;
  // Starts the renderer and its backend; false when video cannot start.
  virtual bool InitVideo(Studio& studio) = 0;
  virtual bool HasBackend() const = 0;
  virtual bool IsNullBackend() const = 0;
  virtual void RenderFrame(Studio& studio) = 0;
  // Cancels readbacks in flight (shut-down, before the sides close).
  virtual void CancelReadbacks(Studio& studio) = 0;
  virtual void Flush() = 0;
  // Releases the render front end's frame state, UI render objects and remaining objects.
  virtual void Release(Studio& studio) = 0;
};

using WindowLayerMaker = std::function<std::unique_ptr<WindowLayer>()>;
using VideoLayerMaker = std::function<std::unique_ptr<VideoLayer>()>;

inline WindowLayerMaker& GetWindowLayerMaker()
{
  static WindowLayerMaker maker;
  return maker;
}
inline VideoLayerMaker& GetVideoLayerMaker()
{
  static VideoLayerMaker maker;
  return maker;
}
inline void SetWindowLayerMaker(WindowLayerMaker maker) { GetWindowLayerMaker() = std::move(maker); }
inline void SetVideoLayerMaker(VideoLayerMaker maker) { GetVideoLayerMaker() = std::move(maker); }

} // namespace ke::studio
