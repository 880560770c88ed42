// The UI manager's platform services, a part of ke::ui::UI: relative mouse mode and the
// cursor warp, the platform text input, the system cursors by id and the display scale of
// an SDL window (UIPlatformSDL.cpp). Each service has a hook, replaceable so a process
// without a window (a test, a benchmark) can be told apart; the cursor and text input run
// on the main thread. The manager reaches it through UI::Platform().
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ke::ui {

class UIPlatform
{
public:
  // Sets the platform cursor of id on the main thread (ids outside 1 to 9 show the
  // default); false when the main thread did not run it.
  bool UpdateMouseCursor(uint8_t id);
  // Starts or stops the platform text input (on the main thread) to be as wanted.
  void SyncTextInput(bool wanted);
  // The SDL system cursor of an id: 1 to 9 in list order, the default arrow otherwise.
  static int SystemCursorForId(uint8_t id);
  // SDL2 has no display-scale query: drawable pixels per window unit, 1 for sizes that
  // give no answer.
  static float DisplayScaleFromSizes(int drawableWidth, int windowWidth);
  // DisplayScaleFromSizes of an SDL window (1 for null or a window without size).
  static float MeasureDisplayScale(void* sdlWindow);

  // The platform's relative mouse mode and cursor warp (the input object's by default).
  std::function<void(bool)> mSetRelativeMouseMode;
  std::function<void(Vec2f)> mWarpMouse;
  // The text input's query and switch, and setting an SDL system cursor.
  std::function<bool()> mIsTextInputActive;
  std::function<void(bool)> mSetTextInput;
  std::function<void(int)> mSetSystemCursor;
  // The nine SDL cursors of the default cursor setter, made on first use.
  std::shared_ptr<void> mSystemCursors;

private:
  void SetPlatformCursor(int systemCursor);
};

} // namespace ke::ui
