// The global `Time` table: refilled from the frame clock before every round of script
// work; scripts set the clock's time scale through Time.timeScale (taken at the next
// refill) or Time.TimeScale (taken by SyncTimeScale).
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaState.h"

namespace ke {

namespace {

// The table or userdata at -1 gets its fields through lua_setfield, so a script's
// metatable on it is honoured; the caller runs this protected, since that may raise.
int FillTime(lua_State* L)
{
  Time& clock = *static_cast<Time*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushliteral(L, "Time");
  lua_rawget(L, -2);
  const int t = lua_type(L, -1);
  if (t != LUA_TTABLE && t != LUA_TUSERDATA) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 10);
    lua_pushliteral(L, "Time");
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  const int time = lua_gettop(L);
  auto number = [&](const char* key, double v) {
    lua_pushnumber(L, v);
    lua_setfield(L, time, key);
  };
  auto integer = [&](const char* key, uint64_t v) {
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    lua_setfield(L, time, key);
  };
  number("realDeltaTime", clock.mRealDeltaTime);
  number("rdt", clock.mRealDeltaTime);
  number("appTime", clock.mAppTime);
  integer("appFrame", clock.mAppFrame);
  if (lua_getfield(L, time, "timeScale") == LUA_TNUMBER) clock.mTimeScale = lua_tonumber(L, -1);
  lua_pop(L, 1);
  number("timeScale", clock.mTimeScale);
  lua_pushnil(L);
  lua_setfield(L, time, "timeScaleToSet");
  number("deltaTime", clock.mDeltaTime);
  number("dt", clock.mDeltaTime);
  number("time", clock.mTime);
  number("unscaledDeltaTime", clock.mUnscaledDeltaTime);
  number("udt", clock.mUnscaledDeltaTime);
  integer("frame", clock.mFrame);
  number("fixedDeltaTime", clock.mFixedDeltaTime);
  number("fdt", clock.mFixedDeltaTime);
  number("fixedFPS", clock.mFixedFrequency);
  number("fixedTime", clock.mFixedTime);
  integer("fixedFrame", clock.mFixedFrame);
  integer("fixedUpdatesThisFrame", clock.mFixedUpdatesThisFrame);
  number("fps", clock.mRealDeltaTime > 0.0 ? 1.0 / clock.mRealDeltaTime : 0.0);
  return 0;
}

int ReadTimeScale(lua_State* L)
{
  Time& clock = *static_cast<Time*>(lua_touserdata(L, 1));
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushliteral(L, "Time");
  lua_rawget(L, -2);
  const int t = lua_type(L, -1);
  if (t != LUA_TTABLE && t != LUA_TUSERDATA) return 0;
  if (lua_getfield(L, -1, "TimeScale") == LUA_TNUMBER) clock.mTimeScale = lua_tonumber(L, -1);
  return 0;
}

void RunProtected(lua_State* L, lua_CFunction fn, const char* what)
{
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 8)) return;
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, &Time::Get());
  lb::WorldCall call(L);
  if (call.PCall(1, 0, 0) != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    KE_LOG_ERROR("LuaState::{}: {}", what, msg ? msg : "error object is not a string");
  }
  lua_settop(L, top);
}

} // namespace

void LuaState::PushTime()
{
  if (lua_State* L = GetL()) RunProtected(L, &FillTime, "PushTime");
}

void LuaState::SyncTimeScale()
{
  if (lua_State* L = GetL()) RunProtected(L, &ReadTimeScale, "SyncTimeScale");
}

} // namespace ke
