/*
 * Reads the array part of a Lua table into a vector of engine vectors. One template walks the
 * keys, and an element struct per target type decides which script values convert; the two
 * TableToVector overloads only choose that struct. A refused element goes to
 * RaiseTableElementType, which logs the type names and throws.
 */
#include "Core/Script/Script.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <fmt/format.h>

namespace ke::Lua {

std::string GetTypeNameFromSolObj(const lb::Object& object)
{
  // KETypeGetName may give null, from which a std::string must not be built.
  const char* name = KETypeGetName(GetTypeFromSolObj(object));
  return name ? name : "";
}

std::string GetTypeNameAt(lua_State* L, int index) { return GetTypeNameFromSolObj(lb::Object(L, index)); }

void RaiseTableElementType(lua_State* L, int valueIndex, lua_Integer key, const char* want)
{
  const int type = lua_type(L, valueIndex);
  // want is null when the caller has no engine type name to give, as in TableToVectorAny.
  if (want)
    ::ke::Log("Core/Script/Script", 188, "ke::Lua::TableToVector", static_cast<uint32_t>(CoreMessageLevel::Error),
              "Unexpected type in table: {}. Table elements supposed to be only of type: {}",
              GetTypeNameAt(L, valueIndex), want);
  else
    KE_LOG_ERROR("Unexpected type in table: {}", GetTypeNameAt(L, valueIndex));
  throw std::runtime_error(fmt::format("value of invalid type in table at key : {} (lua_type : {})", key, type));
}

namespace {

struct Vec3Element
{
  static constexpr uint16_t kType = 109;
  // A Vec3 itself first: the common case costs one class test.
  static bool TryGet(lua_State* L, int i, TVector3<float>& out)
  {
    if (const auto* v = lb::ClassPtr<TVector3<float>>(L, i)) {
      out = *v;
      return true;
    }
    if (!CheckVec3Arg(L, i, nullptr)) return false;
    out = GetVec3Arg(L, i);
    return true;
  }
};

struct Vec4Element
{
  static constexpr uint16_t kType = 113;
  static bool TryGet(lua_State* L, int i, TVector4<float>& out)
  {
    const auto* v = lb::ClassPtr<TVector4<float>>(L, i);
    if (v) out = *v;
    return v != nullptr;
  }
};

template <typename E, typename T>
void ReadArray(const lb::Table& table, std::vector<T>& out)
{
  out.clear();
  lua_State* L = table.State();
  if (!L) return;
  lb::StackGuard guard(L);
  table.Push(L);
  const int t = lua_gettop(L);
  if (!lua_istable(L, t)) return;
  T value;
  for (lua_Integer key = 1;; ++key) {
    // The read is raw, so an __index metamethod neither runs nor supplies elements. With Vec3
    // values a, b and d, { a, b, nil, d } gives two elements.
    if (lua_rawgeti(L, t, key) == LUA_TNIL) return;
    // The element is at t + 1 because every round pops it before the next begins.
    if (!E::TryGet(L, t + 1, value)) RaiseTableElementType(L, t + 1, key, KETypeGetName(E::kType));
    out.push_back(value);
    lua_pop(L, 1);
  }
}

} // namespace

void TableToVector(const lb::Table& table, std::vector<TVector3<float>>& out) { ReadArray<Vec3Element>(table, out); }
void TableToVector(const lb::Table& table, std::vector<TVector4<float>>& out) { ReadArray<Vec4Element>(table, out); }

} // namespace ke::Lua
