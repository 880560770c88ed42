// What the registered voxel collections hold, read from the project core's plotter heads:
// per collection its pens (a head's LOD records) and their layer descriptors in use. The
// server's statistics table and the world driver read it; it needs no world.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KmVolumeDescriptorInfo
{
  uint32_t index = 0;    // in the pen, 0..91
  uint32_t layerIdx = 0; // the layer the descriptor refers to
  uint32_t lodIndex = 0;
  bool consistent = false; // the bound layer is the one the manager has under layerIdx now
  bool hasLod = false;
  std::string layerName;
  uint64_t btCount = 0;
};
struct KmVolumePenInfo
{
  std::vector<KmVolumeDescriptorInfo> layers;
  uint32_t unusedCount = 0;
};
struct KmVolumeCollectionInfo
{
  uint32_t id = 0;
  std::string name;
  uint32_t penCount = 0;
  std::vector<KmVolumePenInfo> pens; // stops before the first pen that cannot be reached
  bool penOutOfRange = false;        // pens.size() is that pen's index
};

// Appends the collections 0, 1 and 3 that are registered (collection 2 holds no content of
// its own), in that order; nothing without a project core.
void KmCollectVolumeDbInfo(std::vector<KmVolumeCollectionInfo>& out);
