// The manager's overlay windows: the hovered widget's tooltip, the value bubble above a
// Slider, the scrub cursor of a number drag in relative mouse mode, and the hand-off to
// the script window that picks a Colorbox's colour.
#include "UI.h"

#include "PUI/Widget/Slider.h"
#include "PUI/Window/UILayout.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/UI/Input.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

constexpr const char* kTooltipName = "__tooltip";
constexpr const char* kBubbleName = "__sliderbubble";
constexpr const char* kScrubCursorName = "__scrubcursor";
// StartColorPick finds the picker by comparing this text with mName, so the script window must
// carry exactly this name.
constexpr const char* kColorPickerName = "Color Picker";
constexpr Colori kWhite{255, 255, 255, 255};
constexpr Colori kTooltipTextUnderTitle{170, 170, 170, 255};

void ByContent(Widget* w)
{
  w->mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::ByContent);
  w->mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::ByContent);
}

// Sets up what the overlays share; size, padding and the first hiding are left to the caller.
// CreateWindow is called directly rather than AddWindow, so scriptCreated isn't set here.
Window* MakeOverlayWindow(UI& ui, const char* name)
{
  Window* w = ui.CreateWindow(name);
  w->SetRelativeTo(UIRelativeTo::Window);
  w->SetHeader(false);
  w->noInput = true;
  w->resizable = false;
  return w;
}

Label* AddLabel(Widget* parent)
{
  auto* label = static_cast<Label*>(parent->AddByType(Label::kType));
  ByContent(label);
  label->mFrame.endLine = true;
  return label;
}

// Writes a placement the layout already ran for: position, computed position and the
// absolute rectangles, so this frame draws it where it belongs.
void Place(Window* w, Vec2f at)
{
  w->mFrame.pos = at;
  w->mFrame.relPos = at;
  LayoutAbsolute(w->mFrame, Vec2f(0.0f, 0.0f));
  w->InvalidateLayout();
}

void Surface(UI& ui, Window* w)
{
  w->SetStayOnTop(true);
  // A window that is already up isn't restacked, so repeated calls while it shows leave the window
  // order alone.
  if (w->IsVisible()) return;
  w->SetVisible(true);
  w->opener.reset();
  ui.WindowList().Restack(w);
}

// Yields the pieces of the method call picker:StartColorPick(value) in calling order.
int PushColorboxValue(lua_State* L)
{
  // 1: the picker's script object, 2: the Colorbox; leaves the function, object, value.
  lua_getfield(L, 1, "StartColorPick");
  lua_pushvalue(L, 1);
  lua_getfield(L, 2, "value");
  return 3;
}

} // namespace

// --- Tooltip. ---

void UIOverlays::ShowTooltip(const std::string& text, const std::string& title)
{
  if (!mTooltipWindow) {
    Window* w = MakeOverlayWindow(mUI, kTooltipName);
    w->mFrame.size = Vec2f(0.0f, 0.0f);
    ByContent(w);
    w->mFrame.padding = Vec2f(8.0f, 5.0f);
    w->mFrame.bgColor = mUI.ThemeValues().mConfig.WindowBg;
    for (std::shared_ptr<Widget>* slot : {&mTooltipTitleLabel, &mTooltipTextLabel}) {
      Label* label = AddLabel(w);
      label->SetMultiLine(true);
      label->SetMaxWidth(mUI.ThemeValues().mConfig.TooltipMaxWidth);
      *slot = label->mSelf;
    }
    mTooltipTitleLabel->SetFontBold(true);
    mTooltipTitleLabel->SetFontSize(1.2f);
    w->SetVisible(false);
    mTooltipWindow = std::static_pointer_cast<Window>(w->mSelf);
  }
  Window* w = mTooltipWindow.get();
  mTooltipTitleLabel->mFrame.SetVisible(!title.empty());
  mTooltipTitleLabel->SetText(title);
  mTooltipTextLabel->mFrame.SetVisible(!text.empty());
  mTooltipTextLabel->SetText(text);
  mTooltipTextLabel->SetTextColor(title.empty() ? kWhite : kTooltipTextUnderTitle);
  w->SetStayOnTop(true);
  // With a mouse the tooltip goes 16 to the right of and below the pointer. For touch its place
  // depends on its size, so PlaceOverlays sets it after the layout.
  if (!mUI.InputFocus().mTouchInput) {
    const Input& in = Input::Get();
    w->mFrame.pos = Vec2f(in.mUIMousePosF.x + 16.0f, in.mUIMousePosF.y + 16.0f);
    w->InvalidateLayout();
  }
  w->SetVisible(true);
  w->opener.reset();
  mUI.WindowList().Restack(w);
}

void UIOverlays::HideTooltip()
{
  if (mTooltipWindow && mTooltipWindow->IsVisible()) mUI.HideWindow(mTooltipWindow.get());
  // Without this, UpdateTooltip would show the tooltip again on its next run.
  mTooltipSource.reset();
}

void UIOverlays::UpdateTooltip()
{
  // Our own flag too: a scrub the platform refused relative mode for still holds the pointer.
  if (Input::Get().GetRelativeMouseMode() || mUI.InputFocus().mRelativeMouse) return;
  // With a mouse the tooltip is shown anew on every run, which also makes it follow the pointer.
  // Touch needs the source still pressed by a finger, no panning, and kTouchTooltipSeconds of
  // holding.
  const std::shared_ptr<Widget> source = mTooltipSource;
  if (!source || source->mDestroyed || mUI.DragDrop().mDragActive) return;
  if (mUI.InputFocus().mTouchInput) {
    if (mUI.mPointer.mPressed != source || Input::Get().mFingersDown.empty() || mUI.mTouchScroll.panning) return;
    if ((mUI.mNow ? mUI.mNow() : GetAppTime()) - mTooltipHoverStart < kTouchTooltipSeconds) return;
  }
  ShowTooltip(source->mTooltip, source->mTooltipTitle);
}

// --- Slider bubble. ---

void UIOverlays::UpdateSliderBubble()
{
  // Each run picks a slider, moves the fade one step towards shown or hidden, and styles the
  // bubble from it. PlaceOverlays positions it later, when its size is known.
  const double now = mUI.mNow ? mUI.mNow() : GetAppTime();
  std::shared_ptr<Widget> candidate;
  bool pressed = false;
  // A pressed slider wins over a hovered one, so a drag that passes over another slider keeps its
  // own bubble.
  if (mUI.mPointer.mPressed && mUI.mPointer.mPressed->GetType() == Slider::kType) {
    candidate = mUI.mPointer.mPressed;
    pressed = true;
  } else if (mUI.InputFocus().mHovered && mUI.InputFocus().mHovered->GetType() == Slider::kType) {
    candidate = mUI.InputFocus().mHovered;
  }
  if (candidate && (candidate->mDestroyed || !candidate->IsEnabledInHierarchy())) candidate.reset();

  std::string text;
  Vec2f anchor(0.0f, 0.0f);
  bool show = false;
  if (candidate) {
    const auto* slider = static_cast<const Slider*>(candidate.get());
    const Input& in = Input::Get();
    // FormatValue fills text and anchor and can itself refuse. While pressed, the pointer may be
    // anywhere; plain hovering has to be over the thumb.
    show = slider->FormatValue(text, anchor) && (pressed || slider->IsOverThumb(Vec2f(in.mUIMousePosF.x, in.mUIMousePosF.y)));
  }

  bool switched = false;
  // mBubbleSlider is kept while the bubble fades out, so returning to the same slider at fade 0.6
  // goes on rising from there. A different slider sets the fade to 0 and skips this run's step,
  // which hides the window until the next run.
  if (show && candidate != mBubbleSlider) {
    switched = mBubbleSlider != nullptr;
    if (switched) mBubbleFade = 0.0f;
    mBubbleSlider = candidate;
  } else if (!show && mBubbleFade <= 0.0f) {
    mBubbleSlider.reset();
  }

  // The first run has no earlier time and counts as no time. A long pause counts as at most
  // kBubbleMaxStep, which bounds the change in one run.
  double dt = mBubbleLastTime > 0.0 ? now - mBubbleLastTime : 0.0;
  dt = std::clamp(dt, 0.0, kBubbleMaxStep); // a clock that stepped back counts as no time
  mBubbleLastTime = now;
  const float step = static_cast<float>(dt) * kBubbleFadeRate;

  if (show) {
    if (!mBubbleWindow) {
      Window* w = MakeOverlayWindow(mUI, kBubbleName);
      w->mFrame.size = Vec2f(0.0f, 0.0f);
      ByContent(w);
      w->mFrame.padding = Vec2f(7.0f, 3.0f);
      w->enableShadow = false;
      w->mFrame.glyphFade = false;
      mBubbleLabel = AddLabel(w)->mSelf;
      w->SetVisible(false);
      mBubbleWindow = std::static_pointer_cast<Window>(w->mSelf);
    }
    // Text and anchor change only while shown, so a fading bubble keeps its last value and place.
    mBubbleLabel->SetText(text);
    mBubbleAnchor = anchor;
    if (!switched) mBubbleFade = std::min(mBubbleFade + step, 1.0f);
  } else {
    mBubbleFade = std::max(mBubbleFade - step, 0.0f);
  }

  Window* w = mBubbleWindow.get();
  if (!w) return;
  if (mBubbleFade <= 0.001f) {
    if (w->IsVisible()) mUI.HideWindow(w);
    return;
  }
  // The fade is quick at first and slow near the end. At 0.5, e is 0.75, the alpha is 191 and the
  // font size is (0.55 + 0.3375) * 0.9, about 0.8.
  const float e = 1.0f - (1.0f - mBubbleFade) * (1.0f - mBubbleFade);
  const auto a = static_cast<uint8_t>(e * 255.0f);
  mBubbleLabel->SetFontSize((0.55f + 0.45f * e) * 0.9f);
  Colori fill = mUI.ThemeValues().mConfig.InputBorder;
  fill.a = a;
  w->mFrame.bgColor = fill;
  mBubbleLabel->SetTextColor(Colori(255, 255, 255, a));
  Surface(mUI, w);
  w->InvalidateLayout();
}

// --- Scrubbing. ---

void UIOverlays::StartScrub(Vec2f pos)
{
  if (mScrubbing) return;
  mScrubbing = true;
  // The number box already took relative mode at its press: the pointer it tracks since
  // then is where the cursor stands, and moving it now would jump the value.
  if (!mUI.InputFocus().mRelativeMouse) mUI.InputFocus().BeginRelativeMouse(pos);
}

void UIOverlays::EndScrub()
{
  if (!mScrubbing) return;
  mUI.InputFocus().EndRelativeMouse();
}

void UIOverlays::UpdateScrubCursor()
{
  if (!mScrubbing) {
    if (mScrubCursorWindow && mScrubCursorWindow->IsVisible()) mUI.HideWindow(mScrubCursorWindow.get());
    return;
  }
  if (!mScrubCursorWindow) {
    Window* w = MakeOverlayWindow(mUI, kScrubCursorName);
    // A window sizes by its content by default, and this one has none: fixed units.
    w->mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Units);
    w->mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
    w->mFrame.padding = Vec2f(0.0f, 0.0f);
    w->enableShadow = false;
    w->mFrame.glyphFade = false;
    w->mFrame.SetGlyph("cursor_ew", UITextureScaleMode::Stretch, kWhite);
    w->SetVisible(false);
    mScrubCursorWindow = std::static_pointer_cast<Window>(w->mSelf);
  }
  Window* w = mScrubCursorWindow.get();
  // Dividing by the scale keeps the cursor near 24 by 10 pixels: at scale 2 it is 12 by 5 units. A
  // scale of zero or less counts as 1, which avoids a division by zero.
  const float s = mUI.mScale > 0.0f ? mUI.mScale : 1.0f;
  const Vec2f size(std::round(24.0f / s), std::round(10.0f / s));
  if (w->mFrame.size.x != size.x || w->mFrame.size.y != size.y) {
    w->mFrame.size = size;
    w->InvalidateLayout();
  }
  Surface(mUI, w);
}

// --- Placement after the layout. ---

void UIOverlays::PlaceOverlays()
{
  // This runs after the layout because it needs pixelSize. The touch tooltip is centred above the
  // finger and held on the screen: a finger at x 30 and a width of 120 give -30, which becomes 0.
  // The inner max keeps the upper bound of clamp from falling below the lower one when the tooltip
  // is wider than the screen.
  if (Window* w = mTooltipWindow.get(); w && mUI.InputFocus().mTouchInput && w->IsVisible()) {
    const Vec2f sz = w->mFrame.pixelSize;
    const float x = std::clamp(mUI.InputFocus().mTouchPos.x - sz.x * 0.5f, 0.0f, std::max(mUI.mScreenSize.x - sz.x, 0.0f));
    const float y = std::max(mUI.InputFocus().mTouchPos.y - sz.y - std::round(mUI.mScale * 24.0f), 0.0f);
    Place(w, Vec2f(std::round(x), std::round(y)));
  }
  if (Window* w = mBubbleWindow.get(); w && w->IsVisible()) {
    const Vec2f sz = w->mFrame.pixelSize;
    const float t = 1.0f - mBubbleFade;
    Colori pointer = mUI.ThemeValues().mConfig.InputBorder;
    // The same curve as in UpdateSliderBubble, so the pointer fades together with the bubble's
    // fill.
    pointer.a = static_cast<uint8_t>((1.0f - t * t) * 255.0f);
    w->pointerColor = pointer;
    w->pointerSize = sz.y * 0.25f;
    // Centred over the anchor with a scaled gap of 20: anchor (200, 100), size 40 by 20 and scale
    // 1 give (180, 60).
    Place(w, Vec2f(std::round(mBubbleAnchor.x - sz.x * 0.5f),
                   std::round(mBubbleAnchor.y - sz.y - std::round(mUI.mScale * 20.0f))));
  }
  if (Window* w = mScrubCursorWindow.get(); w && w->IsVisible()) {
    const Vec2f sz = w->mFrame.pixelSize;
    Place(w, Vec2f(std::round(mUI.InputFocus().mWrappedMousePos.x - sz.x * 0.5f), std::round(mUI.InputFocus().mWrappedMousePos.y - sz.y * 0.5f)));
  }
}

// --- Colour picker. ---

void UIOverlays::StartColorPick(Widget* colorbox)
{
  if (!colorbox || colorbox->mDestroyed) return;
  // Set before the search, so OnColorPick has its target even if no picker window is found.
  mColorPickTarget = colorbox->mSelf;
  Window* picker = nullptr;
  for (const auto& w : mUI.WindowList().mWindows)
    if (w && !w->mDestroyed && w->mName == kColorPickerName) {
      picker = w.get();
      break;
    }
  if (!picker) return;
  const Widget* root = colorbox->GetRoot();
  // The picker takes its stay-on-top state from the Colorbox's window; otherwise it could open
  // beneath that window.
  const bool onTop = root && root->GetType() == Window::kType && static_cast<const Window*>(root)->stayOnTop;
  picker->SetStayOnTop(onTop);
  picker->SetVisible(true);
  picker->opener.reset();
  mUI.InputFocus().SetActiveWindow(picker);
  mUI.WindowList().Restack(picker);

  const lb::Object* script = picker->GetScriptObject();
  // The picker is already open here, so without a usable script object it merely gets no starting
  // value.
  if (!script || !script->Valid() || script->IsNil()) return;
  // A copy, so that the reference doesn't depend on the picker while script code runs.
  const lb::Object object(*script);
  lua_State* L = object.State();
  if (!L || (object.Type() != LUA_TTABLE && object.Type() != LUA_TUSERDATA)) return;
  lb::StackGuard guard(L);
  if (!lua_checkstack(L, 8)) return;
  // The lookups may run __index handlers that raise: both run protected, in the state's
  // call scope as every call into it.
  lb::WorldCall call(L);
  lua_pushcfunction(L, PushColorboxValue);
  object.Push(L);
  colorbox->PushSelfLuaObj(L);
  if (call.PCall(2, 3, 0) != LUA_OK) {
    KE_LOG_ERROR("UI::StartColorPick: {}", lua_tostring(L, -1) ? lua_tostring(L, -1) : "error");
    return;
  }
  if (lua_type(L, -3) != LUA_TFUNCTION) return;
  if (lb::ProtectedFunction* safe = mUI.mWidgetHost.GetCallSafely()) {
    // The count of 3 takes in the function itself, unlike the 2 given to PCall below, which counts
    // only arguments.
    safe->CallPushed(L, 3); // reports a script error itself
    return;
  }
  // The function's slot, where the traceback handler goes in beneath it: with the top at 5 the
  // function is at 3, the handler takes 3, and the function and its two arguments move to 4, 5 and
  // 6.
  const int base = lua_gettop(L) - 2;
  lb::TracebackHandler(L).Push(L);
  lua_insert(L, base);
  if (call.PCall(2, 0, base) != LUA_OK)
    KE_LOG_ERROR("UI::StartColorPick: {}", lua_tostring(L, -1) ? lua_tostring(L, -1) : "error");
}

} // namespace ke::ui
