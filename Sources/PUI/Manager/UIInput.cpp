// The manager's input pass: one event of the frame at a time, with the input object's UI
// state (held buttons and keys, pointer). Touch becomes pointer input; the widget under
// the pointer gets hover, focus, presses, context clicks, keys, text and the wheel; the
// manager itself runs window moves and resizes, relative-mode scrubs and drags.
// Time-driven work (tooltip delay, long press, flings, the cursor) is the frame update's.
#include "UI.h"

#include "Core/Script/FrameTime.h"
#include "Core/System/SystemServices.h"
#include "Core/UI/Event.h"
#include "Core/UI/Input.h"
#include "PUI/Widget/Inputbox.h"
#include "PUI/Widget/ScrollBars.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ke::ui {

namespace {

constexpr uint32_t kKeyEscape = 0x1B;
constexpr uint32_t kKeyTab = 9;

// Fills both flags on every call, even when it returns false. An enabled axis with nothing to
// scroll does not count: with both axes enabled and maxOffset (0, 120), horizontal is false,
// vertical is true and the result is true.
bool Scrolls(Widget* w, bool& horizontal, bool& vertical)
{
  ScrollBars* bars = w ? w->GetScrollInfo() : nullptr;
  horizontal = bars && bars->enabledX && bars->maxOffset.x > 0.0f;
  vertical = bars && bars->enabledY && bars->maxOffset.y > 0.0f;
  return horizontal || vertical;
}

// The touch-scroll candidate of a press: the widget itself or its nearest ancestor that
// can scroll.
Widget* ScrollCandidate(Widget* w)
{
  // The per-axis answers are dropped here; a caller that needs them calls Scrolls again on the
  // widget returned.
  bool h = false, v = false;
  for (; w; w = w->mParent)
    if (Scrolls(w, h, v)) return w;
  return nullptr;
}

// Casts only on an exact type id match and passes null through, so callers can hand over a root
// that may be missing.
Window* AsWindow(Widget* w) { return w && w->GetType() == Window::kType ? static_cast<Window*>(w) : nullptr; }

// Where a press or a finger's touch lands on the screen.
Vec2f PressPoint(const Event& e, Vec2f screen)
{
  // Finger coordinates are fractions of the screen, so they are scaled and cut to whole pixels: x
  // 0.5005 on a 1920 wide screen is 960.96 and becomes 960.
  if (e.type == ev::kFingerDown || e.type == ev::kFingerUp || e.type == ev::kFingerMotion)
    return Vec2f(std::trunc(e.tfinger.x * screen.x), std::trunc(screen.y * e.tfinger.y));
  // Anything that is not a finger event is read as a button event, so motion and wheel events must
  // not be passed here.
  return Vec2f(e.button.x, e.button.y);
}

float Wrap(float v, float extent)
{
  // Written as a negated test so that a NaN extent is caught as well as zero or less; fmod by zero
  // would give NaN.
  if (!(extent > 0.0f)) return v;
  // fmod keeps the sign of v, hence the second step: with extent 1920, 1930 gives 10, and -30
  // stays -30 until the extent is added and makes it 1890.
  v = std::fmod(v, extent);
  return v < 0.0f ? v + extent : v;
}

} // namespace

bool UI::Update(const InputEvent& event)
{
  // Real input goes through the overload that opens the gesture scope. Synthetic input calls
  // HandleInput directly, so no gesture scope is opened for it here.
  if (!event.synthetic) return Update(event.event);
  // A script's injected press gives no focus of the user's.
  const bool stood = std::exchange(mInputFocus.mPressStood, false);
  const bool result = HandleInput(event.event);
  // The old value comes back because a real press may still be going on, and its release reads
  // mPressStood to decide about program starts.
  mInputFocus.mPressStood = stood;
  return result;
}

// Classifies the event before anything handles it, then runs HandleInput inside the gesture scope,
// so whatever the widgets' handlers do during this event happens under that classification.
bool UI::Update(const Event& input)
{
  // Taken before the modifier checks below. HandleInput takes the copy again because synthetic
  // events do not pass through here.
  mInputFocus.mHeldKeys = Input::Get().mUIKeysDown;
  system::UserGesture gesture = system::UserGesture::None;
  system::PressEdge edge = system::PressEdge::None;
  // A key goes to the focused widget: it is the user's gesture for a world's program start
  // only when the user's own press focused that widget. A world that focused its own
  // button with ClickWidget every few frames turned each key the user meant for the view
  // into a start of the editor.
  bool startsPrograms = true;
  switch (input.type) {
    case ev::kKeyDown: {
      // The paste keys as the Inputbox reads them.
      const uint32_t key = input.key.key;
      const bool ctrl = mInputFocus.IsCtrlDown(), shift = mInputFocus.IsShiftDown();
      // Exactly one of the two modifiers must be down: Ctrl+V and Shift+Insert paste, while
      // Ctrl+Shift+V counts as an ordinary key.
      const bool paste = (key == inputbox_key::kV && ctrl && !shift) || (key == inputbox_key::kInsert && shift && !ctrl);
      gesture = paste ? system::UserGesture::Paste : system::UserGesture::PressOrKey;
      // A held key's repeats are the system's, not new presses of the user's.
      if (!input.key.repeat) edge = system::PressEdge::Begins;
      // Asked before HandleInput runs, so a key that moves the focus, such as Tab, is judged by
      // the widget that had the focus when the key went down.
      startsPrograms = mInputFocus.IsFocusTheUsers();
      break;
    }
    case ev::kMouseButtonDown:
    case ev::kFingerDown: {
      gesture = system::UserGesture::PressOrKey;
      edge = system::PressEdge::Begins;
      // A widget a world put under the pointer just before gets the press, but neither the
      // user's focus nor a program start.
      const UIFrame* at = FindFrameAt(PressPoint(input, mScreenSize));
      // Must be set before HandleInput, whose press branch passes it to SetFocus. A press on no
      // frame, or on a frame without an owner, counts as stood. A widget that moved 0.2 seconds
      // ago does not, as kStandSeconds is 0.5.
      mInputFocus.mPressStood = !at || !at->owner || mInputFocus.HasStood(at->owner, mNow ? mNow() : GetAppTime());
      startsPrograms = mInputFocus.mPressStood;
      break;
    }
    case ev::kKeyUp:
    case ev::kMouseButtonUp:
    case ev::kFingerUp:
      gesture = system::UserGesture::PressOrKey;
      edge = system::PressEdge::Ends;
      // A pointer release is judged by how its press began, not by the widget now under the
      // pointer; a key release is judged by the present focus.
      startsPrograms = input.type == ev::kKeyUp ? mInputFocus.IsFocusTheUsers() : mInputFocus.mPressStood;
      break;
    default: break;
  }
  // Has to be a named local that lives until HandleInput returns; a temporary would end its scope
  // before the event is handled.
  system::UserGestureScope scope(gesture, edge, startsPrograms);
  return HandleInput(input);
}

// Runs one event against the UI state and returns whether the UI claims it. Real and synthetic
// events both end up here. Widget handlers called from here can change focus, hover or the widget
// tree, so members are read again after such calls and widgets are held by shared pointers.
bool UI::HandleInput(const Event& input)
{
  Input& in = Input::Get();
  mInputFocus.mHeldKeys = in.mUIKeysDown;
  Event e = input;

  // Touch becomes pointer input: a left press, release or motion at the pixel.
  if (e.type == ev::kFingerDown || e.type == ev::kFingerUp || e.type == ev::kFingerMotion) {
    // Stays set until the next mouse event. Keys and text leave it alone, so code further down can
    // still tell that the last pointer input was a finger.
    mInputFocus.mTouchInput = true;
    const Vec2f p = PressPoint(e, mScreenSize);
    mInputFocus.mTouchPos = p;
    // The finger type and the position are saved first because the next statement overwrites the
    // event they are read from.
    const uint32_t type = e.type;
    e = MakeEvent(type == ev::kFingerDown ? ev::kMouseButtonDown
                  : type == ev::kFingerUp ? ev::kMouseButtonUp
                                          : ev::kMouseMotion);
    if (e.type == ev::kMouseMotion) {
      e.motion.x = p.x;
      e.motion.y = p.y;
    } else {
      e.button.button = 1;
      // A tap is always passed on as a single click, however quickly taps follow each other.
      e.button.clicks = 1;
      e.button.x = p.x;
      e.button.y = p.y;
    }
    if (type == ev::kFingerDown) mOverlays.HideTooltip();
  } else if (e.type >= ev::kMouseMotion && e.type <= ev::kMouseWheel) {
    // The range test relies on the motion, button and wheel event ids being consecutive. As an
    // else branch it does not see a finger event just rewritten to a mouse type, which would
    // otherwise clear the touch flag at once.
    mInputFocus.mTouchInput = false;
  }

  // While input is captured, events count as the UI's by default; the branches below raise or
  // override this.
  bool result = mInputFocus.mInputCaptured;
  const bool pointerEvent =
    e.type == ev::kMouseMotion || e.type == ev::kMouseButtonDown || e.type == ev::kMouseButtonUp;
  // Keys and the wheel carry no position used here, so they keep the last known pointer position;
  // motion and buttons use their own, which is newer.
  Vec2f position = in.mUIMousePosF;
  if (e.type == ev::kMouseMotion) position = Vec2f(e.motion.x, e.motion.y);
  else if (pointerEvent) position = Vec2f(e.button.x, e.button.y);
  UIFrame* hitFrame = FindFrameAt(position);
  Widget* hit = hitFrame ? hitFrame->owner : nullptr;
  // Keeps the widget alive to the end of the call; a handler that removes it would otherwise leave
  // hit dangling for the later steps.
  std::shared_ptr<Widget> holdHit = hit ? hit->mSelf : nullptr;
  const bool shift = mInputFocus.IsShiftDown();
  const bool ctrl = mInputFocus.IsCtrlDown();
  // A reference to the live set, while leftHeld and rightHeld are fixed at this point.
  const std::set<uint8_t>& held = in.mUIButtonsDown;
  const bool leftHeld = held.count(1) != 0;
  const bool rightHeld = held.count(3) != 0;

  switch (e.type) {
    case ev::kTextInput: {
      // With neither capture nor focus the text is not for the UI, and false leaves it to others.
      if (!mInputFocus.mInputCaptured && !mInputFocus.mFocused) return false;
      if (mInputFocus.IsTextInputFocused()) result = true;
      if (mInputFocus.mFocused) {
        // The local copy keeps the widget alive if its own handler moves or clears the focus.
        std::shared_ptr<Widget> f = mInputFocus.mFocused;
        f->TextInput(e.text.text ? e.text.text : "");
      }
      return result;
    }
    case ev::kKeyDown: {
      if (!mInputFocus.mInputCaptured && !mInputFocus.mFocused) return false;
      const uint32_t key = e.key.key;
      if (mInputFocus.mFocused) {
        // Asked before KeyDown, since the widget may give up its focus while handling the key and
        // the key would then look unclaimed.
        if (mInputFocus.IsTextInputFocused()) result = true;
        std::shared_ptr<Widget> f = mInputFocus.mFocused;
        f->KeyDown(key);
      }
      if (key == kKeyEscape) {
        // The widget has already received Escape through KeyDown. The focus is read again here
        // because that call may have changed it, and the press is cancelled before the focus goes.
        if (std::shared_ptr<Widget> f = mInputFocus.mFocused) f->CancelPress();
        mInputFocus.SetFocus(nullptr, nullptr);
        return result;
      }
      if (key == kKeyTab && mInputFocus.mFocused) {
        // A multi-line Inputbox keeps Tab for itself.
        Inputbox* box = mInputFocus.mFocused->AsInputbox();
        // Widgets that are not an Inputbox, and single-line boxes, let Tab move the focus; with no
        // next or previous candidate the focus stays where it is.
        if (!box || !box->IsMultiLine()) {
          Widget* focused = mInputFocus.mFocused.get();
          // Tab moves the focus and keeps its owner: a world that focused its own widget and
          // waited for the user's Tab got the next widget as the user's.
          if (Widget* next = shift ? focused->PrevFocusable() : focused->NextFocusable())
            mInputFocus.SetFocus(next, nullptr, mInputFocus.IsFocusTheUsers());
        }
      }
      return result;
    }
    case ev::kKeyUp: {
      if (!mInputFocus.mInputCaptured && !mInputFocus.mFocused) return false;
      if (mInputFocus.IsTextInputFocused()) result = true;
      // The release of Escape closes the popups and is not passed on to the focused widget.
      if (e.key.key == kKeyEscape) {
        mInputFocus.SetFocus(nullptr, nullptr);
        HidePopups();
      } else if (std::shared_ptr<Widget> f = mInputFocus.mFocused) {
        f->KeyUp(e.key.key);
      }
      return result;
    }
    case ev::kMouseWheel: {
      if (!mInputFocus.mHovered) return result;
      const float speed = mThemeValues.mConfig.MouseWheelSpeed;
      // Only the horizontal direction is flipped: with a speed of 30, a wheel step of (1, 1)
      // becomes (-30, 30).
      const Vec2f delta(-e.wheel.x * speed, e.wheel.y * speed);
      std::shared_ptr<Widget> start = mInputFocus.mHovered;
      // The wheel climbs from the hovered widget to its ancestors until one takes it. Each of them
      // is given the hovered frame, not a frame of its own.
      for (Widget* w = start.get(); w; w = w->mParent)
        if (w->OnMouseWheel(mInputFocus.mHoveredFrame, delta, false)) break;
      // Claimed whenever a widget is under the pointer, even if nothing scrolled.
      return hit != nullptr;
    }
    case ev::kMouseMotion: {
      // Relative mode adds up the motion and ignores the reported position. On a 1920 wide screen,
      // a move of 30 from x 1910 makes the virtual x 1940 and the wrapped x 20. Only the focused
      // widget hears of it; hover, drags and window moves are skipped.
      if (mInputFocus.mRelativeMouse) {
        const Vec2f rel(e.motion.xrel, e.motion.yrel);
        mInputFocus.mVirtualMousePos = Vec2f(mInputFocus.mVirtualMousePos.x + rel.x, mInputFocus.mVirtualMousePos.y + rel.y);
        mInputFocus.mWrappedMousePos = Vec2f(Wrap(mInputFocus.mWrappedMousePos.x + rel.x, mScreenSize.x),
                                 Wrap(mInputFocus.mWrappedMousePos.y + rel.y, mScreenSize.y));
        if (std::shared_ptr<Widget> f = mInputFocus.mFocused) f->PointerMove(mInputFocus.mFocusedFrame, mInputFocus.mVirtualMousePos);
        return true;
      }
      // A button held without capture belongs to a press the UI does not own, so the motion is
      // left alone.
      if (!mInputFocus.mInputCaptured && !held.empty()) return false;
      // A finger that wanders along an axis its candidate cannot scroll loses its press. The limit
      // grows with the UI scale: at 1.5 it is 150 pixels. Movement along a scrollable axis is left
      // to the touch scroll below.
      if (mInputFocus.mTouchInput && mInputFocus.mTouchPressWidget && !mTouchScroll.panning && !mDragDrop.mDragActive) {
        bool h = false, v = false;
        Scrolls(ScrollCandidate(mInputFocus.mTouchPressWidget.get()), h, v);
        const float threshold = std::round(mScale * 100.0f);
        const Vec2f d(position.x - mDragDrop.mPressPos.x, position.y - mDragDrop.mPressPos.y);
        if ((!h && std::fabs(d.x) > threshold) || (!v && std::fabs(d.y) > threshold)) mInputFocus.CancelTouchPress();
      }
      // Comes before window moves and drags, so motion taken by the touch scroll does none of
      // these.
      if ((mTouchScroll.tracking || mTouchScroll.panning) && mTouchScroll.UpdateTouchScroll(position)) return result;
      bool handled = false;
      if (mWindowList.mResizing) {
        if (mWindowList.mResizeWindow) {
          mWindowList.ApplyResizeMotion(position, mScale, mScreenSize);
          handled = true;
        } else {
          // The window being resized is gone, so the resize ends and the motion is handled as an
          // ordinary one.
          mWindowList.ResetResize();
        }
      }
      if (!handled && mWindowList.mMovingWindow) {
        handled = true;
        if (!mInputFocus.mActiveWindow) {
          mWindowList.mMovingWindow = false;
        } else {
          // The pointer is clamped before the window follows it: at x -40 the window is placed as
          // for x 0. The inner max keeps the upper bound from falling below the lower one, which
          // std::clamp requires.
          const float px = std::clamp(position.x, 0.0f, std::max(0.0f, mScreenSize.x));
          const float py = std::clamp(position.y, 0.0f, std::max(0.0f, mScreenSize.y));
          Window* w = mInputFocus.mActiveWindow.get();
          w->SetPos(mWindowList.MovedPosition(Vec2f(px, py)));
          if (!w->allowOffscreen) {
            const Rectf bounds = GetWindowBounds(&w->mFrame);
            w->KeepInBounds(bounds, bounds);
          }
        }
      }
      if (!handled) {
        const float dx = position.x - mDragDrop.mPressPos.x, dy = position.y - mDragDrop.mPressPos.y;
        std::shared_ptr<Widget> focused = mInputFocus.mFocused;
        // TryStartDrag is tested last because it acts: it runs only once the pointer is more than
        // 4 pixels from the press. An offset of (3, 3) is about 4.24 and qualifies, (4, 0) does
        // not.
        if (!mDragDrop.mDragActive && leftHeld && focused && std::sqrt(dx * dx + dy * dy) > 4.0f &&
            focused->TryStartDrag()) {
          mCursor = 11;
        } else {
          // Window edges are looked for only with no button down; 0 means no edge, and other
          // values serve directly as the cursor.
          const uint8_t edge = held.empty() ? UpdateResizeHover(position) : 0;
          if (edge) {
            mCursor = edge;
            mWindowList.mResizeHover = true;
          } else {
            // The cursor is reset only on leaving an edge, so ordinary motion does not overwrite a
            // cursor set elsewhere.
            if (mWindowList.mResizeHover) mCursor = 1;
            mWindowList.mResizeHover = false;
          }
        }
      }
      if (!mWindowList.mResizeHover && !mWindowList.mResizing && !mWindowList.mMovingWindow) {
        if (mDragDrop.mDragActive) {
          mDragDrop.UpdateDrag(position);
        } else {
          // The right button moves a scrub only while the pressed widget still has the focus.
          const bool scrubRight = mOverlays.mScrub.armed && mOverlays.mScrub.right && rightHeld && mPointer.mPressed &&
                                  mPointer.mPressed == mInputFocus.mFocused;
          // The focused widget follows the drag even when the pointer has left it.
          if (leftHeld || scrubRight)
            if (std::shared_ptr<Widget> f = mInputFocus.mFocused) f->PointerMove(mInputFocus.mFocusedFrame, position);
          // Hover stays frozen while a scroll thumb is dragged, so widgets the pointer crosses do
          // not react.
          if (!mPointer.mScrollThumbDrag.x && !mPointer.mScrollThumbDrag.y) {
            if (hit) {
              mInputFocus.SetHovered(hit, hitFrame);
              hit->PointerMove(hitFrame, position);
            } else {
              mInputFocus.SetHovered(nullptr, nullptr);
            }
          }
        }
      }
      if (mEditorMode && rightHeld && !shift && !ctrl) mInputFocus.SelectWidget(mInputFocus.mHovered.get());
      return result;
    }
    case ev::kMouseButtonDown: {
      const uint8_t button = e.button.button;
      // Kept for every button; drag distance and the touch limit are both measured from here.
      mDragDrop.mPressPos = position;
      mInputFocus.mTouchPressWidget.reset();
      // An edge found by earlier motion wins over the widget under the pointer: the press resizes
      // and changes neither focus nor active window.
      if (mWindowList.mResizeWindow && mWindowList.mResizeHover && button == 1) {
        result = true;
        mWindowList.BeginResize(position, mScale);
      } else if (hit) {
        result = true;
        Widget* root = hit->GetRoot();
        std::shared_ptr<Widget> holdRoot = root ? root->mSelf : nullptr;
        Window* rootWindow = AsWindow(root);
        // A press inside a popup leaves the popups open; any other press on a widget closes them
        // first.
        if (!rootWindow || !rootWindow->IsPopup()) HidePopups();
        mInputFocus.SetActiveWindow(rootWindow);
        if (rootWindow) mWindowList.Restack(rootWindow);
        // A finger has no motion before its press, so hover is set here for touch even when the
        // widget already has the focus.
        if (mInputFocus.mTouchInput || mInputFocus.mFocused.get() != hit) mInputFocus.SetHovered(hit, hitFrame);
        mInputFocus.SetFocus(hit, hitFrame, mInputFocus.mPressStood);
        // Nor does the widget the user's press focused before keep that focus when the world
        // moved it under the pointer.
        if (!mInputFocus.mPressStood) mInputFocus.mFocusByUser = false;
        // Comes after the focus change, so the widget starts its press with the focus already
        // requested for it.
        if (button == 1) hit->PressStart(hitFrame, position, e.button.clicks);
        // A right press on a numeric Inputbox starts a scrub (not while editing widgets or
        // after touch input).
        if (button == 3 && !mEditorMode && !mInputFocus.mTouchInput)
          if (Inputbox* box = hit->AsInputbox(); box && box->IsNumeric() && mInputFocus.mFocused.get() == hit) {
            box->BeginRightScrub(hitFrame, position);
            mOverlays.mScrub.armed = true;
            mOverlays.mScrub.right = true;
          }
        if (mInputFocus.mTouchInput && button == 1 && !mPointer.mScrollThumbDrag.x && !mPointer.mScrollThumbDrag.y) {
          // The nearest widget up from the hit that can scroll is the finger's to move.
          mTouchScroll.ResetTouchScroll();
          if (Widget* candidate = ScrollCandidate(hit)) {
            mTouchScroll.tracking = true;
            mTouchScroll.target = candidate->mSelf;
            mTouchScroll.startPoint = position;
            // GetScrollInfo cannot be null here, as ScrollCandidate returns only widgets whose
            // scroll bars were found.
            mTouchScroll.startScroll = candidate->GetScrollInfo()->offset;
          }
          mInputFocus.mTouchPressWidget = hit->mSelf;
          mInputFocus.mTouchPressTime = GetAppTime();
        }
      } else {
        // A press on empty space drops focus and active window and is not claimed, even while
        // input is captured.
        mInputFocus.SetFocus(nullptr, nullptr);
        mInputFocus.SetActiveWindow(nullptr);
        result = false;
      }
      if (mEditorMode && button == 3) {
        // A plain right press selects the hovered widget; with Shift the selection is kept, so its
        // first widget can be moved to the hovered one.
        if (!shift && !ctrl) mInputFocus.SelectWidget(mInputFocus.mHovered.get());
        Widget* selected = mInputFocus.mSelection.empty() ? nullptr : mInputFocus.mSelection.front().get();
        Widget* hovered = mInputFocus.mHovered.get();
        if (shift && !ctrl && selected && hovered) {
          // Both are held because moving a widget changes the tree that may own them.
          std::shared_ptr<Widget> holdSel = selected->mSelf, holdHov = hovered->mSelf;
          if (selected == hovered || selected->GetType() == Window::kType || selected->HasAncestorWithFlag() ||
              !hovered->GetChildContainer() || hovered->IsComposite() || selected->HasDescendant(hovered))
            EditorMoveWidgetNextTo(selected, hovered);
          else
            EditorMoveWidgetInto(selected, hovered);
          return hit != nullptr;
        }
      }
      return result;
    }
    case ev::kMouseButtonUp: {
      const uint8_t button = e.button.button;
      // Done before the capture test so that no long press can follow a lifted finger.
      if (button == 1) mInputFocus.mTouchPressWidget.reset();
      if (!mInputFocus.mInputCaptured) {
        if (button == 1) {
          // Without capture the release still has to end moves, resizes, drags and touch scrolls,
          // or they would go on with no button down. No widget gets a Release.
          mWindowList.mMovingWindow = false;
          mWindowList.ResetResize();
          if (mDragDrop.mDragActive) mDragDrop.EndDrag();
          mPointer.mScrollThumbDrag.x = false;
          mPointer.mScrollThumbDrag.y = false;
          mTouchScroll.ResetTouchScroll();
          if (mInputFocus.mTouchInput) mOverlays.HideTooltip();
        }
        return false;
      }
      auto refreshHover = [&](bool wasRelative, bool touchCase) {
        // After relative mode the pointer stands where the wrapped position was put.
        UIFrame* f = FindFrameAt(wasRelative ? mInputFocus.mWrappedMousePos : position);
        if (touchCase && mInputFocus.mTouchInput) {
          mInputFocus.SetHovered(nullptr, nullptr);
          mOverlays.HideTooltip();
        } else {
          mInputFocus.SetHovered(f ? f->owner : nullptr, f);
        }
        mCursor = f ? f->GetCursor() : 1;
        return f;
      };
      if (button == 1 && mTouchScroll.panning) {
        // The finger scrolled: its press clicks nothing, and a fast lift flings.
        if (const std::shared_ptr<Widget> pressed = mPointer.mPressed) {
          pressed->CancelPress();
          mPointer.mPressed.reset();
        }
        mTouchScroll.ReleasePan(position);
        mInputFocus.SetHovered(nullptr, nullptr);
        mOverlays.HideTooltip();
        return result;
      }
      if (button == 1) {
        mTouchScroll.ResetTouchScroll();
        // Read before EndRelativeMouse, since both the release position and the hover refresh
        // depend on it.
        const bool wasRelative = mInputFocus.mRelativeMouse;
        mInputFocus.EndRelativeMouse();
        mWindowList.mMovingWindow = false;
        // One release ends one thing: a resize, else a drag, else a press.
        if (mWindowList.mResizing) {
          mWindowList.ResetResize();
        } else if (mDragDrop.mDragActive) {
          UIFrame* f = FindFrameAt(position);
          if (f && f->owner) {
            std::shared_ptr<Widget> target = f->owner->mSelf;
            // The target gets the drop before EndDrag closes the drag; released over no widget,
            // the drag just ends.
            target->Drop(position);
          }
          mDragDrop.EndDrag();
        } else {
          std::shared_ptr<Widget> pressed = mPointer.mPressed;
          std::shared_ptr<Widget> focused = mInputFocus.mFocused;
          // A scrub ends on the focused widget at the virtual position, whatever lies on the
          // screen there.
          if (wasRelative && focused) {
            focused->Release(mInputFocus.mFocusedFrame, mInputFocus.mVirtualMousePos);
          } else if (hit && hit == focused.get() && hit == pressed.get()) {
            // The normal click: the widget under the pointer must be both the pressed and the
            // focused one, so sliding off before letting go does not click.
            hit->Release(mInputFocus.mFocusedFrame, position);
          } else if (Inputbox* box = pressed ? pressed->AsInputbox() : nullptr; box && box->IsSelecting()) {
            // A drag selection ends as a press even when the pointer left the box.
            pressed->Release(mInputFocus.mFocusedFrame, position);
          } else if (pressed && !mOverlays.mScrub.moved) {
            pressed->CancelPress();
          }
          // Cleared only now because the chain above reads it: a press that scrubbed is not
          // cancelled.
          mOverlays.mScrub.moved = false;
          mOverlays.mScrub.right = false;
          mPointer.mPressed.reset();
        }
        refreshHover(wasRelative, true);
        return result;
      }
      if (button == 3) {
        std::shared_ptr<Widget> pressed = mPointer.mPressed;
        if (pressed && mOverlays.mScrub.armed && mOverlays.mScrub.right) {
          // Saved before Release and the resets; it decides below whether the right press was a
          // scrub or, without movement, a context click.
          const bool moved = mOverlays.mScrub.moved;
          const bool wasRelative = mInputFocus.mRelativeMouse;
          mInputFocus.EndRelativeMouse();
          pressed->Release(mInputFocus.mFocusedFrame, wasRelative ? mInputFocus.mVirtualMousePos : position);
          mOverlays.mScrub.moved = false;
          mOverlays.mScrub.right = false;
          mPointer.mPressed.reset();
          UIFrame* f = refreshHover(wasRelative, false);
          if (f && f->owner && !moved) {
            std::shared_ptr<Widget> owner = f->owner->mSelf;
            owner->ContextClick(f, position);
          }
          return true;
        }
        // With Shift held, a right release gives no context click.
        if (hit && !shift) {
          hit->ContextClick(hitFrame, position);
          return true;
        }
        return result;
      }
      return result;
    }
    default: return result;
  }
}

} // namespace ke::ui
