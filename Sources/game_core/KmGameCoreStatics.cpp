/*
 * Builds the game core's single owner on first use, lends its raytracer to the light-probe
 * compiler, and hands out pointers to its members that turn null once its destructor has raised a
 * flag.
 */
#include "KmGameCoreStatics.h"

#include "LegacyGraphics/LProbeCompiler.h"

#include <atomic>

namespace {
std::atomic<bool> gDestroyed{false};
} // namespace

namespace {
int32_t TraceProbeRays(KmRayRecord* rays, int32_t count, const void* settings)
{
  return KmRaytraceRays(reinterpret_cast<_KERaytrace::_Ray*>(rays), count,
                        static_cast<const _KERaytrace::_RaySettings*>(settings));
}
} // namespace

// The light-probe compiler traces through this raytracer while it lives.
KmGameCoreStatics::KmGameCoreStatics()
{
  if (!KmRaytraceRun::Installed()) KmRaytraceRun::Installed() = &TraceProbeRays;
}

KmGameCoreStatics::~KmGameCoreStatics()
{
  if (KmRaytraceRun::Installed() == &TraceProbeRays) KmRaytraceRun::Installed() = nullptr;
  // Late callers (other statics' destructors) find nothing from here on.
  gDestroyed.store(true);
  mState.Reset();
}

KmGameCoreStatics& KmGameCoreStatics::Get()
{
  static KmGameCoreStatics statics;
  return statics;
}

// The flag is read before Get, which would otherwise return the destroyed static. While the flag
// is down, this call can itself construct the owner.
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
