// The light grid: a spatial hash of the scene's point lights in 8-unit cells, packed for
// the GPU (coarse bucket words and 16-bit light indices) with fine tables for point
// queries on the CPU, and the step of the per-object lookup that collects the lights
// touching an object's box. Built and read on the frame thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ke::render {

// One point light as the front end hands it over (40 bytes).
struct PointLight
{
  float position[3] = {0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
  float colour[3] = {0.0f, 0.0f, 0.0f}; // already multiplied by the intensity
  float inner = 0.0f;                   // inner radius
  float falloff = 0.0f;
  int32_t shadowIndex = -1; // the light's shadow cube in the frame's point-shadow list, -1 none
};
static_assert(sizeof(PointLight) == 40);

inline constexpr uint32_t kLightGridCoarseBuckets = 4096;
inline constexpr uint32_t kLightGridFineBuckets = 16384;
inline constexpr uint32_t kLightGridIndexCapacity = 8192; // u16 entries of the index buffer
inline constexpr uint32_t kLightGridMaxCellsPerLight = 64;
inline constexpr uint32_t kMaxObjectLights = 32;

// The cell of a coordinate: floor(c / 8).
int32_t LightGridCell(float coordinate) noexcept;
// The 16-bit hash of a cell; its low 12 bits are the coarse bucket, its low 14 the fine.
uint32_t LightGridCellHash(int32_t x, int32_t y, int32_t z) noexcept;

// The per-object lookup's state: a box, the lights it touches (32 slots of 16 bits, two per
// word) and whether more than 32 touched it.
struct LightQuery
{
  float boxMin[3] = {0.0f, 0.0f, 0.0f};
  float boxMax[3] = {0.0f, 0.0f, 0.0f};
  uint32_t* stamps = nullptr; // one per light: the stamp of the query that last saw it
  uint32_t stamp = 0;
  std::array<uint32_t, kMaxObjectLights / 2> slots{};
  uint32_t used = 0;
  uint8_t overflow = 0;

  uint16_t Slot(uint32_t i) const noexcept { return uint16_t(slots[i / 2] >> (16 * (i & 1))); }
};

class LightGrid
{
public:
  // Rebuilds every table from `lights`.
  void Build();
  // Centre, radius and every other field equal; a NaN never equals.
  static bool SameLight(const PointLight& a, const PointLight& b) noexcept;
  // Adds light `index` to the query when its sphere reaches into the box (strictly), once
  // per query; past 32 lights the query overflows instead.
  void AddLightIfTouching(LightQuery& query, uint32_t index) const noexcept;
  // True when the light's sphere reaches into the box (distance below the radius).
  static bool Touches(const PointLight& light, const float boxMin[3], const float boxMax[3]) noexcept;

  // The 16-bit light index at entry k of the index buffer.
  uint16_t IndexEntry(uint32_t k) const noexcept { return uint16_t(lightIndices[k / 2] >> (16 * (k & 1))); }

  std::vector<PointLight> lights; // at most 512, kept so by the front end

  // GPU tables.
  std::array<uint32_t, kLightGridCoarseBuckets> coarseBuckets{}; // (count << 16) | first entry
  std::array<uint32_t, kLightGridIndexCapacity / 2> lightIndices{}; // coarse entries, then the global lights
  std::array<uint32_t, 4> header{}; // valid, first global entry, global count, 0

  // Point-query tables: the lights of fine bucket b are fineLights[fineStart[b] .. fineStart[b + 1]).
  std::vector<uint32_t> fineStart;
  std::vector<uint16_t> fineLights;
  // Lights whose cell range spans more than 64 cells: in no bucket at all.
  std::vector<uint16_t> largeLights;
  // Every light outside the coarse buckets: the large ones, then those moved out when the
  // index buffer overflowed.
  std::vector<uint16_t> globalLights;

private:
  void SetIndexEntry(uint32_t k, uint16_t light) noexcept;

  std::vector<uint16_t> mCoarse, mFine;           // every light's buckets, in light order
  std::vector<uint32_t> mCoarseOffset, mFineOffset; // per light, plus one
  std::vector<uint32_t> mCoarseStamp, mFineStamp;
  uint32_t mStamp = 0;
  std::vector<uint32_t> mFineCount; // 16385
  std::vector<uint8_t> mGlobal;     // per light
};

} // namespace ke::render
