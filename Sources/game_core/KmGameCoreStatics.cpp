#include "KmGameCoreStatics.h"

#include "KmGameCoreSeams.h"

#include <atomic>

namespace {
std::atomic<bool> gDestroyed{false};
} // namespace

ke::gamecore::Seams& ke::gamecore::GetSeams()
{
  // Plain pointers, constant-initialised: usable by any static's destructor.
  static constinit Seams seams;
  return seams;
}

KmGameCoreStatics::KmGameCoreStatics() = default;

KmGameCoreStatics::~KmGameCoreStatics()
{
  // Late callers (other statics' destructors) find nothing from here on.
  gDestroyed.store(true);
  mState.Reset();
}

KmGameCoreStatics& KmGameCoreStatics::Get()
{
  static KmGameCoreStatics statics;
  return statics;
}

KmGameCoreStatics* KmGameCoreStatics::GetIfAlive() { return gDestroyed.load() ? nullptr : &Get(); }

_KmProjCore* KmGetProjCore()
{
  KmGameCoreStatics* s = KmGameCoreStatics::GetIfAlive();
  return s ? &s->mProjCore : nullptr;
}

_VRendGraphRGBA8888* KmGetDemoRendGraph()
{
  KmGameCoreStatics* s = KmGameCoreStatics::GetIfAlive();
  return s ? &s->mRendGraph : nullptr;
}
