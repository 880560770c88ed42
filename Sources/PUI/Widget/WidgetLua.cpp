// The script classes of the widgets on a Lua state: "Widget" (WidgetLuaApi.cpp), then
// "Window" and one class per concrete widget type on that base, with their documentation
// records. Every member but a few identity reads refuses a destroyed widget.
#include "UITypes.h"
#include "Widget.h"

#include "Core/Asset/Asset.h"
#include "Core/KEAny.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <lua.hpp>

#include <stdexcept>
#include <type_traits>

namespace ke::ui {

namespace {

// Throws on a destroyed widget and otherwise hands it back, so the check and the member access fit
// in one expression. A script can still hold a widget value after the widget was destroyed, which
// is why the accessors below go through this check.
Widget& Live(Widget& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

// The same check with the Window type kept, because Live returns the base type and the window's
// own members would be out of reach.
Window& LiveWindow(Window& w)
{
  Live(w);
  return w;
}

// Any other type, nil included, is the binding's own argument error for a string.
UIRelativeTo ReadRelativeTo(const lb::Variadic& a)
{
  const lb::Object v(a.L, a.base);
  // Tests the Lua type itself, so a numeric string such as "1" takes the string path and is
  // refused there instead of being read as a number.
  if (v.Type() == LUA_TSTRING) {
    const std::string s = v.As<std::string>();
    if (s == "viewport" || s == "Viewport") return UIRelativeTo::Viewport;
    if (s == "window" || s == "Window") return UIRelativeTo::Window;
    throw std::runtime_error("Window: invalid relativeTo '" + s + "' (expected 'viewport' or 'window')");
  }
  // A number is taken as the enum value itself, which lets a script write back what the getter
  // returned. The low byte alone is kept, so 257 becomes 1.
  if (v.Type() == LUA_TNUMBER) return static_cast<UIRelativeTo>(static_cast<uint8_t>(v.As<int64_t>() & 0xFF));
  throw lb::ArgError{a.base, "string", "not a string"};
}

// These rows are documentation and bind nothing. A member added or renamed in BindWindowMembers
// needs its row changed here too, or the documentation and the script type drift apart.
constexpr LuaDocPropLine kWindowProperties[] = {
  {"luaFile : Asset", "The Lua file asset associated with the window. Setting nil clears it; anything else must be a "
                      "LuaFile Asset or AssetLink (a Lua error otherwise)."},
  {"header : bool", "Whether the window has a header."},
  {"text : string", "The text displayed in the window header."},
  {"icon : string", "Atlas glyph metadata used by menus and tabs. Window title bars do not display it."},
  {"scroll : bool", "Write-only. Sets both scrollX and scrollY at once."},
  {"scrollX : bool", "Whether the window has horizontal scrolling enabled."},
  {"scrollY : bool", "Whether the window has vertical scrolling enabled."},
  {"stayOnBottom : bool", "Whether the window stays on the bottom of the stack."},
  {"stayOnTop : bool", "Whether the window stays on top of other windows."},
  {"relativeTo : string",
   "Reference frame this top-level window's Fixed pos / Percent size resolve against: 'viewport' (default - the actual "
   "3D game view rect, excludes docked editor panels, tracks redocking/resize live - what gameplay/HUD overlays want) "
   "or 'window' (the whole application window). A window that structurally contains the View Panel itself (e.g. UI "
   "Dock Space) MUST use 'window' - GetViewPanelRect() is derived from that panel's resolved layout, so leaving such a "
   "window on the default 'viewport' is a circular dependency that never converges (visible as constant jitter)."},
  {"resizable : bool", "Whether the window can be resized by the user."},
  {"noInput : bool", "If true, the window receives no mouse or keyboard input and cannot be focused."},
  {"borders : string", "The borders of the window enabled, use l, r, t, b for left, right, top, bottom borders "
                       "respectively. E.g. 'lt' for left and top borders."},
  {"enableShadow : bool", "Whether the window drop shadow is rendered. Default is true."},
  {"allowOffscreen : bool",
   "If true, this window is exempt from the per-frame clamp that keeps windows inside the application rect, so it may "
   "be positioned partly or wholly off-screen. Set it on a window whose position is driven by code and meant to leave "
   "the screen - a drawer or sheet sliding in from an edge, a pannable surface. Default false, which keeps the safety "
   "net that stops a window becoming unreachable after the app window shrinks. Has no effect on popups: those are "
   "placed against their anchor instead (fit, then flip to the opposite side)."},
  {"obj : table : readonly", "Returns the Lua object associated with the window."},
};

// The columns are name, parameters, return type and description. The functions themselves are
// bound at the end of BindWindowMembers.
constexpr LuaDocFnLine kWindowFunctions[] = {
  {"Close", "", "", "Closes the window."},
  {"IsPopup", "", "bool", "Checks if the window is a popup."},
  {"PlaceAtPercent", "percent : Vec2?", "",
   "Positions the window once so its centre lands on this point of its reference frame (see relativeTo), in percent: "
   "Vec2(50, 50), the default when omitted, centres it. Applied after the next layout, so a by-content window is "
   "placed with its final size. The position type is not changed - a fixed-position window stays draggable and keeps "
   "wherever it is moved to afterwards, unlike posType '%', which re-centres it every frame."},
};

template <typename U>
void BindWindowMembers(U& ut)
{
  using W = Window;
  // The script object is dereferenced only after HasScriptObject confirms it; a window without one
  // yields an empty Object. LiveWindow in the condition guards both branches.
  ut.Readonly("obj", +[](W& w) { return LiveWindow(w).HasScriptObject() ? *w.obj : lb::Object(); })
    .Prop("luaFile", +[](W& w) { return LiveWindow(w).luaFile.Resolve().mAsset; },
          +[](W& w, lb::Object v) {
            // Checked ahead of the value, so a destroyed window is reported whatever was assigned.
            LiveWindow(w);
            // Nil clears the file through a link that names the asset type but no asset. Other
            // values pass GetAssetArg before SetLuaFile is reached, so a refused one leaves the
            // window's file as it was.
            if (v.Type() == LUA_TNIL || v.Type() == LUA_TNONE) {
              w.SetLuaFile(AssetLink("LuaFile"));
              return;
            }
            std::shared_ptr<Asset> asset = Lua::GetAssetArg(v, KETYPE_LuaFile);
            w.SetLuaFile(AssetLink(asset));
          })
    .Prop("header", +[](W& w) { return LiveWindow(w).header; }, +[](W& w, bool v) { LiveWindow(w).SetHeader(v); })
    .Prop("text", +[](W& w) { return LiveWindow(w).GetTitle(); },
          +[](W& w, lua_State* S, const std::string& v) {
            // Runs ahead of SetTitle with the old and the new length, 5 and 8 when a title of
            // length 5 is replaced by one of length 8. If the charge raises, the title stays as it
            // was.
            LiveWindow(w).ChargeScriptText(S, w.GetTitle().size(), v.size(), "Window.text");
            w.SetTitle(v);
          })
    .Prop("icon", +[](W& w) { return LiveWindow(w).icon; }, +[](W& w, const std::string& v) { LiveWindow(w).SetIcon(v); })
    .Prop("scrollX", +[](W& w) { return LiveWindow(w).scrollX; }, +[](W& w, bool v) {
      // The flag is a plain field, so UpdateScrollBars has to follow for the bars to match it.
      LiveWindow(w).scrollX = v;
      w.UpdateScrollBars();
    })
    .Prop("scrollY", +[](W& w) { return LiveWindow(w).scrollY; }, +[](W& w, bool v) {
      LiveWindow(w).scrollY = v;
      w.UpdateScrollBars();
    })
    .WriteOnly("scroll", +[](W& w, bool v) {
      // Both flags change before the single update, so it does not work on a half-changed pair.
      // The check in the first assignment covers the lines after it.
      LiveWindow(w).scrollX = v;
      w.scrollY = v;
      w.UpdateScrollBars();
    })
    .Prop("stayOnBottom", +[](W& w) { return LiveWindow(w).stayOnBottom; },
          +[](W& w, bool v) { LiveWindow(w).SetStayOnBottom(v); })
    .Prop("stayOnTop", +[](W& w) { return LiveWindow(w).stayOnTop; }, +[](W& w, bool v) { LiveWindow(w).SetStayOnTop(v); })
    .Prop("relativeTo", +[](W& w) { return static_cast<int64_t>(LiveWindow(w).relativeTo); },
          +[](W& w, const lb::Variadic& v) {
            // The value is read before the window is checked, so a bad value is the error reported
            // when both are wrong.
            const UIRelativeTo to = ReadRelativeTo(v);
            // Writing the present value back costs no layout. A real change alters what position
            // and size resolve against, so the layout is invalidated.
            if (LiveWindow(w).relativeTo == to) return;
            w.relativeTo = to;
            w.InvalidateLayout();
          })
    .Prop("allowOffscreen", +[](W& w) { return LiveWindow(w).allowOffscreen; },
          +[](W& w, bool v) { LiveWindow(w).allowOffscreen = v; })
    .Prop("resizable", +[](W& w) { return LiveWindow(w).resizable; }, +[](W& w, bool v) { LiveWindow(w).resizable = v; })
    .Prop("noInput", +[](W& w) { return LiveWindow(w).noInput; }, +[](W& w, bool v) { LiveWindow(w).noInput = v; })
    .Prop("borders", +[](W& w) { return LiveWindow(w).borders; }, +[](W& w, const std::string& v) {
      // Compared as text, so 'lt' and 'tl' count as different and cause a new layout.
      if (LiveWindow(w).borders == v) return;
      w.borders = v;
      w.InvalidateLayout();
    })
    .Prop("enableShadow", +[](W& w) { return LiveWindow(w).enableShadow; }, +[](W& w, bool v) {
      LiveWindow(w).enableShadow = v;
      w.InvalidateLayout();
    })
    .Fn("Close", +[](W& w) { LiveWindow(w).Close(); })
    .Fn("IsPopup", +[](W& w) { return LiveWindow(w).IsPopup(); })
    .Fn("PlaceAtPercent", +[](W& w, const lb::Variadic& v) {
      LiveWindow(w);
      // Omitted: the centre; anything given (nil included) goes through the Vec2-or-number reader.
      w.placeAtPercent = lua_isnone(v.L, v.base) ? Vec2f(50.0f, 50.0f)
                                                 : Widget::LuaVec2Arg(lb::Object(v.L, v.base), "PlaceAtPercent");
      // Set after the argument has been read, so a value that raises does not mark a placement as
      // pending. Invalidating the layout brings on the pass after which the placement is applied,
      // even if nothing else changed.
      w.placeAtPercentPending = true;
      w.InvalidateLayout();
    });
}

// Window and the concrete classes: their script types name "Widget" as their base, so
// the common members are found there; classes without members of their own yet are the
// base's stand-ins under their names, the others register themselves in their slots.
template <typename C>
void BindClass(lua_State* L, const char* name, bool bind)
{
  // With bind false no script type is created here and the documentation alone is registered.
  if (bind) {
    auto ut = Lua::NewTypedUsertype<C>(L, name, C::kType);
    ut.template Base<Widget>();
    if constexpr (std::is_same_v<C, Window>) BindWindowMembers(ut);
  }
  // Starts from the shared widget properties under this class's own name; for Window its own rows
  // are added on top.
  LuaDocClass doc = Widget::LuaDocProperties(name);
  if constexpr (std::is_same_v<C, Window>) doc.AddProperties(kWindowProperties).AddFunctions(kWindowFunctions);
  doc.Register(L);
}

} // namespace

// Registers the widget script classes on one state. For Widget and Window, bindMembers true
// creates the script types as well as their documentation, while false records the documentation
// alone.
void LuaRegWidgetTypes(lua_State* L, bool bindMembers)
{
  // The base first: the classes below name it.
  if (bindMembers) Widget::LuaReg(L);
  else Widget::LuaDocProperties("Widget").Register(L);
  // Window is bound in place; the classes after it bring their own registration function and take
  // the same flag. A new widget type with such a function needs its call added to this list, after
  // the base.
  BindClass<Window>(L, "Window", bindMembers);
  Button::LuaReg(L, bindMembers);
  Panel::LuaReg(L, bindMembers);
  ButtonPanel::LuaReg(L, bindMembers);
  Header::LuaReg(L, bindMembers);
  Inputbox::LuaReg(L, bindMembers);
  Checkbox::LuaReg(L, bindMembers);
  Label::LuaReg(L, bindMembers);
  Vectorbox::LuaReg(L, bindMembers);
  Slider::LuaReg(L, bindMembers);
  Selectbox::LuaReg(L, bindMembers);
  Colorbox::LuaReg(L, bindMembers);
  Separator::LuaReg(L, bindMembers);
  Graph::LuaReg(L, bindMembers);
  InterpEdit::LuaReg(L, bindMembers);
  Config::RegLua(L, bindMembers);
}

} // namespace ke::ui
