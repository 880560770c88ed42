// The Scene script class's diagnostic members (SceneDiagnostics.cpp).
#pragma once

#include "Core/Script/LuaBind.h"

namespace ke::scene {

// Gives the Scene script class its diagnostic queries, which return their results as Lua tables,
// and one call that resets the log counters' differences. Scene is passed only by reference, so a
// forward declaration is enough here.
class Scene;

lb::Table GetPointLightsTable(Scene& scene, lua_State* L);
lb::Table GetParticleStatsTable(Scene& scene, lua_State* L);
lb::Table GetParticleSystemsTable(Scene& scene, lua_State* L);
lb::Table GetMissingAssetRefsTable(Scene& scene, lua_State* L);
lb::Table GetSimpleStatsTable(Scene& scene, lua_State* L);
lb::Table GetVDRStatsTable(Scene& scene, lua_State* L);
lb::Table GetScriptsProfilingTable(Scene& scene, lua_State* L);
lb::Table GetLogCountersTable(Scene& scene, lua_State* L);
void ResetLogCountersDif(Scene& scene);

} // namespace ke::scene
