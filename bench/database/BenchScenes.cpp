/*
 * Generates the voxel coordinate sets for the database benchmarks from fixed seeds, so repeated
 * runs of one build see the same data. Scenes are built on first request and kept in static
 * storage, and callers get references to them. The random-box set feeds the probe list, and both
 * feed the exact hit count, so asking for the hits builds the other two as well. The slab splitter
 * cuts a scene into index ranges for threads and relies on the x-first order in which scenes are
 * made.
 */
#include "BenchScenes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

namespace kebench {

const char* SceneName(Scene s)
{
  switch (s) {
  case Scene::DenseFull: return "dense_full";
  case Scene::DenseHalf: return "dense_half";
  case Scene::SphereShell: return "sphere_shell";
  case Scene::Scattered: return "scattered";
  }
  return "?";
}

static std::vector<Voxel> Make(Scene s)
{
  std::vector<Voxel> v;
  std::mt19937_64 rng(1234);
  switch (s) {
  case Scene::DenseFull:
  case Scene::DenseHalf:
    // A fair bit keeps about 128 of the 256 voxels in a z column; reserving 130 leaves room for
    // chance, so the vector should not have to grow.
    v.reserve(s == Scene::DenseFull ? 256 * 256 * 256 : 256 * 256 * 130);
    for (int32_t x = 0; x < 256; ++x)
      for (int32_t y = 0; y < 256; ++y)
        for (int32_t z = 0; z < 256; ++z)
          if (s == Scene::DenseFull || (rng() & 1)) v.push_back({x, y, z, 0});
    break;
  // Keeps positions whose distance from the origin lies in [199.5, 200.5), so a bound of 201
  // covers the shell. The colour's top byte is 0xFF, so it is never 0, which would mean no colour.
  // Negative coordinates wrap in the low byte: -200 & 255 is 56.
  case Scene::SphereShell: {
    const double r = 200.0;
    for (int32_t x = -201; x <= 201; ++x)
      for (int32_t y = -201; y <= 201; ++y)
        for (int32_t z = -201; z <= 201; ++z) {
          const double d = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
          if (d >= r - 0.5 && d < r + 0.5)
            v.push_back({x, y, z, 0xFF000000u | uint32_t(x & 255) | uint32_t(y & 255) << 8 | uint32_t(z & 255) << 16});
        }
    break;
  }
  case Scene::Scattered: {
    std::uniform_int_distribution<int32_t> d(-1024, 1023);
    v.reserve(1000000);
    for (int i = 0; i < 1000000; ++i) v.push_back({d(rng), d(rng), d(rng), 0});
    // Sorting brings equal positions together for std::unique and gives the x-first order that
    // SplitByBtSlabs needs. Dropping duplicates can leave slightly fewer than 10^6 voxels.
    std::sort(v.begin(), v.end(), [](const Voxel& a, const Voxel& b) {
      return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
    });
    v.erase(std::unique(v.begin(), v.end(),
                        [](const Voxel& a, const Voxel& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }),
            v.end());
    break;
  }
  }
  return v;
}

const std::vector<Voxel>& GetScene(Scene s)
{
  static std::vector<Voxel> scenes[4];
  auto& v = scenes[int(s)];
  // The first call for a scene fills its slot without a lock, so make it before starting threads
  // that use the scene.
  if (v.empty()) v = Make(s);
  return v;
}

namespace {

// Gives each axis 21 bits, so distinct positions get distinct keys as long as coordinates stay
// within -2^20 to 2^20 - 1. The box here only uses 0 to 1023.
uint64_t PackVoxel(const Voxel& v)
{
  return uint64_t(uint32_t(v.x) & 0x1FFFFF) | uint64_t(uint32_t(v.y) & 0x1FFFFF) << 21 |
         uint64_t(uint32_t(v.z) & 0x1FFFFF) << 42;
}

} // namespace

const std::vector<Voxel>& GetRandomBoxVoxels()
{
  static const std::vector<Voxel> v = [] {
    std::vector<Voxel> out;
    std::unordered_set<uint64_t> seen;
    std::mt19937_64 rng(4321);
    std::uniform_int_distribution<int32_t> d(0, 1023);
    out.reserve(1000000);
    while (out.size() < 1000000) {
      const Voxel p{d(rng), d(rng), d(rng), 0};
      if (seen.insert(PackVoxel(p)).second) out.push_back(p);
    }
    return out;
  }();
  return v;
}

const std::vector<Voxel>& GetRandomBoxProbes()
{
  static const std::vector<Voxel> v = [] {
    const auto& set = GetRandomBoxVoxels();
    std::vector<Voxel> out;
    std::mt19937_64 rng(8765);
    std::uniform_int_distribution<int32_t> d(0, 1023);
    out.reserve(1000000);
    for (int i = 0; i < 1000000; ++i)
      out.push_back((i & 1) ? Voxel{d(rng), d(rng), d(rng), 0} : set[rng() % set.size()]);
    return out;
  }();
  return v;
}

uint64_t GetRandomBoxProbeHits()
{
  // Counted rather than assumed to be 500000: the even probes are all hits, but an odd one can
  // land on a set voxel too, with a chance of about 10^6 / 2^30. Repeated probes count each time.
  static const uint64_t hits = [] {
    std::unordered_set<uint64_t> set;
    for (const Voxel& p : GetRandomBoxVoxels()) set.insert(PackVoxel(p));
    uint64_t n = 0;
    for (const Voxel& p : GetRandomBoxProbes()) n += set.count(PackVoxel(p));
    return n;
  }();
  return hits;
}

// Needs v sorted by x. DenseFull with 8 threads puts the first cut at 2097152, where x goes from
// 31 to 32; 31 >> 3 is 3 and 32 >> 3 is 4, so the cut stays there. The shift rounds down, so x
// from -8 to -1 falls in one BT.
std::vector<std::pair<size_t, size_t>> SplitByBtSlabs(const std::vector<Voxel>& v, int threads)
{
  std::vector<std::pair<size_t, size_t>> parts;
  size_t begin = 0;
  for (int t = 0; t < threads; ++t) {
    size_t end = t + 1 == threads ? v.size() : v.size() * size_t(t + 1) / size_t(threads);
    // Move the cut to the next BT boundary in x so no BT is shared.
    while (end > begin && end < v.size() && (v[end].x >> 3) == (v[end - 1].x >> 3)) ++end;
    parts.emplace_back(begin, end);
    begin = end;
  }
  return parts;
}

} // namespace kebench
