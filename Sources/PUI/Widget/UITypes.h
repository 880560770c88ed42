// The UI toolkit's part of the engine type registry: the widget classes and the layout
// frame get their handler sets, so a variant can hold, copy, save and load them.
#pragma once

#include "Core/KEType.h"

#include <cstdint>

struct lua_State;

namespace ke::ui {

// Installs the registrations of the UI ids, the UI enums (UIEnumRegistration.h) among them;
// call before KETypeRegisterAll, which runs them at their places in the fixed order.
void RegisterUITypes();

// The widget script classes ("Widget", "Window" and one per concrete class) and "UIConfig",
// with their documentation records; members are bound only with bindMembers (the client's
// state), the records are registered always.
void LuaRegWidgetTypes(lua_State* L, bool bindMembers);

} // namespace ke::ui

// The id bound to T in the type-identity map; 0 when T was never registered.
template <typename T>
uint16_t KETypeGetId()
{
  return KETypeOf<T>();
}
