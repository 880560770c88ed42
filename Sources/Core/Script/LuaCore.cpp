/*
 * Registers the core part of the script API in a Lua state and holds the connection points for
 * code that lives above this library. Start-up code installs registrars by slot and one studio
 * hook; these are process-wide, not per state. LuaReg_Core then runs the math classes, Color and
 * CommandLine directly, some of the slots through RunLuaCoreSlot, and finally the Time
 * documentation and the enum tables. Installing must come before the states are opened, since a
 * registrar set later does not reach a state that has already been registered.
 */
#include "Core/Script/LuaCore.h"

#include "Core/KEType.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Text/CommandLine.h"

#include <lua.hpp>

#include <array>
#include <string>

namespace ke {

namespace {

// An empty slot: its library fills it at start-up (SetLuaCoreRegistrar); a process without
// that library binds nothing there.
void NothingYet(lua_State*, bool) {}

std::array<LuaCoreRegistrar, static_cast<size_t>(LuaCoreSlot::Count)>& Registrars()
{
  // Built on first use, so an install made early in start-up finds the array ready. The braces set
  // each entry to null, which stands for an empty slot.
  static std::array<LuaCoreRegistrar, static_cast<size_t>(LuaCoreSlot::Count)> registrars{};
  return registrars;
}

LuaStudioHook gStudioHook; // installed by the shell at start-up, before any state is opened

} // namespace

void RunLuaCoreSlot(LuaCoreSlot slot, lua_State* L, bool isClient)
{
  // Count is a bound, not a slot; an index at or past it would read beyond the array.
  if (slot >= LuaCoreSlot::Count) return;
  // A null entry is replaced by NothingYet in the call below, so an empty slot is a valid call
  // that binds nothing.
  LuaCoreRegistrar r = Registrars()[static_cast<size_t>(slot)];
  (r ? r : &NothingYet)(L, isClient);
}

void SetLuaStudioHook(const LuaStudioHook& hook) noexcept
{
  // The two pointers are copied, so the caller's struct need not outlive the call.
  gStudioHook = hook;
}

bool LuaRegisterStudioApi(lua_State* L, bool clientSide, bool serverSide)
{
  // Tells the caller that no API was registered. The state is left untouched in that case.
  if (!gStudioHook.registerApi) return false;
  gStudioHook.registerApi(L, clientSide, serverSide);
  return true;
}

void PushLuaStudioKE(lua_State* L)
{
  // The nil branch keeps the stack effect the same with or without a hook: the caller finds one
  // pushed value.
  if (gStudioHook.pushKE)
    gStudioHook.pushKE(L);
  else
    lua_pushnil(L);
}

void SetLuaCoreRegistrar(LuaCoreSlot slot, LuaCoreRegistrar registrar)
{
  // An out-of-range slot is ignored without a message, the same bound that RunLuaCoreSlot applies.
  if (slot < LuaCoreSlot::Count) Registrars()[static_cast<size_t>(slot)] = registrar;
}

void CommandLine::LuaReg(void* state)
{
  // The parameter is untyped, so the caller must pass a lua_State; nothing here can check it.
  lua_State* L = static_cast<lua_State*>(state);
  using V2 = TVector2<float>;
  using V3 = TVector3<float>;
  using V4 = TVector4<float>;
  auto ut = Lua::NewUsertype<CommandLine>(L, "CommandLine", KETYPE_CommandLine);
  // Small lambdas give each binding one exact signature. GetOptionInt goes to the 64-bit getter
  // with a 64-bit default, so a Lua integer is not narrowed on the way.
  ut.Fn("HasOption", +[](const CommandLine& c, const std::string& o) { return c.HasOption(o); })
    .Fn("GetOptionFloat", +[](const CommandLine& c, const std::string& o, float d) { return c.GetOptionFloat(o, d); })
    .Fn("GetOptionInt", +[](const CommandLine& c, const std::string& o, int64_t d) { return c.GetOptionInt64(o, d); })
    .Fn("GetOption",
        +[](const CommandLine& c, const std::string& o, const std::string& d) { return c.GetOption(o, d); })
    .Fn("GetOptionVec2", +[](const CommandLine& c, const std::string& o, const V2& d) { return c.GetOptionVec2(o, d); })
    .Fn("GetOptionVec3", +[](const CommandLine& c, const std::string& o, const V3& d) { return c.GetOptionVec3(o, d); })
    .Fn("GetOptionVec4", +[](const CommandLine& c, const std::string& o, const V4& d) { return c.GetOptionVec4(o, d); })
    .Fn("GetAll", +[](lua_State* S, const CommandLine& c) {
      const auto& options = c.GetOptions();
      // Builds a new table on each call with room for one named field per option, so a script that
      // changes it does not change the command line.
      lb::Table all = lb::NewTable(S, 0, static_cast<int>(options.size()));
      for (const auto& [name, value] : options) all.Set(name, value);
      return all;
    })
    // Bound for print() and the studio's own scripts; the record documents no operators.
    .Meta("__tostring", +[](const CommandLine& c) { return c.ToText(); });

  LuaDocClass doc("CommandLine", true, true, false);
  // The types are written in the short C++ style; CompileDefinition turns "float" into "number"
  // and "int" into "integer" when the lines are read.
  static constexpr ke::LuaDocFnLine kCommandLineFunctions[] = {
    {"HasOption", "option : string", "bool", ""},
    {"GetOptionFloat", "option : string, defaultValue : float", "float", ""},
    {"GetOptionInt", "option : string, defaultValue : int", "int", ""},
    {"GetOption", "option : string, defaultValue : string", "string", ""},
    {"GetOptionVec2", "option : string, defaultValue : Vec2", "Vec2", ""},
    {"GetOptionVec3", "option : string, defaultValue : Vec3", "Vec3", ""},
    {"GetOptionVec4", "option : string, defaultValue : Vec4", "Vec4", ""},
    {"GetAll", "", "any[]", ""},
  };
  doc.AddFunctions(kCommandLineFunctions);
  doc.Register(L);
}

void LuaReg_TimeDoc(lua_State* L)
{
  // Adds a documentation record and binds nothing, so the fields themselves must be provided
  // elsewhere.
  LuaDocClass doc("Time", true, true, false);
  // Spacing around the colons is free: "fps: number" reads the same as "fps : number", because
  // blanks outside brackets are dropped.
  static constexpr ke::LuaDocPropLine kTimeProperties[] = {
    {"time : number : readonly", "Total time since scene start (increased by deltaTime each frame)."},
    {"deltaTime : number : readonly", "Delta time - clamped and scaled by time scale."},
    {"dt : number : readonly", "Alias for deltaTime."},
    {"realDeltaTime : number : readonly", "Real delta time since last update (not scaled nor clamped)."},
    {"rdt : number : readonly", "Alias for realDeltaTime."},
    {"appTime : number : readonly", "Total real time since app start (not scaled nor clamped)."},
    {"appFrame : number : readonly", "App-lifetime frame number (only increases)."},
    {"timeScale : number", "Time scale factor."},
    {"unscaledDeltaTime : number : readonly", "Unscaled delta time - clamped but not scaled."},
    {"udt : number : readonly", "Alias for unscaledDeltaTime."},
    {"frame : number : readonly", "Frame number since scene start."},
    {"fixedDeltaTime : number : readonly", "Fixed step delta time."},
    {"fdt : number : readonly", "Alias for fixedDeltaTime."},
    {"fixedFPS : number : readonly", "Fixed frequency (1 / mFixedDeltaTime)."},
    {"fixedTime : number : readonly", "Total fixed time since scene start."},
    {"fixedFrame : number : readonly", "Fixed frame number since scene start."},
    {"fps: number : readonly", "Frames per second."},
  };
  doc.AddProperties(kTimeProperties);
  doc.Register(L);
}

void RegisterCoreEnumTables(lua_State* L)
{
  // 207 (message levels) stays out of scripts.
  for (uint16_t id : {200, 201, 202, 208, 203, 204, 205, 206, 209, 210}) LuaRegEnum(L, id);
}

void LuaReg_Core(lua_State* L, bool isClient)
{
  // Vec4 has to stay ahead of Color, which names it as its base class.
  LuaReg_Vec2(L);
  LuaReg_Vec3(L);
  LuaReg_Vec4(L);
  LuaReg_Mat3f(L);
  LuaReg_Mat4f(L);
  LuaReg_Quatf(L);
  LuaReg_Random(L);
  LuaReg_Rect(L);
  LuaReg_Range(L);
  LuaReg_Interp(L);
  LuaReg_Color(L);
  CommandLine::LuaReg(L);
  // Slots without an installed registrar bind nothing, so the same sequence works in a process
  // that lacks some of these libraries.
  RunLuaCoreSlot(LuaCoreSlot::Input, L, isClient);
  RunLuaCoreSlot(LuaCoreSlot::Image, L, isClient);
  RunLuaCoreSlot(LuaCoreSlot::Asset, L, isClient);
  RunLuaCoreSlot(LuaCoreSlot::AssetLink, L, isClient);
  RunLuaCoreSlot(LuaCoreSlot::ServerObject, L, isClient);
  RunLuaCoreSlot(LuaCoreSlot::ServerComponent, L, isClient);
  LuaReg_TimeDoc(L);
  RegisterCoreEnumTables(L);
}

} // namespace ke
