/*
 * Publishes the inspection record to Lua. Properties are read straight from the record, while the
 * three lists go out through functions that build a table per call with PushList. The
 * documentation rows are separate from the bindings, so a renamed or added member has to be
 * changed in both places.
 */
#include "Scene/VoxelInspectData.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <span>

namespace ke::scene {

namespace {

using D = VoxelInspectData;

const LuaDocPropLine kProperties[] = {
    {"voxelSize : int : readonly", "Gets the size of a voxel in millimeters."},
    {"header : string : readonly", "Gets the header information of the voxel inspection."},
    {"headerPos : Vec3 : readonly", "Gets the position of the header in voxel coordinates."},
};

const LuaDocFnLine kFunctions[] = {
    {"GetTexts", "", "table", "Gets the list of text descriptions for each inspected voxel."},
    {"GetPositions", "", "table", "Gets the list of voxel positions for each inspected voxel."},
    {"GetColors", "", "table", "Gets the list of colors for each inspected voxel."},
};

// A fresh table of copies at 1..n, so scripts never reach the record through it.
template <typename T>
lb::StackResults PushList(lua_State* S, const std::vector<T>& list)
{
  // Two slots are enough for any length: the table and the one element above it, which lua_rawseti
  // pops again.
  luaL_checkstack(S, 2, "not enough space left on Lua stack");
  // The count only presizes the table; clamping it keeps the narrowing to int from turning
  // negative.
  lua_createtable(S, static_cast<int>(std::min<size_t>(list.size(), INT32_MAX)), 0);
  lua_Integer i = 0;
  for (const T& v : list) {
    lb::Push(S, v);
    // Incrementing first makes the first key 1, so three texts land at 1, 2 and 3, and an empty
    // list returns an empty table, not nil.
    lua_rawseti(S, -2, ++i);
  }
  return lb::StackResults{1};
}

} // namespace

void VoxelInspectData::LuaReg(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<D>(L, "VoxelInspectData", kType);
  ut.Readonly("voxelSize", +[](const D& d) { return d.voxelSize; })
    .Readonly("header", +[](const D& d) { return d.header; })
    .Readonly("headerPos", +[](const D& d) { return d.headerPos; })
    .Fn("GetTexts", +[](const D& d, lua_State* S) { return PushList(S, d.texts); })
    .Fn("GetPositions", +[](const D& d, lua_State* S) { return PushList(S, d.positions); })
    .Fn("GetColors", +[](const D& d, lua_State* S) { return PushList(S, d.colors); });
  LuaDocClass doc("VoxelInspectData", true, true, false);
  doc.AddProperties(std::span<const LuaDocPropLine>(kProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kFunctions));
  doc.Register(L);
}

} // namespace ke::scene
