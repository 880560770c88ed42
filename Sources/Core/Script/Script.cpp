#include "Core/Script/Script.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <fmt/format.h>

namespace ke::Lua {

std::string GetTypeNameFromSolObj(const lb::Object& object)
{
  const char* name = KETypeGetName(GetTypeFromSolObj(object));
  return name ? name : "";
}

std::string GetTypeNameAt(lua_State* L, int index) { return GetTypeNameFromSolObj(lb::Object(L, index)); }

void RaiseTableElementType(lua_State* L, int valueIndex, lua_Integer key, const char* want)
{
  const int type = lua_type(L, valueIndex);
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
  static bool Check(lua_State* L, int i) { return CheckVec3Arg(L, i, nullptr); }
  static TVector3<float> Get(lua_State* L, int i) { return GetVec3Arg(L, i); }
};

struct Vec4Element
{
  static constexpr uint16_t kType = 113;
  static bool Check(lua_State* L, int i) { return lb::ClassPtr<TVector4<float>>(L, i) != nullptr; }
  static TVector4<float> Get(lua_State* L, int i) { return *lb::ClassPtr<TVector4<float>>(L, i); }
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
  for (lua_Integer key = 1;; ++key) {
    if (lua_rawgeti(L, t, key) == LUA_TNIL) return;
    if (!E::Check(L, t + 1)) RaiseTableElementType(L, t + 1, key, KETypeGetName(E::kType));
    out.push_back(E::Get(L, t + 1));
    lua_settop(L, t);
  }
}

} // namespace

void TableToVector(const lb::Table& table, std::vector<TVector3<float>>& out) { ReadArray<Vec3Element>(table, out); }
void TableToVector(const lb::Table& table, std::vector<TVector4<float>>& out) { ReadArray<Vec4Element>(table, out); }

} // namespace ke::Lua
