// The game core's process-wide objects in one owner: the project core first,
// then the raytracer, the demo render graph and the state record. Members are built in that
// order on first use and destroyed in reverse at exit, so nothing depends on
// the order in which translation units' statics die: whatever reaches the
// project core at exit (the raytracer's reset among them) is declared after it
// and is gone before it.
#pragma once

#include "game_core/Raytrace/KERaytrace.h"
#include "KmDemoRendGraph.h"
#include "KmProjCore.h"

#include "Core/Math/Matrix.h"

// A record static initialisation fills and exit fills again the same way.
struct KmGameCoreStateRec
{
  TMatrix4<float> transform;
  float value = -1.0f;
  int32_t count = 1;
  uint8_t rest[64] = {};
  void Reset() { *this = KmGameCoreStateRec{}; }
};

class KmGameCoreStatics
{
public:
  static KmGameCoreStatics& Get();
  // Get, or null once the owner has been destroyed at exit.
  static KmGameCoreStatics* GetIfAlive();

  _KmProjCore mProjCore;
  // Its reset and destruction reach the project core's heads: declared after it.
  _KERaytrace mRaytrace;
  _VRendGraphRGBA8888 mRendGraph;
  KmGameCoreStateRec mState;

  KmGameCoreStatics();
  ~KmGameCoreStatics();
  KmGameCoreStatics(const KmGameCoreStatics&) = delete;
  KmGameCoreStatics& operator=(const KmGameCoreStatics&) = delete;
};

// The demo render graph, or null outside the owner's life.
_VRendGraphRGBA8888* KmGetDemoRendGraph();
