// ke::studio::LuaReg_Studio: the whole script API of a side's freshly opened Lua state,
// in one fixed order of registrars, then the published engine enums, inside one
// documentation run whose end checks every documented class. Both sides call it once
// per state they open (through ke::LuaRegisterStudioApi, the hook the shell installs).
//
// The order is one table of registrars. Those of subsystems not built yet are empty
// slots that bind and document nothing; their subsystem fills its slot at start-up
// with SetStudioLuaRegistrar. A registrar gets the flag of its row ("-": always false
// and ignored), documents its classes always and binds them only when the flag is set.
#pragma once

#include <cstdint>

struct lua_State;

namespace ke::studio {

// The fillable rows of the order (the others are this library's own).
enum class StudioLuaSlot : uint8_t {
  AudioSource, // row 25: ke::audio::LuaReg_AudioSource (client flag)
  Audio,       // row 26: ke::audio::LuaReg_Audio (client flag)
  UI,          // row 27 after AnyVar: the `UI` table of ke::ui::UI::LuaReg (client flag)
  Server,      // row 31: ke::studio::Server::LuaReg (server flag)
  Client,      // row 32: ke::studio::Client::LuaReg (client flag)
  Count,
};
using StudioLuaRegistrar = void (*)(lua_State* L, bool flag);
// Null empties the slot again. Set during start-up, before any state is opened.
void SetStudioLuaRegistrar(StudioLuaSlot slot, StudioLuaRegistrar registrar);

// Registers the script API on L. clientSide / serverSide: (true, false) for the client's
// state, (false, true) for the server's. Exceptions of a registrar pass through (a class
// bound twice, a type that is not registered, a documentation error at the end).
void LuaReg_Studio(lua_State* L, bool clientSide, bool serverSide);

// The engine enums LuaReg_Studio publishes, in their order.
inline constexpr uint16_t kStudioLuaEnums[] = {1000, 1001, 1002, 331,  905,  1100, 1101, 1102,
                                               1103, 1104, 1105, 1015, 1018, 1019, 1023};

// Installs LuaReg_Studio and the process's KE object behind ke::SetLuaStudioHook.
void InstallStudioLuaHook();

} // namespace ke::studio
