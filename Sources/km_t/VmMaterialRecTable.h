// The legacy scene's fixed table of 16384 material records: set-up and
// clearing. A record's reference index points into the voxel layer
// database's material registry, which installs itself through
// VmSetMaterialRefRegistry; only the fields used here are declared.
#pragma once

#include "TObjRef.h"

#include <cstdint>

// The voxel database's registry, as the records see it.
class VmMaterialRefRegistry
{
public:
  virtual ~VmMaterialRefRegistry() = default;
  // Counts a release of the entry at refIndex when that slot is in use.
  virtual void ReleaseRef(int32_t refIndex) = 0;
};

void VmSetMaterialRefRegistry(VmMaterialRefRegistry* registry);

// A material record: 360 bytes, the layout the raytracer's sky and the game
// core's demo volumes index by.
struct VmMaterialRec
{
  // A texture slot: kind 0 is empty; textureId names a legacy texture.
  struct TextureSlot
  {
    uint32_t kind = 0;
    uint32_t textureId = 0;
  };
  static constexpr int32_t kTextureSlots = 16;

  TObjRef name;
  int32_t refIndex = -1;
  uint32_t flags = 0;
  float colours[16] = {}; // four RGBA colours
  TextureSlot textures[kTextureSlots];
  uint8_t reserved[144] = {};

  VmMaterialRec() = default;
  // Passes the record to the registry's reference release; nothing without a
  // registry.
  void ReleaseRef();
};

static_assert(sizeof(VmMaterialRec) == 360);

// The texture id of a record's slot, or -1 when the slot number is above 15
// or the slot is empty (kind 0).
inline int32_t KmMatGetTexture(const VmMaterialRec& rec, uint32_t slot)
{
  if (slot >= uint32_t(VmMaterialRec::kTextureSlots) || rec.textures[slot].kind == 0) return -1;
  return int32_t(rec.textures[slot].textureId);
}

struct VmMaterialRecTable
{
  static constexpr int32_t kCapacity = 16384;

  int32_t count = 0;
  VmMaterialRec records[kCapacity];

  // Empties the table (names released, reference indices 0) and publishes it.
  void Init();
  // Releases the references of the first count records; count becomes 0.
  void Clear();
};

// The published table: first record, capacity and set-up flag.
extern VmMaterialRec* gVmMaterialRecs;
extern int32_t gVmMaterialRecCapacity;
extern int32_t gVmMaterialRecTableReady;
