// Whether the code calling a binding is a world's (lb::IsWorldCode, LuaWorldCall.h, the one
// decision every bound on a world's calls asks): on a client joined to a world over the
// network every script is the world's; on a server, the scripts its clients uploaded. The
// studio's own states (its server's own scripts, and its client whose server runs in the
// process) and a standalone server's own plexa are the user's. What a world's call writes
// stays in the world's folder and its quota, or is refused.
#pragma once

struct lua_State;

namespace ke {

bool IsWorldCaller(lua_State* L);

} // namespace ke
