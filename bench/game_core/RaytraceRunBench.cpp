// Raytracer runs over the sample terrain (scaled 2^10, no bounces or samples):
// - 1024 probe rays, microseconds per ray with the first segment ending at
//   327680 and at two voxels (segment doubling on);
// - a 640 x 360 tile run against per-pixel primary rays of the same view,
//   with equal maps checked first (the ratio is the cone march's gain);
// - the same 256 x 256 image locally and on 1, 2 and 4 forked workers,
//   reported as the speed-up per worker.
// With KE_BENCH_EMBREE the probe rays and the primary rays are also cast by
// Embree against the exposed faces of the terrain's finest voxels as quads
// (hits compared first), and the ratios to the peer are reported.
//   build/release/bench/bench_game_core --benchmark_filter='RaytraceRun'
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_core/Query/KmVolumeIsect.h"
#include "LegacyGraphics/KmGeometry.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#if KE_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace {

using RT = _KERaytrace;
using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Loads the terrain into an in-memory database, hangs one plotter head on a core, and builds the
// raytracer and a camera looking straight down on it. Any failed step returns early with ok still
// false and rt null, so users must test ok before touching the rest.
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
    // After this a finest voxel is 2^10 = 1024 units wide, which the level 10 and the 2048-unit
    // segment end used below rely on.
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
    // Widening to 64 bits keeps the sum of two large int coordinates from overflowing before it is
    // halved.
    const float cx = float((int64_t(content.min.x) + content.max.x) / 2);
    const float cz = float((int64_t(content.min.z) + content.max.z) / 2);
    // The camera floats above the highest content by a quarter of the x extent: a terrain 400000
    // units wide puts it 100000 above the top.
    const float y = float(content.max.y) + 0.25f * float(int64_t(content.max.x) - content.min.x);
    view.mPosition[0] = cx, view.mPosition[1] = y, view.mPosition[2] = cz;
    view.mNear = 1.0f;
    const float f[3] = {0, -1, 0}, r[3] = {-1, 0, 0}, u[3] = {0, 0, -1};
    std::memcpy(view.mForward, f, 12), std::memcpy(view.mRight, r, 12), std::memcpy(view.mUp, u, 12);
    TVector3<float> fov;
    // The frustum takes the same position as the view record, since RenderImage is handed both.
    // Its 16:9 ratio matches the 640 x 360 image.
    frustum.SetFromCamera(fov, TVector3<float>{cx, y, cz}, TMatrix3<float>(1, 0, 0, 0, 0, -1, 0, 1, 0), 1.0f, 1.0e8f,
                          1.0f, 0.0f, 16.0f / 9.0f);
    ok = true;
  }
  // The raytracer holds a raw pointer to the core, so it goes first. The database is a member and
  // outlives this body, so it is still there while the core is torn down.
  ~Terrain()
  {
    rt.reset();
    core.reset();
  }
  // The distance limit of 3276800 units equals 3200 finest voxels. With no bounces, a ray's result
  // depends on its primary hit alone.
  RT::_RaySettings Settings() const
  {
    RT::_RaySettings s;
    s.mMaxBounces = 0;
    s.mMaxDistance = 3276800.0f;
    s.min_term_sdp = 10; // the terrain's finest level
    return s;
  }
};

// Built on the first call and shared by the benchmarks here, so the import happens once and
// outside their timed spans.
Terrain& Sample()
{
  static Terrain t;
  return t;
}

#if KE_BENCH_EMBREE
// The terrain's finest voxels as Embree quads: every face whose neighbour is empty.
struct EmbreeTerrain
{
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  size_t quads = 0;
  // Walks the content box voxel by voxel, collects the exposed faces in two vectors, then copies
  // them into buffers owned by Embree and builds the scene. Without a LOD it returns early and
  // both handles stay null.
  explicit EmbreeTerrain(const Terrain& t)
  {
    const auto& rec = t.core->mHeads.mHeads[0]->GetLodRecord(0);
    const ke::database::LayerLod* lod = rec.slots[0].lod;
    if (!lod) return;
    // The voxel size v is also the loop step and the neighbour offset: a shift of 10 gives 1024
    // units.
    const int32_t s = int32_t(rec.VoxelShift()), v = 1 << s;
    const Box3<int>& b = t.content;
    // The box is half open, so a coordinate equal to max is outside. Outside counts as empty,
    // which gives voxels on the border their outer faces and keeps the reader from being asked
    // beyond the content.
    const auto set = [&](int32_t x, int32_t y, int32_t z) {
      if (x < b.min.x || y < b.min.y || z < b.min.z || x >= b.max.x || y >= b.max.y || z >= b.max.z) return false;
      return ke::database::VoxelReader::IsVoxelSet(*lod, x, y, z);
    };
    std::vector<float> verts;
    std::vector<uint32_t> index;
    // Face corners of a unit cube, per axis direction (-x, +x, -y, +y, -z, +z).
    static const int kFace[6][4][3] = {{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
                                       {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
                                       {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}};
    // The order must match kFace, because the same f picks the neighbour to test here and the
    // corners to emit there.
    static const int kDir[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (int32_t z = b.min.z; z < b.max.z; z += v)
      for (int32_t y = b.min.y; y < b.max.y; y += v)
        for (int32_t x = b.min.x; x < b.max.x; x += v) {
          if (!set(x, y, z)) continue;
          for (int f = 0; f < 6; ++f) {
            // A face between two filled voxels cannot be reached from outside. Two voxels side by
            // side thus give 10 quads instead of 12.
            if (set(x + kDir[f][0] * v, y + kDir[f][1] * v, z + kDir[f][2] * v)) continue;
            // Corners are not shared between faces, so each quad adds four vertices: the third one
            // starts at base 8 and uses indices 8 to 11.
            const uint32_t base = uint32_t(verts.size() / 3);
            for (const auto& c : kFace[f]) {
              verts.push_back(float(x + c[0] * v));
              verts.push_back(float(y + c[1] * v));
              verts.push_back(float(z + c[2] * v));
            }
            for (uint32_t i = 0; i < 4; ++i) index.push_back(base + i);
          }
        }
    quads = index.size() / 4;
    device = rtcNewDevice(nullptr);
    scene = rtcNewScene(device);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_QUAD);
    auto* vb = static_cast<float*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), verts.size() / 3));
    auto* ib = static_cast<uint32_t*>(
        rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT4, 4 * sizeof(uint32_t), quads));
    // The buffers must be filled before the geometry is committed, as the commit is what makes
    // their contents take effect.
    std::copy(verts.begin(), verts.end(), vb);
    std::copy(index.begin(), index.end(), ib);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    // The scene keeps its own reference after the attach, so the local one can be dropped.
    rtcReleaseGeometry(g);
    // The acceleration structure is built here, so its cost stays out of the timed casts.
    rtcCommitScene(scene);
  }
  ~EmbreeTerrain()
  {
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
  }
  // The hit distance along a unit direction, or -1.
  float Cast(const float o[3], const float d[3], float far) const
  {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh{};
    rh.ray.org_x = o[0], rh.ray.org_y = o[1], rh.ray.org_z = o[2];
    rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
    rh.ray.tnear = 0.0f, rh.ray.tfar = far, rh.ray.mask = ~0u, rh.ray.flags = 0;
    // Embree writes the hit fields only when something is hit, so the invalid id has to be set
    // beforehand to recognise a miss.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    // On a hit Embree shortens tfar to the hit parameter, which is a distance only because the
    // direction has unit length.
    return rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1.0f : rh.ray.tfar;
  }
};

// The constructor argument forces the terrain to exist first, so the static peer is also destroyed
// before it.
EmbreeTerrain& Peer()
{
  static EmbreeTerrain e(Sample());
  return e;
}
#endif

// Casts a fan of 1024 rays from above the middle of the terrain, once with a far first segment end
// and once with a near one, and reports the time per ray for each.
void BM_RaytraceRunProbeRays(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  // The origin lies 8192 units, or eight finest voxels, above the top of the content.
  const float cx = t.view.mPosition[0], cz = t.view.mPosition[2], y = float(t.content.max.y) + 8192.0f;
  std::vector<RT::_Ray> rays(1024), work(1024);
  for (int i = 0; i < 1024; ++i) {
    // The angle step is 2 pi / 1024, so the rays make one full turn. The pitch cycles every 32
    // rays from -0.2 down to about -0.88 radians, so every ray points downwards.
    const float a = float(i) * 0.0061359f, e = -0.2f - 0.7f * float(i % 32) / 32.0f;
    const float d[3] = {std::cos(a) * std::cos(e), std::sin(e), std::sin(a) * std::cos(e)};
    // A ray's words hold the origin in 0 to 2, the unit direction in 3 to 5 and the first segment
    // end in 6, which the timing loop replaces.
    const float w[8] = {cx, y, cz, d[0], d[1], d[2], 327680.0f, 0.0f};
    std::memcpy(rays[size_t(i)].mWords, w, sizeof w);
  }
  const RT::_RaySettings s = t.Settings();
#if KE_BENCH_EMBREE
  // First the hits: the same rays hit or miss in both, and Embree's hit
  // point lies within one voxel (of the LOD it hit) of the voxel the
  // raytracer reports.
  const EmbreeTerrain& peer = Peer();
  int maskDiffers = 0, farther = 0, hits = 0;
  {
    // TraceRays writes its results over the rays it is given, so it works on a copy and the
    // originals stay usable for the peer.
    std::vector<RT::_Ray> out = rays;
    t.rt->TraceRays(out.data(), 1024, &s);
    auto job = std::make_unique<RT::_Job>();
    job->mSettings = s;
    const _KmVPlotterHead& head = *t.core->mHeads.mHeads[0];
    for (int i = 0; i < 1024; ++i) {
      const float* w = rays[size_t(i)].mWords;
      // Word 3 starts at byte 12, so this reads byte 27 of the ray. A value of 31 in its upper six
      // bits marks a miss.
      const bool hit = (reinterpret_cast<const uint8_t*>(out[size_t(i)].mWords + 3)[15] >> 2) != 31;
      const float d = peer.Cast(w, w + 3, 327680.0f);
      // Cast returns -1 for a miss, so zero still counts as a hit. Rays on which the two disagree
      // have no pair of points to compare and are left out of the distance check.
      if (hit != (d >= 0.0f)) {
        ++maskDiffers;
        continue;
      }
      if (!hit) continue;
      ++hits;
      RT::_RayState st;
      const RT::_Seg seg{{w[0], w[1], w[2]}, {w[3], w[4], w[5]}, 327680.0f};
      // The segment is cast again to get the voxel position and LOD that the distance check needs.
      const KESceneIsect::_VolumeIsectInfo h = t.rt->_CastCounted(*job, seg, 10, 0, st);
      const int lod = std::clamp<int>(h.lod_i, 0, _KmVPlotterHead::kLodRecordCount - 1);
      const float size = std::ldexp(1.0f, int(head.GetLodRecord(lod).VoxelShift()));
      const float p[3] = {w[0] + d * w[3], w[1] + d * w[4], w[2] + d * w[5]};
      const int q[3] = {h.position.x, h.position.y, h.position.z};
      // The hit voxel spans q to q + size on each axis. One more voxel is allowed on either side,
      // plus one unit for rounding: with size 1024 and q = 4096, p may lie from 3071 to 6145. The
      // break counts a ray once even if several axes fail.
      for (int a = 0; a < 3; ++a)
        if (p[a] < float(q[a]) - size - 1.0f || p[a] > float(q[a]) + 2.0f * size + 1.0f) {
          ++farther;
          break;
        }
    }
    state.counters["rays_hit_or_miss_unlike_peer"] = maskDiffers;
    state.counters["hits_beyond_one_voxel_of_peer"] = farther;
    state.counters["hits"] = hits;
    // Reported rather than refused, so the timings still come: on the sample
    // terrain many casts end voxels before the peer's faces.
    std::fprintf(stderr, "probe rays: %d hits, %d hit or miss unlike the peer, %d beyond one voxel of its hit\n",
                 hits, maskDiffers, farther);
  }
  double peerTime = 0;
#endif
  double far = 0, near = 0;
  int runs = 0;
  for (auto _ : state) {
    for (const float end : {327680.0f, 2048.0f}) {
      // The previous trace overwrote work, so the rays are restored before each run, outside the
      // timed span.
      work = rays;
      for (RT::_Ray& r : work) r.mWords[6] = end;
      const auto a = Clock::now();
      t.rt->TraceRays(work.data(), 1024, &s);
      (end > 3000.0f ? far : near) += Seconds(a, Clock::now());
    }
#if KE_BENCH_EMBREE
    const auto a = Clock::now();
    float sum = 0;
    // Adding up the distances and handing the sum to DoNotOptimize keeps the compiler from
    // dropping the casts.
    for (const RT::_Ray& r : rays) sum += peer.Cast(r.mWords, r.mWords + 3, 327680.0f);
    benchmark::DoNotOptimize(sum);
    peerTime += Seconds(a, Clock::now());
#endif
    ++runs;
  }
  state.counters["us_per_ray_first_end_327680"] = far / runs / 1024 * 1e6;
  state.counters["us_per_ray_first_end_2_voxels"] = near / runs / 1024 * 1e6;
#if KE_BENCH_EMBREE
  state.counters["embree_us_per_ray"] = peerTime / runs / 1024 * 1e6;
  state.counters["ratio_to_embree_2_voxels"] = near / peerTime;
  state.counters["ratio_to_embree_327680"] = far / peerTime;
  state.counters["embree_quads"] = double(peer.quads);
#endif
}
BENCHMARK(BM_RaytraceRunProbeRays)->Unit(benchmark::kMillisecond)->Iterations(3);

// Renders the view once through the tile run, then traces each pixel's primary ray on its own with
// a hand-filled job, and requires both to give the same colours bit for bit.
void BM_RaytraceRunTilesVsPixelRays(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  const RT::_RaySettings s = t.Settings();
  double tiles = 0, pixels = 0;
  bool same = true;
  for (auto _ : state) {
    auto a = Clock::now();
    // This must come first, because it fills mTargetMap, which the per-pixel loop compares
    // against.
    t.rt->RenderImage(t.view, t.frustum, 640, 360, &s);
    tiles += Seconds(a, Clock::now());
    // Per-pixel primary rays over the same view, tile by tile.
    auto job = std::make_unique<RT::_Job>();
    job->SetView(t.view, &t.frustum);
    job->mSize[0] = 640, job->mSize[1] = 360;
    job->mInvSize[0] = 1.0f / 640, job->mInvSize[1] = 1.0f / 360;
    job->mSettings = s;
    job->mSettings.min_term_sdp = 10;
    // The first segment ends at this distance, but at least one unit past the near plane so that
    // it is never empty. With mInvTan[0] = 1 it would be 2048 * 640 * 0.5 = 655360.
    const float d = std::max(std::ldexp(2.0f, 10) * 640.0f * job->mInvTan[0] * 0.5f, job->mNear + 1.0f);
    a = Clock::now();
    for (int ty = 0; ty < 360; ty += 32)
      for (int tx = 0; tx < 640; tx += 32) {
        // The tile fields must be set before its pixels are traced, since results land in mRays by
        // position within the tile. The image height is not a multiple of 32, so the last row of
        // tiles covers only 8 pixel rows.
        job->mTileOrigin[0] = tx, job->mTileOrigin[1] = ty, job->mTileSize = 32;
        for (int y = ty; y < std::min(ty + 32, 360); ++y)
          for (int x = tx; x < std::min(tx + 32, 640); ++x) {
            RT::_RayState st;
            st.mStart = job->mNear, st.mFirstEnd = d, st.mStartLevel = 10;
            const RT::_CamRay c = RT::_CameraRay(*job, x, y);
            t.rt->_TraceRayAlong(*job, x, y, c.dir, c.scale, st);
            // Slots are counted from the tile's corner, 32 to a row: pixel (33, 2) lies in the
            // tile at x = 32 and uses slot 2 * 32 + 1 = 65.
            const float* r = job->mRays[(y - ty) * 32 + (x - tx)].mWords;
            const auto& m = t.rt->mTargetMap.data[t.rt->mTargetMap.stride * y + x];
            uint16_t h[3];
            // The map stores half floats, so the ray's colour is converted the same way before the
            // six bytes are compared.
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
#if KE_BENCH_EMBREE
  // Embree's primary rays of the same view; the hit masks must agree.
  const EmbreeTerrain& peer = Peer();
  auto job = std::make_unique<RT::_Job>();
  job->SetView(t.view, &t.frustum);
  job->mSize[0] = 640, job->mSize[1] = 360;
  job->mInvSize[0] = 1.0f / 640, job->mInvSize[1] = 1.0f / 360;
  // Renders again so that mPropsMap holds this view when the hit masks are compared below.
  t.rt->RenderImage(t.view, t.frustum, 640, 360, &s);
  int differ = 0;
  const auto a = Clock::now();
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) {
      const RT::_CamRay c = RT::_CameraRay(*job, x, y);
      const bool hit = peer.Cast(job->mOrigin, c.dir, s.mMaxDistance) >= 0.0f;
      const auto& p = t.rt->mPropsMap.data[t.rt->mPropsMap.stride * y + x];
      // As with the probe rays, 31 in the upper six bits means a miss. Here a single differing
      // pixel marks the benchmark as failed.
      differ += hit != ((reinterpret_cast<const uint8_t*>(p.mWords)[15] >> 2) != 31);
    }
  const double embree = Seconds(a, Clock::now());
  if (differ) state.SkipWithError(("hit masks differ from the peer's: " + std::to_string(differ)).c_str());
  state.counters["embree_pixel_rays_s"] = embree;
  state.counters["ratio_to_embree"] = tiles / double(state.iterations()) / embree;
#endif
}
BENCHMARK(BM_RaytraceRunTilesVsPixelRays)->Unit(benchmark::kMillisecond)->Iterations(1);

// Times the same image rendered locally and then through shared blocks by forked workers, whose
// number is the benchmark argument.
void BM_RaytraceRunWorkers(benchmark::State& state)
{
  Terrain& t = Sample();
  if (!t.ok) return state.SkipWithError("no sample terrain");
  const RT::_RaySettings s = t.Settings();
  const int workers = int(state.range(0));
  // The process id in the name keeps simultaneous runs out of each other's folder.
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
    // All blocks are opened before the first fork, so every child inherits the exchange and the
    // mutex table ready for use.
    for (int i = 0; i < workers; ++i) ex.OpenBlock(("b" + std::to_string(i)).c_str(), 2, true, mutexes);
    for (int i = 0; i < workers; ++i) {
      const pid_t p = ::fork();
      // The child leaves through _exit, which skips static destructors and exit handlers that
      // belong to the parent.
      if (p == 0) ::_exit(KmRtWorkerRun(*t.rt, ex, mutexes, i));
      pids.push_back(p);
    }
    // The clock starts after the fork calls, so they are not counted as remote time.
    a = Clock::now();
    t.rt->RenderImageRemote(t.view, t.frustum, 256, 256, &s, ex, mutexes, 60000, 60000);
    remote += Seconds(a, Clock::now());
    ex.ReleaseBlocks(1000, 0);
    // Each child is reaped before the mutex table it was using is closed.
    for (const pid_t p : pids) ::waitpid(p, nullptr, 0);
    KmCloseMutexTable(mutexes);
  }
  std::filesystem::remove_all(folder);
  // A value of 1 is perfect scaling: 8 s locally against 2.5 s on 4 workers gives 3.2 / 4 = 0.8.
  state.counters["speedup_per_worker"] = local / remote / workers;
}
BENCHMARK(BM_RaytraceRunWorkers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
