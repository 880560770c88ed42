// The script class "Widget": every member a window script reads or sets on any widget.
// Window and the concrete classes name it as their base (WidgetLua.cpp), so these members
// are bound once per state and found through the base on every widget object. Setters
// read their value from the stack (lb::Variadic) so a property write costs no registry
// reference; the value grammars are WidgetStyle.h's.
#include "UITypes.h"
#include "Widget.h"
#include "WidgetStyle.h"

#include "PUI/UIText.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;
using R = lb::StackResults;

// Gate used by the members below before they touch a widget: a script can still hold the object of
// a widget that was destroyed, so the flag is tested first and the call ends in an exception
// instead of acting on dead state. It hands the same reference back, which lets a binding write
// Live(w).member in one expression. Where the value is parsed in a separate statement, Live(w)
// stands alone first, so a dead widget is reported before a bad argument.
Widget& Live(Widget& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

// Picks the frame that child arrangement applies to: the content frame when the widget has one,
// otherwise its own frame, so the result is never null. overflow, gap, alignItems and
// justifyContent go through here for both read and write; using different frames for the two would
// make a property read back something other than what was set. It does not test for destruction,
// so callers pass Live(w).
UIFrame& ContentOf(Widget& w)
{
  UIFrame* f = w.GetContentFrame();
  return f ? *f : w.mFrame;
}

// Leaves exactly one value on the stack, the widget's script object or nil, and R{1} tells the
// binding layer to return that one value. The nil branch lets getters such as parent pass a null
// pointer straight through.
R PushWidget(lua_State* L, const Widget* w)
{
  if (w) w->PushSelfLuaObj(L);
  else lua_pushnil(L);
  return R{1};
}

// Colours are held with 8 bits per channel but scripts see floats, so a value may read back
// slightly changed: 0.5 falls between 127/255 (0.498) and 128/255 (0.502).
Colorf ToF(const Colori& c) { return c.ToColorf(); }

// The Color argument rule (Color, Vec4, Vec3 with alpha 1) read once, stored as 8 bits;
// the refusal is the binding layer's own.
Colori ColorArg(V v)
{
  // The three accepted classes are tried in turn on the stack slot at v.base, and a null from
  // ClassPtr moves on to the next. Vector components map in order to red, green, blue and alpha,
  // so Vec3(1, 0, 0) becomes opaque red.
  lua_State* L = v.L;
  if (const Colorf* c = lb::ClassPtr<Colorf>(L, v.base)) return c->ToColori();
  if (const Vec4f* c4 = lb::ClassPtr<Vec4f>(L, v.base)) return Colorf(c4->x, c4->y, c4->z, c4->w).ToColori();
  if (const Vec3f* c3 = lb::ClassPtr<Vec3f>(L, v.base)) return Colorf(c3->x, c3->y, c3->z, 1.0f).ToColori();
  // Reached when none of the three classes matched. No return follows in a function with a result,
  // so this call must not come back.
  lb::detail::ThrowArgError(v.base, {"userdata", Lua::kExpectedColorText});
}

// shadowColor uses this default as well, so the three text effect colours read the same on a
// widget that has no text.
constexpr Colorf kBlack(0.0f, 0.0f, 0.0f, 1.0f); // what a widget without text reads as its outline colours

// The text object's value, or the default a widget without text reads.
template <typename T, typename F>
T TextValue(Widget& w, T none, F read)
{
  // T is deduced from the default alone, so the default also fixes the type the script receives:
  // pass 0.0f for a float and int64_t{0} for an integer. The reader runs only when a text object
  // exists and may therefore dereference freely.
  const UIText* t = Live(w).mFrame.text.get();
  return t ? read(*t) : none;
}

// Applies a change to the text object if there is one and otherwise drops it without an error or a
// new text object; reading the property afterwards still gives the TextValue default. Because the
// callback may not run, an argument that must be checked in either case has to be parsed before
// this call.
template <typename F>
void WithText(Widget& w, F apply)
{
  if (UIText* t = Live(w).mFrame.text.get()) apply(*t);
}

// Shared store for the one-byte alignment fields. Writing the current value again returns early
// and so does not invalidate the frame, which matters for scripts that set the same style
// repeatedly. The field must belong to the frame passed as f, or the wrong frame is invalidated.
void SetAlignField(UIFrame& f, uint8_t& field, uint8_t v)
{
  if (field == v) return;
  f.Invalidate();
  field = v;
}

// The named and the Lua-function binding of one event.
struct EventProps
{
  // Becomes the template argument of BindEvent and is the number compared with
  // WidgetLuaEvent::event, so it must match the number under which the widget stores the event.
  uint16_t event;
  const char* name; // null: the event has no named binding
  const char* ex;
};
// Adding a row is enough to bind an event, since the index sequence in LuaReg takes its length
// from this table. It must stay constexpr because the event numbers are used as template
// arguments. Two rows, 16 and 18, have no named form, so 18 rows give 16 name properties and 18
// function properties; each needs its entry in kCommonProperties too.
constexpr EventProps kEventProps[] = {
  {1, "onHover", "onHoverEx"},
  {2, "onHoverEnd", "onHoverEndEx"},
  {3, "onFocus", "onFocusEx"},
  {4, "onFocusEnd", "onFocusEndEx"},
  {5, "onPressStart", "onPressStartEx"},
  {6, "onPressCancel", "onPressCancelEx"},
  {7, "onPress", "onPressEx"},
  {8, "onMouseMove", "onMouseMoveEx"},
  {9, "onKeyDown", "onKeyDownEx"},
  {10, "onKeyUp", "onKeyUpEx"},
  {11, "onValueChange", "onValueChangeEx"},
  {12, "onDragStart", "onDragStartEx"},
  {13, "onDragOver", "onDragOverEx"},
  {14, "onDragEnd", "onDragEndEx"},
  {15, "onDragLeave", "onDragLeaveEx"},
  {16, nullptr, "onRightPressEx"},
  {17, "onValueCommit", "onValueCommitEx"},
  {18, nullptr, "onDragSessionEx"},
};

// One closure shape per event number: the event is a template argument, so the binding
// needs no per-property data.
template <uint16_t E>
void BindEvent(lb::Usertype<Widget>& ut, const EventProps& p)
{
  // A null name skips the string property, while the function property below is bound for each
  // row. Both forms address the same event E, one through a function name and the other through a
  // Lua function value.
  if (p.name)
    ut.Prop(p.name,
            +[](Widget& w) {
              // Linear search that returns the first binding stored for E. An event without one
              // falls through to the empty string, so the script gets a string in either case and
              // never nil.
              for (const WidgetLuaEvent& e : Live(w).mLuaEvents)
                if (e.event == E) return e.function;
              return std::string();
            },
            +[](Widget& w, const std::string& v) { Live(w).SetEventFunction(E, v); });
  ut.Prop(p.ex,
          +[](Widget& w, lua_State* L) {
            // An event without a handler reads as nil, not as an error, so a script can test the
            // property directly. Both branches push one value, matching the R{1} below.
            const lb::ProtectedFunction handler = Live(w).GetEventHandler(E);
            if (handler.Valid()) handler.Target().Push(L);
            else lua_pushnil(L);
            return R{1};
          },
          +[](Widget& w, const lb::Object& fn) { Live(w).SetEventEx(E, fn); });
}

// The fold over the comma operator calls BindEvent once per index, in table order. The index has
// to be a template parameter: kEventProps[I].event is then a constant expression, which an
// ordinary loop variable could not provide.
template <size_t... I>
void BindEvents(lb::Usertype<Widget>& ut, std::index_sequence<I...>)
{
  (BindEvent<kEventProps[I].event>(ut, kEventProps[I]), ...);
}

// type, id and isDestroyed are read without the Live test, so a script can still identify a widget
// it holds after destruction and ask whether it is gone. The other getters and setters in this
// group pass through Live and throw on a destroyed widget.
void BindIdentity(lb::Usertype<Widget>& ut)
{
  ut.Readonly("type", +[](Widget& w) { return std::string(KETypeGetName(w.GetType())); })
    .Readonly("id", +[](Widget& w) { return static_cast<int64_t>(w.mId); })
    .Readonly("isDestroyed", +[](Widget& w) { return w.mDestroyed; })
    .Readonly("parent", +[](Widget& w, lua_State* L) { return PushWidget(L, Live(w).mParent); })
    .Readonly("window", +[](Widget& w, lua_State* L) { return PushWidget(L, Live(w).GetWindow()); })
    .Readonly("children",
              +[](Widget& w, lua_State* L) {
                // Called for its exception alone, before the child list is looked at.
                Live(w);
                // A compound widget's children are its own parts, so the script gets an empty
                // table for them, not nil. With three internal parts, children is empty and
                // hasChildren is false, yet childCount reads 3.
                const bool compound = w.IsCompound();
                const int n = compound ? 0 : static_cast<int>(w.mChildren.size());
                // The two slots are for the result table and the child object held above it; the
                // loop stores each child before pushing the next, so the need does not grow with
                // the number of children.
                luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
                lua_createtable(L, n, 0);
                for (int i = 0; i < n; ++i) {
                  w.mChildren[static_cast<size_t>(i)]->PushSelfLuaObj(L);
                  // Shifts the zero-based C++ index to Lua's one-based arrays and pops the child,
                  // leaving the table on top again. It is a fresh table, so a script changing it
                  // does not alter the widget's child list.
                  lua_rawseti(L, -2, i + 1);
                }
                return R{1};
              })
    .Readonly("childCount", +[](Widget& w) { return static_cast<int64_t>(Live(w).mChildren.size()); })
    .Readonly("hasChildren", +[](Widget& w) { return !Live(w).IsCompound() && !w.mChildren.empty(); })
    .Readonly("next", +[](Widget& w, lua_State* L) { return PushWidget(L, Live(w).GetNextAfterSubtree()); })
    .Readonly("prev", +[](Widget& w, lua_State* L) { return PushWidget(L, Live(w).GetPrevSiblingOrParent()); })
    .Readonly("isWindow", +[](Widget& w) { return Live(w).GetType() == Window::kType; })
    .Readonly("isContainer", +[](Widget& w) { return Live(w).GetContentFrame() != nullptr && !w.IsCompound(); })
    .Readonly("isSelected", +[](Widget& w) { return Live(w).mSelected; })
    .Prop("siblingIndex",
          +[](Widget& w) {
            Live(w);
            // GetChildIndex counts from 0 and scripts count from 1, so the first child reads 1. A
            // widget without a parent also reads 1.
            return static_cast<int64_t>(w.mParent ? w.mParent->GetChildIndex(&w) + 1 : 1);
          },
          // Positions outside the list, the own position and a part of a compound widget
          // leave it in place.
          +[](Widget& w, int64_t v) {
            // Turns the one-based script position into a zero-based index and clamps it before
            // narrowing, so a large number cannot wrap into a valid position. For example 3
            // becomes 2, 0 becomes -1 and 5000000000 becomes INT32_MAX.
            Widget::SetSiblingIndex(&Live(w), static_cast<int32_t>(std::clamp<int64_t>(v - 1, -1, INT32_MAX)));
          })
    .Prop("name", +[](Widget& w) { return Live(w).mName; },
          +[](Widget& w, lua_State* S, const std::string& v) {
            // Comes before the assignment because it needs the length of the text being replaced
            // as well as that of the new one; afterwards the old length would be lost. tooltip and
            // tooltipTitle follow the same order.
            Live(w).ChargeScriptText(S, w.mName.size(), v.size(), "Widget.name");
            w.mName = v;
          })
    .Prop("tooltip", +[](Widget& w) { return Live(w).mTooltip; },
          +[](Widget& w, lua_State* S, const std::string& v) {
            Live(w).ChargeScriptText(S, w.mTooltip.size(), v.size(), "Widget.tooltip");
            w.mTooltip = v;
          })
    .Prop("tooltipTitle", +[](Widget& w) { return Live(w).mTooltipTitle; },
          +[](Widget& w, lua_State* S, const std::string& v) {
            Live(w).ChargeScriptText(S, w.mTooltipTitle.size(), v.size(), "Widget.tooltipTitle");
            w.mTooltipTitle = v;
          })
    .Prop("visible", +[](Widget& w) { return Live(w).mVisible; }, +[](Widget& w, bool v) { Live(w).SetVisible(v); })
    .Prop("enabled", +[](Widget& w) { return Live(w).mEnabled; },
          +[](Widget& w, bool v) {
            // Writing the present state again does nothing, so the layout is not invalidated and
            // OnHoverEnd does not run a second time for a widget that is already disabled.
            if (Live(w).mEnabled == v) return;
            w.InvalidateLayout();
            w.mEnabled = v;
            // Runs after the store, so whatever OnHoverEnd triggers already sees the widget as
            // disabled.
            if (!v) w.OnHoverEnd(); // a disabled widget leaves its hover state
          })
    .Prop("intVar", +[](Widget& w) { return Live(w).mIntVar; }, +[](Widget& w, int64_t v) { Live(w).mIntVar = v; })
    .Prop("showNoValue", +[](Widget& w) { return Live(w).mShowNoValue; },
          +[](Widget& w, bool v) { Live(w).SetShowNoValue(v); });
}

// Properties that arrange children act on ContentOf, while size, position, margin, padding and
// alignSelf act on the widget's own frame. The sizing, position and inheritance modes are parsed
// on write but read back as their numeric value; overflow and the alignment properties read back
// as names.
void BindLayout(lb::Usertype<Widget>& ut)
{
  ut.Prop("size", +[](Widget& w) { return Live(w).mFrame.size; },
          +[](Widget& w, V v) { Live(w).SetSizeOnly(GetVec2OrNumber(v.L, v.base, "size")); })
    .Prop("sizingX", +[](Widget& w) { return static_cast<int64_t>(Live(w).mFrame.sizeTypeX); },
          +[](Widget& w, V v) { Live(w).SetSizeTypeX(static_cast<UISizeType>(ParseSizeType(v.L, v.base))); })
    .Prop("sizingY", +[](Widget& w) { return static_cast<int64_t>(Live(w).mFrame.sizeTypeY); },
          +[](Widget& w, V v) { Live(w).SetSizeTypeY(ParseSizeType(v.L, v.base)); })
    .WriteOnly("sizing", +[](Widget& w, V v) { ApplySizing(Live(w), v.L, v.base); })
    .Prop("pos", +[](Widget& w) { return Live(w).mFrame.pos; },
          +[](Widget& w, V v) { Live(w).SetPos(GetVec2OrNumber(v.L, v.base, "pos")); })
    .Prop("posType", +[](Widget& w) { return static_cast<int64_t>(Live(w).mFrame.posType); },
          +[](Widget& w, V v) { Live(w).SetPosType(static_cast<UIPosType>(ParsePosType(v.L, v.base))); })
    .Readonly("sizePx",
              +[](Widget& w) {
                // The rectangle holds left, top, right and bottom, so the size is a difference:
                // {10, 20, 110, 50} gives sizePx (100, 30) and posPx (10, 20).
                const auto& r = Live(w).mFrame.rect;
                return Vec2f(r[2] - r[0], r[3] - r[1]);
              })
    .Readonly("posPx", +[](Widget& w) { return Vec2f(Live(w).mFrame.rect[0], w.mFrame.rect[1]); })
    .Prop("overflow", +[](Widget& w) { return std::string(ContentOf(Live(w)).overflow == 1 ? "Wrap" : "Hidden"); },
          +[](Widget& w, const std::string& v) { ContentOf(Live(w)).SetOverflow(ParseOverflow(v)); })
    .Prop("padding", +[](Widget& w) { return Live(w).mFrame.padding; },
          +[](Widget& w, V v) { Live(w).SetPadding(GetVec2OrNumber(v.L, v.base, "padding")); })
    .Prop("paddingMode", +[](Widget& w) { return static_cast<int64_t>(Live(w).mFrame.paddingMode); },
          +[](Widget& w, V v) { Live(w).SetPaddingType(static_cast<UIPropertyMode>(ParsePropertyMode(v.L, v.base))); })
    .Prop("margin", +[](Widget& w) { return Live(w).mFrame.margin; },
          +[](Widget& w, V v) { Live(w).SetMargin(GetVec2OrNumber(v.L, v.base, "margin")); })
    .Prop("marginMode", +[](Widget& w) { return static_cast<int64_t>(Live(w).mFrame.marginMode); },
          +[](Widget& w, V v) {
            Live(w).mFrame.SetMarginType(static_cast<UIPropertyMode>(ParsePropertyMode(v.L, v.base)));
          })
    .WriteOnly("mp",
               +[](Widget& w, V v) {
                 Live(w);
                 // Parsed once, before either setter runs, so a refused value leaves both margin
                 // and padding as they were.
                 const Vec2f m = GetVec2OrNumber(v.L, v.base, "mp");
                 w.SetMargin(m);
                 w.SetPadding(m);
               })
    .Prop("gap", +[](Widget& w) { return ContentOf(Live(w)).gap; },
          +[](Widget& w, V v) { ContentOf(Live(w)).SetGap(GetVec2OrNumber(v.L, v.base, "gap")); })
    .Prop("endLine", +[](Widget& w) { return Live(w).mFrame.endLine; }, +[](Widget& w, bool v) { Live(w).SetEndLine(v); })
    .Prop("alignItems", +[](Widget& w) { return std::string(AlignName(ContentOf(Live(w)).alignItems, "start")); },
          +[](Widget& w, const std::string& v) {
            // The frame is taken once so that the field and the frame to invalidate are sure to
            // belong together.
            UIFrame& f = ContentOf(Live(w));
            SetAlignField(f, f.alignItems, ParseAlign(v, "alignItems"));
          })
    .Prop("alignSelf", +[](Widget& w) { return std::string(AlignName(Live(w).mFrame.alignSelf, "auto")); },
          +[](Widget& w, const std::string& v) {
            // Uses the widget's own frame, not ContentOf: this value describes how the widget sits
            // in its parent, not how its children are arranged.
            UIFrame& f = Live(w).mFrame;
            SetAlignField(f, f.alignSelf, ParseAlign(v, "alignSelf"));
          })
    .Prop("justifyContent", +[](Widget& w) { return std::string(JustifyName(ContentOf(Live(w)).justifyContent)); },
          +[](Widget& w, const std::string& v) {
            UIFrame& f = ContentOf(Live(w));
            SetAlignField(f, f.justifyContent, ParseJustify(v));
          })
    .Prop("pixelSnap", +[](Widget& w) { return Live(w).mFrame.pixelSnap; },
          +[](Widget& w, bool v) { Live(w).mFrame.pixelSnap = v; });
}

// Setters here either call a frame or widget setter, or compare, store and invalidate by hand. A
// new property that writes a frame field directly has to decide for itself whether the change
// needs an Invalidate; glyphFade, for example, is stored without one.
void BindPainting(lb::Usertype<Widget>& ut)
{
  ut.Prop("translate", +[](Widget& w) { return Live(w).mFrame.translate; },
          +[](Widget& w, V v) { Live(w).mFrame.SetTranslate(GetVec2OrNumber(v.L, v.base, "translate")); })
    .Prop("scale", +[](Widget& w) { return Live(w).mFrame.scale; },
          +[](Widget& w, V v) { Live(w).mFrame.SetScale(GetVec2OrNumber(v.L, v.base, "scale")); })
    .Prop("scaleOrigin", +[](Widget& w) { return Live(w).mFrame.scaleOrigin; },
          +[](Widget& w, V v) { Live(w).mFrame.SetScaleOrigin(GetVec2OrNumber(v.L, v.base, "scaleOrigin")); })
    .Prop("opacity", +[](Widget& w) { return Live(w).mFrame.opacity; },
          +[](Widget& w, float v) { Live(w).mFrame.SetOpacity(ClampStyleNumber(v, 0.0f, 1.0f)); })
    .Prop("rounding", +[](Widget& w) { return Live(w).GetRounding(); },
          +[](Widget& w, float v) { Live(w).SetRounding(ClampStyleNumber(v)); })
    .Prop("roundingMode", +[](Widget& w) { return static_cast<int64_t>(Live(w).mRoundingMode); },
          +[](Widget& w, V v) {
            // Tested before the parse, so a destroyed widget is reported even when the value is
            // bad as well.
            Live(w);
            const uint8_t mode = ParsePropertyMode(v.L, v.base);
            // An unchanged mode returns before the layout is invalidated.
            if (w.mRoundingMode == mode) return;
            w.InvalidateLayout();
            w.mRoundingMode = mode;
          })
    .Prop("roundCorners",
          +[](Widget& w) {
            // Bit i stands for cornerRadius[i], and any radius other than 0 counts as rounded.
            // Radii {-1, -1, 0, 0} therefore read as 1 + 2 = 3.
            int64_t mask = 0;
            for (int i = 0; i < 4; ++i)
              if (Live(w).mFrame.cornerRadius[static_cast<size_t>(i)] != 0.0f) mask |= int64_t{1} << i;
            return mask;
          },
          +[](Widget& w, int64_t mask) {
            UIFrame& f = Live(w).mFrame;
            for (size_t i = 0; i < 4; ++i) {
              // A set bit stores -1 and a clear bit 0, replacing whatever the corner held. Mask 9
              // (binary 1001) gives {-1, 0, 0, -1}. Bits above the fourth are ignored, so 18
              // (binary 10010) rounds the same corner as 2.
              const float on = (mask >> i) & 1 ? -1.0f : 0.0f;
              // Compared corner by corner, so writing the mask that is already in effect does not
              // invalidate the frame.
              if (f.cornerRadius[i] == on) continue;
              f.cornerRadius[i] = on;
              f.Invalidate();
            }
          })
    .Prop("cornerShape", +[](Widget& w) { return CornerShapeText(Live(w).mFrame.cornerShape); },
          +[](Widget& w, V v) {
            Live(w);
            const std::array<float, 4> k = ParseCornerShape(v.L, v.base); // every word read before a store
            // Only corners whose value differs are stored, and each of them invalidates the frame;
            // setting the shape already in use costs nothing further.
            for (size_t i = 0; i < 4; ++i) {
              if (w.mFrame.cornerShape[i] == k[i]) continue;
              w.mFrame.cornerShape[i] = k[i];
              w.mFrame.Invalidate();
            }
          })
    .Prop("glyphFade", +[](Widget& w) { return Live(w).mFrame.glyphFade; },
          +[](Widget& w, bool v) { Live(w).mFrame.glyphFade = v; })
    .Prop("bgFrame", +[](Widget& w) { return Live(w).mBgFrame; }, +[](Widget& w, bool v) { Live(w).SetBgFrame(v); })
    .Prop("dragHighlight", +[](Widget& w) { return w.mDragHighlight; },
          +[](Widget& w, bool v) {
            // Stored without a comparison, so each write invalidates the layout, even one that
            // repeats the current value.
            Live(w).mDragHighlight = v;
            w.InvalidateLayout();
          })
    .Prop("cursor", +[](Widget& w) { return std::string(CursorName(Live(w).mCursor)); },
          +[](Widget& w, const std::string& v) { Live(w).mCursor = ParseCursor(v); })
    .Prop("bgColor", +[](Widget& w) { return ToF(Live(w).mFrame.bgColor); },
          +[](Widget& w, V v) { Live(w).SetBgColor(ColorArg(v)); })
    .Prop("borderColor", +[](Widget& w) { return ToF(Live(w).mFrame.borderColor); },
          +[](Widget& w, V v) { Live(w).mFrame.SetBorderColor(ColorArg(v)); })
    .Prop("borderWidth", +[](Widget& w) { return Live(w).mFrame.borderWidth; },
          +[](Widget& w, float v) {
            // Clamped before the comparison, so a value that clamps to the width already stored
            // counts as unchanged.
            v = ClampStyleNumber(v);
            if (Live(w).mFrame.borderWidth == v) return;
            w.mFrame.borderWidth = v;
            w.mFrame.Invalidate();
          });
}

// Font size, weight flag and font name live on the widget and can be read without a text object,
// while the effect getters fall back to a default through TextValue. For writes, outline2Color,
// outline2Width, effectOutline and weight go through WithText and are dropped when there is no
// text; the rest are left to the widget's own setters or the Apply functions.
void BindText(lb::Usertype<Widget>& ut)
{
  ut.Prop("textColor", +[](Widget& w) { return ToF(Live(w).GetTextColor()); },
          +[](Widget& w, V v) { Live(w).SetTextColor(ColorArg(v)); })
    .Prop("fontSize", +[](Widget& w) { return Live(w).mFontSize; },
          +[](Widget& w, float v) { Live(w).SetFontSize(ClampStyleNumber(v, 0.0f, kMaxFontSize)); })
    .Prop("fontBold", +[](Widget& w) { return Live(w).mFontBold; }, +[](Widget& w, bool v) { Live(w).SetFontBold(v); })
    .Prop("fontName", +[](Widget& w) { return Live(w).mFontName; },
          +[](Widget& w, const std::string& v) { Live(w).SetFontName(v); })
    .Prop("textAlign", +[](Widget& w) { return Live(w).GetTextAlign(); },
          +[](Widget& w, V v) { Live(w).SetTextAlign(GetVec2OrNumber(v.L, v.base, "textAlign")); })
    .Prop("outline", +[](Widget& w) { return TextValue(w, false, [](const UIText& t) { return t.outline; }); },
          +[](Widget& w, bool v) { Live(w).SetOutline(v); })
    .Prop("outlineColor",
          +[](Widget& w) { return TextValue(w, kBlack, [](const UIText& t) { return ToF(t.outlineColor); }); },
          +[](Widget& w, V v) { Live(w).SetOutlineColor(ColorArg(v)); })
    .Prop("outlineWidth", +[](Widget& w) { return TextValue(w, 0.0f, [](const UIText& t) { return t.outlineWidth; }); },
          +[](Widget& w, float v) { Live(w).SetOutlineWidth(ClampStyleNumber(v)); })
    .Prop("outline2Color",
          +[](Widget& w) { return TextValue(w, kBlack, [](const UIText& t) { return ToF(t.outline2Color); }); },
          +[](Widget& w, V v) {
            Live(w);
            // Read outside the callback so that a value of the wrong type is refused even on a
            // widget without text, where the callback does not run.
            const Colori c = ColorArg(v);
            WithText(w, [&](UIText& t) { t.SetOutline2Color(c); });
          })
    .Prop("outline2Width",
          +[](Widget& w) { return TextValue(w, 0.0f, [](const UIText& t) { return t.outline2Width; }); },
          +[](Widget& w, float v) { WithText(w, [&](UIText& t) { t.SetOutline2Width(ClampStyleNumber(v)); }); })
    .Prop("effectOutline",
          +[](Widget& w) { return TextValue(w, false, [](const UIText& t) { return t.effectOutline; }); },
          +[](Widget& w, bool v) { WithText(w, [&](UIText& t) { t.SetEffectOutline(v); }); })
    .Prop("shadow", +[](Widget& w) { return TextValue(w, false, [](const UIText& t) { return t.shadow; }); },
          +[](Widget& w, bool v) { Live(w).SetShadow(v); })
    .Prop("shadowColor",
          +[](Widget& w) { return TextValue(w, kBlack, [](const UIText& t) { return ToF(t.shadowColor); }); },
          +[](Widget& w, V v) { Live(w).SetShadowColor(ColorArg(v)); })
    .Prop("shadowOffset",
          +[](Widget& w) { return TextValue(w, Vec2f(0.0f, 0.0f), [](const UIText& t) { return t.shadowOffset; }); },
          +[](Widget& w, V v) {
            Live(w);
            const Vec2f off = GetVec2OrNumber(v.L, v.base, "shadowOffset"); // refused also without text
            w.SetShadowOffset(off);
          })
    .Prop("shadowSoftness",
          +[](Widget& w) { return TextValue(w, 0.0f, [](const UIText& t) { return t.shadowSoftness; }); },
          +[](Widget& w, float v) { Live(w).SetShadowSoftness(ClampStyleNumber(v)); })
    .Prop("weight", +[](Widget& w) { return TextValue(w, 0.0f, [](const UIText& t) { return t.weight; }); },
          +[](Widget& w, float v) { WithText(w, [&](UIText& t) { t.SetWeight(ClampStyleNumber(v)); }); })
    .Prop("ellipsis", +[](Widget& w) { return TextValue(w, true, [](const UIText& t) { return t.ellipsis; }); },
          +[](Widget& w, bool v) { Live(w).SetEllipsis(v); })
    .WriteOnly("fx", +[](Widget& w, V v) { ApplyTextFx(Live(w), v.L, v.base); })
    .WriteOnly("fill", +[](Widget& w, V v) { ApplyTextFill(Live(w), v.L, v.base); })
    .Prop("layers",
          +[](Widget& w) {
            // Reading is not the mirror of writing here: a write takes the table of layers, a read
            // gives their number. After setting three layers the property reads 3, and without a
            // text object 0.
            return TextValue(w, int64_t{0}, [](const UIText& t) { return static_cast<int64_t>(t.layers.size()); });
          },
          +[](Widget& w, V v) { ApplyTextLayers(Live(w), v.L, v.base); });
}

void BindFunctions(lb::Usertype<Widget>& ut)
{
  ut.Fn("WidgetByName",
        +[](Widget& w, const std::string& name, lua_State* L) { return PushWidget(L, w.FindChildByName(name)); })
    .Fn("Set", +[](Widget& w, lua_State* L, V args) {
      // Tested up front so that an empty table on a destroyed widget also throws; the loop alone
      // would not call a setter in that case.
      Live(w);
      const int t = args.base;
      if (args.count < 1 || lua_type(L, t) != LUA_TTABLE) lb::detail::ThrowArgError(t, {"table", "wrong type"});
      luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
      // In a call w:Set(t) the receiver lies directly below the first argument, so its stack index
      // is one less. The index is absolute and stays valid while the loop pushes above it.
      const int self = t - 1;
      // A nil key makes lua_next start at the first entry. Lua leaves the order of entries
      // unspecified, so the result should not depend on one key being applied before another, as
      // with mp and margin in the same table. Setters reached from the loop must not add new keys
      // to the table being walked.
      lua_pushnil(L);
      while (lua_next(L, t) != 0) {
        // self[key] = value through the class's own setters (and their errors).
        lua_pushvalue(L, -2);
        // lua_next left key and value on the stack and the line above copied the key. Moving the
        // copy below the value gives key, key, value; lua_settable pops the upper two and leaves
        // the original key, which lua_next needs to continue.
        lua_insert(L, -2);
        lua_settable(L, self);
      }
      // Returns the very object the method was called on, so calls can be chained.
      lua_pushvalue(L, self);
      return R{1};
    });
}

} // namespace

// The Bind functions fill the same usertype, and the documentation record is registered at the
// end. The two are separate lists: a property added to a Bind function also needs its entry in
// kCommonProperties, and a function needs one in LuaDocProperties.
void Widget::LuaReg(lua_State* L)
{
  auto ut = CreateLuaUsertype(L, "Widget");
  BindIdentity(ut);
  BindLayout(ut);
  BindPainting(ut);
  BindText(ut);
  BindEvents(ut, std::make_index_sequence<std::size(kEventProps)>());
  BindFunctions(ut);
  LuaDocProperties("Widget").Register(L);
}

} // namespace ke::ui
