// Whether the calling code is a world's (WorldCaller.h).
#include "Core/Asset/WorldCaller.h"

#include "Core/Script/LuaWorldCall.h"

namespace ke {

bool IsWorldCaller(lua_State* L) { return lb::IsWorldCode(L); }

} // namespace ke
