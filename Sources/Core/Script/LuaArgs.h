// Shared services of script bindings: claiming a class name, creating a typed script
// class (engine type check, class entries), the Vec3 argument rule, and running work
// on the main thread.
//
// The Vec3 rule is an lb::Arg specialisation: every binding that takes a float
// 3-vector by value or const reference accepts a Vec3, a Vec4 or a Color (a Color is a
// Vec4 to the binding layer). LuaBind.h includes this header so that every binding
// file sees it.
#pragma once

#include "Core/Script/LuaBindClass.h"

#include <cstdint>
#include <functional>
#include <string>

template <typename T>
struct TVector3;
template <typename T>
struct TVector4;

namespace ke::Lua {

// Throws std::runtime_error "LuaBindClass: class already registered: <name>" when the
// state already has a global of that name.
void LuaBindClass(lua_State* L, const std::string& name);

// Checks the engine type (KETypeCheckRegistered), claims the name, creates the class
// with its "__name", "ketype" and "ketypestr" entries; the caller sets the members.
void CheckTypedClass(lua_State* L, const char* name, uint16_t keType);
template <typename T>
lb::Usertype<T> NewUsertype(lua_State* L, const char* name, uint16_t keType)
{
  CheckTypedClass(L, name, keType);
  lb::Usertype<T> ut(L, name);
  ut.TypeEntries(keType);
  return ut;
}
template <typename T, typename TCtors>
lb::Usertype<T> NewUsertype(lua_State* L, const char* name, uint16_t keType, TCtors&& ctors)
{
  lb::Usertype<T> ut = NewUsertype<T>(L, name, keType);
  ut.Constructors(std::forward<TCtors>(ctors));
  return ut;
}

inline constexpr const char* kExpectedVec3Text = "expected Vec3, Vec4 or Color";

// True for a Vec3, a Vec4 or a Color at index; otherwise fills the refusal.
bool CheckVec3Arg(lua_State* L, int index, lb::ArgFail* fail);
// The x, y, z of the value that passed CheckVec3Arg (r, g, b of a Color).
TVector3<float> GetVec3Arg(lua_State* L, int index);

} // namespace ke::Lua

template <>
struct ke::lb::Arg<TVector3<float>>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = TVector3<float>;
  static bool Check(lua_State* L, int i, ArgFail* f) { return ke::Lua::CheckVec3Arg(L, i, f); }
  static Holder Get(lua_State* L, int i);
  static const Holder& Pass(const Holder& h) noexcept { return h; }
};

namespace ke {

// The application's way of running work on the main thread: the callback gets the
// context, an invoker and the callable, runs it there (or decides not to) and answers
// whether it ran.
struct MainThreadRunner
{
  void* context = nullptr;
  bool (*callback)(void* context, void (*invoke)(void* callable), void* callable) = nullptr;
};

// Replaces the process-wide runner; an empty one removes it.
void SetMainThreadRunner(MainThreadRunner runner) noexcept;
// Runs the callable on the main thread through the runner; without one, runs it only
// when called on the main thread (the thread that initialised the main loop). The
// callable is destroyed before returning.
bool RunOnMainThread(std::function<void()> callable);

} // namespace ke
