/*
 * Backs the script bindings with argument conversion, asset lookup and two process-wide services.
 * The Vec3 and Color rules come as a check and a getter that the lb::Arg specialisations forward
 * to, and the getter counts on the check having passed. Asset lookups go through a table of
 * function pointers installed from outside, in a throwing and a non-throwing form. The custom
 * event type and the main-thread runner are installed from outside too, the first guarded by a
 * mutex, the second held in atomics.
 */
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaAssetValue.h"

#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Log/ThreadIdentity.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace ke::Lua {

// Only tests that the name is free; the caller creates the global afterwards. Any value other than
// nil counts as taken, even false.
void LuaBindClass(lua_State* L, const std::string& name)
{
  const int t = lua_getglobal(L, name.c_str());
  lua_pop(L, 1);
  if (t != LUA_TNIL) throw std::runtime_error("LuaBindClass: class already registered: " + name);
}

void CheckTypedClass(lua_State* L, const char* name, uint16_t keType)
{
  KETypeCheckRegistered(keType);
  LuaBindClass(L, name);
}

bool CheckVec3Arg(lua_State* L, int index, lb::ArgFail* fail)
{
  // Color needs no test of its own here, because the binding layer accepts it as a Vec4.
  if (lb::IsClass<TVector3<float>>(L, index) || lb::IsClass<TVector4<float>>(L, index)) return true;
  if (fail) *fail = {"userdata", kExpectedVec3Text};
  return false;
}

TVector3<float> GetVec3Arg(lua_State* L, int index)
{
  if (const auto* v = lb::ClassPtr<TVector3<float>>(L, index)) return *v;
  const auto* v4 = lb::ClassPtr<TVector4<float>>(L, index);
  // The fourth component is dropped: (1, 2, 3, 4) gives (1, 2, 3).
  return v4 ? TVector3<float>(v4->x, v4->y, v4->z) : TVector3<float>();
}

bool CheckColorArg(lua_State* L, int index, lb::ArgFail* fail)
{
  if (lb::IsClass<ke::Colorf>(L, index) || lb::IsClass<TVector4<float>>(L, index) ||
      lb::IsClass<TVector3<float>>(L, index))
    return true;
  if (fail) *fail = {"userdata", kExpectedColorText};
  return false;
}

ke::Colorf GetColorArg(lua_State* L, int index)
{
  // Tried first because a Color would also match the Vec4 test below.
  if (const auto* c = lb::ClassPtr<ke::Colorf>(L, index)) return *c;
  if (const auto* v4 = lb::ClassPtr<TVector4<float>>(L, index)) return ke::Colorf(*v4);
  if (const auto* v3 = lb::ClassPtr<TVector3<float>>(L, index)) return ke::Colorf(*v3);
  return {};
}

namespace {

AssetArgServices gAssetServices; // installed once at start-up, before any script runs

// The engine type a script value shows to an error message: a whole number is an
// int64, a fractional one a float; a userdata is the type its metatable names (the
// class tag inside the block when the metatable names none).
uint16_t ValueKEType(lua_State* L, int index)
{
  switch (lua_type(L, index)) {
  case LUA_TNUMBER: {
    if (lua_isinteger(L, index)) return KETYPE_int64;
    const lua_Number n = lua_tonumber(L, index);
    // 3.0 is reported as int64 and 3.5 as float. The isfinite test keeps infinity a float, as
    // floor leaves it unchanged.
    return std::isfinite(n) && std::floor(n) == n ? KETYPE_int64 : KETYPE_float;
  }
  case LUA_TBOOLEAN: return KETYPE_bool;
  case LUA_TSTRING: return KETYPE_string;
  case LUA_TTABLE: return KETYPE_LuaTable;
  case LUA_TUSERDATA: {
    uint16_t id = 0;
    if (lua_getmetatable(L, index)) {
      lua_pushliteral(L, "ketype");
      // A raw read, so no __index handler runs while an error text is being built.
      lua_rawget(L, -2);
      if (lua_isinteger(L, -1)) id = static_cast<uint16_t>(lua_tointeger(L, -1));
      // Removes the looked-up value and the metatable, leaving the stack as it was.
      lua_pop(L, 2);
    }
    if (!id)
      if (const lb::ClassInfo* cls = lb::ClassAt(L, index)) id = cls->keType.load(std::memory_order_relaxed);
    return id;
  }
  default: return KETYPE_Unknown;
  }
}

} // namespace

void SetAssetArgServices(const AssetArgServices& services) noexcept
{
  gAssetServices = services;
}

const AssetArgServices& GetAssetArgServices() noexcept
{
  return gAssetServices;
}

std::shared_ptr<ke::Asset> GetAssetArg(lua_State* L, int index, uint16_t assetType)
{
  // Built up front because every refusal below starts with it.
  const std::string expected =
    assetType ? std::string("expected a ") + KETypeGetName(assetType) + " Asset" : std::string("expected an Asset");
  if (lua_isnoneornil(L, index)) throw std::runtime_error(expected + ", got nil");

  std::shared_ptr<ke::Asset> asset;
  const ke::AssetLink* link = lb::ClassPtr<ke::AssetLink>(L, index);
  // A link is settled by resolveLink alone; assetOf is asked only about values that are not links.
  // A missing hook leaves asset empty, which the next check refuses.
  if (link) {
    if (gAssetServices.resolveLink) asset = gAssetServices.resolveLink(*link);
  } else if (gAssetServices.assetOf) {
    asset = gAssetServices.assetOf(L, index);
  }
  if (!asset) {
    if (link) throw std::runtime_error(expected + ", got an AssetLink that resolves to no asset (empty, or not synced yet)");
    throw std::runtime_error(expected + ", got " + KETypeGetName(ValueKEType(L, index)));
  }
  // Tested before the type, so a deleted asset of the wrong type is reported as deleted.
  if (gAssetServices.isDeleted && gAssetServices.isDeleted(*asset))
    throw std::runtime_error(expected + ", got a deleted asset");
  if (assetType) {
    const uint16_t type = gAssetServices.typeOf ? gAssetServices.typeOf(*asset) : 0;
    // The match is exact. Without a typeOf hook the type reads as 0, so a request for a specific
    // type is refused.
    if (type != assetType) throw std::runtime_error(expected + ", got a " + KETypeGetName(type) + " Asset");
  }
  return asset;
}

// Follows the lookup order of GetAssetArg but has no type filter. The catch turns whatever a hook
// throws into null, which noexcept requires.
std::shared_ptr<ke::Asset> TryGetAsset(lua_State* L, int index) noexcept
{
  try {
    std::shared_ptr<ke::Asset> asset;
    if (lua_isnoneornil(L, index)) return asset;
    if (const ke::AssetLink* link = lb::ClassPtr<ke::AssetLink>(L, index)) {
      if (gAssetServices.resolveLink) asset = gAssetServices.resolveLink(*link);
    } else if (gAssetServices.assetOf) {
      asset = gAssetServices.assetOf(L, index);
    }
    if (asset && gAssetServices.isDeleted && gAssetServices.isDeleted(*asset)) asset.reset();
    return asset;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<ke::Asset> GetAssetArg(const lb::Object& object, uint16_t assetType)
{
  lua_State* L = object.State();
  // An object without a state has no stack to push on, so it is answered as nil here.
  if (!L) throw std::runtime_error(assetType ? std::string("expected a ") + KETypeGetName(assetType) + " Asset, got nil"
                                             : std::string("expected an Asset, got nil"));
  // Takes the pushed value off again on return and on a throw; the shared pointer keeps the asset
  // alive without it.
  lb::StackGuard guard(L);
  object.Push(L);
  return GetAssetArg(L, lua_gettop(L), assetType);
}

} // namespace ke::Lua

// Defined here because the header only forward-declares the vector and colour types, and returning
// one by value needs the full type.
TVector3<float> ke::lb::Arg<TVector3<float>>::Get(lua_State* L, int i)
{
  return ke::Lua::GetVec3Arg(L, i);
}

ke::Colorf ke::lb::Arg<ke::Colorf>::Get(lua_State* L, int i)
{
  return ke::Lua::GetColorArg(L, i);
}

namespace ke {

namespace {
// Read without a lock: installed and cleared by the main thread while no worker uses it.
std::atomic<void*> gRunnerContext{nullptr};
// Null means that no runner is installed.
std::atomic<decltype(MainThreadRunner::callback)> gRunnerCallback{nullptr};
} // namespace

namespace {
std::mutex gEventTypeMutex;
std::optional<uint32_t> gEventType;
uint32_t (*gEventRegistrar)() = nullptr;
} // namespace

void SetCustomEventRegistrar(uint32_t (*registerEventType)()) noexcept
{
  std::lock_guard lock(gEventTypeMutex);
  gEventRegistrar = registerEventType;
}

uint32_t GetCustomEventType()
{
  // Held across the registrar call, so two first callers cannot both register. The registrar must
  // not call back into these two functions, since the mutex is not recursive.
  std::lock_guard lock(gEventTypeMutex);
  // Once a type is remembered, installing another registrar no longer changes the answer.
  if (gEventType) return *gEventType;
  if (!gEventRegistrar) return 0xFFFFFFFFu;
  gEventType = gEventRegistrar();
  return *gEventType;
}

void SetMainThreadRunner(MainThreadRunner runner) noexcept
{
  // The callback is cleared first and stored last, so a thread that loads the new callback also
  // sees the context that belongs to it.
  gRunnerCallback.store(nullptr, std::memory_order_release);
  gRunnerContext.store(runner.context, std::memory_order_release);
  gRunnerCallback.store(runner.callback, std::memory_order_release);
}

bool RunOnMainThread(std::function<void()> callable)
{
  std::function<void()> work = std::move(callable);
  if (!work) return false;
  bool ran = false;
  if (auto cb = gRunnerCallback.load(std::memory_order_acquire)) {
    // The runner gets a pointer to the local work, so it must be done with it before it returns.
    // An installed runner has the last word: if it declines, the result is false, even on the main
    // thread.
    ran = cb(gRunnerContext.load(std::memory_order_acquire),
             [](void* c) { (*static_cast<std::function<void()>*>(c))(); }, &work);
  } else if (IsRecordedMainThread()) {
    work();
    ran = true;
  }
  work = nullptr; // destroyed before the answer
  return ran;
}

} // namespace ke
