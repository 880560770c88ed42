#include "KmRandTable.h"

#include <cmath>

namespace {

// Rejection sampling over the float table, walked cyclically from float 0:
// three floats make a candidate (2r - 1 each); one whose squared length lies
// in [0.001, 1] is kept normalised. Built on first use rather than by a static
// initialiser so that no other initialiser can see it unbuilt.
struct DirTable
{
  _KmRandTable::Dir mDirs[_KmRandTable::kCount];

  DirTable()
  {
    int cursor = 0;
    auto next = [&cursor]() {
      const float r = _KmRandTable::sFloats[cursor];
      cursor = (cursor + 1) & (_KmRandTable::kCount - 1);
      return r;
    };
    int stored = 0;
    while (stored < _KmRandTable::kCount) {
      const float x = 2.0f * next() - 1.0f;
      const float y = 2.0f * next() - 1.0f;
      const float z = 2.0f * next() - 1.0f;
      const float len2 = x * x + y * y + z * z;
      if (len2 < 0.001f || len2 > 1.0f) continue;
      const float len = std::sqrt(len2);
      mDirs[stored++] = {x / len, y / len, z / len};
    }
  }
};

} // namespace

const _KmRandTable::Dir& _KmRandTable::GetDir(uint32_t index)
{
  static const DirTable table;
  return table.mDirs[index & (kCount - 1)];
}
