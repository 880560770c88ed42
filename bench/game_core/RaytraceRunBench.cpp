// Raytracer runs over the sample terrain (scaled 2^10, no bounces or samples):
// - 1024 probe rays, microseconds per ray with the first segment ending at
//   327680 and at two voxels (segment doubling on);
// - a 640 x 360 tile run against per-pixel primary rays of the same view,
//   with equal maps checked first (the ratio is the cone march's gain);
// - the same 256 x 256 image locally and on 1, 2 and 4 forked workers,
//   reported as the speed-up per worker.
//   build/release/bench/bench_game_core --benchmark_filter='RaytraceRun'
#include "KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "LegacyGraphics/KmGeometry.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using RT = _KERaytrace;
using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Terrain
{
  std::unique_ptr<ke::database::LayerManager> db =
      ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  std::unique_ptr<_KmProjCore> core = std::make_unique<_KmProjCore>();
  Box3<int> content{true};
  std::unique_ptr<RT> rt;
  RT::_ViewRec view;
  _KmFrustum frustum;
  bool ok = false;

  Terrain()
  {
    const std::string km = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
    Box3<int> box(true);
    if (!ke::database::ImportSceneFile(*db, km.c_str(), &box, nullptr)) return;
    core->mHeads.Clear();
    auto* head = new _KmVPlotterHead(0);
    core->mHeads.mHeads[0] = head;
    core->mHeads.mCount = 1;
    head->Init(0, nullptr, db.get(), nullptr);
    if (head->PrepareRenderLayers(1) != 0) return;
    head->ScaleByPoT(10);
    head->GetContentAABB(content, 0, 0, true, nullptr, nullptr, false);
    rt = std::make_unique<RT>(core.get(), nullptr, nullptr, nullptr);
    for (RT::_TracedDb& d : rt->mTracedDbs) d.mMaterialTableBuilt = 1;
    // No bounces: the sets are never read; one entry keeps the run from making them.
    for (RT::_DirSet* s : {&rt->mDiffuseSets[0][0], &rt->mSpecular.mSet}) {
      s->mData = new float[3]{1, 0, 0};
      s->mCapacity = 1;
      s->mCount = 1;
    }
    const float cx = float((int64_t(content.min.x) + content.max.x) / 2);
    const float cz = float((int64_t(content.min.z) + content.max.z) / 2);
    const float y = float(content.max.y) + 0.25f * float(int64_t(content.max.x) - content.min.x);
    view.mPosition[0] = cx, view.mPosition[1] = y, view.mPosition[2] = cz;
    view.mNear = 1.0f;
    const float f[3] = {0, -1, 0}, r[3] = {-1, 0, 0}, u[3] = {0, 0, -1};
    std::memcpy(view.mForward, f, 12), std::memcpy(view.mRight, r, 12), std::memcpy(view.mUp, u, 12);
    TVector3<float> fov;
    frustum.SetFromCamera(fov, TVector3<float>{cx, y, cz}, TMatrix3<float>(1, 0, 0, 0, 0, -1, 0, 1, 0), 1.0f, 1.0e8f,
                          1.0f, 0.0f, 16.0f / 9.0f);
    ok = true;
  }
  ~Terrain()
  {
    rt.reset();
    core.reset();
  }
  RT::_RaySettings Settings() const
  {
    RT::_RaySettings s;
    s.mMaxBounces = 0;
    s.mMaxDistance = 3276800.0f;
    s.min_term_sdp = 10; // the terrain's finest level
    return s;
  }
};

Terrain& Sample()
{
  static Terrain t;
  return t;
}

void BM_RaytraceRunProbeRays(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  const float cx = t.view.mPosition[0], cz = t.view.mPosition[2], y = float(t.content.max.y) + 8192.0f;
  std::vector<RT::_Ray> rays(1024), work(1024);
  for (int i = 0; i < 1024; ++i) {
    const float a = float(i) * 0.0061359f, e = -0.2f - 0.7f * float(i % 32) / 32.0f;
    const float d[3] = {std::cos(a) * std::cos(e), std::sin(e), std::sin(a) * std::cos(e)};
    const float w[8] = {cx, y, cz, d[0], d[1], d[2], 327680.0f, 0.0f};
    std::memcpy(rays[size_t(i)].mWords, w, sizeof w);
  }
  const RT::_RaySettings s = t.Settings();
  double far = 0, near = 0;
  int runs = 0;
  for (auto _ : state) {
    for (const float end : {327680.0f, 2048.0f}) {
      work = rays;
      for (RT::_Ray& r : work) r.mWords[6] = end;
      const auto a = Clock::now();
      t.rt->TraceRays(work.data(), 1024, &s);
      (end > 3000.0f ? far : near) += Seconds(a, Clock::now());
    }
    ++runs;
  }
  state.counters["us_per_ray_first_end_327680"] = far / runs / 1024 * 1e6;
  state.counters["us_per_ray_first_end_2_voxels"] = near / runs / 1024 * 1e6;
}
BENCHMARK(BM_RaytraceRunProbeRays)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RaytraceRunTilesVsPixelRays(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  const RT::_RaySettings s = t.Settings();
  double tiles = 0, pixels = 0;
  bool same = true;
  for (auto _ : state) {
    auto a = Clock::now();
    t.rt->RenderImage(t.view, t.frustum, 640, 360, &s);
    tiles += Seconds(a, Clock::now());
    // Per-pixel primary rays over the same view, tile by tile.
    auto job = std::make_unique<RT::_Job>();
    job->SetView(t.view, &t.frustum);
    job->mSize[0] = 640, job->mSize[1] = 360;
    job->mInvSize[0] = 1.0f / 640, job->mInvSize[1] = 1.0f / 360;
    job->mSettings = s;
    job->mSettings.min_term_sdp = 10;
    const float d = std::max(std::ldexp(2.0f, 10) * 640.0f * job->mInvTan[0] * 0.5f, job->mNear + 1.0f);
    a = Clock::now();
    for (int ty = 0; ty < 360; ty += 32)
      for (int tx = 0; tx < 640; tx += 32) {
        job->mTileOrigin[0] = tx, job->mTileOrigin[1] = ty, job->mTileSize = 32;
        for (int y = ty; y < std::min(ty + 32, 360); ++y)
          for (int x = tx; x < std::min(tx + 32, 640); ++x) {
            RT::_RayState st;
            st.mStart = job->mNear, st.mFirstEnd = d, st.mStartLevel = 10;
            const RT::_CamRay c = RT::_CameraRay(*job, x, y);
            t.rt->_TraceRayAlong(*job, x, y, c.dir, c.scale, st);
            const float* r = job->mRays[(y - ty) * 32 + (x - tx)].mWords;
            const auto& m = t.rt->mTargetMap.data[t.rt->mTargetMap.stride * y + x];
            uint16_t h[3];
            KmHalf3FromFloats(h, r[0], r[1], r[2]);
            same = same && std::memcmp(h, m.c, 6) == 0;
          }
      }
    pixels += Seconds(a, Clock::now());
  }
  if (!same) state.SkipWithError("the tile run and the per-pixel rays differ");
  state.counters["tile_run_s"] = tiles / double(state.iterations());
  state.counters["pixel_rays_s"] = pixels / double(state.iterations());
  state.counters["speedup"] = pixels / tiles;
}
BENCHMARK(BM_RaytraceRunTilesVsPixelRays)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RaytraceRunWorkers(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  const RT::_RaySettings s = t.Settings();
  const int workers = int(state.range(0));
  const auto folder = std::filesystem::temp_directory_path() / ("ke_rtbench_" + std::to_string(::getpid()));
  double local = 0, remote = 0;
  for (auto _ : state) {
    auto a = Clock::now();
    t.rt->RenderImage(t.view, t.frustum, 256, 256, &s);
    local += Seconds(a, Clock::now());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    KmMutexTable mutexes;
    KmProjIPCSharedMem ex(0);
    ex.mLocalFolder = folder.string() + "/";
    std::vector<pid_t> pids;
    for (int i = 0; i < workers; ++i) ex.OpenBlock(("b" + std::to_string(i)).c_str(), 2, true, mutexes);
    for (int i = 0; i < workers; ++i) {
      const pid_t p = ::fork();
      if (p == 0) ::_exit(KmRtWorkerRun(*t.rt, ex, mutexes, i));
      pids.push_back(p);
    }
    a = Clock::now();
    t.rt->RenderImageRemote(t.view, t.frustum, 256, 256, &s, ex, mutexes, 60000, 60000);
    remote += Seconds(a, Clock::now());
    ex.ReleaseBlocks(1000, 0);
    for (const pid_t p : pids) ::waitpid(p, nullptr, 0);
    KmCloseMutexTable(mutexes);
  }
  std::filesystem::remove_all(folder);
  state.counters["speedup_per_worker"] = local / remote / workers;
}
BENCHMARK(BM_RaytraceRunWorkers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
