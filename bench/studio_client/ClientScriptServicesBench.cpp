// The client's script service tables against their peers, both in this binary:
// - the plexa URL parameter reader on 1, 4 and 10 KB constructor texts versus Lua's own
//   text-mode load of "return {" .. text .. "}" and its call; both must give equal
//   tables. The whole GetPlexaURLParameters path (percent-decoding included) is timed
//   on the encoded text as a third case;
// - GetRenderProfile's table on a busy snapshot (100 buffers, 40 textures, 24 passes)
//   versus replaying the same table's shape with the raw Lua C API (a recipe taken from
//   the profile once: every table with its sizes, key and value); both must give equal
//   tables.
#include "ClientStatsLua.h"
#include "ClientUrlParams.h"

#include "Core/Text/StringUtils.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace ke;
using namespace ke::studio;

// Ends the process on a mismatch in every build type, unlike assert, so no timing is reported for
// readers that disagree.
void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Declared ahead because SameTable and SameValue call each other to descend into nested tables.
bool SameValue(lua_State* L, int a, int b);

// Both indexes must be absolute, since the pushes below would shift relative ones. The walk runs
// in both directions: with a = {x = 1} and b = {x = 1, y = 2} the first pass finds nothing wrong,
// and only the second meets y, which reads as nil in a.
bool SameTable(lua_State* L, int a, int b)
{
  for (int pass = 0; pass < 2; ++pass) {
    const int from = pass == 0 ? a : b, to = pass == 0 ? b : a;
    lua_pushnil(L);
    while (lua_next(L, from) != 0) {
      // lua_next left the key under its value. The key is copied because lua_rawget replaces the
      // copy with the other table's value, so the two values to compare end up side by side on
      // top.
      lua_pushvalue(L, -2);
      lua_rawget(L, to);
      const int top = lua_gettop(L);
      const bool same = SameValue(L, top - 1, top);
      // Drops both values but keeps the key, which the next lua_next call needs.
      lua_pop(L, 2);
      if (!same) {
        // Leaving early, the key has to go too, so that the stack is as the caller left it.
        lua_pop(L, 1);
        return false;
      }
    }
  }
  return true;
}

bool SameValue(lua_State* L, int a, int b)
{
  if (lua_type(L, a) != lua_type(L, b)) return false;
  if (lua_type(L, a) == LUA_TTABLE) return SameTable(L, a, b);
  // lua_rawequal takes 1 and 1.0 as equal, so the integer and float subtypes are compared first.
  if (lua_type(L, a) == LUA_TNUMBER && lua_isinteger(L, a) != lua_isinteger(L, b)) return false;
  return lua_rawequal(L, a, b) != 0;
}

// A constructor body of about `bytes` bytes: named numbers and strings, positional
// values and nested records, as a world link's parameters look.
std::string MakeBody(size_t bytes)
{
  std::string text;
  // The size is tested before each whole record, so the text runs past `bytes` by less than one
  // record and never stops inside one. For i = 2 the record is: spawn2 = {x = 6.5, y = -2, tag =
  // 'point 2', on = true}, 'name 2', 2000, and the trailing comma is legal in a Lua constructor.
  for (int i = 0; text.size() < bytes; ++i) {
    text += "spawn" + std::to_string(i) + " = {x = " + std::to_string(i * 3) + ".5, y = -" + std::to_string(i) +
            ", tag = 'point " + std::to_string(i) + "', on = true}, ";
    text += "'name " + std::to_string(i) + "', " + std::to_string(i * 1000) + ", ";
  }
  return text;
}

struct State {
  State() : L(luaL_newstate()) { luaL_openlibs(L); }
  ~State() { lua_close(L); }
  lua_State* L;
};

// Leaves the constructor's table on top of the stack: the load pushes a function and the call
// replaces it with its single result.
void PushByLua(lua_State* L, const std::string& body)
{
  // The newline keeps a body that ends in a line comment from swallowing the closing brace.
  const std::string chunk = "return {" + body + "\n}";
  Check(luaL_loadbufferx(L, chunk.data(), chunk.size(), "=params", "t") == LUA_OK, "Lua loads the text");
  Check(lua_pcall(L, 0, 1, 0) == LUA_OK, "Lua runs the constructor");
}

void BM_UrlParams_Reader(benchmark::State& st)
{
  State s;
  const std::string body = MakeBody(static_cast<size_t>(st.range(0)));
  std::string error;
  Check(PushUrlParamsTable(s.L, body, error), "the reader accepts the text");
  PushByLua(s.L, body);
  // Indexes 1 and 2 hold the two results because the state started with an empty stack.
  Check(SameTable(s.L, 1, 2), "both readers give the same table");
  lua_settop(s.L, 0);
  for (auto _ : st) {
    PushUrlParamsTable(s.L, body, error);
    // Clearing the stack each time keeps it from growing and lets the collector free the table.
    lua_settop(s.L, 0);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_UrlParams_Reader)->Arg(1 << 10)->Arg(4 << 10)->Arg(10 << 10);

void BM_UrlParams_LuaLoad(benchmark::State& st)
{
  State s;
  const std::string body = MakeBody(static_cast<size_t>(st.range(0)));
  // Joining the chunk text, compiling it and running it all fall inside the timed part.
  for (auto _ : st) {
    PushByLua(s.L, body);
    lua_settop(s.L, 0);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BM_UrlParams_LuaLoad)->Arg(1 << 10)->Arg(4 << 10)->Arg(10 << 10);

void BM_UrlParams_WholeUrl(benchmark::State& st)
{
  State s;
  // Encoding happens once, before the loop; only decoding and parsing are timed.
  const std::string url = "https://p/w#" + str::EscapeValue(MakeBody(static_cast<size_t>(st.range(0))));
  std::string error;
  for (auto _ : st) {
    Check(PushPlexaUrlParameters(s.L, url, error), "the encoded URL parses");
    lua_settop(s.L, 0);
  }
}
BENCHMARK(BM_UrlParams_WholeUrl)->Arg(1 << 10)->Arg(4 << 10)->Arg(10 << 10);

render::RenderStatsSnapshot BusySnapshot()
{
  render::RenderStatsSnapshot s;
  s.backendType = render::BackendType::GL;
  s.active = true;
  s.frameNumber = 1234;
  s.drawCalls = 900;
  s.cpuReplay = 3.5;
  s.ownerExecution = 4.0;
  for (uint32_t i = 0; i < render::kStatsRenderStages; ++i) s.stageCpuTimings[i] = 0.1 * i;
  // Runs one index further than the CPU loop, up to and including kStatsRenderStages.
  for (uint32_t i = 0; i <= render::kStatsRenderStages; ++i) s.stageGpuTimings[i] = 0.05 * i;
  s.gpuTimedFrames = 1;
  for (int i = 0; i < 24; ++i) s.passes.push_back({"pass " + std::to_string(i), uint32_t(i % 23), uint64_t(i), 3, 4, 1920, 1080});
  s.explicitPasses.resize(8);
  for (int i = 0; i < 100; ++i)
    s.bufferWritesByResource["buffer " + std::to_string(i)] = {uint32_t(1 + i % 3), uint64_t(1000 + i * 7), 1, 0};
  for (int i = 0; i < 40; ++i)
    s.textureWritesByResource["texture " + std::to_string(i)] = {1, uint64_t(4096 + i), 3, 0};
  return s;
}

// The peer: the profile's shape as a list of operations, replayed with the C API.
struct Op {
  enum Kind { NewTable, SetField, SetIndex } kind;
  // The two sizes matter only to NewTable, the key only to SetField and the index only to
  // SetIndex.
  int narr = 0, nrec = 0;
  std::string key;
  lua_Integer index = 0;
  std::variant<std::monostate, bool, lua_Integer, double, std::string> value; // monostate: the table below
};

// Appends the table at absolute index t in the order Replay needs: its NewTable, then each value
// followed by the operation that stores it. {a = {5}} becomes NewTable(0, 1), NewTable(1, 0),
// SetIndex 1 = 5, SetField a with no value.
void Record(lua_State* L, int t, std::vector<Op>& ops)
{
  int narr = static_cast<int>(lua_rawlen(L, t)), nrec = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    // Tests the type instead of converting: lua_tostring would turn a number key into a string in
    // place and confuse lua_next.
    nrec += lua_type(L, -2) == LUA_TSTRING;
    lua_pop(L, 1);
  }
  ops.push_back({Op::NewTable, narr, nrec, {}, 0, {}});
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    Op op{lua_type(L, -2) == LUA_TSTRING ? Op::SetField : Op::SetIndex, 0, 0, {}, 0, {}};
    if (op.kind == Op::SetField) op.key = lua_tostring(L, -2);
    else op.index = lua_tointeger(L, -2);
    switch (lua_type(L, -1)) {
    // The nested table's operations go in before op itself, whose value stays monostate.
    case LUA_TTABLE: Record(L, lua_gettop(L), ops); break;
    case LUA_TBOOLEAN: op.value = lua_toboolean(L, -1) != 0; break;
    case LUA_TSTRING: op.value = std::string(lua_tostring(L, -1)); break;
    default:
      // Keeps the number's subtype, which SameValue tells apart.
      if (lua_isinteger(L, -1)) op.value = lua_tointeger(L, -1);
      else op.value = lua_tonumber(L, -1);
    }
    ops.push_back(std::move(op));
    lua_pop(L, 1);
  }
}

// Leaves one new table on the stack, the root, which is the first one created and is never stored
// into another.
void Replay(lua_State* L, const std::vector<Op>& ops)
{
  for (const Op& op : ops) {
    if (op.kind == Op::NewTable) {
      lua_createtable(L, op.narr, op.nrec);
      continue;
    }
    // A monostate value matches no branch and pushes nothing: the finished child table is already
    // on top with its parent at -2, just where a pushed value would be.
    if (const auto* b = std::get_if<bool>(&op.value)) lua_pushboolean(L, *b);
    else if (const auto* i = std::get_if<lua_Integer>(&op.value)) lua_pushinteger(L, *i);
    else if (const auto* d = std::get_if<double>(&op.value)) lua_pushnumber(L, *d);
    else if (const auto* s = std::get_if<std::string>(&op.value)) lua_pushlstring(L, s->data(), s->size());
    if (op.kind == Op::SetField) lua_setfield(L, -2, op.key.c_str());
    else lua_rawseti(L, -2, op.index);
  }
}

void BM_RenderProfile_Client(benchmark::State& st)
{
  State s;
  const render::RenderStatsSnapshot snapshot = BusySnapshot();
  std::vector<Op> ops;
  PushRenderProfile(s.L, &snapshot, 0.0);
  // Needs the profile at index 1, so it must be the first thing pushed on the fresh state; the
  // replay then lands at index 2.
  Record(s.L, 1, ops);
  Replay(s.L, ops);
  Check(SameTable(s.L, 1, 2), "the profile and its replay are the same table");
  lua_settop(s.L, 0);
  for (auto _ : st) {
    PushRenderProfile(s.L, &snapshot, 0.0);
    lua_settop(s.L, 0);
  }
  st.counters["ops"] = static_cast<double>(ops.size());
}
BENCHMARK(BM_RenderProfile_Client);

void BM_RenderProfile_RawCApi(benchmark::State& st)
{
  State s;
  const render::RenderStatsSnapshot snapshot = BusySnapshot();
  std::vector<Op> ops;
  PushRenderProfile(s.L, &snapshot, 0.0);
  Record(s.L, 1, ops);
  // The recipe holds its own copies of keys and strings, so the profile can be dropped before
  // timing starts.
  lua_settop(s.L, 0);
  for (auto _ : st) {
    Replay(s.L, ops);
    lua_settop(s.L, 0);
  }
}
BENCHMARK(BM_RenderProfile_RawCApi);

} // namespace
