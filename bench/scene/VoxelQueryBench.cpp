// TableToVector of 10,000 Vec3 against a plain lua_rawgeti loop over the same table, and
// VVCollision::Raycast on the KEVV collision world against CDWithVVRay with the record it
// sends (the query layer's overhead). Both sides are checked to agree before timing.
#include "KevvCollisionWorld.h"
#include "PairTiming.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/Script.h"
#include "Scene/Scene.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace ke;

void BM_TableToVectorVec3(benchmark::State& state)
{
  scenebench::EnsureSceneTypes();
  lb::State lua;
  lua_State* L = lua.L();
  lb::OpenLibraries(L, {lb::Lib::Base});
  LuaReg_Vec3(L);
  LuaReg_Vec4(L);
  LuaReg_Color(L);
  constexpr int kCount = 10000;
  lua_createtable(L, kCount, 0);
  for (int i = 1; i <= kCount; ++i) {
    lb::Push(L, TVector3<float>{float(i), 0.5f, -float(i)});
    lua_rawseti(L, -2, i);
  }
  // The handle is taken while the table is on top of the stack; after the pop, both sides reach
  // the table only through it.
  const lb::Table table(L, -1);
  lua_pop(L, 1);
  std::vector<TVector3<float>> ours, peer;
  auto runOurs = [&] { Lua::TableToVector(table, ours); };
  auto runPeer = [&] {
    // Clearing keeps the capacity, so after the first run the peer's push_back calls no longer
    // reallocate.
    peer.clear();
    table.Push(L);
    for (lua_Integer k = 1;; ++k) {
      // The first nil, at index 10,001, ends the loop. Each path pops the value it fetched, and
      // the table is popped last, so the stack is level after every run.
      if (lua_rawgeti(L, -1, k) == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      const auto* v = lb::ClassPtr<TVector3<float>>(L, -1);
      peer.push_back(*v);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  };
  runOurs();
  runPeer();
  if (ours.size() != peer.size() || ours.back().z != peer.back().z) throw std::runtime_error("the sides disagree");
  const scenebench::PairTimes t = scenebench::TimeInterleaved(state, runOurs, runPeer);
  scenebench::ReportPair(state, t, "us", 1000);
}
BENCHMARK(BM_TableToVectorVec3)->Unit(benchmark::kMicrosecond);

void BM_VVCollisionRaycast(benchmark::State& state)
{
  scenebench::EnsureSceneTypes();
  scenebench::KevvCollisionWorld world;
  scene::RendererQueryTarget target(&world.renderer);
  scene::SetVVQueryTarget(&target);
  scene::Scene server("ServerScene", nullptr, nullptr, true, nullptr);
  scene::VVCollision q(&server);
  const TVector3<float> dir{0, -4, 0};
  // The search starts at the origin, then walks a 16 x 16 grid at height 6 in steps of 0.5 until a
  // ray hits; j = 17 gives (0.75, 6, 0.75). If nothing is hit, the check before timing throws.
  TVector3<float> at{0, 0, 0};
  // A point above a solid floor sample.
  for (int j = 0; j < 16 * 16 && !q.Raycast(at, dir); ++j) at = {0.25f + (j / 16) * 0.5f, 6.0f, 0.25f + (j % 16) * 0.5f};
  const KERendVolume::CDParams params = q.MakeParams();
  double peerY = 0;
  auto runOurs = [&] { benchmark::DoNotOptimize(q.Raycast(at, dir)); };
  auto runPeer = [&] {
    // The peer takes positions scaled by 8192, so height 6 becomes 49152. The direction is a unit
    // vector with its length apart: 4 * 8192 matches the length of dir.
    KERendVolume::CDRay ray{{at.x * 8192, at.y * 8192, at.z * 8192}, {0, -1, 0}, 4 * 8192};
    KERendVolume::CDResult res;
    world.renderer.CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0);
    peerY = res.point[1];
    benchmark::DoNotOptimize(res);
  };
  const std::optional<scene::Hit> hit = q.Raycast(at, dir);
  runPeer();
  // The factor is 1 / 8192 and brings the peer's height back to scene units, so 24576 becomes 3.
  // The comparison is exact, and runPeer has to run first because it sets peerY.
  if (!hit || hit->pos.y != float(peerY) * 0.00012207031f) throw std::runtime_error("the sides disagree");
  const scenebench::PairTimes t = scenebench::TimeInterleaved(state, runOurs, runPeer);
  scenebench::ReportPair(state, t, "ns", 1);
  // The registered target is a local of this function, so the pointer is cleared before it goes
  // out of scope.
  scene::SetVVQueryTarget(nullptr);
  server.ForceDestroyAllObjects();
}
BENCHMARK(BM_VVCollisionRaycast)->Unit(benchmark::kMicrosecond);

} // namespace
