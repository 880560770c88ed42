#include "KmCapacity.h"

#include <bit>
#include <limits>

int64_t KmRoundUpCapacity(int64_t n) noexcept
{
  if (n < 1) return 0;
  const uint64_t u = static_cast<uint64_t>(n);
  const uint64_t p = std::bit_floor(u);
  if (u == p) return n;
  uint64_t r;
  if (u < 32) {
    r = 2 * p;
  } else if (u < 256) {
    r = u <= p + p / 2 ? p + p / 2 : 2 * p;
  } else {
    const uint64_t q = p / 4;
    r = u <= p + q ? p + q : u <= p + 2 * q ? p + 2 * q : u <= p + 3 * q ? p + 3 * q : 2 * p;
  }
  // Only 2p can pass the signed range (p = 2^62); it is computed in unsigned.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(r > kMax ? kMax : r);
}
