// The coordinate sets both sides of the voxel database benchmark build: one
// definition, so the voxel counts and checksums can be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kebench {

struct Voxel
{
  int32_t x, y, z;
  uint32_t colour; // 0 where the scene has no colour
};

enum class Scene
{
  DenseFull,   // 256^3 cube, every voxel
  DenseHalf,   // 256^3 cube, each voxel with probability 1/2
  SphereShell, // one-voxel shell of radius 200 with a 32-bit colour per voxel
  Scattered,   // 10^6 voxels scattered over a 2048^3 box
};

const char* SceneName(Scene s);
// Sorted by x first, so BT-aligned x slabs split it between threads.
const std::vector<Voxel>& GetScene(Scene s);
// Order-independent checksum of a set of positions.
inline uint64_t VoxelHash(int32_t x, int32_t y, int32_t z)
{
  uint64_t h = uint64_t(uint32_t(x)) * 0x9E3779B97F4A7C15ull ^ uint64_t(uint32_t(y)) * 0xC2B2AE3D27D4EB4Full ^
               uint64_t(uint32_t(z)) * 0x165667B19E3779F9ull;
  return h ^ (h >> 29);
}
// The one-thread access scenes: 10^6 distinct voxels uniform in [0, 1024)^3 in
// random order, and 10^6 probes of which the even ones are voxels of that set
// and the odd ones uniform positions of the box, with the exact hit count.
const std::vector<Voxel>& GetRandomBoxVoxels();
const std::vector<Voxel>& GetRandomBoxProbes();
uint64_t GetRandomBoxProbeHits();
// Index ranges [begin, end) of a scene's voxels for t threads, split at BT (8-voxel) x boundaries.
std::vector<std::pair<size_t, size_t>> SplitByBtSlabs(const std::vector<Voxel>& v, int threads);

} // namespace kebench
