/*
 * Snaps integer boxes to a power-of-two grid and grows them, computing in 64 bits before narrowing
 * to int.
 */
#include "KmBoxI.h"

#include <climits>

namespace {

int32_t ClampI32(int64_t v) { return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : int32_t(v); }

int32_t AlignDown(int32_t v, uint64_t cell)
{
  // Masking with -c rounds towards negative infinity, not zero: -5 with cell 8 gives -8.
  const int64_t c = int64_t(cell);
  int64_t r = int64_t(v) & -c;
  return ClampI32(r);
}

int32_t AlignUp(int32_t v, uint64_t cell)
{
  const int64_t c = int64_t(cell);
  const int64_t r = (int64_t(v) + c - 1) & -c;
  // With cell 16, INT_MAX rounds up to 2147483648, so 2147483632 is returned.
  if (r > INT_MAX) {
    // The last whole cell below the range's end, when the cell fits in it at all.
    const int64_t top = (int64_t(1) << 31) - c;
    return top > 0 ? int32_t(top) : INT_MAX;
  }
  return ClampI32(r);
}

} // namespace

void KmBoxIAlign(Box3<int>& box, uint64_t cell)
{
  // Cell 0 would mask every coordinate to 0, and 1 changes nothing.
  if (cell <= 1 || cell > (uint64_t(1) << 62)) return;
  box.min = {AlignDown(box.min.x, cell), AlignDown(box.min.y, cell), AlignDown(box.min.z, cell)};
  box.max = {AlignUp(box.max.x, cell), AlignUp(box.max.y, cell), AlignUp(box.max.z, cell)};
}

Box3<int>& KmBoxIExpand(const Box3<int>& box, Box3<int>& out, int64_t margin)
{
  out.min = {ClampI32(int64_t(box.min.x) - margin), ClampI32(int64_t(box.min.y) - margin),
             ClampI32(int64_t(box.min.z) - margin)};
  out.max = {ClampI32(int64_t(box.max.x) + margin), ClampI32(int64_t(box.max.y) + margin),
             ClampI32(int64_t(box.max.z) + margin)};
  return out;
}
