// Widgets as script objects: each class's script type holds a shared reference to the
// widget, so a widget lives on while scripts refer to it, also once destroyed.
#include "Widget.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"

#include <mutex>

namespace ke::ui {

namespace {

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
  static std::once_flag once;
  std::call_once(once, [] {
    LinkBases<Button, Window, Panel, Header, Checkbox, Inputbox, Label, Vectorbox, Slider, Selectbox, Colorbox,
              ButtonPanel, Separator, Graph, InterpEdit>();
  });
}

template <typename C>
lb::Object PushAs(lua_State* L, const std::shared_ptr<Widget>& self)
{
  lb::Push(L, std::static_pointer_cast<C>(self));
  lb::Object object(L, -1);
  lua_pop(L, 1);
  return object;
}

} // namespace

lb::Object Widget::GetSelfIntoLuaObj(lua_State* L) const
{
  if (mDestroyed || !L) return lb::Object();
  EnsureBases();
  switch (GetType()) {
    case Button::kType: return PushAs<Button>(L, mSelf);
    case Window::kType: return PushAs<Window>(L, mSelf);
    case Panel::kType: return PushAs<Panel>(L, mSelf);
    case Header::kType: return PushAs<Header>(L, mSelf);
    case Checkbox::kType: return PushAs<Checkbox>(L, mSelf);
    case Inputbox::kType: return PushAs<Inputbox>(L, mSelf);
    case Label::kType: return PushAs<Label>(L, mSelf);
    case Vectorbox::kType: return PushAs<Vectorbox>(L, mSelf);
    case Slider::kType: return PushAs<Slider>(L, mSelf);
    case Selectbox::kType: return PushAs<Selectbox>(L, mSelf);
    case Colorbox::kType: return PushAs<Colorbox>(L, mSelf);
    case ButtonPanel::kType: return PushAs<ButtonPanel>(L, mSelf);
    case Separator::kType: return PushAs<Separator>(L, mSelf);
    case Graph::kType: return PushAs<Graph>(L, mSelf);
    case InterpEdit::kType: return PushAs<InterpEdit>(L, mSelf);
    default:
      KE_LOG_ERROR("Widget::GetSelfIntoLuaObj: unknown widget type");
      return lb::Object();
  }
}

Widget* Widget::GetWidgetFromLuaObj(lb::Object object)
{
  if (!object.State()) return nullptr;
  EnsureBases();
  lua_State* L = object.State();
  object.Push(L);
  Widget* widget = static_cast<Widget*>(lb::ClassPtr(L, -1, lb::ClassOf<Widget>()));
  lua_pop(L, 1);
  object.Reset();
  if (!widget) KE_LOG_ERROR("Widget::GetWidgetFromLuaObj: unknown widget type");
  return widget;
}

void Widget::CreateLuaUsertype(lua_State* L, const std::string& className)
{
  EnsureBases();
  // No constructor: scripts cannot make widgets with new.
  Lua::NewTypedUsertype<Widget>(L, className.c_str(), kType);
}

lb::Object Widget::FindChildLuaObj(const std::string& name, lua_State* L) const
{
  const Widget* found = FindChildByName(name);
  return found ? found->GetSelfIntoLuaObj(L) : lb::Object();
}

} // namespace ke::ui
