// The two Lua slots of a type's registry record (ToLua, FromLua and the inline
// FromLuaInto), made from the binding layer: a value goes to Lua through the layer's
// pusher for its C++ type and comes back through the layer's argument rule for it, so a
// variant accepts exactly what a binding taking that type accepts (integers only for
// the integer types, any number for float and double, a Vec3/Vec4/Color for a Vec3f,
// a Color/Vec4/Vec3 for a Color, a value of the class or a derived class for the math
// classes).
//
// Every FromLua form releases the script object's reference before it returns, on both
// paths. FromLua logs "Type Mismatch - KETypeFromLuaObjImpl" (or ...SharedImpl for
// classes held by shared pointer) when it refuses; FromLuaInto refuses silently.
//
// The registry (ke_core) sits below the script layer, so the records are filled from
// here: KETypeFillLuaHandlers for the plain scalar types, and each class registration
// with these templates for its own type.
#pragma once

#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h" // the Vec3 and Color argument rules must be seen here
#include "Core/Script/LuaBindStack.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace ke::types {

// Reads the object as T by the binding layer's rule for a T parameter; releases the
// object's reference in every case. An empty object is nil.
template <typename T>
bool ReadLuaValue(lb::Object& object, T& out)
{
  lua_State* L = object.State();
  bool ok = false;
  if (L) {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    object.Push(L);
    const int i = lua_gettop(L);
    using A = lb::Arg<T>;
    if (A::Check(L, i, nullptr)) {
      auto holder = A::Get(L, i);
      out = A::Pass(holder);
      ok = true;
    }
  }
  object.Reset();
  return ok;
}

template <typename T>
inline constexpr bool kLuaInlineable = sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>;

} // namespace ke::types

// Pushes a copy of the value (the word itself for inline types) and references it; the
// empty object when there is no state.
template <typename T>
ke::lb::Object& KETypeToLuaObjImpl(ke::lb::Object& result, const void* value, lua_State* L)
{
  if (!L || !value) {
    result.Reset();
    return result;
  }
  ke::lb::StackGuard guard(L);
  ke::lb::Push(L, *static_cast<const T*>(value));
  result = ke::lb::Object(L, -1);
  return result;
}

template <typename T>
bool KETypeFromLuaObjImpl(void** out, ke::lb::Object object)
{
  T v{};
  if (!ke::types::ReadLuaValue(object, v)) {
    kelogerr("Type Mismatch - KETypeFromLuaObjImpl");
    return false;
  }
  *out = new T(std::move(v));
  return true;
}

template <typename T>
bool KETypeInlineFromLuaObjImpl(void* storage, ke::lb::Object object)
{
  static_assert(ke::types::kLuaInlineable<T>);
  T v{};
  if (!ke::types::ReadLuaValue(object, v)) return false;
  std::memset(storage, 0, sizeof(uint64_t));
  std::memcpy(storage, &v, sizeof(T));
  return true;
}

// Classes held by shared pointer: the value pointer is a heap holder (one shared_ptr).
template <typename T>
ke::lb::Object& KETypeToLuaObjSharedImpl(ke::lb::Object& result, const void* holder, lua_State* L)
{
  if (!L || !holder) {
    result.Reset();
    return result;
  }
  ke::lb::StackGuard guard(L);
  ke::lb::Push(L, *static_cast<const std::shared_ptr<T>*>(holder));
  result = ke::lb::Object(L, -1);
  return result;
}

// Accepts only a userdata that holds a T (or a class derived from it) by shared
// ownership; the new holder shares that object.
template <typename T>
bool KETypeFromLuaObjSharedImpl(void** out, ke::lb::Object object)
{
  std::shared_ptr<T> shared;
  if (lua_State* L = object.State()) {
    ke::lb::StackGuard guard(L);
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    object.Push(L);
    const int i = lua_gettop(L);
    if (lua_type(L, i) == LUA_TUSERDATA && ke::lb::Is<std::shared_ptr<T>>(L, i))
      shared = ke::lb::Arg<std::shared_ptr<T>>::Get(L, i);
  }
  object.Reset();
  if (!shared) {
    kelogerr("Type Mismatch - KETypeFromLuaObjSharedImpl");
    return false;
  }
  *out = new std::shared_ptr<T>(std::move(shared));
  return true;
}

namespace ke::types {

// The Lua slots of a plain value type T (FromLuaInto too when T fits the value word).
template <typename T>
void FillLuaValueSlots(KETypeInfo& info)
{
  info.ToLua = &KETypeToLuaObjImpl<T>;
  info.FromLua = &KETypeFromLuaObjImpl<T>;
  if constexpr (kLuaInlineable<T>) info.FromLuaInto = &KETypeInlineFromLuaObjImpl<T>;
}

// The Lua slots of a class held by shared pointer.
template <typename T>
void FillLuaSharedSlots(KETypeInfo& info)
{
  info.ToLua = &KETypeToLuaObjSharedImpl<T>;
  info.FromLua = &KETypeFromLuaObjSharedImpl<T>;
}

} // namespace ke::types

namespace ke::Lua {
// The engine type a script value stands for: nil LuaNil, a boolean bool, an integer
// int64, any other number float, a string string, a table or full userdata the type its
// class names (the class tag inside a block of the binding layer, else the "ketype"
// entry of its metatable, else LuaTable); 0, with an error line, for anything else.
uint16_t GetTypeFromSolObj(const lb::Object& object);
uint16_t GetTypeFromLuaValue(lua_State* L, int index);
} // namespace ke::Lua

// Fills the Lua slots of the registered scalar types (float, double, the eight integer
// types, bool, string) and of the other built-in types (LuaBuiltinValues.h) where they
// are empty. Idempotent; LuaState::OpenLua calls it, so
// the slots are there before the first script value can reach a variant.
void KETypeFillLuaHandlers();
