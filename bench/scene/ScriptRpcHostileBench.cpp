// Hostile remote-call argument buffers: the decoder's time and heap per input byte must
// stay flat as the buffer grows. Each size decodes (LuaArgsFromBuffer) and, in the same
// loop, copies the same bytes (memcpy, the peer); the counters give nanoseconds and peak
// heap bytes per input byte, and the ratio ours / peer. Compare the counters across the
// sizes: linear cost keeps them level.
//
// The shapes: "long_path", tables chained 30 levels deep under long string keys whose
// bottom table holds many small tables (every table's path is as long as the chain's
// keys); "wide", one table of many small tables under short keys.
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// Heap in use and its peak while gCounting is set (this thread's benchmark only).
std::atomic<bool> gCounting{false};
int64_t gHeapNow = 0;
int64_t gHeapPeak = 0;

void Track(void* p, bool add)
{
  if (!p || !gCounting.load(std::memory_order_relaxed)) return;
  gHeapNow += add ? int64_t(malloc_usable_size(p)) : -int64_t(malloc_usable_size(p));
  gHeapPeak = std::max(gHeapPeak, gHeapNow);
}

} // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  Track(p, true);
  return p;
}
void operator delete(void* p) noexcept
{
  Track(p, false);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
  Track(p, false);
  std::free(p);
}

namespace {

using ke::XFile;
using ke::scene::Script;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTable = 133;
constexpr uint8_t kKeyInt = 2, kKeyString = 3;
constexpr int kChain = 30; // below the 32-level bound with the bottom table and its items

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "rpc hostile bench: %s\n", what);
  std::abort();
}

void TableHead(XFile& f, uint16_t ints, uint16_t strings)
{
  f.WriteU16(kTable);
  f.WriteU16(ints);
  f.WriteU16(strings);
}

// One argument of about `bytes` bytes; `chainKey` is the length of each chained key (0:
// no chain). Returns the buffer and, in items, how many small tables the bottom holds.
std::string Build(size_t bytes, size_t chainKey, size_t& items)
{
  XFile f;
  f.WriteU8(1);
  const int chain = chainKey ? kChain : 0;
  for (int level = 0; level < chain; ++level) {
    TableHead(f, 0, 1);
    f.WriteU8(kKeyString);
    f.WriteString(std::string(chainKey, char('a' + level % 26)));
  }
  TableHead(f, 0xFFFF, 0);
  constexpr size_t kItem = 1 + 8 + 6 + 1; // int key, empty table
  items = (bytes - std::min(bytes, f.data.size())) / kItem;
  for (size_t i = 0; i < items; ++i) {
    f.WriteU8(kKeyInt);
    f.Write(int64_t(i + 1000));
    TableHead(f, 0, 0);
    f.WriteU8(0);
  }
  for (int level = 0; level <= chain; ++level) f.WriteU8(0);
  return f.data;
}

lua_State* Lua()
{
  static ke::lb::State state;
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    ke::KETypeInstallSceneRegistrars();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
    ke::lb::OpenLibraries(state.L(), {ke::lb::Lib::Base, ke::lb::Lib::Table});
  });
  return state.L();
}

// The bottom table of a decoded argument: as many entries as were written.
size_t BottomCount(lua_State* L, int chain)
{
  lua_pushvalue(L, 1);
  for (int level = 0; level < chain; ++level) {
    lua_pushnil(L);
    Check(lua_next(L, -2) != 0, "chain entry");
    lua_remove(L, -2);
    lua_remove(L, -2);
  }
  size_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    ++n;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return n;
}

void Run(benchmark::State& state, bool longPath)
{
  const size_t bytes = size_t(state.range(0));
  lua_State* L = Lua();
  size_t items = 0;
  // Half the bytes in the chain's keys, half in the bottom's tables.
  const std::string buffer = Build(bytes, longPath ? bytes / 2 / kChain : 0, items);
  {
    XFile in(buffer.data(), buffer.size());
    Check(Script::LuaArgsFromBuffer(L, in, nullptr) == 1 && in.Remaining() == 0, "whole buffer read");
    Check(BottomCount(L, longPath ? kChain : 0) == items, "every item decoded");
    lua_settop(L, 0);
    std::string copy(buffer.size(), '\0');
    std::memcpy(copy.data(), buffer.data(), copy.size());
    Check(copy == buffer, "copy equals the buffer");
  }
  double oursNs = 0, peerNs = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    gHeapNow = gHeapPeak = 0;
    gCounting = true;
    auto t0 = Clock::now();
    XFile in(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(Script::LuaArgsFromBuffer(L, in, nullptr));
    lua_settop(L, 0);
    auto t1 = Clock::now();
    gCounting = false;
    peak = std::max(peak, gHeapPeak);
    std::string copy(buffer.size(), '\0');
    std::memcpy(copy.data(), buffer.data(), copy.size());
    benchmark::DoNotOptimize(copy.data());
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  const double n = double(state.iterations());
  state.counters["bytes"] = double(buffer.size());
  state.counters["ns_per_byte"] = oursNs / n / double(buffer.size());
  state.counters["heap_per_byte"] = double(peak) / double(buffer.size());
  state.counters["ratio"] = oursNs / peerNs;
}

void BM_RpcHostileLongPath(benchmark::State& state) { Run(state, true); }
void BM_RpcHostileWide(benchmark::State& state) { Run(state, false); }

} // namespace

BENCHMARK(BM_RpcHostileLongPath)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcHostileWide)->Arg(4 << 10)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);
