// The state owner, protected calls and chunk loading of the Lua binding layer (see
// LuaBind.h).
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ke::lb {

// Owns one lua_State (luaL_newstate, closed in the destructor).
class State
{
public:
  explicit State(lua_CFunction panic = nullptr);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  lua_State* L() const noexcept { return mL; }
  operator lua_State*() const noexcept { return mL; }
  Table Globals() const;
  Table Registry() const;

private:
  lua_State* mL = nullptr;
};

enum class Lib { Base, Coroutine, String, Math, Table, Debug, Utf8 };
// Opens the libraries in the given order, each also set as the global of its name.
void OpenLibraries(lua_State* L, std::initializer_list<Lib> libs);
// Replaces the global `load` by one that always loads text: binary chunks are not
// verified by Lua, and scripts come from servers, downloads and remote tools.
void InstallTextOnlyLoad(lua_State* L);

// The message handler that appends a traceback to the error text.
Object TracebackHandler(lua_State* L);

// A function and an optional message handler; calls are protected and leave their
// results on the stack inside the returned ProtectedResult.
class ProtectedFunction
{
public:
  ProtectedFunction() noexcept = default;
  explicit ProtectedFunction(Object fn, Object handler = {}) noexcept
    : mFn(std::move(fn)), mHandler(std::move(handler))
  {}

  bool Valid() const noexcept { return mFn.Valid(); }
  const Object& Target() const noexcept { return mFn; }
  const Object& Handler() const noexcept { return mHandler; }
  void SetHandler(Object h) noexcept { mHandler = std::move(h); }
  // Releases both references.
  void Reset() noexcept
  {
    mFn.Reset();
    mHandler.Reset();
  }

  template <typename... A>
  ProtectedResult operator()(A&&... args) const
  {
    lua_State* L = mFn.State();
    if (!L) return ProtectedResult(nullptr, LUA_ERRRUN, 0, 0);
    const int base = PrepareCall(L);
    luaL_checkstack(L, static_cast<int>(sizeof...(A)) + 1, "not enough space left on Lua stack to push valuees");
    int n = 0;
    try {
      n = (0 + ... + lb::Push(L, std::forward<A>(args)));
    } catch (...) {
      lua_settop(L, base - 1);
      throw;
    }
    return Finish(L, base, n);
  }

  // Calls with the values already pushed above the function: `nargs` of them.
  ProtectedResult CallPushed(lua_State* L, int nargs) const;

private:
  int PrepareCall(lua_State* L) const;                       // pushes handler (if any) and function
  ProtectedResult Finish(lua_State* L, int base, int nargs) const; // pcall, removes the handler

  Object mFn;
  Object mHandler;
};

// Loads one chunk as text. On success the function is on top of the stack and
// LUA_OK is returned; otherwise the error message is on top. An empty chunk name names
// the chunk after its code.
int LoadText(lua_State* L, std::string_view code, std::string_view chunkName);

// Loads and runs a chunk as text under the handler (may be empty); a load failure
// gives an error result holding the compiler's message.
ProtectedResult RunText(lua_State* L, std::string_view code, std::string_view chunkName, const Object& handler);

// Work a bound function does in C on its caller's behalf (objects of a tree walked, ...),
// in instructions' worth: a function adds to it while it runs, and the binding charges
// the sum to the budgets armed on the state (RunLimits, SourceLimits, in LuaSandbox.h) once
// it returns, so one cheap-looking call that walks a large structure pays for what it walks.
void AddNativeWork(uint64_t instructions) noexcept;
// The work added on this thread since the last take.
uint64_t TakeNativeWork() noexcept;
// Charges the budgets armed on L's state; a spent budget raises at the next instruction.
void ChargeNativeWork(lua_State* L, uint64_t instructions);
// From a C function whose work spent a budget armed on L's state: raises that budget's
// text, naming the calling script.
[[noreturn]] void RaiseSpentBudget(lua_State* L);

} // namespace ke::lb
