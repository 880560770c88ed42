// Client script members that read the client's state: the plexa URL parameters and the
// player LOD priority bubble. The URL parameters are parsed as data only; a text that
// does not parse is reported to the client Lua state like a failed script run.
#include "Client.h"
#include "ClientUrlParams.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Text/StringUtils.h"
#include "game_core/Streaming/kmStreaming.h"

#include <cmath>
#include <stdexcept>

namespace ke::studio {

// Returns one result in either case: the parsed parameters, or nil once the parse error has been
// reported, so a script needs a nil check rather than an error handler.
lb::StackResults Client::PushPlexaURLParameters(lua_State* L)
{
  std::string error;
  if (!lua_checkstack(L, 8)) throw std::runtime_error("not enough space left on Lua stack to push valuees");
  if (PushPlexaUrlParameters(L, mPlexaUrl, error)) return {1};
  if (LuaState* state = LuaState::FromLua(L)) state->ReportAndLog(error);
  else KE_LOG_WARN("Client::GetPlexaURLParameters: the parameters do not parse ({})", error);
  lua_pushnil(L);
  return {1};
}

// Appends "#" and the escaped text that the script function ui.valueToString makes of params. A
// non-table argument, a missing function, a failed call or a non-string result gives the bare base
// address, and the stack is put back to its entry height.
std::string Client::GetPlexaURLWithParameters(lua_State* L, const lb::Object& params)
{
  const std::string base(PlexaUrlBase(mPlexaUrl));
  if (params.Type() != LUA_TTABLE) return base;
  const int top = lua_gettop(L);
  if (!lua_checkstack(L, 4)) return base;
  // The order matters: the field is looked up only once "ui" is known to be a table, since
  // indexing nil would raise a Lua error. One or two values may be on the stack here, hence the
  // reset to top.
  if (lua_getglobal(L, "ui") != LUA_TTABLE || lua_getfield(L, -1, "valueToString") == LUA_TNIL) {
    lua_settop(L, top);
    return base;
  }
  params.Push(L);
  lb::WorldCall call(L);
  if (call.PCall(1, 1, 0) != LUA_OK) {
    // The error text must never become parameters.
    const char* text = lua_tostring(L, -1);
    KE_LOG_WARN("Client::GetPlexaURLWithParameters: ui.valueToString failed ({})", text ? text : "");
    lua_settop(L, top);
    return base;
  }
  // The result is held in this global only while it is read back.
  lua_setglobal(L, "GetPlexaURLFromParameters_Result");
  lua_getglobal(L, "GetPlexaURLFromParameters_Result");
  std::string text;
  const bool isString = lua_type(L, -1) == LUA_TSTRING;
  // The type is tested first because lua_tolstring would also turn a number into text. The bytes
  // are copied with their length while the value is still on the stack, as the pointer is only
  // good that long.
  if (isString) {
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    text.assign(s, len);
  }
  lua_pushnil(L);
  lua_setglobal(L, "GetPlexaURLFromParameters_Result");
  lua_settop(L, top);
  if (!isString) return base;
  // Only the outer pair of braces goes: "{a=1}" becomes "a=1", and "{}" becomes empty text.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  const std::string encoded = str::EscapeValue(text);
  return encoded.empty() ? base : base + "#" + encoded;
}

void AddPlayerLODPriorityBubbleShape(const Vec3f& a, const Vec3f& b, float radius, const Vec3f& velocity, float size)
{
  constexpr float kVoxelsPerUnit = 8192.0f;
  const float values[] = {a.x, a.y, a.z, b.x, b.y, b.z, radius, velocity.x, velocity.y, velocity.z, size};
  for (float v : values)
    if (!std::isfinite(v))
      throw std::runtime_error("Client:AddPlayerLODPriorityBubbleShape: every value must be a finite number");
  // Doubles keep the differences and their squares from overflowing where floats could.
  const double dx = (static_cast<double>(b.x) - a.x) * kVoxelsPerUnit;
  const double dy = (static_cast<double>(b.y) - a.y) * kVoxelsPerUnit;
  const double dz = (static_cast<double>(b.z) - a.z) * kVoxelsPerUnit;
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  // This also guards the divisions by length below.
  if (!(length > 0.0))
    throw std::runtime_error("Client:AddPlayerLODPriorityBubbleShape: the capsule points must differ");
  // Start point, unit direction, length and radius: from (0,0,0) to (0,2,0) with radius 0.5 this
  // gives 0,0,0, 0,1,0, 16384, 4096.
  const float capsule[8] = {a.x * kVoxelsPerUnit,
                            a.y * kVoxelsPerUnit,
                            a.z * kVoxelsPerUnit,
                            static_cast<float>(dx / length),
                            static_cast<float>(dy / length),
                            static_cast<float>(dz / length),
                            static_cast<float>(length),
                            radius * kVoxelsPerUnit};
  // Finite input can still overflow a float once scaled, for example 1e35 times 8192, so the
  // results are checked again before anything is handed on.
  for (float v : capsule)
    if (!std::isfinite(v) || !std::isfinite(size * kVoxelsPerUnit))
      throw std::runtime_error("Client:AddPlayerLODPriorityBubbleShape: every value must be a finite number");
  const float vel[3] = {velocity.x, velocity.y, velocity.z};
  kmstreaming::KmGetStreaming().mPlayerBubble.AddPlayerBubbleShape(capsule, vel, size * kVoxelsPerUnit);
}

} // namespace ke::studio
