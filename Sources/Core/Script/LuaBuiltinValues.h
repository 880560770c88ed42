// Script values of the built-in types: the Lua slots (ToLua, FromLua, FromLuaInto) of
// every built-in record that has a script form, filled into the records of the one
// start-up registration (never a second registration). Numbers and texts become plain
// script values, value types objects of their class holding a copy, shared resources
// objects sharing the resource, and the three Lua markers empty objects of their class.
// The four lists (BufAssetLink, Vector_Vec4f, Vector_Vec4i, Vector_uint32) have none.
//
// A slot is filled only while the record still holds the native type it is made for:
// when a later subsystem replaces a stub class, its own registration fills its slots.
//
// Called by KETypeFillLuaHandlers (LuaState::OpenLua), so the slots exist before a
// script value can reach a variant. Depends on the registry, the math values and the
// binding layer.
#pragma once

#include <cstdint>

namespace ke::Lua {

// The engine-side values of the marker types as script objects: their classes carry no
// data. LuaTable and LuaTableRef objects carry their engine type in their class tag; a
// LuaNil object stands for nil only on the engine side (scripts get nil back as nil).
struct LuaNilMarker
{};
struct LuaTableMarker
{};
struct LuaTableRefMarker
{};

} // namespace ke::Lua

// Fills the Lua slots of every registered built-in type whose record is still empty
// there. Idempotent.
void KETypeFillBuiltinLuaHandlers();
