// The hover inspection tables of the UI script object: label/value rows describing the
// hovered frame or widget (its parent while Shift is held). Read only; a frame is named
// by its construction serial, never by its address.
#include "UI.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "PUI/UIText.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/WidgetEvents.h"

#include <lua.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace ke::ui {

namespace {

using Names = std::map<int, const char*>;

// The tables turn the frame's numeric settings into row text, so a posType of 1 reads "Fixed". A
// value added to one of these settings needs an entry here too, or the inspection fails on it.
const Names kPosTypes{{0, "Inline"}, {1, "Fixed"}, {2, "Percent"}};
const Names kSizeTypes{{0, "Units"}, {1, "Percent"}, {2, "ByContent"}, {3, "Ratio"}};
const Names kPropertyModes{{0, "Default"}, {1, "Inherit"}, {2, "Override"}};
// Shared by AlignItems and AlignSelf.
const Names kAlignments{{0, "auto"}, {1, "start"}, {2, "center"}, {3, "end"}, {4, "stretch"}};
const Names kJustifications{{0, "start"}, {1, "center"}, {2, "end"}, {3, "space-between"}, {4, "space-around"}};
const Names kGlyphScaleModes{{0, "Stretch"}, {1, "Fit"}, {2, "FitWidth"}, {3, "FitHeight"}, {4, "FrameStretch"}};

// std::map::at throws std::out_of_range for a value outside the table; the binding
// turns it into the script error.
std::string Name(const Names& table, int value) { return table.at(value); }

std::string Bool(bool v) { return v ? "true" : "false"; }

// Prints six decimals, so 1.5 reads "1.500000". The largest float needs 39 digits before the
// point, which fits the buffer with sign and decimals.
std::string Float(float v)
{
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  return buf;
}

// Gives the type name and, if set, the widget's name in quotes: a type Button named ok reads
// "Button 'ok'".
std::string WidgetRef(const Widget& w)
{
  std::string text = KETypeGetName(w.GetType());
  if (!w.mName.empty()) text += " '" + w.mName + "'";
  return text;
}

// Inverts the name-to-id table once, on first use, so the returned reference stays valid between
// calls. If two names share an id, the later one is shown. An unknown id throws, as in Name.
const std::string& EventName(uint16_t event)
{
  static const std::map<uint16_t, std::string> names = [] {
    std::map<uint16_t, std::string> m;
    for (const auto& [name, id] : GetWidgetEventNames()) m[id] = name;
    return m;
  }();
  return names.at(event);
}

// Collects the rows as one flat list, label then value, so two rows become a Lua array of four
// strings.
class Rows
{
public:
  void Add(const char* label, std::string value)
  {
    mItems.emplace_back(label);
    mItems.push_back(std::move(value));
  }
  lb::Object Push(lua_State* L) const
  {
    lb::StackGuard guard(L);
    // Room for the table and the one string that is on the stack at a time.
    luaL_checkstack(L, 3, "not enough Lua stack space to push this reference value");
    lua_createtable(L, static_cast<int>(mItems.size()), 0);
    lua_Integer i = 0;
    for (const std::string& s : mItems) {
      lua_pushlstring(L, s.data(), s.size());
      // The table sits at -2 while the string is on top; rawseti pops the string, so the stack
      // does not grow with the rows. The index is raised first because Lua arrays start at 1.
      lua_rawseti(L, -2, ++i);
    }
    // The result is built while the table is still on top; the guard's destructor runs only after
    // that.
    return lb::Object(L, -1);
  }

private:
  std::vector<std::string> mItems;
};

} // namespace

lb::Object UI::DebugFrameInfo(lua_State* L) const
{
  Rows rows;
  // With nothing hovered the caller gets an empty table, not nil.
  if (!mInputFocus.mHoveredFrame) return rows.Push(L);
  const UIFrame* f = mInputFocus.mHoveredFrame;
  // A frame without a parent is shown itself, even with Shift held.
  if (mInputFocus.IsShiftDown() && f->parent) f = f->parent;
  // This row and the Widget row keep to the hovered frame and widget even when Shift makes the
  // other rows describe the parent.
  rows.Add("Hovered Frame", std::to_string(mInputFocus.mHoveredFrame->serial));
  // 0 stands for no focused frame.
  rows.Add("Focused Frame", std::to_string(mInputFocus.mFocusedFrame ? mInputFocus.mFocusedFrame->serial : 0));
  rows.Add("Widget", mInputFocus.mHovered ? KETypeGetName(mInputFocus.mHovered->GetType()) : "nil");
  rows.Add("Visible", Bool(f->visible));
  rows.Add("EndLine", Bool(f->endLine));
  rows.Add("Children", std::to_string(f->children.size()));
  // Left out when the frame has no text, as the glyph details are below without a glyph. Row
  // positions therefore vary, and a reader has to go by the label.
  if (f->text) rows.Add("Text", f->GetText());
  rows.Add("PosType", Name(kPosTypes, f->posType));
  rows.Add("Pos", FormatVec2(f->pos));
  rows.Add("SizeTypeX", Name(kSizeTypes, f->sizeTypeX));
  rows.Add("SizeTypeY", Name(kSizeTypes, f->sizeTypeY));
  rows.Add("Size", FormatVec2(f->size));
  rows.Add("MarginType", Name(kPropertyModes, f->marginMode));
  rows.Add("Margin", FormatVec2(f->margin));
  rows.Add("PaddingType", Name(kPropertyModes, f->paddingMode));
  rows.Add("Padding", FormatVec2(f->padding));
  rows.Add("Gap", FormatVec2(f->gap));
  rows.Add("AlignItems", Name(kAlignments, f->alignItems));
  rows.Add("AlignSelf", Name(kAlignments, f->alignSelf));
  rows.Add("JustifyContent", Name(kJustifications, f->justifyContent));
  rows.Add("BGColor", ColorToText(f->bgColor));
  rows.Add("BorderColor", ColorToText(f->borderColor));
  rows.Add("FrameColor", ColorToText(f->frameColor));
  rows.Add("GlyphName", f->GetGlyphName());
  if (f->glyph) {
    rows.Add("GlyphColor", ColorToText(f->glyphColor));
    rows.Add("GlyphStretch", Name(kGlyphScaleModes, f->glyphScaleMode));
  }
  rows.Add("PosPx", FormatVec2(f->relPos));
  rows.Add("SizePx", FormatVec2(f->pixelSize));
  rows.Add("SizeInPx", FormatVec2(f->innerSize));
  rows.Add("SizeOutPx", FormatVec2(f->outerSize));
  rows.Add("MarginPx", FormatVec2(f->marginPx));
  rows.Add("PaddingPx", FormatVec2(f->paddingPx));
  rows.Add("Rect", FormatRect(f->rect));
  rows.Add("ContentSize", FormatVec2(f->contentExtent));
  rows.Add("Cursor", FormatVec2(f->flowCursor));
  rows.Add("NextLineY", Float(f->lineBottom));
  return rows.Push(L);
}

lb::Object UI::DebugWidgetInfo(lua_State* L) const
{
  Rows rows;
  if (!mInputFocus.mHovered) return rows.Push(L);
  const Widget* w = mInputFocus.mHovered.get();
  // Steps up by one level only; all rows, the name and id included, then describe the parent.
  if (mInputFocus.IsShiftDown() && w->mParent) w = w->mParent;
  rows.Add("Name", w->mName);
  rows.Add("ID", std::to_string(w->mId));
  rows.Add("Visible", Bool(w->mVisible));
  rows.Add("Enabled", Bool(w->mEnabled));
  rows.Add("Selected", Bool(w->mSelected));
  rows.Add("Hovered", Bool(w->IsHovered()));
  rows.Add("Focused", Bool(w->IsFocused()));
  rows.Add("ShowNoValue", Bool(w->mShowNoValue));
  rows.Add("BgFrame", Bool(w->mBgFrame));
  rows.Add("FontSize", Float(w->mFontSize));
  rows.Add("Children", std::to_string(w->mChildren.size()));
  // A zero is not shown, so a missing row means 0.
  if (w->mIntVar != 0) rows.Add("IntVar", std::to_string(w->mIntVar));
  if (w->mParent) rows.Add("ParentWidget", WidgetRef(*w->mParent));
  if (w->mLinkedWidget) rows.Add("LinkWidget", WidgetRef(*w->mLinkedWidget));
  // Each handler adds its own row under the same label, so a script that keys rows by label would
  // keep just one of them. These handlers are stored by function name, which is printed; the next
  // group shows only a marker.
  for (const WidgetLuaEvent& e : w->mLuaEvents) rows.Add("Event", EventName(e.event) + " -> " + e.function);
  for (const WidgetEventEx& e : w->mEventsEx) rows.Add("EventEx", EventName(e.event) + " -> [fn]");
  return rows.Push(L);
}

} // namespace ke::ui
