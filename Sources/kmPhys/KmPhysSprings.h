// Springs between two legacy objects, or between one object and a fixed world
// point (the "terrain" end), and the manager that owns them. The world driver
// creates springs and fills in their points and parameters; the physics step
// turns them into forces (KmPhysStepSprings.cpp); an object's springs go when
// it leaves the simulation.
#pragma once

#include "KmPhysSimParams.h"
#include "km_t/KmSlotTable.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace KmPhysics {

struct _SpringEnd
{
  int32_t oIdx;   // -1: none (end B: the terrain)
  float point[3]; // object frame with a simulated object, else a world point; metres
};

struct _Spring
{
  uint32_t id; // the slot index
  union {
    _SpringEnd endA;
    struct
    {
      int32_t oIdxA;
      float pointA[3];
    };
  };
  union {
    _SpringEnd endB;
    struct
    {
      int32_t oIdxB;
      float pointB[3];
    };
  };
  float activity;
  int64_t lastUpdateStamp;
  int64_t lastStepUs;
  float lastForce;
  float lastExtension;
  float lastDirection[3];
  float restLen;
  float maxExt;   // 0: no cap
  float maxCompr; // 0: no cap
  float slack;
  float stiffness; // newtons per metre
  float damping;   // newtons per metre per second
  float breakForce; // 0: unbreakable
  int64_t updateInterval;
  uint8_t enabled;
  uint8_t broken;

  // Every byte zero, then the defaults.
  void SetDefaults();
  std::string ToString(const char* separator) const;
};

class SpringManager
{
public:
  SpringManager() = default;
  ~SpringManager() { Clear(); }
  SpringManager(const SpringManager&) = delete;
  SpringManager& operator=(const SpringManager&) = delete;

  // A spring between two live objects, or one object and the terrain (the
  // other index -1); null on a bad pair or when nothing can be had.
  _Spring* AddSpring(int32_t obj1Idx, int32_t obj2Idx);
  // The chain entries removed, or -1 for an index without a chain slot.
  int32_t RemoveAllSprings(int32_t objIdx);
  int32_t AllocSpring();
  void FreeSpring(int32_t springIdx);
  void LinkObject(int32_t objIdx, uint32_t springIdx);
  static int32_t UnlinkSpring(KmIntChainBucket& chain, uint32_t springIdx);
  void Clear();

  _Spring* Get(int32_t idx) const { return mSprings.IsValid(idx) ? static_cast<_Spring*>(mSprings.At(idx)) : nullptr; }
  const KmSlotTable& Table() const { return mSprings; }
  // The chain of an object, or null without a slot.
  const KmIntChainBucket* Chain(int32_t objIdx) const
  {
    return objIdx >= 0 && size_t(objIdx) < mChains.size() ? &mChains[size_t(objIdx)] : nullptr;
  }

private:
  KmSlotTable mSprings; // _Spring*
  std::vector<KmIntChainBucket> mChains;
  std::mutex mLock; // kept for the owners; nothing here takes it
};

} // namespace KmPhysics

namespace KmPhysExecuteStep {
// The spring forces of one domain step, before its objects are stepped.
void ApplySimpleSprings(int64_t startUs, int32_t stepUs);
void ApplySimpleSpring(int32_t springIdx, int64_t startUs, int32_t stepUs);
} // namespace KmPhysExecuteStep
