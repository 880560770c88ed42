/*
 * Turns a run of Lua stack values into one byte block and pushes plain values back from such
 * bytes. WriteArgs gives each argument to Value, which writes leaves itself, offers tables and
 * userdata to the caller's WriteTyped hook and sends what that declines to Table; Table calls
 * Value again for its entries. Bytes gather in a local buffer that reaches the caller's stream
 * only once every argument is written, so a refusal halfway leaves no partial output.
 */
#include "Core/Script/LuaArgCodec.h"

#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

namespace ke {

using namespace luaarg;

LuaArgWriter::LuaArgWriter(std::string errorPrefix, uint32_t maxArgs, int maxDepth, bool saturateCounts)
  : mErrorPrefix(std::move(errorPrefix)), mMaxArgs(maxArgs), mMaxDepth(maxDepth), mSaturateCounts(saturateCounts)
{
}

uint32_t LuaArgWriter::WriteArgs(lua_State* L, int first, XFile& out)
{
  const int top = lua_gettop(L);
  if (first > top) return 0;
  const uint32_t n = static_cast<uint32_t>(top - first + 1);
  if (n > mMaxArgs)
    throw std::runtime_error(mErrorPrefix + ": " + std::to_string(n) + " arguments, more than " +
                             std::to_string(mMaxArgs));
  XFile buffer;
  // 254 arguments still fit the single count byte; 255 is the marker value itself, so from there
  // on the wide form is used.
  if (n < 255) {
    buffer.WriteU8(static_cast<uint8_t>(n));
  } else {
    buffer.WriteU8(0xFF);
    buffer.WriteU32(n);
  }
  try {
    // Tables is made anew for each argument, so a table shared by two arguments is written out in
    // both.
    for (int i = first; i <= top; ++i) {
      Tables tables;
      Value(L, i, buffer, std::string(), tables, 0);
    }
  } catch (...) {
    // A throw inside a table walk leaves keys and values on the stack; this drops them.
    lua_settop(L, top);
    throw;
  }
  out.WriteRaw(buffer.data.data(), buffer.data.size());
  return n;
}

void LuaArgWriter::Value(lua_State* L, int index, XFile& out, const std::string& path, Tables& tables, int depth) const
{
  // Table passes -1, which would name another slot as soon as something is pushed.
  index = lua_absindex(L, index);
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: out.WriteU16(kNil); return;
    case LUA_TBOOLEAN:
      out.WriteU16(kBool);
      out.WriteU8(lua_toboolean(L, index) ? 1 : 0);
      return;
    case LUA_TNUMBER:
      // The number's Lua subtype decides, not its value: 3 goes as int64, 3.0 as a 32-bit float.
      if (lua_isinteger(L, index)) {
        out.WriteU16(kInt64);
        out.Write(static_cast<int64_t>(lua_tointeger(L, index)));
      } else {
        out.WriteU16(kFloat);
        out.Write(static_cast<float>(lua_tonumber(L, index)));
      }
      return;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      out.WriteU16(kString);
      out.WriteString(std::string_view(s, n));
      return;
    }
    case LUA_TTABLE:
    case LUA_TUSERDATA:
      if (!WriteTyped(L, index, Lua::GetTypeFromLuaValue(L, index), out)) Table(L, index, out, path, tables, depth);
      return;
    default: RefuseLuaValue(L, index);
  }
}

void LuaArgWriter::Table(lua_State* L, int index, XFile& out, const std::string& path, Tables& tables, int depth) const
{
  const void* identity = lua_topointer(L, index);
  // Looked up before the depth check, so a reference is accepted at any depth.
  if (auto it = tables.written.find(identity); it != tables.written.end()) {
    out.WriteU16(kTableRef);
    out.WriteString(it->second);
    return;
  }
  if (depth >= mMaxDepth)
    throw std::runtime_error(mErrorPrefix + ": tables nested deeper than " + std::to_string(mMaxDepth) + " levels");
  if (!lua_checkstack(L, 4)) throw std::runtime_error(mErrorPrefix + ": the script stack cannot take the arguments");
  // Recorded before the entries are walked, so a table that contains itself ends in a reference to
  // the path "" instead of recursing. For {a = s, b = s}, visited in that order, s is written at
  // ".a" and b becomes a reference to ".a". Keys 1 and "1" can both give ".1"; then only the first
  // table is recorded.
  if (tables.paths.insert(path).second) tables.written.emplace(identity, path);
  out.WriteU16(kTable);
  // An offset, not a pointer, since the buffer may move while the entries are appended.
  const uint64_t counts = out.data.size();
  out.WriteU16(0);
  out.WriteU16(0);
  uint32_t ints = 0, strings = 0;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string segment;
    if (lua_type(L, -2) == LUA_TNUMBER && lua_isinteger(L, -2)) {
      const lua_Integer k = lua_tointeger(L, -2);
      if (k >= 0 && k <= 255) {
        out.WriteU8(kKeySmall);
        out.WriteU8(static_cast<uint8_t>(k));
      } else {
        out.WriteU8(kKeyInt);
        out.Write(static_cast<int64_t>(k));
      }
      segment = std::to_string(static_cast<long long>(k));
      ++ints;
    } else if (lua_type(L, -2) == LUA_TSTRING) {
      size_t n = 0;
      // Reached only for real string keys: lua_tolstring would convert a number key in place and
      // confuse lua_next.
      const char* s = lua_tolstring(L, -2, &n);
      out.WriteU8(kKeyString);
      out.WriteString(std::string_view(s, n));
      segment = KeySegment(std::string_view(s, n));
      ++strings;
    } else {
      throw std::runtime_error(BadKeyText(L));
    }
    Value(L, -1, out, path + "." + segment, tables, depth + 1);
    // Pops the value and keeps the key, which lua_next needs to go on.
    lua_pop(L, 1);
  }
  out.WriteU8(kKeyEnd);
  // With 65537 entries the field holds 65535 when saturating, otherwise 1.
  const auto field = [&](uint32_t n) { return static_cast<uint16_t>(mSaturateCounts ? std::min<uint32_t>(n, 0xFFFF) : n); };
  out.PatchU16(counts, field(ints));
  out.PatchU16(counts + 2, field(strings));
}

bool PushPlainLuaArg(lua_State* L, uint16_t tag, XFile& in)
{
  switch (tag) {
    case kNil: lua_pushnil(L); return true;
    case 1: { float v; in.Read(v); lua_pushnumber(L, v); return true; }
    case 2: { double v; in.Read(v); lua_pushnumber(L, v); return true; }
    case 3: { int8_t v; in.Read(v); lua_pushinteger(L, v); return true; }
    case 4: { int16_t v; in.Read(v); lua_pushinteger(L, v); return true; }
    case 5: { int32_t v; in.Read(v); lua_pushinteger(L, v); return true; }
    case 6: { int64_t v; in.Read(v); lua_pushinteger(L, static_cast<lua_Integer>(v)); return true; }
    case 7: lua_pushinteger(L, in.ReadU8()); return true;
    case 8: lua_pushinteger(L, in.ReadU16()); return true;
    case 9: lua_pushinteger(L, in.ReadU32()); return true;
    // Values above the int64 maximum wrap to negative integers: 2^64 - 1 arrives as -1.
    case 10: lua_pushinteger(L, static_cast<lua_Integer>(in.ReadU64())); return true;
    case kBool: lua_pushboolean(L, in.ReadU8() != 0); return true;
    case kString: {
      std::string v;
      in.ReadString(v);
      lua_pushlstring(L, v.data(), v.size());
      return true;
    }
    default: return false;
  }
}

} // namespace ke
