/*
 * Rebuilds the window snapshot from defaults on each refresh, carrying over only the mode list
 * while the window stays on the same display.
 */
#include "Core/UI/PlatformQueue.h"

#include "Core/UI/DisplayErrors.h"

namespace ke {

void WindowMetrics::Refresh(const SystemWindow* window)
{
  // A lost display answers nothing: the last metrics stand for the frames that remain.
  if (platform::IsDisplayLost()) return;
  const bool hadWindow = hasWindow;
  const int oldDisplay = displayIndex;
  // These three are saved first because the reset below wipes them; without a window, the reset
  // values are the result.
  std::vector<VideoMode> oldModes = std::move(videoModes);
  *this = WindowMetrics{};
  if (!window || !window->HasWindow()) return;
  hasWindow = true;
  size = window->mSize;
  scale = 1.0f;
  contentScale = window->GetContentScale();
  currentMode = window->GetCurrentVideoMode();
  windowFlags = window->GetFlags();
  displayIndex = window->GetDisplayIndex();
  videoModes = displayIndex == oldDisplay && hadWindow ? std::move(oldModes) : window->GetVideoModes();
  WindowRect r;
  // Rectangles are stored as edges, not extents: x 100 with w 800 gives a right edge of 900.
  if (window->GetSafeArea(r) && r.w > 0 && r.h > 0)
    safeArea = {r.x, r.y, r.x + r.w, r.y + r.h};
  else
    safeArea = {0, 0, size.x, size.y};
  // On failure the bounds keep their reset value, with no fallback to the window size.
  if (window->GetUsableBounds(r) && r.w > 0 && r.h > 0) usableBounds = {r.x, r.y, r.x + r.w, r.y + r.h};
}

} // namespace ke
