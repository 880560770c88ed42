// ke::studio::KE: the engine's own script class (engine type 803). Its single object is
// the global `KE` of every Lua state of both sides: which side a script runs on, the
// statistics registry and the log, the collector mode of the calling state, types,
// enums and documentation, memory, voxel reloads, and the display the window is on.
// It holds no data: every member reads process-wide services (the context, the
// statistics registry, the type registry, the published video state). Registered by
// LuaReg_Studio (LuaReg.h) on every state; scripts cannot construct one.
#pragma once

#include <array>
#include <cstdint>

struct lua_State;

namespace ke::studio {

class KE
{
public:
  // Creates the class "KE" on the state with its members and documentation. serverSide
  // is kept by the members that answer by side (OnServer, OnClient, clientID, GetScript,
  // GetFolders). Throws std::runtime_error when "KE" is already a global of the state.
  static void LuaReg(lua_State* L, bool serverSide);

  // Pushes the process's KE object (the context's), nil when there is none.
  static void PushProcessObject(lua_State* L);


  // Member bodies the benchmarks and tests call directly.
  static void LuaKEVV_InvalidateData();
  static void LuaReloadGeometry();
};

// The published display facts outside the script API (the client's UI layout).
float GetPublishedDisplayScale();
std::array<int32_t, 4> GetPublishedSafeArea(); // left, top, right, bottom

// The shell's platform requests under the names the script table uses (kind 1 and 2).
bool RequestVideoMode(uint32_t mode, uint32_t width, uint32_t height, float refreshRate);
bool RequestVSyncMode(uint32_t mode);

} // namespace ke::studio
