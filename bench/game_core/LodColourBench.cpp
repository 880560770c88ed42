// Colour across levels of detail along a coherent path where the requested
// LOD is empty and the next coarser one full, so every lookup blends: ours
// through the per-level windows, and (with -DKE_BENCH_OPENVDB=ON) OpenVDB's
// BoxSampler over a Vec3SGrid of the coarser LOD's colours through a cached
// accessor. Both first agree within 1/255 on every path position; then ns
// per lookup, our sampler calls per lookup and ours / peer are reported.
#include "game_core/Query/KmVolumePyramid.h"

#include <benchmark/benchmark.h>

#ifdef KE_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#endif

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kPath = 4096;

// The colour of a LOD 1 cell (edge 2 voxels, centre at 2c + 1).
void CellColour(int32_t cx, int32_t cy, int32_t cz, float rgba[4])
{
  rgba[0] = float(uint32_t(cx * 37 + cy * 11 + cz * 5) & 255u) / 255.0f;
  rgba[1] = float(uint32_t(cx * 3 + cy * 53 + cz * 7) & 255u) / 255.0f;
  rgba[2] = float(uint32_t(cx * 17 + cy * 5 + cz * 29) & 255u) / 255.0f;
  rgba[3] = 1.0f;
}

class CoarseOnlySource final : public KmVoxelLayerSource
{
public:
  LevelInfo GetLevelInfo(uint32_t, uint64_t, uint64_t) const override { return {}; }
  bool ReadColor(int32_t lod, uint32_t, const TVector3<int>& p, float rgba[4]) const override
  {
    ++reads;
    if (lod != 1) return false;
    CellColour(p.x >> 1, p.y >> 1, p.z >> 1, rgba);
    return true;
  }
  mutable uint64_t reads = 0;
};

struct Path
{
  std::vector<std::array<int32_t, 3>> points;
  Path()
  {
    for (int i = 0; i < kPath; ++i) points.push_back({1000 + i, 200 + i / 7, -300 + i / 13});
  }
  static const Path& Get()
  {
    static Path path;
    return path;
  }
};

const float kDefault[4] = {0, 0, 0, 1};

struct Ours
{
  CoarseOnlySource source;
  _KmVolumePyramid pyramid;
  Ours() { pyramid.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 1); }
  void Lookup(const std::array<int32_t, 3>& p, float out[4])
  {
    int32_t pair[2];
    _KmVolumePyramid::ColourSample s;
    pyramid._TraverseLod(pair, 32, p.data(), 0, 1, s, 0, kDefault);
    std::copy(s.rgba, s.rgba + 4, out);
  }
};

double& OursNs()
{
  static double ns = 0;
  return ns;
}

template <typename F>
double Time(benchmark::State& state, F&& lookup)
{
  const Path& path = Path::Get();
  float sink = 0;
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& p : path.points) {
      float c[4];
      lookup(p, c);
      sink += c[0];
    }
    n += kPath;
  }
  benchmark::DoNotOptimize(sink);
  const double ns =
    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
  state.SetItemsProcessed(n);
  state.counters["ns_per_lookup"] = ns;
  return ns;
}

// The exact blend: trilinear between the LOD 1 centres around p.
void Expected(const std::array<int32_t, 3>& p, float out[4])
{
  int32_t c0[3];
  float f[3];
  for (int a = 0; a < 3; ++a) {
    c0[a] = (p[a] - 1) >> 1;
    f[a] = float(p[a] - (2 * c0[a] + 1)) / 2.0f;
  }
  float v[8][4];
  for (int k = 0; k < 8; ++k) CellColour(c0[0] + (k & 1), c0[1] + ((k >> 1) & 1), c0[2] + (k >> 2), v[k]);
  KmTrilinearRGBA(out, v, f);
}

bool Agree(benchmark::State& state, const char* who, void (*lookup)(const std::array<int32_t, 3>&, float*))
{
  // Twice along the path: the second pass answers from the windows.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& p : Path::Get().points) {
      float got[4], want[4];
      lookup(p, got);
      Expected(p, want);
      for (int ch = 0; ch < 3; ++ch)
        if (std::fabs(got[ch] - want[ch]) > 1.0f / 255.0f) {
          state.SkipWithError((std::string(who) + ": colour off at x " + std::to_string(p[0])).c_str());
          return false;
        }
    }
  return true;
}

Ours& TheOurs()
{
  static Ours ours;
  return ours;
}

void BM_LodBlendPath_Ours(benchmark::State& state)
{
  if (!Agree(state, "ours", [](const std::array<int32_t, 3>& p, float* c) { TheOurs().Lookup(p, c); })) return;
  Ours& ours = TheOurs();
  const uint64_t reads = ours.source.reads;
  const uint64_t lookups = ours.pyramid.mLevels[0].mLookups;
  OursNs() = Time(state, [&](const std::array<int32_t, 3>& p, float* c) { ours.Lookup(p, c); });
  const uint64_t n = ours.pyramid.mLevels[0].mLookups - lookups;
  state.counters["sampler_calls_per_lookup"] = double(ours.source.reads - reads) / double(n);
}
BENCHMARK(BM_LodBlendPath_Ours);

#ifdef KE_BENCH_OPENVDB
struct Peer
{
  openvdb::Vec3SGrid::Ptr grid;
  Peer()
  {
    openvdb::initialize();
    grid = openvdb::Vec3SGrid::create(openvdb::Vec3s(0, 0, 0));
    auto acc = grid->getAccessor();
    const Path& path = Path::Get();
    const auto& a = path.points.front();
    const auto& b = path.points.back();
    for (int32_t x = (a[0] >> 1) - 2; x <= (b[0] >> 1) + 2; ++x)
      for (int32_t y = (a[1] >> 1) - 2; y <= (b[1] >> 1) + 2; ++y)
        for (int32_t z = (a[2] >> 1) - 2; z <= (b[2] >> 1) + 2; ++z) {
          // Only the cells near the path: the grid stays small.
          if (std::abs(y - ((200 + (2 * x - 1000) / 7) >> 1)) > 3) continue;
          if (std::abs(z - ((-300 + (2 * x - 1000) / 13) >> 1)) > 3) continue;
          float c[4];
          CellColour(x, y, z, c);
          acc.setValue(openvdb::Coord(x, y, z), openvdb::Vec3s(c[0], c[1], c[2]));
        }
  }
  static Peer& Get()
  {
    static Peer peer;
    return peer;
  }
};

void BM_LodBlendPath_Peer(benchmark::State& state)
{
  Peer& peer = Peer::Get();
  auto acc = peer.grid->getConstAccessor();
  const auto lookup = [&](const std::array<int32_t, 3>& p, float* c) {
    // Voxel i holds the cell whose centre is at 2i + 1.
    const openvdb::Vec3R u((p[0] - 1) * 0.5, (p[1] - 1) * 0.5, (p[2] - 1) * 0.5);
    const openvdb::Vec3s v = openvdb::tools::BoxSampler::sample(acc, u);
    c[0] = v[0], c[1] = v[1], c[2] = v[2], c[3] = 1.0f;
  };
  for (const auto& p : Path::Get().points) {
    float got[4], want[4];
    lookup(p, got);
    Expected(p, want);
    for (int ch = 0; ch < 3; ++ch)
      if (std::fabs(got[ch] - want[ch]) > 1.0f / 255.0f) {
        state.SkipWithError(("peer: colour off at x " + std::to_string(p[0])).c_str());
        return;
      }
  }
  const double ns = Time(state, lookup);
  if (OursNs() > 0) state.counters["ours_over_peer"] = OursNs() / ns;
}
BENCHMARK(BM_LodBlendPath_Peer);
#endif

} // namespace
