// Start-up hook of the input script classes: puts ke::Input::LuaReg into the `Input`
// slot of the core script registration, so every Lua state opened afterwards gets the
// `Input` class (client), its documentation and the `Gamepad` class (both sides).
#pragma once

namespace ke {

void InstallInputScriptClasses();

} // namespace ke
