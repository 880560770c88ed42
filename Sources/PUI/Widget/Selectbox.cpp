// Selectbox: the box shows the entry at mIndex; a press opens a popup list window of
// Button rows, one per entry, placed below or above the box by the manager's popup
// placement. Hidden lists are deleted by a frame task, so every press on a closed box
// opens the list while a press during the frame the list was shown still closes it.
#include "Selectbox.h"

#include "Inputbox.h" // PostToFrameThread
#include "PressCommon.h"
#include "ScrollBars.h"
#include "WidgetNumbers.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Atlas.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "UIHost.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// A script can still hold a box after its destruction, so the property accessors in LuaReg pass
// through here first and throw before any member is used.
Selectbox& Live(Selectbox& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kSelectboxProperties[] = {
  {"value : int", "The current selection as a 1-based index into values (Lua convention; the index is stored 0-based "
                  "inside)."},
  {"valueStr : string", "The current value of the selectbox as a string."},
  {"values : table", "The list of values in the selectbox."},
};

// SetIndex and SetValue store mIndex without clamping, so readers ask here before they index
// mValues. With n = 3 the indexes 0 to 2 pass while -1 and 3 fail, and an empty list fails for
// every index.
bool InRange(int64_t i, size_t n) { return i >= 0 && static_cast<uint64_t>(i) < n; }

// The frame task that releases a list window once it is hidden. It holds only weak
// references, so neither the box nor the window is kept alive by it.
void WatchListWindow(std::weak_ptr<Window> list)
{
  // The task posts itself again while the list is visible, one check per run. The chain ends by
  // itself when the window is gone, destroyed or found hidden.
  PostToFrameThread([list] {
    std::shared_ptr<Window> w = list.lock();
    if (!w || w->mDestroyed) return;
    if (w->IsVisible()) {
      WatchListWindow(list);
      return;
    }
    GetUIHost().DeleteWindow(w.get());
  });
}

} // namespace

Selectbox::Selectbox(Widget* parent) : Widget(parent)
{
  const Theme& t = Theme::Get();
  mFrame.SetSize(Vec2f(200.0f, 30.0f), UISizeType::Units, UISizeType::Units);
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, t.ButtonBgNormal);
  // The horizontal padding is the same sum OpenList uses as its inset when it works out the list's
  // width, so the two must change together.
  mFrame.SetPadding(Vec2f(t.MenuPad + t.MenuItemInset + t.Padding.x, t.PaddingText.y), UIPropertyMode::Override);
  mTextFrame = mFrame.AddChildFrame();
  mTextFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  mTextFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mArrowFrame = mFrame.AddChildFrame();
  mArrowFrame->SetSize(Vec2f(24.0f, 24.0f), UISizeType::Units, UISizeType::Units);
  mArrowFrame->SetGlyphName("arrow down", UITextureScaleMode::Stretch);
  mArrowFrame->SetMargin(Vec2f(-4.0f, 0.0f), UIPropertyMode::Override);
  mArrowFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  // alignSelf is a plain field, so the write has to be followed by Invalidate for the layout to
  // take it up.
  if (mArrowFrame->alignSelf != static_cast<uint8_t>(UIAlign::Center)) {
    mArrowFrame->alignSelf = static_cast<uint8_t>(UIAlign::Center);
    mArrowFrame->Invalidate();
  }
}

uint64_t Selectbox::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Selectbox) - sizeof(Widget)); }

// These handlers set a colour outright instead of restoring an earlier one, so the last event
// decides what the box shows.
void Selectbox::OnHoverStart() { mFrame.SetGlyphColor(Theme::Get().ButtonBgHover); }
void Selectbox::OnHoverEnd() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }
void Selectbox::OnFocus() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }
void Selectbox::OnFocusEnd() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }
void Selectbox::OnPressCancel() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }
void Selectbox::RefreshTheme() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }

void Selectbox::OnPressStart(UIFrame*, const Vec2f&, uint8_t)
{
  mFrame.SetGlyphColor(Theme::Get().ButtonBgPress);
  // A list still alive here was shown when this press began: the manager hid it just
  // now, and the press must not open it again. Hidden lists are gone by the next frame.
  mListWasOpen = !mListWindow.expired();
  // From here GetListWindow returns null. The window itself is left to its frame task, which still
  // has its own weak reference.
  mListWindow.reset();
}

void Selectbox::OnPress(UIFrame*, const Vec2f&)
{
  mFrame.SetGlyphColor(Theme::Get().ButtonBgHover);
  // The flag is used up by one press: this press only closes the list, and the next one opens it
  // again.
  if (mListWasOpen) {
    mListWasOpen = false;
    return;
  }
  // Refreshed before the test for an empty list, because SetIndex changes mIndex without touching
  // the text and an empty box should still show its "no value".
  UpdateValueText();
  if (mValues.empty()) return;
  OpenList();
}

void Selectbox::OnDestroy()
{
  // The rows link back to this box: cut the links and hide the list; the frame task
  // deletes it outside of whatever destroys this box.
  if (std::shared_ptr<Window> w = mListWindow.lock()) {
    for (const std::shared_ptr<Widget>& row : w->mChildren) row->mLinkedWidget.reset();
    GetUIHost().HideWindow(w.get());
  }
  mListWindow.reset();
  Widget::OnDestroy();
}

// Adds up the glyph advances of each entry and keeps the largest sum. A code point without a glyph
// adds nothing, and without a usable font the result is 0, which leaves OpenList with the insets
// and the box width.
float Selectbox::MeasureWidestEntry() const
{
  const UIFont* font = GetUITextLayoutHost().GetFont(UITextFontKind::Regular);
  if (!font || font->size == 0) return 0.0f;
  // Factor from font units to screen pixels, based on the same 20 units per mFontSize as the box
  // text. With mFontSize 1, a UI scale of 1 and a font size of 40 it is 0.5, so an advance of 12
  // adds 6 pixels.
  const float px = ScalePx(mFontSize * 20.0f) / static_cast<float>(font->size);
  float widest = 0.0f;
  for (const std::string& entry : mValues) {
    float width = 0.0f;
    uint64_t offset = 0;
    while (offset < entry.size()) {
      const uint32_t cp = DecodeUtf8(entry, offset);
      if (cp == 0) break;
      if (const UIGlyph* g = font->FindGlyph(cp)) width += px * g->advance;
    }
    widest = std::max(widest, width);
  }
  return widest;
}

// Builds the list in three steps: measure and place, fill with rows, then show and watch. Frame
// rectangles and the placement are in pixels while window and row sizes are in units, hence the
// ScalePx and UnscalePx calls at each crossing.
void Selectbox::OpenList()
{
  UIHost& host = GetUIHost();
  const Theme& t = Theme::Get();
  const Vec2f screen = host.GetScreenSize();
  const auto& r = mFrame.rect;

  const float inset = t.MenuPad + t.MenuItemInset + t.Padding.x;
  const float contentW = UnscalePx(MeasureWidestEntry()) + 2.0f * inset + 4.0f;
  const float boxW = UnscalePx(r[2] - r[0]);
  const float rowPx = r[3] - r[1];
  const float rowH = UnscalePx(rowPx);
  const float count = static_cast<float>(mValues.size());
  // With rows of 30 units and a MenuPad of 4, three entries want 98 units. The largest list is
  // 323, so ten rows (308) fit whole and eleven (338) scroll.
  const float wanted = count * rowH + 2.0f * t.MenuPad;
  const float largest = 2.0f * t.MenuPad + 10.5f * rowH;
  const bool scrolling = wanted > largest;
  const float smallest = 2.0f * t.MenuPad + 2.0f * rowH;
  const float margin = ScalePx(8.0f);
  const PopupPlacement place =
    host.PlacePopup(r[1], r[3], ScalePx(std::min(wanted, largest)), screen.y, ScalePx(5.0f), margin, ScalePx(smallest));

  Window* list = host.CreateWindow("");
  if (!list) return;
  // A strong reference for the length of this function; the box keeps only a weak one.
  const std::shared_ptr<Window> hold = std::static_pointer_cast<Window>(list->mSelf);
  list->SetHeader(false);
  list->resizable = false;
  float windowW = 0.0f;
  if (!place.shrunk && !scrolling) {
    windowW = std::max(contentW, boxW);
    // SetSize takes both size types in one number, the x type in the low byte and the y type in
    // the high byte. The height of 0 is a placeholder, as ByContent derives it from the rows.
    list->SetSize(Vec2f(windowW, 0.0f), static_cast<uint16_t>(static_cast<uint8_t>(UISizeType::Units) |
                                                              (static_cast<uint8_t>(UISizeType::ByContent) << 8)));
  } else {
    // The scroll bar's width is added to the content so that the widest entry still has its full
    // room beside the bar.
    windowW = std::max(contentW + t.ScrollBarWidth, boxW);
    const float hUnits = UnscalePx(place.size);
    list->SetSize(Vec2f(windowW, hUnits), static_cast<uint16_t>(static_cast<uint8_t>(UISizeType::Units) |
                                                                (static_cast<uint8_t>(UISizeType::Units) << 8)));
    list->SetScrollBarStyle(1);
    list->SetScrollY(true);
    // Opens the list with the selected row in the middle. With a view of 323, MenuPad 4 and rows
    // of 30, visible is 285; index 20 gives 600 - 142.5 = 457.5, and index 2 would be negative and
    // becomes 0. The fields are written directly because SetOffsetY clamps to maxOffset, which
    // depends on rows not added yet. Setting target too keeps the list from animating away.
    if (ScrollBars* bars = list->GetScrollBars(); bars && InRange(mIndex, mValues.size())) {
      const float visible = ScalePx(hUnits) - 2.0f * ScalePx(t.MenuPad) - rowPx;
      const float y = std::max(0.0f, static_cast<float>(mIndex) * rowPx - visible * 0.5f);
      bars->offset.y = y;
      bars->target.y = y;
    }
  }
  list->SetPadding(Vec2f(t.MenuPad, t.MenuPad));
  list->SetPaddingType(UIPropertyMode::Override);
  list->SetMargin(Vec2f(0.0f, 0.0f));
  list->SetRounding(t.RoundingPanel);
  list->SetBgColor(t.PanelBg);

  for (size_t i = 0; i < mValues.size(); ++i) {
    Button* row = list->AddChild<Button>();
    if (!row) break;
    // Rows are exactly as high as the box and have no margin, which the height computed from count
    // * rowH relies on.
    row->SetSize(Vec2f(100.0f, rowH), static_cast<uint16_t>(static_cast<uint8_t>(UISizeType::Percent) |
                                                            (static_cast<uint8_t>(UISizeType::Units) << 8)));
    row->SetMargin(Vec2f(0.0f, 0.0f));
    row->SetPadding(Vec2f(t.MenuItemInset, 0.0f));
    row->SetRounding(t.Rounding);
    // The name carries the 1-based number scripts know, while mIntVar below holds the 0-based
    // index into mValues.
    row->mName = std::to_string(i + 1);
    row->SetText(mValues[i]);
    row->SetFontSize(mFontSize);
    row->SetTextAlign(Vec2f(0.0f, 0.5f));
    row->SetEndLine(true);
    row->SetButtonType(static_cast<uint8_t>(static_cast<int64_t>(i) == mIndex ? UIButtonType::Normal
                                                                               : UIButtonType::Transparent));
    row->closeWindow = true;
    // The shared link leads from the row back to this box and keeps it alive while the row holds
    // it, which is why OnDestroy cuts it.
    row->mLinkedWidget = mSelf;
    row->mIsSelectRow = true;
    row->mIntVar = static_cast<int64_t>(i);
  }

  // Keeps the list inside the screen margins. On a screen of 1000 with a list of 200, a margin of
  // 8 and a box at 900, x becomes 792. For a list wider than the screen the left margin wins.
  const float x = std::max(margin, std::min(screen.x - ScalePx(windowW) - margin, r[0]));
  host.PopupWindow(list, GetWindow(), Vec2f(x, place.position));
  // The list stays where it was put instead of following its opener every frame.
  list->placeByOpener = false;
  mListWindow = hold;
  // Started after the popup call, since the task deletes a list that it finds hidden.
  WatchListWindow(hold);
}

// An index outside the list gives an empty string here, not the "no value" text the box displays.
std::string Selectbox::GetValueStr() const { return InRange(mIndex, mValues.size()) ? mValues[mIndex] : std::string(); }

// Selects the first entry equal to s, so a later duplicate cannot be reached this way. An unknown
// string leaves the selection as it was, and no change is notified.
void Selectbox::SetValueStr(const std::string& s)
{
  const auto it = std::find(mValues.begin(), mValues.end(), s);
  if (it == mValues.end()) return;
  mIndex = it - mValues.begin();
  UpdateValueText();
}

// The index is kept: with index 2, a new list of two entries shows "no value" until the index or
// the list changes again. A list window already open keeps the rows it was built with.
void Selectbox::SetValues(const std::vector<std::string>& values)
{
  mValues = values;
  UpdateValueText();
}

void Selectbox::UpdateValueText()
{
  SetDisplayText(InRange(mIndex, mValues.size()) ? mValues[mIndex] : std::string("no value"));
}

// Changes only what is shown, never mIndex, which lets SetValue display a text that is not an
// entry.
void Selectbox::SetDisplayText(const std::string& text)
{
  mTextFrame->SetText(text);
  UIText* t = mTextFrame->EnsureText();
  if (!t) return;
  t->SetAlign(Vec2f(0.0f, 0.5f));
  // Written as a plain field, so the text has to be marked dirty by hand, and only on a real
  // change.
  if (!t->centerInkY) {
    t->centerInkY = true;
    t->MarkDirty();
  }
  if (t->pxSize != mFontSize * 20.0f) t->SetPxSize(mFontSize * 20.0f);
}

// Expects mIndex to hold the new choice already. The text is updated first, so whoever is notified
// finds the box in its new state.
void Selectbox::OnRowChosen()
{
  UpdateValueText();
  NotifyValueChanged();
}

void Selectbox::ApplyStyle()
{
  Widget::ApplyStyle();
  // The shared steps give the frame the panel colour; a box at rest shows the button's.
  if (mBgFrame) mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal);
  UpdateValueText();
}

lb::Object Selectbox::GetValue(lua_State* L) const
{
  if (!L) return lb::Object();
  // Index 0 reads as 1 in Lua. SatAdd stops at the integer limit instead of overflowing.
  lua_pushinteger(L, SatAdd(mIndex, 1));
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

// The no-value marker only changes the display and keeps mIndex, while a number also ends the
// no-value state. The number is not checked against the list: 0 becomes index -1 and shows "no
// value".
void Selectbox::SetValue(const lb::Object& v)
{
  const bool marker = v.Valid() && Lua::GetTypeFromSolObj(v) == KETYPE_UINoValue;
  SetShowNoValue(marker);
  if (marker) {
    SetDisplayText("(mixed values)");
    return;
  }
  lua_State* L = v.State();
  if (!L || v.Type() != LUA_TNUMBER) throw std::runtime_error("Selectbox::SetValue : Invalid value type");
  v.Push(L);
  // Integers take their own path so that large ones do not lose digits in a double. Other numbers
  // are cut towards zero: 2.9 becomes 2 and so index 1.
  if (lua_isinteger(L, -1)) mIndex = SatAdd(lua_tointeger(L, -1), -1);
  else mIndex = SatAdd(ToI64(std::trunc(lua_tonumber(L, -1))), -1);
  lua_pop(L, 1);
  UpdateValueText();
}

// The type and version come before the Widget part, and Load reads them in the same order.
void Selectbox::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  Widget::Save(f);
}

void Selectbox::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  Widget::Load(f);
}

void Selectbox::Serialize(XNode& node) { SerializeCommon(node); }

void Selectbox::LuaReg(lua_State* L, bool bindMembers)
{
  using S = Selectbox;
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<S>(L, "Selectbox", kType);
    ut.template Base<Widget>();
    ut.Prop("value", +[](S& w, lua_State* St) { return Live(w).GetValue(St); },
            +[](S& w, V v) { Live(w).SetValue(v.count > 0 ? lb::Object(v.L, v.base) : lb::Object()); })
      .Prop("valueStr", +[](S& w) { return Live(w).GetValueStr(); },
            +[](S& w, const std::string& s) { Live(w).SetValueStr(s); })
      .Prop("values", +[](S& w, lua_State* St) {
              Live(w);
              // The size is only a hint for Lua's allocation; the cap keeps the cast to int in
              // range and a longer list still fits.
              lua_createtable(St, static_cast<int>(std::min<size_t>(w.mValues.size(), 1u << 24)), 0);
              for (size_t i = 0; i < w.mValues.size(); ++i) {
                lua_pushlstring(St, w.mValues[i].data(), w.mValues[i].size());
                lua_rawseti(St, -2, static_cast<lua_Integer>(i + 1));
              }
              lb::Object o(St, -1);
              lua_pop(St, 1);
              return o;
            },
            +[](S& w, V v) {
              Live(w);
              if (v.count < 1 || lua_type(v.L, v.base) != LUA_TTABLE)
                throw std::runtime_error("Selectbox::SetValues: value is not a table");
              std::vector<std::string> values;
              // Made absolute because the keys and values pushed below would shift a relative
              // index.
              const int table = lua_absindex(v.L, v.base);
              // Charged before the copy: a world's list is counted like its texts.
              size_t bytes = 0, held = 0;
              lua_pushnil(v.L);
              while (lua_next(v.L, table) != 0) {
                if (lua_type(v.L, -1) == LUA_TSTRING) bytes += lua_rawlen(v.L, -1);
                // Pops the value but leaves the key, which lua_next needs to find the following
                // entry.
                lua_pop(v.L, 1);
              }
              for (const std::string& s : w.mValues) held += s.size();
              w.ChargeScriptText(v.L, held, bytes, "Selectbox.values");
              lua_pushnil(v.L);
              while (lua_next(v.L, table) != 0) {
                // Numbers are skipped too: lua_tolstring would turn them into strings.
                if (lua_type(v.L, -1) == LUA_TSTRING) {
                  size_t n = 0;
                  const char* s = lua_tolstring(v.L, -1, &n);
                  values.emplace_back(s, n);
                }
                lua_pop(v.L, 1);
              }
              // The old list is replaced only after the whole table has been read, so the type
              // error above leaves the box unchanged.
              w.SetValues(values);
            });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Selectbox");
  doc.AddProperties(kSelectboxProperties);
  doc.Register(L);
}

} // namespace ke::ui
