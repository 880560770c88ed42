// The UI manager's windows and their stacking, a part of ke::ui::UI: the top-level
// windows it owns, their three-layer stacking order, the sub-windows, the window
// definitions of the LuaFile assets, and the move and resize grabs of a window edge or
// title. The manager's methods change it (UI.cpp, UIDefinitions.cpp, UIInput.cpp); only
// the frame thread touches it.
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

struct UIWindowList
{
  std::map<std::string, std::shared_ptr<Asset>> mWindowDefinitions;
  uint32_t mWindowDefinitionsVersion = 0; // the asset count seen
  std::vector<std::shared_ptr<Window>> mWindows;
  std::vector<Window*> mWindowStack;
  std::vector<Window*> mSubWindows;
  bool mMovingWindow = false;
  Vec2f mMoveGrabPos{0.0f, 0.0f};
  Vec2f mMoveStartPos{0.0f, 0.0f};
  bool mResizing = false;
  std::shared_ptr<Window> mResizeWindow;
  uint8_t mResizeEdge = 0;
  bool mResizeHover = false;
  Vec2f mResizeStartPointer{0.0f, 0.0f};
  Vec2f mResizeStartSize{0.0f, 0.0f};
  Vec2f mResizeStartPos{0.0f, 0.0f};
};

} // namespace ke::ui
