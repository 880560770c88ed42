#include "Core/Script/LuaArgs.h"

#include "Core/KEType.h"
#include "Core/Log/ThreadIdentity.h"
#include "Core/Math/Vector.h"

#include <atomic>
#include <stdexcept>

namespace ke::Lua {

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
  if (lb::IsClass<TVector3<float>>(L, index) || lb::IsClass<TVector4<float>>(L, index)) return true;
  if (fail) *fail = {"userdata", kExpectedVec3Text};
  return false;
}

TVector3<float> GetVec3Arg(lua_State* L, int index)
{
  if (const auto* v = lb::ClassPtr<TVector3<float>>(L, index)) return *v;
  const auto* v4 = lb::ClassPtr<TVector4<float>>(L, index);
  return v4 ? TVector3<float>(v4->x, v4->y, v4->z) : TVector3<float>();
}

} // namespace ke::Lua

TVector3<float> ke::lb::Arg<TVector3<float>>::Get(lua_State* L, int i)
{
  return ke::Lua::GetVec3Arg(L, i);
}

namespace ke {

namespace {
// Read without a lock: installed and cleared by the main thread while no worker uses it.
std::atomic<void*> gRunnerContext{nullptr};
std::atomic<decltype(MainThreadRunner::callback)> gRunnerCallback{nullptr};
} // namespace

void SetMainThreadRunner(MainThreadRunner runner) noexcept
{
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
