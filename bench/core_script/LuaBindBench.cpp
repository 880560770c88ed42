// A bound member call, a property read and an overloaded operator through the binding
// layer, side by side with the same operations written by hand on the Lua C API
// (luaL_checkudata, a C __index that compares the key and falls back to a method table,
// an __add that tells its operand shapes apart).
#include "Core/Script/LuaBind.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace lb = ke::lb;

namespace {

struct P2
{
  float x = 0, y = 0;
  float Len2() const { return x * x + y * y; }
};

// The same number goes to the script as its loop count and to SetItemsProcessed, so the reported
// rate is per call rather than per run.
constexpr int kCallsPerRun = 1000;

int HandLen2(lua_State* L)
{
  auto* p = static_cast<P2*>(luaL_checkudata(L, 1, "HandP2"));
  lua_pushnumber(L, p->Len2());
  return 1;
}

// A one-character key x or y is answered from the struct; any other key is looked up raw in the
// method table held as upvalue 1. So v.x on P2(3, 4) gives 3, v:Len2() finds HandLen2, and an
// unknown key gives nil.
int HandIndex(lua_State* L)
{
  auto* p = static_cast<P2*>(luaL_checkudata(L, 1, "HandP2"));
  std::size_t n = 0;
  const char* k = lua_tolstring(L, 2, &n);
  if (k && n == 1 && (k[0] == 'x' || k[0] == 'y')) {
    lua_pushnumber(L, k[0] == 'x' ? p->x : p->y);
    return 1;
  }
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  return 1;
}

// Gives null for a value of another type where luaL_checkudata would raise, which lets HandAdd
// test both operands before choosing a form.
P2* HandP2At(lua_State* L, int i)
{
  return static_cast<P2*>(luaL_testudata(L, i, "HandP2"));
}

int PushHandP2(lua_State* L, P2 v)
{
  *static_cast<P2*>(lua_newuserdatauv(L, sizeof(P2), 0)) = v;
  luaL_setmetatable(L, "HandP2");
  return 1;
}

// P2 + P2, P2 + number, number + P2.
int HandAdd(lua_State* L)
{
  P2* a = HandP2At(L, 1);
  P2* b = HandP2At(L, 2);
  if (a && b) return PushHandP2(L, {a->x + b->x, a->y + b->y});
  // lua_type is strict: a numeric string such as '1' is not taken as a number here and ends in the
  // error below.
  if (a && lua_type(L, 2) == LUA_TNUMBER) {
    const auto n = static_cast<float>(lua_tonumber(L, 2));
    return PushHandP2(L, {a->x + n, a->y + n});
  }
  if (b && lua_type(L, 1) == LUA_TNUMBER) {
    const auto n = static_cast<float>(lua_tonumber(L, 1));
    return PushHandP2(L, {n + b->x, n + b->y});
  }
  return luaL_error(L, "no matching form");
}

int HandNew(lua_State* L)
{
  auto* p = static_cast<P2*>(lua_newuserdatauv(L, sizeof(P2), 0));
  p->x = static_cast<float>(luaL_checknumber(L, 1));
  p->y = static_cast<float>(luaL_checknumber(L, 2));
  luaL_setmetatable(L, "HandP2");
  return 1;
}

struct Fixture
{
  lb::State S;
  Fixture()
  {
    lua_State* L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base});
    lb::Usertype<P2> ut(L, "P2");
    ut.Constructors(lb::Overload(+[](float a, float b) { return P2{a, b}; }))
      .Prop("x", &P2::x)
      .Prop("y", &P2::y)
      .Fn("Len2", &P2::Len2)
      .Meta("__add", lb::Overload(+[](const P2& a, const P2& b) { return P2{a.x + b.x, a.y + b.y}; },
                                  +[](const P2& a, float n) { return P2{a.x + n, a.y + n}; },
                                  +[](float n, const P2& b) { return P2{n + b.x, n + b.y}; }));

    luaL_newmetatable(L, "HandP2");
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &HandLen2);
    lua_setfield(L, -2, "Len2");
    // The method table is on top here and the closure takes it as its upvalue, so it is popped and
    // the next lua_setfield at -2 reaches the metatable again.
    lua_pushcclosure(L, &HandIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &HandAdd);
    lua_setfield(L, -2, "__add");
    lua_pop(L, 1);
    lua_register(L, "HandP2", &HandNew);

    // Both variants share these local loops, so only the object passed in differs. With (3, 4),
    // calls returns 25 * 1000 = 25000, reads 3000, and adds 4000, since 1 + 3 = 4. In adds the
    // left operand is a plain number, so Lua takes __add from the right one and HandAdd reaches
    // its last branch. The object is made once per run, within the timed call.
    const char* code = R"(
      local N = ...
      local function calls(v) local s = 0 for i = 1, N do s = s + v:Len2() end return s end
      local function reads(v) local s = 0 for i = 1, N do s = s + v.x end return s end
      -- The last form of the set: the resolution tries all three.
      local function adds(v) local s = 0 for i = 1, N do s = s + (1 + v).x end return s end
      bound_call = function() return calls(P2(3, 4)) end
      bound_read = function() return reads(P2(3, 4)) end
      hand_call = function() return calls(HandP2(3, 4)) end
      hand_read = function() return reads(HandP2(3, 4)) end
      bound_add = function() return adds(P2(3, 4)) end
      hand_add = function() return adds(HandP2(3, 4)) end
    )";
    luaL_loadstring(L, code);
    lua_pushinteger(L, kCallsPerRun);
    lua_call(L, 1, 0);
  }
};

void Run(benchmark::State& state, const char* fn)
{
  Fixture f;
  lua_State* L = f.S.L();
  lua_getglobal(L, fn);
  const int idx = lua_gettop(L);
  for (auto _ : state) {
    // lua_call consumes the function it runs, so a copy is called and the original stays at idx
    // for the next iteration; the pop below keeps the stack level.
    lua_pushvalue(L, idx);
    lua_call(L, 0, 1);
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void BM_MemberCall_Bound(benchmark::State& s) { Run(s, "bound_call"); }
void BM_MemberCall_HandWritten(benchmark::State& s) { Run(s, "hand_call"); }
void BM_PropertyRead_Bound(benchmark::State& s) { Run(s, "bound_read"); }
void BM_PropertyRead_HandWritten(benchmark::State& s) { Run(s, "hand_read"); }
void BM_OverloadedOperator_Bound(benchmark::State& s) { Run(s, "bound_add"); }
void BM_OverloadedOperator_HandWritten(benchmark::State& s) { Run(s, "hand_add"); }

} // namespace

BENCHMARK(BM_MemberCall_Bound);
BENCHMARK(BM_MemberCall_HandWritten);
BENCHMARK(BM_PropertyRead_Bound);
BENCHMARK(BM_PropertyRead_HandWritten);
BENCHMARK(BM_OverloadedOperator_Bound);
BENCHMARK(BM_OverloadedOperator_HandWritten);
