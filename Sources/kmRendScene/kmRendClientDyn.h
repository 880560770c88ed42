// Client-side dynamics: the dynamics sample streamed for a moving entity, the
// state its extrapolation keeps, the record of when samples arrive (from
// which the client derives a smoothed offset between sample times and its own
// clock) and the streaming member's frame clock. The extrapolation itself is
// a renderer member (kmRendClientDyn.cpp).
//
// Times in microseconds, positions in finest voxels (8192 per metre),
// velocities in metres per second; matrices are 4 x 4 floats by rows, the
// last row holding the position.
#pragma once

#include "TStopwatch.h"

#include <cstdint>

namespace KERendVolume {

// The dynamics sample of an entity (the payload of ENTITY_DYNAMICS).
struct EntityDynamicsRecord
{
  static constexpr uint32_t kValid = 1u, kPredicted = 4u, kAboutCentreOfMass = 8u, kFlagsOnly = 16u;

  uint32_t flags;
  uint32_t reserved;
  int64_t sampleTime;
  int64_t serverA, serverB;
  int64_t latency;
  float weight;
  float carried;
  int64_t serverClock;
  int64_t receivedAt;
  float centreOfMass[3];
  float velocity[3];
  float angularVelocity[3];
  float pose[16];
  uint32_t reserved2;
};
static_assert(sizeof(EntityDynamicsRecord) == 168);

struct ExtrapolatedState
{
  uint32_t entityId;
  uint8_t valid;
  uint8_t active;
  uint8_t spare[2];
  int64_t time;
  float pose[16];
  float comCorrection[3];
  float velocity[3];
  float angularVelocity[3];
  float weight;
  int64_t restStart;
  float restFade;
  float blendTime;
  float blendFraction;
  float displacement[3];
  float previousPose[16];
  float ratio;
  int64_t sampleTime;
  int64_t latency;
  int64_t sinceReceipt;
  float dt;
  float carried;

  void Reset();
};

// An entity's latest sample, the motion shown before it and its state.
struct EntityMotion
{
  EntityDynamicsRecord latest;
  EntityDynamicsRecord previous;
  ExtrapolatedState state;
  int64_t restStart;

  void Reset();
};

struct _FrameClock
{
  TStopwatch watch;
  uint8_t frameStarted = 0;
  int64_t lastServerClock = -1;
  int64_t clockAtLastSample = -1;
  int64_t clockOffset = -1;
  int64_t frameStartStamp = -1;
  int64_t updateStamp = -1;
  int64_t sceneUpdateStamp = -1;
  int64_t renderStamp = -1;
  int64_t minClockOffset = 1000000000000000000ll;

  int64_t Now() { return watch.GetElapsedUs(); }
  void StampFrameStart()
  {
    frameStartStamp = Now();
    frameStarted = 1;
  }
  void StampUpdate() { updateStamp = Now(); }
  void StampSceneUpdate() { sceneUpdateStamp = Now(); }
  void StampRender() { renderStamp = Now(); }
  // The older names.
  void MarkFrameStart() { StampFrameStart(); }
  void MarkUpdate() { StampUpdate(); }
  void MarkSceneUpdate() { StampSceneUpdate(); }
  void MarkRender() { StampRender(); }
  // The frame hooks' names: the scene update's entity step and the world's draw call.
  void MarkEntityUpdate() { StampSceneUpdate(); }
  void MarkRenderObjs() { StampRender(); }
};
using ClientTimingRecord = _FrameClock;

struct ClientDynamicsRecordSync
{
  struct Window
  {
    int64_t count;
    int64_t timeMin, timeMax;
    int64_t frameMin, frameMax;
    int64_t deltaMin, deltaMax;

    bool Filled() const { return count > 0; }
    bool Covers(int64_t t) const { return t >= timeMin && t <= timeMax; }
    void Empty();
    void Add(int64_t frame, int64_t time, int64_t delta);
  };
  static constexpr int32_t kWindows = 50;
  static constexpr int64_t kWindowUs = 20000;

  uint64_t reserved = 0;
  int64_t lastUpdateFrame = -1;
  Window windows[kWindows];
  Window total;
  int32_t currentWindow = -1;
  uint8_t valid = 0;
  int64_t estimateCount = 0;
  int64_t estimateFrame = 0;
  int64_t meanMinDelta = 0, meanMaxDelta = 0;
  Window latest;

  ClientDynamicsRecordSync();
  void AddEntry(int64_t frame, int64_t time, int64_t delta);
  void Update(int64_t frame, int64_t time);
  void NextFrame(int64_t frame, int64_t time) { Update(frame, time); }
};

// Every element times s.
void KmMat4Scale(float out[16], const float m[16], float s);

} // namespace KERendVolume
