// The surface collidees and the collidee holder of the physics world.
//
// The world driver lists up to 64 surface collidees (voxel materials by index
// and name, with sampling fields of its own) when it sets up the legacy
// physics. The holder also keeps the coverage tables of the collidee updater,
// three region lists, debug shapes and two texts. The updater's volume
// refresh has no effect in this system, so the coverage tables stay empty;
// their operations and teardown are here for the records that hold them.
// Frame thread only: the holder's mutexes belong to its users.
#pragma once

#include "Database/Private/BtStorage/BtStorage.h"
#include "kmVolumeCD/DebugPrimitive.h"
#include "km_t/TCont.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct KmPhysSurfaceCollidee
{
  static constexpr int32_t kNameChars = 31;

  uint32_t ids[4];
  uint32_t id;
  char name[kNameChars + 1];
  uint64_t driverFields[8]; // sampling state, the world driver's

  // id, and the name cut to its first 31 characters.
  static void SetName(KmPhysSurfaceCollidee* c, const char* name, uint32_t id);
  // b, c, d and a into the four ids, in this order.
  static void SetIds(KmPhysSurfaceCollidee* c, uint32_t a, uint32_t b, uint32_t cc, uint32_t d);
};

namespace KmPhysics {
struct CollideeUpdater
{
  // Elements keyed by a cell position (x, y, z).
  struct CoverageHT
  {
    struct HTElm
    {
      int32_t x, y, z;
      uint32_t value;
    };
    using Node = _TSimpleChain_<HTElm>;

    uint32_t allocBuckets = 0;
    uint32_t buckets = 0; // in use, a power of two
    Node** table = nullptr;
    uint32_t count = 0;
    uint32_t minSize = 0;
    uint8_t releaseWhenEmpty = 0;
    uint8_t autoShrink = 0;
    float growLoad = 0.0f;
    uint32_t growAt = 0;
    float shrinkLoad = 0.0f;
    int32_t shrinkAt = 0;

    static uint32_t Hash(int32_t x, int32_t y, int32_t z)
    {
      return uint32_t(x) * 99277u + uint32_t(y) * 101209u + uint32_t(z) * 104729u;
    }
    // Every element back to the pool; may shrink or release the buckets.
    void Clear();
    // n buckets (a power of two, or 0 to release them): 0, or -1 with the
    // table unchanged when the array cannot be had.
    int32_t Rehash(uint32_t n);
    // Clear and free the bucket array.
    void Destroy();
  };

  struct CoverageRecord
  {
    ke::database::ReadBtHandle handles[6];
  };

  struct CoverageSet
  {
    CoverageHT* tables[6] = {};
    std::vector<CoverageRecord> records;
  };
};
} // namespace KmPhysics

struct KmPhysCollideeRegion
{
  int32_t box[6] = {0x7fffffff, 0x7fffffff, 0x7fffffff, int32_t(0x80000000), int32_t(0x80000000),
                    int32_t(0x80000000)};
  int32_t index = -1;
  uint64_t stamp = 0;
  int64_t first = -1;
  int64_t last = -1;
  int32_t box2[6] = {0x7fffffff, 0x7fffffff, 0x7fffffff, int32_t(0x80000000), int32_t(0x80000000),
                     int32_t(0x80000000)};
  int32_t index2 = -1;
  uint64_t stamp2 = 0;
  uint32_t flags = 0;
};

class KmPhysSurfaceCollidees
{
public:
  static constexpr int32_t kMaxCollidees = 64;

  KmPhysSurfaceCollidees() = default;
  ~KmPhysSurfaceCollidees();
  KmPhysSurfaceCollidees(const KmPhysSurfaceCollidees&) = delete;
  KmPhysSurfaceCollidees& operator=(const KmPhysSurfaceCollidees&) = delete;

  // The index of a new zero-filled collidee; -1 when 64 are held.
  int32_t Add();
  // Empties the region lists; the collidees stay.
  void Clear();

  std::vector<KmPhysSurfaceCollidee> collidees;
  std::vector<KmPhysics::CollideeUpdater::CoverageSet> coverageSets;
  std::mutex lock0, lock1;
  std::vector<KmPhysCollideeRegion> regions[3];
  VmCDDebugList debugShapes;
  std::string texts[2];
};
