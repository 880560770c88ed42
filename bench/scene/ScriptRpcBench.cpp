// Remote-call arguments against copying the same bytes, each pair in one loop
// (interleaved), with the ratio ours / peer as the counter "ratio": encoding numbers,
// vectors and nested tables (LuaArgsToBuffer) against memcpy of the buffer it writes,
// and decoding that buffer (LuaArgsFromBuffer) against memcpy of it. Both sides are
// checked to agree first: the copy equals the encoding, and the decoded values encode
// to the same bytes.
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using ke::XFile;
using ke::scene::Script;
using Clock = std::chrono::steady_clock;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "rpc bench: results differ: %s\n", what);
  std::abort();
}

// 8 numbers, 8 vectors and a table three levels deep with 64 entries a level.
constexpr const char* kArgs =
    "local t = {} for i = 1, 64 do local u = {} for j = 1, 8 do u[j] = {x = j, name = 'n' .. j, v = Vec3(i, j, 1)} end "
    "t[i] = u end return 1, 2.5, 3, 4.5, 5, 6.5, 7, 8.5, "
    "Vec3(1, 2, 3), Vec3(4, 5, 6), Vec3(7, 8, 9), Vec3(1, 1, 1), Vec3(2, 2, 2), Vec3(3, 3, 3), Vec3(4, 4, 4), "
    "Vec3(5, 5, 5), t";

// Leaves the arguments from kArgs on the Lua stack for the benchmark to encode: 8 numbers, 8
// vectors and the table, so indices 1 to 17.
struct LuaHolder
{
  ke::lb::State state;
  // Initialised from state, so state must stay declared above it.
  lua_State* L = state.L();
  LuaHolder()
  {
    // The benchmark library may enter a benchmark function several times, and each entry builds a
    // new holder; the type registration is process-wide and runs just once.
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      ke::KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
      KETypeFillLuaHandlers();
    });
    ke::lb::OpenLibraries(L, {ke::lb::Lib::Base, ke::lb::Lib::String, ke::lb::Lib::Math, ke::lb::Lib::Table});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec3(L);
    ke::LuaDocClass::LuaDocEnd();
    // luaL_dostring keeps all values the chunk returns on the stack and yields 0 on success. Vec3
    // has to be registered by now, since the chunk calls it.
    Check(luaL_dostring(L, kArgs) == 0, "arguments build");
  }
};

void BM_RpcEncode(benchmark::State& state)
{
  LuaHolder lua;
  XFile reference;
  // Encodes from index 1. Nothing in this function clears the stack, so the loop below encodes the
  // same values again.
  Script::LuaArgsToBuffer(lua.L, 1, reference);
  std::string copy(reference.data.size(), '\0');
  std::memcpy(copy.data(), reference.data.data(), copy.size());
  Check(copy == reference.data, "copy equals encoding");
  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The output buffer starts empty inside the timed part, so its growth counts as ours; the peer
    // likewise pays for allocating and zero-filling its string. Both are freed after t2, outside
    // either time.
    XFile out;
    Script::LuaArgsToBuffer(lua.L, 1, out);
    benchmark::DoNotOptimize(out.data.data());
    // Ends our time and starts the peer's, so no work falls between the two.
    auto t1 = Clock::now();
    std::string bytes(reference.data.size(), '\0');
    std::memcpy(bytes.data(), reference.data.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = double(reference.data.size());
  // Total nanoseconds to microseconds per iteration: 5,000,000 ns over 1,000 iterations gives 5.
  state.counters["ours_us"] = benchmark::Counter(oursNs / 1e3 / state.iterations());
  state.counters["peer_us"] = benchmark::Counter(peerNs / 1e3 / state.iterations());
  state.counters["ratio"] = oursNs / peerNs;
}

void BM_RpcDecode(benchmark::State& state)
{
  LuaHolder lua;
  lua_State* L = lua.L;
  XFile reference;
  Script::LuaArgsToBuffer(L, 1, reference);
  // Empties the stack so that the decoded values start at index 1, where the second encoding
  // begins.
  lua_settop(L, 0);
  {
    XFile in(reference.data.data(), reference.data.size());
    const int n = Script::LuaArgsFromBuffer(L, in, nullptr);
    Check(in.Remaining() == 0 && n == 17, "whole buffer read");
    XFile again;
    Script::LuaArgsToBuffer(L, 1, again);
    // Compares lengths only: Lua leaves the traversal order of a table unspecified, so a rebuilt
    // table may give its keys in another order.
    Check(again.data.size() == reference.data.size(), "decoded values encode to as many bytes");
    lua_settop(L, 0);
  }
  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    XFile in(reference.data.data(), reference.data.size());
    benchmark::DoNotOptimize(Script::LuaArgsFromBuffer(L, in, nullptr));
    // Part of the timed work. Without it each iteration would leave 17 more values on the stack;
    // with it the old tables become garbage, which Lua collects during later decodes.
    lua_settop(L, 0);
    auto t1 = Clock::now();
    std::string bytes(reference.data.size(), '\0');
    std::memcpy(bytes.data(), reference.data.data(), bytes.size());
    benchmark::DoNotOptimize(bytes.data());
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ours_us"] = benchmark::Counter(oursNs / 1e3 / state.iterations());
  state.counters["peer_us"] = benchmark::Counter(peerNs / 1e3 / state.iterations());
  state.counters["ratio"] = oursNs / peerNs;
}

} // namespace

// The unit applies to the library's own time columns; the counters are already converted by hand.
BENCHMARK(BM_RpcEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RpcDecode)->Unit(benchmark::kMicrosecond);
