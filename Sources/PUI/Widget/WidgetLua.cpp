// The script classes of the widgets on a Lua state: "Widget" and one class per concrete
// widget type, each with the members that read and change the widget record, and their
// documentation records. Every member but isDestroyed refuses a destroyed widget.
#include "UITypes.h"
#include "Widget.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <stdexcept>

namespace ke::ui {

namespace {

Widget& Live(Widget& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kWidgetProperties[] = {
  {"type : string : readonly", "Widget type name (e.g. 'Button', 'Panel')."},
  {"id : int : readonly", "Widget id, unique among the widgets made with a parent."},
  {"isDestroyed : bool : readonly",
   "True if the widget has been destroyed. Safe to read on a dead widget (every other property throws)."},
  {"name : string", "Widget name, used to find it among its parent's descendants."},
  {"visible : bool", "Whether the widget is shown."},
  {"enabled : bool", "Whether the widget reacts to input."},
  {"intVar : int", "General-purpose integer tag for Lua use."},
};

constexpr LuaDocFnLine kWidgetFunctions[] = {
  {"SetEvent", "event : string, function : string", "",
   "Binds the named window-script function to the event ('OnPress', 'OnHover', ...)."},
};

template <typename C>
void BindClass(lua_State* L, const char* name, bool bind)
{
  if (bind) {
    auto ut = Lua::NewTypedUsertype<C>(L, name, C::kType);
    ut.Readonly("type", +[](C& c) { return std::string(KETypeGetInfo(Live(c).GetType())->name); })
      .Readonly("id", +[](C& c) { return static_cast<int64_t>(Live(c).mId); })
      .Readonly("isDestroyed", +[](C& c) { return static_cast<Widget&>(c).mDestroyed; })
      .Prop("name", +[](C& c) { return Live(c).mName; }, +[](C& c, const std::string& v) { Live(c).mName = v; })
      .Prop("visible", +[](C& c) { return Live(c).mVisible; }, +[](C& c, bool v) { Live(c).SetVisible(v); })
      .Prop("enabled", +[](C& c) { return Live(c).mEnabled; }, +[](C& c, bool v) { Live(c).mEnabled = v; })
      .Prop("intVar", +[](C& c) { return Live(c).mIntVar; }, +[](C& c, int64_t v) { Live(c).mIntVar = v; })
      .Fn("SetEvent", +[](C& c, const std::string& e, const std::string& f) { Live(c).SetEvent(e, f); });
  }
  LuaDocClass doc(name, true, true, false);
  doc.AddProperties(kWidgetProperties).AddFunctions(kWidgetFunctions);
  doc.Register(L);
}

} // namespace

void LuaRegWidgetTypes(lua_State* L, bool bindMembers)
{
  BindClass<Widget>(L, "Widget", bindMembers);
  BindClass<Window>(L, "Window", bindMembers);
  BindClass<Button>(L, "Button", bindMembers);
  BindClass<Panel>(L, "Panel", bindMembers);
  BindClass<ButtonPanel>(L, "ButtonPanel", bindMembers);
  BindClass<Header>(L, "Header", bindMembers);
  BindClass<Inputbox>(L, "Inputbox", bindMembers);
  BindClass<Checkbox>(L, "Checkbox", bindMembers);
  BindClass<Label>(L, "Label", bindMembers);
  BindClass<Vectorbox>(L, "Vectorbox", bindMembers);
  BindClass<Slider>(L, "Slider", bindMembers);
  BindClass<Selectbox>(L, "Selectbox", bindMembers);
  BindClass<Colorbox>(L, "Colorbox", bindMembers);
  BindClass<Separator>(L, "Separator", bindMembers);
  BindClass<Graph>(L, "Graph", bindMembers);
  BindClass<InterpEdit>(L, "InterpEdit", bindMembers);
  Config::RegLua(L, bindMembers);
}

} // namespace ke::ui
