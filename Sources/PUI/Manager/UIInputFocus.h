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

  // Where the shown widgets stand. The user's press gives the user's focus (and a world's
  // handlers a program start) only on a widget that stood where it is on the screen for
  // kStandSeconds before it: a world that moved its window under the pointer just before
  // took the click the user meant for the view, and every later key then started a program.
  // NoteStanding looks at every shown widget's screen rect (the frame update does, after the
  // layout); a widget moved, new or shown again since the last look stands from now.
  static constexpr double kStandSeconds = 0.5;
  void NoteStanding(double now);
  // Whether widget was seen at the last look where it is now, and has stood there since
  // kStandSeconds before now.
  bool HasStood(const Widget* widget, double now) const;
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
  // Read through IsFocusTheUsers; set by SetFocus, and cleared by a press on a widget that
  // did not stand.
  bool mFocusByUser = false;
  // Whether the press going on began on no widget or on one that stood (HasStood): its
  // release gives a program start only then.
  bool mPressStood = true;
  uint64_t mStandLook = 1; // the last look's number; a widget never seen has look 0
  std::vector<std::shared_ptr<Widget>> mSelection;
  bool mInputActive = false;
  std::set<uint32_t> mHeldKeys; // SDL key codes that are down

private:
  UI& mUI;
};

} // namespace ke::ui
