// Widgets as script objects: each class's script type holds a shared reference to the
// widget, so a widget lives on while scripts refer to it, also once destroyed.
#include "Widget.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "WidgetStyle.h"

#include <mutex>

namespace ke::ui {

namespace {

// A block is known to the binding only as a void* to a C, so the pointer must become a C* before
// it becomes a Widget*. Casting the void* straight to Widget* would skip any adjustment between
// the derived object and its base.
template <typename C>
void* ToWidget(void* p)
{
  return static_cast<Widget*>(static_cast<C*>(p));
}

// Every concrete class's blocks pass the base class test of "Widget".
template <typename... C>
void LinkBases()
{
  (lb::AddBase(lb::ClassOf<C>(), lb::ClassOf<Widget>(), &ToWidget<C>), ...);
}

void EnsureBases()
{
  // AddBase takes no lua_State, so the links are made once for the whole process and serve every
  // state. Each entry point that needs them calls EnsureBases, whichever comes first.
  static std::once_flag once;
  std::call_once(once, [] {
    // Holds the same classes as the switch in PushSelfLuaObj. A class added there belongs here
    // too, so that its script objects can be read back as Widget.
    LinkBases<Button, Window, Panel, Header, Checkbox, Inputbox, Label, Vectorbox, Slider, Selectbox, Colorbox,
              ButtonPanel, Separator, Graph, InterpEdit>();
  });
}

// The cast shares ownership with mSelf and checks nothing at run time, so C must already have been
// chosen by GetType.
template <typename C>
bool PushAs(lua_State* L, const std::shared_ptr<Widget>& self)
{
  lb::Push(L, std::static_pointer_cast<C>(self));
  return true;
}

} // namespace

lb::Object Widget::GetSelfIntoLuaObj(lua_State* L) const
{
  if (mDestroyed || !L) return lb::Object();
  // Tested before pushing, because PushSelfLuaObj would turn an unknown type into nil without a
  // word in the log.
  if (!IsWidgetType(GetType())) {
    KE_LOG_ERROR("Widget::GetSelfIntoLuaObj: unknown widget type");
    return lb::Object();
  }
  PushSelfLuaObj(L);
  // Made from the stack top before the pop, which then leaves the stack at the height the caller
  // had.
  lb::Object object(L, -1);
  lua_pop(L, 1);
  return object;
}

// Pushes exactly one value: nil for a destroyed widget and a type without a script class.
void Widget::PushSelfLuaObj(lua_State* L) const
{
  if (mDestroyed) {
    lua_pushnil(L);
    return;
  }
  EnsureBases();
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  switch (GetType()) {
    case Button::kType: PushAs<Button>(L, mSelf); return;
    case Window::kType: PushAs<Window>(L, mSelf); return;
    case Panel::kType: PushAs<Panel>(L, mSelf); return;
    case Header::kType: PushAs<Header>(L, mSelf); return;
    case Checkbox::kType: PushAs<Checkbox>(L, mSelf); return;
    case Inputbox::kType: PushAs<Inputbox>(L, mSelf); return;
    case Label::kType: PushAs<Label>(L, mSelf); return;
    case Vectorbox::kType: PushAs<Vectorbox>(L, mSelf); return;
    case Slider::kType: PushAs<Slider>(L, mSelf); return;
    case Selectbox::kType: PushAs<Selectbox>(L, mSelf); return;
    case Colorbox::kType: PushAs<Colorbox>(L, mSelf); return;
    case ButtonPanel::kType: PushAs<ButtonPanel>(L, mSelf); return;
    case Separator::kType: PushAs<Separator>(L, mSelf); return;
    case Graph::kType: PushAs<Graph>(L, mSelf); return;
    case InterpEdit::kType: PushAs<InterpEdit>(L, mSelf); return;
    default: lua_pushnil(L); return;
  }
}

Widget* Widget::GetWidgetFromLuaObj(lb::Object object)
{
  // An empty object gives null quietly; a value that is no widget gives null with a logged error.
  if (!object.State()) return nullptr;
  EnsureBases();
  lua_State* L = object.State();
  object.Push(L);
  Widget* widget = static_cast<Widget*>(lb::ClassPtr(L, -1, lb::ClassOf<Widget>()));
  lua_pop(L, 1);
  // The reference is dropped before returning, and the result is a raw pointer that holds no share
  // of the widget.
  object.Reset();
  if (!widget) KE_LOG_ERROR("Widget::GetWidgetFromLuaObj: unknown widget type");
  return widget;
}

lb::Usertype<Widget> Widget::CreateLuaUsertype(lua_State* L, const std::string& className)
{
  EnsureBases();
  // No constructor: scripts cannot make widgets with new.
  return Lua::NewTypedUsertype<Widget>(L, className.c_str(), kType);
}

Vec2f Widget::LuaVec2Arg(const lb::Object& value, const char* name)
{
  lua_State* L = value.State();
  if (!L) throw std::runtime_error(std::string("Widget: '") + name + "' expects a Vec2 or number");
  value.Push(L);
  // The pushed value has to come off on both paths, so the error is caught only to pop and is then
  // thrown on.
  try {
    const Vec2f v = GetVec2OrNumber(L, -1, name);
    lua_pop(L, 1);
    return v;
  } catch (...) {
    lua_pop(L, 1);
    throw;
  }
}

lb::Object Widget::FindChildLuaObj(const std::string& name, lua_State* L) const
{
  const Widget* found = FindChildByName(name);
  return found ? found->GetSelfIntoLuaObj(L) : lb::Object();
}

lb::Object Widget::MakeLuaTable(const std::vector<lb::Object>& values, lua_State* L)
{
  // Two slots: the table and the value about to be stored in it.
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, static_cast<int>(values.size()), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].Push(L);
    // Lua arrays start at 1, so values[0] lands in t[1]. The call pops the value, which brings the
    // table back to the top for the next round; an empty vector gives an empty table.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  lb::Object table(L, -1);
  lua_pop(L, 1);
  return table;
}

Colorf LuaToColor(lua_State* L, int index)
{
  if (const Colorf* c = lb::ClassPtr<Colorf>(L, index)) return *c;
  if (const Vec4f* v = lb::ClassPtr<Vec4f>(L, index)) return Colorf(v->x, v->y, v->z, v->w);
  // Three components carry no alpha, so the colour is made opaque.
  if (const Vec3f* v = lb::ClassPtr<Vec3f>(L, index)) return Colorf(v->x, v->y, v->z, 1.0f);
  throw std::runtime_error("expected Color, Vec4 or Vec3");
}

} // namespace ke::ui
