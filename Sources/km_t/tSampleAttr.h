// The hyperuniform direction set ("HU set"): one fixed, process-wide table of
// 65,535 unit directions that voxel normals index into. The set is nested:
// for every level L in 8..16 its first 2^L - 1 directions are an evenly spread
// subset, so an L-bit index means the same direction at every larger level.
//
// The voxel renderer's set-up calls _HUSet::Init with the path of
// "Materials/Data/hu_set64k.dat" once, then asks for the N16 maps it needs;
// the voxel layers, the renderer and the light-probe compiler read the table
// directly. Every server and client must load the same file: the generator
// (tSampleAttrGen.cpp) only runs when the file is missing or unusable.
//
// Sample word: bits 0..15 X, bits 16..31 Y, x = (X - 32767) / 32767, likewise
// y; z = +-sqrt(max(0, 1 - x^2 - y^2)), negative at odd table indices.
// Entry 0 is "no normal".
#pragma once

#include <cstdint>
#include <memory>

namespace KE_SAMPLE_ATTR {

class _HUSet
{
public:
  static constexpr int32_t kMinLevel = 8;
  static constexpr int32_t kMaxLevel = 16;
  static constexpr uint32_t kWordCount = 65536;
  static constexpr uint64_t kFileBytes = 262144;

  // The table; valid once Init has returned 0.
  static uint32_t sSamples[kWordCount];

  // Loads the set file, or generates the set and writes the file (an empty
  // path: generates and writes nothing); then builds the lookup tables.
  // flags bit 0: verbose progress on gLog. 0 when ready.
  static int32_t Init(const char* path, uint32_t flags);
  static bool IsReady();

  // 0 on success, -1 when the file is missing, of the wrong size or short.
  static int32_t LoadFromFile(const char* path);

  // Index (1..2^level - 1) of the closest subset direction among the cells
  // searched, -1 when none was found. The set must be ready and level in
  // 8..16. visited receives the number of samples compared.
  static int32_t FindClosestSample(const float dir[3], int32_t level, uint32_t* visited = nullptr);

  // Decodes a sample word stored at table index `index`.
  static void DecodeSample(uint32_t word, uint32_t index, float out[3]);

  // Writes the table to path (after generation only). Failures are logged.
  static int32_t SaveToFile(const char* path);
};

} // namespace KE_SAMPLE_ATTR

// Maps from N16 normals (16-bit packed directions) to HU set indices.
struct _N16Sample
{
  struct _NLUT
  {
    std::unique_ptr<uint16_t[]> map; // 65,536 entries once built
    uint32_t size = 0;               // 2^level
    int32_t level = 0;

    // Builds the map of a level: 0 when built or already built, -1 when
    // the set is not ready or the level is outside 8..16.
    static int32_t _InitHUSubsetMap(int32_t level);

    // The slot of a level (8..16), null outside that range; its map is null
    // until built.
    static const _NLUT* Get(int32_t level);
  };
};
