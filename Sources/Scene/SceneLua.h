// ke::scene::LuaReg_Scene: the scene's script classes on one Lua state, in their fixed
// order ("Config", "Object", "Component", "Camera", "Script", the variable classes, the
// component and voxel classes, "Scene", then "ServerSceneSettings" and "ServerScene"),
// each with its documentation record. The two server classes are bound only on a
// server's state (serverSide). Call inside a documentation run (LuaDocBegin /
// LuaDocEnd). The sides set the globals "Scene" and "Config" afterwards.
#pragma once

struct lua_State;

namespace ke::scene {

void LuaReg_Scene(lua_State* L, bool serverSide);
// The shape classes "Shape", "Box", "Sphere", "Capsule", "Cylinder", "Polygon", "Polyhedron".
void LuaReg_Shapes(lua_State* L);

} // namespace ke::scene
