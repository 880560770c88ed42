// The time guard of a frame step: a ScopeTimeGuard armed with the step's limit, report
// interval, back-off and frame number, reporting under the step's name.
#pragma once

#include "Core/Misc/ScopeTimeGuard.h"

#include <cstdint>

namespace ke::studio {

inline void ArmFrameGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, double maxTime, double interval,
                          double backoff, uint64_t frame, const char* name)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = maxTime;
  guard.initialReportInterval = interval;
  guard.backoffFactor = backoff;
  guard.throttle = &throttle;
  guard.frame = frame;
  guard.info = name;
  guard.function = name;
  guard.file = __FILE__;
}

} // namespace ke::studio
