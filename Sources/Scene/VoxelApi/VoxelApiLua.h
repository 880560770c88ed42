// ke::scene::LuaReg_VoxelApi: the script classes of the voxel queries ("Filter", "Hit",
// "VVCollision", "Overlap", "PhysSimEvent"), with their documentation, on one Lua state.
#pragma once

struct lua_State;

namespace ke::scene {

void LuaReg_VoxelApi(lua_State* L);

} // namespace ke::scene
