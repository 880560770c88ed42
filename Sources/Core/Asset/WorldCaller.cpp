// Whether the calling code is a world's (WorldCaller.h).
#include "Core/Asset/WorldCaller.h"

#include "Core/ProgramSettings.h"
#include "Core/Script/LuaSandbox.h"

#include <cstdint>

namespace ke {

bool IsWorldCaller(lua_State* L, bool serverSide)
{
  uint64_t left = 0;
  if (!L || !lb::SourceLimits::ListedCallerBudget(L, left)) return false;
  // A client's state holds all its code to the budget, its own server's too.
  return serverSide || ProgramSettings::ScriptsAreAWorlds();
}

} // namespace ke
