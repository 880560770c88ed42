// The script side of the particle kind families: a value pushed as its own kind's
// script class. Heavy (the binding layer): include from .cpp files only.
#pragma once

#include "Core/Script/LuaBind.h"

#include <cstdint>
#include <memory>

namespace ke::scene {

// As the class of the one of TKinds whose engine type the value has, as the family's
// class TBase otherwise.
template <typename TBase, typename... TKinds>
void PushAsKind(lua_State* L, const TBase& value)
{
  std::shared_ptr<TBase> self = std::const_pointer_cast<TBase>(value.weak_from_this().lock());
  const uint16_t type = value.GetType();
  const bool pushed =
    ((type == TKinds::kType ? (lb::Push(L, std::static_pointer_cast<TKinds>(self)), true) : false) || ...);
  if (!pushed) lb::Push(L, self);
}

} // namespace ke::scene
