// Step domains and the step scheduler of the legacy physics.
//
// Every simulated object belongs to one of ten step domains; domain d steps
// 2^(d - lo) times as long as the base domain lo, and the domains are stepped
// interleaved like the bits of a binary counter, so a coarser step always ends
// where two steps of the next finer domain end. A physics frame is one step
// of the reference domain. KmPhysRunStep (KmPhysStep.h) begins frames and runs
// the steps handed out here; the springs and the classes' step operations
// read the frame and step records.
#pragma once

#include "kmVolumeCD/VmCDRec.h"
#include "km_t/TCont.h"

#include <cstdint>
#include <string>

struct KmPhysFrameStepStats;

// The chains of object indices in the domain buckets.
using KmIntChainNode = _TSimpleChain_<int>;

struct KmIntChainBucket
{
  KmIntChainNode* head = nullptr;
  KmIntChainNode* tail = nullptr;
};

// The int chain operations of the domain buckets and the spring chains.
struct KmIntChain
{
  // Pushes at the head (and sets the tail of an empty bucket); null when the
  // pool cannot grow.
  static KmIntChainNode* Add(KmIntChainBucket& bucket, int32_t value);
  // Unlinks the first node holding value, keeping the tail right: 0, or -1
  // when the bucket is empty or holds no such value.
  static int32_t Remove(KmIntChainBucket& bucket, int32_t value);
  // Appends at the tail.
  static KmIntChainNode* Append(KmIntChainBucket& bucket, int32_t value);
  static void FreeAll(KmIntChainBucket& bucket);
};

struct _KmPhysStepRec
{
  int32_t stepIndex;
  int64_t frameId;
  int32_t domain;
  uint32_t baseStepsDoneSnapshot;
  uint8_t lastOfCall;
  int32_t stepUs;
  int64_t startUs;
  int64_t endUs;
  uint32_t units; // the object due test compares against it
  uint64_t aux;
  uint32_t counters[kVmCDStatCount];
};

struct _KmPhysFrameRec
{
  _KmPhysStepRec steps[3];
  int32_t stepIndex;
  int32_t baseSteps;
  uint32_t units;
  uint8_t lastOfCall;
  uint32_t frameNumber;
  uint32_t baseStepsDoneSnapshot;
  int64_t startUs;
  int64_t endUs;
  uint32_t counters[kVmCDStatCount];
};

struct _KmPhysStepDomain
{
  static constexpr int32_t kBuckets = 64;

  int32_t id;     // 1 to 10; 0 until first given a step length
  int32_t stepUs; // 0: never configured
  float stepS;
  float invStepS;
  uint32_t units; // 1 << (id - 1)
  KmIntChainBucket buckets[kBuckets];

  KmIntChainBucket& BucketOf(int32_t objIdx) { return buckets[uint32_t(objIdx) % kBuckets]; }
};

struct _KmPhysSimParams
{
  static constexpr int32_t kDomains = 10;

  uint32_t domainStepCount[kDomains] = {};
  int32_t lo = 0;
  int32_t hi = 0;
  int32_t refDomain = 0;
  _KmPhysStepDomain domains[kDomains] = {};
  // Tuning parameters (settings keys in KmPhysWorld.cpp).
  float tireSlidingFrictionCf = 1.4f;
  float wheelTracksDepthCf = 1.0f;
  uint8_t histogramForUnsimulated = 1;
  float acquireDragAndDropVelocityCf = 0.0f;
  float sleepCf10cm = 5.0f;
  float sleepCf1m = 1.0f;
  float sleepCf10m = 1.0f;
  int32_t massPropsOption = 1;
  int64_t maxBaseStepUs = 5000;
  float minVxSzToInclude = 0.32f;
  float shrinkageEffort = 0.41f;
  // Step state.
  int64_t physTimeUs = 0;
  int64_t catchUpLimitUs = 0; // the physics runs only while it is positive
  uint32_t unitsDone = 0;
  uint32_t frameCounter = 0;
  uint32_t domainStepsDone = 0;
  uint32_t baseStepsDone = 0;
  int32_t nextDomain = 0;
  _KmPhysFrameRec frames[4] = {};

  int32_t Clamp(int32_t d) const { return d < lo ? lo : (d > hi ? hi : d); }
  _KmPhysStepDomain& Domain(int32_t id) { return domains[Clamp(id) - 1]; }
  _KmPhysFrameRec& Frame() { return frames[frameCounter % 4]; }
  _KmPhysStepRec& Step() { return Frame().steps[uint32_t(Frame().stepIndex) % 3]; }

  // Every domain lo..hi gets baseUs << (d - lo).
  void ChangeDomainStep(int64_t baseUs);
  void SetDomainStepLength(int64_t baseUs) { ChangeDomainStep(baseUs); }
  // 1: the physics time has reached the stamp; 0: a frame was begun.
  int32_t BeginFrame(int64_t stampUs);
  // 1: the frame has no further step; 0: a step is in the current step record.
  int32_t NextDomainStep(int32_t frameId, uint64_t aux);
  void EndDomainStep();
  void EndFrame();
  // One line per configured domain, without separators.
  void PrintDomains(std::string& text);
  // The step driver's statistics of the last displayed frame (KmPhysStep.cpp).
  static void PrintFrameSteps(const KmPhysFrameStepStats& stats, std::string& text);
};

// totalUs / ceil(totalUs / maxUs); both must be positive.
int64_t KmPhysSplitStepLength(int64_t totalUs, int64_t maxUs);
inline int64_t KmCeilDiv(int64_t a, int64_t b)
{
  return (a + b - 1) / b;
}
