// The core block of a side's script API registration and the command line's script
// class. LuaReg_Core runs once per opening of a state, right after OpenLua, inside the
// studio's registration run (between LuaDocClass::LuaDocBegin and LuaDocEnd): the math
// classes, Color, CommandLine, Input, Image, Asset, AssetLink, the server proxies, Texture, Material, the
// documentation of the `Time` table and the core enum tables.
//
// The classes of subsystems above this library (input, images, assets, server proxies)
// reach it through SetLuaCoreRegistrar: each slot starts as a stub that registers
// nothing, and the owning library installs its LuaReg there before states are opened.
#pragma once

#include <cstdint>

struct lua_State;

namespace ke {

// Registers the script class "CommandLine" (KEType 121) over ke::CommandLine: method
// calls on the application's own store, no script constructor. Throws
// std::runtime_error when the type is not registered or "CommandLine" is already a
// global of the state.
void LuaReg_CommandLine(lua_State* L);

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

} // namespace ke
