// Whether the code calling a binding is a world's: code from outside the process, as the
// state's budget of such code counts it (the same budget bounds the world's log lines and
// crash reports, and is armed on every state that runs such code). On a client joined to a
// world over the network every script is the world's; on a server, the scripts its clients
// uploaded. The studio's own states (its server's own scripts, and its client whose server
// runs in the process) are the user's. What a world's call writes stays in the world's
// folder and its quota, or is refused.
#pragma once

struct lua_State;

namespace ke {

bool IsWorldCaller(lua_State* L, bool serverSide);

} // namespace ke
