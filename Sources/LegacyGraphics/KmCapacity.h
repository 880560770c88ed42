// KmRoundUpCapacity: the growth rule of the legacy element arrays (voxel
// database, voxel renderer and its client, voxel streaming, the light-probe
// atlas). Callers grow to KmRoundUpCapacity(max(capacity, 2) + 1).
#pragma once

#include <cstdint>

// 0 for n < 1; n when n is a power of two; below 32 the next power of two;
// below 256 1.5p or 2p, from 256 on p + q, p + 2q, p + 3q or 2p (q = p / 4),
// the first that is not below n, p being the largest power of two not above n.
// Values whose rounding would pass INT64_MAX give INT64_MAX.
int64_t KmRoundUpCapacity(int64_t n) noexcept;
