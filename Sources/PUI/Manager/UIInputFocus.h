// The UI manager's input and focus, a part of ke::ui::UI: hovered, focused and active
// widgets with their frames, the editor selection, the captured input and held keys, the
// touch press, and the virtual pointer of relative mouse mode. The manager's input
// events and focus helpers change it (UIInput.cpp, UIFocus.cpp); only the frame thread
// touches it.
#pragma once

#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {

struct UIInputFocus
{
  bool mTouchInput = false;
  Vec2f mTouchPos{0.0f, 0.0f};
  // The widget a finger pressed, for the long press; the scrolling itself is the manager's
  // touch scroll record.
  std::shared_ptr<Widget> mTouchPressWidget;
  double mTouchPressTime = 0.0;
  Vec2f mVirtualMousePos{0.0f, 0.0f};
  Vec2f mWrappedMousePos{0.0f, 0.0f};
  bool mRelativeMouse = false;
  bool mInputCaptured = false;
  uint8_t mKeyDown = 0;
  uint8_t mKey = 0;
  uint8_t mKeyUp = 0;
  std::shared_ptr<Window> mActiveWindow;
  std::shared_ptr<Widget> mHovered;
  UIFrame* mHoveredFrame = nullptr;
  std::shared_ptr<Widget> mFocused;
  UIFrame* mFocusedFrame = nullptr;
  std::vector<std::shared_ptr<Widget>> mSelection;
  bool mInputActive = false;
  std::set<uint32_t> mHeldKeys; // SDL key codes that are down
};

} // namespace ke::ui
