// The UI manager's windows and their stacking, a part of ke::ui::UI: the top-level
// windows it owns, their three-layer stacking order, the sub-windows, the window
// definitions of the LuaFile assets, and the move and resize grabs of a window edge or
// title. The manager reaches it through UI::WindowList(); only the frame thread touches
// it.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Vector.h"
#include "PUI/Widget/Widget.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::ui {

class UIWindowList
{
public:
  // Owns the window and puts it at the top of the stack without restacking.
  Window* Add(std::shared_ptr<Window> window);
  // Moves a listed window into its layer: stay-on-bottom first, stay-on-top last, the
  // rest below the first stay-on-top window; an unlisted window is left alone.
  void Restack(Window* window);
  // Takes the window off the owned, stacking and sub-window lists.
  void Remove(Window* window);
  // The first top-level window whose name is exactly `name`; sub-windows are not searched.
  Window* FindByName(const std::string& name) const;
  // The window of id in widget's subtree, depth first; sub-windows are found through their
  // window.
  static Window* FindByGuid(Widget* widget, const Guid& windowId);
  // The server lost its twins: every top-level window with a started server part asks for
  // its twin again (UIServerWindows.cpp).
  void ResendServerWindows();

  // The title drag: the pointer and the window position when it was grabbed.
  void BeginMove(Vec2f grabPos, Vec2f startPos);
  // Where the grabbed window goes for the pointer at `pointer`.
  Vec2f MovedPosition(Vec2f pointer) const;
  // Grabs mResizeWindow's edge mResizeEdge at pointer: its size in units at scale and its
  // position are the start of the motion.
  void BeginResize(Vec2f pointer, float scale);
  // The resize step of a pointer motion while mResizing (position in pixels, clamped to
  // the screen).
  void ApplyResizeMotion(Vec2f position, float scale, Vec2f screenSize) const;
  // Ends the resize grab and forgets the hovered edge.
  void ResetResize();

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
