// Wheel tracks of the legacy physics vehicles: per wheel the contact point is
// followed from update to update and reported to an event sink as track
// segments, lifts (the wheel left the ground) and gaps (the contact point
// jumped farther than the maximum gap). The sink, for example a painter of
// tire marks, is the caller's.
//
// The 128 track records are process-wide and never grow; a record stays
// bound to its (vehicle, wheel) key once claimed. Frame thread only.
#pragma once

#include <cstdint>

struct _KmProjCore;
class _KmVPlotterHead;

// What the caller gives: the project core, its first plotter head (its LOD
// records are the track regions, its current level the preferred region),
// the interval N of emitting updates (below 1 counts as 1) and the scale of
// the track intensity.
struct _DemoVehicleTrackCtx
{
  _KmProjCore* core = nullptr;
  _KmVPlotterHead* head = nullptr;
  int32_t interval = 1;
  float intensityScale = 1.0f;
};

struct _DemoWheelTrackEvent
{
  enum : uint32_t { kSegment = 0, kBreak = 1 };
  uint32_t type;
  uint8_t emitting;
  uint8_t flag;
  uint8_t restart;
  float start[3]; // metres
  float up[3];
  float direction[3];
  float fullWidth; // metres
  float intensity;
  float length;    // metres
  float wornWidth; // metres
  uint16_t vehicle;
  uint8_t wheel;
};

class _DemoWheelTrackSink
{
public:
  virtual ~_DemoWheelTrackSink() = default;
  virtual void OnTrackEvent(const _DemoWheelTrackEvent& event) = 0;
};

struct _DemoWheelTrack
{
  static constexpr int32_t kCount = 128;

  _KmVPlotterHead* head = nullptr;
  int32_t region = 0;
  int32_t vehicle = -1; // -1: free
  int32_t wheel = -1;
  int64_t timeUs = -100000000;
  float start[3] = {0, 0, 0};
  float direction[3] = {1, 0, 0};
  float length = 1.0f;
  float wornWidth = 1.0f;
  float width = 0.15f;
  int32_t last[3] = {0, 0, 0};
  float up[3] = {0, 1, 0};
  float previousUp[3] = {0, 1, 0};
  float intensity = 0.0f;
  uint8_t inContact = 0;
  uint8_t restart = 1;
  float travelled = 0.0f;
  int32_t segments = 0;
  int32_t breaks = 0;

  // The record of the key, else the first free record claimed for it, else
  // null when all 128 are taken.
  static _DemoWheelTrack* Find(const _DemoVehicleTrackCtx& context, int32_t vehicle, int32_t wheel);
  static _DemoWheelTrack* Records();
  // Every record back to its process-start state (a new world, or a test).
  static void ResetRecords();
};

struct _DemoVehicleTracks
{
  // parameters: a value not read here, the maximum gap (m), the width factor.
  static void Update(const _DemoVehicleTrackCtx& context, int32_t vehicle, _DemoWheelTrackSink* sink,
                     const float parameters[3]);
};
