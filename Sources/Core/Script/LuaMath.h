// Script classes of the math value types: Vec2/Vec2i, Vec3/Vec3i, Vec4/Vec4i, Mat3,
// Mat4, Quat, Rect/Recti, Range/Rangei, Interp and the colour class Color, each a
// userdata holding its value inline, with the class entries "__name", "ketype" and
// "ketypestr" and one documentation record per class; and the "Random" table
// (its engine: LuaRandom.h).
//
// Who calls it: the core registration of a side's Lua state, once per state, after
// the standard libraries are open and before any script runs, in this order:
//   LuaReg_Vec2, LuaReg_Vec3, LuaReg_Vec4, LuaReg_Mat3f, LuaReg_Mat4f, LuaReg_Quatf,
//   LuaReg_Random, ke::LuaReg_Rect, ke::LuaReg_Range, ke::LuaReg_Interp.
// Color (ke::LuaReg_Color) is registered by the same core registration; it is a Vec4
// to every binding, so it may come before or after LuaReg_Vec4.
// Each function throws std::runtime_error when a class's engine type is not registered
// or its name is already a global of the state; the classes made before stay.
//
// Depends on the binding layer (LuaBind.h), the documentation registry (LuaDoc.h), the
// type registry's check and the math values of Core/Math.
#pragma once

struct lua_State;

void LuaReg_Vec2(lua_State* L);
void LuaReg_Vec3(lua_State* L);
void LuaReg_Vec4(lua_State* L);
void LuaReg_Mat3f(lua_State* L);
void LuaReg_Mat4f(lua_State* L);
void LuaReg_Quatf(lua_State* L);
// The plain global table "Random" (no class entries, no engine type).
void LuaReg_Random(lua_State* L);

namespace ke {

void LuaReg_Rect(lua_State* L);
void LuaReg_Range(lua_State* L);
// The class "Interp" over ke::Interp (KEType 156).
void LuaReg_Interp(lua_State* L);
// The class "Color" over ke::Colorf (KEType 101), derived from Vec4.
void LuaReg_Color(lua_State* L);

} // namespace ke
