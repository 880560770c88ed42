// Window remote-call arguments in MB/s of encoded bytes, each against the plain work it
// stands for: EncodeArgs against memcpy of the bytes it writes, DecodeArgs against
// building the same table by hand with lua_createtable / lua_rawseti / lua_setfield.
// Shapes: 1,000 numbers, 1,000 mixed numbers and strings (half under string keys), and a
// table five levels deep with five children a level. Before timing, every benchmark
// checks that the bytes decode to a table equal to the source and to the hand-built one.
#include "Core/Script/LuaBind.h"
#include "Core/XFile.h"
#include "PUI/PuiRpc.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using ke::XFile;
using ke::ui::PuiRpc;

enum class Shape { Numbers, Mixed, Nested };

// Floats travel as 32 bits: the quarters stay exact.
void PushNumber(lua_State* L, int i)
{
  if (i % 2) lua_pushinteger(L, static_cast<lua_Integer>(i) * 3);
  else lua_pushnumber(L, i + 0.25);
}

// The strings of the shapes, made once so the hand build only pushes them.
struct Texts
{
  static constexpr int kLevels = 5, kFan = 5;
  std::vector<std::string> items, keys, values, names;
  Texts()
  {
    for (int i = 0; i <= 500; ++i) {
      items.push_back("item" + std::to_string(i));
      keys.push_back("key" + std::to_string(i));
      values.push_back("value" + std::to_string(i));
    }
    int ids = 0; // the largest id, at the deepest level
    for (int l = 1; l < kLevels; ++l) ids = ids * kFan + kFan;
    for (int id = 0; id <= ids; ++id) names.push_back("node" + std::to_string(id));
  }
  static const Texts& Get()
  {
    static const Texts texts;
    return texts;
  }
};

void PushText(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

void BuildNested(lua_State* L, const Texts& t, int level, int id)
{
  const bool leaf = level == Texts::kLevels;
  lua_createtable(L, leaf ? 0 : Texts::kFan, 3);
  lua_pushinteger(L, id);
  lua_setfield(L, -2, "id");
  PushText(L, t.names[static_cast<size_t>(id)]);
  lua_setfield(L, -2, "name");
  lua_pushnumber(L, level * 0.5);
  lua_setfield(L, -2, "weight");
  if (leaf) return;
  for (int c = 1; c <= Texts::kFan; ++c) {
    BuildNested(L, t, level + 1, id * Texts::kFan + c);
    lua_rawseti(L, -2, c);
  }
}

// The hand-written build of each shape, pushed on L: the decode's peer and the source.
void Build(lua_State* L, Shape shape)
{
  const Texts& t = Texts::Get();
  switch (shape) {
    case Shape::Numbers:
      lua_createtable(L, 1000, 0);
      for (int i = 1; i <= 1000; ++i) {
        PushNumber(L, i);
        lua_rawseti(L, -2, i);
      }
      return;
    case Shape::Mixed:
      lua_createtable(L, 500, 500);
      for (int i = 1; i <= 500; ++i) {
        if (i % 2) PushNumber(L, i);
        else PushText(L, t.items[static_cast<size_t>(i)]);
        lua_rawseti(L, -2, i);
      }
      for (int i = 1; i <= 500; ++i) {
        if (i % 2) PushText(L, t.values[static_cast<size_t>(i)]);
        else PushNumber(L, i);
        lua_setfield(L, -2, t.keys[static_cast<size_t>(i)].c_str());
      }
      return;
    case Shape::Nested: BuildNested(L, t, 1, 0); return;
  }
}

// Same keys, same values, integers and floats kept apart, tables compared entry by entry.
bool Equal(lua_State* L, int a, int b)
{
  a = lua_absindex(L, a);
  b = lua_absindex(L, b);
  const int type = lua_type(L, a);
  if (type != lua_type(L, b)) return false;
  if (type == LUA_TNUMBER && lua_isinteger(L, a) != lua_isinteger(L, b)) return false;
  if (type != LUA_TTABLE) return lua_rawequal(L, a, b) != 0;
  size_t countA = 0, countB = 0;
  lua_pushnil(L);
  while (lua_next(L, a) != 0) {
    ++countA;
    lua_pushvalue(L, -2);
    lua_rawget(L, b);
    const bool same = Equal(L, -2, -1);
    lua_pop(L, 2);
    if (!same) {
      lua_pop(L, 1);
      return false;
    }
  }
  lua_pushnil(L);
  while (lua_next(L, b) != 0) {
    ++countB;
    lua_pop(L, 1);
  }
  return countA == countB;
}

struct Fixture
{
  ke::lb::State state;
  lua_State* L = state.L();
  Shape shape;
  std::string bytes; // the source's encoding
  std::string error; // why the two sides differ; empty when they agree

  // Slot 1 holds the source, the only argument encoded.
  explicit Fixture(Shape s) : shape(s)
  {
    Build(L, shape);
    try {
      XFile out;
      if (PuiRpc::EncodeArgs(L, 0, out) != 1) error = "EncodeArgs did not write one value";
      bytes = out.data;
      if (error.empty()) Check();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  void Check()
  {
    std::vector<ke::lb::Object> values;
    Decode(values);
    if (values.size() != 1) {
      error = "DecodeArgs did not read one value";
      return;
    }
    values[0].Push(L);
    Build(L, shape);
    if (!Equal(L, 1, -2)) error = "the decoded table differs from the source";
    else if (!Equal(L, -1, -2)) error = "the decoded table differs from the hand-built one";
    lua_settop(L, 1);
  }

  void Decode(std::vector<ke::lb::Object>& values) const
  {
    XFile in(bytes.data(), bytes.size());
    PuiRpc::DecodeArgs(L, values, in);
  }
};

void BM_EncodeArgs(benchmark::State& st, Shape shape)
{
  Fixture f(shape);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  XFile out;
  for (auto _ : st) {
    out.data.clear();
    PuiRpc::EncodeArgs(f.L, 0, out);
    benchmark::DoNotOptimize(out.data.data());
  }
  if (out.data != f.bytes) return st.SkipWithError("the encoding changed while timed");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.bytes.size()));
}

void BM_MemcpyEncoded(benchmark::State& st, Shape shape)
{
  Fixture f(shape);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  // Both sides keep their output buffer between iterations.
  std::string copy(f.bytes.size(), '\0');
  for (auto _ : st) {
    benchmark::DoNotOptimize(f.bytes.data());
    std::memcpy(copy.data(), f.bytes.data(), f.bytes.size());
    benchmark::ClobberMemory();
  }
  if (copy != f.bytes) return st.SkipWithError("the copy differs from the encoding");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.bytes.size()));
}

void BM_DecodeArgs(benchmark::State& st, Shape shape)
{
  Fixture f(shape);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  XFile in(f.bytes.data(), f.bytes.size());
  std::vector<ke::lb::Object> values;
  for (auto _ : st) {
    values.clear();
    in.readPos = 0;
    PuiRpc::DecodeArgs(f.L, values, in);
    benchmark::DoNotOptimize(values.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.bytes.size()));
}

// The decoder's output kept the same way: one registry reference per built table.
void BM_HandBuildTable(benchmark::State& st, Shape shape)
{
  Fixture f(shape);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  std::vector<ke::lb::Object> values;
  for (auto _ : st) {
    values.clear();
    Build(f.L, shape);
    values.emplace_back(f.L, -1);
    lua_settop(f.L, 1);
    benchmark::DoNotOptimize(values.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.bytes.size()));
}

#define RPC_PAIR(name, shape)                                   \
  BENCHMARK_CAPTURE(BM_EncodeArgs, name, Shape::shape);         \
  BENCHMARK_CAPTURE(BM_MemcpyEncoded, name, Shape::shape);      \
  BENCHMARK_CAPTURE(BM_DecodeArgs, name, Shape::shape);         \
  BENCHMARK_CAPTURE(BM_HandBuildTable, name, Shape::shape)

RPC_PAIR(flat_numbers_1000, Numbers);
RPC_PAIR(flat_mixed_1000, Mixed);
RPC_PAIR(nested_5x5, Nested);

} // namespace
