// Shared services of script bindings: claiming a class name, creating a typed script
// class (engine type check, class entries), the Vec3 and Color argument rules, asset
// arguments, the custom window event type and running work on the main thread.
//
// The Vec3 and Color rules are lb::Arg specialisations: every binding that takes a
// float 3-vector by value or const reference accepts a Vec3, a Vec4 or a Color (a Color
// is a Vec4 to the binding layer), and every binding that takes a ke::Colorf that way
// accepts a Color, a Vec4 or a Vec3 (alpha 1). LuaBind.h includes this header so that
// every binding file sees them.
#pragma once

#include "Core/Script/LuaBindClass.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

template <typename T>
struct TVector3;
template <typename T>
struct TVector4;

namespace ke {
class Asset;
class AssetLink;
struct Colorf;
namespace lb {
class Object;
}
} // namespace ke

namespace ke::Lua {

// Throws std::runtime_error "LuaBindClass: class already registered: <name>" when the
// state already has a global of that name.
void LuaBindClass(lua_State* L, const std::string& name);

// Checks the engine type (KETypeCheckRegistered: "KEType out of range", "KEType is
// Invalid. Forgot to register this type?", "KEType not registered! Forgot to register
// this type?") and claims the name; throws before anything is bound.
void CheckTypedClass(lua_State* L, const char* name, uint16_t keType);

// The script class of an engine type: checks the type, claims the name, creates the
// class with "__name", "ketype" and "ketypestr" on its class table and metatable; the
// caller sets the members. Without constructors "new" raises the non-constructible text.
template <typename T>
lb::Usertype<T> NewTypedUsertype(lua_State* L, const char* name, uint16_t keType)
{
  CheckTypedClass(L, name, keType);
  lb::Usertype<T> ut(L, name);
  ut.TypeEntries(keType);
  return ut;
}
// With a constructor set, callable as Class(...) and Class.new(...).
template <typename T, typename TCtors>
lb::Usertype<T> NewTypedUsertype(lua_State* L, const char* name, uint16_t keType, TCtors&& ctors)
{
  lb::Usertype<T> ut = NewTypedUsertype<T>(L, name, keType);
  ut.Constructors(std::forward<TCtors>(ctors), true);
  return ut;
}

// The earlier name of NewTypedUsertype: its constructor set is callable as Class(...)
// only, "new" keeps the non-constructible text (the math classes rely on that).
template <typename T>
lb::Usertype<T> NewUsertype(lua_State* L, const char* name, uint16_t keType)
{
  return NewTypedUsertype<T>(L, name, keType);
}
template <typename T, typename TCtors>
lb::Usertype<T> NewUsertype(lua_State* L, const char* name, uint16_t keType, TCtors&& ctors)
{
  lb::Usertype<T> ut = NewTypedUsertype<T>(L, name, keType);
  ut.Constructors(std::forward<TCtors>(ctors));
  return ut;
}

inline constexpr const char* kExpectedVec3Text = "expected Vec3, Vec4 or Color";

// True for a Vec3, a Vec4 or a Color at index; otherwise fills the refusal.
bool CheckVec3Arg(lua_State* L, int index, lb::ArgFail* fail);
// The x, y, z of the value that passed CheckVec3Arg (r, g, b of a Color).
TVector3<float> GetVec3Arg(lua_State* L, int index);

inline constexpr const char* kExpectedColorText = "expected Color, Vec4 or Vec3";

// True for a Color, a Vec4 or a Vec3 at index (tried in that order); otherwise fills
// the refusal.
bool CheckColorArg(lua_State* L, int index, lb::ArgFail* fail);
// The value that passed CheckColorArg as a colour: a Vec4's x, y, z, w; a Vec3's x, y, z
// with alpha 1.
ke::Colorf GetColorArg(lua_State* L, int index);

// What GetAssetArg needs of the asset database, which sits above this library and
// installs it at start-up. Every member may be null (then no value resolves to an
// asset).
struct AssetArgServices
{
  // The asset an Asset userdata at index holds; null for any other value.
  std::shared_ptr<ke::Asset> (*assetOf)(lua_State* L, int index) = nullptr;
  // The asset a link resolves to; null when none (empty, or not synced yet).
  std::shared_ptr<ke::Asset> (*resolveLink)(const ke::AssetLink& link) = nullptr;
  bool (*isDeleted)(const ke::Asset& asset) = nullptr;
  uint16_t (*typeOf)(const ke::Asset& asset) = nullptr;
};
void SetAssetArgServices(const AssetArgServices& services) noexcept;
const AssetArgServices& GetAssetArgServices() noexcept;

// The asset an argument names: an Asset value, or an AssetLink that resolves to one, of
// the engine type assetType (0: any). Throws std::runtime_error with the script-facing
// text ("expected a Texture Asset, got nil"...) on every failure, so that a binding
// raises it as a Lua error; never returns an empty pointer.
std::shared_ptr<ke::Asset> GetAssetArg(const lb::Object& object, uint16_t assetType);
std::shared_ptr<ke::Asset> GetAssetArg(lua_State* L, int index, uint16_t assetType);

} // namespace ke::Lua

template <>
struct ke::lb::Arg<ke::Colorf>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = ke::Colorf;
  static bool Check(lua_State* L, int i, ArgFail* f) { return ke::Lua::CheckColorArg(L, i, f); }
  static Holder Get(lua_State* L, int i);
  static const Holder& Pass(const Holder& h) noexcept { return h; }
};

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

// The window library's event type for the program's own events, registered on the
// first call (safe when several threads call first). SDL is not linked into this
// program yet: the window layer installs its registration function, and until it has,
// the call answers 0xFFFFFFFF (the library's "no event type") without remembering it.
uint32_t GetCustomEventType();
void SetCustomEventRegistrar(uint32_t (*registerEventType)()) noexcept;

// Replaces the process-wide runner; an empty one removes it.
void SetMainThreadRunner(MainThreadRunner runner) noexcept;
// Runs the callable on the main thread through the runner; without one, runs it only
// when called on the main thread (the thread that initialised the main loop). The
// callable is destroyed before returning.
bool RunOnMainThread(std::function<void()> callable);

} // namespace ke
