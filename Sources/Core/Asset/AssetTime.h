// The clock the asset layer times its scans and preloads with: the engine library's
// monotonic performance counter, in nanoseconds.
#pragma once

#include "km_t/KmTime.h"

#include <cstdint>

namespace ke {

inline uint64_t AssetClockNs() noexcept
{
  return static_cast<uint64_t>(KmSteadyClockNs());
}

// Seconds elapsed since a start time taken with AssetClockNs.
inline double AssetSecondsSince(uint64_t startNs) noexcept
{
  return static_cast<double>(AssetClockNs() - startNs) / 1e9;
}

} // namespace ke
