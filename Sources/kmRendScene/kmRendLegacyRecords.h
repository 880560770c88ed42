// The legacy renderer's process-wide records that the voxel world sets up: the render
// context record (render detail, the flag word and the legacy switches), the update
// record with its limits and factors, the legacy renderer's stopwatch, and the view and
// scene references that the game core and the ray tracer read. Plain records: whoever
// reads them interprets the values; frame thread only.
#pragma once

#include "TStopwatch.h"

#include <cstdint>

namespace KERendVolume {
class _KmRendVScene;
}

struct _KmRendContext
{
  static constexpr uint32_t kTSegmTexturesAllocated = 1u << 1; // flag word bit 1

  int32_t renderDetail = 400;
  float renderDetailF = 400.0f;
  uint32_t flagWord = 0;
  uint8_t switches[4] = {};
  int32_t values[3] = {};

  void Init() { *this = _KmRendContext{}; }
  void SetRenderDetail(int32_t detail)
  {
    renderDetail = detail;
    renderDetailF = float(detail);
  }
};

struct _KmRendUpdateRecord
{
  bool flagA = false;
  bool flagB = false;
  float limits[2] = {};
  float factors[2] = {};

  void Reset() { *this = _KmRendUpdateRecord{}; }
  void SetFlagA(bool value) { flagA = value; }
  void SetLimits(float a, float b)
  {
    limits[0] = a;
    limits[1] = b;
  }
  void SetFlagB(bool value) { flagB = value; }
  void SetFactors(float a, float b)
  {
    factors[0] = a;
    factors[1] = b;
  }
};

// The legacy view and scene as the game core and the ray tracer find them; the scene
// is its owner's type, above this folder.
struct KmLegacyRefs
{
  KERendVolume::_KmRendVScene* view = nullptr;
  void* voxelScene = nullptr;
};

inline _KmRendContext& KmRendLegacyContext()
{
  static _KmRendContext sContext;
  return sContext;
}

inline _KmRendUpdateRecord& KmRendUpdateRecord()
{
  static _KmRendUpdateRecord sRecord;
  return sRecord;
}

inline TStopwatch& KmRendLegacyStopwatch()
{
  static TStopwatch sStopwatch;
  return sStopwatch;
}

inline KmLegacyRefs& KmGetLegacyRefs()
{
  static KmLegacyRefs sRefs;
  return sRefs;
}
