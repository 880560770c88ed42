// A 1000-value analytics properties table to event JSON: the server's writer against
// RapidJSON's Writer walking the same script table and writing the same values and the
// same event wrapper. Both outputs are compared once before anything is timed.
#include "Studio/Server/ServerPlatform.h"

#include "Core/Script/LuaBind.h"

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Four arrays of 249 values (integers, short strings, booleans): 1000 values in all.
const char* kTable = R"(
  local t = {}
  for k = 1, 4 do
    local a = {}
    for i = 1, 249 do
      if i % 3 == 0 then a[i] = 'item-' .. i elseif i % 3 == 1 then a[i] = i * 1000 + k else a[i] = (i % 2 == 0) end
    end
    t['list' .. k] = a
  end
  return t)";

// Turns the Lua table on top of the stack into event JSON, once through the server's functions and
// once by a recursive walk that drives a RapidJSON writer. WriteTable and WriteValue call each
// other, which is why this one is declared ahead. A single fixture runs the script, compares both
// outputs and then leaves the table on the stack for the timed loops, so every function here must
// leave the stack as it found it.
void WriteValue(lua_State* L, int index, Writer& w);

// A nested table with a sequence part becomes an array, and anything else an object. The top flag
// forces an object for the properties table itself; an empty nested table is written as {}.
void WriteTable(lua_State* L, int index, Writer& w, bool top)
{
  // Pushing elements shifts relative indices, so -1 would soon name another value; the absolute
  // index stays on the table.
  index = lua_absindex(L, index);
  const lua_Unsigned n = lua_rawlen(L, index);
  if (!top && n > 0) {
    w.StartArray();
    for (lua_Unsigned i = 1; i <= n; ++i) {
      lua_geti(L, index, static_cast<lua_Integer>(i));
      WriteValue(L, -1, w);
      lua_pop(L, 1);
    }
    w.EndArray();
    return;
  }
  w.StartObject();
  lua_pushnil(L);
  while (lua_next(L, index)) {
    size_t len = 0;
    // Keys must be strings, as they are in the script's table: lua_tolstring converts a number key
    // in place, which would confuse lua_next.
    const char* key = lua_tolstring(L, -2, &len);
    w.Key(key, static_cast<rapidjson::SizeType>(len));
    WriteValue(L, -1, w);
    // Pops the value but keeps the key, which the next lua_next call needs to continue.
    lua_pop(L, 1);
  }
  w.EndObject();
}

void WriteValue(lua_State* L, int index, Writer& w)
{
  switch (lua_type(L, index)) {
  case LUA_TBOOLEAN: w.Bool(lua_toboolean(L, index)); break;
  // Numbers are written as integers, which fits the script's data: with k = 2, element 1 is 1 *
  // 1000 + 2 = 1002.
  case LUA_TNUMBER: w.Int64(lua_tointeger(L, index)); break;
  case LUA_TSTRING: {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    w.String(s, static_cast<rapidjson::SizeType>(len));
    break;
  }
  case LUA_TTABLE: WriteTable(L, index, w, false); break;
  default: w.Null();
  }
}

// Expects the properties table on top of the stack and leaves it there.
std::string PeerEvent(lua_State* L, const std::string& id, const std::string& name)
{
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("source_event_id");
  w.String(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
  w.Key("name");
  w.String(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
  w.Key("properties");
  WriteTable(L, -1, w, true);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string OwnEvent(lua_State* L, const std::string& id, const std::string& name)
{
  ke::studio::AnalyticsEvent event{id, name, "", ke::studio::AnalyticsPropertiesToJson(L, -1)};
  return ke::studio::AnalyticsEventJson(event);
}

struct Fixture
{
  ke::lb::State state;
  Fixture()
  {
    luaL_openlibs(state.L());
    // The chunk's returned table stays on top of the stack and is never popped; both timed loops
    // read it at -1.
    if (luaL_dostring(state.L(), kTable) != LUA_OK) std::abort();
    const std::string own = OwnEvent(state.L(), "0123456789abcdef0123456789abcdef", "bench");
    const std::string peer = PeerEvent(state.L(), "0123456789abcdef0123456789abcdef", "bench");
    // An exact string comparison, so key order and formatting must agree as well as the values.
    if (own != peer) {
      std::fprintf(stderr, "outputs differ:\n%s\n%s\n", own.c_str(), peer.c_str());
      std::abort();
    }
  }
};

Fixture& Get()
{
  // Built on the first call, which both benchmarks make before their loops, so script loading and
  // the check are not timed.
  static Fixture f;
  return f;
}

void BM_EventJson_Server(benchmark::State& s)
{
  lua_State* L = Get().state.L();
  for (auto _ : s) benchmark::DoNotOptimize(OwnEvent(L, "0123456789abcdef0123456789abcdef", "bench"));
}
BENCHMARK(BM_EventJson_Server);

void BM_EventJson_RapidJsonWriter(benchmark::State& s)
{
  lua_State* L = Get().state.L();
  for (auto _ : s) benchmark::DoNotOptimize(PeerEvent(L, "0123456789abcdef0123456789abcdef", "bench"));
}
BENCHMARK(BM_EventJson_RapidJsonWriter);

} // namespace
