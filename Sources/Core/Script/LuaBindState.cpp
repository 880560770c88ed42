// References, protected calls, chunk loading and the state owner of the binding layer.
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaSandboxDetail.h"
#include "Core/Script/LuaWorldCall.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ke::lb {

namespace {

using detail::MainThreadOf;

int Traceback(lua_State* L)
{
  const char* msg = lua_tostring(L, 1);
  if (!msg) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  luaL_traceback(L, L, msg, 1);
  return 1;
}

int TextOnlyLoad(lua_State* L)
{
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

} // namespace

Object::Object(lua_State* L, int idx)
{
  if (!L) return;
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  lua_pushvalue(L, idx);
  mL = MainThreadOf(L);
  if (mL != L) lua_xmove(L, mL, 1);
  mRef = luaL_ref(mL, LUA_REGISTRYINDEX);
}

Object::Object(const Object& o) : mL(o.mL)
{
  if (!mL || o.mRef == LUA_NOREF) {
    mL = o.mRef == LUA_NOREF ? nullptr : mL;
    return;
  }
  lua_rawgeti(mL, LUA_REGISTRYINDEX, o.mRef);
  mRef = luaL_ref(mL, LUA_REGISTRYINDEX);
}

Object& Object::operator=(const Object& o)
{
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept
{
  if (this != &o) {
    Reset();
    mL = o.mL;
    mRef = o.mRef;
    o.mL = nullptr;
    o.mRef = LUA_NOREF;
  }
  return *this;
}

void Object::Reset() noexcept
{
  if (mL && mRef != LUA_NOREF && mRef != LUA_REFNIL) luaL_unref(mL, LUA_REGISTRYINDEX, mRef);
  mL = nullptr;
  mRef = LUA_NOREF;
}

void Object::Push(lua_State* L) const
{
  if (!L) return;
  if (!mL || mRef == LUA_NOREF || mRef == LUA_REFNIL)
    lua_pushnil(L);
  else
    lua_rawgeti(L, LUA_REGISTRYINDEX, mRef);
}

int Object::Type() const
{
  if (!Valid()) return LUA_TNIL;
  const int t = lua_rawgeti(mL, LUA_REGISTRYINDEX, mRef);
  lua_pop(mL, 1);
  return t;
}

lua_Unsigned Table::Length() const
{
  if (!mL) return 0;
  StackGuard g(mL);
  Push(mL);
  return lua_rawlen(mL, -1);
}

Table NewTable(lua_State* L, int narr, int nrec)
{
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, narr, nrec);
  Table t(L, -1);
  lua_pop(L, 1);
  return t;
}

ProtectedResult& ProtectedResult::operator=(ProtectedResult&& o) noexcept
{
  if (this != &o) {
    Pop();
    mL = o.mL;
    mStatus = o.mStatus;
    mIndex = o.mIndex;
    mCount = o.mCount;
    o.mCount = 0;
  }
  return *this;
}

void ProtectedResult::Pop() noexcept
{
  if (!mL || mCount <= 0) return;
  if (mIndex + mCount - 1 == lua_gettop(mL)) {
    lua_settop(mL, mIndex - 1);
  } else {
    for (int i = 0; i < mCount; ++i) lua_remove(mL, mIndex);
  }
  mCount = 0;
}

std::string ProtectedResult::ErrorMessage() const
{
  if (Valid()) return {};
  if (!mL || mCount <= 0) return "unknown error";
  std::size_t n = 0;
  const char* s = luaL_tolstring(mL, mIndex, &n);
  std::string out(s, n);
  lua_pop(mL, 1);
  return out;
}

Object ProtectedResult::Value(int i) const
{
  if (!mL || i < 0 || i >= mCount) return {};
  return Object(mL, mIndex + i);
}

int Pusher<ProtectedResult>::Push(lua_State* L, ProtectedResult&& r)
{
  if (r.State() == L && r.Index() + r.Count() - 1 == lua_gettop(L)) return r.Release();
  const int n = r.Count();
  luaL_checkstack(L, n, kSpace);
  for (int i = 0; i < n; ++i) lua_pushvalue(L, r.Index() + i);
  return n;
}

State::State(lua_CFunction panic)
{
  mL = luaL_newstate();
  if (!mL) throw std::runtime_error("lb::State: cannot create a Lua state (out of memory)");
  if (panic) lua_atpanic(mL, panic);
}

State::~State()
{
  if (mL) lua_close(mL);
}

Table State::Globals() const
{
  lua_pushglobaltable(mL);
  Table t(mL, -1);
  lua_pop(mL, 1);
  return t;
}

Table State::Registry() const
{
  lua_pushvalue(mL, LUA_REGISTRYINDEX);
  Table t(mL, -1);
  lua_pop(mL, 1);
  return t;
}

void OpenLibraries(lua_State* L, std::initializer_list<Lib> libs)
{
  for (Lib lib : libs) {
    const char* name = nullptr;
    lua_CFunction open = nullptr;
    switch (lib) {
    case Lib::Base: name = LUA_GNAME, open = luaopen_base; break;
    case Lib::Coroutine: name = LUA_COLIBNAME, open = luaopen_coroutine; break;
    case Lib::String: name = LUA_STRLIBNAME, open = luaopen_string; break;
    case Lib::Math: name = LUA_MATHLIBNAME, open = luaopen_math; break;
    case Lib::Table: name = LUA_TABLIBNAME, open = luaopen_table; break;
    case Lib::Debug: name = LUA_DBLIBNAME, open = luaopen_debug; break;
    case Lib::Utf8: name = LUA_UTF8LIBNAME, open = luaopen_utf8; break;
    }
    luaL_requiref(L, name, open, 1);
    lua_pop(L, 1);
  }
}

void InstallTextOnlyLoad(lua_State* L)
{
  if (lua_getglobal(L, "load") != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  lua_pushcclosure(L, &TextOnlyLoad, 1);
  lua_setglobal(L, "load");
}

Object TracebackHandler(lua_State* L)
{
  lua_pushcfunction(L, &Traceback);
  Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

int ProtectedFunction::PrepareCall(lua_State* L) const
{
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  mFn.Push(L);
  return lua_gettop(L);
}

ProtectedResult ProtectedFunction::Finish(lua_State* L, int base, int nargs) const
{
  (void)base;
  return PCallTop(L, nargs, mHandler);
}

ProtectedResult ProtectedFunction::CallPushed(lua_State* L, int nargs) const
{
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  mFn.Push(L);
  lua_insert(L, lua_gettop(L) - nargs);
  return PCallTop(L, nargs, mHandler);
}

int LoadText(lua_State* L, std::string_view code, std::string_view chunkName)
{
  // An empty name names the chunk after its code, as Lua shows it ([string "..."]).
  const std::string name(chunkName.empty() ? code.substr(0, code.find('\n')) : chunkName);
  return luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), "t");
}

ProtectedResult RunText(lua_State* L, std::string_view code, std::string_view chunkName, const Object& handler)
{
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  const int status = LoadText(L, code, chunkName);
  if (status != LUA_OK) return ProtectedResult(L, status, lua_gettop(L), 1);
  return PCallTop(L, 0, handler);
}

} // namespace ke::lb
