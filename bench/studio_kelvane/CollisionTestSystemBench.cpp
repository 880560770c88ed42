// The ray-grid collision test system's cost per frame against its peer: the same
// 400 ray queries (same shapes, same parameters) without the test system's drawing
// and reporting. One loaded KEVV world (the collision fixture, scaled eight times so
// the test's 0.15 m descent limit reaches its voxels) on the process renderer, the
// lines going to a 20000-line lines object that is emptied between frames on both
// sides. Both sides must find the same hits before anything is timed; each side's time is
// one frame's, with the frames per second it allows beside it.
//   build/release/bench/bench_studio_kelvane --benchmark_filter='CollisionTestSystem'
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VPuzzleObject.h"

#include "Core/Log/KELog.h"
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace KERendVolume;

namespace {

constexpr float kM = 8192.0f;
const float kCamera[3] = {8 * kM, 23.5f * kM, 14 * kM};

class LinesSink final : public _KEVVRenderer::_DebugDraw
{
public:
  explicit LinesSink(ke::studio::LinesObject& lines) : mLines(lines) {}
  void AddLine(const float from[3], const float to[3], const float colourFrom[4], const float colourTo[4], float,
               uint32_t lifetime) override
  {
    mLines.AddLine(from, to, colourFrom, colourTo, lifetime);
  }
  ke::studio::LinesObject& mLines;
};

struct World
{
  std::string dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene;
  std::unique_ptr<ke::studio::LinesObject> lines;
  bool ok = false;

  World()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cdtestbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string path = dir + "/world.kevv";
    const std::string bytes = kevvwrite::Placement1File(kevvtest::CollisionTimelines(), TIMING_US, 1000);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    stream = std::make_unique<_StreamRec>();
    if (OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0) != 0 || _LoadFileHeader(*stream, 0, 0) != 0) return;
    scene = std::make_unique<_KmRendVScene>();
    if (kevvtest::PrepareScene(*scene, 256) != 0) return;
    KEVVRendererWithCD& r = KevvRenderer();
    r.SetRenderContext(scene.get());
    if (!kevvtest::BindAndLoadCollisionWorld(r, *stream, 8.0f)) return;
    lines = std::make_unique<ke::studio::LinesObject>(20000);
    r.SetDebugDraw(std::make_unique<LinesSink>(*lines));
    _RendView& rv = RenderContext();
    const float cam[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, kCamera[0], kCamera[1], kCamera[2], 1};
    for (int i = 0; i < 16; ++i) rv.cameraMatrix[i] = cam[i];
    for (int k = 0; k < 3; ++k) rv.position[k] = kCamera[k];
    ok = true;
  }
  ~World()
  {
    KevvRenderer().SetDebugDraw(nullptr);
    KevvRenderer().RemoveAllEntities();
    KevvRenderer().SetRenderContext(nullptr);
    lines.reset();
    scene.reset();
    stream.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld()
{
  static World world;
  return world;
}

// The peer: the test system's 400 rays as plain queries; the hits they find.
int32_t GridRays()
{
  KEVVRendererWithCD& r = KevvRenderer();
  CDParams params;
  params.debugFlags = r.cdLogSettings.debugFlags;
  int32_t hits = 0;
  for (int i = 0; i < 400; ++i) {
    CDRay ray;
    ray.origin[0] = kCamera[0] + float(i % 20 - 10) * kM * 7.0f / 20.0f;
    ray.origin[1] = kCamera[1] + kM;
    ray.origin[2] = kCamera[2] - 6 * kM + float(i / 20 - 10) * kM * 7.0f / 20.0f;
    ray.direction[0] = 0, ray.direction[1] = -1, ray.direction[2] = 0;
    ray.length = kM;
    CDResult res;
    r.CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0);
    hits += res.result == kCDCollision;
  }
  return hits;
}

// The hits the test system drew: one ray line per query, ten markers per hit.
int32_t TestSystemHits(ke::studio::VPuzzleObject& object, ke::studio::LinesObject& lines)
{
  lines.ExpireLinesBy(1000);
  object.TestVVCDSystem();
  return (lines.GetLineCount() - 400) / 10;
}

bool Agree(benchmark::State& state, ke::studio::VPuzzleObject& object)
{
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("the world did not load");
    return false;
  }
  ke::KELog::SetValue("Dev/Collisions/TestVVCDSystem", 1.0f);
  const int32_t peer = GridRays(), ours = TestSystemHits(object, *w.lines);
  if (peer != ours || peer == 0) {
    state.SkipWithError(("the sides disagree or find nothing: " + std::to_string(ours) + " vs " +
                         std::to_string(peer)).c_str());
    return false;
  }
  state.counters["hits"] = double(peer);
  return true;
}

void FrameCounters(benchmark::State& state)
{
  // Beside the time per frame: frames per second, against the 60 of a display frame.
  state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CollisionTestSystem_RayGrid(benchmark::State& state)
{
  ke::studio::VPuzzleObject object(nullptr, true);
  if (!Agree(state, object)) return;
  ke::studio::LinesObject& lines = *TheWorld().lines;
  for (auto _ : state) {
    lines.ExpireLinesBy(1000);
    object.TestVVCDSystem();
  }
  FrameCounters(state);
}
BENCHMARK(BM_CollisionTestSystem_RayGrid)->Unit(benchmark::kMillisecond);

void BM_CollisionTestSystem_PeerRaysOnly(benchmark::State& state)
{
  ke::studio::VPuzzleObject object(nullptr, true);
  if (!Agree(state, object)) return;
  ke::studio::LinesObject& lines = *TheWorld().lines;
  for (auto _ : state) {
    lines.ExpireLinesBy(1000); // the same housekeeping as the test system's side
    benchmark::DoNotOptimize(GridRays());
  }
  FrameCounters(state);
}
BENCHMARK(BM_CollisionTestSystem_PeerRaysOnly)->Unit(benchmark::kMillisecond);

} // namespace
