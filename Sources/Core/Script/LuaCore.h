// The core block of a side's script API registration and the command line's script
// class. LuaReg_Core runs once per opening of a state, right after OpenLua, inside the
// studio's registration run (between LuaDocClass::LuaDocBegin and LuaDocEnd): the math
// classes, Color, CommandLine, Input, Image, Asset, AssetLink, the server proxies, the
// documentation of the `Time` table and the core enum tables. Texture and Material have
// slots here too, but the studio's registration runs them later in its own order
// (RunLuaCoreSlot).
//
// The classes of subsystems above this library (input, images, assets, server proxies)
// reach it through SetLuaCoreRegistrar: each slot starts as a stub that registers
// nothing, and the owning library installs its LuaReg there before states are opened.
#pragma once

#include <cstdint>

struct lua_State;

namespace ke {

// The enum tables of types 200, 201, 202, 208, 203, 204, 205, 206, 209 and 210.
void RegisterCoreEnumTables(lua_State* L);

// The documentation record of the `Time` table.
void LuaReg_TimeDoc(lua_State* L);

void LuaReg_Core(lua_State* L, bool isClient);

// The registrations LuaReg_Core calls that later subsystems provide.
enum class LuaCoreSlot : uint8_t {
  Input,           // ke::Input::LuaReg (window and input)
  Image,           // ke::LuaReg_Image (images; installed by KETypeInstallImageRegistrars)
  Asset,           // ke::Asset::LuaReg (assets)
  AssetLink,       // ke::AssetLink::LuaReg (assets)
  ServerObject,    // ke::ServerObject::LuaReg (server)
  ServerComponent, // ke::ServerComponent::LuaReg (server)
  Texture,         // ke::render::Texture (render front end; installed by KETypeInstallTextureRegistrars)
  Material,        // ke::render::Material (render front end; installed by KETypeInstallResourceRegistrars)
  Count,
};
using LuaCoreRegistrar = void (*)(lua_State* L, bool isClient);
// Null puts the stub back. Set during start-up, before any state is opened.
void SetLuaCoreRegistrar(LuaCoreSlot slot, LuaCoreRegistrar registrar);
// Runs one slot's registrar (nothing while it is the stub).
void RunLuaCoreSlot(LuaCoreSlot slot, lua_State* L, bool isClient);

// The script API's registration (ke::studio::LuaReg_Studio) and the process's KE object
// live in the shell, above the sides that open Lua states: the shell installs them here
// at start-up, the sides call them through the two calls below.
struct LuaStudioHook
{
  void (*registerApi)(lua_State* L, bool clientSide, bool serverSide) = nullptr;
  // Pushes the process's KE object, nil when there is none.
  void (*pushKE)(lua_State* L) = nullptr;
};
// An empty hook removes it.
void SetLuaStudioHook(const LuaStudioHook& hook) noexcept;
// The whole script API into L; false, registering nothing, without a hook.
bool LuaRegisterStudioApi(lua_State* L, bool clientSide, bool serverSide);
// Pushes the process's KE object (nil without a hook or an object).
void PushLuaStudioKE(lua_State* L);

} // namespace ke
