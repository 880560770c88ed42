// The UI manager's input and focus, a part of ke::ui::UI: hovered, focused and active
// widgets with their frames, the editor selection, the captured input and held keys, the
// touch press, and the virtual pointer of relative mouse mode, with the operations that
// move them (UIFocus.cpp; the long-press drag in UIFrameUpdate.cpp). Hover and focus
// changes send the widgets' start and end events and touch the manager's cursor, tooltip
// and text input. The manager reaches it through UI::InputFocus(); only the frame thread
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

class UI;

class UIInputFocus
{
public:
  explicit UIInputFocus(UI& ui) : mUI(ui) {}
  UIInputFocus(const UIInputFocus&) = delete;
  UIInputFocus& operator=(const UIInputFocus&) = delete;

  // Hover, focus, active window and the editor selection.
  void SetHovered(Widget* widget, UIFrame* frame);
  // byUser: the manager focuses on the user's own press or Tab. Focus any other call gives
  // (a script's ClickWidget, FocusWidget or a widget's focus setter) is no user's.
  void SetFocus(Widget* widget, UIFrame* frame, bool byUser = false);
  // Whether the focused widget has its focus from the user's own input: only keys on such
  // a widget are the user's gesture for a world's program start.
  bool IsFocusTheUsers() const { return mFocused && mFocusByUser; }
  void SetActiveWindow(Window* window);
  // Null clears the selection.
  void SelectWidget(Widget* widget);
  void PruneSelection();
  Widget* GetHovered() const { return mHovered.get(); }
  Widget* GetFocused() const { return mFocused.get(); }
  Window* GetActiveWindow() const { return mActiveWindow.get(); }
  const std::vector<std::shared_ptr<Widget>>& GetSelection() const { return mSelection; }

  // Turning input off ends relative mode, the focus, the active window and the popups.
  void SetInputActive(bool active);
  bool GetInputActive() const { return mInputActive; }
  // The UI holds pointer and keyboard; releasing it ends what SetInputActive(false) ends.
  void SetInputCaptured(bool captured);
  bool IsShiftDown() const;
  bool IsCtrlDown() const;
  bool IsTextInputFocused() const;
  void BeginRelativeMouse(Vec2f pos);
  void EndRelativeMouse();
  void CancelTouchPress();
  // Starts a drag from the long-press candidate (consumed); true when one started.
  bool BeginLongPressDrag();

  bool mTouchInput = false;
  Vec2f mTouchPos{0.0f, 0.0f};
  // The widget a finger pressed, for the long press; the scrolling itself is the manager's
  // touch scroll record.
  std::shared_ptr<Widget> mTouchPressWidget;
  double mTouchPressTime = 0.0;
  // Relative mode: the pointer as the motion moved it (where a press ends), and the same
  // wrapped into the screen (where the scrub cursor is drawn and the pointer is put back).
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
  bool mFocusByUser = false; // read through IsFocusTheUsers; set by SetFocus alone
  std::vector<std::shared_ptr<Widget>> mSelection;
  bool mInputActive = false;
  std::set<uint32_t> mHeldKeys; // SDL key codes that are down

private:
  UI& mUI;
};

} // namespace ke::ui
