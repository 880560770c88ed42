// The UI toolkit's part of the engine type registry: the widget classes and the layout
// frame get their handler sets, so a variant can hold, copy, save and load them.
#pragma once

#include "Core/KEType.h"

#include <cstdint>

namespace ke::ui {

// Installs the registrations of the UI ids; call before KETypeRegisterAll, which runs
// them at their places in the fixed order (the UI enums are registered by the core).
void RegisterUITypes();

} // namespace ke::ui

// The id bound to T in the type-identity map; 0 when T was never registered.
template <typename T>
uint16_t KETypeGetId()
{
  return KETypeOf<T>();
}
