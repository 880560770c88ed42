// KmPhysWorld: the one process-wide state of the legacy voxel-object physics.
//
// It owns the record tables (materials, classes, collision-detection classes,
// dynamic properties, joint groups, car properties), the class-pair collision
// matrix, the spring manager, the simulation parameters with the whole step
// state, the interactions, the per-step BT mask cache, the surface collidees,
// the debug-shape list and the frame-step statistics. A static initialiser
// builds it; everything reaches it through gKmPhysWorld. Objects of the legacy
// scene enter and leave the simulation through KmPhysAddObject and
// KmPhysRemoveObject. The world driver runs the step (KmPhysStep.h) each frame
// while the catch-up limit is positive. Frame thread only: the tables' mutexes exist for their
// owners, nothing here takes them.
//
// The physics defines no class of its own: whoever provides one writes it
// into the class table (tests use the fixture class of Tests/PhysicsFixture.h).
#pragma once

#include "KmPhysCollidees.h"
#include "KmPhysDynamic.h"
#include "KmPhysKinetic.h"
#include "KmPhysSimParams.h"
#include "KmPhysSprings.h"
#include "KmPhysVehicles.h"
#include "LegacyGraphics/LegacyBitmap.h"
#include "kmVolumeCD/DebugPrimitive.h"
#include "kmVolumeCD/KmVSegm.h"
#include "km_t/KmSlotTable.h"
#include "km_t/TObjRef.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct _KmPhysStepCtx;
struct _VmObj2_;
class VmScene;

struct _KmPhysMaterial
{
  uint64_t poolLink = 0; // the pool's free-list link while the record is free
  TObjRef name;          // the world driver finds materials by name
  int32_t cdClass = -1;  // the collision class: density and name; -1 none
};

struct _KmPhysCDClass
{
  uint32_t flags = 0;
  uint32_t reserved = 0;
  float density = 100.0f; // kg/m3 of the objects made of its materials
  TObjRef name;
};

using KmPhysStepOperation = uint32_t (*)(_KmPhysStepCtx& ctx, uint64_t domainId);

struct _KmPhysClass
{
  uint32_t flags = 0;
  uint32_t cdMatrixIndex = 0; // row and column in the class-pair collision matrix
  TObjRef name;
  KmPhysStepOperation stepOperation = nullptr; // null: the class is not stepped
};

// The step operation's view of one object in one domain step.
struct _KmPhysStepCtx
{
  _KmPhysSimParams* simParams;
  _KmPhysStepRec* step;
  _KmPhysStepDomain* domain;
  int32_t objIdx;
  _VmObj2_* object;
  uint64_t work0[3];
  _KmPhysKineticProps* kin;
  uint64_t work1[2];
  _KmPhysClass* cls;
  uint32_t work2;
  int32_t work3[4];
  uint64_t work4[3];
  uint64_t work5;
  uint32_t work6;
};

// The world driver's record of one interaction between two participants.
struct KmPhysInteractionPart
{
  uint32_t kind = 1;
  int32_t oidx = -1;
  uint32_t reserved = 0; // read by no one
  int32_t slot = -1;
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float editTransform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  uint8_t more[72] = {};
};

struct KmPhysInteractionRec
{
  uint32_t kind = 0;
  KmPhysInteractionPart partA;
  KmPhysInteractionPart partB;
  float point[3] = {};
  float normal[3] = {}; // not necessarily of unit length
  float impulse = 0;
  uint32_t flags = 0;
};

namespace KmPhysExecuteStep {
struct Interactions
{
  float mIntervalBetweenEditsS = 0.1f;
  int32_t mMaxEditsToExecPerInterval = 1;
  uint8_t mCanExecEdits = 0;
  uint64_t lastEditStampUs = ~uint64_t(0);
  float mPhysImpulseCarveDepthCf = 1.0f;
  float carveDy10cm = 0.0f;
  float carveDy1m = 0.0f;
  float carveDy10m = 0.0f;
  float carveFreq10cm = 20.0f;
  float carveFreq1m = 20.0f;
  float carveFreq10m = 20.0f;
  float carveFreq = 30.0f;
  uint8_t carveByVehicles = 0;
  std::vector<KmPhysInteractionRec> mInteractionArray;
  std::vector<KmPhysInteractionRec> mEditOpInteractionArray;
  uint8_t debugPrints = 0;
  uint8_t debugLogs = 0;

  // Called by the world driver after each physics step while edits are
  // pending, with the step's stamp in seconds.
  void FilterInteractionsForCarveOps(double timeS);
};
} // namespace KmPhysExecuteStep

// Seconds as a microsecond stamp; 0 for negative and NaN values, the largest
// stamp for values beyond it.
uint64_t KmPhysStampUs(double seconds);

struct KmPhysFrameStepStats
{
  static constexpr uint32_t kEntries = 32;
  struct Entry
  {
    int64_t frameId;
    int64_t elapsedUs;
    uint64_t objects;
    uint64_t sleeping;
  };

  Entry entries[kEntries];
  uint32_t count;

  KmPhysFrameStepStats() { Empty(); }
  void Empty();
  // Kept while fewer than 32 entries are held.
  void Append(int64_t frameId, int64_t elapsedUs, uint64_t objects, uint64_t sleeping);
};

class KmPhysWorld
{
public:
  KmPhysWorld();
  ~KmPhysWorld();
  KmPhysWorld(const KmPhysWorld&) = delete;
  KmPhysWorld& operator=(const KmPhysWorld&) = delete;

  // True while a domain bucket holds an entry.
  bool IsActive() const;
  _KmPhysClass* GetClass(int32_t idx) const
  {
    return idx > 0 && classes.IsValid(idx) ? static_cast<_KmPhysClass*>(classes.At(idx)) : nullptr;
  }
  _KmPhysDynamicProps* GetDynamicProps(int32_t idx) const
  {
    return dynamicProps.IsValid(idx) ? static_cast<_KmPhysDynamicProps*>(dynamicProps.At(idx)) : nullptr;
  }
  // Every table slot's record back to its pool, then the table's arrays.
  static void ReleaseTable(KmSlotTable& table, void (*release)(void* record));
  // The slot releases of the car-properties and joint-group tables: the
  // record back to its pool, then the slot; nothing for a free slot.
  void ReleaseCarProps(int32_t idx);
  void ReleaseJointGroup(int32_t idx);

  KmSlotTable materials; // _KmPhysMaterial*
  std::mutex materialLock;
  KmSlotTable classes; // _KmPhysClass*; indices of 0 and below mean no class
  std::mutex classLock;
  KmSlotTable cdClasses; // _KmPhysCDClass*
  std::mutex cdClassLock;
  Bitmap<uint8_t> cdMatrix; // byte (rowA << shift) + rowB non-zero: the classes are tested
  KmSlotTable dynamicProps; // _KmPhysDynamicProps*
  std::mutex dynamicPropsLock;
  KmSlotTable jointGroups; // _KmPhysJointGroup*
  std::mutex jointGroupLock;
  KmSlotTable carProps; // _KmPhysCarProps*
  std::mutex carPropsLock;
  KmPhysics::SpringManager springs;
  _KmPhysSimParams simParams;
  KmPhysExecuteStep::Interactions interactions;
  _KmVSegmBtCache btCache;
  KmPhysSurfaceCollidees collidees;
  // Debug drawing of collision representations (the world driver's settings).
  bool debugShowCDRepTermOnly = false;
  float debugShowCDYOffsM = 0.0f;
  float debugShowCDYOffsPerLevelM = 0.0f;
  bool debugShowCDRepPerLevelColors = true;
  bool debugShowCldeeCDRep = false;
  VmCDDebugList debugShapes;
  KmPhysFrameStepStats frameStepStats;

  // The bucket the step walks (checked in debug builds: a step operation must
  // not remove objects from it).
  const KmIntChainBucket* walkedBucket = nullptr;
};

// The one world.
extern KmPhysWorld* const gKmPhysWorld;

// The world and the scene a joint query works on.
struct KmPhysWorldRef
{
  KmPhysWorld* world;
  VmScene* scene;
  KmPhysWorldRef(KmPhysWorld* w, VmScene* s) : world(w), scene(s) {}
};

// 0; 0xFFFFFFFF for an index that names no live object; the cell
// placement's code when it fails (the bucket entry then undone).
uint32_t KmPhysAddObject(_KmPhysSimParams* simParams, int32_t objIdx, bool enterDomain, bool enterCells);
// -1 for an index that names no live object; else 0 or, with leaveCells,
// the cell removal's result.
int32_t KmPhysRemoveObject(_KmPhysSimParams* simParams, int32_t objIdx, bool leaveDomain, bool leaveCells,
                           bool dropSprings);

// Seconds since start-up, the clock of the rate-limited reports. Tests may
// put their own clock in (null restores the start-up clock).
double KmPhysNowS();
using KmPhysClockFn = double (*)();
void KmPhysSetClock(KmPhysClockFn clock);

// The settings the world driver shows and edits: key, value and default.
struct KmPhysSetting
{
  const char* key;
  enum Kind { kF32, kBool } kind;
  void* value;
  float defaultValue;
};
std::vector<KmPhysSetting> KmPhysWorldSettings(KmPhysWorld& world);
